#include "core/dpiscale.h"

#include <atomic>
#include <cctype>
#include <cmath>

#include "core/programs.h"

namespace {
std::atomic<float> cachedScale{0.0f};
}

float dpiScaleFromXdpyinfo(std::string_view output) {
  // Only the resolution line counts: the screen's "dimensions" line before it
  // has the same form, in pixels.
  size_t line = output.find("resolution");
  if (line == std::string_view::npos) return 0.0f;
  output = output.substr(line);
  output = output.substr(0, output.find('\n'));
  // The first blank, digits, "x", digits, blank: the horizontal resolution is the first number.
  for (size_t i = 0; i + 1 < output.size(); ++i) {
    if (!std::isspace(static_cast<unsigned char>(output[i]))) continue;
    size_t j = i + 1;
    int64_t dpi = 0;
    size_t digits = 0;
    while (j < output.size() && std::isdigit(static_cast<unsigned char>(output[j])) && digits < 9) {
      dpi = dpi * 10 + (output[j++] - '0');
      ++digits;
    }
    if (digits == 0 || j >= output.size() || output[j] != 'x') continue;
    size_t k = j + 1, second = 0;
    while (k < output.size() && std::isdigit(static_cast<unsigned char>(output[k]))) ++k, ++second;
    if (second == 0 || k >= output.size() || !std::isspace(static_cast<unsigned char>(output[k]))) continue;
    return dpi > 0 ? static_cast<float>(dpi) / 96.0f : 0.0f;
  }
  return 0.0f;
}

float GetDpiScale() {
  float s = cachedScale.load();
  if (s != 0.0f) return s;
  // 1.0 first, so that a failure below leaves 1.0 and xdpyinfo runs once only.
  cachedScale = 1.0f;
  std::string out = RunProgramOutputArgv("xdpyinfo", {}, "", "\n");
  float found = dpiScaleFromXdpyinfo(out);
  if (found > 0.0f) cachedScale = found;
  return cachedScale.load();
}

void setDpiScaleForTest(float scale) { cachedScale = scale; }

int64_t scaleValue(int64_t value, float scale) {
  return static_cast<int64_t>(std::lround(static_cast<double>(value) * static_cast<double>(scale)));
}

int64_t mirrorX(int64_t innerWidth, int64_t x, int64_t width) { return innerWidth - x - width; }
