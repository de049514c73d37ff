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

// The live row `row`'s entry goes from `here` to `to`, where the box names it
// (its folder is here), through the journalled step, and the folders the box
// deleted that were kept on disk only for it go. It waits (PULL_HELD) while
// `to` lies inside it, another live row has that name, or something on disk
// holds it: but for a folder the box deleted and kept there for nothing of
// the box but this entry, whose place a folder with nothing on disk of its
// own takes. PULL_APPLIED when it went, PULL_ABORT on the machine's stop.
int64_t placeWhereNamed(int64_t boxId, const std::string& boxName, int64_t row, const std::string& here,
                        const std::string& to);
