/*
 * Keeps pictures in memory as 32-bit pixels in one table and hands out numbers for them; 0 stands
 * for failure. Creating, copying, cutting, scaling and decoding each build a complete ImageData
 * first and then put it in the table through store, while resizeImage changes an entry in place.
 * An entry lives until freeImage has been called once for its creation and once for each
 * shareImage. PNG input is decoded whole, or, when only the left part of a scaled picture is
 * wanted, from just enough source columns to give that part.
 */
#include "gui/toolkit/image.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "core/log.h"

namespace {

// The pixels lie row by row without padding, so x, y is at y * w + x and px holds w * h entries.
// They take 32 bits whatever `depth` says.
struct ImageData {
  int w = 0, h = 0;
  int depth = 32;
  int owners = 1;
  std::vector<Colour> px;
};

std::unordered_map<int64_t, ImageData> images;
// Counts up only, so the number of a freed picture is not given out again and an old number finds
// nothing.
int64_t nextImage = 1;

// Two sides at this limit make 2^30 pixels, a count that still fits an int.
constexpr int64_t kMaxSide = 32768;

// The pointer survives insertions, since an unordered_map does not move its elements when it
// grows; erasing the entry ends it.
ImageData* find(int64_t image) {
  auto it = images.find(image);
  return it == images.end() ? nullptr : &it->second;
}

int64_t store(ImageData data) {
  int64_t n = nextImage++;
  images.emplace(n, std::move(data));
  return n;
}

bool sizeOk(int64_t w, int64_t h) { return w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide; }

// The rounded mean of four pixels, each channel on its own: red and blue,
// then green and alpha, sit in 16-bit lanes of one word.
inline Colour mean4(Colour a, Colour b, Colour c, Colour d) {
  // A lane's sum is at most 4 * 255 + 2 = 1022, so it cannot carry into the lane above. The 2
  // added to each lane rounds: 0, 0, 0 and 255 give 257 >> 2 = 64.
  const uint32_t m = 0x00ff00ffu;
  uint32_t lo = (a & m) + (b & m) + (c & m) + (d & m) + 0x00020002u;
  uint32_t hi = ((a >> 8) & m) + ((b >> 8) & m) + ((c >> 8) & m) + ((d >> 8) & m) + 0x00020002u;
  return ((lo >> 2) & m) | (((hi >> 2) & m) << 8);
}

// Colour weighted by alpha, so that a transparent neighbour adds nothing but
// its transparency. w are weights in 1/256.
Colour weighted4(const Colour p[4], const unsigned w[4]) {
  unsigned a = 0, r = 0, g = 0, b = 0;
  for (int k = 0; k < 4; ++k) {
    // Alpha is part of the weight. An opaque pixel with red 200 beside a fully transparent one
    // with red 0, at 128 each, gives a = 32640 and r = 6528000, so red stays 200 instead of
    // sinking to 100.
    unsigned wa = w[k] * static_cast<unsigned>(Alpha(p[k]));
    a += wa;
    r += wa * static_cast<unsigned>(Red(p[k]));
    g += wa * static_cast<unsigned>(Green(p[k]));
    b += wa * static_cast<unsigned>(Blue(p[k]));
  }
  // Four wholly transparent pixels have no colour to average, and a is the divisor below.
  if (a == 0) return 0;
  return RGBA(static_cast<int>((r + a / 2) / a), static_cast<int>((g + a / 2) / a), static_cast<int>((b + a / 2) / a),
              static_cast<int>((a + 128) >> 16));
}

// Bilinear. Equal alphas (the common, opaque case) take plain weighted means.
std::vector<Colour> smoothResize(const ImageData& s, int dw, int dh) {
  std::vector<Colour> out(static_cast<size_t>(dw) * dh);
  if (dw * 2 == s.w && dh * 2 == s.h) {
    // Exact halving: bilinear samples fall right between four pixels.
    for (int y = 0; y < dh; ++y) {
      const Colour* r0 = &s.px[static_cast<size_t>(2 * y) * s.w];
      const Colour* r1 = r0 + s.w;
      Colour* o = &out[static_cast<size_t>(y) * dw];
      // Plain means first (a loop the compiler can vectorise), then the
      // pixels whose four alphas differ again, weighted.
      uint32_t differ = 0;
      for (int x = 0; x < dw; ++x) {
        Colour a = r0[2 * x], b = r0[2 * x + 1], c = r1[2 * x], d = r1[2 * x + 1];
        // XOR leaves a bit wherever two pixels differ; the top byte holds alpha, so the row's
        // alpha differences collect there.
        differ |= (a ^ b) | (a ^ c) | (a ^ d);
        o[x] = mean4(a, b, c, d);
      }
      // No group in this row mixes alphas, so the plain means already written are final.
      if (differ >> 24 == 0) continue;
      for (int x = 0; x < dw; ++x) {
        Colour a = r0[2 * x], b = r0[2 * x + 1], c = r1[2 * x], d = r1[2 * x + 1];
        if (((a ^ b) | (a ^ c) | (a ^ d)) >> 24 != 0) {
          const Colour p[4] = {a, b, c, d};
          const unsigned w[4] = {64, 64, 64, 64};
          Colour m = weighted4(p, w);
          // Only the colour is taken from weighted4; the alpha is the rounded plain mean. Alphas
          // 255, 255, 0, 0 give 512 / 4 = 128, with the colour of the two opaque pixels.
          o[x] = (m & 0x00ffffffu) | (static_cast<Colour>((Alpha(a) + Alpha(b) + Alpha(c) + Alpha(d) + 2) / 4) << 24);
        }
      }
    }
    return out;
  }
  // The two neighbouring source positions that one target position samples, worked out once per
  // column and once per row rather than for each pixel.
  struct Tap {
    int a, b;
    unsigned wb;  // weight of b in 1/256
  };
  auto taps = [](int src, int dst) {
    std::vector<Tap> t(static_cast<size_t>(dst));
    double scale = static_cast<double>(src) / dst;
    for (int i = 0; i < dst; ++i) {
      // Pixel centres are mapped onto each other. From 4 to 8 pixels, target 1 lies at 1.5 * 0.5 -
      // 0.5 = 0.25: a = 0, b = 1, wb = 64. Target 0 comes out at -0.25 and is held to 0.
      double f = (i + 0.5) * scale - 0.5;
      if (f < 0) f = 0;
      int a = static_cast<int>(f);
      if (a > src - 1) a = src - 1;
      // Past the last centre both taps are the same edge pixel, so the weight no longer matters
      // and nothing beyond the source is read.
      int b = std::min(a + 1, src - 1);
      t[static_cast<size_t>(i)] = {a, b, static_cast<unsigned>(std::lround((f - a) * 256))};
    }
    return t;
  };
  std::vector<Tap> tx = taps(s.w, dw), ty = taps(s.h, dh);
  for (int y = 0; y < dh; ++y) {
    const Tap& vy = ty[static_cast<size_t>(y)];
    const Colour* r0 = &s.px[static_cast<size_t>(vy.a) * s.w];
    const Colour* r1 = &s.px[static_cast<size_t>(vy.b) * s.w];
    Colour* o = &out[static_cast<size_t>(y) * dw];
    for (int x = 0; x < dw; ++x) {
      const Tap& vx = tx[static_cast<size_t>(x)];
      const Colour p[4] = {r0[vx.a], r0[vx.b], r1[vx.a], r1[vx.b]};
      // With both wb at 64 the weights are 36864, 12288, 12288 and 4096.
      const unsigned w[4] = {(256 - vx.wb) * (256 - vy.wb), vx.wb * (256 - vy.wb), (256 - vx.wb) * vy.wb,
                             vx.wb * vy.wb};  // sum 65536
      if (((p[0] ^ p[1]) | (p[0] ^ p[2]) | (p[0] ^ p[3])) >> 24 == 0) {
        // The shift by 16 divides by the sum of the weights and 32768 rounds, so four equal pixels
        // come back unchanged.
        auto ch = [&](int shift) {
          uint64_t v = 0;
          for (int k = 0; k < 4; ++k) v += static_cast<uint64_t>(w[k]) * ((p[k] >> shift) & 0xff);
          return static_cast<Colour>((v + 32768) >> 16) << shift;
        };
        o[x] = ch(0) | ch(8) | ch(16) | (p[0] & 0xff000000u);
        continue;
      }
      // Weights brought to 1/256 steps keep the sums within 32 bits.
      const unsigned w8[4] = {(w[0] + 128) >> 8, (w[1] + 128) >> 8, (w[2] + 128) >> 8, (w[3] + 128) >> 8};
      Colour m = weighted4(p, w8);
      // The alpha is summed from the full weights, not from w8: each product drops to 1/256 steps,
      // then the total is rounded and held to 255.
      unsigned a = 0;
      for (int k = 0; k < 4; ++k) a += w[k] * static_cast<unsigned>(Alpha(p[k])) >> 8;
      o[x] = (m & 0x00ffffffu) | (static_cast<Colour>(std::min(255u, (a + 128) >> 8)) << 24);
    }
  }
  return out;
}

std::vector<Colour> rawResize(const ImageData& s, int dw, int dh) {
  std::vector<Colour> out(static_cast<size_t>(dw) * dh);
  // The source column for each target column is the same in every row, so it is computed once.
  // From 4 to 2 columns, (0 + 2) / 2 = 1 and (4 + 2) / 2 = 3 are picked.
  std::vector<int> sx(static_cast<size_t>(dw));
  for (int x = 0; x < dw; ++x)
    sx[static_cast<size_t>(x)] = std::min(s.w - 1, static_cast<int>((static_cast<int64_t>(x) * s.w + s.w / 2) / dw));
  for (int y = 0; y < dh; ++y) {
    int syy = std::min(s.h - 1, static_cast<int>((static_cast<int64_t>(y) * s.h + s.h / 2) / dh));
    const Colour* row = &s.px[static_cast<size_t>(syy) * s.w];
    Colour* o = &out[static_cast<size_t>(y) * dw];
    for (int x = 0; x < dw; ++x) o[x] = row[sx[static_cast<size_t>(x)]];
  }
  return out;
}

}  // namespace

