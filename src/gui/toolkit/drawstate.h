// The drawing state the toolkit's drawing files share: the target being
// drawn, how a covered pixel is written, and the text layout helpers.
// Private to src/gui/toolkit/draw*.cpp.
#pragma once

#include <pango/pangocairo.h>

#include <cstdint>
#include <string_view>

#include "gui/toolkit/draw.h"

namespace drawstate {

struct State {
  bool active = false;
  DrawTarget target;
  int64_t image = 0;
  int64_t mode = DM_DEFAULT;
  int64_t font = 0;
  PixelFilter filter;
  Colour from = RGBA(0, 0, 0), to = RGBA(255, 255, 255);
  double gx1 = 0, gy1 = 0, gx2 = 1, gy2 = 0;
  // The target's pixels while drawing.
  Colour* px = nullptr;
  int w = 0, h = 0;
  bool opaque = false;
};
inline State st;

// ---- pixel arithmetic ---------------------------------------------------------

inline int div255(unsigned v) { return static_cast<int>((v + 127) / 255); }

// `s` laid over `d` with alpha `sa` (straight colours on both sides).
inline Colour over(Colour s, unsigned sa, Colour d) {
  if (sa >= 255) return s | 0xff000000u;
  if (sa == 0) return d;
  unsigned da = static_cast<unsigned>(Alpha(d));
  if (da == 255) {
    // Over an opaque pixel: red and blue, then green, in 16-bit lanes; the
    // division by 255 rounds the same as the general case below.
    const uint32_t m = 0x00ff00ffu;
    uint32_t lo = (s & m) * sa + (d & m) * (255 - sa) + 0x00800080u;
    uint32_t hi = ((s >> 8) & 0xffu) * sa + ((d >> 8) & 0xffu) * (255 - sa) + 0x80u;
    lo = ((lo + ((lo >> 8) & m)) >> 8) & m;
    hi = ((hi + (hi >> 8)) >> 8) & 0xffu;
    return lo | (hi << 8) | 0xff000000u;
  }
  unsigned dw = da * (255 - sa);
  unsigned out = sa * 255 + dw;  // the result's alpha times 255
  auto ch = [&](int cs, int cd) {
    return static_cast<int>((static_cast<unsigned>(cs) * sa * 255 + static_cast<unsigned>(cd) * dw + out / 2) / out);
  };
  return RGBA(ch(Red(s), Red(d)), ch(Green(s), Green(d)), ch(Blue(s), Blue(d)), div255(out));
}

// Each of the four channels from `d` towards `s` by `cov` of 255.
inline Colour mix(Colour d, Colour s, unsigned cov) {
  if (cov >= 255) return s;
  auto ch = [&](int cd, int cs) { return cd + (cs - cd) * static_cast<int>(cov) / 255; };
  return RGBA(ch(Red(d), Red(s)), ch(Green(d), Green(s)), ch(Blue(d), Blue(s)), ch(Alpha(d), Alpha(s)));
}

// One covered pixel, written by the mode. `cov` is the coverage (255 full).
inline void write(int x, int y, Colour src, unsigned cov) {
  Colour& d = st.px[static_cast<size_t>(y) * st.w + x];
  Colour r;
  if ((st.mode & DM_CUSTOM) && st.filter)
    r = mix(d, st.filter(x, y, src, d), cov);
  else if (st.mode & DM_ALL_CHANNELS)
    r = mix(d, src, cov);
  else if (st.mode & DM_ALPHA_BLEND)
    r = over(src, static_cast<unsigned>(div255(static_cast<unsigned>(Alpha(src)) * cov)), d);
  else
    r = over(src, cov, d);  // opaque colour; partial coverage acts as its alpha
  if (st.opaque) r |= 0xff000000u;
  d = r;
}

// ---- text layout (drawtext.cpp) ----

PangoContext* textContext();
const PangoFontDescription* currentFace();
// One layout, reused: measuring is the hot path of line breaking.
PangoLayout* layoutFor(std::string_view text);
PangoRectangle logicalBox(std::string_view text);

}  // namespace drawstate
