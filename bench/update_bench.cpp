// The update check: a 50 MiB package downloaded from the stand-in and checked (size and SHA-256) into its private folder, against `curl -o` plus `sha256sum` of the same URL; the GUI thread's CPU time while the package loads against the wall time; the update information reader on a 1 MB document against the general JSON reader.
//
//   build/release/bin/bench_update_bench [--size_mib=50] [benchmark flags]
//
// Printed ratios: curl+sha256sum time / check time (target >= 0.8), GUI
// thread CPU / wall during the download (<= 0.05), update reader time /
// general reader time (<= 2).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/update/autoupdate.h"
#include "app/update/updatejson.h"
#include "app/update/updatetesting.h"
#include "app/update/updateui.h"
#include "core/json.h"
#include "core/modulelang.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "ratio_reporter.h"
#include "support/standin.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

// Package size in bytes: 50 shifted left by 20 is 52428800, or 50 MiB. main may replace it from
// --size_mib, and must do so before it builds the package, since the file, its entry and the byte
// counts are all taken from it.
size_t g_size = 50u << 20;
std::unique_ptr<vt::Standin> g_standin;
std::string g_work, g_url, g_document;
// Raised by the hook that installBenchUi sets; the download benchmark compares it before and after
// a check to tell whether that check got as far as the handover.
int g_handed = 0;
// The GUI thread while the package loads (from the progress window's opening
// to its closing), least disturbed run.
double g_guiCpu = 0, g_guiWall = 0;
// Negative means that no run has been measured yet, so -1 is also what gets printed when a filter
// leaves the download benchmark out.
double g_bestGuiRatio = -1;
int64_t g_wakes = 0;  // the waiting thread's wake-ups, all runs

// Counts the calling thread alone, so both readings of a pair must be taken on the waiting thread;
// the transfer's work on the worker then stays out of the difference.
double threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double wallNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Ignores its result: success is judged by g_handed instead.
void updateDone(int64_t) {}

// Must run before the first check. It answers every question with 1 and blocks the caller until
// each worker has ended, so au_CheckForUpdate needs no window or user.
void installBenchUi() {
  UpdateUi ui = vt::noFetchUpdateUi();
  ui.askYesNo = [](const std::string&, const std::string&) { return int64_t{1}; };
  ui.runCall = [](std::function<int64_t(const std::atomic<bool>&)> work, bool) {
    std::atomic<bool> cancel{false};
    int64_t result = 0;
    std::thread worker([&] { result = work(cancel); });
    worker.join();
    return result;
  };
  // The window side as the program's: the waiting thread wakes for each
  // new percentage the transfer reports and for the end, nothing else.
  ui.runWithProgress = [](UpdateUi::ReportingWork work, int64_t, const std::string&) {
    // Read before the worker is created, so the cost of starting it counts against the GUI thread.
    g_guiCpu = threadCpu();
    g_guiWall = wallNow();
    std::mutex mutex;
    std::condition_variable wake;
    // Both start equal, so the waiter sleeps until a first percentage other than -1 is reported.
    int64_t reported = -1, seen = -1;
    bool done = false;
    int64_t result = 0;
    std::atomic<bool> cancel{false};
    std::thread worker([&] {
      const int64_t r = work(cancel, [&](int64_t percentage) {
        std::lock_guard<std::mutex> lock(mutex);
        // A transfer may report the same percentage many times; dropping repeats here keeps them
        // from waking the waiter.
        if (percentage == reported) return;
        reported = percentage;
        wake.notify_one();
      });
      // The result and the flag change under the mutex the waiter tests them with, so the final
      // wake-up can't fall between its test and its sleep.
      std::lock_guard<std::mutex> lock(mutex);
      result = r;
      done = true;
      wake.notify_one();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      while (!done) {
        // Reports can merge: if 3, 4 and 5 arrive before this thread runs again, it wakes once and
        // seen becomes 5. A change that is already there returns without sleeping and still counts
        // in g_wakes.
        wake.wait(lock, [&] { return done || reported != seen; });
        seen = reported;
        ++g_wakes;
      }
    }
    // The worker uses this function's locals by reference, so it must end before they go out of
    // scope.
    worker.join();
    // For example, 0.05 s of CPU over 2 s of wall time gives 0.025.
    const double ratio = (threadCpu() - g_guiCpu) / (wallNow() - g_guiWall);
    if (g_bestGuiRatio < 0 || ratio < g_bestGuiRatio) g_bestGuiRatio = ratio;
    return result;
  };
  setUpdateUi(ui);
  setUpdateEndForTest([] { ++g_handed; });
}

// rfind with position 0 matches only at the start of a name, so it acts as a prefix test.
void removeDelivered() {
  for (const auto& e : fs::directory_iterator("/tmp"))
    if (e.path().filename().string().rfind("vantoro-update-", 0) == 0) fs::remove_all(e.path());
}

void BM_UpdateCheckDownload(benchmark::State& state) {
  for (auto _ : state) {
    const int before = g_handed;
    au_CheckForUpdate(0, "vantoro", ProxySettings{}, updateDone, false, 0);
    state.PauseTiming();
    // Exactly one handover is expected for each check. The test and the clean-up sit outside the
    // timed part.
    if (g_handed != before + 1) state.SkipWithError("the package was not handed over");
    removeDelivered();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

void BM_CurlAndSha256sum(benchmark::State& state) {
  const std::string out = g_work + "/curl.deb";
  const std::string cmd = "curl -s --fail --cacert '" + g_standin->caFile() + "' --connect-to update.vantoro.test:443:127.0.0.1:" +
                          std::to_string(g_standin->port()) + " -o '" + out + "' '" + g_url + "' && sha256sum '" + out +
                          "' >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl or sha256sum failed");
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(g_size));
}

void BM_UpdateReader1MB(benchmark::State& state) {
  // DoNotOptimize keeps the otherwise unused parse from being removed; freeing the result is timed
  // too, here and in the general reader's loop.
  for (auto _ : state) benchmark::DoNotOptimize(au_jsonParse(g_document));
}

void BM_GeneralReader1MB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(jsonParse(g_document));
}

