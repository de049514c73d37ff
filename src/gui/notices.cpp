#include "gui/notices.h"

#include <mutex>

#include "core/appstate.h"
#include "core/lang.h"
#include "gui/mainwindow.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/toolkit.h"

namespace {
constexpr int64_t kTrayTooltip = 150;
}  // namespace

void trayLook(bool notices, bool busy, bool alert, int* tray, int* status) {
  // The alert look wins over the busy one, the busy one over the normal one;
  // the star only says that notices wait.
  int look = alert ? 2 : busy ? 1 : 0;
  *status = look;
  *tray = look + (notices ? 3 : 0);
}

int64_t updateTrayIcon() {
  MainWindowState& mw = mainWindowState();
  bool alert = false;
  {
    std::lock_guard<std::mutex> lock(appState.textMutex);
    alert = !appState.currentNotice.empty();
  }
  int tray = 0, status = 0;
  trayLook(!mw.recentNotices.empty(), mw.busy != 0, alert, &tray, &status);
  std::string tooltip = appText(kTrayTooltip);
  if (!mw.trayMade) {
    mw.trayMade = addTrayIcon(MAIN_TRAY_ICON, mw.window, "", tooltip) != 0;
  }
  setTrayImage(MAIN_TRAY_ICON, mw.icons.tray[tray]);
  if (mw.imgStatus) setWidgetImage(mw.imgStatus, mw.icons.status[status]);
  setTrayTooltip(MAIN_TRAY_ICON, tooltip);
  return 0;
}
