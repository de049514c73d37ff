// Move detection: whether a new entry of a folder pass is a missing one under a new name.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sync/local/syncentry.h"

struct FindEntry;

// A move between two folders of one box, as the file-alteration thread saw it.
struct MovePair {
  int64_t boxId = 0;
  std::string oldPath;  // paths in the box
  std::string newPath;
  int64_t second = 0;   // unix second when it was seen
};
// Keeps a move for the folder passes of its two folders; pairs older than
// 120 s are dropped.
void noteMovePair(int64_t boxId, const std::string& oldPath, const std::string& newPath);
// The kept move of the box to (or from) that path; false when none.
bool movePairTo(int64_t boxId, const std::string& newPath, MovePair* out);
bool movePairFrom(int64_t boxId, const std::string& oldPath, MovePair* out);
// Forgets the moves from that path.
void dropMovePair(int64_t boxId, const std::string& oldPath);

// 1 when an entry of `dels` is `add` under an old name: a file of the same
// size, date and SHA-1 whose row does not ask for removal from the server, or
// a folder whose tree of rows agrees entry by entry with the tree on disk
// below the new folder. The first such entry is copied into `match` and taken
// off `dels`. An add without such an entry may be the new end of a move from
// another folder of the box (noteMovePair): when the old row agrees with it
// the same way it is copied into `match` (dels unchanged) and 1 is returned;
// otherwise the old folder is stamped, so that its own pass posts the removal.
// Else 0.
int64_t findDelete(syncEntry& add, SyncEntryList& dels, syncEntry& match);

// The per-entry step of the disk tree walk: appends the entry (name below the
// box root, size, UTC date, SHA-1 of a file) to the std::vector<SyncSide>
// that userData points to. Symbolic links are left out. Returns 0.
int64_t fLister(const FindEntry& entry, const std::string& folder, const std::string& name, void* userData);
