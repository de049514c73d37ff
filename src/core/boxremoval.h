// How the core removes a box from this computer (start-up clean-up, reset) while the box model provides the removal.
#pragma once
#include <cstdint>

// removeBox's form: box id, remove from the server's box list, keep the folders.
using RemoveBoxProc = int64_t (*)(int64_t boxId, int64_t fromServer, int64_t keep);

// The removal in use; null restores the default.
void setRemoveBoxProc(RemoveBoxProc proc);
// Removes the box through the removal in use. 99 when there is none.
int64_t callRemoveBox(int64_t boxId, int64_t fromServer, int64_t keep);
