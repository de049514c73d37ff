#include "gui/chart.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/log.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/toolkit.h"

namespace {

constexpr double kArcStepDegrees = 5.0;
constexpr double kPi = 3.14159265358979323846;

PieSliceOutlineHook& outlineHook() {
  static PieSliceOutlineHook hook;
  return hook;
}

struct SlicePoint {
  int64_t x, y;
};

// The point at angle a (0 at the top, clockwise) and distance r from the centre.
SlicePoint slicePoint(double centre, double a, double r) {
  const double rad = (a - 90.0) * kPi / 180.0;
  return {std::lround(centre + std::cos(rad) * r), std::lround(centre + std::sin(rad) * r)};
}

void sliceLine(SlicePoint from, SlicePoint to, Colour colour) { drawLine(from.x, from.y, to.x, to.y, colour); }

// A colour one step away from `colour` in red, green and blue, transparent:
// the background the flood fill can tell from the outline.
Colour nextToColour(Colour colour) {
  auto step = [](int c) { return c == 0 ? 1 : c - 1; };
  return RGBA(step(Red(colour)), step(Green(colour)), step(Blue(colour)), 0);
}

int64_t drawSlice(double radius, double innerRadius, double startAngle, double endAngle, Colour colour,
                  const std::string& text, Colour textColour, int64_t fill, bool isRetry) {
  int64_t font = 0;
  if (!text.empty()) font = loadFont("Arial", pieLabelFontSize(radius));  // 0: the default face
  if (endAngle < startAngle) std::swap(startAngle, endAngle);
  const double givenRadius = radius;
  radius *= 2;
  innerRadius *= 2;
  const double sideF = 2 * radius + 2;
  if (!(sideF >= 1) || sideF > 32768) return 0;
  const int64_t side = static_cast<int64_t>(sideF);
  const int64_t image = createImage(side, side, 32, 0);
  if (!image || !startDrawing(imageOutput(image))) {
    (void)freeImage(image);
    return 0;
  }
  const double centre = radius + 1;

  drawingMode(DM_ALL_CHANNELS);
  drawBox(0, 0, side, side, nextToColour(colour));

  drawingMode(DM_ALPHA_BLEND);
  // Outer arc forward, across to the inner arc, inner arc back, and closed:
  // every arc takes at least one step, so a slice of 0 degrees is a line.
  double a = startAngle;
  for (;;) {
    const double next = std::min(a + kArcStepDegrees, endAngle);
    sliceLine(slicePoint(centre, a, radius), slicePoint(centre, next, radius), colour);
    a = next;
    if (a >= endAngle) break;
  }
  sliceLine(slicePoint(centre, endAngle, radius), slicePoint(centre, endAngle, innerRadius), colour);
  a = endAngle;
  for (;;) {
    const double next = std::max(a - kArcStepDegrees, startAngle);
    sliceLine(slicePoint(centre, a, innerRadius), slicePoint(centre, next, innerRadius), colour);
    a = next;
    if (a <= startAngle) break;
  }
  sliceLine(slicePoint(centre, startAngle, innerRadius), slicePoint(centre, startAngle, radius), colour);

  const SlicePoint fillAt = slicePoint(centre, (startAngle + endAngle) / 2, (radius + innerRadius) / 2);
  if (outlineHook()) outlineHook()(image, fillAt.x, fillAt.y);
  const bool filled = endAngle != startAngle && fill == 1;
  if (filled) fillArea(fillAt.x, fillAt.y, colour, colour);
  // A fill that reached the corner ran out of the slice. A slice that was not
  // filled cannot have leaked, whatever its fill point shows.
  const bool leaked = filled && drawPoint(1, 1) == drawPoint(fillAt.x, fillAt.y);
  if (!leaked && !text.empty()) {
    drawingMode(DM_ALL_CHANNELS);
    drawingFont(font);
    int64_t x = 0, y = 0;
    pieLabelPlace(fillAt.x, fillAt.y, textWidth(text), textHeight(text), side, &x, &y);
    (void)drawText(x, y, text, textColour, colour);
  }
  stopDrawing();

  if (leaked && !isRetry) {
    // Drawn again as its outer arc alone, which has nothing to leak from.
    (void)freeImage(image);
    return drawSlice(givenRadius, givenRadius, startAngle, endAngle, colour, text, 0, 1, true);
  }
  // The retry leaked too (its fill point missed the arc): one more attempt
  // would draw the same again, so its image is taken as it is.
  if (leaked) VLOG(LL_WARN, "Pie slice fill leaked twice; the slice is drawn as it is");
  const int64_t out = std::max<int64_t>(1, std::lround(2 * givenRadius));
  (void)resizeImage(image, out, out, RESIZE_SMOOTH);
  return image;
}

}  // namespace

