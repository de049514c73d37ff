// The file-alteration thread: turns the box root's file events into activity stamps on folder rows and rescans the box root.
#pragma once
#include <cstdint>
#include <set>
#include <string>

#include "sync/local/fev.h"

struct AppState;

// The stamp memory: keys (box name "/" parent path) stamped in the current
// clock second, per column, in two slots by the second's parity. It turns a
// burst of events in one folder into one update per column and second.
// Each slot remembers the second it was filled in: an event two (or any even
// number of) seconds after the last one finds its slot from an older second
// and must not be taken for a repeat.
struct FamTables {
  std::set<std::string> lastActivityStamped[2];
  std::set<std::string> folderActivityStamped[2];
  int64_t stampParity = 0;
  int64_t slotSecond[2] = {-1, -1};
};

// The thread procedure ("tFam"): a full rescan, then events until the quit flag.
void famThread(AppState* state);
// The full rescan: boxes whose folder is gone are removed, every folder row is
// made due for a digest check, the next periodic rescan is planned. A box
// root that is missing, or in which no box folder is left, is taken for a
// vanished disk: nothing is removed or stamped and synchronisation pauses
// until the root is back. A root that was missing and is back (whoever made
// it again) gets the box folders that are not there made again and filled;
// no box is removed then. Returns 0.
int64_t famScan();
// Handles one file event on the calling thread's connection. Returns 0.
int64_t famProcessor(const fevRecord& event);
// Seconds of rescan period per started 10000 subscribed files; 0 for none.
int64_t famScanFactor();
// Whether the rescan found the box root vanished (synchronisation paused).
bool famRootPaused();
// Box folders deleted while the root stood are left (notice 109) once the
// events have been quiet for 2 s (at once with `now`); when the root itself
// has gone meanwhile, the tree was deleted: synchronisation pauses (notice
// 431), no box is left, the root is made again and the rescan puts the box
// folders back and has their files placed again. Returns 0.
int64_t famSettleGoneBoxes(bool now);

// Starts the box-root monitor into appState.boxRootMonitor (its events go
// to famQueue), replacing one that ran. Returns 0.
int64_t startBoxRootMonitor();
// After the thread ended (or was let go): stops the box-root monitor. true
// when its reader ended, so that famQueue has no producer left.
bool stopBoxRootMonitor();
