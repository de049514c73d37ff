// The database side of one folder level: every row expected on disk is compared with what the disk holds.
#pragma once
#include <cstdint>
#include <string>

#include "sync/local/syncentry.h"

// Compares the rows directly inside `folder` (path in the box, "" for the top
// folder) that are subscribed files or folders with the disk, then runs the
// disk scan when the folder is there. A folder that is gone posts nothing of
// its own: the nearest parent folder row that still exists is stamped, so its
// thread removes the whole tree at once, and the walk ends with 98. Returns
// the credentials' code, the query's code, 98, the comparison's first
// non-zero code, or the disk scan's code.
[[nodiscard]] int64_t dbFsSync(int64_t boxId, const std::string& boxName, const std::string& folder,
                               SyncEntryList& adds, SyncEntryList& dels);