int64_t createImage(int64_t w, int64_t h, int64_t depth, Colour background) {
  if (!sizeOk(w, h) || (depth != 24 && depth != 32)) return 0;
  ImageData d;
  d.w = static_cast<int>(w);
  d.h = static_cast<int>(h);
  d.depth = static_cast<int>(depth);
  // A 24-bit picture starts opaque whatever alpha the caller's colour has.
  if (depth == 24) background |= 0xff000000u;
  d.px.assign(static_cast<size_t>(w) * h, background);
  return store(std::move(d));
}

int64_t copyImage(int64_t image) {
  ImageData* s = find(image);
  if (!s) return 0;
  ImageData d = *s;
  // The copy took over the source's owner count; it is a picture of its own and starts with one
  // owner.
  d.owners = 1;
  return store(std::move(d));
}

int64_t grabImage(int64_t image, int64_t x, int64_t y, int64_t w, int64_t h) {
  ImageData* s = find(image);
  if (!s || w < 1 || h < 1) return 0;
  // The rectangle is cut to the picture, so the result can be smaller than asked: x = -5 with w =
  // 20 on a picture 10 wide gives columns 0 to 9. A rectangle wholly outside gives 0.
  int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  int64_t x1 = std::min<int64_t>(x + w, s->w), y1 = std::min<int64_t>(y + h, s->h);
  if (x1 <= x0 || y1 <= y0) return 0;
  ImageData d;
  d.w = static_cast<int>(x1 - x0);
  d.h = static_cast<int>(y1 - y0);
  d.depth = s->depth;
  d.px.resize(static_cast<size_t>(d.w) * d.h);
  for (int64_t r = y0; r < y1; ++r)
    std::copy_n(&s->px[static_cast<size_t>(r * s->w + x0)], d.w, &d.px[static_cast<size_t>((r - y0) * d.w)]);
  return store(std::move(d));
}

