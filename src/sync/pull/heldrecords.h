// Pulled records held back: a record that cannot be applied yet is kept whole, asked past and tried again once its cause goes, in the order the paths it touches need, also after a restart; every hold ends, and one member's flood pushes out no other member's record.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "sync/pull/pulledform.h"

// Why the record being applied cannot be applied yet, as the operation that
// met the cause tells it.
struct HoldNote {
  std::string why;    // for the log and, after a long wait, for the user
  std::string shown;  // what it is about as the user knows it (box name + "/" + path), "" when unknown
  std::string path;   // the file's path in the box when known
  // The row it lacks: "files" or "versions" (node, id), "users" (email);
  // "" when the cause is on the disk (it is then tried again on a pause).
  std::string waitTable;
  int64_t waitNode = 0;
  int64_t waitId = 0;
  std::string waitEmail;
  // A rename into a folder that is not on disk: tried again when it is.
  std::string waitFolder;
  // The row it lacks is only its author's or actor's: after waiting
  // HELD_ACTOR_WAIT_S for it, the record is applied without one (its history
  // then names no member), so that a member row that never comes (a record
  // no member made) holds nothing of the file up for good.
  bool actorOnly = false;
  // What it lacks is a name another entry of the box still holds (that
  // entry's rename or deletion comes late from a node that lags): waited for
  // up to the bound; then a record of a new file is applied as a second entry
  // of that name, as two members who made one name at once get (a folder is
  // given up: a later deletion of the other would take it along; it is kept
  // aside and tried once more when a pulled change frees the name).
  bool nameHeld = false;
};

// A note for a cause on the disk, tried again on a pause.
inline HoldNote diskHold(std::string why, std::string shown, std::string path) {
  HoldNote note;
  note.why = std::move(why);
  note.shown = std::move(shown);
  note.path = std::move(path);
  return note;
}

// A note for a row the record lacks: "files" or "versions" (node, id).
inline HoldNote rowHold(std::string why, std::string shown, std::string table, int64_t node, int64_t id) {
  HoldNote note;
  note.why = std::move(why);
  note.shown = std::move(shown);
  note.waitTable = std::move(table);
  note.waitNode = node;
  note.waitId = id;
  return note;
}

// Notes why the record being applied is held (pull thread) and returns
// PULL_HELD: the pull pass keeps the record and goes on past it.
int64_t holdRecord(HoldNote note);
// The note of the last holdRecord on this thread, taken (empty afterwards).
HoldNote takeHoldNote();

// The subject a record of `table` acts on: "f|<node>|<id>" for a file (its
// own record, its versions and its events), "v|<node>|<id>" for a version
// (its publish events), "u|<e-mail>" for a member (its record and member
// events); "" for none.
std::string recordSubject(const std::string& table, const Json& record);
// The path in the box of the row a subject names ("" when there is none).
std::string subjectPath(int64_t boxId, const std::string& subject);

// How long a held change holds back the later changes it meets, and how long
// a held rename, deletion or folder record is tried before it is given up
// here. Every cause: a record still to come, a folder the user can free.
inline constexpr int64_t HELD_BOUND_S = 1800;
// The first pause before a held record is tried again, and the longest.
inline constexpr int64_t HELD_FIRST_PAUSE_S = 10;
inline constexpr int64_t HELD_LONGEST_PAUSE_S = 600;
// Pauses end on these ticks, so that records held moments apart are tried
// in one pass.
inline constexpr int64_t HELD_TICK_S = 10;
// How long a record waits before the user is told of it.
inline constexpr int64_t HELD_TELL_AFTER_S = 300;
// How long a record waits for its author's or actor's row at most.
inline constexpr int64_t HELD_ACTOR_WAIT_S = 600;
// Most records given up for a name that one box keeps to try again.
inline constexpr int64_t GIVEN_UP_NAMES_PER_BOX = 1000;
// Most records of one author held in one box (authors without a member row
// count as one), and most records held in one box. Over a bound the newest
// of the author with most are refused for good.
inline constexpr int64_t HELD_PER_AUTHOR = 30000;
inline constexpr int64_t HELD_PER_BOX = 100000;
// Tests lower the bounds to try them without tens of thousands of records
// (and the number of records given up that a box keeps); 0 restores them.
void setHeldBoundsForTests(int64_t perAuthor, int64_t perBox, int64_t keptPerBox = 0);

// While a held record that waited HELD_ACTOR_WAIT_S for its author or actor
// is tried again: it is to be applied without one.
bool heldWithoutActor();
// While a held record that waited the bound for a name another entry holds
// is tried again: a new file takes the name beside that entry.
bool heldNameWaitOver();

