// Button pictures rendered offscreen with the program's look: label colours
// per state, the face, the disabled icon, placement and the border band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/appstate.h"
#include "gui/guistate.h"
#include "gui/imgbutton.h"
#include "gui/toolkit/image.h"
#include "support/testsupport.h"

namespace {

// The alpha is 0, but pixel checks in this file mostly go through same(), which compares red,
// green and blue, so it plays no part there.
const Colour kBack = RGBA(240, 240, 240, 0);

struct Rgb {
  int r, g, b;
};
// Exact match without tolerance: a pixel blended at a glyph or icon edge does not count. Alpha is
// ignored.
bool same(Colour c, Rgb want) { return Red(c) == want.r && Green(c) == want.g && Blue(c) == want.b; }

int64_t countExact(int64_t image, Rgb want) {
  int64_t n = 0;
  for (int64_t y = 0; y < imageHeight(image); ++y)
    for (int64_t x = 0; x < imageWidth(image); ++x) n += same(imagePoint(image, x, y), want);
  return n;
}

// The box around every pixel of exactly that colour; left -1 when none.
struct Box {
  // Edges are inclusive: a 24 pixel icon starting at 58 ends at 81. Pixel coordinates are never
  // negative, so -1 can mark an edge not yet set, and std::max works from it without a special
  // case.
  int64_t left = -1, top = -1, right = -1, bottom = -1;
};
Box boxOf(int64_t image, Rgb want) {
  Box b;
  for (int64_t y = 0; y < imageHeight(image); ++y)
    for (int64_t x = 0; x < imageWidth(image); ++x) {
      if (!same(imagePoint(image, x, y), want)) continue;
      if (b.left < 0 || x < b.left) b.left = x;
      if (b.top < 0 || y < b.top) b.top = y;
      b.right = std::max(b.right, x);
      b.bottom = std::max(b.bottom, y);
    }
  return b;
}

// Keeps one button and one icon for a test. The look is set before a button is recorded, because
// the record takes its font from the settings in force at that moment.
class ButtonPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    icon_ = createImage(24, 24, 32, RGBA(0, 200, 0, 255));
    look("FreeSans", 30);
  }
  // The button's release leaves the icon alone, so the fixture frees it here itself. A test may
  // therefore pass the same icon_ to several buttons in turn.
  void TearDown() override {
    imgButtonRelease(button_);
    freeImage(icon_);
  }
  // In the normal and hover states the emboss is 160 lighter than the label: 70 gives 230 under
  // hover, 60 gives 220 normally. The two greys after kBack, 233 and 208, are the ends of the
  // face's gradient.
  void look(const char* font, int64_t size, int64_t borderWidth = 0, Colour border = 0, Colour borderHover = 0) {
    imgButtonSetFont(font, size, 0, RGBA(70, 70, 70, 0), 160, 1);
    imgButtonSetStyle(kBack, RGBA(233, 233, 233, 255), RGBA(208, 208, 208, 255), border, borderHover, 4.0f,
                      borderWidth, 1);
  }
  // Returns a reference to the fixture's one button, and the next call releases its pictures and
  // overwrites it. A test that needs two buttons at once has to record the second one itself.
  imgButton& make(int64_t w, int64_t h, const std::string& text, int64_t icon, int64_t layout) {
    imgButtonRelease(button_);
    button_ = imgButtonRecord(1, 0, 0, w, h, text, icon, layout);
    for (int64_t s : {IBS_NORMAL, IBS_HOVER, IBS_DISABLED}) EXPECT_EQ(imgButtonRender(button_, s), 1);
    return button_;
  }
  imgButton button_;
  int64_t icon_ = 0;
};

