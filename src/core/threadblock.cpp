#include "core/threadblock.h"

#include <mutex>

namespace {
std::mutex cleanupMutex;
std::vector<ThreadBlockCleanup>& cleanups() {
  static std::vector<ThreadBlockCleanup> list;
  return list;
}
}  // namespace

ThreadBlock::~ThreadBlock() {
  std::vector<ThreadBlockCleanup> copy;
  {
    std::lock_guard<std::mutex> lock(cleanupMutex);
    copy = cleanups();
  }
  // Release in reverse order of registration.
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) (*it)(*this);
}

ThreadBlock& threadBlock() {
  thread_local ThreadBlock block;
  return block;
}

void setThreadName(const std::string& name) { threadBlock().threadName = name; }

void addThreadBlockCleanup(ThreadBlockCleanup fn) {
  std::lock_guard<std::mutex> lock(cleanupMutex);
  for (auto f : cleanups())
    if (f == fn) return;
  cleanups().push_back(fn);
}
