// Why a pulled record is held (the note its operation leaves), and the bounds of every hold.
#pragma once
#include <cstdint>
#include <string>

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
  // This computer's condition at one folder, as the disk step met it:
  // "<errno>|<folder>" (a read-only folder, a link on the way), which every
  // record whose step fails there with that error shares; "" when the cause
  // is the record's own or not known to be shared.
  std::string cause;
};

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