int64_t pieLabelFontSize(double radius) { return std::max<int64_t>(14, static_cast<int64_t>(radius / 4)); }

void pieLabelPlace(int64_t fx, int64_t fy, int64_t textW, int64_t textH, int64_t imageSide, int64_t* x, int64_t* y) {
  int64_t lx = fx - textW / 3, ly = fy - textH / 2;
  if (lx + textW > imageSide) lx = imageSide - textW;
  if (ly + textH > imageSide) ly = imageSide - textH;
  *x = std::max<int64_t>(0, lx);
  *y = std::max<int64_t>(0, ly);
}

void setPieSliceOutlineHook(PieSliceOutlineHook hook) { outlineHook() = std::move(hook); }

int64_t drawPieSlice(double radius, double innerRadius, double startAngle, double endAngle, Colour colour,
                     const std::string& text, Colour textColour, int64_t fill) {
  return drawSlice(radius, innerRadius, startAngle, endAngle, colour, text, textColour, fill, false);
}

std::unique_ptr<chartRecord> chartCreate(Colour backColour, double holeSize) {
  auto chart = std::make_unique<chartRecord>();
  chart->backColour = backColour;
  chart->holeSize = holeSize;
  return chart;
}

int64_t chartAddSegment(chartRecord* chart, double value, int64_t colour) {
  if (!chart || !(value > 0)) return 0;
  chartSegment s;
  s.value = value;
  s.colour = colour == CHART_NEAR_WHITE ? RGBA(254, 255, 255, 255) : static_cast<Colour>(colour);
  chart->segments.push_back(s);
  return 0;
}

int64_t chartRender(chartRecord* chart, int64_t width, int64_t height) {
  if (!chart || chart->segments.empty()) return 0;
  double sum = 0;
  for (const chartSegment& s : chart->segments) sum += s.value;
  for (chartSegment& s : chart->segments) s.share = s.value * 100 / sum;
  const double radius = std::min(width / 2.0, height / 2.0);
  const double hole = chart->holeSize;
  const double innerRadius = hole >= 0 && hole <= 95 ? radius * hole / 100 : 0;

  const int64_t image = createImage(width, height, 32, 0);
  if (!image) return 0;
  if (chart->backColour != 0 && startDrawing(imageOutput(image))) {
    drawingMode(DM_ALPHA_BLEND);
    drawBox(0, 0, width, height, chart->backColour);
    stopDrawing();
  }
  double start = 0;
  for (const chartSegment& s : chart->segments) {
    const double sweep = s.share * 3.6;
    const int64_t slice = drawPieSlice(radius, innerRadius, start, start + sweep, s.colour, "",
                                       RGBA(255, 255, 255, 255), 1);
    if (slice) {
      if (startDrawing(imageOutput(image))) {
        drawingMode(DM_ALPHA_BLEND);
        drawImageAt(slice, 0, 0);
        stopDrawing();
      }
      (void)freeImage(slice);
    }
    start += sweep;
  }
  // A chart drawn again keeps only its newest image.
  if (isImage(chart->image)) (void)freeImage(chart->image);
  chart->image = image;
  return image;
}

int64_t chartFree(std::unique_ptr<chartRecord>& chart) {
  if (chart && isImage(chart->image)) (void)freeImage(chart->image);
  chart.reset();
  return 0;
}
