// What the held list's two halves share (the list and its bounds in heldrecords.cpp, the sweep and the arrival in heldsweep.cpp): the pull thread's memory of one box's held records and the steps on a stored entry.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "sync/pull/holdnote.h"
#include "sync/pull/holdrule.h"
#include "sync/pull/pulledform.h"

namespace held {

// What the pull thread knows of one box's held records: loaded at the box's
// first pass of the process life, kept up to date by its own writes (the only
// thread that holds records), and loaded again when another thread changed
// the lists (keptRecordsChanges).
struct BoxHeld {
  HeldIndex index{HELD_BOUND_S};
  uint64_t loadedAt = 0;
  uint64_t loadedOn = 0;      // dbOpensOnThisThread() when loaded: a new connection may be another database
  uint64_t generation = 0;    // new each time the list is read anew, for the box model
  std::set<int64_t> woken;    // to be tried at the next sweep whatever their pause
  bool allWoken = false;      // all it read (the list was read anew): numbers up to wokenUpTo
  int64_t wokenUpTo = 0;
  int64_t lastSeq = 0;        // the index's numbers are never given twice
  // While records wait for rows that only a pull brings: the pass the box
  // asks for itself (unix seconds), on a pause that grows while none comes.
  int64_t rowsPassAt = 0;
  int64_t rowsPause = 0;
  // The highest held number of each table and node, worked out once per change of the index.
  uint64_t highestOf = UINT64_MAX;
  std::map<std::string, std::vector<int64_t>, std::less<>> highest;
};

BoxHeld& boxOf(int64_t boxId);

// A file's record came (its row at `path`): a held rename into the path or
// below it, judged while that file was not known here, is judged again. One
// whose new path lies below the file at the rename's place is one no member's
// client makes: no rule of the model any more, so a record of its entry is
// put where the members have it, not below the file.
void judgeRenamesBelowFile(int64_t boxId, BoxHeld& b, const std::string& path);

// The change as the rule sees it, from its stored entry's text (heldentry.cpp);
// false when the text is no entry.
bool changeOf(int64_t seq, const std::string& key, std::string_view text, HeldChange& c);
JsonDoc readEntry(const std::string& key);
void writeEntry(const std::string& key, const Json& e);
void deleteEntry(const std::string& key);
// The numbers of a key "<boxId>|<table>|<node>|<id>".
bool keyNumbers(const std::string& key, std::string& table, int64_t& node, int64_t& id);
// Refuses the numbers of a held record for good: they stay asked past.
void refuseKey(int64_t boxId, const std::string& key);

// The stored form of what a record waits for, and its text ("files|<node>|<id>",
// "users|<e-mail>", "folder|<path>", "" when it waits for nothing that comes).
Json waitOf(const HoldNote& note);
std::string waitsText(const Json& wait);
// The same from its members: `folder` when it has one.
std::string waitsTextOf(const std::string& table, int64_t node, int64_t id, const std::string& email,
                        const std::string* folder);
void putNote(Json& entry, const HoldNote& note);
// Whether a record held with this note is tried again on a pause.
bool triedOnAPause(const HoldNote& note);
// The tick at or after `t`: pauses end on ticks, so that records held moments
// apart are tried in one pass.
int64_t tickAfter(int64_t t);
// The pause after the `tries`-th try that failed.
int64_t pauseAfter(int64_t tries);

// A record of `subject` came (or its row went): the rows the held changes
// of that subject have are read again when the model asks.
void rowsMoved(BoxHeld& b, const std::string& subject);

// A held change leaves the list (applied elsewhere, superseded, given up):
// what it held back is looked at again at the next sweep (or into `into`).
void release(BoxHeld& b, const HeldChange& c, std::set<int64_t>* into = nullptr);
// Drops a held change for good: its numbers stay asked past.
void dropHeld(int64_t boxId, BoxHeld& b, int64_t seq, std::set<int64_t>* into = nullptr);
// Stores a new held record; `behind` when it only waits behind others. false
// when it was refused instead (its author's bound).
bool holdNew(int64_t boxId, const PulledRecord& r, const Json& record, const HoldNote& note, bool behind);
// What the user hears once per box and pass.
void countGivenUp(int64_t boxId, const std::string& shown, const std::string& why);
// The long-wait alert of the box (see heldrecords.cpp).
void tellLongWaits(int64_t boxId, const std::string& boxName, BoxHeld& b, int64_t now);

}  // namespace held
