// The main window's place at start, without a display: a stored place whose
// title bar the screen would not show is brought back onto it; the defaults
// centre the window on the screen there is.
#include <gtest/gtest.h>

#include <string>

#include "core/configkeys.h"
#include "gui/mainwindow.h"

namespace {

// Checks two pure calculations: placeOnScreen against a table of stored and expected places, and
// the winMainX and winMainY defaults after setScreenSizeForDefaults. The screen size behind the
// defaults is shared state that outlives each call, so the order of calls in the second test
// matters.
bool operator==(const WindowPlace& a, const WindowPlace& b) {
  return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

std::string text(const WindowPlace& p) {
  return std::to_string(p.x) + "/" + std::to_string(p.y) + " " + std::to_string(p.w) + "x" + std::to_string(p.h);
}

TEST(MainPlace, ATitleBarOffTheScreenIsBroughtBackAndOneOnItStays) {
  struct Case {
    const char* what;
    WindowPlace stored;
    int64_t screenW, screenH;
    WindowPlace shown;
  };
  // Across, a right end past the screen is enough to move the window: 1000 + 870 > 1280 gives x =
  // 1280 - 870 = 410. Down, only the title bar counts: on a height of 900, y = 860 stays although
  // the bottom is at 1360, while 880 becomes 900 - 500 = 400. A window larger than the screen goes
  // to 0,0 and keeps its size.
  const Case cases[] = {
      {"centred on 1280x1024", {205, 262, 870, 500}, 1280, 1024, {205, 262, 870, 500}},
      {"below the bottom edge (stored while hidden)", {476, 1019, 870, 500}, 1280, 900, {410, 400, 870, 500}},
      {"title bar's last pixels off the bottom", {100, 880, 870, 500}, 1280, 900, {100, 400, 870, 500}},
      {"title bar on the screen, the rest below it", {100, 860, 870, 500}, 1280, 900, {100, 860, 870, 500}},
      {"placed for 1920x1080 on 1280x1024", {525, 290, 870, 500}, 1280, 1024, {410, 290, 870, 500}},
      {"wholly on a wider screen", {1000, 100, 870, 500}, 1920, 1080, {1000, 100, 870, 500}},
      {"right end off a smaller screen", {1000, 100, 870, 500}, 1280, 1024, {410, 100, 870, 500}},
      {"above the top", {100, -40, 870, 500}, 1280, 1024, {100, 0, 870, 500}},
      {"left of the left edge", {-300, 100, 870, 500}, 1280, 1024, {0, 100, 870, 500}},
      {"larger than the screen", {300, 300, 1400, 1100}, 1280, 1024, {0, 0, 1400, 1100}},
      {"exactly the screen", {0, 0, 1280, 1024}, 1280, 1024, {0, 0, 1280, 1024}},
  };
  for (const Case& c : cases) {
    const WindowPlace got = placeOnScreen(c.stored, c.screenW, c.screenH);
    EXPECT_TRUE(got == c.shown) << c.what << ": " << text(got) << ", expected " << text(c.shown);
  }
}

// Fetches the keys anew on each call, so a changed screen size shows; "?" for an unknown key
// matches no expected number.
std::string defaultOf(const char* key) {
  auto keys = configKeys();
  const ConfigKey* k = findConfigKey(*keys, key);
  return k ? k->defaultValue : "?";
}

TEST(MainPlace, DefaultsCentreTheWindowOnTheScreenGiven) {
  setScreenSizeForDefaults(1280, 1024);
  // Half of what the 870x500 window leaves free: (1280 - 870) / 2 = 205 and (1024 - 500) / 2 =
  // 262.
  EXPECT_EQ(defaultOf("winMainX"), "205");
  EXPECT_EQ(defaultOf("winMainY"), "262");
  // No size: the last one stays.
  setScreenSizeForDefaults(0, 0);
  EXPECT_EQ(defaultOf("winMainX"), "205");
  setScreenSizeForDefaults(1920, 1080);
  EXPECT_EQ(defaultOf("winMainX"), "525");
  EXPECT_EQ(defaultOf("winMainY"), "290");
}

}  // namespace
