// Drawing into images and canvases: the target, shapes, gradients, images,
// and showing the result in a widget (text is in drawtext.cpp).
#include "gui/toolkit/draw.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "gui/toolkit/drawstate.h"
#include "gui/toolkit/toolkit.h"

using namespace drawstate;

namespace {

// The pixels an image widget or canvas shows, by widget number.
struct Backing {
  // Owned by this entry: backingFor makes it or setWidgetImage copies it, and dropBacking frees
  // it. An image widget leaves the surface below null, because GTK holds what it shows.
  int64_t image = 0;
  cairo_surface_t* surface = nullptr;  // the canvas's shown copy
};
std::map<int64_t, Backing> backings;

// The gradient's colours in 4096 steps, made when first needed: the ends are
// exact, every step between is within one of the true value.
constexpr int kSteps = 4096;
// Empty means out of date. The table depends on the two colours alone, so startDrawing and
// gradientColours clear it, while linearGradient can leave it.
std::vector<Colour> gradientTable;

// Projects the point onto the gradient's vector and looks the position up. With the vector (0, 0)
// to (100, 0), the point (25, 7) gives t = 2500 / 10000 = 0.25, which is entry 1024.
Colour gradientAt(double x, double y) {
  if (gradientTable.empty()) {
    // One entry more than there are steps, so that t = 1 has its own entry, 4096, holding the
    // exact end colour.
    gradientTable.resize(kSteps + 1);
    for (int i = 0; i <= kSteps; ++i) {
      double t = static_cast<double>(i) / kSteps;
      auto ch = [&](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
      gradientTable[static_cast<size_t>(i)] =
          RGBA(ch(Red(st.from), Red(st.to)), ch(Green(st.from), Green(st.to)), ch(Blue(st.from), Blue(st.to)),
               ch(Alpha(st.from), Alpha(st.to)));
    }
  }
  double vx = st.gx2 - st.gx1, vy = st.gy2 - st.gy1;
  double len2 = vx * vx + vy * vy;
  // A vector of no length would divide by zero; it takes the start colour everywhere instead.
  double t = len2 > 0 ? ((x - st.gx1) * vx + (y - st.gy1) * vy) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return gradientTable[static_cast<size_t>(std::lround(t * kSteps))];
}

inline Colour sourceAt(int x, int y, Colour colour) {
  return (st.mode & DM_GRADIENT) ? gradientAt(x, y) : colour;
}

// Writes the pixels x0..x1-1 of row y by the mode, all fully covered. The
// state is read into locals once: the target's pixels could otherwise alias it.
void fillSpan(int y, int x0, int x1, Colour colour) {
  if (x0 >= x1) return;
  Colour* row = st.px + static_cast<size_t>(y) * st.w;
  const int64_t mode = st.mode;
  // A target of depth 24 must keep alpha 255 in every pixel, so the paths below that could write
  // another alpha put it back with this.
  const Colour keep = st.opaque ? 0xff000000u : 0;
  // The order of the tests (filter, all channels, alpha blend, default) is the same as in write().
  // The faster paths below must give what write() gives at coverage 255, or spans and single
  // pixels would differ.
  if ((mode & DM_CUSTOM) && st.filter) {
    for (int x = x0; x < x1; ++x) write(x, y, sourceAt(x, y, colour), 255);
    return;
  }
  if (mode & DM_GRADIENT) {
    // These modes use the gradient's own alpha, so each pixel goes through write(); the quick path
    // further down forces alpha to 255.
    if (mode & (DM_ALL_CHANNELS | DM_ALPHA_BLEND)) {
      for (int x = x0; x < x1; ++x) write(x, y, gradientAt(x, y), 255);
      return;
    }
    // Written opaque: the step of each pixel along the gradient's vector.
    gradientAt(x0, y);  // makes the table
    const double vx = st.gx2 - st.gx1, vy = st.gy2 - st.gy1, len2 = vx * vx + vy * vy;
    const Colour* table = gradientTable.data();
    if (len2 <= 0) {
      std::fill(row + x0, row + x1, table[0] | 0xff000000u);
      return;
    }
    // Moving one pixel right changes t by a fixed amount: a horizontal vector 200 long gives 200 /
    // 40000 = 0.005. Each t is worked out from t0 rather than added up, so rounding errors do not
    // grow along the span.
    const double t0 = ((x0 - st.gx1) * vx + (y - st.gy1) * vy) / len2, dt = vx / len2;
    for (int x = x0; x < x1; ++x) {
      double t = std::clamp(t0 + (x - x0) * dt, 0.0, 1.0);
      row[x] = table[static_cast<size_t>(std::lround(t * kSteps))] | 0xff000000u;
    }
    return;
  }
  if (mode & DM_ALL_CHANNELS) {
    std::fill(row + x0, row + x1, colour | keep);
  } else if (mode & DM_ALPHA_BLEND) {
    // Alpha 255 simply overwrites and alpha 0 leaves the target as it is; only the values between
    // need the blend.
    const unsigned sa = static_cast<unsigned>(Alpha(colour));
    if (sa == 255) {
      std::fill(row + x0, row + x1, colour);
    } else if (sa != 0) {
      for (int x = x0; x < x1; ++x) row[x] = over(colour, sa, row[x]) | keep;
    }
  } else {
    std::fill(row + x0, row + x1, colour | 0xff000000u);
  }
}

// Takes 64-bit coordinates so that callers can test them before narrowing to int.
inline bool inside(int64_t x, int64_t y) { return x >= 0 && y >= 0 && x < st.w && y < st.h; }

// The target's rectangle that a rectangle covers; false when none.
bool clipRect(int64_t x, int64_t y, int64_t w, int64_t h, int* x0, int* y0, int* x1, int* y1) {
  if (!st.active || w <= 0 || h <= 0) return false;
  // The result is half-open. On a target 100 wide, x = -3 with w = 10 becomes 0 to 7, seven
  // pixels. The outputs are set only when the function returns true, and they fit an int because
  // they lie within the target.
  int64_t a = std::max<int64_t>(x, 0), b = std::max<int64_t>(y, 0);
  int64_t c = std::min<int64_t>(x + w, st.w), d = std::min<int64_t>(y + h, st.h);
  if (a >= c || b >= d) return false;
  *x0 = static_cast<int>(a);
  *y0 = static_cast<int>(b);
  *x1 = static_cast<int>(c);
  *y1 = static_cast<int>(d);
  return true;
}

// Lets Cairo work out which pixels of the bounding box a path covers (no
// smoothing), then writes those pixels by the mode.
template <class Path>
void coverPath(int64_t bx, int64_t by, int64_t bw, int64_t bh, Colour colour, bool outline, Path path) {
  int x0, y0, x1, y1;
  if (!clipRect(bx, by, bw, bh, &x0, &y0, &x1, &y1)) return;
  // The mask is only as large as the clipped box, so a huge shape costs no more memory than the
  // target's own area needs.
  int cw = x1 - x0, ch = y1 - y0;
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, cw, ch);
  cairo_t* cr = cairo_create(mask);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  // Lets the path be given in target coordinates although the mask starts at (x0, y0).
  cairo_translate(cr, -x0, -y0);
  path(cr);
  if (outline) {
    cairo_set_line_width(cr, 1.0);
    cairo_stroke(cr);
  } else {
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  // Cairo may still hold pending drawing; the flush must come before the bytes are read directly.
  cairo_surface_flush(mask);
  const unsigned char* data = cairo_image_surface_get_data(mask);
  // Mask rows can be padded, so rows are stepped by the stride and not by cw.
  int stride = cairo_image_surface_get_stride(mask);
  for (int y = 0; y < ch; ++y) {
    const unsigned char* row = data + static_cast<size_t>(y) * stride;
    // Joins neighbouring covered pixels into one span. Each pixel is written once, which matters
    // when blending, as a second write would lay the colour on twice.
    for (int x = 0; x < cw;) {
      if (row[x] < 128) {
        ++x;
        continue;
      }
      int end = x + 1;
      while (end < cw && row[end] >= 128) ++end;
      fillSpan(y0 + y, x0 + x, x0 + end, colour);
      x = end;
    }
  }
  cairo_surface_destroy(mask);
}

void ellipsePath(cairo_t* cr, double cx, double cy, double rx, double ry) {
  // The scaling turns a unit circle into the ellipse and is undone before the caller strokes.
  // Otherwise the one-pixel pen would be stretched too; the path itself keeps its shape.
  cairo_save(cr);
  cairo_translate(cr, cx, cy);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
}

void roundRectPath(cairo_t* cr, double x, double y, double w, double h, double rx, double ry) {
  // Adds a quarter ellipse around (cx, cy). cairo_arc first draws a line from the current point to
  // the arc's start, so calling this for the corners in clockwise order also makes the straight
  // sides.
  auto corner = [&](double cx, double cy, double a0, double a1) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, a0, a1);
    cairo_restore(cr);
  };
  cairo_new_sub_path(cr);
  corner(x + w - rx, y + ry, -M_PI / 2, 0);
  corner(x + w - rx, y + h - ry, 0, M_PI / 2);
  corner(x + rx, y + h - ry, M_PI / 2, M_PI);
  corner(x + rx, y + ry, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// ---- targets ---------------------------------------------------------------------

int64_t widgetSide(GtkWidget* g, bool width) {
  if (!g) return 0;
  int a = width ? gtk_widget_get_allocated_width(g) : gtk_widget_get_allocated_height(g);
  // GTK reports 1 for a widget that has not been laid out, so such a size is not believed and the
  // requested size is used instead.
  if (a > 1) return a;
  for (GtkWidget* w = g; w; w = gtk_widget_get_parent(w)) {
    int rw = -1, rh = -1;
    gtk_widget_get_size_request(w, &rw, &rh);
    if ((width ? rw : rh) > 0) return width ? rw : rh;
    // Looks at the widget's own request and then its parent's, no further up.
    if (w != g) break;
  }
  return 0;
}

gboolean paintCanvas(GtkWidget*, cairo_t* cr, gpointer data) {
  // The signal data is the widget's number, not a pointer to the entry, so a number whose entry is
  // gone just finds nothing.
  auto it = backings.find(static_cast<int64_t>(reinterpret_cast<intptr_t>(data)));
  if (it != backings.end() && it->second.surface) {
    cairo_set_source_surface(cr, it->second.surface, 0, 0);
    // Replaces what is below, alpha included, instead of blending over it.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
  }
  // FALSE lets GTK go on with the other draw handlers.
  return FALSE;
}

void dropBacking(GtkWidget*, gpointer data) {
  auto it = backings.find(static_cast<int64_t>(reinterpret_cast<intptr_t>(data)));
  // Normal when setWidgetImage has already dropped the pixels: the destroy handler stays connected
  // and runs again later.
  if (it == backings.end()) return;
  // An open drawing on this image must end before the image is freed, as st.px points into it.
  // stopDrawing is not used here because it would try to show the pixels on the widget.
  if (st.active && st.image == it->second.image) {
    st.active = false;
    st.px = nullptr;
  }
  freeImage(it->second.image);
  if (it->second.surface) cairo_surface_destroy(it->second.surface);
  backings.erase(it);
}

// The widget's own pixels, made (or remade at a new size) as needed.
int64_t backingFor(int64_t widget, bool canvas) {
  GtkWidget* g = widgetHandle(widget);
  if (!g || (canvas ? !GTK_IS_DRAWING_AREA(g) : !GTK_IS_IMAGE(g))) return 0;
  auto it = backings.find(widget);
  int64_t w = widgetSide(g, true), h = widgetSide(g, false);
  if (it != backings.end()) {
    int64_t img = it->second.image;
    // An image widget keeps the size it was first given. A canvas is remade only when its size is
    // known and differs from its image's.
    if (!canvas || w < 1 || h < 1 || (imageWidth(img) == w && imageHeight(img) == h)) return img;
    // A canvas that changed size keeps what fits of its picture.
    int64_t fresh = createImage(w, h, 32, RGBA(255, 255, 255));
    if (!fresh) return img;
    // The copy goes through the ordinary drawing calls, which work on the shared state, so the
    // caller's state is put aside. Clearing it also keeps the nested startDrawing from ending a
    // drawing that is not its own.
    State saved = st;
    st = State{};
    if (startDrawing(imageOutput(fresh))) {
      // Copies the old pixels with their alpha unchanged.
      drawingMode(DM_ALL_CHANNELS);
      drawImageAt(img, 0, 0);
      stopDrawing();
    }
    st = std::move(saved);
    freeImage(img);
    it->second.image = fresh;
    return fresh;
  }
  // Without a size there is nothing to allocate; startDrawing then returns false, and a later call
  // can try again.
  if (w < 1 || h < 1) return 0;
  int64_t img = createImage(w, h, 32, canvas ? RGBA(255, 255, 255) : 0);
  if (!img) return 0;
  backings[widget].image = img;
  gpointer key = reinterpret_cast<gpointer>(static_cast<intptr_t>(widget));
  // Connected once, when the entry is made; a resize only swaps the image, so the handlers stay
  // valid. An image widget needs no draw handler because GTK paints it.
  if (canvas) g_signal_connect(g, "draw", G_CALLBACK(paintCanvas), key);
  g_signal_connect(g, "destroy", G_CALLBACK(dropBacking), key);
  return img;
}

void showBacking(int64_t widget) {
  auto it = backings.find(widget);
  GtkWidget* g = widgetHandle(widget);
  if (it == backings.end() || !g) return;
  cairo_surface_t* s = imageSurface(it->second.image);
  if (GTK_IS_IMAGE(g)) {
    gtk_image_set_from_surface(GTK_IMAGE(g), s);
    // The image widget holds its own reference, so this one is given up.
    cairo_surface_destroy(s);
  } else {
    if (it->second.surface) cairo_surface_destroy(it->second.surface);
    // paintCanvas paints from this copy, so a drawing in progress is not seen on the canvas until
    // stopDrawing replaces it.
    it->second.surface = s;
    gtk_widget_queue_draw(g);
  }
}

}  // namespace

// ---- drawing state -------------------------------------------------------------------

bool startDrawing(DrawTarget target) {
  // Must come before the target is looked up: ending the old drawing shows its widget, and
  // backingFor may replace and free the image that drawing was using.
  if (st.active) stopDrawing();
  int64_t image = 0;
  switch (target.kind) {
    case DrawTarget::IMAGE:
      image = isImage(target.id) ? target.id : 0;
      break;
    case DrawTarget::CANVAS:
      image = toolkitReady() ? backingFor(target.id, true) : 0;
      break;
    case DrawTarget::IMAGE_WIDGET:
      image = toolkitReady() ? backingFor(target.id, false) : 0;
      break;
    case DrawTarget::NONE:
      break;
  }
  // Reset even when the target is invalid, so that every later drawing call finds no active
  // target.
  st = State{};
  gradientTable.clear();
  if (!image) return false;
  st.active = true;
  st.target = target;
  st.image = image;
  // Valid only as long as the image lives; dropBacking and setWidgetImage therefore end a drawing
  // on an image before freeing it.
  st.px = imagePixels(image);
  st.w = static_cast<int>(imageWidth(image));
  st.h = static_cast<int>(imageHeight(image));
  st.opaque = imageDepth(image) == 24;
  return true;
}

void stopDrawing() {
  if (!st.active) return;
  // Copied first, because the reset clears the target that showBacking needs.
  DrawTarget t = st.target;
  st = State{};
  if (t.kind == DrawTarget::CANVAS || t.kind == DrawTarget::IMAGE_WIDGET) showBacking(t.id);
}

bool drawing() { return st.active; }
int64_t outputWidth() { return st.active ? st.w : 0; }
int64_t outputHeight() { return st.active ? st.h : 0; }
// This and the other settings last for one drawing: startDrawing resets them, so they have to be
// set after it.
void drawingMode(int64_t mode) { st.mode = mode; }
int64_t currentDrawingMode() { return st.mode; }
void drawingFont(int64_t font) { st.font = font; }
void customFilter(PixelFilter filter) { st.filter = std::move(filter); }
void gradientColours(Colour from, Colour to) {
  st.from = from;
  st.to = to;
  gradientTable.clear();
}
void linearGradient(double x1, double y1, double x2, double y2) {
  st.gx1 = x1;
  st.gy1 = y1;
  st.gx2 = x2;
  st.gy2 = y2;
}

// ---- shapes ----------------------------------------------------------------------------

void drawPlot(int64_t x, int64_t y, Colour colour) {
  if (!st.active || !inside(x, y)) return;
  write(static_cast<int>(x), static_cast<int>(y), sourceAt(static_cast<int>(x), static_cast<int>(y), colour), 255);
}

Colour drawPoint(int64_t x, int64_t y) {
  if (!st.active || !inside(x, y)) return 0;
  return st.px[static_cast<size_t>(y) * st.w + x];
}

void drawBox(int64_t x, int64_t y, int64_t w, int64_t h, Colour colour) {
  if (!st.active || w <= 0 || h <= 0) return;
  if (st.mode & DM_OUTLINED) {
    // The sides leave out the rows of the top and bottom lines, so no corner is blended twice. A
    // box 5 x 4 at (0, 0) has lines at y = 0 and y = 3 and sides from y = 1 to 2. The tests on h
    // and w keep thin boxes from drawing the same line twice.
    drawLine(x, y, x + w - 1, y, colour);
    if (h > 1) drawLine(x, y + h - 1, x + w - 1, y + h - 1, colour);
    if (h > 2) {
      drawLine(x, y + 1, x, y + h - 2, colour);
      if (w > 1) drawLine(x + w - 1, y + 1, x + w - 1, y + h - 2, colour);
    }
    return;
  }
  int x0, y0, x1, y1;
  if (!clipRect(x, y, w, h, &x0, &y0, &x1, &y1)) return;
  for (int yy = y0; yy < y1; ++yy) fillSpan(yy, x0, x1, colour);
}

void drawRoundBox(int64_t x, int64_t y, int64_t w, int64_t h, int64_t rx, int64_t ry, Colour colour) {
  if (!st.active || w <= 0 || h <= 0) return;
  // A radius cannot pass half the side: for w = 10, rx = 20 becomes 5.
  double rxx = std::clamp<double>(static_cast<double>(rx), 0, w / 2.0);
  double ryy = std::clamp<double>(static_cast<double>(ry), 0, h / 2.0);
  if (rxx <= 0 || ryy <= 0) return drawBox(x, y, w, h, colour);
  bool outline = (st.mode & DM_OUTLINED) != 0;
  // Puts the one-pixel pen on pixel centres, inside the box. With x = 10 and w = 20 the path runs
  // from 10.5 to 29.5 and the pen covers pixels 10 to 29.
  double in = outline ? 0.5 : 0;
  coverPath(x, y, w, h, colour, outline, [&](cairo_t* cr) {
    roundRectPath(cr, static_cast<double>(x) + in, static_cast<double>(y) + in, static_cast<double>(w) - 2 * in,
                  static_cast<double>(h) - 2 * in, rxx, ryy);
  });
}

void drawEllipse(int64_t x, int64_t y, int64_t rx, int64_t ry, Colour colour) {
  if (!st.active || rx < 0 || ry < 0) return;
  bool outline = (st.mode & DM_OUTLINED) != 0;
  // Makes filled and outlined shapes equally large. For x = 10, rx = 3, the fill has radius 3.5
  // around 10.5; the outline has radius 3 plus half the pen. Both reach from 7 to 14, which is
  // pixels 7 to 13.
  double in = outline ? 0 : 0.5;
  coverPath(x - rx - 1, y - ry - 1, 2 * rx + 3, 2 * ry + 3, colour, outline, [&](cairo_t* cr) {
    ellipsePath(cr, static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5, static_cast<double>(rx) + in,
                static_cast<double>(ry) + in);
  });
}

void drawCircle(int64_t x, int64_t y, int64_t radius, Colour colour) { drawEllipse(x, y, radius, radius, colour); }

void drawLine(int64_t x1, int64_t y1, int64_t x2, int64_t y2, Colour colour) {
  if (!st.active) return;
  if (!inside(x1, y1) || !inside(x2, y2)) {
    // Cut the segment to the target (one pixel of margin) so that far-away
    // ends cost nothing.
    double t0 = 0, t1 = 1, dx = static_cast<double>(x2 - x1), dy = static_cast<double>(y2 - y1);
    // Narrows the kept part t0..t1 of the segment by one edge: a negative p means the line enters
    // there, a positive one that it leaves. It returns false when nothing remains; a line parallel
    // to the edge stays if it is on the inner side.
    auto edge = [&](double p, double q) {
      if (p == 0) return q >= 0;
      double r = q / p;
      if (p < 0) {
        if (r > t1) return false;
        t0 = std::max(t0, r);
      } else {
        if (r < t0) return false;
        t1 = std::min(t1, r);
      }
      return true;
    };
    double lo = -1, hix = st.w, hiy = st.h;
    if (!edge(-dx, static_cast<double>(x1) - lo) || !edge(dx, hix - static_cast<double>(x1)) ||
        !edge(-dy, static_cast<double>(y1) - lo) || !edge(dy, hiy - static_cast<double>(y1)))
      return;
    // All four values are worked out before x1 and y1 change. On a target 50 wide, a line from
    // (-100, 5) to (100, 5) gets t0 = 0.495 and t1 = 0.75, so it runs from x = -1 to x = 50.
    int64_t nx1 = std::llround(static_cast<double>(x1) + t0 * dx), ny1 = std::llround(static_cast<double>(y1) + t0 * dy);
    int64_t nx2 = std::llround(static_cast<double>(x1) + t1 * dx), ny2 = std::llround(static_cast<double>(y1) + t1 * dy);
    x1 = nx1;
    y1 = ny1;
    x2 = nx2;
    y2 = ny2;
  }
  // Steps in whole numbers, with err telling which axis is due; both can move in one pass. From
  // (0, 0) to (3, 1), err starts at 2 and the pixels are (0, 0), (1, 0), (2, 1), (3, 1).
  int64_t dx = std::llabs(x2 - x1), dy = -std::llabs(y2 - y1);
  int64_t sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1, err = dx + dy;
  for (;;) {
    // Still needed after the cut, since the ends may lie in the margin.
    if (inside(x1, y1))
      write(static_cast<int>(x1), static_cast<int>(y1), sourceAt(static_cast<int>(x1), static_cast<int>(y1), colour),
            255);
    // Tested after the write, so the last pixel is drawn and a line of one point works.
    if (x1 == x2 && y1 == y2) break;
    int64_t e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x1 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y1 += sy;
    }
  }
}

