// The one drawing of button faces, without a display: sizes it refuses, the
// states it tells apart, and the band and rim each family asks for.
#include "gui/buttonface.h"

#include <gtest/gtest.h>

#include "gui/toolkit/image.h"

namespace {

TEST(ButtonFace, SizesBelowOneMakeNoPicture) {
  const ButtonFace face;
  for (auto [w, h] : {std::pair<int64_t, int64_t>{0, 10}, {10, 0}, {-3, 5}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    EXPECT_EQ(drawButtonFace(face, w, h, IBS_NORMAL), 0);
  }
}

TEST(ButtonFace, StatesBandAndRim) {
  ButtonFace face;
  face.background = RGBA(240, 240, 240);
  face.top = face.bottom = RGBA(100, 100, 100);
  face.bandColour = RGBA(200, 0, 0);
  face.bandHover = RGBA(0, 0, 200);
  face.bandWidth = 2;
  face.radius = 3.0f;
  struct Case {
    const char* what;
    bool band, rim;
    int64_t state;
    Colour middle, edge;  // at the centre, and on the left edge halfway down
  };
  const Case cases[] = {
      {"plain", false, false, IBS_NORMAL, RGBA(100, 100, 100), RGBA(100, 100, 100)},
      {"hover is 20 lighter", false, false, IBS_HOVER, RGBA(120, 120, 120), RGBA(120, 120, 120)},
      {"disabled is the normal face", false, false, IBS_DISABLED, RGBA(100, 100, 100), RGBA(100, 100, 100)},
      {"band", true, false, IBS_NORMAL, RGBA(100, 100, 100), RGBA(200, 0, 0)},
      {"band under the pointer", true, false, IBS_HOVER, RGBA(120, 120, 120), RGBA(0, 0, 200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    face.band = c.band;
    face.softRim = c.rim;
    const int64_t pic = drawButtonFace(face, 60, 20, c.state);
    ASSERT_NE(pic, 0);
    EXPECT_EQ(imageWidth(pic), 60);
    EXPECT_EQ(imageHeight(pic), 20);
    EXPECT_EQ(imagePoint(pic, 30, 10) & 0xffffffu, c.middle & 0xffffffu);
    EXPECT_EQ(imagePoint(pic, 0, 10) & 0xffffffu, c.edge & 0xffffffu);
    freeImage(pic);
  }
  // The soft rim darkens the background at the edge the band would take.
  face.band = false;
  face.softRim = true;
  const int64_t rim = drawButtonFace(face, 60, 20, IBS_NORMAL);
  EXPECT_LT(Red(imagePoint(rim, 0, 10)), 200);
  EXPECT_NE(Red(imagePoint(rim, 0, 10)), 100);
  freeImage(rim);
}

}  // namespace
