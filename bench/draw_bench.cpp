// The drawing layer against direct Cairo and Pango calls, one run, as ratios:
// a 280 x 72 button face, halving the 6400 x 160 banner, and a wrapped
// notice of 2,000 characters at 200 pixels.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/toolkit.h"
#include "cairobutton.h"
#include "ratio_reporter.h"

namespace {

// Times three jobs twice, once through the toolkit's drawing calls and once through Cairo or Pango
// directly, and prints each pair as a ratio. The images, font and surfaces below are shared state:
// main fills them before it runs the benchmarks, whose bodies read them, and releases the images
// and surfaces after the ratios are printed. Both halves of a pair must keep the same sizes,
// positions and text, or their ratio compares different work.
const Colour kBack = RGBA(240, 240, 240, 255), kTop = RGBA(233, 233, 233, 255), kBottom = RGBA(208, 208, 208, 255);
int64_t g_icon = 0, g_banner = 0, g_font = 0;
cairo_surface_t* g_iconSurface = nullptr;
cairo_surface_t* g_bannerSurface = nullptr;

std::string notice() {
  std::string s;
  const char* words[] = {"the", "files", "of", "your", "box", "were", "changed", "on", "another", "computer,",
                         "and", "well-known", "versions", "stay", "available"};
  // Cycles through the 15 words until the text has at least 2,000 bytes; the resize then cuts it
  // to exactly 2,000, if need be inside a word.
  for (int i = 0; s.size() < 2000; ++i) s += std::string(words[i % 15]) + " ";
  s.resize(2000);
  return s;
}

// ---- button face --------------------------------------------------------------

void BM_ButtonOurs(benchmark::State& state) {
  for (auto _ : state) {
    // Twice the final 280 x 72, so that the smooth halving further down softens the rounded edges.
    const int W = 560, H = 144;
    int64_t img = createImage(W, H, 32, 0);
    startDrawing(imageOutput(img));
    drawingMode(DM_ALPHA_BLEND);
    drawBox(0, 0, W, H, kBack);
    // Starts one step outside the image because the loop shrinks before it draws. Pass 1 has ww
    // 280, hh 72, r 7: a box at 0,0 of 560 x 144 with alpha 100. Pass 2 has 278, 70, 6: a box at
    // 2,2 of 556 x 140 with alpha 200. The gradient box reuses the values of pass 2.
    double ww = W / 2.0 + 2, hh = H / 2.0 + 2, r = 8;
    for (int i = 1; i <= 2; ++i) {
      ww -= 2, hh -= 2, r = std::max(0.0, r - 1);
      drawRoundBox(std::lround(W / 2 - ww), std::lround(H / 2 - hh), std::lround(2 * ww), std::lround(2 * hh),
                   std::lround(r), std::lround(r), RGBA(0, 0, 0, 100 * i));
    }
    drawingMode(DM_GRADIENT);
    gradientColours(kTop, kBottom);
    // With hh at 70 the line runs from (280, 2) to (315, 142), so the shading leans slightly to
    // the right.
    linearGradient(W / 2.0, H / 2.0 - hh, W / 2.0 + hh / 2, H / 2.0 + hh);
    drawRoundBox(std::lround(W / 2 - ww), std::lround(H / 2 - hh), std::lround(2 * ww), std::lround(2 * hh),
                 std::lround(r), std::lround(r), 0);
    stopDrawing();
    resizeImage(img, 280, 72, RESIZE_SMOOTH);
    startDrawing(imageOutput(img));
    drawingMode(DM_CUSTOM);
    // Greys the icon from its green channel alone and blends it by its alpha. Green 200 gives grey
    // 140; at alpha 128 over a channel of 240 the result is (140 * 128 + 240 * 127) / 255, rounded
    // to 190. At alpha 0 the face's colour stays.
    customFilter([](int64_t, int64_t, Colour s, Colour t) -> Colour {
      double a = Alpha(s), grey = 0.7 * Green(s);
      auto ch = [&](int c) { return static_cast<int>(std::min(255.0, std::round((grey * a + c * (255 - a)) / 255))); };
      return RGBA(ch(Red(t)), ch(Green(t)), ch(Blue(t)), 255);
    });
    drawImageAt(g_icon, 60, 24, 24, 24);
    drawingMode(DM_TRANSPARENT);
    drawingFont(g_font);
    // The light copy lies one pixel right and down, and must come first so that the dark text
    // covers it.
    drawText(101, 27, "Manage boxes", RGBA(220, 220, 220));
    drawText(100, 26, "Manage boxes", RGBA(60, 60, 60));
    stopDrawing();
    benchmark::DoNotOptimize(imagePixels(img));
    freeImage(img);
  }
}

void BM_ButtonCairo(benchmark::State& state) {
  PangoFontDescription* font = pango_font_description_from_string("Sans 10");
  // The icon position, the 0.7 and the text position repeat the numbers in BM_ButtonOurs; change
  // them together.
  const cairobutton::Look look{280, 72, 0, g_iconSurface, 60, 24, 0.7, 100, 26};
  for (auto _ : state) cairobutton::picture(font, "Manage boxes", look);
  pango_font_description_free(font);
}

// ---- banner -------------------------------------------------------------------------

void BM_BannerOurs(benchmark::State& state) {
  for (auto _ : state) {
    // resizeImage works on the image it is given, so each pass halves a fresh copy and g_banner
    // keeps its full size. The copy is part of the measured time.
    int64_t half = copyImage(g_banner);
    resizeImage(half, 3200, 80, RESIZE_SMOOTH);
    benchmark::DoNotOptimize(imagePixels(half));
    freeImage(half);
  }
}

void BM_BannerCairo(benchmark::State& state) {
  for (auto _ : state) {
    cairo_surface_t* half = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 3200, 80);
    cairo_t* cr = cairo_create(half);
    // Must precede setting the source: Cairo fixes a source to the user space in force at that
    // moment, and a later scale would not shrink the banner.
    cairo_scale(cr, 0.5, 0.5);
    cairo_set_source_surface(cr, g_bannerSurface, 0, 0);
    // The filter belongs to the current source pattern, so it can only be set once the source is
    // in place.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Cairo requires a flush before the pixels are read directly, as pending drawing may not have
    // reached them.
    cairo_surface_flush(half);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(half));
    cairo_surface_destroy(half);
  }
}

