// What the user sees of the background work: the tray icon and the status
// image (normal, busy or alert, with a star while recent notices wait), the
// recent notices, and the notice bar over the main window's top right corner
// that shows the one pending problem.
#pragma once
#include <cstdint>
#include <string>

// Sets the tray icon's picture and tooltip and the status image from the
// main window's state; makes the tray icon on the first call. 0.
int64_t updateTrayIcon();
// The picture index (0..5 of MainWindowIcons::tray) and status index (0..2)
// for the state: notices waiting, a transfer running, an alert shown.
void trayLook(bool notices, bool busy, bool alert, int* tray, int* status);

// What the tray and the status image were last told, so that a call that
// changes nothing leaves them alone.
struct TrayTold {
  bool made = false;
  int tray = -1, status = -1;
  std::string tooltip;
};
// Calls updateTrayIcon has to make for the wanted look, as bits.
enum TrayCall : int { TRAY_CREATE = 1, TRAY_IMAGE = 2, TRAY_STATUS = 4, TRAY_TOOLTIP = 8 };
// The calls needed to go from `told` to the look; `told` becomes the look.
int trayCallsNeeded(TrayTold& told, int tray, int status, const std::string& tooltip);

// Appends {text, kind, microNow} to the recent notices, shows it in the
// notification popup and updates the tray. 0.
int64_t addRecentNotice(const std::string& text, int64_t kind);
// Kind 3 raises the notice `text` (also a recent notice each time), any other
// kind withdraws it; the notice bar shows the first pending one. 0.
int64_t noticeSet(int64_t kind, const std::string& text);
// Shows the notice bar with the text as plain text, or closes it for "". 0.
int64_t noticeBar(const std::string& text);
// Opens the notifier window over the main window and, after it closed,
// empties the recent notices. 0.
int64_t showNotifier();

// The bar's window and text widget (0 while it is closed).
int64_t noticeBarWindow();
int64_t noticeBarText();
