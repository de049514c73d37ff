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
  std::unordered_map<std::string, int64_t> retryAt;  // timerMs of a pass a box asked for itself
  std::unordered_map<std::string, int64_t> pauseMs;  // the pause after the box's last stopped pass
};

// Asks for a pass over the box `uid`: nothing new when it waits already.
void boxPassAsked(BoxPasses& passes, const std::string& uid);
// The first waiting box whose last pass started at least kBoxPassGapMs
// before `now`, taken off the list and its pass counted as started now; ""
// when none may go yet.
std::string boxPassTake(BoxPasses& passes, int64_t now);
// The earliest time (timerMs) at which a waiting box may go; 0 when none waits.
int64_t boxPassNextDue(const BoxPasses& passes);

// The first and the longest pause after a stopped pass of a box.
inline constexpr int64_t kStoppedFirstPauseMs = 10000;
inline constexpr int64_t kStoppedLongestPauseMs = 300000;

// Asks for a pass over the box `uid` at `atMs` (timerMs), without a
// notification: a pass that stopped, or records held until then. A later
// time set earlier stays the earlier one; 0 takes the box's time back.
void boxPassRetry(BoxPasses& passes, const std::string& uid, int64_t atMs);
// After a pass of the box: a stopped one asks for another after a pause
// that doubles with each stop in a row (from kStoppedFirstPauseMs up to
// kStoppedLongestPauseMs); otherwise the pause starts anew, and
// `heldDueMs` (timerMs, 0 for none) asks for the pass that held records want.
void boxPassEnded(BoxPasses& passes, const std::string& uid, bool stopped, int64_t heldDueMs, int64_t now);