// Pixels where the picture differs from the bare face: the label's own.
struct Ink {
  int64_t main = 0, emboss = 0;
  Box mainBox, embossBox;
};
// Both pictures must have the same size, since each pixel is compared with the one at the same
// place on the bare face.
Ink inkOf(int64_t picture, int64_t face, Rgb main, Rgb emboss) {
  Ink ink;
  auto grow = [](Box& b, int64_t x, int64_t y) {
    if (b.left < 0 || x < b.left) b.left = x;
    if (b.top < 0 || y < b.top) b.top = y;
    b.right = std::max(b.right, x);
    b.bottom = std::max(b.bottom, y);
  };
  for (int64_t y = 0; y < imageHeight(picture); ++y)
    for (int64_t x = 0; x < imageWidth(picture); ++x) {
      Colour c = imagePoint(picture, x, y);
      // Without this the face itself would count as emboss: its grey is about 221 at the centre,
      // within 2 of the normal emboss colour 220.
      if (c == imagePoint(face, x, y)) continue;
      if (same(c, main)) ++ink.main, grow(ink.mainBox, x, y);
      // The emboss glyph's edges fall between pixels, so beside the stems
      // it shows at nearly (not exactly) its colour.
      if (std::abs(Red(c) - emboss.r) <= 2 && Red(c) == Green(c) && Green(c) == Blue(c))
        ++ink.emboss, grow(ink.embossBox, x, y);
    }
  return ink;
}

TEST_F(ButtonPictures, LabelColoursPerState) {
  const imgButton& b = make(300, 80, "HH", 0, IBL_ICON_LEFT);
  // The same size, state and layout but no label, so any difference between the two pictures comes
  // from the text. It is recorded apart because make() would release the button under test.
  imgButton bare = imgButtonRecord(1, 0, 0, 300, 80, "", 0, IBL_ICON_LEFT);
  for (int64_t s : {IBS_NORMAL, IBS_HOVER, IBS_DISABLED}) imgButtonRender(bare, s);
  struct Case {
    int64_t picture, face;
    Rgb main, emboss;
  } cases[] = {
      {b.normalImage, bare.normalImage, {60, 60, 60}, {220, 220, 220}},
      {b.hoverImage, bare.hoverImage, {70, 70, 70}, {230, 230, 230}},
      {b.disabledImage, bare.disabledImage, {190, 190, 190}, {250, 250, 250}},
  };
  // Filled by the first case and read by the hover case, so the normal picture has to stay ahead
  // of the hover one in the table.
  Ink normal;
  for (const Case& c : cases) {
    ASSERT_EQ(imageWidth(c.picture), 300);
    ASSERT_EQ(imageHeight(c.picture), 80);
    // The stems of two H at 30 points cover many pixels fully; the emboss
    // peeks out one pixel right of and below them (where the glyph edges
    // fall between pixels, fewer of its pixels are fully covered).
    Ink ink = inkOf(c.picture, c.face, c.main, c.emboss);
    EXPECT_GT(ink.main, 100) << c.main.r;
    EXPECT_GE(ink.emboss, 20) << c.emboss.r;
    Colour main = 0, emboss = 0;
    // The case holds no state, so it is found again from the picture's handle. The colours
    // reported here must agree with those counted in the pixels.
    imgButtonLabelColours(b, c.picture == b.normalImage ? IBS_NORMAL : c.picture == b.hoverImage ? IBS_HOVER : IBS_DISABLED,
                          &main, &emboss);
    EXPECT_TRUE(same(main, c.main)) << c.main.r;
    EXPECT_TRUE(same(emboss, c.emboss)) << c.emboss.r;
    if (c.picture == b.normalImage) normal = ink;
    // The hover label sits one pixel higher.
    if (c.picture == b.hoverImage) {
      // y grows downwards, so one pixel higher means a top that is smaller by one.
      EXPECT_EQ(ink.mainBox.top, normal.mainBox.top - 1);
    }
  }
  // Text only: centred across the button.
  EXPECT_LE(std::abs((normal.mainBox.left + normal.mainBox.right) / 2 - 150), 3);
  imgButtonRelease(bare);
}

