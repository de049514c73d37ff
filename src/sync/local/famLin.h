// The inotify monitor: one reader thread per watched folder tree that turns kernel records into file events.
#pragma once
#include <sys/inotify.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "sync/local/fev.h"

using FamHook = std::function<void(void*)>;
using FamEventFn = std::function<int64_t(const fevRecord&, void*)>;

// One half of a move waiting for its other half.
struct FamPendingMove {
  std::string path;  // the full path that was moved away
  int64_t time = 0;  // fam_nowMs() when it was seen
};

// One watched folder tree. The reader thread shares ownership of it, so a
// reader that is let go at shutdown never meets freed memory.
struct FolderMonitor {
  FolderMonitor() = default;
  FolderMonitor(const FolderMonitor&) = delete;
  FolderMonitor& operator=(const FolderMonitor&) = delete;
  // Closes the descriptors; a reader thread still attached is let go.
  ~FolderMonitor();

  int fd = -1;      // the inotify instance
  int wakeFd = -1;  // an eventfd in the reader's poll set: fam_killMonitor writes it
  // The maps are the reader's; the mutex lets a test look at them meanwhile.
  std::mutex mapsMutex;
  std::map<int, std::string> watchPaths;  // watch descriptor -> folder path
  std::map<std::string, int> watchIds;    // folder path -> watch descriptor
  std::map<uint32_t, FamPendingMove> pendingMoves;  // move cookie -> the moved-from half
  void* userData = nullptr;
  FamHook onStart;     // may be empty: called once by the reader before it adds its watches
  FamEventFn onEvent;  // called on the reader thread for every file event
  FamHook onEnd;       // may be empty: called when the reader ends on request
  std::string rootPath;
  std::thread thread;
  std::atomic<bool> quit{false};

  std::mutex stateMutex;  // guards running, ended and result
  std::condition_variable stateCv;
  bool running = false;  // the watches of the tree are in place
  bool ended = false;    // the reader has returned
  int64_t result = 0;    // its result: 0 after a stop request, 99 after a poll failure

  // Reader-only state.
  bool lostEvents = false;  // events were lost: re-walk and hand on one rescan event
  bool limitHit = false;    // a watch could not be placed for the kernel's limit
  std::vector<fevRecord> outbox;  // events made under mapsMutex, handed on after it
};

inline constexpr uint32_t FAM_WATCH_MASK = 0xFFF;
// The reader ended because poll failed: the tree is no longer watched.
inline constexpr int64_t FAM_POLL_FAILED = RC_FAILURE;
inline constexpr size_t FAM_READ_BUFFER = 0x20C00;
inline constexpr int64_t FAM_MOVE_PAIRING_MS = 50;

// Starts a monitor of the tree below `path`; returns once every folder of the
// tree has its watch. Empty when the reader cannot be started.
std::shared_ptr<FolderMonitor> fam_monitorFilePath(const std::string& path, FamHook onStart, FamEventFn onEvent,
                                                   FamHook onEnd, void* userData);
// Stops the reader (woken at once through its eventfd) and drops the caller's
// share of the monitor. A reader not ended after 1000 ms is let go. Returns 0.
int64_t fam_killMonitor(std::shared_ptr<FolderMonitor> monitor);
// The reader thread's procedure: 0 after a stop request, 99 when poll fails.
int64_t _fam_runThread(FolderMonitor& monitor);
// Watches the folder and every real folder below it (links are never
// followed, except a link that is itself a folder directly in the root).
int64_t fam_addWatches(FolderMonitor& monitor, const std::string& path);
// Completes a move: `record` may be null (the half expired: it left the tree).
int64_t fam_movedTo(FolderMonitor& monitor, uint32_t cookie, const std::string& target, const inotify_event* record);
int64_t fam_removeWatches(FolderMonitor& monitor, const std::string& path);
int64_t fam_renameWatches(FolderMonitor& monitor, const std::string& from, const std::string& to);
std::string fam_joinPath(const std::string& folder, const std::string& name);
std::string fam_eventName(const inotify_event* record);
// Milliseconds of the monotonic clock: the age of a waiting move half.
int64_t fam_nowMs();

// The watched folder paths of a monitor (a copy, for tests and diagnostics).
std::vector<std::string> fam_watchedPaths(FolderMonitor& monitor);

// A shared slot holding a monitor (appState.boxRootMonitor): read and replaced
// under one mutex, since the GUI, the file-alteration thread and the shutdown
// all reach it.
std::shared_ptr<FolderMonitor> fam_loadMonitor(const std::shared_ptr<FolderMonitor>& slot);
std::shared_ptr<FolderMonitor> fam_exchangeMonitor(std::shared_ptr<FolderMonitor>& slot,
                                                   std::shared_ptr<FolderMonitor> next);

// Whether a monitor met the kernel's limit of watches or instances during
// this run (the file-alteration thread then rescans periodically).
bool fam_watchLimitReached();

// ---- test hooks
// Called on the reader thread before each read of the instance.
void fam_setPauseBeforeReadHook(std::function<void()> hook);
// inotify_add_watch fails with ENOSPC once n watches were added after this call; -1 switches it off.
void fam_setFailAddWatchAfter(int64_t n);
// The reader's next poll fails (as if the kernel refused it).
void fam_failNextPoll();
// Forgets that the limit was reached and reported (a new run).
void fam_resetWatchLimit();
