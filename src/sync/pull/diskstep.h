// One change the pull makes to a box folder (a move, a folder made, an entry removed) and the rows that follow it: written down first (in the journal of steps), then made on disk through folders held open from the box folder down, then the rows, committed with those of the other steps of the pull's open transaction, after which the notes go; start-up finishes what a kill cut between the disk and the rows.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct stat;  // <sys/stat.h>

// A row whose name a step sets to something else than the move gives it.
struct RowName {
  int64_t id = 0;
  std::string name;
};

struct DiskStep {
  enum class Kind { Move, Folder, Removal };
  Kind kind = Kind::Move;
  int64_t boxId = 0;
  std::string boxName;
  int64_t row = 0;  // Move: the moved entry's row (0: a folder kept with no live row, keptplace.h)
  // Move: the entry at `from` goes to `to`, its row takes `to`, and the live
  // rows below `from` take `to` in its place, but for `keep`.
  // Folder: the folder `to` is made. Removal: the entry at `from` leaves the
  // disk (into the user's trash), and the live rows `trashed` go to the trash.
  std::string from, to;
  // Rows below `from` that do not go along in the rows (their entry is not
  // the moved one's for the box): each takes the name given here.
  std::vector<RowName> keep;
  std::vector<int64_t> trashed;
  // Removal: paths below `from` that stay on disk (with their folders).
  std::vector<std::string> leave;
  // Move of a folder into the place of a folder the box deleted and kept on
  // disk at `to`: that folder becomes the moved one's, whose own (empty) one
  // at `from` goes; the overlay forgets the kept one.
  bool intoKept = false;
  // Move of an entry out of the folder the box deleted and kept at `to` for
  // it alone, into that folder's place: through this name beside it, the
  // kept folders on its way going once it left them (keptplace.h).
  std::string via;
  // The crash point between the disk and the rows; by default "event.moved",
  // "pull.folderMade" or "event.removed" by kind.
  const char* crashAt = nullptr;
  // Folder: where the look at `to` before the step is written down puts what
  // it found there. A folder step that finds an entry there makes nothing and
  // writes nothing down: EEXIST, the caller telling a folder the user made
  // from a file in the way by what it found.
  struct stat* found = nullptr;
};

// Results of runDiskStep besides 0 (done: the disk changed and the rows
// followed, in the caller's transaction).
// STEP_NOTED: the step's paths meet those of a step of an earlier record in
// the open transaction, whose rows are to be committed before this one goes
// on (after a cut each step is settled alone, as the disk shows it). Inside a
// record's step (recordstep.h) the step asked for that pause: the record
// returns PULL_ABORT, which applyAsOneStep turns into "undo, commit, run the
// record's step again" (it ends the pass only when no pause was asked for).
inline constexpr int STEP_NOTED = -1;
// Any other value is an errno value: the disk did not change, the rows did
// not either, and nothing of the step stays written down. EEXIST (a move or
// a folder whose place is taken), ELOOP (a path that leads out of the box).
// A removal that kept entries of the user's sets *kept.
[[nodiscard]] int runDiskStep(const DiskStep& step, bool* kept = nullptr);

// Whether the thread's open transaction holds as many steps as one should:
// the pull commits it then (what the steps write holds the write lock).
bool diskStepBatchFull();
// Told after the thread committed its transaction (nothing when one is still
// open): the notes of the steps it held go, their rows say what each did.
void diskStepsCommitted();

// Looks at the entry `path` of the box through its folders held open from the
// box folder down, never through a link: 0 with *st its own lstat (st_mode 0
// when nothing is there, a folder on the way being missing or a file);
// ELOOP when a link lies on the way (this computer's condition, which a step
// there waits out: nothing beyond the link is looked at, let alone changed);
// EINVAL for a path that is not a box path; another errno value when a
// folder on the way refuses the look.
[[nodiscard]] int lookInBox(const std::string& boxName, const std::string& path, struct stat* st);

// The rows follow a move of the entry of row `row` from `from` to `to` in the
// box: the row takes `to`, and the live rows below `from` take `to` in its
// place, but for `keep`, whose rows take the names given; the deleted folders
// kept below it (and at `from`, for row 0: a kept folder moved) follow too.
// The rows in the trash stay: they follow the box's renames by their paths. Called alone (without a disk step) only where
// nothing is on disk to move, or with `leftTheDisk` where the entry left the disk
// instead of moving: what stays there of it (the rows of `keep`, the deleted
// folders kept below it) keeps its place.
void rowsFollowMove(int64_t boxId, int64_t row, const std::string& from, const std::string& to,
                    const std::vector<RowName>& keep, bool leftTheDisk = false);

