// A main window over a real database on the private X server: the settings
// it reads, an application-event queue, and everything taken down again.
#pragma once
#include <mutex>
#include <string>
#include <utility>

#include "app/updatecheck.h"
#include "box/box_fixture.h"
#include "core/appevents.h"
#include "core/queue.h"
#include "gui/guitest.h"
#include "gui/imgbutton.h"
#include "gui/mainwindow.h"
#include "gui/toolkit/guimain.h"

namespace vt {

class MainWindowHome : public BoxHome {
 protected:
  void SetUp() override {
    BoxHome::SetUp();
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
    setUpdateCheckHook([](int64_t, const std::string&, UpdateDone, bool) {});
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
    appState.dialogHandlers.reset();
    setUpdateCheckHook({});
    (void)queueFree(std::move(appState.appEventQueue));
    appState.quitFlag = false;
    (void)xtestMove(1, 1);
    settle(30);
    BoxHome::TearDown();
  }
  MainWindowState& mw() { return mainWindowState(); }
  int64_t win() { return mainWindowState().window; }
};

}  // namespace vt
