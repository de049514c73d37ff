// Pulled records held back: a record that cannot be applied yet is kept whole, asked past and tried again once its cause goes, in the order the paths it touches need, also after a restart; every hold ends, and one member's flood pushes out no other member's record.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "sync/pull/holdrule.h"
#include "sync/pull/modelrule.h"
#include "sync/pull/holdnote.h"
#include "sync/pull/pulledform.h"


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
// The path a held record of a new file or folder names ("" when none is
// held): what the user is told of a change that waits for that record.
std::string heldEntryPath(int64_t boxId, int64_t node, int64_t id);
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
// after a record of its subject came; with `rows`, once per subject among
// the changes read with it (a flood of one file's changes costs one read).
using HeldRows = std::map<std::string, std::pair<int64_t, bool>>;  // by subject: its row, and whether a folder
bool heldRuleOf(int64_t boxId, int64_t seq, ModelRule& out, bool& rowFolder, HeldRows* rows = nullptr);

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

// Whether a held change of another entry, between the rename `key` of
// `subject` (at `order`, touching `paths`) and the first held later change
// of that subject, waits behind the rename: the later one may then not take
// its place, as that change needs the entry where the rename puts it.
bool heldBetweenWaitsBehind(int64_t boxId, const std::string& key, const std::string& subject,
                            const ProviderOrder& order, std::vector<std::string> paths);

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
// The user changed the folder `folder` of the box here (its permissions, as
// the folder watcher saw): the held records whose paths meet it and the
// records given up for this computer's condition there are tried at the
// box's next sweep, not after their pause. Any thread. Whether the box keeps
// any such records (a pass of it is then worth asking for).
bool heldFolderChanged(int64_t boxId, const std::string& folder);
// Raises the known-highest list of `table` (entry n-1 for node n) to the
// numbers of the box's held records, so that the provider is not asked for
// them again while they wait here.
void raiseToHeld(int64_t boxId, const std::string& table, std::vector<int64_t>& highest);

// Tries once more, each in a step of its own and in the provider's order,
// the records given up here whose cause a change may have ended (a name
// freed, a row or a folder come), so that they take their place before the
// changes after them. PULL_ABORT when the machine stopped it; those not tried
// are tried at the next chance. `namesOnly`: those given up for a name alone.
// `made` (when given) counts those that left the overlay.
int64_t retryGivenUp(int64_t boxId, const ApplyRecord& apply, bool namesOnly = false, int64_t* made = nullptr);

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
