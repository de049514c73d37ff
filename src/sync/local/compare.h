// The decision for one folder entry: what happened to it since the last pass (new, missing, changed, changed kind, new mode) and what to post.
#pragma once
#include <cstdint>
#include <string>

#include "sync/local/syncentry.h"

// Decides on `entry` (both sides filled by the walk or the disk scan) and acts:
// new entries go to `adds`, missing ones to `dels`, changed content and modes
// are posted through syncActions(). 0, 99 when subscribing failed, or the
// non-zero code of a posting (which stops the caller's walk).
[[nodiscard]] int64_t dbFsRelation(syncEntry* entry, SyncEntryList& adds, SyncEntryList& dels);

// The later of the entry's modification and access times, in local-clock
// seconds; relative to boxRoot unless `absolute`. 0 when it cannot be read.
int64_t newestFileDate(const std::string& path, uint8_t absolute);
