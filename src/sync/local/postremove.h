// Posting removals and changes of the executable bit.
#pragma once
#include <cstdint>

#include "sync/local/syncentry.h"

// Posts that the entry (db side) is gone from disk: event 1, and event 8 when
// its row asks for the removal from the server; then the row (and for a
// folder every row below it, deepest first) goes into the trash. A member
// without write permission posts nothing: a file is unsubscribed instead and
// the member is told. `nested` is 1 for a row below a removed folder. 0; 64
// the row is not at the provider yet; the code of the credentials or of an
// event post; after event 8 a non-zero code with the folder thread's runAgain
// set (a pull is asked for first); else the code of the trash update.
int64_t postRemove(syncEntry& entry, int64_t nested);

// Posts a changed executable bit (event 4, old and new perms in decimal) and
// stores the new perms. 0 (also for a member without write permission); 64
// the row is not at the provider yet; else the failing step's code.
int64_t postPerm(syncEntry& entry);