// About 1 MB of update information: many applications with entries.
std::string makeDocument() {
  std::string doc = "{";
  // The length is tested only between applications, so the text ends with the first one that
  // reaches 1000000 bytes and runs over by less than one application.
  for (int app = 0; doc.size() < 1000000; ++app) {
    if (app) doc += ",";
    doc += "\"app" + std::to_string(app) + "\": {\"name\": \"Product " + std::to_string(app) +
           "\", \"linux deb\": {\"64\": [";
    for (int e = 0; e < 8; ++e) {
      if (e) doc += ",";
      doc += "{\"version\": \"1." + std::to_string(e) + ".3-4343\", \"requires\": \"2.18\", \"url\": "
             "\"https://update.vantoro.test/pkg/app_1." +
             std::to_string(e) + "_amd64.deb\", \"sha256\": \"" + std::string(64, 'a') +
             "\", \"size\": \"52428800\", \"stable\": true, \"weight\": 0.75, \"build\": " + std::to_string(4343 + e) +
             ", \"notes\": \"caf\\u00e9 \\\"quoted\\\" line\\nbreak\"}";
    }
    doc += "]}}";
  }
  return doc + "}";
}

}  // namespace

BENCHMARK(BM_UpdateCheckDownload)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_CurlAndSha256sum)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_UpdateReader1MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GeneralReader1MB)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    // 11 is the length of "--size_mib=", so the number starts at argv[i] + 11: "--size_mib=8"
    // gives 8388608 bytes. The flag is kept out of args, which goes to the benchmark library.
    if (std::strncmp(argv[i], "--size_mib=", 11) == 0)
      g_size = static_cast<size_t>(std::stoul(argv[i] + 11)) << 20;
    else
      args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  // A writable array, because mkdtemp replaces the X characters in place.
  char home[] = "/tmp/update_bench_XXXXXX";
  if (!mkdtemp(home)) {
    perror("mkdtemp");
    return 1;
  }
  g_work = home;
  // Set before the settings are prepared, so that whatever looks up HOME from here on gets the
  // scratch folder and not the user's own.
  setenv("HOME", home, 1);
  if (!vt::prepareUpdateSettings() || InitCryptoDLL() != 1) {
    fprintf(stderr, "no data folder or libkelvox.so\n");
    return 1;
  }
  (void)au_loadLanguage("en");
  g_standin = std::make_unique<vt::Standin>(std::vector<std::string>{"--quiet"});
  if (!g_standin->ok()) {
    fprintf(stderr, "the stand-in did not start\n");
    return 1;
  }
  // The package and its signed entry.
  const std::string name = "vantoro_9.9_amd64.deb";
  const std::string data = vt::patternBytes(g_size, 11);
  vt::writeFile(g_work + "/" + name, data);
  g_url = "https://update.vantoro.test/pkg/" + name;
  // Size and hash come from the same bytes that were written to the file, so a complete download
  // agrees with its entry.
  vt::Standin::Json entry = {{"version", "9.9"},
                             {"requires", ""},
                             {"url", g_url},
                             {"sha256", HashOfMemory(data.data(), static_cast<int64_t>(data.size()), "sha-256")},
                             {"size", std::to_string(g_size)}};
  vt::Standin::Json info = {{"vantoro", {{"name", "Vantoro"}, {"linux deb", {{"64", {entry}}}}}}};
  g_standin->control("POST", "updates", {{"info", info}, {"packages", {{name, {{"file", g_work + "/" + name}}}}}});
  vt::FakePrograms fake;
  fake.add("dpkg", "Usage: dpkg\n");
  fake.add("xdg-open");
  setUpdateDenyFileForTest(g_work + "/vantix.conf");
  installBenchUi();
  g_document = makeDocument();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Gives the peer's time over ours, or -1 when either benchmark did not run. Curl at 400 ms
  // against a check at 500 ms gives 0.8, where higher is better; for the readers the update reader
  // is passed as the peer, so 3 ms against 2 ms gives 1.5 and lower is better.
  auto ratio = [&](const char* peer, const char* ours) {
    auto p = reporter.best.find(peer), o = reporter.best.find(ours);
    return p == reporter.best.end() || o == reporter.best.end() || o->second <= 0 ? -1.0 : p->second / o->second;
  };
  printf("update download+check vs curl -o + sha256sum (%zu MiB): %.2f (target >= 0.8)\n", g_size >> 20,
         ratio("BM_CurlAndSha256sum", "BM_UpdateCheckDownload"));
  printf("GUI thread CPU / wall while the package loads: %.4f (target <= 0.05)\n", g_bestGuiRatio);
  printf("GUI thread wake-ups while the packages loaded, all runs: %lld\n", static_cast<long long>(g_wakes));
  printf("update reader / general reader on %zu bytes: %.2f (target <= 2)\n", g_document.size(),
         ratio("BM_UpdateReader1MB", "BM_GeneralReader1MB"));
  setUpdateUi({});
  setUpdateEndForTest({});
  g_standin.reset();
  fs::remove_all(g_work);
  benchmark::Shutdown();
  return 0;
}
