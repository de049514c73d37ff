// The screen's scale factor and the arithmetic of scaled, mirrored layouts.
#pragma once
#include <cstdint>
#include <string_view>

// The screen's horizontal resolution over 96, asked once per process from
// `xdpyinfo` (run from an argument vector, no shell); 1.0 when it cannot be read.
float GetDpiScale();
// The factor read from xdpyinfo's output ("resolution:  192x192 dots per
// inch" gives 2.0); 0 when the text holds no resolution.
float dpiScaleFromXdpyinfo(std::string_view output);
// Tests set the cached factor (0 asks again on the next call).
void setDpiScaleForTest(float scale);

// A position or size in unscaled pixels times the factor, halves rounded away from 0.
int64_t scaleValue(int64_t value, float scale);
// The left edge of a widget mirrored for a right-to-left layout: the inner
// width minus x minus width.
int64_t mirrorX(int64_t innerWidth, int64_t x, int64_t width);

// What a window module keeps for each of its windows: the scaled widget
// creators take the factor and the mirroring from here.
struct ScaledLayout {
  int64_t font = 0;         // toolkit font number; 0 for the default font
  int64_t window = 0;       // stored by the window's code after openScaledWindow
  float scale = 0.0f;       // stored by openScaledWindow
  int64_t rightToLeft = 0;  // 1 mirrors horizontal positions
};
