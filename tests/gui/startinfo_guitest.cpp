// The start information: the main window's loop shows it once, a little
// after it began, to a user with no box here (never after a start with the
// session); its New tile leads to the new box window when the account may
// make boxes, and closing it, or the program's quit, ends it with 0.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/appstate.h"
#include "core/clock.h"
#include "core/lang.h"
#include "gui/dialogs/startinfo.h"
#include "gui/guistate.h"
#include "gui/mainhome.h"
#include "gui/winhelpers.h"
#include "sdk/session.h"

namespace {

constexpr int64_t kTileNewBox = 100;
constexpr int64_t kTileManage = 101;
constexpr int64_t kNewBoxCancel = 10;

int64_t handlerCalls = 0;
int64_t countingHandler(int64_t, int64_t, int64_t, int64_t, int64_t) { return ++handlerCalls; }

class StartInfo : public vt::MainWindowHome {
 protected:
  void SetUp() override {
    vt::MainWindowHome::SetUp();
    ASSERT_EQ(loadAppLanguage("en"), 0);
    appState.loginDone = false;
    appState.providerAllowsClient = true;
    // Logins succeed without a provider; the account flag is the test's.
    setSessionLoginHook([] { return int64_t{0}; });
    title_ = appText(160);
  }
  void TearDown() override {
    setSessionLoginHook({});
    appState.startedMinimized = false;
    appState.providerAllowsClient = true;
    vt::MainWindowHome::TearDown();
  }
  bool isStartInfo(GtkWindow* w) const {
    const char* t = gtk_window_get_title(w);
    return t && title_ == t;
  }
  // The main window built and its loop begun now, as the program does.
  void buildAndStart() {
    ASSERT_EQ(buildMainWindow(), 0);
    startMainLoop();
  }
  // How long ago the loop began, on the loop's own clock.
  static int64_t sinceLoopStartMs() { return steadyMs() - mainWindowState().loopStartMs; }
  // Turns of the main loop while the fake clock moves 100 ms before each.
  void turnsUntilMs(vt::FakeClock& clock, int64_t untilMs) {
    while (sinceLoopStartMs() < untilMs) {
      clock.advanceMs(100);
      (void)mainLoopTurn(0);
    }
  }
  std::string title_;
};

TEST_F(StartInfo, OpensOnceJustAfterEightHundredMillisecondsForAnEmptyTree) {
  vt::FakeClock clock;
  buildAndStart();
  std::vector<int64_t> openedAt;
  bool tilesFit = false;
  std::string tileInfo;
  vt::Injector inject;
  for (int i = 0; i < 2; ++i)
    inject.add([&](GtkWindow* w) {
      const int64_t now = sinceLoopStartMs();
      // The closed one stays mapped until its loop takes the close request.
      if (!isStartInfo(w) || (!openedAt.empty() && openedAt.back() == now)) return false;
      openedAt.push_back(now);
      GtkWidget* tile = widgetHandle(kTileNewBox);
      const double s = guiScaleFactor();
      tileInfo = std::to_string(gtk_widget_get_allocated_width(tile)) + "x" +
                 std::to_string(gtk_widget_get_allocated_height(tile)) + " at " + std::to_string(s);
      tilesFit = tile && gtk_widget_get_allocated_width(tile) == std::lround(140 * s) &&
                 gtk_widget_get_allocated_height(tile) == std::lround(110 * s) &&
                 !imgButtonIsDisabled(kTileManage) && !imgButtonIsDisabled(kTileNewBox);
      vt::closeNow(w);
      return true;
    });
  inject.start();
  turnsUntilMs(clock, 3000);
  // The first turn past 800 ms, not the one at 800 ms.
  EXPECT_EQ(openedAt, std::vector<int64_t>{900});
  EXPECT_TRUE(tilesFit) << tileInfo;
  EXPECT_TRUE(mainWindowState().startInfoDone);
  EXPECT_TRUE(gtk_widget_get_sensitive(windowHandle(mainWindowState().window)));
  // Closed without a choice: no new box window came.
  EXPECT_FALSE(isWidget(kNewBoxCancel));
}

class StartInfoNever : public StartInfo, public ::testing::WithParamInterface<bool> {};

// A box in the tree, or a start with the session (-m): the window never comes.
TEST_P(StartInfoNever, WithABoxOrWhenStartedWithTheSession) {
  const bool withBox = GetParam();
  vt::FakeClock clock;
  if (withBox) {
    int64_t id = addBox("Team");
    Raw(dbFile()).exec("insert into files (boxId, name, perms, state) values (" + std::to_string(id) +
                       ", '', 16877, 0)");
  }
  appState.startedMinimized = !withBox;
  buildAndStart();
  int64_t seen = 0;
  vt::Injector inject;
  inject.add([&](GtkWindow* w) {
    if (!isStartInfo(w)) return false;
    ++seen;
    vt::closeNow(w);
    return true;
  });
  inject.start();
  turnsUntilMs(clock, 2000);
  EXPECT_EQ(mainWindowState().treeList.empty(), !withBox);
  EXPECT_EQ(seen, 0);
  EXPECT_TRUE(mainWindowState().startInfoDone);
}

INSTANTIATE_TEST_SUITE_P(Start, StartInfoNever, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "ABox" : "Minimized"; });

