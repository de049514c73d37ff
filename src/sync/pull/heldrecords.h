// Pulled records held back: a record that cannot be applied yet is kept whole, asked past and tried again once its cause goes, in the order the paths it touches need, also after a restart; every hold ends, and one member's flood pushes out no other member's record.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "sync/pull/holdrule.h"
#include "sync/pull/modelrule.h"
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
  // The folder it goes into, as the box names it now, which is not here: tried
  // again when a change at that path is applied here.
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
  // As far as the records known here tell, no member's client can make it
  // (a rename below a file): the members go on naming the entry as before,
  // so the model of the box leaves it out, held or given up.
  bool noClientMakes = false;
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
// Where the box's held list stands (pull thread): `generation` is new each
// time the list is read anew, `version` counts its changes since.
struct HeldListMark {
  uint64_t generation = 0;
  uint64_t version = 0;
  bool operator==(const HeldListMark&) const = default;
};
HeldListMark heldListMark(int64_t boxId);
// The held changes added, dropped or given another row since `since`, by
// their numbers; false when the list was read anew since or those changes are
// no longer all known: then every rule is to be read again (heldRuleNumbers).
bool heldMovedSince(int64_t boxId, const HeldListMark& since, std::vector<int64_t>& seqs);
// The numbers of all the box's held changes.
std::vector<int64_t> heldRuleNumbers(int64_t boxId);
// The held change `seq` as a rule of the box model (see ModelRule): a
// rename, deletion or new entry, a rename or deletion with its subject's row
// when it has one (`rowFolder`: whether that row is a folder). false when it
// is no rule, or no longer held. The row is read once per change, and again
// after a record of its subject came.
bool heldRuleOf(int64_t boxId, int64_t seq, ModelRule& out, bool& rowFolder);

// What becomes of a record that arrives while the box holds others.
enum class Arrival {
  Apply,        // nothing held stands in its way
  AlreadyHeld,  // the provider sent it again: it stays held once
  Held,         // it waits behind a held change (kept)
  Refused,      // its author has too many records held already (refused for good)
};
using ApplyRecord = std::function<int64_t(const std::string& table, const Json& record)>;
// Decides for the record `r` (read with its paths): a later rename, deletion
// or purge of a file first takes the place of the renames and deletions of
// it that are held, which go into the box's history only (`asHistory`; one
// whose file has not come waits for it to go there, holding nothing back);
// then the record waits behind any held change the hold rule puts before it.
Arrival admitRecord(int64_t boxId, const PulledRecord& r, const Json& record, const ApplyRecord& asHistory);

// Keeps the record, which its operation could not apply, held with `note`.
// false when it was refused instead (its author's bound).
bool keepHeld(int64_t boxId, const PulledRecord& r, const Json& record, const HoldNote& note);
// The record `r` (read with its paths) was applied: what waited for the row it
// made, or for a change of a path it touched, is tried again at the pass's
// end; so is, once, a record given up whose cause it may have ended.
void noteApplied(int64_t boxId, const PulledRecord& r);

// The user renamed or deleted the file at `path` (or a folder) here: the held
// renames of it and of what lies below start from a path that is no more, and
// go (their numbers stay asked past), and so does what the overlay kept of
// them. Any thread.
void dropHeldRenamesAt(int64_t boxId, const std::string& path);
// Raises the known-highest list of `table` (entry n-1 for node n) to the
// numbers of the box's held records, so that the provider is not asked for
// them again while they wait here.
void raiseToHeld(int64_t boxId, const std::string& table, std::vector<int64_t>& highest);

// Tries once more, each in a step of its own and in the provider's order,
// the records given up here whose cause a change may have ended (a name
// freed, a row or a folder come), so that they take their place before the
// changes after them. PULL_ABORT when the machine stopped it; those not tried
// are tried at the next chance. `namesOnly`: those given up for a name alone.
int64_t retryGivenUp(int64_t boxId, const ApplyRecord& apply, bool namesOnly = false);

struct HeldSweep {
  bool stopped = false;  // a stop that is the machine's ended the sweep
  int64_t nextDue = 0;   // unix seconds of the earliest pause that ends; 0 when nothing waits on one
};
// Tries the box's held records again, each whose cause may have gone (the row
// it lacked came, a path it touches changed, its pause is over, the folder it
// waits for is there, what held it went) and that nothing held before it
// holds back; what stays held carries over from step to step. A record that
// reached the bound is given up here (a rename, deletion or folder record:
// the file keeps its place, its numbers are refused, the overlay keeps it,
// the user is told) or holds nothing back any more. `apply` applies one
// record (the pull's own dispatch, which gives PULL_HELD again when the cause
// stays). A record that applies leaves the list in the same step as its rows;
// the sweep writes in short transactions. The user hears once per box of
// records that waited long.
HeldSweep retryHeld(int64_t boxId, const std::string& boxName, const ApplyRecord& apply, const ApplyRecord& asHistory);
// Tells the user, once per box and pass, of the changes that began to wait
// for their folder and of those given up here.
void noticeHeldChanges(int64_t boxId, const std::string& boxName);

// Forgets the alerts raised for held records and what the thread keeps in
// memory of the held lists (tests; a restart forgets them too).
void forgetHeldAlerts();
