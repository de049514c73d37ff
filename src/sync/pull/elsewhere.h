// Rows that lie elsewhere here than where the box names them (their entry went along on disk with a folder's rename that came late) go where the box names them once the folder of that path is here.
#pragma once
#include <cstdint>
#include <string>

// Moves, each in a step of its own, the box's rows that lie elsewhere to the
// path the box names them by, where the folder of that path is here and
// nothing has the name. PULL_ABORT when the machine stopped it (the rest is
// tried after the next pass).
int64_t placeRowsElsewhere(int64_t boxId, const std::string& boxName);

// The live rows directly in the folder of row `folder`, at `here` here, whose
// folder for the box is another (their record, or their own last rename,
// named the path when another entry had it, and came here before that
// entry's change): they lie elsewhere, and go to that folder at the pass's end.
void noteRowsOfAnotherFolder(int64_t boxId, int64_t folder, const std::string& here);
