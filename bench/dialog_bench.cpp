// The dialog frame and the requester against the toolkit's bare window, and
// the GUI thread while a window waits on the provider, on a private X server.
//
//   open_to_paint: wNewBox and xmlRequester from the call to the window's
//     first painted frame, against dialogOpen of the same definition shown
//     and painted; median of `runs` alternating runs each. Figures
//     newbox_ratio and requester_ratio = window / dialogOpen.
//   stall: the new box window's OK with the provider stand-in holding
//     "createBox" for 5 s; a 10 ms GLib timeout on the GUI thread measures
//     its longest gap while the overlay is up. Figure stall_ratio = longest
//     gap / delay.
//
//   build/release/bin/bench_dialog_bench [runs=20]
//
// Built with the tests (it uses the stand-in harness of tests/support).
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/lang.h"
#include "core/resources.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "core/xmldialog.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "gui/dialogs/frame.h"
#include "gui/dialogs/newbox.h"
#include "gui/guitest.h"
#include "gui/help.h"
#include "gui/requester.h"
#include "gui/toolkit/draw.h"
#include "gui/guimain.h"
#include "gui/toolkit/imageset.h"
#include "gui/winhelpers.h"
#include "store/db.h"
#include "support/standin.h"
#include "harnesshome.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// dialogOpen of a definition, shown, until its first paint; then freed.
double bareOpen(const std::string& text, const std::string& title) {
  benchhome::armPaintWatch(title, false);
  auto t0 = Clock::now();
  XmlDialog def = parseXmlDialog(text);
  int64_t win = dialogOpen(def, 0);
  if (!win) return -1;
  hideWindow(win, false);
  for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end && !benchhome::paintWatch().painted;)
    g_main_context_iteration(nullptr, FALSE);
  double ms = std::chrono::duration<double, std::milli>(benchhome::paintWatch().at - t0).count();
  dialogFree(win);
  vt::settle(20);
  return ms;
}

template <typename Call>
double windowOpen(const std::string& title, Call call) {
  benchhome::armPaintWatch(title, true);
  auto t0 = Clock::now();
  call();
  double ms = std::chrono::duration<double, std::milli>(benchhome::paintWatch().at - t0).count();
  vt::settle(20);
  return benchhome::paintWatch().painted ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
  vt::TempDir home("dialog-bench");
  if (!benchhome::openHome(home)) return 1;
  setShowHelpBoxHook([](const std::string&) {});

  // ---- open_to_paint
  const std::string newboxTitle = appText(15);
  const std::string newboxText = fillFrameDefinition(std::string(*findResource("windows/newbox.xml")), {});
  const std::string question = "Remove this box from the list?";
  const int64_t sign = programImage("requester");
  const std::string requesterText = requesterDefinition("Question", question, {"Yes", "No"}, "Remember", imageWidth(sign),
                                                        imageHeight(sign), false);
  std::vector<double> newboxMs, newboxBare, requesterMs, requesterBare;
  for (int i = 0; i < runs; ++i) {
    std::fprintf(stderr, "run %d\n", i);
    newboxBare.push_back(bareOpen(newboxText, newboxTitle));
    std::fprintf(stderr, " bare newbox %.1f\n", newboxBare.back());
    newboxMs.push_back(windowOpen(newboxTitle, [] { (void)wNewBox(0); }));
    std::fprintf(stderr, " wNewBox %.1f\n", newboxMs.back());
    requesterBare.push_back(bareOpen(requesterText, "Question"));
    std::fprintf(stderr, " bare requester %.1f\n", requesterBare.back());
    requesterMs.push_back(
        windowOpen("Question", [&] { (void)xmlRequester(sign, "Question", question, "Yes\tNo", "Remember", 0); }));
  }
  (void)freeImage(sign);
  std::printf("open_to_paint runs=%d\n", runs);
  std::printf("  wNewBox median %.2f ms, dialogOpen median %.2f ms, newbox_ratio %.3f\n", median(newboxMs),
              median(newboxBare), median(newboxMs) / median(newboxBare));
  std::printf("  xmlRequester median %.2f ms, dialogOpen median %.2f ms, requester_ratio %.3f\n",
              median(requesterMs), median(requesterBare), median(requesterMs) / median(requesterBare));

  // ---- stall
  vt::Standin standin;
  if (!benchhome::useStandinAccount(standin)) return 1;
  const int64_t delayMs = 5000;
  standin.fault({{"kind", "delay"}, {"ms", delayMs}, {"op", "createBox"}, {"endpoint", "sdk"}});

  struct Ticks {
    Clock::time_point last = Clock::now();
    bool counting = false;
    double worstMs = 0;
    int64_t samples = 0;
  } ticks;
  auto busyWindow = [] {
    for (auto& [key, value] : overlayMap())
      if (value != 0) return true;
    return false;
  };
  static std::function<bool()> busy;
  busy = busyWindow;
  guint tick = g_timeout_add(10, [](gpointer d) -> gboolean {
    auto* t = static_cast<Ticks*>(d);
    auto now = Clock::now();
    bool up = busy();
    if (up && t->counting) {
      t->worstMs = std::max(t->worstMs, std::chrono::duration<double, std::milli>(now - t->last).count());
      ++t->samples;
    }
    t->counting = up;
    t->last = now;
    return G_SOURCE_CONTINUE;
  }, &ticks);
  vt::Injector inject;
  inject.add([&](GtkWindow* w) {
    const char* title = gtk_window_get_title(w);
    if (!title || newboxTitle != title || !isWidget(11)) return false;
    int64_t win = widgetWindow(11);
    setWidgetText(dialogWidget(win, "boxName"), "Bench");
    return vt::clickWidget(11);
  });
  inject.start();
  auto t0 = Clock::now();
  (void)wNewBox(0);
  double tookMs = msSince(t0);
  g_source_remove(tick);
  std::printf("stall delay=%lld ms\n", static_cast<long long>(delayMs));
  std::printf("  window open %.0f ms, GUI thread ticks %lld, longest gap %.1f ms, stall_ratio %.4f\n", tookMs,
              static_cast<long long>(ticks.samples), ticks.worstMs, ticks.worstMs / static_cast<double>(delayMs));
  std::printf("  createBox requests %zu\n", standin.log("sdk", "createBox").size());
  (void)closeDb(threadBlock().db);
  return 0;
}
