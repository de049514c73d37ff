// Child programs and source paths for the benchmarks that start the stand-in
// or the curl program beside the client, and this process's CPU clock.
#pragma once
#include <fcntl.h>
#include <stdlib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

// The source tree (the stand-in lives there). Defined in a file the build
// generates (bench/CMakeLists.txt): a benchmark's own file that named the
// folder would differ in each clone, and the compiler cache would miss it.
std::string sourceDir();

// A fresh folder made from `templ` (ending in XXXXXX); `otherwise` when none
// could be made.
inline std::string tempFolder(std::string templ, const std::string& otherwise = "") {
  const char* made = mkdtemp(templ.data());
  return made ? made : otherwise;
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts a program (found on PATH) with stdin from /dev/null and stdout and
// stderr appended to `outPath`; -1 when it could not be started.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& outPath = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs a program to its end; true when it exited with 0. With `cpuSeconds`
// the child's user and system time is added to it.
inline bool runTool(const std::vector<std::string>& args, double* cpuSeconds = nullptr) {
  pid_t pid = spawn(args);
  if (pid < 0) return false;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) return false;
  if (cpuSeconds)
    *cpuSeconds += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// CPU seconds of the whole process (helper threads included), user + system.
inline double processCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// This process's resident memory in KiB: now (VmRSS), and the most it has
// had (getrusage's ru_maxrss: this process alone, not its children).
inline long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}
inline long peakResidentKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The calling thread's time on a processor and its time runnable but waiting
// for one, in seconds since it started (the scheduler's own counts in
// /proc/thread-self/schedstat; zeros where the kernel keeps none). Over a
// stretch of wall time, what is neither is the time the thread was blocked:
// on the disk, a lock, a sleep or a reply.
struct ThreadSched {
  double onCpu = 0;
  double waitingForCpu = 0;
};
inline ThreadSched threadSched() {
  ThreadSched t;
  std::ifstream in("/proc/thread-self/schedstat");
  unsigned long long run = 0, wait = 0;
  if (in >> run >> wait) {
    t.onCpu = static_cast<double>(run) / 1e9;
    t.waitingForCpu = static_cast<double>(wait) / 1e9;
  }
  return t;
}

// Page faults of this process so far (minor and major): each is a page of
// memory touched for the first time, or a page of a file mapped in.
inline long processPageFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt + ru.ru_majflt;
}

}  // namespace bench
