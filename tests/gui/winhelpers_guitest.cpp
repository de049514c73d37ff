// Window helpers in real windows: the busy overlay, label styling read back
// from a screenshot, and worker events drained by the GUI loop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/queue.h"
#include "gui/guimain.h"
#include "gui/guitest.h"
#include "gui/mainwindow.h"
#include "gui/toolkit/image.h"
#include "gui/winhelpers.h"
#include "support/testsupport.h"
#include "support/xdisplay.h"

namespace {

// The widget's top-left corner inside its window.
bool placeIn(int64_t widget, int* x, int* y) {
  GtkWidget* g = widgetHandle(widget);
  return g && gtk_widget_translate_coordinates(g, gtk_widget_get_toplevel(g), 0, 0, x, y);
}

class WinHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    // Other tests of this program may have taken DISPLAY away; `import` needs it.
    setenv("DISPLAY", vt::privateDisplay().c_str(), 1);
  }
  void TearDown() override {
    removeOverlays();
    for (int64_t w : windows_) closeWindow(w);
  }
  int64_t open(int64_t w, int64_t h) {
    int64_t win = openWindow(TK_AUTO, 80, 80, w, h, "helpers", WF_SYSMENU | WF_TITLEBAR);
    if (win) windows_.push_back(win);
    return win;
  }
  std::vector<int64_t> windows_;
};

TEST_F(WinHelpers, OverlaySitsCentredAndReplacesTheLastOne) {
  int64_t other = open(200, 100);
  int64_t win = open(100, 50);
  ASSERT_NE(win, 0);
  ASSERT_TRUE(vt::shown(win));
  useWidgetWindow(other);

  // A click that waited while the window was busy is dropped.
  postWindowEvent(WE_WIDGET, win, 1, WT_LEFT_CLICK);
  EXPECT_EQ(showOverlay("Working", win), 0);
  EXPECT_EQ(waitWindowEvent(0), WE_NONE);
  EXPECT_EQ(currentWidgetWindow(), other);

  const std::string key = std::to_string(win);
  ASSERT_EQ(overlayMap().count(key), 1u);
  int64_t first = overlayMap()[key];
  EXPECT_EQ(widgetWindow(first), win);
  EXPECT_EQ(widgetText(first), "Working");
  int x = 0, y = 0;
  for (int i = 0; i < 100 && widgetWidth(first) != 180; ++i) vt::settle(10);
  ASSERT_TRUE(placeIn(first, &x, &y));
  EXPECT_EQ(x, -40);
  EXPECT_EQ(y, -15);
  EXPECT_EQ(widgetWidth(first), 180);
  EXPECT_EQ(widgetHeight(first), 80);

  EXPECT_EQ(showOverlay("", win), 0);
  EXPECT_EQ(overlayMap().size(), 1u);
  EXPECT_FALSE(isWidget(first));
  int64_t second = overlayMap()[key];
  EXPECT_TRUE(isWidget(second));
  EXPECT_EQ(widgetText(second), "");

  // No such window: nothing happens.
  EXPECT_EQ(showOverlay("x", 987654), 0);
  EXPECT_EQ(overlayMap().size(), 1u);

  EXPECT_EQ(removeOverlays(), 0);
  EXPECT_TRUE(overlayMap().empty());
  EXPECT_FALSE(isWidget(second));
}

TEST_F(WinHelpers, WindowZeroMeansTheFocusedWindow) {
  int64_t win = open(160, 120);
  ASSERT_TRUE(vt::shown(win));
  setActiveWindow(win);
  for (int i = 0; i < 100 && activeWindow() != win; ++i) vt::settle(10);
  ASSERT_EQ(activeWindow(), win);
  EXPECT_EQ(showOverlay("Busy", 0), 0);
  ASSERT_EQ(overlayMap().count(std::to_string(win)), 1u);
  EXPECT_EQ(widgetWindow(overlayMap()[std::to_string(win)]), win);
}

