// Taking a file off this computer when the provider no longer has it, and removing a deleted entry from a box folder without losing anything that was never shared.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Removes the entry `path` (below the folder of box `boxName`) from disk into
// the user's trash (files; emptied folders are removed), but only what the
// provider also holds: a file goes when a row of the box names
// it and its content equals a version that reached the provider; a folder
// goes when a folder row of the box names it and it is empty once its content
// has been through the same test. Everything else stays (names never
// synchronised, files changed here, links), and *kept tells so. A path that
// cannot be used inside the box is left alone and counts as kept. A link on
// the way is never followed: nothing is removed, and the result is 0 with
// errno ELOOP (the entry behind it may be back once the link goes).
// 1 when nothing failed, 0 (errno set) when an entry that was to go could not
// be removed.
int64_t removeSyncedEntry(int64_t boxId, const std::string& boxName, const std::string& path, bool* kept);
// The same, leaving the entries at the paths `leave` (below `path`) where
// they are, with the folders they lie in: they are not what the removal is
// about, and do not count as kept.
int64_t removeSyncedEntry(int64_t boxId, const std::string& boxName, const std::string& path, bool* kept,
                          const std::vector<std::string>& leave);

// The names in the held folder `dir` (without "." and ".."); *ok false when
// it cannot be listed (errno tells why).
std::vector<std::string> namesInHeldFolder(int dir, bool* ok);

// Names the member (e-mail address; "" for the provider) whose event this
// thread's next removals carry out, for the notice after the pull.
void setRemovalActor(const std::string& actor);
// After a pull of the box: when files of it went to the trash since the last
// call, one notice with their count, the box and who deleted them.
void noticeTrashedFiles(int64_t boxId, const std::string& boxName);

// Tells the user, once for this removal, that parts of `shownPath` stayed on disk.
void noticeKeptEntries(const std::string& shownPath);

// Every trace of a file row: its local copy (not for a file in the trash or
// one whose old versions are being dropped; only what removeSyncedEntry
// allows), the cached objects and restored copies of its versions, the events
// about it and its versions (but not its deletions from the provider), its
// version rows and its row. 0 when it ran to the end, 98 when the file row
// cannot be read, 77 for the box's top folder, which is never purged
// (nothing done in both cases).
int64_t doPurge(int64_t fileId);