// The corner pixel lies outside the face and shows the background. The centre is halfway along the
// gradient: (233 + 208) / 2 = 220.5, about 221. Hover is 20 lighter, and disabled keeps the normal
// face.
TEST_F(ButtonPictures, EmptyFaceBackAndGradientCentre) {
  const imgButton& b = make(140, 36, "", 0, IBL_ICON_LEFT);
  struct Case {
    int64_t picture;
    int centre;
  } cases[] = {{b.normalImage, 221}, {b.hoverImage, 241}, {b.disabledImage, 221}};
  for (const Case& c : cases) {
    EXPECT_TRUE(same(imagePoint(c.picture, 0, 0), {240, 240, 240}));
    Colour mid = imagePoint(c.picture, 70, 18);
    EXPECT_NEAR(Red(mid), c.centre, 2);
    EXPECT_EQ(Red(mid), Green(mid));
    EXPECT_EQ(Green(mid), Blue(mid));
  }
}

// Half of the 24 pixel icon is 12, so it starts at 70 - 12 = 58 and 18 - 12 = 6, and its last
// column is 81. Hover moves its top to 5.
TEST_F(ButtonPictures, IconOnlyIsCentredAndGreyWhenDisabled) {
  const imgButton& b = make(140, 36, "", icon_, IBL_ICON_LEFT);
  EXPECT_EQ(b.iconWidth, 24);
  Box normal = boxOf(b.normalImage, {0, 200, 0});
  EXPECT_EQ(normal.left, 140 / 2 - 12);
  EXPECT_EQ(normal.top, 36 / 2 - 12);
  EXPECT_EQ(normal.right, normal.left + 23);
  Box hover = boxOf(b.hoverImage, {0, 200, 0});
  EXPECT_EQ(hover.top, normal.top - 1);
  EXPECT_EQ(countExact(b.disabledImage, {0, 200, 0}), 0);
  // The centre of the button lies inside the icon, whose green of 200 has become the grey 140, the
  // same result the blendFilter test expects.
  EXPECT_TRUE(same(imagePoint(b.disabledImage, 70, 18), {140, 140, 140}));
}

// A label too wide to fit beside the icon must not push it off the button. The icon stops two
// pixels inside the band: at x = 2 without a border, at x = 4 with a border of 2.
TEST_F(ButtonPictures, WideLabelPushesTheIconToTheBand) {
  const Colour red = RGBA(200, 0, 0, 0), blue = RGBA(0, 0, 200, 0);
  for (int64_t border : {0, 2}) {
    look("FreeSans", 12, border, red, blue);
    const imgButton& b = make(140, 36, "A label far wider than its button", icon_, IBL_ICON_LEFT);
    EXPECT_EQ(boxOf(b.normalImage, {0, 200, 0}).left, border + 2) << border;
    // Without a border the icon's first column is already at x = 2, so that point can show the
    // band in the second round alone. Disabled uses the normal border colour, not the hover one.
    if (border) {
      // The band lies between the rim and the face, in both halves of the height.
      EXPECT_TRUE(same(imagePoint(b.normalImage, 2, 18), {200, 0, 0}));
      EXPECT_TRUE(same(imagePoint(b.hoverImage, 2, 18), {0, 0, 200}));
      EXPECT_TRUE(same(imagePoint(b.disabledImage, 2, 18), {200, 0, 0}));
    }
  }
}

TEST_F(ButtonPictures, IconAboveTextKeepsBothInside) {
  // Replaces the 30 point font from SetUp before the button is recorded.
  look("FreeSans", 10);
  const imgButton& b = make(140, 60, "Tile", icon_, IBL_ICON_ABOVE);
  Box icon = boxOf(b.normalImage, {0, 200, 0}), text = boxOf(b.normalImage, {60, 60, 60});
  EXPECT_EQ(icon.left, 70 - 12);
  // boxOf gives -1 when no pixel has the label colour, so this stops at a missing text before its
  // place is compared with the icon's.
  ASSERT_GE(text.top, 0);
  EXPECT_GT(text.top, icon.bottom);
}

