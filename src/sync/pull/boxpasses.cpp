#include "sync/pull/boxpasses.h"

#include <algorithm>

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

std::string boxPassTake(BoxPasses& passes, int64_t now) {
  for (auto it = passes.waiting.begin(); it != passes.waiting.end(); ++it) {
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
    const int64_t due = std::max<int64_t>(dueAt(passes, uid), 1);
    if (next == 0 || due < next) next = due;
  }
  return next;
}
