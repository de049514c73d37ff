// The drawing layer on plain images, without a display: exact pixels by mode,
// shapes, fills, filters, text boxes, resizing, line breaking, PNG refusal
// and the start of a wide PNG picture.
#include "gui/toolkit/draw.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/resources.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/wrap.h"
#include "support/testsupport.h"

namespace {

// An image that is freed at the end of the test.
struct Img {
  int64_t id;
  // The handle belongs to this object, which gives up one ownership when it goes, so an Img must
  // not be copied: the copy would free the same handle a second time.
  Img(int64_t w, int64_t h, int64_t depth = 32, Colour c = 0) : id(createImage(w, h, depth, c)) {}
  ~Img() { freeImage(id); }
  Colour at(int64_t x, int64_t y) const { return imagePoint(id, x, y); }
};

// Keeps a drawing open for a scope: the constructor picks the target and mode, the destructor ends
// it. Declare it after the Img it draws on; locals go in reverse order, so drawing stops before
// the image is freed. The start is checked with EXPECT because ASSERT cannot be used in a
// constructor, so after a failed start the test runs on.
struct Drawing {
  explicit Drawing(int64_t image, int64_t mode = DM_DEFAULT) {
    EXPECT_TRUE(startDrawing(imageOutput(image)));
    drawingMode(mode);
  }
  ~Drawing() { stopDrawing(); }
};

// Failed comparisons then print all four bytes, alpha first and red last: RGBA(0x10, 0x20, 0x40,
// 0x80) shows as 80402010.
std::string hex(Colour c) {
  char b[16];
  snprintf(b, sizeof b, "%08x", c);
  return b;
}

TEST(DrawModes, PixelTable) {
  struct Case {
    const char* what;
    Colour target;
    int64_t mode;
    Colour colour;
    Colour expect;
  };
  // Each row gives the pixel before, the mode, the colour drawn and the pixel after. For the grey
  // blend, alpha 100 leaves 155/255 of the target: 233 * 155 / 255 is 141.6, so 142.
  const Case cases[] = {
      {"all channels keeps each byte", RGBA(1, 2, 3, 4), DM_ALL_CHANNELS, 0x80402010u, RGBA(0x10, 0x20, 0x40, 0x80)},
      {"all channels keeps alpha 0", RGBA(200, 200, 200, 255), DM_ALL_CHANNELS, RGBA(10, 20, 30, 0),
       RGBA(10, 20, 30, 0)},
      {"default writes opaque", RGBA(0, 0, 0, 0), DM_DEFAULT, RGBA(10, 20, 30, 0), RGBA(10, 20, 30, 255)},
      {"gradient of one colour writes opaque", RGBA(0, 0, 0, 0), DM_GRADIENT, 0, RGBA(50, 60, 70, 255)},
      {"blend over light grey", RGBA(233, 233, 233, 255), DM_ALPHA_BLEND, RGBA(0, 0, 0, 100), RGBA(142, 142, 142, 255)},
      {"blend over transparent", RGBA(0, 0, 0, 0), DM_ALPHA_BLEND, RGBA(0, 0, 0, 100), RGBA(0, 0, 0, 100)},
      {"blend of alpha 0 leaves the target", RGBA(9, 8, 7, 255), DM_ALPHA_BLEND, RGBA(200, 0, 0, 0), RGBA(9, 8, 7, 255)},
  };
  for (const Case& c : cases) {
    // A fresh image for each row, filled with its target colour: the plot goes to (1,1), the
    // one-pixel box to (2,2), and (0,0) shows that neither spilled over.
    Img img(3, 3, 32, c.target);
    {
      Drawing d(img.id, c.mode);
      // With both ends alike the gradient gives the same colour wherever a pixel lies, so no
      // gradient line has to be set. The alpha of 9 must not reach the image: the gradient row
      // expects 255.
      gradientColours(RGBA(50, 60, 70, 9), RGBA(50, 60, 70, 9));
      drawPlot(1, 1, c.colour);
      drawBox(2, 2, 1, 1, c.colour);
      // Read here through the open drawing and again below from the image once it has ended; both
      // ways must give the same value.
      EXPECT_EQ(hex(drawPoint(1, 1)), hex(c.expect)) << c.what;
    }
    EXPECT_EQ(hex(img.at(1, 1)), hex(c.expect)) << c.what;
    EXPECT_EQ(hex(img.at(2, 2)), hex(c.expect)) << c.what << " (box)";
    EXPECT_EQ(hex(img.at(0, 0)), hex(c.target)) << c.what << " (untouched)";
  }
  // A 24-bit image stays opaque whatever is written.
  Img rgb(2, 2, 24);
  Drawing d(rgb.id, DM_ALL_CHANNELS);
  drawPlot(0, 0, RGBA(10, 20, 30, 0));
  EXPECT_EQ(hex(drawPoint(0, 0)), hex(RGBA(10, 20, 30, 255)));
}

TEST(DrawModes, GradientEndsClampAndMiddle) {
  Img img(21, 3);
  Drawing d(img.id, DM_GRADIENT);
  gradientColours(RGBA(0, 100, 200), RGBA(200, 100, 0));
  // The line runs from x 5 to x 15 in an image 21 wide, leaving columns on both sides to show that
  // the end colours are held there.
  linearGradient(5, 0, 15, 0);
  drawBox(0, 0, 21, 3, 0);
  EXPECT_EQ(hex(img.at(5, 1)), hex(RGBA(0, 100, 200)));
  EXPECT_EQ(hex(img.at(15, 1)), hex(RGBA(200, 100, 0)));
  EXPECT_EQ(hex(img.at(0, 0)), hex(RGBA(0, 100, 200))) << "held before the start";
  EXPECT_EQ(hex(img.at(20, 2)), hex(RGBA(200, 100, 0))) << "held beyond the end";
  // Column 10 is halfway, so red is 0 + 200 / 2 = 100 and blue 200 - 200 / 2 = 100; one step
  // either way is allowed for rounding. Green is 100 at both ends and would prove nothing.
  Colour mid = img.at(10, 1);
  EXPECT_NEAR(Red(mid), 100, 1);
  EXPECT_NEAR(Blue(mid), 100, 1);
  EXPECT_EQ(Alpha(mid), 255);
}

TEST(DrawShapes, RoundBoxKeepsCornersAndWritesExactColour) {
  // Both colours have an alpha that is neither 0 nor 255, so a blended or forced-opaque write
  // gives a third value. The loop below accepts just these two, which also rules out softened
  // edges at the round corners.
  const Colour back = RGBA(1, 2, 3, 4), ink = RGBA(200, 100, 50, 77);
  Img img(40, 30, 32, back);
  {
    Drawing d(img.id, DM_ALL_CHANNELS);
    drawRoundBox(5, 5, 30, 20, 8, 8, ink);
  }
  int touched = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      Colour c = img.at(x, y);
      ASSERT_TRUE(c == back || c == ink) << x << "," << y << " " << hex(c);
      if (c == ink) {
        ++touched;
        // The far edges are exclusive: 5 + 30 and 5 + 20 make x 5 to 34 and y 5 to 24 the box's
        // pixels.
        ASSERT_TRUE(x >= 5 && x < 35 && y >= 5 && y < 25) << "outside the box at " << x << "," << y;
      }
    }
  // The corner pixel of the rectangle lies outside the radius; its middle does not.
  EXPECT_EQ(img.at(5, 5), back);
  EXPECT_EQ(img.at(34, 24), back);
  EXPECT_EQ(img.at(20, 5), ink);
  EXPECT_EQ(img.at(5, 15), ink);
  // The full rectangle has 600 pixels, and four corners of radius 8 take away about 55, so a
  // properly filled box stays well above 500.
  EXPECT_GT(touched, 500);
}