void fillArea(int64_t x, int64_t y, Colour outline, Colour colour) {
  if (!st.active || !inside(x, y)) return;
  // Alpha is left out of the comparison, so the rim is found whatever its alpha.
  const Colour rim = outline & 0xffffffu;
  const int w = st.w, h = st.h;
  // Which pixels belong to the area is settled before any is written, on a
  // map of one byte per pixel: the fill cannot run in circles.
  std::vector<unsigned char> seen(static_cast<size_t>(w) * h, 0);
  auto open = [&](int xx, int yy) {
    size_t i = static_cast<size_t>(yy) * w + xx;
    return !seen[i] && (st.px[i] & 0xffffffu) != rim;
  };
  std::vector<std::pair<int, int>> stack;
  stack.emplace_back(static_cast<int>(x), static_cast<int>(y));
  std::vector<std::pair<int, int>> runs;  // (row, x0..x1) written afterwards
  std::vector<int> runEnds;
  while (!stack.empty()) {
    auto [sx, sy] = stack.back();
    stack.pop_back();
    // A waiting pixel may have been taken by another run since it was pushed. This also ends the
    // fill at once if the starting pixel has the rim's colour.
    if (!open(sx, sy)) continue;
    int l = sx, r = sx;
    while (l > 0 && open(l - 1, sy)) --l;
    while (r < w - 1 && open(r + 1, sy)) ++r;
    for (int i = l; i <= r; ++i) seen[static_cast<size_t>(sy) * w + i] = 1;
    runs.emplace_back(sy, l);
    runEnds.push_back(r);
    for (int ny : {sy - 1, sy + 1}) {
      if (ny < 0 || ny >= h) continue;
      bool inRun = false;
      // Pushes only the first pixel of each open stretch; the run found from it covers the rest.
      // Under a run from 2 to 8, stretches 2 to 4 and 6 to 8 push 2 and 6.
      for (int i = l; i <= r; ++i) {
        bool o = open(i, ny);
        if (o && !inRun) stack.emplace_back(i, ny);
        inRun = o;
      }
    }
  }
  // The two lists go in step, one entry per run. Runs never overlap, so blending touches each
  // pixel once; the + 1 turns the last pixel into fillSpan's open end.
  for (size_t k = 0; k < runs.size(); ++k) {
    int yy = runs[k].first;
    fillSpan(yy, runs[k].second, runEnds[k] + 1, colour);
  }
}

