// The notification thread against the provider stand-in on loopback.
//
//   ChangeToPullQueue: 1,000 changes of one box, one after the other; for each,
//     the time from the stand-in's stamp of the change request to the box's uid
//     on the pull queue, against the time until a plain Python websocket client,
//     subscribed to the same box at the same stand-in, got the notification.
//     Counters: client_median_ms, client_p99_ms, python_median_ms,
//     python_p99_ms and ratio_median = client / python (1.0 = as quick as the
//     plain client).
//   IdleCpu: the thread with 100 subscribed boxes and nothing happening;
//     counter cpu_s_per_hour = the thread's CPU time scaled to one hour.
//
// Needs /usr/bin/python3 with python3-aiohttp and python3-cryptography (the
// stand-in). Run from the build tree: bench_ws_bench [--benchmark_filter=...].
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/appstate.h"
#include "core/json.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/threadblock.h"
#include "net/curl_include.h"
#include "store/db.h"
#include "sync/workers.h"
#include "benchproc.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kChanges = 1000;
constexpr int kPaceMs = 5;
constexpr int kIdleBoxes = 100;
constexpr int kIdleSeconds = 20;

using bench::sourceDir;

using bench::readAll;

// Returns the child's pid, or -1 if it did not start. argv[0] must be a full path, because
// posix_spawn does not search PATH. The caller has to reap the child, here through waitFor.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number and may leave pid unspecified, so a failure sets it back
  // to -1.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Polls every 10 ms, 100 rounds to a second. Gives the exit code, or -1 when a signal ended the
