// Ring and pie charts: one slice at a time drawn into an image of its own
// (at twice the size, then scaled down for smooth edges), and a chart that
// turns a list of values into shares of one ring.
//
// GUI thread only (images and fonts live in the toolkit's tables); no display
// is needed, so it runs offscreen too.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/toolkit/image.h"

// A slice of the ring between radius and innerRadius (0: a pie slice) from
// startAngle to endAngle (degrees, 0 at the top, clockwise; the two may come
// in either order), filled with colour when fill is 1, with an optional label
// in textColour. A new 32-bit image of 2 x radius square; 0 when it cannot be
// made.
int64_t drawPieSlice(double radius, double innerRadius, double startAngle, double endAngle, Colour colour,
                     const std::string& text, Colour textColour, int64_t fill);

// The label font's size for a slice of that radius: a quarter of it, at least 14.
int64_t pieLabelFontSize(double radius);
// Where a label of textW x textH goes in an image of imageSide square when
// the slice's fill point is (fx, fy): left of the point by a third of its
// width and above it by half its height, kept inside the image.
void pieLabelPlace(int64_t fx, int64_t fy, int64_t textW, int64_t textH, int64_t imageSide, int64_t* x, int64_t* y);

// Called after a slice's outline is drawn and before it is filled, with the
// slice's (doubled) image and fill point; tests open the outline with it.
using PieSliceOutlineHook = std::function<void(int64_t image, int64_t fillX, int64_t fillY)>;
void setPieSliceOutlineHook(PieSliceOutlineHook hook);

struct chartSegment {
  double value = 0;
  Colour colour = 0;
  double share = 0;  // percent of the sum, set by chartRender
};

struct chartRecord {
  std::vector<chartSegment> segments;
  double holeSize = 0;
  int64_t image = 0;
  Colour backColour = 0;
  int64_t labelMode = 0;
  std::string labelPrefix, labelSuffix;
};

// The colour value that chartAddSegment reads as (254, 255, 255, 255).
inline constexpr int64_t CHART_NEAR_WHITE = -1;

// holeSize: the hole's diameter in percent of the chart's; 0, a negative
// value or one above 95 gives a full pie. backColour 0 leaves the image
// transparent under the slices.
std::unique_ptr<chartRecord> chartCreate(Colour backColour, double holeSize);
// A value of 0 or below adds nothing. 0.
int64_t chartAddSegment(chartRecord* chart, double value, int64_t colour);
// The chart drawn into a new width x height image (the ring in its top-left
// square), kept as the chart's image; 0 when the chart has no segment.
int64_t chartRender(chartRecord* chart, int64_t width, int64_t height);
// Frees the chart's image and the record. 0.
int64_t chartFree(std::unique_ptr<chartRecord>& chart);
