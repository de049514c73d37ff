// Rows that lie elsewhere here than where the box names them (their entry went along on disk with a folder's rename that came late) go where the box names them once the folder of that path is here.
#pragma once
#include <cstdint>
#include <string>

// Moves, each in a step of its own, the box's rows that lie elsewhere to the
// path the box names them by, where the folder of that path is here and
// nothing has the name. PULL_ABORT when the machine stopped it (the rest is
// tried after the next pass).
int64_t placeRowsElsewhere(int64_t boxId, const std::string& boxName);

