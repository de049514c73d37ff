// The folder thread: brings one claimed folder of a box in line with the database and the provider, then releases the claim.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Handed from the activity thread to a new folder thread, which owns it from
// then on. `folderId` is negative when the thread is to check the folder
// digest first; `started` turns 1 once the launcher has let go of the thread.
struct folderParam {
  int64_t folderId = 0;
  std::atomic<int64_t> started{0};
};

// The thread procedure ("tFolder-id-<id>"); it runs once and ends.
void folderThread(std::unique_ptr<folderParam> param);

// 1 when the folder row no longer carries either claim bit (a change arrived
// and a later pass will come), else 0. Reads the row again when the state is
// more than 2 s old.
int64_t needWeQuit();
// 1 when the claim still covers entries of that kind (folders: 0x2000000,
// files: 0x1000000), else 0.
int64_t doWeHandleThis(uint8_t isFolder);
// Reads the folder row's state into the thread's block. Always 0.
int64_t getFolderState();
// "Box/dir/file" -> "dir/file"; a bare box name gives "".
std::string pathInBox(const std::string& path);

// Everything a removal must find before it may be posted: the setting boxRoot
// and the box's own folder are directories. When they are not (an unmounted
// disk, a box root moved away), 98 after asking the file-alteration thread for
// a rescan, which pauses and tells the user; else 0.
int64_t checkRemovalGround(const std::string& boxName);

// The end of a pass hands its folder's claim back (the claim bits cleared).
// While the activity thread hands out passes, the release waits for that
// thread's next claim and shares its commit (a rescan's passes end by the
// thousand, and a commit each emptied every other connection's page cache);
// at other times it is written at once. A release that a kill cuts off is
// what the start-up clean-up clears anyway.
void releaseFolderClaim(int64_t folderId);
// Held by the activity thread while it claims folders and starts their
// passes: releases that come meanwhile wait. The releases still waiting when
// the last round ends are written then.
class FolderClaimRound {
 public:
  FolderClaimRound();
  ~FolderClaimRound();
  FolderClaimRound(const FolderClaimRound&) = delete;
  FolderClaimRound& operator=(const FolderClaimRound&) = delete;
};
// The folder ids whose releases wait, taken over by the caller, who writes
// them (with writeFolderReleases) in the transaction of its next claim.
std::vector<int64_t> takeWaitingFolderReleases();
// Writes the releases of `folderIds` on the thread's connection (inside the
// caller's DbBatch, when there is one).
void writeFolderReleases(const std::vector<int64_t>& folderIds);
// Hands releases back to the waiting ones (their commit failed).
void requeueFolderReleases(const std::vector<int64_t>& folderIds);

// Readied each time a folder thread ends: the activity thread waits on it
// (with the quit flag) for a free slot instead of polling.
class Waker;
const Waker& folderSlotWaker();
