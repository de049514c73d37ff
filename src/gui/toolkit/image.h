// Images the program draws into: numbered handles of straight (not
// premultiplied) 32-bit pixels with red in the lowest byte, then green, blue
// and alpha, the way the whole program packs its colours. Keeping the pixels
// straight is what makes point reads, exact writes and flood fills exact;
// Cairo only ever sees copies (coverage masks, shown surfaces).
//
// GUI thread only (the handles live in one unlocked table). None of it needs
// a display, so it runs offscreen too.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

using Colour = uint32_t;

constexpr Colour RGBA(int r, int g, int b, int a = 255) {
  return static_cast<Colour>((r & 0xff) | ((g & 0xff) << 8) | ((b & 0xff) << 16)) |
         (static_cast<Colour>(a & 0xff) << 24);
}
constexpr int Red(Colour c) { return static_cast<int>(c & 0xff); }
constexpr int Green(Colour c) { return static_cast<int>((c >> 8) & 0xff); }
constexpr int Blue(Colour c) { return static_cast<int>((c >> 16) & 0xff); }
constexpr int Alpha(Colour c) { return static_cast<int>(c >> 24); }

// A new image of w x h, every pixel `background`. depth 24 keeps every pixel
// opaque (alpha 255 whatever is written); 32 keeps the alpha as written.
// 0 for a size below 1 x 1, above 32768 either way, or another depth.
int64_t createImage(int64_t w, int64_t h, int64_t depth = 24, Colour background = 0);
int64_t copyImage(int64_t image);
// The part of the image inside the rectangle (clipped); 0 when nothing is left.
int64_t grabImage(int64_t image, int64_t x, int64_t y, int64_t w, int64_t h);

enum ResizeMode : int64_t { RESIZE_RAW = 0, RESIZE_SMOOTH = 1 };
// Raw takes the nearest pixel (values stay exact); smooth is bilinear,
// weighted by alpha so transparent pixels lend no colour. Returns 1, 0 (and
// the image unchanged) for a size below 1 x 1 or a missing image.
int64_t resizeImage(int64_t image, int64_t w, int64_t h, int64_t mode = RESIZE_SMOOTH);

// A new image: the image resized to w x h the same way; 0 where resizeImage fails.
int64_t scaledImage(int64_t image, int64_t w, int64_t h, int64_t mode = RESIZE_SMOOTH);

// One more owner of the image: freeImage then has to be called once more
// before the pixels go. Returns the image (0 for a missing one).
int64_t shareImage(int64_t image);
// Drops one owner; the last frees the pixels. Handles are never reused, so a
// handle that is already gone is simply ignored. Returns 0.
int64_t freeImage(int64_t image);

bool isImage(int64_t image);
int64_t imageWidth(int64_t image);
int64_t imageHeight(int64_t image);
int64_t imageDepth(int64_t image);
// Rows of imageWidth pixels, top row first; nullptr for a missing image.
// Valid until the image is resized or freed.
Colour* imagePixels(int64_t image);
// The pixel at (x, y); 0 outside the image.
Colour imagePoint(int64_t image, int64_t x, int64_t y);

// Decodes a PNG (libpng only; no other format is tried). Refused with a WARN
// line that names `what` and the reason, and 0: no PNG signature, a header
// above `maxSide` pixels either way (before any pixel memory is taken),
// broken or truncated data. The image is 32 bits. Pictures from outside keep
// the default limit; the program's own banner is wider.
int64_t decodePng(std::string_view bytes, std::string_view what, int64_t maxSide = 4096);
int64_t loadPngFile(const std::string& path);

// The left `width` columns of a PNG picture scaled smoothly to `height`, its
// proportions kept (width x height / its height, rounded down): the pixels of
// decodePng, scaledImage of the whole and grabImage of those columns, fewer
// when the scaled picture is narrower. Of an 8-bit RGB or RGBA picture only
// the source columns they need are decoded and scaled: a banner thousands of
// pixels wide, of which a window shows the start, then takes the memory and
// time of that start. 0 where decodePng refuses the picture.
int64_t scaledPngStart(std::string_view bytes, std::string_view what, int64_t maxSide, int64_t height, int64_t width);

// Writes an image as PNG (for snapshots and diagnostics); false on failure.
bool savePngFile(int64_t image, const std::string& path);