TEST(DrawShapes, OutlinedShapesLeaveTheirInside) {
  const Colour back = RGBA(0, 0, 0, 0), ink = RGBA(9, 99, 199);
  Img img(30, 30, 32, back);
  Drawing d(img.id, DM_OUTLINED);
  // Ten wide and eight high from (2,2) ends at (11,9), the far corner checked below; an outline
  // one pixel too large or too small would miss it.
  drawBox(2, 2, 10, 8, ink);
  drawCircle(20, 20, 6, ink);
  EXPECT_EQ(img.at(2, 2), RGBA(9, 99, 199, 255));
  EXPECT_EQ(img.at(11, 9), RGBA(9, 99, 199, 255));
  EXPECT_EQ(img.at(6, 5), back);
  EXPECT_EQ(img.at(20, 20), back);
  EXPECT_EQ(img.at(26, 20), RGBA(9, 99, 199, 255));
  EXPECT_EQ(img.at(20, 14), RGBA(9, 99, 199, 255));
}

TEST(DrawShapes, EverythingClipsAndOddSizesDrawNothing) {
  const Colour back = RGBA(9, 9, 9, 9);
  Img img(10, 10, 32, back);
  Img src(8, 8, 32, RGBA(255, 0, 0));
  {
    Drawing d(img.id);
    drawBox(3, 3, -4, 5, RGBA(1, 1, 1));
    drawBox(3, 3, 0, 5, RGBA(1, 1, 1));
    drawBox(-100, -100, 50, 50, RGBA(1, 1, 1));
    drawRoundBox(1, 1, -5, -5, 2, 2, RGBA(1, 1, 1));
    drawCircle(5, 5, -2, RGBA(1, 1, 1));
    // The ends do not fit in 32 bits and the row lies below the image. Nothing may be drawn, and a
    // line walked pixel by pixel over this length would stall the test.
    drawLine(-1000000000000LL, 20, 1000000000000LL, 20, RGBA(1, 1, 1));
    drawImageAt(src.id, 6, -4);  // half outside: ASan watches the writes
    drawImageAt(src.id, -1000000, 4);
    drawImageAt(src.id, 0, 0, 0, 5);
    fillArea(-1, 3, 0, RGBA(1, 1, 1));
    drawPlot(10, 0, RGBA(1, 1, 1));
  }
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) {
      // The picture of 8 x 8 placed at (6,-4) covers x 6 to 13 and y -4 to 3; cut to the image,
      // that leaves x 6 to 9 and y 0 to 3. Any other changed pixel comes from a call that should
      // have drawn nothing.
      Colour want = (x >= 6 && y < 4) ? RGBA(255, 0, 0) : back;
      ASSERT_EQ(hex(img.at(x, y)), hex(want)) << x << "," << y;
    }
  EXPECT_EQ(createImage(0, 5), 0);
  // A refused resize returns 0 and leaves the image as it was, which the width check after it
  // confirms.
  EXPECT_EQ(resizeImage(img.id, 0, 4), 0);
  EXPECT_EQ(imageWidth(img.id), 10);
  EXPECT_FALSE(startDrawing(imageOutput(987654321)));
  drawBox(0, 0, 5, 5, 0);  // no target: nothing happens
}

