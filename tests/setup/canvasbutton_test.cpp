// The wizard's canvas buttons without a display: where icon and text go, and
// the faces' pixels (cut corners, frame, both ends of the gradient, the
// lighter hover face).
#include "setup/canvasbutton.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "gui/imgbutton.h"
#include "gui/toolkit/image.h"

namespace {

TEST(CanvasButtonPlaces, IconAndTextShareTheMiddle) {
  struct Case {
    const char* what;
    int64_t iconW, iconH;
    bool hasText;
    int64_t textW, textH, inset;
    CanvasButtonPlaces want;
  };
  const Case cases[] = {
      // gap = 24 * 0.1 -> 2; icon x = 100 - (24 + 60 + 2) / 2 = 57.
      {"icon and text", 24, 24, true, 60, 16, 2, {57, 8, 83, 12}},
      // Without text the icon is centred; the text x stands where it would follow.
      {"icon alone", 24, 20, false, 0, 0, 2, {88, 10, 114, 20}},
      // Without icon the text is centred.
      {"text alone", 0, 0, true, 61, 17, 2, {70, 20, 70, 12}},
      // A text wider than the button keeps the icon right of the frame.
      {"long text", 24, 24, true, 400, 16, 4, {5, 8, 31, 12}},
      // gap = 25 * 0.1 = 2.5 -> 3 (to the nearest).
      {"gap rounds", 25, 24, true, 50, 16, 2, {61, 8, 89, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CanvasButtonPlaces p = canvasButtonPlaces(200, 40, c.iconW, c.iconH, c.hasText, c.textW, c.textH, c.inset);
    EXPECT_EQ(p.iconX, c.want.iconX);
    EXPECT_EQ(p.iconY, c.want.iconY);
    EXPECT_EQ(p.textX, c.want.textX);
    EXPECT_EQ(p.textY, c.want.textY);
  }
}

void expectNear(Colour got, Colour want) {
  EXPECT_LE(std::abs(Red(got) - Red(want)), 1) << std::hex << got << " " << want;
  EXPECT_LE(std::abs(Green(got) - Green(want)), 1) << std::hex << got << " " << want;
  EXPECT_LE(std::abs(Blue(got) - Blue(want)), 1) << std::hex << got << " " << want;
}

TEST(CanvasButtonFaces, CornersFrameGradientAndHover) {
  const Colour back = RGBA(250, 250, 250), top = RGBA(40, 120, 200), bottom = RGBA(10, 40, 90),
               frame = RGBA(5, 5, 5);
  ASSERT_EQ(drawButtonImage(100, 30, back, top, bottom, frame, 8.0f, 1), 0);
  const CanvasButtonStyle& s = canvasButtonStyle();
  ASSERT_TRUE(isImage(s.normalFace));
  ASSERT_TRUE(isImage(s.hoverFace));
  EXPECT_EQ(imageWidth(s.normalFace), 100);
  EXPECT_EQ(imageHeight(s.normalFace), 30);
  EXPECT_EQ(s.frameInset, 2);
  for (int64_t face : {s.normalFace, s.hoverFace}) {
    // The rounded corners leave the background; the frame runs along the edges.
    expectNear(imagePoint(face, 0, 0), back);
    expectNear(imagePoint(face, 99, 29), back);
    expectNear(imagePoint(face, 50, 0), frame);
    expectNear(imagePoint(face, 0, 15), frame);
    EXPECT_EQ(Alpha(imagePoint(face, 50, 15)), 255);
  }
  // The gradient's two ends, held beyond them.
  expectNear(imagePoint(s.normalFace, 20, 2), top);
  expectNear(imagePoint(s.normalFace, 80, 27), bottom);
  // Hover: both gradient colours 20 lighter.
  expectNear(imagePoint(s.hoverFace, 20, 2), shadeColour(top, 20));
  expectNear(imagePoint(s.hoverFace, 80, 27), shadeColour(bottom, 20));

  // New faces replace the style's; the old ones held by no button are gone.
  const int64_t oldNormal = s.normalFace, oldHover = s.hoverFace;
  ASSERT_EQ(drawButtonImage(60, 20, back, top, bottom, frame, 4.0f, 2), 0);
  EXPECT_FALSE(isImage(oldNormal));
  EXPECT_FALSE(isImage(oldHover));
  EXPECT_EQ(s.frameInset, 4);
}

TEST(CanvasButtonStyle, FontAndColoursForTheNextButtons) {
  EXPECT_EQ(setCanvasButtonStyle("DejaVu Sans", 11, 1, RGBA(1, 2, 3), 40), 1);
  const CanvasButtonStyle& s = canvasButtonStyle();
  EXPECT_EQ(s.fontName, "DejaVu Sans");
  EXPECT_EQ(s.fontSize, 11);
  EXPECT_EQ(s.fontFlags, 1);
  EXPECT_EQ(s.textColour, RGBA(1, 2, 3));
  EXPECT_EQ(s.shade, 40);
  // Painting, disabling or freeing what is no button does nothing.
  EXPECT_EQ(paintCanvasButton(123456, 1), 0);
  EXPECT_EQ(disableCanvasButton(123456, 1), 0);
  EXPECT_EQ(freeButtonImages(123456), 0);
}

}  // namespace
