// Ring charts and pie slices drawn offscreen: where each share lands, the
// hole, the corner the ring keeps to, the slice's own edge cases and a fill
// that keeps leaking.
#include "gui/chart.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"

namespace {

constexpr Colour kChartBack = RGBA(240, 240, 240, 255);
constexpr Colour kChartGreen = RGBA(69, 139, 0, 255);
constexpr Colour kChartGrey = RGBA(187, 187, 187, 255);
constexpr Colour kChartRed = RGBA(208, 21, 0, 255);

// A chart that is freed at the end of the test.
struct ChartOwner {
  std::unique_ptr<chartRecord> chart;
  ChartOwner(Colour back, double hole) : chart(chartCreate(back, hole)) {}
  ~ChartOwner() { (void)chartFree(chart); }
};

// The pixel at angle a (0 at the top, clockwise) and distance r from (cx, cy).
Colour chartPixelAt(int64_t image, double cx, double cy, double a, double r) {
  const double rad = (a - 90.0) * 3.14159265358979323846 / 180.0;
  return imagePoint(image, std::lround(cx + std::cos(rad) * r), std::lround(cy + std::sin(rad) * r));
}

std::string chartHex(Colour c) {
  char b[16];
  snprintf(b, sizeof b, "%08x", c);
  return b;
}

TEST(Chart, SharesLandAtTheirAngles) {
  ChartOwner c(kChartBack, 50);
  for (double v : {1.0, 1.0, 2.0}) ASSERT_EQ(chartAddSegment(c.chart.get(), v, kChartGreen), 0);
  c.chart->segments[1].colour = kChartGrey;
  c.chart->segments[2].colour = kChartRed;
  const int64_t image = chartRender(c.chart.get(), 200, 200);
  ASSERT_NE(image, 0);
  EXPECT_EQ(c.chart->image, image);
  EXPECT_DOUBLE_EQ(c.chart->segments[0].share, 25);
  EXPECT_DOUBLE_EQ(c.chart->segments[1].share, 25);
  EXPECT_DOUBLE_EQ(c.chart->segments[2].share, 50);
  EXPECT_EQ(chartHex(chartPixelAt(image, 100, 100, 45, 75)), chartHex(kChartGreen));
  EXPECT_EQ(chartHex(chartPixelAt(image, 100, 100, 135, 75)), chartHex(kChartGrey));
  EXPECT_EQ(chartHex(chartPixelAt(image, 100, 100, 270, 75)), chartHex(kChartRed));
  // The hole (half the diameter) and the corners keep the back colour.
  EXPECT_EQ(chartHex(imagePoint(image, 100, 100)), chartHex(kChartBack));
  EXPECT_EQ(chartHex(chartPixelAt(image, 100, 100, 200, 40)), chartHex(kChartBack));
  EXPECT_EQ(chartHex(imagePoint(image, 2, 2)), chartHex(kChartBack));
}

TEST(Chart, OneSegmentFillsTheRingAndZeroAddsNothing) {
  ChartOwner c(kChartBack, 50);
  EXPECT_EQ(chartRender(c.chart.get(), 100, 100), 0);  // no segment yet
  EXPECT_EQ(c.chart->image, 0);
  ASSERT_EQ(chartAddSegment(c.chart.get(), 0.0, kChartGrey), 0);
  ASSERT_EQ(chartAddSegment(c.chart.get(), -3.0, kChartGrey), 0);
  EXPECT_TRUE(c.chart->segments.empty());
  ASSERT_EQ(chartAddSegment(c.chart.get(), 0.001, kChartRed), 0);
  const int64_t image = chartRender(c.chart.get(), 200, 200);
  ASSERT_NE(image, 0);
  for (double a = 0; a < 360; a += 15) EXPECT_EQ(chartHex(chartPixelAt(image, 100, 100, a, 75)), chartHex(kChartRed)) << a;
  EXPECT_EQ(chartHex(imagePoint(image, 100, 100)), chartHex(kChartBack));
}

TEST(Chart, NearWhiteStandsForMinusOne) {
  ChartOwner c(0, 50);
  ASSERT_EQ(chartAddSegment(c.chart.get(), 5, CHART_NEAR_WHITE), 0);
  const int64_t image = chartRender(c.chart.get(), 120, 120);
  ASSERT_NE(image, 0);
  EXPECT_EQ(chartHex(chartPixelAt(image, 60, 60, 90, 45)), chartHex(RGBA(254, 255, 255, 255)));
  // No back colour: the hole stays transparent.
  EXPECT_EQ(Alpha(imagePoint(image, 60, 60)), 0);
}

TEST(Chart, HoleSizes) {
  struct Case {
    double hole;
    double probeRadius;  // in a chart of radius 100
    bool ring;           // the probe shows the segment (else the back colour)
  };
  const Case cases[] = {
      {96, 0, true},   {-1, 0, true},   {0, 0, true},     {96, 50, true},
      {95, 90, false}, {95, 97, true},  {50, 45, false},  {50, 0, false},
  };
  for (const Case& k : cases) {
    ChartOwner c(kChartBack, k.hole);
    ASSERT_EQ(chartAddSegment(c.chart.get(), 1, kChartGreen), 0);
    const int64_t image = chartRender(c.chart.get(), 200, 200);
    ASSERT_NE(image, 0);
    EXPECT_EQ(chartHex(chartPixelAt(image, 100, 100, 135, k.probeRadius)), chartHex(k.ring ? kChartGreen : kChartBack))
        << "hole " << k.hole << " at radius " << k.probeRadius;
  }
}

TEST(Chart, TheRingKeepsToTheTopLeftSquare) {
  ChartOwner c(0, 50);
  ASSERT_EQ(chartAddSegment(c.chart.get(), 1, kChartGreen), 0);
  const int64_t image = chartRender(c.chart.get(), 200, 100);
  ASSERT_NE(image, 0);
  EXPECT_EQ(imageWidth(image), 200);
  EXPECT_EQ(imageHeight(image), 100);
  EXPECT_EQ(chartHex(chartPixelAt(image, 50, 50, 90, 37.5)), chartHex(kChartGreen));
  EXPECT_EQ(chartHex(chartPixelAt(image, 50, 50, 270, 37.5)), chartHex(kChartGreen));
  for (int64_t y = 0; y < 100; ++y)
    for (int64_t x = 100; x < 200; ++x) ASSERT_EQ(Alpha(imagePoint(image, x, y)), 0) << x << "," << y;
}

// The slice's own pixels as bytes.
std::vector<Colour> chartSlicePixels(int64_t image) {
  const Colour* p = imagePixels(image);
  return std::vector<Colour>(p, p + imageWidth(image) * imageHeight(image));
}

TEST(PieSlice, ReversedAnglesDrawTheSameSlice) {
  const int64_t a = drawPieSlice(40, 20, 30, 120, kChartRed, "", RGBA(255, 255, 255, 255), 1);
  const int64_t b = drawPieSlice(40, 20, 120, 30, kChartRed, "", RGBA(255, 255, 255, 255), 1);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  EXPECT_EQ(imageWidth(a), 80);
  EXPECT_EQ(imageHeight(a), 80);
  EXPECT_TRUE(chartSlicePixels(a) == chartSlicePixels(b));
  EXPECT_EQ(chartHex(chartPixelAt(a, 40, 40, 75, 30)), chartHex(kChartRed));
  EXPECT_EQ(Alpha(chartPixelAt(a, 40, 40, 200, 30)), 0);
  (void)freeImage(a);
  (void)freeImage(b);
}

// Counts the outline hook's calls for the time of a test.
struct ChartHookCount {
  int calls = 0;
  explicit ChartHookCount(std::function<void(int call, int64_t fx, int64_t fy)> also = {}) {
    setPieSliceOutlineHook([this, also](int64_t, int64_t fx, int64_t fy) {
      ++calls;
      if (also) also(calls, fx, fy);
    });
  }
  ~ChartHookCount() { setPieSliceOutlineHook({}); }
};

TEST(PieSlice, ANoughtDegreeSliceIsItsOutlineOnly) {
  ChartHookCount hook;
  const int64_t image = drawPieSlice(40, 10, 60, 60, kChartRed, "", RGBA(255, 255, 255, 255), 1);
  ASSERT_NE(image, 0);
  EXPECT_EQ(hook.calls, 1);  // not taken for a leak
  int64_t coloured = 0;
  for (Colour p : chartSlicePixels(image))
    if (Alpha(p) > 0) ++coloured;
  EXPECT_GT(coloured, 0);
  EXPECT_LT(coloured, 80);  // a radial line of 30 pixels, smoothed: no area
  (void)freeImage(image);
}

TEST(PieSlice, LabelFontAndPlace) {
  EXPECT_EQ(pieLabelFontSize(40), 14);
  EXPECT_EQ(pieLabelFontSize(20), 14);
  EXPECT_EQ(pieLabelFontSize(80), 20);
  EXPECT_EQ(pieLabelFontSize(99), 24);
  struct Case {
    int64_t fx, fy, w, h, side, x, y;
  };
  const Case cases[] = {
      {50, 50, 30, 10, 162, 40, 45},     // a third left, half up
      {150, 50, 30, 10, 162, 132, 45},   // would pass the right edge
      {50, 158, 30, 10, 162, 40, 152},   // would pass the bottom edge
      {5, 2, 30, 10, 162, 0, 0},         // would start above and left of the image
      {10, 10, 200, 200, 162, 0, 0},     // wider than the image: starts at its edge
  };
  for (const Case& k : cases) {
    int64_t x = -1, y = -1;
    pieLabelPlace(k.fx, k.fy, k.w, k.h, k.side, &x, &y);
    EXPECT_EQ(x, k.x) << k.fx << "," << k.fy;
    EXPECT_EQ(y, k.y) << k.fx << "," << k.fy;
  }
  // A labelled slice near the edge draws its text into the image.
  const int64_t image = drawPieSlice(40, 0, 80, 100, RGBA(0, 0, 160, 255), "100 %", RGBA(255, 255, 255, 255), 1);
  ASSERT_NE(image, 0);
  int64_t light = 0;
  for (Colour p : chartSlicePixels(image))
    if (Red(p) > 200 && Alpha(p) > 200) ++light;
  EXPECT_GT(light, 0);
  (void)freeImage(image);
}

// Opens the outline around the fill point up to the image's corner, so the
// fill runs out of the slice.
void chartOpenSeam(int64_t fx, int64_t fy) {
  const int64_t mode = currentDrawingMode();
  drawingMode(DM_ALL_CHANNELS);
  drawBox(0, 0, fx + 3, fy + 3, drawPoint(0, 0));
  drawingMode(mode);
}

TEST(PieSlice, ALeakIsDrawnAgainAsItsArc) {
  ChartHookCount hook([](int call, int64_t fx, int64_t fy) {
    if (call == 1) chartOpenSeam(fx, fy);
  });
  const int64_t image = drawPieSlice(40, 20, 90, 180, kChartRed, "", RGBA(255, 255, 255, 255), 1);
  ASSERT_NE(image, 0);
  EXPECT_EQ(hook.calls, 2);
  // The arc is there, the ring between the radii is not filled.
  EXPECT_GT(Alpha(chartPixelAt(image, 40, 40, 135, 39)), 0);
  EXPECT_EQ(Alpha(chartPixelAt(image, 40, 40, 135, 30)), 0);
  (void)freeImage(image);
}

TEST(PieSlice, ASecondLeakEndsTheRetries) {
  ChartHookCount hook([](int, int64_t fx, int64_t fy) { chartOpenSeam(fx, fy); });
  const int64_t image = drawPieSlice(40, 20, 90, 180, kChartRed, "", RGBA(255, 255, 255, 255), 1);
  ASSERT_NE(image, 0);
  EXPECT_EQ(hook.calls, 2);
  EXPECT_EQ(imageWidth(image), 80);
  (void)freeImage(image);
}

}  // namespace
