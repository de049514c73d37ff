// A button picture drawn with direct Cairo and Pango calls, the way a
// hand-written Cairo button would make it (doubled face, halved, icon,
// embossed label): what the drawing benchmarks hold the toolkit's buttons
// against. And the 24 x 24 icon they draw on them.
#pragma once
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include <benchmark/benchmark.h>

#include "gui/toolkit/image.h"
#include "gui/toolkit/toolkit.h"

namespace cairobutton {

inline void roundRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A face of w x h pixels; `lift` brightens the gradient (0 to 1); the icon
// at (iconX, iconY) with `iconAlpha`; the label's top left at (textX, textY),
// its light shadow one pixel below and to the right.
struct Look {
  int w, h;
  double lift;
  cairo_surface_t* icon;
  double iconX, iconY, iconAlpha;
  double textX, textY;
};

inline void picture(PangoFontDescription* font, const char* text, const Look& look) {
  const int W = 2 * look.w, H = 2 * look.h;
  const double lift = look.lift;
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
  cairo_surface_t* face = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, look.w, look.h);
  cr = cairo_create(face);
  cairo_scale(cr, 0.5, 0.5);
  cairo_set_source_surface(cr, big, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BILINEAR);
  cairo_paint(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_surface(cr, look.icon, look.iconX, look.iconY);
  cairo_paint_with_alpha(cr, look.iconAlpha);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text, -1);
  cairo_set_source_rgb(cr, 220 / 255.0, 220 / 255.0, 220 / 255.0);
  cairo_move_to(cr, look.textX + 1, look.textY + 1);
  pango_cairo_show_layout(cr, layout);
  cairo_set_source_rgb(cr, 60 / 255.0, 60 / 255.0, 60 / 255.0);
  cairo_move_to(cr, look.textX, look.textY);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_flush(face);
  benchmark::DoNotOptimize(cairo_image_surface_get_data(face));
  cairo_surface_destroy(face);
  cairo_surface_destroy(big);
}

// A 24 x 24 icon, transparent with a green 16 x 16 square in the middle.
inline int64_t greenIcon() {
  const int64_t icon = createImage(24, 24, 32, 0);
  for (int y = 4; y < 20; ++y)
    for (int x = 4; x < 20; ++x) imagePixels(icon)[y * 24 + x] = RGBA(40, 160, 60, 255);
  return icon;
}

}  // namespace cairobutton