// Whether the box holds anything back (pull thread).
bool boxHoldsRecords(int64_t boxId);
// Whether the box keeps records given up here at the bound while another
// entry had their name, or while the row they wait for had not come (a
// folder's record: its own folder's): a pulled change that frees that name,
// or brings that row, has them tried once more (see noteApplied). Pull thread.
bool boxKeepsGivenUpNames(int64_t boxId);
// Tries once more, each in a step of its own, the records given up for a
// name that the change just applied freed, or for the row it brought (see
// noteApplied), so that they take their place before the changes after it:
// the later changes of such a record's own entry then find its row.
// PULL_ABORT when the machine stopped it; those not tried are tried at the
// next sweep. `namesOnly`: those given up for a name alone (the others stay
// to be tried after the next change). Pull thread.
int64_t retryFreedNames(int64_t boxId, const std::function<int64_t(const std::string&, const Json&)>& apply,
                        bool namesOnly = false);
// A later change of the record's subject was left out (its record stood
// refused): the record given up for its name is not tried again, or it would
// be made without that change.
void forgetGivenUpName(int64_t boxId, const std::string& table, int64_t node, int64_t id);
// Whether the record was given up at the hold bound while it waited for a
// row or its folder that had not come, and is kept to be made once that
// comes: its numbers stand refused meanwhile. Pull thread.
bool givenUpRecordWaits(int64_t boxId, const std::string& table, int64_t node, int64_t id);

// What becomes of a record that arrives while the box holds others.
enum class Arrival {
  Apply,        // nothing held stands in its way
  AlreadyHeld,  // the provider sent it again: it stays held once
  Held,         // it waits behind a held change (kept)
  Refused,      // its author has too many records held already (refused for good)
};
// Decides for the record `r` (read with its paths): a later rename, deletion
// or purge of a file first supersedes the renames and deletions of it that
// are held, which go into the box's history only (`asHistory` keeps a record
// so; one whose file has not come waits for it to go there, holding nothing
// back; one that can never be kept is refused, its numbers asked past), but
// for a held rename that a later rename supersedes while its file is here,
// still where that rename takes it from, and that waits behind no other held
// change: that one is made first (`apply`, as the sweep's), going into the
// history only when it cannot be made now (or waits behind another: while
// the later rename waits behind a held change too, such a one stays in the
// list, holding nothing back, and is made after all once it can be while the
// later rename still waits; a superseded rename of the file after such a
// one stays in the list with it too, and goes into the history, or is made,
// only once that one has gone); then the record waits behind any held change
// the hold rule puts before it. Pull thread.
Arrival admitRecord(int64_t boxId, const PulledRecord& r, const Json& record,
                    const std::function<int64_t(const std::string&, const Json&)>& apply,
                    const std::function<int64_t(const std::string&, const Json&)>& asHistory);
// A rename that a later deletion of its file took the place of: its target,
// and its place in the provider's order (unknown for one kept by an earlier
// program with its target alone).
struct SupersededRename {
  std::string to;
  std::optional<ProviderOrder> order;
};
// The held rename of `subject` that the deletion being applied took the
// place of (an empty target when none), taken.
SupersededRename takeSupersededTarget(const std::string& subject);
// A rename of `subject` to `to` at `order` that a held later deletion of it
// takes the place of: that deletion gives the deleted row the name.
void noteSupersededTarget(int64_t boxId, const std::string& subject, const std::string& to, const ProviderOrder& order);

// Whether a deletion of `subject` that comes after `order` in the provider's
// order waits in the held list (for the row of the record being applied).
bool heldDeletionAfter(int64_t boxId, const std::string& subject, const ProviderOrder& order);
// Whether a deletion of the file row `rowId` that comes before `order` in the
// provider's order waits in the held list: the box had no such row by then,
// though it is still live here. Pull thread.
bool heldDeletionBefore(int64_t boxId, int64_t rowId, const ProviderOrder& order);
// The path the box gave the file row `rowId` by the last of its renames
// before `order` that this client has (made, kept as history, or held); ""
// when it has none. Pull thread.
std::string renamedToBefore(int64_t boxId, int64_t rowId, const ProviderOrder& order);
// The renames of the file row `rowId` after `order` in the provider's order
// that this client has (made, kept as history, or held), as (from, to) the
// box names them, in that order: the first one's source is where the box had
// the row at `order` when no rename came before. Pull thread.
std::vector<std::pair<std::string, std::string>> renamesAfter(int64_t boxId, int64_t rowId, const ProviderOrder& order);
// The target of the first rename of `subject` that comes after `order` in the
// provider's order and waits in the held list, or was given up while it
// waited for the file's row and is kept to be made when it comes ("" when
// none).
std::string heldRenameAfter(int64_t boxId, const std::string& subject, const ProviderOrder& order);
// Every rename of `subject` after `order` that waits in the held list (also
// one a later change made moot, which waits only to go into the history) or
// was given up while it waited for the file's row and is kept, with its
// place in the provider's order and its target, in that order.
std::vector<std::pair<ProviderOrder, std::string>> heldRenamesAfter(int64_t boxId, const std::string& subject,
                                                                    const ProviderOrder& order);
