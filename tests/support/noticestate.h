// The shown and pending notices of the application state, read and reset
// under their mutex, for tests.
#pragma once
#include <cstddef>
#include <mutex>
#include <string>

#include "core/appstate.h"

namespace vt {

inline void clearNotices() {
  std::lock_guard<std::mutex> lock(appState.textMutex);
  appState.currentNotice.clear();
  appState.pendingNotices.clear();
}
inline std::string shownNotice() {
  std::lock_guard<std::mutex> lock(appState.textMutex);
  return appState.currentNotice;
}
inline size_t pendingNoticeCount() {
  std::lock_guard<std::mutex> lock(appState.textMutex);
  return appState.pendingNotices.size();
}

}  // namespace vt
