// Image helpers without a display: fitting and laying icons on the window background.
#include <gtest/gtest.h>

#include "gui/toolkit/image.h"
#include "gui/winhelpers.h"
#include "support/testsupport.h"

namespace {

TEST(FitImage, KeepsTheAspectInsideTheBounds) {
  struct Case {
    int64_t w, h, maxW, maxH, mode;
    int64_t result, outW, outH;
  } cases[] = {
      {100, 50, 200, 200, 0, 1, 200, 100},  // smaller images grow
      {100, 50, 40, 200, 0, 1, 40, 20},
      {100, 50, 0, 0, 1, 1, 100, 50},       // bounds below 1: the image's own size
      {100, 50, 300, 25, 1, 1, 50, 25},     // the height decides
      {3, 1, 2, 2, 0, 1, 2, 1},             // 0.67 rounds up
  };
  for (const Case& c : cases) {
    int64_t img = createImage(c.w, c.h, 32, RGBA(1, 2, 3, 255));
    EXPECT_EQ(fitImage(img, c.maxW, c.maxH, c.mode), c.result) << c.maxW << "x" << c.maxH;
    EXPECT_EQ(imageWidth(img), c.outW) << c.maxW << "x" << c.maxH;
    EXPECT_EQ(imageHeight(img), c.outH) << c.maxW << "x" << c.maxH;
    freeImage(img);
  }
  // Raw keeps the values exact.
  int64_t img = createImage(4, 2, 32, RGBA(10, 20, 30, 255));
  EXPECT_EQ(fitImage(img, 8, 8, 1), 1);
  EXPECT_EQ(imagePoint(img, 7, 3), RGBA(10, 20, 30, 255));
  freeImage(img);
  // Nothing to fit: no image at all (the toolkit refuses 0 x 50 images, so a
  // missing handle is how an empty one arrives).
  EXPECT_EQ(fitImage(0, 200, 200, 0), 0);
  EXPECT_EQ(fitImage(createImage(0, 50), 200, 200, 0), 0);
}

TEST(CatchOnBackground, LaysTheIconOpaqueOnTheWindowGrey) {
  vt::TempDir dir("catch");
  int64_t icon = createImage(2, 1, 32, RGBA(0, 200, 0, 102));
  imagePixels(icon)[1] = RGBA(10, 20, 30, 255);
  ASSERT_TRUE(savePngFile(icon, dir / "icon.png"));
  freeImage(icon);
  int64_t out = catchOnBackground(vt::readFile(dir / "icon.png"));
  ASSERT_NE(out, 0);
  EXPECT_EQ(imageWidth(out), 2);
  EXPECT_EQ(imageHeight(out), 1);
  EXPECT_EQ(imagePoint(out, 0, 0), RGBA(144, 224, 144, 255));
  EXPECT_EQ(imagePoint(out, 1, 0), RGBA(10, 20, 30, 255));
  freeImage(out);
}

TEST(CatchOnBackground, BytesThatAreNoPngGiveNoImage) {
  vt::LogCapture log(2);
  EXPECT_EQ(catchOnBackground("GIF89a not a png at all"), 0);
  EXPECT_EQ(catchOnBackground(""), 0);
  EXPECT_NE(log.text().find("WARN"), std::string::npos);
}

}  // namespace
