// What the windows keep for the whole run, owned by the window layer: the per-pass handlers, the main window's state, the window font.
#pragma once
#include <memory>
#include <string>

#include "crypto/settings.h"
#include "gui/handlers.h"

struct MainWindowState;  // gui/mainwindow.h

// Touched by the GUI thread alone, except the font, which the settings
// loader hands over (takeWindowFont) before any window is built.
struct GuiState {
  std::unique_ptr<HandlerList> dialogHandlers;  // made by the main window
  std::shared_ptr<MainWindowState> mainWindow;  // made on first use (mainWindowState)
  std::string windowFontName;                   // the program's window font
  float windowFontSize = 0;
};

GuiState& guiState();
// Where the settings loader puts the window font it chose (installed by
// the GUI start-up through setWindowFontProc).
void takeWindowFont(const FontSpec& font);