int64_t resizeImage(int64_t image, int64_t w, int64_t h, int64_t mode) {
  ImageData* s = find(image);
  if (!s || !sizeOk(w, h)) return 0;
  if (w == s->w && h == s->h) return 1;
  std::vector<Colour> px = mode == RESIZE_RAW ? rawResize(*s, static_cast<int>(w), static_cast<int>(h))
                                              : smoothResize(*s, static_cast<int>(w), static_cast<int>(h));
  // The new pixels are complete before the old ones go, because both resizers read from *s.
  // Pointers got from imagePixels end here, and all owners of the number see the new size.
  s->px = std::move(px);
  s->w = static_cast<int>(w);
  s->h = static_cast<int>(h);
  return 1;
}

int64_t scaledImage(int64_t image, int64_t w, int64_t h, int64_t mode) {
  ImageData* s = find(image);
  if (!s || !sizeOk(w, h)) return 0;
  // The source stays as it is; even at an unchanged size the caller gets a separate picture to
  // free.
  ImageData d;
  d.w = static_cast<int>(w);
  d.h = static_cast<int>(h);
  d.depth = s->depth;
  if (w == s->w && h == s->h)
    d.px = s->px;
  else
    d.px = mode == RESIZE_RAW ? rawResize(*s, d.w, d.h) : smoothResize(*s, d.w, d.h);
  return store(std::move(d));
}

