// What the pull is about to change on disk before its rows follow (a rename, a folder made), written down first in a step of its own, so that a process killed between the disk and the rows is put right before any folder pass compares the two.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sync/pull/holdrule.h"

// Moves the entry `from` of the box folder to `to` (both paths in the box)
// without ever replacing one, through their folders held open from the box
// folder down (a folder swapped for a link cannot take the entry out). Across
// file systems a file is copied and the source removed; a folder is not
// moved that way. 0, or an errno value (a link on the way: ELOOP).
int moveInBox(const std::string& boxName, const std::string& from, const std::string& to);

// Before the pull moves the box entry `from` to `to` (paths in the box of
// `boxName`) for the file row `rowId`: true when the intent is written down,
// committed, and the move may be made. Inside a record's step it is written
// in a transaction of its own after the step is undone, and false is
// returned: the caller returns PULL_ABORT, and the step runs again.
// `order` is the rename's place in the provider's order: finishing the move
// of a folder, the rows below it whose records came after it keep their
// paths as the rename itself would have kept them.
bool pullMoveNoted(int64_t boxId, const std::string& boxName, int64_t rowId, const std::string& from,
                   const std::string& to, const ProviderOrder* order = nullptr);
// The same for the row `rowId` at `from`, which a folder's rename about to be
// made takes along to `via`, and which then moves on to `to`: written down
// before that folder's move, and finished first, the row goes on to `to` on
// disk too when the folder moved and it did not yet.
bool pullMoveOnNoted(int64_t boxId, const std::string& boxName, int64_t rowId, const std::string& from,
                     const std::string& via, const std::string& to);
// The same before the pull removes the entry `from` for the row `rowId`, which
// a rename takes to `to` in a folder deleted after it: the entry went with that
// folder, and only the rows follow.
bool pullRemovalNoted(int64_t boxId, const std::string& boxName, int64_t rowId, const std::string& from,
                      const std::string& to);
// The same before the pull makes the folder `path` for a new row.
bool pullFolderNoted(int64_t boxId, const std::string& boxName, const std::string& path);
// The same before the pull makes the folders `paths` for rows that a step
// renames there, all written down at once.
bool pullFoldersNoted(int64_t boxId, const std::string& boxName, const std::vector<std::string>& paths);
// The rows followed the disk, in the step that changes them: the intent goes.
void pullMoveDone(int64_t boxId, int64_t rowId);
void pullFolderDone(int64_t boxId, const std::string& path);

// At start-up, before the workers: a rename that was made on disk and whose
// rows were not is finished in the rows, and so is one whose entry went from
// disk with the folder it goes into; a folder made on disk whose row was
// not kept goes again when it is empty (a folder below another before it).
// Every intent is cleared.
void finishInterruptedPullMoves();
