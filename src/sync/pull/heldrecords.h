// Pulled records held back: a record that cannot be applied yet for a cause that can go is kept whole, asked past, and tried again in order once the cause goes, also after a restart.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

// Why the record being applied cannot be applied yet, as the operation that
// met the cause tells it.
struct HoldNote {
  std::string why;    // for the log and, after a long wait, for the user
  std::string shown;  // what it is about as the user knows it (box name + "/" + path), "" when unknown
  std::string path;   // the file's path in the box when known: records of what lies below wait too
  // The row it lacks: "files" or "versions" (node, id), "users" (email);
  // "" when the cause is on the disk (it is then tried again on a pause).
  std::string waitTable;
  int64_t waitNode = 0;
  int64_t waitId = 0;
  std::string waitEmail;
  // The row it lacks is only its author's or actor's: after waiting
  // HELD_ACTOR_WAIT_S for it, the record is applied without one (its history
  // then names no member), so that a member row that never comes (a record
  // no member made) holds nothing of the file up for good.
  bool actorOnly = false;
};

// A note for a cause on the disk, tried again on a pause.
inline HoldNote diskHold(std::string why, std::string shown, std::string path) {
  HoldNote note;
  note.why = std::move(why);
  note.shown = std::move(shown);
  note.path = std::move(path);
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

// Loads what the box holds back (the pull pass calls it once per pass; the
// look-ups below answer from it).
void loadHeldIndex(int64_t boxId);
// Whether the box holds anything back (from the index).
bool boxHoldsRecords(int64_t boxId);
// Whether the record (table, node, id) of the box is held already.
bool isHeldRecord(int64_t boxId, const std::string& table, int64_t node, int64_t id);
// Whether a new record of `subject` must wait behind a held one: one of the
// same subject, of a folder its row lies in, or of something below its row.
bool heldAhead(int64_t boxId, const std::string& subject);
// While a held record that waited HELD_ACTOR_WAIT_S for its author or actor
// is tried again: it is to be applied without one.
bool heldWithoutActor();

// Keeps the record of `table` held with its note; `behind` when it waits only
// for the held records ahead of it. Bounded: past PULL_MAX_HELD entries the
// oldest are refused for good (their numbers stay asked past).
void keepHeld(int64_t boxId, const std::string& table, const Json& record, const HoldNote& note, bool behind);
// Drops the held renames of the subject: a later rename, deletion or purge
// of the same file makes them moot. The paths they were to take, oldest first.
std::vector<std::string> dropHeldRenames(int64_t boxId, const std::string& subject);
// Drops the held renames of the box's file at `path` and of every file below
// it (the user renamed or deleted it here first, so they would start from a
// path that is no more); their numbers stay asked past. Any thread.
int64_t dropHeldRenamesAt(int64_t boxId, const std::string& path);
// Raises the known-highest list of `table` (entry n-1 for node n) to the
// numbers of the box's held records, so that the provider is not asked for
// them again while they wait here.
void raiseToHeld(int64_t boxId, const std::string& table, std::vector<int64_t>& highest);

// Most held records kept over all boxes.
inline constexpr int64_t PULL_MAX_HELD = 20000;
// The first pause before a held record is tried again, and the longest.
inline constexpr int64_t HELD_FIRST_PAUSE_S = 10;
inline constexpr int64_t HELD_LONGEST_PAUSE_S = 600;
// How long a record waits before the user is told of it.
inline constexpr int64_t HELD_TELL_AFTER_S = 300;
// How long a record waits for its author's or actor's row at most.
inline constexpr int64_t HELD_ACTOR_WAIT_S = 600;

struct HeldSweep {
  bool stopped = false;  // a stop that is the machine's ended the sweep
  int64_t nextDue = 0;   // unix seconds of the earliest pause that ends; 0 when nothing waits on one
};
// Tries the box's held records again, in the order they were held: each
// whose cause may have gone (the row it lacked is there, or its pause is
// over) and that has no record of its subject held ahead of it. `apply`
// applies one record (the pull's own dispatch, which gives PULL_HELD again
// when the cause stays). A record that applies, or is refused for good,
// leaves the list in the same transaction as its rows; one held again waits
// a longer pause. The user is told of records that waited long (an alert
// naming the file), and the alert goes once none of that subject waits.
HeldSweep retryHeld(int64_t boxId, const std::function<int64_t(const std::string&, const Json&)>& apply);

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
// Runs `apply` (one record tried again) as one step of the open
// transaction: what it wrote is undone when it gives PULL_ABORT or
// PULL_HELD, so that the record is kept whole where it waits.
int64_t applyAsOneStep(const std::function<int64_t()>& apply);

// Forgets the alerts raised for held records (tests).
void forgetHeldAlerts();