int64_t shareImage(int64_t image) {
  ImageData* s = find(image);
  if (!s) return 0;
  // No pixels are copied: the number returned is the same one, and a change through it shows for
  // each owner.
  ++s->owners;
  return image;
}

int64_t freeImage(int64_t image) {
  auto it = images.find(image);
  // Only the last owner's call erases the pixels. An unknown number, 0 included, is ignored, so
  // callers may free a failed result.
  if (it != images.end() && --it->second.owners <= 0) images.erase(it);
  return 0;
}

bool isImage(int64_t image) { return find(image) != nullptr; }
int64_t imageWidth(int64_t image) {
  ImageData* s = find(image);
  return s ? s->w : 0;
}
int64_t imageHeight(int64_t image) {
  ImageData* s = find(image);
  return s ? s->h : 0;
}
int64_t imageDepth(int64_t image) {
  ImageData* s = find(image);
  return s ? s->depth : 0;
}
Colour* imagePixels(int64_t image) {
  ImageData* s = find(image);
  // Direct access to the stored pixels, good until the picture is resized or erased.
  return s ? s->px.data() : nullptr;
}
Colour imagePoint(int64_t image, int64_t x, int64_t y) {
  ImageData* s = find(image);
  if (!s || x < 0 || y < 0 || x >= s->w || y >= s->h) return 0;
  return s->px[static_cast<size_t>(y * s->w + x)];
}

// ---- PNG ---------------------------------------------------------------------

int64_t decodePng(std::string_view bytes, std::string_view what, int64_t maxSide) {
  // Logs the reason and yields 0, so that each failure below is a single return.
  auto refuse = [&](const std::string& why) -> int64_t {
    VLOG(LL_WARN, "picture " + std::string(what) + " refused: " + why);
    return 0;
  };
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0)
    return refuse("not a PNG file");
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
    return refuse(std::string("broken PNG header (") + img.message + ")");
  // The caller can lower the limit but not raise it above kMaxSide. It is checked before the pixel
  // memory is allocated.
  const int64_t limit = std::min<int64_t>(maxSide, kMaxSide);
  if (img.width == 0 || img.height == 0 || img.width > limit || img.height > limit) {
    std::string why = "size " + std::to_string(img.width) + " x " + std::to_string(img.height) +
                      " is above " + std::to_string(limit) + " pixels";
    png_image_free(&img);
    return refuse(why);
  }
  // Straight RGBA bytes are the program's pixel layout on a little-endian machine.
  img.format = PNG_FORMAT_RGBA;
  ImageData d;
  d.w = static_cast<int>(img.width);
  d.h = static_cast<int>(img.height);
  d.depth = 32;
  d.px.resize(static_cast<size_t>(d.w) * d.h);
  if (!png_image_finish_read(&img, nullptr, d.px.data(), 0, nullptr)) {
    // The message lives inside img, so it is copied out before img is released.
    std::string why = std::string("broken PNG data (") + img.message + ")";
    png_image_free(&img);
    return refuse(why);
  }
  png_image_free(&img);
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pixels are RGBA bytes in memory");
  return store(std::move(d));
}

