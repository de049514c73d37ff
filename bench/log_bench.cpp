// Log lines per second from 8 threads at VERB, against plain write() of the
// same lines from 8 threads into one file opened for appending. The figure
// is the ratio "log_vs_write" (1.0 would be as fast as the bare system call).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/threadblock.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLinesPerThread = 2000;

std::string tempFolder() {
  char templ[] = "/tmp/vantoro-logbench-XXXXXX";
  const char* dir = mkdtemp(templ);
  return dir ? dir : "/tmp";
}

template <class Fn>
double linesPerSecond(Fn writeLines) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { writeLines(t); });
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return kThreads * kLinesPerThread / secs;
}

void BM_LogVersusWrite(benchmark::State& state) {
  std::string dir = tempFolder();
  std::string logFile = dir + "/log.txt";
  std::string rawFile = dir + "/raw.txt";
  std::string oldPath = logPath();
  int64_t oldLevel = logLevel();
  (void)setLogPath(logFile);
  (void)setLogLevel(LL_VERB);
  const std::string message = "BM_LogVersusWrite(log_bench.cpp:42): a typical line of about eighty characters";
  double logRate = 0, rawRate = 0;
  for (auto _ : state) {
    unlink(logFile.c_str());
    unlink(rawFile.c_str());
    logRate += linesPerSecond([&](int t) {
      setThreadName("tBench" + std::to_string(t));
      for (int i = 0; i < kLinesPerThread; ++i) logMsg(LL_VERB, message);
    });
    // The same bytes the logger writes, through one descriptor per thread.
    const std::string line = "2026-01-01 00:00:00-0000 [12345]:[tBench0]: VERB: " + message + "\n";
    rawRate += linesPerSecond([&](int) {
      int fd = ::open(rawFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      for (int i = 0; i < kLinesPerThread; ++i) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
      ::close(fd);
    });
  }
  (void)setLogLevel(oldLevel);
  (void)setLogPath(oldPath);
  unlink(logFile.c_str());
  unlink(rawFile.c_str());
  rmdir(dir.c_str());
  double n = static_cast<double>(state.iterations());
  state.counters["log_lines_per_s"] = logRate / n;
  state.counters["write_lines_per_s"] = rawRate / n;
  state.counters["log_vs_write"] = logRate / rawRate;
}

BENCHMARK(BM_LogVersusWrite)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
