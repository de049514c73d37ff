// The progress window on the private display: placed on the monitor without
// a parent and kept there, opened once while open, drawn on its canvas and
// closed back to its empty state.
#include <gtest/gtest.h>

#include "gui/guitest.h"
#include "gui/progress.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/screen.h"

namespace {

TEST(ProgressWindow, WithoutParentItSitsMidMonitorAndStaysThere) {
  ASSERT_TRUE(vt::guiUp());
  ASSERT_EQ(activeWindow(), 0);
  openProgressWindow(PROGRESS_CREEP, 301, 21, -1, "Please wait");
  const ProgressState& p = progressState();
  ASSERT_NE(p.window, -1);
  EXPECT_EQ(p.parent, -1);
  EXPECT_NE(p.font, 0);
  int64_t mw = 0, mh = 0;
  ASSERT_TRUE(firstMonitorSize(&mw, &mh));
  EXPECT_EQ(p.x, (mw - 301) / 2);
  EXPECT_EQ(p.y, (mh - 21) / 2);
  ASSERT_TRUE(vt::shown(p.window));
  const int64_t x = windowX(p.window), y = windowY(p.window);
  EXPECT_EQ(x, p.x);
  EXPECT_EQ(y, p.y);

  // A second opening changes nothing.
  openProgressWindow(PROGRESS_PERCENT, 100, 10, -1, "");
  EXPECT_EQ(p.mode, PROGRESS_CREEP);
  EXPECT_EQ(p.width, 301);
  EXPECT_EQ(p.caption, "Please wait");

  const int64_t before = p.value;
  for (int i = 0; i < 30; ++i) {
    stepProgressWindow(0);
    vt::settle(10);
  }
  EXPECT_GT(p.value, before);
  EXPECT_EQ(windowX(p.window), x);
  EXPECT_EQ(windowY(p.window), y);
  // The canvas shows the bar: blue at its left end.
  int64_t shown = widgetPixels(p.canvas);
  ASSERT_NE(shown, 0);
  EXPECT_EQ(imagePoint(shown, 1, 10) & 0xffffff, RGBA(24, 116, 205) & 0xffffff);

  // The window that carries it is named like the program's other windows
  // (window lists and tools show it).
  ASSERT_NE(windowHandle(p.dummy), nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(windowHandle(p.dummy))), "Vantoro progress");

  const int64_t window = p.window, dummy = p.dummy;
  closeProgressWindow();
  EXPECT_FALSE(isWindow(window));
  EXPECT_FALSE(isWindow(dummy));
  EXPECT_EQ(p.window, -1);
  EXPECT_EQ(p.dummy, -1);
  EXPECT_EQ(p.canvas, -1);
  EXPECT_EQ(p.parent, -1);
  EXPECT_EQ(p.font, 0);
  EXPECT_EQ(p.caption, "");
  // Stepping a closed window does nothing.
  const int64_t value = p.value;
  stepProgressWindow(0);
  EXPECT_EQ(p.value, value);
}

}  // namespace
