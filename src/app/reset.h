// The client reset of the settings window: every box removed, the caches emptied, the account forgotten.
#pragma once
#include <cstdint>

// The settings window's reset: removes every box (keeping its folder when
// keep is not 0), empties cache/, uploads/ and downloads/, and either resets
// the account keys (keep not 0) or deletes the settings file. Returns 0.
int64_t zapSettings(int64_t keep);