void drawImageAt(int64_t image, int64_t x, int64_t y, int64_t w, int64_t h) {
  if (!st.active || !isImage(image)) return;
  int64_t src = image;
  bool own = false;
  int64_t sw = imageWidth(image), sh = imageHeight(image);
  // Drawing an image onto itself also takes the copy, even at the same size; otherwise pixels
  // already overwritten could be read as source.
  if ((w != -1 && w != sw) || (h != -1 && h != sh) || image == st.image) {
    int64_t tw = w == -1 ? sw : w, th = h == -1 ? sh : h;
    if (tw < 1 || th < 1) return;
    src = scaledImage(image, tw, th, RESIZE_SMOOTH);
    own = true;
    if (!src) return;
    sw = tw;
    sh = th;
  }
  int x0, y0, x1, y1;
  if (clipRect(x, y, sw, sh, &x0, &y0, &x1, &y1)) {
    const Colour* s = imagePixels(src);
    const bool custom = (st.mode & DM_CUSTOM) && st.filter;
    const bool blend = !custom && (st.mode & DM_ALPHA_BLEND);
    for (int yy = y0; yy < y1; ++yy) {
      // Shifted so that target coordinates index the source row: with x = -3, target column 0
      // reads source column 3.
      const Colour* row = s + static_cast<size_t>(yy - y) * sw - x;
      Colour* d = st.px + static_cast<size_t>(yy) * st.w;
      for (int xx = x0; xx < x1; ++xx) {
        Colour c = row[xx];
        // The gradient mode has no effect here, as the source is the image's own pixel.
        Colour r = custom ? st.filter(xx, yy, c, d[xx]) : blend ? over(c, static_cast<unsigned>(Alpha(c)), d[xx]) : c;
        d[xx] = st.opaque ? (r | 0xff000000u) : r;
      }
    }
  }
  if (own) freeImage(src);
}