// The delta is added to each channel and the sum held within 0 to 255: 250 + 10 = 260 becomes 255,
// 5 - 10 = -5 becomes 0. Whole colours are compared, so the alpha of 0 in the result is checked
// too.
TEST(ImgButtonKit, ShadeColourClampsAndDropsAlpha) {
  struct Case {
    Colour in;
    int64_t delta;
    Colour out;
  } cases[] = {
      {RGBA(250, 5, 128, 255), 10, RGBA(255, 15, 138, 0)},
      {RGBA(250, 5, 128, 255), -10, RGBA(240, 0, 118, 0)},
      {RGBA(70, 70, 70, 0), 160, RGBA(230, 230, 230, 0)},
      {RGBA(0, 0, 0, 7), -300, RGBA(0, 0, 0, 0)},
      {RGBA(1, 2, 3, 9), 400, RGBA(255, 255, 255, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(shadeColour(c.in, c.delta), c.out) << c.delta;
}

// An opaque source hides what lies below, and a source with alpha 0 leaves it as it was. The
// result is opaque even over a background whose alpha is 0. In the last case 17920 + 32385 =
// 50305, and divided by 255 that is 197.27, so 197.
TEST(ImgButtonKit, BlendFilterTakesGreyFromGreen) {
  EXPECT_EQ(blendFilter(0, 0, RGBA(0, 200, 0, 255), RGBA(9, 9, 9, 255)), RGBA(140, 140, 140, 255));
  EXPECT_EQ(blendFilter(0, 0, RGBA(0, 200, 0, 0), RGBA(10, 20, 30, 255)), RGBA(10, 20, 30, 255));
  // Half over white: round((140 * 128 + 255 * 127) / 255).
  EXPECT_EQ(blendFilter(0, 0, RGBA(0, 200, 0, 128), RGBA(255, 255, 255, 0)), RGBA(197, 197, 197, 255));
}

// All four edges are exclusive: with left 10, top 20, width 100 and height 36, a point is inside
// when 10 < x < 110 and 20 < y < 56.
TEST(ImgButtonKit, EdgesAreOutsideTheWidget) {
  struct Case {
    int64_t px, py;
    bool inside;
  } cases[] = {
      {10, 30, false},   // left edge
      {50, 20, false},   // top edge
      {110, 30, false},  // x = left + width
      {50, 56, false},   // y = top + height
      {11, 21, true},
      {109, 55, true},
      {9, 30, false},
  };
  for (const Case& c : cases) EXPECT_EQ(pointInWidget(c.px, c.py, 10, 20, 100, 36), c.inside) << c.px << "," << c.py;
}

// An empty font name and size 0 stand for no font chosen. The record then takes the window's name
// and size, still renders, and a CRIT line is logged. The window font has to be in the GUI state
// before the button is recorded.
TEST(ImgButtonKit, AButtonBeforeAnyFontTakesTheWindowFont) {
  vt::LogCapture log(1);
  guiState().windowFontName = "FreeSans";
  guiState().windowFontSize = 11;
  imgButtonSetFont("", 0, 0, RGBA(70, 70, 70, 0), 160, 1);
  imgButton b = imgButtonRecord(1, 0, 0, 140, 36, "Go", 0, IBL_ICON_LEFT);
  EXPECT_EQ(b.fontName, "FreeSans");
  EXPECT_EQ(b.fontSize, 11);
  EXPECT_EQ(imgButtonRender(b, IBS_NORMAL), 1);
  EXPECT_NE(log.text().find("CRIT"), std::string::npos);
  imgButtonRelease(b);
}

TEST(ImgButtonKit, ScaleFactorIsOne) { EXPECT_EQ(guiScaleFactor(), 1.0); }

}  // namespace
