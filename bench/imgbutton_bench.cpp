// Image buttons against the raw primitives, one run, as ratios: redrawing a
// window of 20 buttons (140 x 36, icon and text: 60 pictures) against the
// same pictures drawn with direct Cairo and Pango calls, and a hover pass
// that changes nothing against one bare pointer query.
//
// The window parts run on the tests' private desktop (X server, window
// manager, tray); without one only the rendering is measured, on the same 20
// records offscreen.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/appstate.h"
#include "gui/guistate.h"
#include "gui/imgbutton.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/toolkit.h"
#include "support/xdisplay.h"
#include "cairobutton.h"
#include "ratio_reporter.h"

namespace {

constexpr int kButtons = 20, kW = 140, kH = 36;
int64_t g_icon = 0, g_window = 0;
cairo_surface_t* g_iconSurface = nullptr;
std::vector<imgButton> g_records;  // the offscreen form
GdkWindow* g_gdkWindow = nullptr;
GdkDevice* g_pointer = nullptr;

std::string label(int i) { return "Button " + std::to_string(i); }

void BM_RedrawOurs(benchmark::State& state) {
  for (auto _ : state) {
    if (g_window) {
      imgButtonsRedraw(g_window);
    } else {
      for (imgButton& b : g_records)
        for (int64_t s : {IBS_NORMAL, IBS_HOVER, IBS_DISABLED}) imgButtonRender(b, s);
    }
  }
}

// One picture the way a hand-written Cairo button would make it: doubled
// face, halved, icon, embossed label; state 1 the hovered one, 2 the disabled.
void cairoPicture(PangoFontDescription* font, const std::string& text, int state) {
  cairobutton::picture(font, text.c_str(),
                       {kW, kH, state == 1 ? 20 / 255.0 : 0, g_iconSurface, 20, 6, state == 2 ? 0.5 : 1.0, 49, 10});
}

void BM_RedrawCairo(benchmark::State& state) {
  PangoFontDescription* font = pango_font_description_from_string("FreeSans 10");
  for (auto _ : state)
    for (int i = 0; i < kButtons; ++i)
      for (int s = 0; s < 3; ++s) cairoPicture(font, label(i), s);
  pango_font_description_free(font);
}

void BM_HoverPass(benchmark::State& state) {
  if (!g_window) {
    state.SkipWithError("no display");
    return;
  }
  for (auto _ : state) imgButtonsHover(g_window);
}

void BM_PointerQuery(benchmark::State& state) {
  if (!g_gdkWindow) {
    state.SkipWithError("no display");
    return;
  }
  for (auto _ : state) {
    int x = 0, y = 0;
    gdk_window_get_device_position(g_gdkWindow, g_pointer, &x, &y, nullptr);
    benchmark::DoNotOptimize(x + y);
  }
}

BENCHMARK(BM_RedrawOurs)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_RedrawCairo)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_HoverPass)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_PointerQuery)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  guiState().windowFontName = "FreeSans";
  guiState().windowFontSize = 10;
  imgButtonProgramLook(RGBA(240, 240, 240, 0));
  g_icon = cairobutton::greenIcon();
  g_iconSurface = imageSurface(g_icon);

  gdk_set_allowed_backends("x11");
  const std::string& display = vt::privateDisplay();
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  if (!display.empty() && gtk_init_check(nullptr, nullptr)) {
    toolkitAdopt();
    g_window = openWindow(TK_AUTO, 0, 0, 5 * (kW + 10), 4 * (kH + 10), "bench", WF_SYSMENU | WF_TITLEBAR);
  }
  if (g_window) {
    for (int i = 0; i < kButtons; ++i)
      imgButtonCreate(-1, g_window, 5 + (i % 5) * (kW + 10), 5 + (i / 5) * (kH + 10), kW, kH, label(i), g_icon);
    for (int i = 0; i < 50; ++i) gtk_main_iteration_do(FALSE);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_gdkWindow = gtk_widget_get_window(windowHandle(g_window));
    g_pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    // The pointer far from every button: a pass that changes nothing.
    gdk_device_warp(g_pointer, gdk_screen_get_default(), 4000, 4000);
    gdk_display_sync(gdk_display_get_default());
  } else {
    std::printf("no display: the redraw is measured on offscreen records, hover is skipped\n");
    for (int i = 0; i < kButtons; ++i)
      g_records.push_back(imgButtonRecord(0, 0, 0, kW, kH, label(i), g_icon, IBL_ICON_LEFT));
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* ours, const char* theirs, const char* what, double target) {
    reporter.printRatio(ours, theirs, what, target, 52);
  };
  std::printf("\nratios, best of the repetitions:\n");
  ratio("BM_RedrawOurs", "BM_RedrawCairo", "redraw of 20 buttons / the same 60 pictures in Cairo", 2.0);
  ratio("BM_HoverPass", "BM_PointerQuery", "hover pass without change / one pointer query", 1.5);

  if (g_window) {
    imgButtonsFree(g_window);
    closeWindow(g_window);
  }
  for (imgButton& b : g_records) imgButtonRelease(b);
  cairo_surface_destroy(g_iconSurface);
  freeImage(g_icon);
  return 0;
}
