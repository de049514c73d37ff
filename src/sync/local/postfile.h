// Posting a new file or folder: its row, and its announcement to the provider.
#pragma once
#include <cstdint>

#include "sync/local/syncentry.h"

struct BoxCredentials;

// Registers the entry on disk named by entry.fs.name ("box/path", or the box
// name alone for a box's top folder) that has no row yet: inserts its row,
// posts "newFile" and marks the row as posted (serverId -1); a file also asks
// for a pull of its box. Sets entry.id and entry.objectName. 0 (also for a
// member without write permission, who is told so); 98 the entry is gone from
// disk; else the failing step's code (the row is removed again when the
// provider did not take the entry).
int64_t postFile(syncEntry& entry, const BoxCredentials& creds);
