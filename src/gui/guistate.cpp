/*
 * Holds the GUI's single state, built on first use, and its window font.
 */
#include "gui/guistate.h"

#include "gui/mainwindow.h"

GuiState& guiState() {
  static GuiState state;
  return state;
}

void takeWindowFont(const FontSpec& font) {
  GuiState& g = guiState();
  g.windowFontName = font.name;
  g.windowFontSize = font.size;
}
