// Drawing onto one target at a time: an image, a canvas or an image widget.
// Every write goes straight into the target's pixels by the drawing mode, so
// the result is exact; Cairo and Pango only tell which pixels a shape or a
// glyph covers (shapes without smoothing, text smoothed). A canvas or image
// widget shows its pixels anew when the drawing ends.
//
// GUI thread only. Image targets need no display.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "gui/toolkit/image.h"

typedef struct _cairo_surface cairo_surface_t;

// Drawing modes, combined with |.
enum DrawMode : int64_t {
  DM_DEFAULT = 0,         // writes the colour's red, green and blue, opaque
  DM_TRANSPARENT = 1,     // text without its back box; the glyphs' coverage is the alpha
  DM_OUTLINED = 4,        // boxes, circles and ellipses as outlines
  DM_ALPHA_BLEND = 8,     // puts the colour over the target by its alpha
  DM_ALL_CHANNELS = 16,   // writes all four channels as given
  DM_GRADIENT = 32,       // the colour comes from the gradient (written opaque)
  DM_CUSTOM = 64,         // the custom filter decides each covered pixel
};

// (x, y, source, target) -> the colour written, called once per covered pixel.
using PixelFilter = std::function<Colour(int64_t x, int64_t y, Colour source, Colour target)>;

// Where drawing goes. Start it with startDrawing; an invalid target makes
// startDrawing return false and every drawing call a no-op.
struct DrawTarget {
  enum Kind { NONE, IMAGE, CANVAS, IMAGE_WIDGET } kind = NONE;
  int64_t id = 0;
};
inline DrawTarget imageOutput(int64_t image) { return {DrawTarget::IMAGE, image}; }
inline DrawTarget canvasOutput(int64_t widget) { return {DrawTarget::CANVAS, widget}; }
inline DrawTarget imageWidgetOutput(int64_t widget) { return {DrawTarget::IMAGE_WIDGET, widget}; }

// Starts drawing on the target: mode DM_DEFAULT, no font (the toolkit's
// default face), no filter, a gradient from black to white. A drawing that
// is still open is ended first.
bool startDrawing(DrawTarget target);
// Ends the drawing; a canvas or image widget shows its pixels anew.
void stopDrawing();
bool drawing();

int64_t outputWidth();
int64_t outputHeight();

void drawingMode(int64_t mode);
int64_t currentDrawingMode();
// A font from loadFont (toolkit.h); 0 for the default face.
void drawingFont(int64_t font);
void customFilter(PixelFilter filter);
// A linear gradient along the vector from (x1, y1) to (x2, y2): `from` at the
// start, `to` at the end, each held beyond its end.
void gradientColours(Colour from, Colour to);
void linearGradient(double x1, double y1, double x2, double y2);

// Shapes. Everything clips to the target; negative sizes draw nothing.
void drawPlot(int64_t x, int64_t y, Colour colour);
Colour drawPoint(int64_t x, int64_t y);  // the target's pixel; 0 outside
void drawBox(int64_t x, int64_t y, int64_t w, int64_t h, Colour colour);
void drawRoundBox(int64_t x, int64_t y, int64_t w, int64_t h, int64_t rx, int64_t ry, Colour colour);
void drawLine(int64_t x1, int64_t y1, int64_t x2, int64_t y2, Colour colour);  // both ends drawn
void drawCircle(int64_t x, int64_t y, int64_t radius, Colour colour);
void drawEllipse(int64_t x, int64_t y, int64_t rx, int64_t ry, Colour colour);
// Fills the 4-connected area around (x, y) up to pixels of the outline's
// red, green and blue. Never spills over the image's edge; always ends.
void fillArea(int64_t x, int64_t y, Colour outline, Colour colour);
// The image at (x, y), scaled (bilinear) to w x h first when either is not
// -1. Default and all-channels modes copy its pixels, alpha blend lays them
// over the target, a custom filter gets the image pixel as its source.
void drawImageAt(int64_t image, int64_t x, int64_t y, int64_t w = -1, int64_t h = -1);

// Plain text (never markup) in the drawing font: `front` for the glyphs and,
// unless the mode is transparent, `back` for the box the text takes. Returns
// the x right of the text.
int64_t drawText(int64_t x, int64_t y, std::string_view text, Colour front, Colour back = 0);
int64_t textWidth(std::string_view text);
int64_t textHeight(std::string_view text);

// Writes `text` from (x, y) in lines no wider than `width` (wrapTextLines in
// wrap.h), transparently; when `shadow` differs from `colour` each line is
// first written in `shadow` one pixel right and down. The line height is the
// height of "gH#|". Returns the y below the last line.
int64_t DrawWrappedText(int64_t x, int64_t y, std::string_view text, int64_t width, Colour colour, Colour shadow);
inline int64_t WrapTextToWidth(int64_t x, int64_t y, std::string_view text, int64_t width, Colour colour,
                               Colour shadow) {
  return DrawWrappedText(x, y, text, width, colour, shadow);
}

// ---- showing ------------------------------------------------------------------

// A new Cairo surface (premultiplied, as Cairo wants) with the image's pixels;
// nullptr for a missing image. The caller destroys it.
cairo_surface_t* imageSurface(int64_t image);
// Shows the image on an image widget (the widget keeps a copy, which drawing
// on the widget then changes). 0 also clears it.
void setWidgetImage(int64_t widget, int64_t image);
// The pixels an image widget or canvas shows (its own image); 0 when none yet.
int64_t widgetPixels(int64_t widget);