// Whether a deletion of the file `subject` that comes after `order` in the
// provider's order was given up while it waited for the file's row, and is
// kept to be made when it comes. Pull thread.
bool keptDeletionAfter(int64_t boxId, const std::string& subject, const ProviderOrder& order);
// Whether a rename of the entry at `folder` away from that path that comes
// after `order` in the provider's order waits in the held list (also when a
// later change of the entry took its place), or was given up and is kept to
// be made when what it waits for comes. Pull thread.
bool renameAwayWaitsAfter(int64_t boxId, const std::string& folder, const ProviderOrder& order);

// Keeps the record, which its operation could not apply, held with `note`.
// false when it was refused instead (its author's bound).
bool keepHeld(int64_t boxId, const PulledRecord& r, const Json& record, const HoldNote& note);
// The record `r` (read with its paths) was applied: what waited for the row it
// made, or for a change of a path it touched, is tried again at the pass's end;
// so is, once, a record given up for a name that a deletion, rename or purge
// may have freed.
void noteApplied(int64_t boxId, const PulledRecord& r);

// Drops the held renames of the box's file at `path` and of every file below
// it (the user renamed or deleted it here first, so they would start from a
// path that is no more); their numbers stay asked past. Any thread.
int64_t dropHeldRenamesAt(int64_t boxId, const std::string& path);
// The user renamed or deleted the file at `path` (or a folder) here: the held
// renames of it and of what lies below start from a path that is no more, and
// go, with the targets of renames not made here. Any thread.
void dropPendingRenamesAt(int64_t boxId, const std::string& path);
// Raises the known-highest list of `table` (entry n-1 for node n) to the
// numbers of the box's held records, so that the provider is not asked for
// them again while they wait here.
void raiseToHeld(int64_t boxId, const std::string& table, std::vector<int64_t>& highest);

struct HeldSweep {
  bool stopped = false;  // a stop that is the machine's ended the sweep
  int64_t nextDue = 0;   // unix seconds of the earliest pause that ends; 0 when nothing waits on one
};
// Tries the box's held records again, each whose cause may have gone (the row
// it lacked came, a path it touches changed, its pause is over, the folder it
// waits for is there, what held it went) and that nothing held before it
// holds back; what stays held carries over from step to step. A record that
// reached the bound is given up here (a rename, deletion or folder record:
// the file keeps its place, its numbers are refused, the user is told) or
// holds nothing back any more. `apply` applies one record (the pull's own
// dispatch, which gives PULL_HELD again when the cause stays). A record that
// applies leaves the list in the same step as its rows; the sweep writes in
// short transactions. The user hears once per box of records that waited long.
HeldSweep retryHeld(int64_t boxId, const std::string& boxName,
                    const std::function<int64_t(const std::string&, const Json&)>& apply,
                    const std::function<int64_t(const std::string&, const Json&)>& asHistory);
// Tells the user, once per box and pass, of the changes that began to wait
// for their folder and of those given up here.
void noticeHeldChanges(int64_t boxId, const std::string& boxName);

// A write transaction of the thread's own while it lives, when none is open
// (committed at its end); inside an open one it adds nothing.
class OwnTransaction {
 public:
  OwnTransaction();
  ~OwnTransaction();
  OwnTransaction(const OwnTransaction&) = delete;
  OwnTransaction& operator=(const OwnTransaction&) = delete;

 private:
  bool own_ = false;
};
// Runs `apply` (one record) as one step of the open transaction: what it
// wrote is undone when it gives PULL_ABORT or PULL_HELD, so that the record is
// kept whole where it waits. A pause the record needs (another thread
// finishing its part) is made outside the transaction: the step is undone,
// the pause made, and the step run again.
int64_t applyAsOneStep(const std::function<int64_t()>& apply);
// For a record being applied: makes the pause `wait` (true when it may go on,
// false when the program is ending) with no transaction of this thread open,
// so that the thread waited for is not held up by this thread's rows. Inside
// a step it makes none and returns false: the step is then undone and run
// again after the pause (see applyAsOneStep).
bool pauseOutsideTransaction(const std::function<bool()>& wait);
// Whether the step being applied runs again after a pause it asked for.
bool stepRunsAgain();

// Forgets the alerts raised for held records and what the thread keeps in
// memory of the held lists (tests; a restart forgets them too).
void forgetHeldAlerts();
