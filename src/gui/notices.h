// What the tray icon and the status image show: normal, busy or alert, with a
// star while recent notices wait.
#pragma once
#include <cstdint>

// Sets the tray icon's picture and tooltip and the status image from the
// main window's state; makes the tray icon on the first call. 0.
int64_t updateTrayIcon();
// The picture index (0..5 of MainWindowIcons::tray) and status index (0..2)
// for the state: notices waiting, a transfer running, an alert shown.
void trayLook(bool notices, bool busy, bool alert, int* tray, int* status);
