// Pulled renames that wait for the folder they go into: kept whole until the folder is on disk and applied then, dropped when the file, or a folder it lies in, changes otherwise first.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

// Keeps the rename `record` of the file row `fileRowId` waiting for
// `folder` (a path in the box; `to` the path it goes to). Nothing changes
// meanwhile: the rows keep the name the file has on disk. A rename that
// begins to wait is counted for the pass's one notice (noticeWaitingRenames).
void keepWaitingRename(int64_t boxId, int64_t fileRowId, const Json& record, const std::string& folder,
                       const std::string& to);
// Drops the waiting rename of the file row (a later rename, deletion or purge
// of it makes it moot); the path it was to go to, or "" when none waited.
std::string dropWaitingRename(int64_t boxId, int64_t fileRowId);
// Drops the waiting renames of the box's file at `path` and of every file
// below it: the user renamed or deleted it here, or a pulled change renamed,
// deleted or purged a folder it lies in, so the path the rename starts from
// is not where the file is any more. How many went.
int64_t dropWaitingRenamesAt(int64_t boxId, const std::string& path);
// The user renamed or deleted the file at `path` (or a folder) here: the
// renames of it and of what lies below that wait for their folder, or are
// held, would start from a path that is no more, and go.
void dropPendingRenamesAt(int64_t boxId, const std::string& path);

// A waiting rename whose folder is on disk now.
struct ReadyRename {
  std::string key;
  JsonDoc kept;  // {"record", "folder", "to"}
};
// The box's waiting renames whose folder is on disk now, folder by folder in
// the order they began to wait: each folder waited for is looked at once,
// whatever the number of renames that wait for it.
std::vector<ReadyRename> readyRenames(int64_t boxId, const std::string& boxName);
// Removes a waiting rename by its key (it was applied, or moved on).
void forgetWaitingRename(const std::string& key);

// Tells the user once about the renames of the box that began to wait since
// the last call: the file when there is one, else how many and one of them.
void noticeWaitingRenames(int64_t boxId, const std::string& boxName);
