/*
 * Grows a wait per key at each failure and tells whether it still runs; an entry outlives its
 * pause, so the next failure grows it further unless forget or the sweep removed it.
 */
#include "core/pauses.h"

#include <algorithm>

int64_t grownPause(int64_t last, int64_t first, int64_t longest) {
  // With first 100 and longest 500 the pauses run 100, 200, 400, 500, 500.
  return last <= 0 ? first : std::min(2 * last, longest);
}

PauseTable::Grown PauseTable::lengthen(const std::string& key, int64_t now, int64_t tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() >= kept_) std::erase_if(entries_, [&](const auto& e) { return e.second.until <= now; });
  Entry& e = entries_[key];
  const bool first = e.pauseMs == 0;
  e.pauseMs = grownPause(e.pauseMs, first_, longest_);
  e.until = now + e.pauseMs;
  e.tag = tag;
  return {e.pauseMs, first};
}

bool PauseTable::running(const std::string& key, int64_t now, int64_t* tag) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || it->second.until <= now) return false;
  if (tag) *tag = it->second.tag;
  return true;
}

void PauseTable::forget(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(key);
}