// A square outline from (2,2) to (12,12); `gap` leaves one pixel of the right side open.
void outlineSquare(Colour ink, bool gap) {
  // Needs a drawing already open and leaves it in DM_DEFAULT. The gap is plotted last, over the
  // finished right side, in the white of the test's background.
  drawingMode(DM_DEFAULT);
  drawLine(2, 2, 12, 2, ink);
  drawLine(2, 12, 12, 12, ink);
  drawLine(2, 2, 2, 12, ink);
  drawLine(12, 2, 12, 12, ink);
  if (gap) drawPlot(12, 7, RGBA(255, 255, 255));
}

TEST(DrawFill, InsideOnlyLeaksThroughAGapAndEndsOnHugeImages) {
  const Colour ink = RGBA(0, 0, 255), paint = RGBA(0, 200, 0);
  for (bool gap : {false, true}) {
    Img img(20, 20, 24, RGBA(255, 255, 255));
    Drawing d(img.id);
    outlineSquare(ink, gap);
    // The third argument is the colour that stops the fill, the fourth the paint. Whatever else
    // the fill meets is painted over, whatever its colour.
    fillArea(7, 7, ink, paint);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) {
        bool in = x > 2 && x < 12 && y > 2 && y < 12;
        bool rim = (x >= 2 && x <= 12 && (y == 2 || y == 12)) || (y >= 2 && y <= 12 && (x == 2 || x == 12));
        // The outline keeps its ink, except for the opened pixel (12,7). With a gap the paint
        // passes through that pixel and covers the outside too; without one it stays within 3 to
        // 11 both ways.
        Colour want = rim && !(gap && x == 12 && y == 7) ? ink : (in || gap) ? paint : RGBA(255, 255, 255);
        ASSERT_EQ(hex(img.at(x, y)), hex(want)) << (gap ? "gap " : "closed ") << x << "," << y;
      }
  }
  // Diagonal neighbours do not connect: a diagonal line is a closed wall.
  Img diag(6, 6, 24, RGBA(255, 255, 255));
  {
    Drawing d(diag.id);
    // The wall is the pixels with x + y = 5. A fill that also stepped diagonally would get from
    // (2,2) to (3,3) between two of them and reach (5,5).
    drawLine(0, 5, 5, 0, ink);
    fillArea(0, 0, ink, paint);
  }
  EXPECT_EQ(diag.at(5, 5), RGBA(255, 255, 255));
  EXPECT_EQ(diag.at(0, 0), paint);

  // Sixteen million pixels, of which the first fill covers all outside the disc: one nested call
  // per pixel would run out of stack. The second fill starts on the stopping colour itself and
  // must leave it alone.
  Img big(4000, 4000, 32, 0);
  Drawing d(big.id, DM_ALL_CHANNELS);
  drawCircle(2000, 2000, 1500, ink);
  fillArea(0, 0, ink, paint);
  fillArea(2000, 2000, ink, paint);  // fill colour equal to nothing present; the disc is ink
  EXPECT_EQ(big.at(3999, 3999), paint);
  EXPECT_EQ(big.at(2000, 2000), ink);
}

