// What a thread read inside its open write transaction, and the object store
// folders it found missing there.
#pragma once
#include <cstdint>
#include <string>

#include "store/db.h"

// The write transaction this thread's connection holds, as (connection,
// connection epoch, data version); db null when it holds none. While a
// connection holds the write transaction no other one can commit, so what it
// read stays true until it writes itself; the data version changes with every
// commit, this connection's included, so a later transaction carries another
// mark, and the epoch tells a new connection at a closed one's address.
struct WriteMark {
  sqlite3* db = nullptr;
  int64_t epoch = 0;
  unsigned version = 0;
  bool operator==(const WriteMark&) const = default;
};
WriteMark dbWriteMark();

// A yes/no fact about one box, read inside the thread's write transaction and
// kept while that transaction lasts and `writes` (this process's count of the
// writes that can make it true) stays the same.
struct KeptBoxFact {
  WriteMark mark;
  int64_t boxId = 0;
  uint64_t writes = 0;
  bool value = true;
};
// The fact: from `kept` while it holds, otherwise by `sql` (one row of one
// column, 0 or 1; true when the look-up fails) and kept. Outside a write
// transaction true, without a look.
bool keptBoxFact(KeptBoxFact& kept, int64_t boxId, uint64_t writes, const std::string& sql, const SqlArgs& args);
// Whether the settings section `section` has a key of the box ("<boxId>|..."),
// as such a fact.
bool keptBoxHasKeysIn(KeptBoxFact& kept, int64_t boxId, uint64_t writes, const std::string& section);

// false only when the uid's object store folder is known to be missing, so
// that no object of it can be there: looked at once per write transaction of
// the thread, and again whenever this process has made store folders since
// (getCachePath makes them for every download, upload and restore). Outside a
// write transaction it always answers true.
bool storeMayHoldObjects(const std::string& uid);

// Counts the events this process makes of its own (rows the provider has not
// numbered yet): every such insert calls noteOwnEventMade, so that a look
// that found a box without any (see the pull's events) is taken again.
void noteOwnEventMade();
uint64_t ownEventsMade();

// Counts the changes other threads than the pull thread make to what the pull
// keeps of a box (its held records: a box removed, a user's own change that
// makes a held rename moot): the pull thread, which keeps those lists in
// memory between its passes, reads them again when the count moved.
void noteKeptRecordsChanged();
uint64_t keptRecordsChanges();
