// Text on the drawing target: the fonts' layout, measuring, and drawing
// single and wrapped lines through a glyph mask.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <string_view>

#include "gui/toolkit/draw.h"
#include "gui/toolkit/drawstate.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/wrap.h"

// The toolkit's font table (fonts.cpp).
PangoFontDescription* fontDescription(int64_t font);

namespace drawstate {

// ---- fonts and text --------------------------------------------------------------

PangoContext* textContext() {
  static PangoContext* ctx = [] {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* c = pango_font_map_create_context(map);
    pango_cairo_context_set_resolution(c, 96.0);
    cairo_font_options_t* o = cairo_font_options_create();
    cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_ON);
    pango_cairo_context_set_font_options(c, o);
    cairo_font_options_destroy(o);
    return c;
  }();
  return ctx;
}

const PangoFontDescription* currentFace() {
  if (PangoFontDescription* d = st.font ? fontDescription(st.font) : nullptr) return d;
  static PangoFontDescription* fallback = pango_font_description_from_string("Sans 10");
  return fallback;
}

// One layout, reused: measuring is the hot path of line breaking.
PangoLayout* layoutFor(std::string_view text) {
  static PangoLayout* layout = pango_layout_new(textContext());
  static const PangoFontDescription* face = nullptr;
  const PangoFontDescription* want = currentFace();
  if (want != face) {
    pango_layout_set_font_description(layout, want);
    face = want;
  }
  // Plain text: markup is never parsed.
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

PangoRectangle logicalBox(std::string_view text) {
  PangoRectangle logical{};
  pango_layout_get_pixel_extents(layoutFor(text), nullptr, &logical);
  return logical;
}

}  // namespace drawstate

using namespace drawstate;

// ---- text ------------------------------------------------------------------------------

int64_t textWidth(std::string_view text) { return text.empty() ? 0 : logicalBox(text).width; }
int64_t textHeight(std::string_view text) { return logicalBox(text.empty() ? std::string_view(" ") : text).height; }

namespace {

// A text's glyph coverage over its logical box, clipped to the target.
struct TextMask {
  int64_t width = 0, height = 0;  // the logical box
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the part inside the target
  cairo_surface_t* surface = nullptr;
  ~TextMask() {
    if (surface) cairo_surface_destroy(surface);
  }
};

// Lays the text out once; `mask` covers it for a box whose top-left is at
// (x, y) and whose clip reaches `slack` pixels further right and down, so
// that a copy one pixel off can use the same coverage.
bool textMask(int64_t x, int64_t y, std::string_view text, int slack, TextMask* mask) {
  PangoLayout* layout = layoutFor(text);
  PangoRectangle box{};
  pango_layout_get_pixel_extents(layout, nullptr, &box);
  mask->width = box.width;
  mask->height = box.height;
  if (!st.active || box.width <= 0 || box.height <= 0) return false;
  // The box, clipped to the target widened by the slack to the left and top
  // (a shifted copy reads its coverage from there).
  int64_t a = std::max<int64_t>(x, -slack), b = std::max<int64_t>(y, -slack);
  int64_t c = std::min<int64_t>(x + box.width, st.w), d = std::min<int64_t>(y + box.height, st.h);
  if (a >= c || b >= d) return false;
  mask->x0 = static_cast<int>(a);
  mask->y0 = static_cast<int>(b);
  mask->x1 = static_cast<int>(c);
  mask->y1 = static_cast<int>(d);
  const int cw = mask->x1 - mask->x0, ch = mask->y1 - mask->y0;
  mask->surface = cairo_image_surface_create(CAIRO_FORMAT_A8, cw, ch);
  cairo_t* cr = cairo_create(mask->surface);
  cairo_translate(cr, static_cast<double>(x - mask->x0 - box.x), static_cast<double>(y - mask->y0 - box.y));
  pango_cairo_show_layout(cr, layout);
  cairo_destroy(cr);
  cairo_surface_flush(mask->surface);
  return true;
}

// Writes the coverage shifted by (dx, dy), only inside the text's own box
// at that shift and inside the target.
void applyMask(const TextMask& m, int64_t boxX, int64_t boxY, int dx, int dy, Colour colour) {
  const unsigned char* data = cairo_image_surface_get_data(m.surface);
  const int stride = cairo_image_surface_get_stride(m.surface);
  const int mw = cairo_image_surface_get_width(m.surface), mh = cairo_image_surface_get_height(m.surface);
  int64_t bx0 = std::max<int64_t>(boxX + dx, 0), by0 = std::max<int64_t>(boxY + dy, 0);
  int64_t bx1 = std::min<int64_t>(boxX + dx + m.width, st.w), by1 = std::min<int64_t>(boxY + dy + m.height, st.h);
  for (int my = 0; my < mh; ++my) {
    int64_t ty = m.y0 + my + dy;
    if (ty < by0 || ty >= by1) continue;
    const unsigned char* row = data + static_cast<size_t>(my) * stride;
    for (int mx = 0; mx < mw; ++mx) {
      unsigned cov = row[mx];
      if (!cov) continue;
      int64_t tx = m.x0 + mx + dx;
      if (tx < bx0 || tx >= bx1) continue;
      write(static_cast<int>(tx), static_cast<int>(ty), colour, cov);
    }
  }
}

}  // namespace