TEST(DrawFilter, SeesExactlyTheCoveredPixels) {
  Img img(12, 12, 32, RGBA(5, 5, 5, 5));
  std::set<std::pair<int64_t, int64_t>> seen;
  {
    Drawing d(img.id, DM_CUSTOM);
    // The filter gets the position in the target, the drawn colour with its alpha untouched and
    // the pixel as it stands; its result is stored as returned, alpha 13 included. The set would
    // hide a second call for a pixel, but the check on `target` would not, as the first result
    // differs from the background.
    customFilter([&](int64_t x, int64_t y, Colour source, Colour target) -> Colour {
      seen.insert({x, y});
      EXPECT_EQ(source, RGBA(1, 2, 3, 4));
      EXPECT_EQ(target, RGBA(5, 5, 5, 5));
      return RGBA(static_cast<int>(x), static_cast<int>(y), 77, 13);
    });
    // The box spans x -2 to 2 and y 9 to 18; within the image that leaves x 0 to 2 and y 9 to 11,
    // nine pixels.
    drawBox(-2, 9, 5, 10, RGBA(1, 2, 3, 4));
  }
  std::set<std::pair<int64_t, int64_t>> want;
  for (int y = 9; y < 12; ++y)
    for (int x = 0; x < 3; ++x) want.insert({x, y});
  EXPECT_EQ(seen, want);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x)
      EXPECT_EQ(img.at(x, y), want.count({x, y}) ? RGBA(x, y, 77, 13) : RGBA(5, 5, 5, 5)) << x << "," << y;
}

TEST(DrawFilter, ImagePixelsAreTheSource) {
  Img icon(2, 1, 32, 0);
  // Both icon pixels have the same colour and differ in alpha alone, so a different result on the
  // face can come only from the alpha handed to the filter.
  imagePixels(icon.id)[0] = RGBA(10, 100, 10, 255);
  imagePixels(icon.id)[1] = RGBA(10, 100, 10, 0);
  Img face(4, 2, 32, RGBA(200, 200, 200, 255));
  Drawing d(face.id, DM_CUSTOM);
  // The disabled-icon look: grey from green, laid over the face by alpha.
  customFilter([](int64_t, int64_t, Colour s, Colour t) -> Colour {
    // Green 100 gives grey 70. At alpha 255 the result is (70 * 255 + 200 * 0) / 255 = 70; at
    // alpha 0 the face's 200 remains. The 0.5 rounds, since the cast cuts off.
    double a = Alpha(s), grey = 0.7 * Green(s);
    auto ch = [&](int c) { return static_cast<int>(std::min(255.0, (grey * a + c * (255 - a)) / 255 + 0.5)); };
    return RGBA(ch(Red(t)), ch(Green(t)), ch(Blue(t)), 255);
  });
  drawImageAt(icon.id, 1, 1);
  EXPECT_EQ(hex(face.at(1, 1)), hex(RGBA(70, 70, 70, 255)));
  EXPECT_EQ(hex(face.at(2, 1)), hex(RGBA(200, 200, 200, 255)));
  EXPECT_EQ(hex(face.at(0, 1)), hex(RGBA(200, 200, 200, 255)));
}

