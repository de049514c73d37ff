// The drops thread: invitation files and command files put into drops/, copies dragged onto the window, and notices of other members' changes.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "sync/local/fev.h"

struct AppState;

// The thread procedure ("tDrops"): events of dropsQueue until the quit flag,
// the periodic scan in network mode and the notice check between them.
void dropThread(AppState* state);
// Lists drops/ once: invitation files are queued (kind 4, time 0), anything
// else is deleted. Plans the next scan (3 s in network mode, none otherwise).
// Returns 0.
int64_t scanDrops(AppState* state);
// Handles one event of dropsQueue on the calling thread. Returns 0.
int64_t dropProcessor(const fevRecord& event);
// One look for other members' new rows (at most every 10 s); each becomes a
// notice (application event 7). Returns 0.
int64_t checkEvents();

// The timer value (timerMs) before which checkEvents does not look again.
// Written and read by the drops thread only; atomic for tests.
extern std::atomic<int64_t> nextEventCheck;

// The drops monitor: started into appState.dropsMonitor (events to
// dropsQueue), replacing one that ran. Returns 0.
int64_t startDropsMonitor();
// Stops the drops monitor. true when its reader ended (dropsQueue has no
// producer left but the window's drag and drop).
bool stopDropsMonitor();

// ---- test hooks
// Called with each path drops/ wants deleted; returning false makes the
// deletion count as failed (nothing is deleted). Empty: no hook.
void setDropsDeleteHook(std::function<bool(const std::string&)> hook);
// The next `n` box queries of checkEvents fail as if the database refused them.
void failDropsBoxQueries(int64_t n);