// child or time ran out; in the latter case the child is killed and reaped first, so no zombie
// stays.
int waitFor(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Wall-clock time, because it is subtracted from stamps written by another process; a steady clock
// has no agreed epoch.
double epochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Nearest rank on a sorted copy, so the caller's order survives. With 1,000 values, p = 0.5 gives
// 499.5 + 0.5 = index 500, and p = 0.99 gives 989.01 + 0.5, cut to index 989. No values give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A stand-in, a private HOME with the database, boxes at the stand-in in the
// boxes table, and the websocket thread with a consumer of the pull queue.
class Rig {
 public:
  explicit Rig(int boxes) {
    dir_ = fs::temp_directory_path() / ("vt-wsbench-" + std::to_string(getpid()) + "-" + std::to_string(boxes));
    fs::create_directories(dir_ / "home/.vantix/vantoro");
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setLogLevel(LL_CRIT);
    ready_ = (dir_ / "ready.json").string();
    standin_ = spawn({"/usr/bin/python3", sourceDir() + "/tests/provider/standin.py", "--port", "0", "--state",
                      (dir_ / "state").string(), "--ready-file", ready_, "--quiet"},
                     (dir_ / "standin.out").string());
    for (int i = 0; i < 3000 && readAll(ready_).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    JsonDoc info = jsonParse(readAll(ready_));
    if (!info) return;
    providerUrl_ = jsonGetString(info.get(), "providerUrl", "");
    setCurlCaCertsFile(jsonGetString(info.get(), "caFile", ""));
    setSetting("providerUrl", providerUrl_);

    std::string out = (dir_ / "boxes.json").string();
    if (waitFor(spawn({"/usr/bin/python3", sourceDir() + "/bench/ws_bench_peer.py", "boxes", ready_,
                       std::to_string(boxes)},
                      out),
                300) != 0)
      return;
    JsonDoc list = jsonParse(readAll(out));
    if (!list || !list->is_array()) return;
    boxes_ = *list;

    setThreadName("main");
    setDbPath((dir_ / "home/.vantix/vantoro/vantoro.sqlite").string());
    if (openDb(threadBlock().db, "") != 0) return;
    int n = 0;
    for (const Json& b : boxes_) {
      (void)sqlExec("insert into boxes (providerUrl, serverId, uid, name, boxKey, email, accessCode) values (?, ?, ?, ?, "
                    "'KEY', ?, ?)",
                    {providerUrl_, jsonGetNumber(&b, "boxId", 0), jsonGetString(&b, "uid", ""),
                     "box" + std::to_string(++n), jsonGetString(&b, "email", ""), jsonGetString(&b, "accessCode", "")});
    }
    (void)closeDb(threadBlock().db);

    // Cleared before the threads start, since the consumer leaves its loop as soon as it sees the
    // flag set.
    appState.quitFlag = false;
    appState.pullQueue = queueNew(0, {});
    appState.pullRequestQueue = queueNew(0, {});
    consumer_ = std::thread([this] {
      while (!appState.quitFlag.load()) {
        auto item = queueWaitPopAs<std::string>(appState.pullQueue.get(), 100, 1);
        if (!item) continue;
        // Stamped before taking the lock, so that waiting for a polling arrivals() call does not
        // count as latency.
        double t = epochNow();
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back(t);
      }
    });
    worker_ = std::thread(wsThread, &appState);
    ok_ = true;
  }
  // The order matters: the flag ends the threads, the joins make sure that nobody uses the queues
  // any more, and only then are the queues freed. The flag is cleared again for the next Rig.
  ~Rig() {
    appState.quitFlag = true;
    if (worker_.joinable()) worker_.join();
    if (consumer_.joinable()) consumer_.join();
    if (appState.pullQueue) (void)queueFree(std::move(appState.pullQueue));
    if (appState.pullRequestQueue) (void)queueFree(std::move(appState.pullRequestQueue));
    appState.quitFlag = false;
    // -1 means that nothing was started; kill would take it as every process it may signal.
    if (standin_ > 0) {
      kill(standin_, SIGTERM);
      waitFor(standin_, 10);
    }
    // With an error code remove_all reports a failure instead of throwing, which would end the
    // process from a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool ok() const { return ok_; }
  const Json& boxes() const { return boxes_; }
  const std::string& ready() const { return ready_; }
  const fs::path& dir() const { return dir_; }
  size_t arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_.size();
  }
  std::vector<double> arrivalsSince(size_t from) {
    std::lock_guard<std::mutex> lock(mutex_);
    // `from` must not exceed the current size. A value from an earlier arrivals() call fits, as
    // the list only grows.
    return std::vector<double>(arrivals_.begin() + static_cast<std::ptrdiff_t>(from), arrivals_.end());
  }
  // n is the total since the rig started, not a number of further arrivals.
  bool waitArrivals(size_t n, int seconds) {
    for (int i = 0; i < seconds * 100; ++i) {
      if (arrivals() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The websocket thread's CPU time in seconds.
  double threadCpu() {
    clockid_t id;
    // Needs a worker that has not been joined, as its handle is invalid afterwards.
    if (pthread_getcpuclockid(worker_.native_handle(), &id) != 0) return -1;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }

 private:
  fs::path dir_;
  std::string ready_, providerUrl_;
  pid_t standin_ = -1;
  Json boxes_;
  bool ok_ = false;
  std::thread worker_, consumer_;
  // Guards arrivals_, which the consumer appends to while the benchmark thread reads it.
  std::mutex mutex_;
  std::vector<double> arrivals_;
};

void ChangeToPullQueue(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig(1);
    if (!rig.ok() || !rig.waitArrivals(1, 30)) {  // the subscription reply's pull
      state.SkipWithError("stand-in or thread did not come up");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t before = rig.arrivals();
    std::string go = (rig.dir() / "go").string(), out = (rig.dir() / "changes.txt").string();
    pid_t peer = spawn({"/usr/bin/python3", sourceDir() + "/bench/ws_bench_peer.py", "changes", rig.ready(),
                        jsonCompose(rig.boxes()[0]), std::to_string(kChanges), std::to_string(kPaceMs), go, out},
                       (rig.dir() / "peer.out").string());
    // The peer subscribes its own client first; then the changes begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Counted after the peer's head start, so that items queued while it subscribed are not paired
    // with a change.
    before = rig.arrivals();
    std::ofstream(go) << "go\n";
    // The peer's exit comes first, so its result file is complete before it is read.
    if (waitFor(peer, 600) != 0 || !rig.waitArrivals(before + kChanges, 30)) {
      state.SkipWithError("the changes did not all arrive");
      return;
    }
    std::vector<double> arrivals = rig.arrivalsSince(before);
    std::vector<double> client, python;
    std::istringstream lines(readAll(out));
    double accepted = 0, delivered = 0;
    size_t i = 0;
    // Line i belongs to arrival i, which holds only if each change yields one queue item, in
    // order. The shorter list ends the pairing.
    while (lines >> accepted >> delivered && i < arrivals.size()) {
      // Accepted at 100.000, popped at 100.004 and delivered at 100.005 gives 4 ms against 5 ms, a
      // ratio of 0.8.
      client.push_back((arrivals[i++] - accepted) * 1000.0);
      python.push_back((delivered - accepted) * 1000.0);
    }
    state.counters["changes"] = static_cast<double>(client.size());
    state.counters["client_median_ms"] = percentile(client, 0.5);
    state.counters["client_p99_ms"] = percentile(client, 0.99);
    state.counters["python_median_ms"] = percentile(python, 0.5);
    state.counters["python_p99_ms"] = percentile(python, 0.99);
    double pm = percentile(python, 0.5);
    state.counters["ratio_median"] = pm > 0 ? percentile(client, 0.5) / pm : 0;
  }
}
// One iteration, since the body makes all its changes itself. The time reported by the library
// includes building the rig; the counters hold the results.
BENCHMARK(ChangeToPullQueue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void IdleCpu(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig(kIdleBoxes);
    if (!rig.ok() || !rig.waitArrivals(kIdleBoxes, 60)) {  // every box subscribed and answered
      state.SkipWithError("stand-in or thread did not come up");
      return;
    }
    // Lets the work left over from subscribing die down before the first CPU reading.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double cpu0 = rig.threadCpu();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    double cpu1 = rig.threadCpu();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Divided by the measured time, since a sleep may overrun. 0.01 s of CPU in 20 s gives 1.8 s
    // per hour, or 0.05 percent.
    state.counters["cpu_s_per_hour"] = (cpu1 - cpu0) * 3600.0 / wall;
    state.counters["cpu_share_pct"] = (cpu1 - cpu0) * 100.0 / wall;
  }
}
BENCHMARK(IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