TEST(DrawText, StaysInItsMeasuredBoxAndIsPlain) {
  int64_t font = loadFont("FreeSans", 30);
  ASSERT_NE(font, 0);
  const Colour back = RGBA(7, 7, 7, 7);
  for (int64_t mode : {DM_TRANSPARENT, DM_ALL_CHANNELS}) {
    Img img(200, 100, 32, back);
    Drawing d(img.id, mode);
    drawingFont(font);
    int64_t w = textWidth("HH"), h = textHeight("HH");
    ASSERT_GT(w, 20);
    ASSERT_GT(h, 20);
    // The return value is the x just past the text, so a following piece can be drawn from there.
    EXPECT_EQ(drawText(30, 20, "HH", RGBA(0, 0, 0, 255), RGBA(250, 240, 230, 220)), 30 + w);
    int inked = 0;
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 200; ++x) {
        bool inBox = x >= 30 && x < 30 + w && y >= 20 && y < 20 + h;
        Colour c = img.at(x, y);
        if (!inBox) {
          ASSERT_EQ(c, back) << "outside the box at " << x << "," << y;
        }
        // What counts as ink depends on the mode: with all channels the box is first laid in the
        // text's back colour, while in transparent mode the pixels between the letters keep the
        // image's own.
        if (inBox && mode == DM_ALL_CHANNELS && c != RGBA(250, 240, 230, 220)) ++inked;
        if (inBox && mode == DM_TRANSPARENT && c != back) ++inked;
      }
    EXPECT_GT(inked, 100);
    if (mode == DM_ALL_CHANNELS) {
      EXPECT_EQ(img.at(30, 20), RGBA(250, 240, 230, 220)) << "the box's corner takes the back colour";
      EXPECT_EQ(img.at(30 + w - 1, 20 + h - 1), RGBA(250, 240, 230, 220));
    }
    // A face the machine lacks falls back to a similar one.
    drawingFont(loadFont("Arial", 10));
    EXPECT_GT(textWidth("HH"), 5);
    drawingFont(font);
    // Markup is text like any other.
    EXPECT_GT(textWidth("<b>x</b>"), textWidth("x") * 4);
    EXPECT_EQ(textWidth("<b>x</b>"), textWidth("<b>x</b>"));
  }
}

TEST(DrawResize, RawKeepsValuesSmoothAverages) {
  Img img(2, 2, 32, 0);
  Colour* p = imagePixels(img.id);
  p[0] = RGBA(0, 0, 0, 255);
  p[1] = RGBA(200, 100, 50, 255);
  p[2] = RGBA(10, 20, 30, 40);
  p[3] = RGBA(0, 0, 0, 0);
  // The copy is resized, not the image, so `p` still points at the four values to compare with.
  int64_t raw = copyImage(img.id);
  ASSERT_EQ(resizeImage(raw, 4, 6, RESIZE_RAW), 1);
  std::set<Colour> values;
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 4; ++x) values.insert(imagePoint(raw, x, y));
  // From 2 x 2 to 4 x 6 each pixel becomes a block of 2 x 3. Equal sets mean that no mixed value
  // appeared and none of the four was lost.
  EXPECT_EQ(values, std::set<Colour>(p, p + 4));
  EXPECT_EQ(imagePoint(raw, 3, 0), p[1]);
  EXPECT_EQ(imagePoint(raw, 0, 5), p[2]);
  freeImage(raw);

  Img row(4, 1, 32, 0);
  Colour* q = imagePixels(row.id);
  q[0] = RGBA(0, 0, 0, 255);
  q[1] = RGBA(200, 100, 50, 255);
  q[2] = RGBA(90, 90, 90, 255);
  q[3] = RGBA(0, 0, 0, 0);  // transparent: lends no colour
  ASSERT_EQ(resizeImage(row.id, 2, 1, RESIZE_SMOOTH), 1);
  // Each new pixel averages two old ones: 0 and 200 give 100, 0 and 100 give 50, 0 and 50 give 25.
  EXPECT_EQ(hex(row.at(0, 0)), hex(RGBA(100, 50, 25, 255)));
  Colour half = row.at(1, 0);
  // Colours are weighted by alpha: the opaque 90 counts fully and the transparent black not at
  // all, so red stays 90 where a plain average would give 45. Alpha itself is averaged, 255 / 2 =
  // 127.5.
  EXPECT_EQ(Red(half), 90);
  EXPECT_NEAR(Alpha(half), 128, 1);
}

