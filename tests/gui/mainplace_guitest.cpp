// Where the main window opens on the private 1280x1024 screen under the
// window manager: on a first start centred on that screen (not on one of
// 1920x1080), and from a stored place the screen would not show its title
// bar at, back on the screen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/configkeys.h"
#include "gui/guitest.h"
#include "gui/mainhome.h"
#include "gui/mainwindow.h"
#include "gui/toolkit/screen.h"
#include "support/xdisplay.h"

namespace {

class MainPlaceGui : public vt::MainWindowHome {
 protected:
  static std::string defaultOf(const char* key) {
    auto keys = configKeys();
    const ConfigKey* k = findConfigKey(*keys, key);
    return k ? k->defaultValue : "";
  }
  // Builds the main window from the stored place and returns its frame as the
  // window manager put it on the screen.
  vt::XFrame openAt(const std::string& x, const std::string& y) {
    setSetting("winMainX", x);
    setSetting("winMainY", y);
    EXPECT_EQ(buildMainWindow(), 0);
    const int64_t win = mainWindowState().window;
    EXPECT_TRUE(vt::shown(win));
    EXPECT_EQ(vt::screenStateOf(win), "normal viewable");
    return vt::xFrameOf(windowXid(win));
  }
  static void expectOnScreen(const vt::XFrame& f) {
    int64_t w = 0, h = 0;
    ASSERT_TRUE(screenSize(&w, &h));
    EXPECT_NE(f.frame, 0u);
    EXPECT_GE(f.x, 0);
    EXPECT_GE(f.y, 0);
    EXPECT_LE(f.x + f.width, w);
    EXPECT_LE(f.y + f.height, h);
  }
};

TEST_F(MainPlaceGui, AFirstStartCentresTheWindowOnThisScreen) {
  int64_t w = 0, h = 0;
  ASSERT_TRUE(firstMonitorSize(&w, &h));
  ASSERT_EQ(w, 1280);
  ASSERT_EQ(h, 1024);
  // The defaults a first start reads, taken from this screen as the GUI started.
  EXPECT_EQ(defaultOf("winMainX"), std::to_string((1280 - 870) / 2));
  EXPECT_EQ(defaultOf("winMainY"), std::to_string((1024 - 500) / 2));
  const vt::XFrame f = openAt(defaultOf("winMainX"), defaultOf("winMainY"));
  expectOnScreen(f);
  // Centred, give or take the frame's borders and title bar.
  EXPECT_LE(std::abs(f.x + f.width / 2 - 640), 40) << f.x << " " << f.width;
  EXPECT_LE(std::abs(f.y + f.height / 2 - 512), 40) << f.y << " " << f.height;
}

TEST_F(MainPlaceGui, AStoredPlaceOffTheScreenComesBackOntoIt) {
  const vt::XFrame f = openAt("476", "1019");
  expectOnScreen(f);
  // Moved no more than it takes: its right edge at the screen's.
  EXPECT_LE(std::abs(f.x + f.width - 1280), 20) << f.x << " " << f.width;
}

TEST_F(MainPlaceGui, AStoredPlaceAboveAndLeftOfTheScreenComesBackOntoIt) {
  const vt::XFrame f = openAt("-500", "-200");
  expectOnScreen(f);
  EXPECT_LE(f.x, 20);
  EXPECT_LE(f.y, 20);
}

}  // namespace
