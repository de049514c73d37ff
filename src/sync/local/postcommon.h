// Small helpers the postings of a folder pass share.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

// The path in the box of a name "box/dir/file" ("dir/file"); "" for a bare box name.
std::string postPathInBox(const std::string& name);
// The first component of such a name (the box name).
std::string postBoxOf(const std::string& name);
// Tells the member that changes in a box without write permission stay local
// (notice 104).
void postNotifyReadOnly(const std::string& boxName, const std::string& fileName);
// Writes a small text file through a temporary name, synced: a kill leaves the
// old content or the new, never a part. 1 done, 0 failed.
int64_t postSaveText(const std::string& path, const std::string& text);
// Syncs a folder's own entry list (after a rename into it).
void postSyncFolder(const std::string& folder);
// 1 when the calling folder thread no longer holds a claim on its folder (the
// row lost both claim bits, or is gone); 0 otherwise and on threads that are
// not folder threads. Reads the row at most every 2 s.
int64_t postClaimLost();
// Raises or lowers appState.transferCount by `delta` and tells the GUI.
void postCountTransfer(int64_t delta);
// The place on disk of a name "box/dir/file" below the setting boxRoot, kept
// inside the box's folder; false (nothing in *out) when it cannot be used.
bool postLocalPath(const std::string& name, std::string* out);
// Whether row `id` is live under the box path `path`, the name a pass
// collected it with. A move posted since (another folder's pass, a pulled
// rename) gave it another name, a pulled deletion put it in the trash. Call
// inside a write transaction, so that the read sees what a commit under way
// on another connection left ("begin immediate" waits for it).
bool postRowIsAt(int64_t id, const std::string& path);
// postRowIsAt in a write transaction of its own (within one already open, in it).
bool postRowStillAt(int64_t id, const std::string& path);
// Runs `write` in one write transaction that first reads row `id` again, and
// only while it is still live under `path`, where the pass read it. The
// provider request between that read and a posting's row write commits the
// pass's batch, so the pull may have renamed or trashed the row meanwhile:
// what it wrote then stands, and the next pass compares the disk with it.
// *wrote says whether `write` ran. Its code; 0 when it did not run; 99 when
// the commit failed (its writes rolled back).
int64_t postWriteWhileRowIsAt(int64_t id, const std::string& path, const std::function<int64_t()>& write,
                              bool* wrote);
