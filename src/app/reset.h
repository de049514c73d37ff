// The client reset of the settings window: every box removed, the caches emptied, the account forgotten.
#pragma once
#include <cstdint>

// The settings window's reset: removes every box (keeping its folder when
// keep is not 0), empties cache/, uploads/ and downloads/, and either resets
// the account keys (keep not 0) or deletes the settings file. Returns 0.
int64_t zapSettings(int64_t keep);

// The settings window asks for the reset; it runs later, once no worker
// thread uses the boxes, the caches or the settings any more: the marker in
// the data folder records `keep`, and the program stops (without saving its
// settings) to start again. 0, or 99 when the marker cannot be written (the
// reset then does not happen and the program goes on).
int64_t requestClientReset(int64_t keep);
// The reset the marker asks for, on a database connection of the calling
// thread's own (opened and closed here when it has none); the marker goes
// once the reset is done. true when one ran. Called by the shutdown after
// every worker ended, and by the start-up before any worker starts (for a
// shutdown whose workers did not end).
bool runPendingReset();