// ---- showing -------------------------------------------------------------------------------

cairo_surface_t* imageSurface(int64_t image) {
  const Colour* s = imagePixels(image);
  if (!s) return nullptr;
  int w = static_cast<int>(imageWidth(image)), h = static_cast<int>(imageHeight(image));
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  unsigned char* data = cairo_image_surface_get_data(out);
  int stride = cairo_image_surface_get_stride(out);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < w; ++x) {
      Colour c = s[static_cast<size_t>(y) * w + x];
      unsigned a = static_cast<unsigned>(Alpha(c));
      // Premultiplies with rounding: red 200 at alpha 128 gives (25600 + 127) / 255 = 100.
      unsigned r = static_cast<unsigned>(div255(static_cast<unsigned>(Red(c)) * a));
      unsigned g = static_cast<unsigned>(div255(static_cast<unsigned>(Green(c)) * a));
      unsigned b = static_cast<unsigned>(div255(static_cast<unsigned>(Blue(c)) * a));
      row[x] = (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  // Tells Cairo that the pixels were changed behind its back.
  cairo_surface_mark_dirty(out);
  return out;
}

void setWidgetImage(int64_t widget, int64_t image) {
  GtkWidget* g = widgetHandle(widget);
  if (!g || !GTK_IS_IMAGE(g)) return;
  if (!isImage(image)) {
    dropBacking(g, reinterpret_cast<gpointer>(static_cast<intptr_t>(widget)));
    gtk_image_clear(GTK_IMAGE(g));
    return;
  }
  auto it = backings.find(widget);
  if (it != backings.end()) {
    // The state is cleared rather than stopped, because the pixels being drawn on are about to be
    // replaced and need not be shown.
    if (st.active && st.image == it->second.image) st = State{};
    freeImage(it->second.image);
    it->second.image = copyImage(image);
  } else {
    backings[widget].image = copyImage(image);
    g_signal_connect(g, "destroy", G_CALLBACK(dropBacking), reinterpret_cast<gpointer>(static_cast<intptr_t>(widget)));
  }
  showBacking(widget);
}

int64_t widgetPixels(int64_t widget) {
  auto it = backings.find(widget);
  return it == backings.end() ? 0 : it->second.image;
}
