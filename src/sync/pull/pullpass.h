// One pull of a box: the request with the highest record numbers held, the application of the reply's records, the check for overwritten changes and the status line.
#pragma once
#include <cstdint>
#include <string>

// Records applied in one transaction at most: a crash loses no half record,
// and the next pull asks again from the numbers stored.
inline constexpr int64_t PULL_RECORDS_PER_TRANSACTION = 5000;

// How a pass ended, for the pull thread's next look at the box.
struct PullOutcome {
  // No reply, or a stop that is the machine's (no room, the box folder
  // missing): the pass is tried again on a growing pause.
  bool stopped = false;
  // Unix seconds at which a held record of the box may be tried again; 0 when none waits on a pause.
  int64_t retryAt = 0;
};

// Pulls the box of that identifier once. 1 when the provider holds back more
// records and the reply was applied completely, else 0. After the last reply
// it tries again what waits (renames whose folder came, held records whose
// cause may have gone); `outcome` tells when the box wants a pass of its own.
int64_t pullProcessor(const std::string& uid, PullOutcome* outcome = nullptr);

// Sets the main window's status line to `text`, followed by "→ SYNC DATA"
// while transfers are shown busy, or "→ ERROR" while an alert is shown.
int64_t setStatusText(const std::string& text);

// Where the pull passes of this process spent their time, for measurements:
// microseconds waiting for replies and applying their records, and the
// number of records handed to the record operations.
struct PullStats {
  int64_t replyMicros = 0;
  int64_t applyMicros = 0;
  int64_t records = 0;
};
PullStats pullStats();

// Looks through all boxes for this user's versions that replaced another
// member's concurrent one (same parent), tells the user once per version and
// marks every such version as looked at.
void checkConflicts();