// The entry of the row `row` goes from `from` to `to` in the box: through the
// journalled step when it is on disk there (its crash point `crashAt`), its
// rows alone when nothing is there. 0, STEP_NOTED or an errno value as
// runDiskStep (ELOOP while a link lies on the way: nothing is changed).
[[nodiscard]] int moveRowEntry(int64_t boxId, const std::string& boxName, int64_t row, const std::string& from,
                               const std::string& to, const char* crashAt);

// At start-up, before any folder pass, and at the start of each pull pass
// (for notes left for later): each step written down whose change is on disk
// gets its rows, the same way the pull gives them; a folder made without its
// row goes again when it is empty; every note goes, but for a step whose
// paths cannot be looked at now, which stays for later. Notes an earlier
// program wrote are finished first, the way it wrote them.
void finishDiskSteps();

// Whether a step written down and not finished yet names `path` of the box
// (as one of its paths, or below one): its change may be on disk while its
// rows are not, so neither says what the user did there; that holds for every
// step of the pull's open transaction. A note goes only after its rows are
// committed: asked before the rows are read (in one snapshot after it), one
// or the other shows a step whose change is on disk.
bool diskStepNames(int64_t boxId, const std::string& path);

// The rows whose step finishDiskSteps finished: the pull compares them with
// where the box names them after its next pass, then they leave the list
// (comparedRows), but for those that cannot go there yet (`left`), which are
// compared again after the first pass of each start until they can.
std::vector<int64_t> rowsToCompare(int64_t boxId);
void comparedRows(int64_t boxId, const std::set<int64_t>& left);

// Removes the folder `path` of the box when it is empty and no live folder
// row has it (a file's row there is not that folder's), through its folder
// held open (never through a link). Whether it went.
bool removeEmptyFolder(int64_t boxId, const std::string& boxName, const std::string& path);
// The same without the look at the rows: the folder goes when it is empty.
bool removeEmptyFolderOnDisk(const std::string& boxName, const std::string& path);
// The folder at `folder` the box deleted and kept for what was left in it
// goes (from disk, and from the overlay) when nothing of the box is left in
// it but what lies at or below `leaving` ("" for nothing) and it is empty on
// disk. Whether it went.
bool keptFolderGoes(int64_t boxId, const std::string& boxName, const std::string& folder, const std::string& leaving);
// The fetched file row `leftRow`, or the folder row that lay here (`folder`),
// left the name `name`: a file kept apart under that name, not fetched
// because the name was the other's here, has it to itself now and is
// fetched. A folder leaves the name only once nothing lies there on disk (one
// kept for what is still live in it holds it still, until it goes).
void fetchKeptApart(int64_t boxId, const std::string& boxName, int64_t leftRow, const std::string& name, bool folder);
// Whether a folder the box deleted is kept on disk at `folder` and nothing
// of the box is live in it but what lies at or below `leaving`.
bool keptForNothingBut(int64_t boxId, const std::string& folder, const std::string& leaving);
// The live folder row `row`, whose entry is at `here`, goes to `to`, where
// a folder the box deleted is kept on disk: when nothing of the box is live
// in that folder but what lies at or below `here`, and the entry has nothing
// on disk of its own (an empty folder, or none), the kept folder becomes its
// folder through one journalled step, as a record's folder takes a kept
// one's place; when it lies inside the kept folder, it goes into its place
// whatever it holds (keptplace.h). 0 when it did, STEP_NOTED, or an errno value (EEXIST when
// that is not so: the place stays taken).
[[nodiscard]] int takeKeptFolder(int64_t boxId, const std::string& boxName, int64_t row, const std::string& here,
                                 const std::string& to);
// The folders above `path` that the box deleted and that stay on disk only
// for what it still has live in them (overlay.h, keepOnDisk): removed once
// that has left them.
void removeFoldersLeftEmpty(int64_t boxId, const std::string& boxName, const std::string& path);
// Every folder the box deleted and kept on disk whose last entry of the box
// has left it goes once it can (one whose removal failed when that left, its
// own folder read-only then): the pull made it, and with no row it must not
// stay for a folder pass to read as the user's. At a pass's end.
void removeKeptFoldersLeftEmpty(int64_t boxId, const std::string& boxName);