namespace {

// A reading position over bytes owned by the caller; `at` never passes `size`.
struct MemoryPng {
  const unsigned char* data = nullptr;
  size_t size = 0, at = 0;
};

void readMemoryPng(png_structp png, png_bytep out, size_t n) {
  auto* src = static_cast<MemoryPng*>(png_get_io_ptr(png));
  // Comparing with what remains cannot overflow, as at + n could. png_error does not return: it
  // jumps back to the setjmp in decodeLeftColumns.
  if (n > src->size - src->at) png_error(png, "truncated");
  std::memcpy(out, src->data + src->at, n);
  src->at += n;
}

// What one partial decoding keeps: it lives on the heap, so that libpng's
// longjmp out of readLeftColumns skips no destructor.
struct LeftColumns {
  MemoryPng source;
  int columns = 0;
  std::vector<png_byte> row;
  ImageData image;
};

// The left `job.columns` pixels of every row, rows read one at a time. Only
// an 8-bit RGB or RGBA picture without interlacing, transparency or colour
// space chunks: its bytes are what decodePng makes of it, so the pixels
// match. False for any other (and for a broken one).
bool readLeftColumns(png_structp png, png_infop info, LeftColumns& job) {
  png_set_read_fn(png, &job.source, readMemoryPng);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, type = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
  if (depth != 8 || (type != PNG_COLOR_TYPE_RGB && type != PNG_COLOR_TYPE_RGB_ALPHA) ||
      interlace != PNG_INTERLACE_NONE || png_get_valid(png, info, PNG_INFO_gAMA | PNG_INFO_cHRM | PNG_INFO_iCCP | PNG_INFO_tRNS) ||
      job.columns < 1 || static_cast<png_uint_32>(job.columns) > w)
    return false;
  // RGB rows get a fourth byte of 255, so both accepted types arrive as four bytes per pixel.
  if (type == PNG_COLOR_TYPE_RGB) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  // libpng delivers whole rows, so the buffer has the full width although only the left columns
  // are kept.
  job.row.resize(static_cast<size_t>(w) * 4);
  job.image.w = job.columns;
  job.image.h = static_cast<int>(h);
  job.image.px.resize(static_cast<size_t>(job.columns) * h);
  for (png_uint_32 y = 0; y < h; ++y) {
    png_read_row(png, job.row.data(), nullptr);
    std::memcpy(&job.image.px[static_cast<size_t>(y) * static_cast<size_t>(job.columns)], job.row.data(),
                static_cast<size_t>(job.columns) * 4);
  }
  return true;
}

bool decodeLeftColumns(std::string_view bytes, int columns, ImageData& out) {
  // Errors end the reading quietly: the caller then decodes the picture
  // whole, and decodePng says what is wrong with it.
  png_structp png = png_create_read_struct(
      PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
      [](png_structp, png_const_charp) {});
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  auto job = std::make_unique<LeftColumns>();
  job->source = {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
  job->columns = columns;
  bool ok = false;
  // An error in libpng returns here a second time with a value other than 0; the read is then
  // skipped and ok is still false.
  if (info && setjmp(png_jmpbuf(png)) == 0) ok = readLeftColumns(png, info, *job);
  png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  if (ok) out = std::move(job->image);
  return ok;
}

}  // namespace

int64_t scaledPngStart(std::string_view bytes, std::string_view what, int64_t maxSide, int64_t height, int64_t width) {
  // The header alone first (a picture that is no PNG is refused below, by decodePng).
  png_image head;
  std::memset(&head, 0, sizeof head);
  head.version = PNG_IMAGE_VERSION;
  const bool known = png_image_begin_read_from_memory(&head, bytes.data(), bytes.size()) != 0;
  const int64_t w = known ? head.width : 0, h = known ? head.height : 0;
  png_image_free(&head);
  const int64_t limit = std::min<int64_t>(maxSide, kMaxSide);
  // Rounded down, and 0 when the header could not be read, which rules out the partial way below.
  const int64_t fullWidth = h > 0 ? w * height / h : 0;
  // The scaled columns wanted and, to keep the scale of the whole, a part of
  // the source whose width stands to its scaled width exactly as the
  // whole's does; with two columns' margin, so that no pixel wanted samples
  // the part's right edge where the whole goes on.
  int64_t part = 0, scaledPart = 0;
  if (w > 0 && w <= limit && h <= limit && width >= 1 && width < fullWidth && sizeOk(fullWidth, height)) {
    // Take 400 x 200 scaled to height 100 with width 50: fullWidth is 200, g is 200, so 2 source
    // columns make 1 scaled column. needed is 101 + 2 = 103, rounded up to 52 units: part = 104
    // and scaledPart = 52, of which 50 columns are kept.
    const int64_t g = std::gcd(w, fullWidth), unit = w / g, scaledUnit = fullWidth / g;
    const int64_t needed = static_cast<int64_t>(std::ceil((static_cast<double>(width) + 0.5) * static_cast<double>(w) /
                                                          static_cast<double>(fullWidth))) + 2;
    const int64_t units = (needed + unit - 1) / unit;
    // Widths without a common divisor make one unit the whole picture, so nothing would be saved
    // and the whole is decoded.
    if (units * unit < w) {
      part = units * unit;
      scaledPart = units * scaledUnit;
    }
  }
  ImageData source;
  if (part > 0 && decodeLeftColumns(bytes, static_cast<int>(part), source)) {
    // At its own size the picture is not resized at all, as scaledImage does.
    std::vector<Colour> scaled = scaledPart == part && height == h
                                     ? std::move(source.px)
                                     : smoothResize(source, static_cast<int>(scaledPart), static_cast<int>(height));
    ImageData d;
    d.w = static_cast<int>(width);
    d.h = static_cast<int>(height);
    d.px.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int64_t y = 0; y < height; ++y)
      std::copy_n(&scaled[static_cast<size_t>(y * scaledPart)], width, &d.px[static_cast<size_t>(y * width)]);
    return store(std::move(d));
  }
  // Any other picture, or one that is needed whole: decoded whole.
  const int64_t whole = decodePng(bytes, what, maxSide);
  // A very narrow picture can round to width 0, which scaledImage refuses, so at least one column
  // is asked for.
  const int64_t scaled = whole ? scaledImage(whole, std::max<int64_t>(1, fullWidth), height) : 0;
  (void)freeImage(whole);
  // A picture narrower than `width` is returned at its own scaled width. The two intermediate
  // pictures are freed, leaving the caller only the result.
  const int64_t start = scaled ? grabImage(scaled, 0, 0, std::min(width, imageWidth(scaled)), height) : 0;
  (void)freeImage(scaled);
  return start;
}

int64_t loadPngFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    VLOG(LL_WARN, "picture " + path + " cannot be read");
    return 0;
  }
  // A file beyond 64 MiB cannot be a picture we would take.
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  in.seekg(0);
  // A failed tellg gives -1 and is refused here too, before the size is used for an allocation.
  if (size < 0 || size > (64 << 20)) {
    VLOG(LL_WARN, "picture " + path + " refused: file too large");
    return 0;
  }
  std::string data(static_cast<size_t>(size), '\0');
  in.read(data.data(), size);
  // If fewer bytes arrive than the size promised, the zero filling is cut off and the decoder sees
  // only what was read.
  data.resize(static_cast<size_t>(in.gcount()));
  return decodePng(data, path);
}

bool savePngFile(int64_t image, const std::string& path) {
  ImageData* s = find(image);
  if (!s) return false;
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(s->w);
  img.height = static_cast<png_uint_32>(s->h);
  img.format = PNG_FORMAT_RGBA;
  // The stride 0 tells libpng that the rows lie tightly packed, as px keeps them. The file gets an
  // alpha channel at either depth.
  bool ok = png_image_write_to_file(&img, path.c_str(), 0, s->px.data(), 0, nullptr) != 0;
  png_image_free(&img);
  return ok;
}
