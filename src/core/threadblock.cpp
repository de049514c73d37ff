#include "core/threadblock.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>

namespace {
std::mutex cleanupMutex;
// Never destroyed: a thread still running while the program exits (a kept
// worker stopped by a static's destructor) ends its block after the
// program's statics are gone, and must still find the list.
std::vector<ThreadBlockCleanup>& cleanups() {
  static auto* list = new std::vector<ThreadBlockCleanup>;
  return *list;
}

void runThreadBlockCleanups(ThreadBlock& block) {
  std::vector<ThreadBlockCleanup> copy;
  {
    std::lock_guard<std::mutex> lock(cleanupMutex);
    copy = cleanups();
  }
  // Release in reverse order of registration.
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) (*it)(block);
}
}  // namespace

ThreadBlock::~ThreadBlock() { runThreadBlockCleanups(*this); }

void resetThreadBlock() {
  ThreadBlock& block = threadBlock();
  runThreadBlockCleanups(block);
  std::string name = std::move(block.threadName);
  static_cast<ThreadBlockValues&>(block) = ThreadBlockValues{};
  block.threadName = std::move(name);
}

ThreadBlock& threadBlock() {
  thread_local ThreadBlock block;
  return block;
}

void setThreadName(const std::string& name) {
  threadBlock().threadName = name;
  // The system's name too (top -H, debuggers), but not for the process's first
  // thread: its name is the program's name in ps and in signals sent by name.
  if (::gettid() != ::getpid()) {
    std::string shortName = name.substr(0, 15);
    (void)pthread_setname_np(pthread_self(), shortName.c_str());
  }
}

std::string systemThreadName() {
  char name[16] = {};
  return pthread_getname_np(pthread_self(), name, sizeof name) == 0 ? std::string(name) : std::string();
}

ThreadNameScope::ThreadNameScope(const std::string& name)
    : logName_(threadBlock().threadName), systemName_(systemThreadName()) {
  setThreadName(name);
}

ThreadNameScope::~ThreadNameScope() {
  threadBlock().threadName = logName_;
  if (::gettid() != ::getpid() && !systemName_.empty())
    (void)pthread_setname_np(pthread_self(), systemName_.c_str());
}

void addThreadBlockCleanup(ThreadBlockCleanup fn) {
  std::lock_guard<std::mutex> lock(cleanupMutex);
  for (auto f : cleanups())
    if (f == fn) return;
  cleanups().push_back(fn);
}
