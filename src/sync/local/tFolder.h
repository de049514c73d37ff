// The folder thread: brings one claimed folder of a box in line with the database and the provider, then releases the claim.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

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

// Readied each time a folder thread ends: the activity thread waits on it
// (with the quit flag) for a free slot instead of polling.
class Waker;
const Waker& folderSlotWaker();
