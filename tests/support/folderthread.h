// Runs one folder thread to its end on the test's thread of control, as the activity thread launches one.
#pragma once
#include <cstdint>
#include <memory>
#include <thread>

#include "core/appstate.h"
#include "sync/local/tFolder.h"

namespace vt {

// The folder row is claimed by the caller; negative ids check the digest first.
inline void runFolderThreadToEnd(int64_t folderId) {
  (void)lockedValueAdd(&appState.folderThreadCount, 1);
  auto param = std::make_unique<folderParam>();
  param->folderId = folderId;
  param->started = 1;
  std::thread t([p = std::move(param)]() mutable { folderThread(std::move(p)); });
  t.join();
}

}  // namespace vt