// ---- wrapped notice -----------------------------------------------------------------

void BM_WrapOurs(benchmark::State& state) {
  const std::string text = notice();
  int64_t img = createImage(220, 1600, 24, RGBA(80, 116, 160));
  for (auto _ : state) {
    startDrawing(imageOutput(img));
    drawingFont(g_font);
    benchmark::DoNotOptimize(DrawWrappedText(4, 4, text, 200, RGBA(255, 255, 255), RGBA(48, 84, 128)));
    stopDrawing();
  }
  freeImage(img);
}

void BM_WrapPango(benchmark::State& state) {
  const std::string text = notice();
  PangoFontDescription* font = pango_font_description_from_string("Sans 10");
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 220, 1600);
  for (auto _ : state) {
    cairo_t* cr = cairo_create(s);
    // Made anew in every pass, so that line breaking and shaping are timed each time and not
    // served from an earlier layout.
    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(layout, font);
    // Pango measures in units of 1/PANGO_SCALE pixel, hence the factor.
    pango_layout_set_width(layout, 200 * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    // The shadow goes first, one pixel right and down, with the white text over it.
    cairo_set_source_rgb(cr, 48 / 255.0, 84 / 255.0, 128 / 255.0);
    cairo_move_to(cr, 5, 5);
    pango_cairo_show_layout(cr, layout);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, 4, 4);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    cairo_destroy(cr);
  }
  cairo_surface_destroy(s);
  pango_font_description_free(font);
}

BENCHMARK(BM_ButtonOurs)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_ButtonCairo)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_BannerOurs)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_BannerCairo)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_WrapOurs)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_WrapPango)->Unit(benchmark::kMicrosecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_font = loadFont("Sans", 10);
  g_icon = cairobutton::greenIcon();
  g_iconSurface = imageSurface(g_icon);
  g_banner = createImage(6400, 160, 32, 0);
  // Filled before the surface is made from it, so that both banner cases start from the same
  // pixels. Pixel x = 300, y = 10 gets red 44, green 10, blue 42, fully opaque.
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 6400; ++x) imagePixels(g_banner)[y * 6400 + x] = RGBA(x % 256, y, (x / 7) % 256, 255);
  g_bannerSurface = imageSurface(g_banner);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* ours, const char* theirs, const char* what, double target) {
    reporter.printRatio(ours, theirs, what, target, 44);
  };
  printf("\nratios, ours / direct Cairo or Pango (best of the repetitions):\n");
  // These strings must match the names of the registered functions; renaming one means changing it
  // here too.
  ratio("BM_ButtonOurs", "BM_ButtonCairo", "280 x 72 button face", 2.0);
  ratio("BM_BannerOurs", "BM_BannerCairo", "banner halved", 1.3);
  ratio("BM_WrapOurs", "BM_WrapPango", "2,000-character notice wrapped at 200 px", 3.0);
  cairo_surface_destroy(g_iconSurface);
  cairo_surface_destroy(g_bannerSurface);
  freeImage(g_icon);
  freeImage(g_banner);
  return 0;
}