TEST(DrawImages, SharedHandlesAreFreedOnceAndGrabClips) {
  int64_t icon = createImage(4, 4, 32, RGBA(1, 2, 3, 4));
  EXPECT_EQ(shareImage(icon), icon);
  freeImage(icon);  // first owner
  EXPECT_TRUE(isImage(icon));
  freeImage(icon);  // last owner
  EXPECT_FALSE(isImage(icon));
  freeImage(icon);  // gone: ignored
  int64_t again = createImage(4, 4);
  EXPECT_NE(again, icon) << "handles are never reused";
  // Asked for columns 2 to 11 and rows -1 to 0 of a 4 x 4 image, the grab keeps columns 2 and 3
  // and row 0. The one below starts at column 4, shares nothing with the image and gives 0.
  int64_t part = grabImage(again, 2, -1, 10, 2);
  EXPECT_EQ(imageWidth(part), 2);
  EXPECT_EQ(imageHeight(part), 1);
  EXPECT_EQ(grabImage(again, 4, 0, 2, 2), 0);
  freeImage(part);
  freeImage(again);
}

// ---- line breaking ---------------------------------------------------------------

int64_t perChar(std::string_view rest, size_t bytes) {
  // Measures one unit per character, so the widths in the table are character counts. UTF-8
  // continuation bytes (10xxxxxx) are left out: the two bytes c3 a4 count as one.
  std::string_view s = rest.substr(0, bytes);
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

TEST(WrapLines, Table) {
  struct Case {
    const char* text;
    int64_t width;
    std::vector<std::string> lines;
  };
  // A space at a break is dropped, but a hyphen stays on its line if it fits: "well-" takes 5 of
  // 6, while at 4 it moves to the next line. Width 0 still puts one character on each line, so
  // breaking always advances. An empty line in the middle is kept; a final newline adds none.
  const Case cases[] = {
      {"aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
      {"well-known", 6, {"well-", "known"}},
      {"well-known", 4, {"well", "-kno", "wn"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"one\r\ntwo\rthree\nfour", 20, {"one", "two", "three", "four"}},
      {"ab\n\ncd", 20, {"ab", "", "cd"}},
      {"abcd\nef", 4, {"abcd", "ef"}},
      {"abc", 0, {"a", "b", "c"}},
      {"a b", 0, {"a", "b"}},
      {"\xc3\xa4\xc3\xb6\xc3\xbc", 2, {"\xc3\xa4\xc3\xb6", "\xc3\xbc"}},
      {"\xc3\xa4\xc3\xb6\xc3\xbc", 0, {"\xc3\xa4", "\xc3\xb6", "\xc3\xbc"}},
      {"", 10, {}},
      {"tail\n", 10, {"tail"}},
  };
  for (const Case& c : cases) EXPECT_EQ(wrapTextLines(c.text, c.width, perChar), c.lines) << c.text << " @" << c.width;
}

TEST(WrapLines, DrawnLinesAdvanceByTheSampleHeightAndShadowOnlyWhenColoursDiffer) {
  Img img(100, 100, 32, RGBA(255, 255, 255));
  Drawing d(img.id);
  drawingFont(loadFont("FreeSans", 12));
  const int64_t lh = textHeight("gH#|");
  // The result is the y below the last line, so blocks can be stacked; an empty text returns the y
  // it was given. The last two arguments are the text and shadow colours, and equal ones mean no
  // shadow.
  EXPECT_EQ(DrawWrappedText(10, 5, "a\nb", 80, RGBA(0, 0, 0), RGBA(0, 0, 0)), 5 + 2 * lh);
  EXPECT_EQ(WrapTextToWidth(10, 5, "", 80, RGBA(0, 0, 0), RGBA(0, 0, 0)), 5);

  // Drawn, the text breaks where the font's own widths say: as many lines as
  // breaking with a layout per piece gives, each no wider than the width.
  const std::string notice =
      "Your box \"Holiday pictures\" was changed on another computer.\r\nThe well-known versions stay "
      "available for thirty days; older ones are removed.\nSupercalifragilisticexpialidocious words are cut.";
  // Measures each prefix afresh in the font of the open drawing. It is the slow reference: the
  // drawn text must come to as many lines as breaking with it does.
  auto fontWidth = [](std::string_view rest, size_t bytes) { return textWidth(rest.substr(0, bytes)); };
  for (int64_t width : {60, 120, 200}) {
    std::vector<std::string> lines = wrapTextLines(notice, width, fontWidth);
    for (const std::string& l : lines) EXPECT_LE(textWidth(l), width) << l;
    EXPECT_EQ(DrawWrappedText(0, 0, notice, width, RGBA(0, 0, 0), RGBA(0, 0, 0)),
              static_cast<int64_t>(lines.size()) * lh)
        << width;
  }

  // One "l" drawn with and without shadow: the shadowed one reaches one
  // pixel further right and down, in the shadow's colour.
  auto extent = [](int64_t image, Colour c) {
    // Finds the rightmost column and the lowest row holding exactly this colour, or -1 for both if
    // it is absent; softened edge pixels do not match.
    int mx = -1, my = -1;
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 100; ++x)
        if (imagePoint(image, x, y) == c) mx = std::max(mx, x), my = std::max(my, y);
    return std::make_pair(mx, my);
  };
  Img plain(100, 100, 32, RGBA(255, 255, 255));
  Img shaded(100, 100, 32, RGBA(255, 255, 255));
  startDrawing(imageOutput(plain.id));
  drawingFont(loadFont("FreeSans", 20));
  DrawWrappedText(10, 10, "l", 80, RGBA(0, 0, 0), RGBA(0, 0, 0));
  startDrawing(imageOutput(shaded.id));
  drawingFont(loadFont("FreeSans", 20));
  DrawWrappedText(10, 10, "l", 80, RGBA(0, 0, 0), RGBA(255, 0, 0));
  stopDrawing();
  auto p = extent(plain.id, RGBA(0, 0, 0));
  auto s = extent(shaded.id, RGBA(255, 0, 0));
  // Without this check a text that drew no pure black would leave -1 here, and the comparisons
  // below would say nothing about the shadow.
  ASSERT_GE(p.first, 0);
  EXPECT_EQ(s.first, p.first + 1);
  EXPECT_EQ(s.second, p.second + 1);
  EXPECT_EQ(extent(plain.id, RGBA(255, 0, 0)).first, -1);
}

// ---- PNG -------------------------------------------------------------------------------

std::string be32(uint32_t v) {
  // PNG stores its numbers with the highest byte first, whatever the machine's own order.
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// An IHDR chunk's data: 8-bit samples of the colour type, no interlacing.
std::string ihdrOf(uint32_t w, uint32_t h, char colourType) {
  // After the sizes come depth 8, the colour type, and zeros for compression, filter and interlace
  // methods, 13 bytes in all. The braces list single characters because a plain literal would end
  // at the first zero.
  return be32(w) + be32(h) + std::string{'\x08', colourType, '\0', '\0', '\0'};
}

std::string compressed(const std::string& raw) {
  // compressBound gives the largest size the result can take; compress then sets `len` to the
  // bytes written, and the string is cut to that.
  std::string out(compressBound(static_cast<uLong>(raw.size())), '\0');
  uLongf len = out.size();
  compress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  out.resize(len);
  return out;
}

std::string chunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  // The checksum covers the type and the data but not the length, and the length counts the data
  // alone.
  uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return be32(static_cast<uint32_t>(data.size())) + body + be32(crc);
}

TEST(DrawPng, OutsidePicturesAreRefusedWithAReason) {
  vt::TempDir dir("png");
  Img img(3, 2, 32, RGBA(10, 20, 30, 40));
  const std::string good = (dir / "good.png");
  ASSERT_TRUE(savePngFile(img.id, good));
  const std::string bytes = vt::readFile(good);
  int64_t back = decodePng(bytes, "good.png");
  ASSERT_NE(back, 0);
  EXPECT_EQ(imagePoint(back, 2, 1), RGBA(10, 20, 30, 40));
  freeImage(back);

  // Unpacked at four bytes a pixel, this size would take 40 GB, so the refusal has to come before
  // room for the pixels is made.
  const std::string ihdr = ihdrOf(100000, 100000, 6);
  // A few rows' worth of real compressed data: the header alone must stop it.
  const std::string idat = compressed(std::string(4096, '\0'));
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  // The cut file still starts with a whole signature, so it gets past the first check and fails as
  // broken; the GIF and the empty input fail at the signature.
  const Case cases[] = {
      {"Logo.png", "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04", "not a PNG file"},
      {"huge.png", kPngSignature + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", ""), "above 4096 pixels"},
      {"cut.png", bytes.substr(0, bytes.size() / 2), "broken PNG"},
      {"empty.png", "", "not a PNG file"},
  };
  for (const Case& c : cases) {
    // One capture per case, so a message from an earlier picture cannot satisfy the checks for
    // this one.
    vt::LogCapture log;
    EXPECT_EQ(decodePng(c.bytes, c.what), 0) << c.what;
    std::string text = log.text();
    EXPECT_NE(text.find("WARN"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("picture ") + c.what + " refused: "), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << c.what << ": " << text;
  }
}

// A picture of w x h made by hand: `channels` 8-bit samples per pixel of the
// colour type, each from `sample`, rows unfiltered; `before` chunks go ahead
// of the data.
std::string handPng(uint32_t w, uint32_t h, char colourType, int channels,
                    const std::function<uint8_t(uint32_t x, uint32_t y, int channel)>& sample,
                    const std::string& before = "") {
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) {
    // Every PNG row starts with a byte naming its filter; 0 means the samples follow as they are.
    raw.push_back('\0');
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) raw.push_back(static_cast<char>(sample(x, y, c)));
  }
  // `before` stands between the header and the data, where PNG requires a gAMA chunk to be.
  // `channels` must suit the colour type: 1 for type 0, 3 for type 2, 4 for type 6.
  return kPngSignature + chunk("IHDR", ihdrOf(w, h, colourType)) + before + chunk("IDAT", compressed(raw)) +
         chunk("IEND", "");
}

// The start of a wide picture, scaled, is what the whole decoded, scaled and
// cut was, pixel for pixel: at scales that halve it and at scales that do
// not, for widths from one pixel to past the scaled picture's edge; of the
// kinds it decodes in part (the program's banner, RGB; RGBA with changing
// alpha) and of those it decodes whole (grey; RGB with a gamma of its own).
TEST(DrawPng, AStripsStartIsTheStartOfTheWholeScaled) {
  const std::optional<std::string_view> banner = findResource("images/banner.png");
  ASSERT_TRUE(banner);
  auto wave = [](uint32_t x, uint32_t y, int c) { return static_cast<uint8_t>((x * 7 + y * 13 + c * 50) ^ (x >> 3)); };
  // Every fifth column is fully transparent and the others change in alpha, so scaling has to
  // weigh colours by alpha to match.
  auto alphaWave = [&](uint32_t x, uint32_t y, int c) { return c == 3 ? static_cast<uint8_t>(x % 5 == 0 ? 0 : x * 3) : wave(x, y, c); };
  struct Picture {
    const char* what;
    std::string bytes;
    std::vector<int64_t> heights;
  };
  // The heights cover more than shrinking: the rgba picture is 40 high, so 20 halves it, 17 does
  // not divide evenly, 40 keeps its size and 55 enlarges it.
  const Picture pictures[] = {
      {"banner", std::string(*banner), {80, 83, 120, 160}},
      {"rgba", handPng(600, 40, 6, 4, alphaWave), {20, 17, 40, 55}},
      {"grey", handPng(300, 30, 0, 1, wave), {15, 22}},
      {"gamma", handPng(300, 30, 2, 3, wave, chunk("gAMA", be32(100000))), {15, 22}},
  };
  for (const Picture& p : pictures) {
    const int64_t whole = decodePng(p.bytes, p.what, 8192);
    ASSERT_NE(whole, 0) << p.what;
    for (int64_t height : p.heights) {
      // The division cuts off: 600 x 40 at height 17 becomes 255 wide. Each expected start is cut
      // from a picture scaled to this width.
      const int64_t fullWidth = imageWidth(whole) * height / imageHeight(whole);
      const int64_t scaled = scaledImage(whole, fullWidth, height);
      for (int64_t width : {int64_t{1}, int64_t{7}, int64_t{401}, fullWidth - 1, fullWidth, fullWidth + 9}) {
        // A width past the edge yields just the scaled picture: the grey one at height 15 is 150
        // wide, so asking for 401 must give 150.
        const int64_t expected = grabImage(scaled, 0, 0, std::min(width, fullWidth), height);
        const int64_t start = scaledPngStart(p.bytes, p.what, 8192, height, width);
        ASSERT_NE(start, 0) << p.what;
        ASSERT_EQ(imageWidth(start), imageWidth(expected)) << p.what << " " << height << " " << width;
        ASSERT_EQ(imageHeight(start), height);
        // Counts the differing pixels, so a mismatch gives one failure with its extent and not one
        // for each pixel.
        int differ = 0;
        for (int64_t i = 0; i < imageWidth(start) * height; ++i) differ += imagePixels(start)[i] != imagePixels(expected)[i];
        EXPECT_EQ(differ, 0) << p.what << " at height " << height << ", width " << width;
        freeImage(start);
        freeImage(expected);
      }
      freeImage(scaled);
    }
    freeImage(whole);
  }
}

}  // namespace
