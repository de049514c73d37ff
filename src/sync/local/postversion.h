// Posting a new version of a changed file: a verified copy, its chunks, the
// provider's object name, the version row, the object store and the chunks
// after the first.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "sync/local/syncentry.h"

// Posts the content of the file entry.fs.name as a new version of row
// entry.id. The work runs in post/<id>/, whose marker files let an
// interrupted post go on where it stopped; once the provider may hold the
// version ("posting" written), its first request is never sent again until
// the provider is known to hold none. 0 when the version and all its chunks
// went out; 0 for a member without write permission (told so); 99 no box
// credentials; 64 the file is not at the provider yet, or an earlier post of
// it must first be confirmed or finished (ask again later); 73 the file
// changed while it was read; 70 a copy, marker or recipe could not be made;
// 69 the stored recipe is unreadable; 98 stopped; else the chunk cipher's, the
// update request's or the chunk posting's code.
int64_t postVersion(syncEntry& entry);

// When (unix seconds) the last pull pass of the box began that brought every
// record; 0 when none did in this run. Set by the pull pass.
void noteCompletePull(int64_t boxId, int64_t startedSeconds);
int64_t lastCompletePullOf(int64_t boxId);

// Test hook: called with the source path after its content was copied and
// before the copy is checked against it. Empty removes it.
void setPostCopyHook(std::function<void(const std::string& source)> hook);
