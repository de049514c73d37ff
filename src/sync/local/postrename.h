// Posting a move: an entry that vanished under one name and appeared under another.
#pragma once
#include <cstdint>

#include "sync/local/syncentry.h"

// Posts the move of `source` (its db side: old name, perms; its row) to the
// fs name of `target` as a name-change event and renames its row, and for a
// folder every row below it. A member without write permission gets the move
// undone on disk (never over an entry that took the old name meanwhile) and is
// told so. 0; 64 the row is not at the provider yet; the code of the
// credentials or of the event post (nothing changed then); else the code of
// the last name update.
int64_t postRename(syncEntry& source, syncEntry& target);
