/*
 * Keeps the pending notices and the shown one in step under one lock, and returns what changed so
 * the caller can act on it.
 */
#include "core/pendingnotices.h"

#include <mutex>

#include "core/appstate.h"

NoticeChange keepNotice(int64_t kind, const std::string& text) {
  NoticeChange change;
  std::lock_guard<std::mutex> lock(appState.textMutex);
  std::string& current = appState.currentNotice;
  if (kind == 3 && !text.empty()) {
    change.raised = true;
    appState.pendingNotices[text] = 1;
    if (current.empty()) {
      current = text;
      change.shownChanged = true;
      change.shown = text;
    }
    return change;
  }
  // With nothing shown there is nothing to withdraw: the set stays as it is.
  if (current.empty()) return change;
  appState.pendingNotices.erase(text);
  if (current != text) return change;
  // The erase came first, so the withdrawn text cannot be picked again; begin() follows the
  // container's order, not the order of raising.
  current = appState.pendingNotices.empty() ? std::string() : appState.pendingNotices.begin()->first;
  change.shownChanged = true;
  change.shown = current;
  return change;
}
