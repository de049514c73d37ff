// The boxes waiting for a pull pass: a box asked for again while it waits is one pass, and no box is pulled more than once a second.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

// The shortest time between the starts of two passes over one box. A flood
// of notifications for a box costs at most one pass a second.
inline constexpr int64_t kBoxPassGapMs = 1000;

struct BoxPasses {
  std::deque<std::string> waiting;                   // in the order first asked for, each box once
  std::unordered_map<std::string, int64_t> started;  // timerMs of each box's last pass
};

// Asks for a pass over the box `uid`: nothing new when it waits already.
void boxPassAsked(BoxPasses& passes, const std::string& uid);
// The first waiting box whose last pass started at least kBoxPassGapMs
// before `now`, taken off the list and its pass counted as started now; ""
// when none may go yet.
std::string boxPassTake(BoxPasses& passes, int64_t now);
// The earliest time (timerMs) at which a waiting box may go; 0 when none waits.
int64_t boxPassNextDue(const BoxPasses& passes);
