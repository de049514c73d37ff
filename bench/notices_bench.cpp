// The notices' costs, one run, as ratios on a private X server:
//  - the CPU time of the popup's tick over 10 s with 21 strips (25 ticks a
//    second), against blitting the same strips with direct Cairo calls at the
//    same rate;
//  - 10,000 recent notices with distinct texts against rendering 21 strips,
//    the most the popup holds: a refused text costs no strip and no tray
//    redraw.
#include <cairo.h>
#include <glib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/queue.h"
#include "gui/guimain.h"
#include "gui/mainwindow.h"
#include "gui/notices.h"
#include "gui/notifier.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/toolkit.h"
#include "support/xdisplay.h"

namespace {

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

bool bringUpGui() {
  const std::string& display = vt::privateDisplay();
  if (display.empty()) return false;
  setenv("DISPLAY", display.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  char dir[] = "/tmp/vt-notices-bench-XXXXXX";
  if (mkdtemp(dir)) setLogPath(std::string(dir) + "/log.txt");
  appState.appEventQueue = queueNew(0, aevFreeQueued);
  loadAppLanguage("en");
  return guiStart();
}

void drain() {
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// A text of about 80 characters: it lives 17 s, longer than a 10 s run.
std::string noticeText(int i) {
  return "Notice " + std::to_string(i) + ": the file report.txt in the box Team was changed on another computer";
}

// Ticks at 25 per second for `seconds`; the thread CPU spent in `tick`.
template <typename Tick>
double paced(double seconds, Tick tick) {
  double cpu = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto next = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    double before = threadCpuMs();
    tick();
    cpu += threadCpuMs() - before;
    drain();  // GTK shows the canvas: not the tick's own work
    next += std::chrono::milliseconds(40);
    std::this_thread::sleep_until(next);
  }
  return cpu;
}

}  // namespace

int main() {
  if (!bringUpGui()) {
    std::fprintf(stderr, "no private X server\n");
    return 1;
  }
  appState.dialogHandlers = newHandlerList();
  const int64_t canvas = notifierOpen(appState.dialogHandlers.get(), "vantoro", 2);
  ToastTicker& ticker = notifierTicker();
  const int64_t w = ticker.canvasWidth(), h = ticker.canvasHeight();

  // ---- the tick against direct Cairo blits ----
  for (int i = 0; i < 21; ++i) (void)notifierAdd(noticeText(i), 1);
  const double tickCpu = paced(10, [] { (void)notifierTick(0, 0, 0, 0, 0); });

  std::vector<cairo_surface_t*> strips;
  std::vector<int64_t> heights;
  for (const toastEntry& e : ticker.entries()) {
    strips.push_back(imageSurface(e.image));
    heights.push_back(e.height);
  }
  cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(w), static_cast<int>(h));
  double scroll = 0, total = 0;
  for (int64_t sh : heights) total += static_cast<double>(sh);
  const double cairoCpu = paced(10, [&] {
    cairo_t* cr = cairo_create(target);
    cairo_set_source_rgb(cr, 80 / 255.0, 116 / 255.0, 160 / 255.0);
    cairo_paint(cr);
    double y = static_cast<double>(h) - scroll;
    for (size_t i = 0; i < strips.size(); ++i) {
      if (y > -static_cast<double>(heights[i]) && y <= static_cast<double>(h)) {
        cairo_set_source_surface(cr, strips[i], 0, std::round(y));
        cairo_paint(cr);
      }
      y += static_cast<double>(heights[i]);
    }
    cairo_set_source_rgb(cr, 64 / 255.0, 80 / 255.0, 112 / 255.0);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, 0.5, 0.5, static_cast<double>(w) - 1, static_cast<double>(h) - 1);
    cairo_stroke(cr);
    cairo_set_source_rgba(cr, 64 / 255.0, 80 / 255.0, 112 / 255.0, 128 / 255.0);
    cairo_rectangle(cr, 0, 0, static_cast<double>(w), 3);
    cairo_rectangle(cr, 0, static_cast<double>(h) - 3, static_cast<double>(w), 3);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    // The ticker's way: on and on while more strips than fit, in again after all left.
    scroll += 1;
    if (scroll > total + static_cast<double>(h)) scroll = 0;
  });
  for (cairo_surface_t* s : strips) cairo_surface_destroy(s);
  cairo_surface_destroy(target);

  // ---- 10,000 recent notices against 21 strips ----
  (void)notifierClear(1);
  (void)updateTrayIcon();  // the tray icon is made once, outside the count
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) (void)addRecentNotice("Recent " + noticeText(i), 1);
  const double addsMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const int held = static_cast<int>(ticker.entries().size());
  std::vector<toastEntry> renders(21);
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 21; ++i) {
    renders[static_cast<size_t>(i)].text = "Rendered " + noticeText(i);
    (void)toastRender(renders[static_cast<size_t>(i)], w, h, 0);
  }
  const double rendersMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  for (toastEntry& e : renders) (void)freeImage(e.image);

  std::printf("popup canvas %lld x %lld, 21 strips, 25 ticks/s for 10 s each\n", static_cast<long long>(w),
              static_cast<long long>(h));
  std::printf("tick CPU %.1f ms, direct Cairo blits %.1f ms: ratio %.2f (target <= 1.5)\n", tickCpu, cairoCpu,
              tickCpu / std::max(1e-9, cairoCpu));
  std::printf("10,000 recent notices %.1f ms (popup holds %d), 21 strips rendered %.1f ms: ratio %.2f (target <= 3)\n",
              addsMs, held, rendersMs, addsMs / std::max(1e-9, rendersMs));
  (void)canvas;
  return 0;
}
