// The progress window's caller pass and the wizard's canvas buttons against
// their primitives, on a private X server (Xvfb).
//
//   IdleTrack: one trackCanvasButtons pass over a window with three canvas
//     buttons while the pointer rests beside them, against one pointer query
//     of the same window (pointerIn); the two alternate. Counters
//     track_median_us, query_median_us, ratio (target <= 1.5).
//   CallStall: a provider call without database whose work waits 5 s, with
//     the progress window shown and stepped every pass; the GUI thread's
//     longest gap between two passes against the 5 s. Counters
//     longest_gap_ms, passes, ratio (target <= 0.02).
//
// Needs Xvfb. Run from the build tree: bench_progress_bench.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/queue.h"
#include "gui/guimain.h"
#include "gui/imgbutton.h"
#include "gui/progress.h"
#include "gui/providercall.h"
#include "gui/toolkit/toolkit.h"
#include "guibench.h"
#include "ratio_reporter.h"
#include "setup/canvasbutton.h"
#include "support/xdisplay.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the call's work waits.
constexpr int64_t kDelayMs = 5000;

double usSince(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool bringUpGui() {
  static bool tried = false, ready = false;
  if (tried) return ready;
  tried = true;
  if (vt::privateDisplay().empty()) return false;
  char dir[] = "/tmp/vt-progress-bench-XXXXXX";
  if (mkdtemp(dir)) setLogPath(std::string(dir) + "/log.txt");
  appState.appEventQueue = queueNew(0, aevFreeQueued);
  loadAppLanguage("en");
  ready = guibench::gtkUp();
  return ready;
}

using guibench::settle;

void IdleTrack(benchmark::State& state) {
  if (!bringUpGui()) {
    state.SkipWithError("no X server");
    return;
  }
  int64_t window = openWindow(TK_AUTO, 30, 30, 420, 160, "bench buttons", WF_SYSMENU | WF_TITLEBAR);
  (void)drawButtonImage(110, 36, RGBA(240, 240, 240), RGBA(60, 140, 220), RGBA(20, 60, 120), RGBA(0, 0, 0), 6.0f, 1);
  (void)setCanvasButtonStyle("FreeSans", 10, 1, RGBA(255, 255, 255), -60);
  for (int64_t x : {10, 140, 270}) (void)createCanvasButton(-1, window, "Button", x, 20, 0);
  settle(300);
  // The pointer rests in the window, below the buttons.
  (void)vt::xtestMove(30 + 200, 30 + 130);
  settle(100);
  std::vector<double> track, query;
  for (auto _ : state) {
    for (int i = 0; i < 500; ++i) {
      auto t0 = Clock::now();
      (void)trackCanvasButtons(window);
      track.push_back(usSince(t0));
      int64_t x = 0, y = 0;
      t0 = Clock::now();
      benchmark::DoNotOptimize(pointerIn(window, &x, &y));
      query.push_back(usSince(t0));
    }
  }
  state.counters["track_median_us"] = median(track);
  state.counters["query_median_us"] = median(query);
  state.counters["ratio"] = median(track) / std::max(1e-9, median(query));
  (void)freeButtonImages(window);
  closeWindow(window);
}
BENCHMARK(IdleTrack)->Iterations(3)->Unit(benchmark::kMillisecond);

void CallStall(benchmark::State& state) {
  if (!bringUpGui()) {
    state.SkipWithError("no X server");
    return;
  }
  int64_t window = openWindow(TK_AUTO, 60, 60, 400, 200, "bench call", WF_SYSMENU | WF_TITLEBAR);
  settle(200);
  double longest = 0;
  int64_t passes = 0;
  for (auto _ : state) {
    ProviderCallOptions options;
    options.window = window;
    options.withoutDatabase = true;
    options.progress.show = true;
    options.progress.caption = "Please wait";
    Clock::time_point last = Clock::now();
    options.onEvent = [&](int64_t) {
      auto now = Clock::now();
      longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
      last = now;
      ++passes;
      return false;
    };
    (void)runProviderCall(
        [](const std::atomic<bool>& cancel) {
          auto end = Clock::now() + std::chrono::milliseconds(kDelayMs);
          while (!cancel.load() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return int64_t{0};
        },
        options);
  }
  state.counters["longest_gap_ms"] = longest;
  state.counters["passes"] = static_cast<double>(passes);
  state.counters["ratio"] = longest / static_cast<double>(kDelayMs);
  closeWindow(window);
}
BENCHMARK(CallStall)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  (void)endProviderCalls();
  return 0;
}