TEST_F(StartInfo, TheNewTileLeadsToTheNewBoxWindowOnlyForAnAccountThatMayMakeBoxes) {
  // The account may not: text 188, and the window stays until it is closed.
  appState.providerAllowsClient = false;
  setSessionLoginHook([] {
    appState.providerAllowsClient = false;
    return int64_t{0};
  });
  const std::string notAllowed = appText(188).substr(0, 40);
  bool told = false, stayed = false;
  vt::Injector refused;
  refused.add([&](GtkWindow* w) { return isStartInfo(w) && vt::clickWidget(kTileNewBox); });
  refused.add([&](GtkWindow* w) {
    if (!vt::isMessageWith(w, notAllowed)) return false;
    told = true;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    return true;
  });
  refused.add([&](GtkWindow* w) {
    if (!isStartInfo(w) || !overlayMap().empty()) return false;
    stayed = true;
    vt::closeNow(w);
    return true;
  });
  refused.start();
  EXPECT_EQ(wStartInfo(0), 0);
  EXPECT_EQ(refused.done(), 3u);
  EXPECT_TRUE(told);
  EXPECT_TRUE(stayed);

  // The account may: through the main loop, the choice opens the new box window.
  appState.providerAllowsClient = true;
  appState.loginDone = false;
  setSessionLoginHook([] { return int64_t{0}; });
  // The start information is due: a second on from the loop's start, on a
  // clock of the test's own (the program's may not have run a second yet).
  vt::FakeClock clock;
  buildAndStart();
  clock.advanceMs(1000);
  bool newBoxOpened = false;
  vt::Injector chosen;
  chosen.add([&](GtkWindow* w) { return isStartInfo(w) && vt::clickWidget(kTileNewBox); });
  chosen.add([&](GtkWindow*) {
    if (!isWidget(kNewBoxCancel) || !gtk_widget_get_mapped(widgetHandle(kNewBoxCancel))) return false;
    newBoxOpened = true;
    return vt::clickWidget(kNewBoxCancel);
  });
  chosen.start();
  (void)mainLoopTurn(0);
  EXPECT_EQ(chosen.done(), 2u);
  EXPECT_TRUE(newBoxOpened);
  EXPECT_TRUE(appState.loginDone.load());
  EXPECT_TRUE(gtk_widget_get_sensitive(windowHandle(mainWindowState().window)));
}

// Closing gives 0, and so does the program's quit, which no window event
// brings; neither pass calls the dialog handlers.
TEST_F(StartInfo, CloseOrQuitEndsItWithoutAChoiceAndNoHandlerRuns) {
  guiState().dialogHandlers = newHandlerList();
  addHandler(guiState().dialogHandlers.get(), "count", &countingHandler, 0);
  for (bool byQuit : {false, true}) {
    SCOPED_TRACE(byQuit ? "quit" : "close");
    handlerCalls = 0;
    appState.quitFlag = false;
    vt::Injector inject;
    inject.add([&](GtkWindow* w) {
      if (!isStartInfo(w)) return false;
      // A pointer move over the window: passes that would call handlers.
      int x = 0, y = 0;
      if (vt::widgetPoint(widgetHandle(kTileNewBox), 0.5, 0.5, &x, &y)) (void)vt::xtestMove(x, y);
      return true;
    });
    inject.add([&](GtkWindow* w) {
      if (!isStartInfo(w)) return false;
      if (byQuit) {
        appState.quitFlag = true;
        wakeUpToolkit();
      } else {
        vt::closeNow(w);
      }
      return true;
    });
    inject.start();
    EXPECT_EQ(wStartInfo(0), 0);
    EXPECT_EQ(inject.done(), 2u);
    EXPECT_EQ(handlerCalls, 0);
  }
  appState.quitFlag = false;
}

}  // namespace
