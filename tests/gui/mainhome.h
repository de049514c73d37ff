// A main window over a real database on the private X server: the settings
// it reads, an application-event queue, and everything taken down again.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "app/update/updatetesting.h"
#include "box/box_fixture.h"
#include "core/appevents.h"
#include "core/queue.h"
#include "gui/guitest.h"
#include "gui/imgbutton.h"
#include "gui/mainwindow.h"
#include "gui/toolkit/guimain.h"

namespace vt {

// Over any home fixture: the box model's (a scripted provider) or the
// protocol's (the provider stand-in).
template <class Home>
class MainWindowOver : public Home {
 protected:
  void SetUp() override {
    Home::SetUp();
    ASSERT_TRUE(guiUp());
    ASSERT_TRUE(guiStart());
    appState.quitFlag = false;
    appState.appEventQueue = queueNew(0, aevFreeQueued);
    appState.mainWindow.reset();
    appState.startedMinimized = false;
    appState.windowFontName = "FreeSans";
    appState.windowFontSize = 10;
    {
      std::lock_guard<std::mutex> lock(appState.textMutex);
      appState.statusText.clear();
    }
    for (auto [key, value] : {std::pair{"winMainX", "40"}, {"winMainY", "60"}, {"winMainW", "870"},
                              {"winMainH", "500"}, {"winMainSplitterPos", "250"}, {"CloseButtonMinimizes", "1"}})
      setSetting(key, value);
    // An update check the window starts reaches no server and stores nothing:
    // its fetch is never run, which ends the check without its completion.
    setUpdateUi(noFetchUpdateUi());
  }
  void TearDown() override {
    if (appState.mainWindow) {
      MainWindowState& mw = mainWindowState();
      imgButtonsFree(mw.window);
      dialogFree(mw.window);
      for (int64_t m : {MENU_CONTEXT, MENU_VERSION, MENU_TRASH, MENU_TRAY}) freeMenu(m);
      removeTrayIcon(MAIN_TRAY_ICON);
      appState.mainWindow.reset();
    }
    // The main window switches the image buttons to deferred drawing; other
    // windows' tests expect them drawn at once.
    imgButtonDeferRendering(false);
    appState.dialogHandlers.reset();
    setUpdateUi({});
    (void)queueFree(std::move(appState.appEventQueue));
    appState.quitFlag = false;
    (void)xtestMove(1, 1);
    settle(30);
    Home::TearDown();
  }
  MainWindowState& mw() { return mainWindowState(); }
  int64_t win() { return mainWindowState().window; }
  void build() {
    ASSERT_EQ(buildMainWindow(), 0);
    ASSERT_TRUE(shown(win()));
  }
  // Turns of the window's own loop until `done` (bounded).
  bool turnsUntil(const std::function<bool()>& done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      (void)mainLoopTurn(20);
    }
    return done();
  }
};

using MainWindowHome = MainWindowOver<BoxHome>;

}  // namespace vt