int64_t drawText(int64_t x, int64_t y, std::string_view text, Colour front, Colour back) {
  if (!st.active || text.empty()) return x;
  TextMask m;
  if (!textMask(x, y, text, 0, &m)) return x + m.width;
  if (!(st.mode & DM_TRANSPARENT))
    for (int yy = std::max(m.y0, 0); yy < m.y1; ++yy)
      for (int xx = std::max(m.x0, 0); xx < m.x1; ++xx) write(xx, yy, back, 255);
  applyMask(m, x, y, 0, 0, front);
  return x + m.width;
}

int64_t DrawWrappedText(int64_t x, int64_t y, std::string_view text, int64_t width, Colour colour, Colour shadow) {
  if (!st.active) return y;
  const int64_t lineHeight = textHeight("gH#|");
  // Each paragraph (the text up to a hard break) is laid out once as one
  // line; a prefix's width is the distance between two positions on it,
  // rather than a layout per prefix tried.
  PangoLayout* run = pango_layout_new(textContext());
  pango_layout_set_font_description(run, currentFace());
  const char* runStart = nullptr;
  const char* runEnd = nullptr;
  bool usable = false;
  std::vector<int> xOf;  // left edge of the character at each byte, in Pango units
  auto measure = [&](std::string_view rest, size_t bytes) -> int64_t {
    if (bytes == 0) return 0;
    const char* end = rest.data() + rest.size();
    if (end != runEnd || rest.data() < runStart) {
      // The break that ends the paragraph is not laid out; it adds no width.
      size_t len = rest.size();
      if (len > 0 && (rest[len - 1] == '\r' || rest[len - 1] == '\n')) --len;
      pango_layout_set_text(run, rest.data(), static_cast<int>(len));
      runStart = rest.data();
      runEnd = end;
      PangoLayoutLine* first = pango_layout_get_line_readonly(run, 0);
      usable = first && pango_layout_get_line_count(run) == 1 &&
               pango_layout_line_get_resolved_direction(first) != PANGO_DIRECTION_RTL;
      if (usable) {
        // One pass over the clusters gives every position.
        xOf.assign(rest.size() + 1, -1);
        PangoLayoutIter* it = pango_layout_get_iter(run);
        do {
          int index = pango_layout_iter_get_index(it);
          PangoRectangle logical{};
          pango_layout_iter_get_cluster_extents(it, nullptr, &logical);
          if (index >= 0 && static_cast<size_t>(index) < len) xOf[static_cast<size_t>(index)] = logical.x;
        } while (pango_layout_iter_next_cluster(it));
        pango_layout_iter_free(it);
        PangoRectangle logical{};
        pango_layout_line_get_extents(first, nullptr, &logical);
        for (size_t i = len; i <= rest.size(); ++i) xOf[i] = logical.width;
        int last = 0;
        for (int& x : xOf) x = x < 0 ? last : (last = x);
      }
    }
    if (!usable) return textWidth(rest.substr(0, bytes));
    size_t from = static_cast<size_t>(rest.data() - runStart);
    int span = xOf[std::min(from + bytes, xOf.size() - 1)] - xOf[from];
    return (span + PANGO_SCALE - 1) / PANGO_SCALE;
  };
  std::vector<std::string> lines = wrapTextLines(text, width, measure);
  g_object_unref(run);
  const int64_t mode = st.mode;
  st.mode = mode | DM_TRANSPARENT;
  for (const std::string& line : lines) {
    if (line.empty()) {
      y += lineHeight;
      continue;
    }
    // One layout for both the shadow and the text.
    TextMask m;
    if (textMask(x, y, line, shadow != colour ? 1 : 0, &m)) {
      if (shadow != colour) applyMask(m, x, y, 1, 1, shadow);
      applyMask(m, x, y, 0, 0, colour);
    }
    y += lineHeight;
  }
  st.mode = mode;
  return y;
}
