// An entry of the box taking the place of a folder the box deleted and kept on disk for what is live in it: one rule for a rename and a new entry (the kept folder becomes a folder with nothing of its own on disk, or goes aside, to a conflict name when it holds an entry of the user's); one that lies inside it goes out to a name beside it first, the emptied kept folders off the disk, then into the place.
#pragma once
#include <cstdint>
#include <string>

// The name beside `to` the entry passes through on its way from inside the
// kept folder at `to` into its place.
std::string keptPlaceVia(const std::string& to);

// On disk: the entry at `from`, inside the folder at `to`, goes to `via`,
// the folders from `from`'s folder up to `to` (each empty once it left) go,
// and the entry goes from `via` to `to`. 0 when it did; otherwise an errno
// value and the disk is as it was (ENOTEMPTY: one of those folders holds
// something else).
[[nodiscard]] int moveIntoKeptPlace(const std::string& boxName, const std::string& from, const std::string& via,
                                    const std::string& to);

// A cut left the entry at `via`: the move is finished when the folders left
// at `to` can go, else the entry goes back to `from`. Whether it is at `to`.
bool finishMoveIntoKeptPlace(const std::string& boxName, const std::string& from, const std::string& via,
                             const std::string& to);

// The overlay forgets the folders the box deleted and kept at `to` and on the
// way down to `from`, whose place the entry from `from` took.
void keptPlaceTaken(int64_t boxId, const std::string& to, const std::string& from);

// The folder the box deleted and kept on disk at `to` for what is still live
// in it goes out of the way of an entry that takes its place: to a name of
// the pull's beside it (which no folder pass posts), through the journalled
// step, the live rows below it and the overlay's note of it following. What
// it holds goes on from there with its own changes, and the folder with the
// last of them. One that holds an entry of the user's (no row of the box at
// its path) goes to the first free conflict name beside it instead, and the
// user is told: the folder pass posts it, with the user's entries, as the
// user's folder. One not on disk (what is live in it in the rows alone, or
// the user removed it) goes aside in its rows alone, to the pull's name. 0,
// STEP_NOTED or an errno value (EEXIST: that name is taken).
[[nodiscard]] int keptFolderAside(int64_t boxId, const std::string& boxName, const std::string& to);

// The kept folder of the row `row` went aside to `to` (keptFolderAside): under
// the pull's own name it stays kept; under a conflict name it is the user's
// folder from then on, which the folder pass posts (the kept folders in it
// stay the pull's, which no pass posts).
void keptFolderMoved(int64_t boxId, int64_t row, const std::string& to);

// Whether the folder at `folder` holds an entry of the user's: one on disk
// with no live row of the box at its path that is no folder the box deleted
// and kept either (the names never synchronised left out). It stops at the
// first; what cannot be listed counts as holding none. `stored`: asked by a
// thread other than the pull's, from the stored overlay, a step of the pull
// under way at a path counting as the pull's.
bool holdsUsersEntry(int64_t boxId, const std::string& boxName, const std::string& folder, bool stored = false);

// The folder the box deleted and kept at `folder`, with nothing of the box
// left in it, stays on disk for an entry of the user's in it: it is the
// user's from then on, kept by the pull no more, and the folder pass posts
// it with their entries (until then it posts none of it).
void keptFolderLeftToTheUser(int64_t boxId, const std::string& boxName, const std::string& folder);

// The folder the box deleted and kept on disk at `to` for what is still live
// in it, once one with nothing of the box left in it went: `row` 0 when none
// has the name.
struct KeptPlace {
  int64_t row = 0;
  bool onDisk = false;
};
KeptPlace keptPlaceAt(int64_t boxId, const std::string& boxName, const std::string& to);

// The rule for every entry of the box that takes the name `to` of such a
// folder (an entry renamed there, a new file or folder): with `becomesIt` (a
// folder with nothing on disk of its own) the kept folder becomes it, what is
// live in it staying there; else the kept folder goes out of its way
// (keptFolderAside), on disk or not. 0 when the name is the entry's now (or
// was free), else what keptFolderAside gives.
[[nodiscard]] int takeKeptPlace(int64_t boxId, const std::string& boxName, const std::string& to,
                                const KeptPlace& kept, bool becomesIt);
// Why an entry that cannot take the name `to` so waits.
std::string keptPlaceHeldWhy(const std::string& to);
