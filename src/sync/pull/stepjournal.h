// Where the pull writes its disk steps down before it makes them: a file of its own beside the database, so that a note is on disk for the next start while the rows of the records before it wait in the pull's open transaction, at the cost of one append.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// One step written down: its box, its key ("<box>|step|<kind>|<from>|<to>")
// and the step (diskstep.cpp).
struct JournalNote {
  int64_t id = 0;
  int64_t boxId = 0;
  std::string key;
  std::string value;
};

// Writes the note down (one append, there for the next start once this
// returns): its id, 0 when it could not be written. The journal lies beside
// the database file (its name with ".steps").
[[nodiscard]] int64_t journalWrite(int64_t boxId, const std::string& key, const std::string& value);
// The notes of the box (0: of every box), in the order they were written.
std::vector<JournalNote> journalNotes(int64_t boxId);
// The notes go, in one write (the file is emptied when none is left).
void journalDelete(const std::vector<int64_t>& ids);
