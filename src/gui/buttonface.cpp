/*
 * Paints a button in two separate steps. The face is a stack of nested rounded boxes sharing one
 * running inset and radius, so their order matters: each covers the middle of the one before. The
 * label goes onto whatever target the caller has already opened, in two colours derived from the
 * state.
 */
#include "gui/buttonface.h"

#include <algorithm>
#include <cmath>

#include "gui/toolkit/draw.h"

namespace {

// Needed because shadeColour returns alpha 0.
constexpr Colour opaque(Colour c) { return c | 0xff000000u; }

}  // namespace

Colour shadeColour(Colour colour, int64_t delta) {
  auto ch = [&](int c) { return static_cast<int>(std::clamp<int64_t>(c + delta, 0, 255)); };
  return RGBA(ch(Red(colour)), ch(Green(colour)), ch(Blue(colour)), 0);
}

int64_t drawButtonFace(const ButtonFace& face, int64_t width, int64_t height, int64_t state) {
  if (width < 1 || height < 1) return 0;
  const int64_t W = 2 * width, H = 2 * height;
  const bool hover = state == IBS_HOVER;
  int64_t pic = createImage(W, H, 32, opaque(face.background));
  if (!pic) return 0;
  if (startDrawing(imageOutput(pic))) {
    // The box drawn next, shrinking inwards: `inset` from every side.
    int64_t inset = 0;
    // A radius of 5 becomes 9 on the doubled canvas; 0 stays 0.
    double r = std::max(0.0, 2.0 * face.radius - 1);
    auto box = [&](Colour c) {
      drawRoundBox(inset, inset, W - 2 * inset, H - 2 * inset, std::lround(r), std::lround(r), c);
    };
    if (face.softRim) {
      // Two nested boxes, the inner one darker.
      drawingMode(DM_ALPHA_BLEND);
      box(RGBA(0, 0, 0, 100));
      inset += 2, r = std::max(0.0, r - 1);
      box(RGBA(0, 0, 0, 200));
    }
    // Taken before the band moves the inset, so the gradient can still start at the band's outer
    // edge.
    const int64_t lineInset = inset;
    if (face.band) {
      drawingMode(DM_DEFAULT);
      box(opaque(hover ? face.bandHover : face.bandColour));
      // A band 3 wide moves the inset by 6 canvas pixels and cuts the radius equally, keeping the
      // corners concentric.
      inset += 2 * face.bandWidth, r = std::max(0.0, r - 2.0 * face.bandWidth);
    }
    drawingMode(DM_GRADIENT);
    Colour top = face.top, bottom = face.bottom;
    if (hover) top = shadeColour(top, 20), bottom = shadeColour(bottom, 20);
    gradientColours(opaque(top), opaque(bottom));
    const double from = static_cast<double>(face.gradientOverBand ? lineInset : inset);
    const double to = static_cast<double>(H) - from;
    // For a plain 100 x 30 face the line runs from (100, 0) to (115, 60).
    linearGradient(W / 2.0, from, W / 2.0 + (to - from) / 4, to);
    box(opaque(top));
    stopDrawing();
  }
  (void)resizeImage(pic, width, height, RESIZE_SMOOTH);
  return pic;
}

void buttonLabelColours(Colour textColour, int64_t shade, int64_t state, Colour* main, Colour* emboss) {
  *main = shadeColour(textColour, -10);
  *emboss = shadeColour(textColour, shade - 10);
  if (state == IBS_HOVER) *main = textColour, *emboss = shadeColour(textColour, shade);
  if (state == IBS_DISABLED) *main = shadeColour(textColour, 120), *emboss = shadeColour(textColour, 180);
}

void drawButtonLabel(int64_t x, int64_t y, std::string_view text, Colour textColour, int64_t shade, int64_t state) {
  Colour main = 0, emboss = 0;
  buttonLabelColours(textColour, shade, state, &main, &emboss);
  // Shifted before both draws, so text and emboss rise together.
  if (state == IBS_HOVER) y -= 1;
  drawingMode(DM_TRANSPARENT);
  // White disabled text clamps to 255 in both colours, so no emboss is drawn.
  if (main != emboss) (void)drawText(x + 1, y + 1, text, opaque(emboss));
  (void)drawText(x, y, text, opaque(main));
}