TEST_F(WinHelpers, StyledLabelShowsTheWindowColours) {
  vt::TempDir dir("style");
  int64_t win = open(260, 80);
  ASSERT_NE(win, 0);
  int64_t label = createWidget(TK_AUTO, WK_TEXT, 10, 10, 220, 30, "Styled");
  int64_t button = createWidget(TK_AUTO, WK_BUTTON, 10, 44, 100, 30, "Plain");
  EXPECT_EQ(styleText(label), 0);
  EXPECT_EQ(styleText(button), 0);
  EXPECT_EQ(styleText(424243), 0);
  EXPECT_FALSE(gtk_style_context_has_class(gtk_widget_get_style_context(widgetHandle(button)), "vt-styled"));
  ASSERT_TRUE(vt::shown(win));
  int ox = 0, oy = 0;
  ASSERT_TRUE(vt::widgetPoint(widgetHandle(label), 0, 0, &ox, &oy));
  bool back = false, text = false;
  for (int attempt = 0; attempt < 5 && !(back && text); ++attempt) {
    vt::settle(150);
    std::string file = dir / "screen.png";
    ASSERT_EQ(std::system(("import -window root png:" + file + " >/dev/null 2>&1").c_str()), 0);
    int64_t shot = loadPngFile(file);
    ASSERT_NE(shot, 0);
    // Right of the short text the label shows only its background.
    back = imagePoint(shot, ox + 210, oy + 15) == RGBA(240, 240, 240, 255);
    for (int y = 0; y < 30 && !text; ++y)
      for (int x = 0; x < 80 && !text; ++x) text = imagePoint(shot, ox + x, oy + y) == RGBA(17, 17, 17, 255);
    freeImage(shot);
  }
  EXPECT_TRUE(back);
  EXPECT_TRUE(text);
}

// Four workers post 250 events each while the GUI loop runs: every event is
// handled and freed, and each worker's events come in its own order.
TEST(GuiLoopEvents, FourWorkersInOrderAndAllFreed) {
  ASSERT_TRUE(vt::guiUp());
  setenv("DISPLAY", vt::privateDisplay().c_str(), 1);
  ASSERT_TRUE(guiStart());
  vt::LogCapture log(5);  // the handling lines are at VERB
  appState.quitFlag = false;
  appState.appEventQueue = queueNew(0, aevFreeQueued);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([t] {
      for (int i = 0; i < 250; ++i) {
        if (i % 3 == 0)
          aevPush(AEV_CREATED, aevNewFileInfo(t, "box", "w" + std::to_string(t) + "/" + std::to_string(i), 0),
                  "w" + std::to_string(t) + "-" + std::to_string(i));
        else
          aevPush(AEV_NOTIFICATION, i, "w" + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  std::atomic<bool> pushed{false};
  std::thread closer([&workers, &pushed] {
    for (auto& w : workers) w.join();
    pushed = true;
  });
  // The main window's loop turns (no window built: events only) until every
  // pushed event was taken; the loop handles each one before its turn ends.
  const int64_t deadline = timerMs() + 60000;
  while (!(pushed.load() && queueLength(appState.appEventQueue.get()) == 0) && timerMs() < deadline)
    (void)mainLoopTurn(10);
  closer.join();
  EXPECT_EQ(queueLength(appState.appEventQueue.get()), 0u);
  (void)queueFree(std::move(appState.appEventQueue));
  appState.quitFlag = false;

  // The handling lines, in the order the loop took the events.
  std::map<int, int> next;
  int handled = 0;
  std::string all = log.text();
  for (size_t at = all.find("Handling event: ["); at != std::string::npos; at = all.find("Handling event: [", at + 1)) {
    size_t file = all.find("] string: [w", at);
    if (file == std::string::npos || all.find('\n', at) < file) continue;
    int t = 0, i = 0;
    if (std::sscanf(all.c_str() + file, "] string: [w%d-%d]", &t, &i) != 2) continue;
    EXPECT_EQ(i, next[t]) << "worker " << t;
    next[t] = i + 1;
    ++handled;
  }
  EXPECT_EQ(handled, 1000);
  for (int t = 0; t < 4; ++t) EXPECT_EQ(next[t], 250);
}

}  // namespace
