/*
 * Boxes queue for a pass by request or by a retry time of their own. Taking one first moves the
 * retries that are due into the queue, then picks the first box past its gap and stamps its start.
 * The pass's end sets the next retry, and the next-due query covers both queue and retries.
 */
#include "sync/pull/boxpasses.h"

#include <algorithm>

#include "core/pauses.h"

namespace {

int64_t dueAt(const BoxPasses& passes, const std::string& uid) {
  const auto it = passes.started.find(uid);
  return it == passes.started.end() ? 0 : it->second + kBoxPassGapMs;
}

}  // namespace

void boxPassAsked(BoxPasses& passes, const std::string& uid) {
  if (std::find(passes.waiting.begin(), passes.waiting.end(), uid) == passes.waiting.end())
    passes.waiting.push_back(uid);
}

// Boxes whose own time has come join the waiting ones.
void takeInRetries(BoxPasses& passes, int64_t now) {
  for (auto it = passes.retryAt.begin(); it != passes.retryAt.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    // Asked before the erase, which frees the key passed here.
    boxPassAsked(passes, it->first);
    it = passes.retryAt.erase(it);
  }
}

std::string boxPassTake(BoxPasses& passes, int64_t now) {
  takeInRetries(passes, now);
  for (auto it = passes.waiting.begin(); it != passes.waiting.end(); ++it) {
    // Skipped, not waited for: started at 5000, a box is due at 6000, so at 5400 one behind it may
    // go.
    if (dueAt(passes, *it) > now) continue;
    std::string uid = std::move(*it);
    passes.waiting.erase(it);
    passes.started[uid] = now;
    return uid;
  }
  return "";
}

int64_t boxPassNextDue(const BoxPasses& passes) {
  int64_t next = 0;
  for (const std::string& uid : passes.waiting) {
    // At least 1, as a box never started is due at 0, which here means none.
    const int64_t due = std::max<int64_t>(dueAt(passes, uid), 1);
    if (next == 0 || due < next) next = due;
  }
  for (const auto& [uid, at] : passes.retryAt) {
    const int64_t due = std::max<int64_t>({at, dueAt(passes, uid), 1});
    if (next == 0 || due < next) next = due;
  }
  return next;
}

void boxPassRetry(BoxPasses& passes, const std::string& uid, int64_t atMs) {
  if (atMs == 0) {
    passes.retryAt.erase(uid);
    return;
  }
  const auto it = passes.retryAt.find(uid);
  if (it == passes.retryAt.end() || atMs < it->second) passes.retryAt[uid] = atMs;
}

void boxPassEnded(BoxPasses& passes, const std::string& uid, bool stopped, int64_t heldDueMs, int64_t now) {
  // Cleared first: boxPassRetry keeps the earlier time, so an old one could override the new
  // pause.
  passes.retryAt.erase(uid);
  if (stopped) {
    int64_t& pause = passes.pauseMs[uid];
    pause = grownPause(pause, kStoppedFirstPauseMs, kStoppedLongestPauseMs);
    boxPassRetry(passes, uid, now + pause);
  } else {
    passes.pauseMs.erase(uid);
  }
  if (heldDueMs != 0) boxPassRetry(passes, uid, heldDueMs);
}
