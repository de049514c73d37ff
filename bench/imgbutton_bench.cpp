// Image buttons against the raw primitives, one run, as ratios: redrawing a
// window of 20 buttons (140 x 36, icon and text: 60 pictures) against the
// same pictures drawn with direct Cairo and Pango calls, and a hover pass
// that changes nothing against one bare pointer query.
//
// The window parts need an X display (run under xvfb-run); without one only
// the rendering is measured, on the same 20 records offscreen.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/appstate.h"
#include "gui/imgbutton.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/toolkit.h"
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

void roundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// One picture the way a hand-written Cairo button would make it: doubled
// face, halved, icon, embossed label.
void cairoPicture(PangoFontDescription* font, const std::string& text, int state) {
  const int W = 2 * kW, H = 2 * kH;
  const double lift = state == 1 ? 20 / 255.0 : 0;
  cairo_surface_t* big = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
  cairo_t* cr = cairo_create(big);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_set_source_rgb(cr, 240 / 255.0, 240 / 255.0, 240 / 255.0);
  cairo_paint(cr);
  double ww = W / 2.0 + 2, hh = H / 2.0 + 2, r = 8;
  for (int i = 1; i <= 2; ++i) {
    ww -= 2, hh -= 2, r = std::max(0.0, r - 1);
    cairo_set_source_rgba(cr, 0, 0, 0, 100 * i / 255.0);
    roundRect(cr, W / 2 - ww, H / 2 - hh, 2 * ww, 2 * hh, r);
    cairo_fill(cr);
  }
  cairo_pattern_t* g = cairo_pattern_create_linear(W / 2.0, H / 2.0 - hh, W / 2.0 + hh / 2, H / 2.0 + hh);
  cairo_pattern_add_color_stop_rgb(g, 0, 233 / 255.0 + lift, 233 / 255.0 + lift, 233 / 255.0 + lift);
  cairo_pattern_add_color_stop_rgb(g, 1, 208 / 255.0 + lift, 208 / 255.0 + lift, 208 / 255.0 + lift);
  cairo_set_source(cr, g);
  roundRect(cr, W / 2 - ww, H / 2 - hh, 2 * ww, 2 * hh, r);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  cairo_destroy(cr);
  cairo_surface_t* face = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kW, kH);
  cr = cairo_create(face);
  cairo_scale(cr, 0.5, 0.5);
  cairo_set_source_surface(cr, big, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_paint(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_surface(cr, g_iconSurface, 20, 6);
  cairo_paint_with_alpha(cr, state == 2 ? 0.5 : 1.0);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.c_str(), -1);
  cairo_set_source_rgb(cr, 220 / 255.0, 220 / 255.0, 220 / 255.0);
  cairo_move_to(cr, 50, 11);
  pango_cairo_show_layout(cr, layout);
  cairo_set_source_rgb(cr, 60 / 255.0, 60 / 255.0, 60 / 255.0);
  cairo_move_to(cr, 49, 10);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_flush(face);
  benchmark::DoNotOptimize(cairo_image_surface_get_data(face));
  cairo_surface_destroy(face);
  cairo_surface_destroy(big);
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
  appState.windowFontName = "FreeSans";
  appState.windowFontSize = 10;
  imgButtonProgramLook(RGBA(240, 240, 240, 0));
  g_icon = createImage(24, 24, 32, 0);
  for (int y = 4; y < 20; ++y)
    for (int x = 4; x < 20; ++x) imagePixels(g_icon)[y * 24 + x] = RGBA(40, 160, 60, 255);
  g_iconSurface = imageSurface(g_icon);

  gdk_set_allowed_backends("x11");
  if (std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr)) {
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
    if (!reporter.best.count(ours) || !reporter.best.count(theirs)) return;
    double r = reporter.best[ours] / reporter.best[theirs];
    std::printf("%-52s %6.2f  (target <= %.1f)\n", what, r, target);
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
