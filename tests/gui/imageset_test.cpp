// The program's own pictures as carried: each listed one at its size, with
// alpha, not blank, and the colours that tell the states apart.
#include "gui/toolkit/imageset.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "gui/toolkit/image.h"
#include "support/testsupport.h"

namespace {

// Channel averages on the 0 to 255 scale. A picture with no opaque part leaves all three at 0.
struct Mean {
  double r = 0, g = 0, b = 0;
};
// Mean colour of the opaque part, weighted by alpha.
Mean meanColour(int64_t img) {
  Mean m;
  double w = 0;
  for (int64_t y = 0; y < imageHeight(img); ++y)
    for (int64_t x = 0; x < imageWidth(img); ++x) {
      Colour c = imagePoint(img, x, y);
      // Alpha is the weight, so a fully transparent pixel adds nothing, whatever colour it stores.
      // Red 200 at alpha 255 with red 100 at alpha 85 gives (51000 + 8500) / 340 = 175.
      double a = Alpha(c);
      m.r += a * Red(c);
      m.g += a * Green(c);
      m.b += a * Blue(c);
      w += a;
    }
  // Without the check a fully transparent picture would divide by zero. As it is, its mean stays
  // black and dominant() answers '?'.
  if (w > 0) m.r /= w, m.g /= w, m.b /= w;
  return m;
}

char dominant(int64_t img) {
  Mean m = meanColour(img);
  // A channel must lead both others by more than 30, so no two can qualify. A mean of 120, 90, 40
  // gives '?', since 120 is not above 90 + 30.
  if (m.r > m.g + 30 && m.r > m.b + 30) return 'r';
  if (m.g > m.r + 30 && m.g > m.b + 30) return 'g';
  if (m.b > m.r + 30 && m.b > m.g + 30) return 'b';
  return '?';
}

TEST(ProgramPictures, EveryListedPictureIsCarriedAtItsSize) {
  auto list = programPictures();
  ASSERT_FALSE(list.empty());
  std::set<std::string> names;
  for (const PictureEntry& e : list) {
    EXPECT_TRUE(names.insert(e.name).second) << "listed twice: " << e.name;
    int64_t img = programImage(e.name);
    ASSERT_NE(img, 0) << e.name;
    EXPECT_EQ(imageWidth(img), e.width) << e.name;
    EXPECT_EQ(imageHeight(img), e.height) << e.name;
    std::set<Colour> seen;
    bool seeThrough = false, solid = false;
    for (int64_t y = 0; y < imageHeight(img); ++y)
      for (int64_t x = 0; x < imageWidth(img); ++x) {
        Colour c = imagePoint(img, x, y);
        // Two different colours already prove the picture is not blank, so the set stops at three
        // entries instead of growing with each shade of a large picture.
        if (seen.size() < 3) seen.insert(c);
        seeThrough |= Alpha(c) < 255;
        solid |= Alpha(c) > 0;
      }
    EXPECT_GE(seen.size(), 2u) << e.name << " is blank";
    EXPECT_TRUE(solid) << e.name << " is fully transparent";
    // Icons have a see-through surround; banners and strips are solid.
    if (e.width <= 128) {
      EXPECT_TRUE(seeThrough) << e.name << " has no alpha";
    }
    freeImage(img);
  }
}

TEST(ProgramPictures, StatesShowByColour) {
  struct Case {
    const char* name;
    char colour;
  };
  const Case cases[] = {{"tray_normal", 'b'},  {"tray_busy", 'g'},    {"tray_alert", 'r'},
                        {"tray_normal_star", 'b'}, {"tray_busy_star", 'g'}, {"tray_alert_star", 'r'},
                        {"notify_alert", 'r'}, {"notify_info", 'b'}};
  for (const Case& c : cases) {
    int64_t img = programImage(c.name);
    EXPECT_EQ(dominant(img), c.colour) << c.name;
    freeImage(img);
  }
  // A star marks only the upper-left quarter.
  for (const char* state : {"normal", "busy", "alert"}) {
    int64_t base = programImage(std::string("tray_") + state);
    int64_t starred = programImage(std::string("tray_") + state + "_star");
    int64_t w = imageWidth(base), h = imageHeight(base);
    int changed = 0;
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x)
        if (imagePoint(base, x, y) != imagePoint(starred, x, y)) {
          ++changed;
          // Both halves are exclusive bounds: in a picture 32 pixels wide, a difference may lie in
          // columns 0 to 15.
          EXPECT_TRUE(x < w / 2 && y < h / 2) << state << " differs at " << x << "," << y;
        }
    // Identical pictures would pass the loop above without one check, so the star has to change
    // more than ten pixels.
    EXPECT_GT(changed, 10) << state;
    freeImage(base);
    freeImage(starred);
  }
  const GridImages& g = gridImages();
  // Each call must hand out the same shared set, which is why these pictures are not freed here as
  // the ones from programImage are.
  EXPECT_EQ(&g, &gridImages());
  for (int64_t img : {g.collapsed, g.expanded, g.filter, g.checked, g.unchecked}) EXPECT_TRUE(isImage(img));
  int differ = 0;
  for (int64_t y = 0; y < imageHeight(g.checked); ++y)
    for (int64_t x = 0; x < imageWidth(g.checked); ++x) differ += imagePoint(g.checked, x, y) != imagePoint(g.unchecked, x, y);
  EXPECT_GT(differ, 10);
}

TEST(ProgramPictures, AnOutsidePictureThatIsNoPngGivesWayToTheBuiltInOne) {
  vt::TempDir dir("logo");
  const std::string path = dir / "Logo.png";
  // The length is given because the data contains zero bytes: read as a plain C string it would
  // end after seven bytes instead of 13.
  vt::writeFile(path, std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13));
  // The capture starts before the call so that the refusal is in it.
  vt::LogCapture log;
  int64_t img = outsidePictureOr(path, "logo");
  EXPECT_EQ(imageWidth(img), 128);
  EXPECT_EQ(imageHeight(img), 128);
  EXPECT_NE(log.text().find("refused: not a PNG file"), std::string::npos) << log.text();
  freeImage(img);
}

}  // namespace
