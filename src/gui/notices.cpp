/*
 * Turns the state of the background work into what the main window and tray show. Notices enter
 * through noticeSet or addRecentNotice, which pass them to the popup ticker and then to
 * updateTrayIcon. That one works out the wanted look and makes only the calls that differ from
 * what was last told. The notice bar is a separate borderless window laid over the main one, kept
 * in one static record.
 */
#include "gui/notices.h"

#include <cmath>
#include <mutex>

#include "core/appstate.h"
#include "core/dates.h"
#include "core/dpiscale.h"
#include "core/lang.h"
#include "core/pendingnotices.h"
#include "gui/dialogs/notifier.h"
#include "gui/mainwindow.h"
#include "gui/notifier.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/toolkit.h"

namespace {

constexpr int64_t kTrayTooltip = 150;
// Red sits in the lowest byte of these colours, which is why dark red is the plain number 155.
constexpr int64_t kBarFront = 0xffffff;                    // (255, 255, 255)
constexpr int64_t kBarBack = 155;                          // (155, 0, 0)

struct NoticeBar {
  int64_t window = 0, text = 0;
};
NoticeBar bar;

}  // namespace

// The star pictures follow the plain ones at an offset of 3: busy with notices waiting gives
// status 1 and tray 4, an alert with notices gives 2 and 5.
void trayLook(bool notices, bool busy, bool alert, int* tray, int* status) {
  // The alert look wins over the busy one, the busy one over the normal one;
  // the star only says that notices wait.
  int look = alert ? 2 : busy ? 1 : 0;
  *status = look;
  *tray = look + (notices ? 3 : 0);
}

// `told` takes the new look before any call is made, so the caller has to carry out every bit
// returned; a skipped one would not be asked for again until that value changes.
int trayCallsNeeded(TrayTold& told, int tray, int status, const std::string& tooltip) {
  int calls = 0;
  if (!told.made) calls |= TRAY_CREATE | TRAY_IMAGE | TRAY_STATUS | TRAY_TOOLTIP;
  if (tray != told.tray) calls |= TRAY_IMAGE;
  if (status != told.status) calls |= TRAY_STATUS;
  if (tooltip != told.tooltip) calls |= TRAY_TOOLTIP;
  told.made = true;
  told.tray = tray;
  told.status = status;
  told.tooltip = tooltip;
  return calls;
}

int64_t updateTrayIcon() {
  MainWindowState& mw = mainWindowState();
  bool alert = false;
  {
    // Held only while reading the text, not during the tray calls below.
    std::lock_guard<std::mutex> lock(appState.textMutex);
    alert = !appState.currentNotice.empty();
  }
  int tray = 0, status = 0;
  trayLook(!mw.recentNotices.empty(), mw.busy != 0, alert, &tray, &status);
  std::string tooltip = appText(kTrayTooltip);
  int calls = trayCallsNeeded(mw.trayTold, tray, status, tooltip);
  if (calls & TRAY_CREATE) {
    mw.trayMade = addTrayIcon(MAIN_TRAY_ICON, mw.window, "", tooltip) != 0;
    // No icon yet (no display): the next call tries again.
    if (!mw.trayMade) mw.trayTold.made = false;
  }
  if (calls & TRAY_IMAGE) setTrayImage(MAIN_TRAY_ICON, mw.icons.tray[tray]);
  if ((calls & TRAY_STATUS) && mw.imgStatus) setWidgetImage(mw.imgStatus, mw.icons.status[status]);
  if (calls & TRAY_TOOLTIP) setTrayTooltip(MAIN_TRAY_ICON, tooltip);
  return 0;
}

int64_t addRecentNotice(const std::string& text, int64_t kind) {
  MainWindowState& mw = mainWindowState();
  // Stored before the tray update, which shows the star only if this list is not empty.
  mw.recentNotices.push_back({text, kind, microNow()});
  (void)notifierAdd(text, kind);
  return updateTrayIcon();
}

int64_t noticeSet(int64_t kind, const std::string& text) {
  NoticeChange change = keepNotice(kind, text);
  // A text raised again is a recent notice again.
  if (change.raised) (void)addRecentNotice(text, 1);
  if (change.shownChanged) {
    (void)noticeBar(change.shown);
    (void)updateTrayIcon();
  }
  return 0;
}

int64_t noticeBar(const std::string& text) {
  MainWindowState& mw = mainWindowState();
  if (text.empty()) {
    freeWidget(bar.text);
    closeWindow(bar.window);
    bar = NoticeBar{};
    (void)KillWindowEvents();
    return 0;
  }
  const int64_t w = std::lround(GetDpiScale() * 300);
  // Aligned with the main window's right edge: at x 100 and width 1000 with scale 1, the bar is
  // 300 wide and starts at 800.
  const int64_t x = windowX(mw.window) + windowWidth(mw.window) - w;
  const int64_t y = windowY(mw.window);
  const int64_t h = std::max<int64_t>(1, imageHeight(mw.headerImage) - 1);
  // Checks the widget rather than the stored number, so a bar that was destroyed meanwhile is
  // built anew.
  if (!isWidget(bar.text)) {
    closeWindow(bar.window);
    // New widgets go into the current window, so the previous one is noted here and restored after
    // the bar is built.
    const int64_t before = currentWidgetWindow();
    bar.window = openWindow(TK_AUTO, x, y, w, h, "", WF_BORDERLESS | WF_NOFOCUS, mw.window);
    bar.text = 0;
    if (bar.window) {
      bar.text = createWidget(TK_AUTO, WK_EDITOR, 0, 0, w, h, "", WG_READONLY | WG_WRAP);
      setWidgetColours(bar.text, kBarFront, kBarBack);
      setWindowColour(bar.window, kBarBack);
    }
    useWidgetWindow(before);
  } else {
    resizeWindow(bar.window, x, y, w, h);
    resizeWidget(bar.text, 0, 0, w, h);
  }
  // Other members' paths and the provider's words: plain text, never markup.
  setWidgetText(bar.text, text);
  (void)KillWindowEvents();
  return 0;
}

int64_t noticeBarWindow() { return bar.window; }
int64_t noticeBarText() { return bar.text; }

int64_t showNotifier() {
  MainWindowState& mw = mainWindowState();
  (void)wNotifier(mw.window);
  return notifyClearAll();
}
