// The setup wizard's own buttons: rounded, colour-filled faces with an
// optional icon and a text, a lighter face under the pointer and a hand
// cursor over enabled ones. Hover is found by polling the pointer once per
// pass of the caller's loop, not from widget events.
//
// GUI thread only: the style record, the button list and the hover memory
// are globals without locks. Sizes, faces and fonts come from the caller.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gui/toolkit/image.h"

struct CanvasButton {
  std::string text;
  uint8_t disabled = 0;
  int64_t widget = 0;       // the image widget
  int64_t workImage = 0;    // the picture the widget shows
  int64_t normalFace = 0;   // one share of the style's faces
  int64_t hoverFace = 0;
  int64_t x = 0, y = 0, width = 0, height = 0;  // window pixels; the normal face's size
  int64_t icon = 0;         // one share of the caller's icon, 0 for none
  int64_t iconWidth = 0, iconHeight = 0, iconX = 0, iconY = 0;
  int64_t textX = 0, textY = 0;  // inside the button
  std::string fontName;
  int64_t fontSize = 0, fontFlags = 0;  // flags: 0 normal, 1 bold
  Colour textColour = 0;
  int64_t shade = 0;        // added to the text colour for its shadow
  int64_t window = 0;
};

struct CanvasButtonStyle {
  int64_t normalFace = 0;  // the style's own share of the faces last drawn
  int64_t hoverFace = 0;
  std::string fontName;
  int64_t fontSize = 0;
  int64_t fontFlags = 0;
  Colour textColour = 0;
  int64_t shade = 0;
  int64_t frameInset = 0;  // twice the frame width of the last faces drawn
  std::vector<CanvasButton> buttons;
};

const CanvasButtonStyle& canvasButtonStyle();

// Draws the normal and hover faces of one size (at double size, scaled down
// for smooth corners) and makes them the style's faces. 0.
int64_t drawButtonImage(int64_t width, int64_t height, Colour backgroundColour, Colour topColour, Colour bottomColour,
                        Colour frameColour, float cornerRadius, int64_t frameWidth);
// Font, size, flags, text colour and shade of the buttons made from now on. 1.
int64_t setCanvasButtonStyle(std::string_view fontName, int64_t fontSize, int64_t fontFlags, Colour textColour,
                             int64_t shade);
// A button on the style's faces in `window` at (x, y): id -1 lets the toolkit
// choose the widget number, icon 0 is none (the button takes its own share
// of the icon). Returns the widget; 0 before any faces were drawn.
int64_t createCanvasButton(int64_t id, int64_t window, std::string_view text, int64_t x, int64_t y, int64_t icon);
// Paints the button: state 0 normal, 1 hover. A widget that is no button is
// ignored. 0.
int64_t paintCanvasButton(int64_t widget, int64_t state);
// The hover pass, once per pass of the caller's loop. 0.
int64_t trackCanvasButtons(int64_t window);
// state 1 disables, 0 enables. 0.
int64_t disableCanvasButton(int64_t widget, int64_t state);
// Drops every button of the window with its work image and its shares of the
// faces and icon. 0.
int64_t freeButtonImages(int64_t window);
// 1 when the pointer, relative to the window, lies strictly inside the rectangle.
int64_t isMouseInRect(int64_t window, int64_t x, int64_t y, int64_t width, int64_t height);

// Where the icon and text go inside a button (integer arithmetic).
struct CanvasButtonPlaces {
  int64_t iconX = 0, iconY = 0, textX = 0, textY = 0;
};
CanvasButtonPlaces canvasButtonPlaces(int64_t width, int64_t height, int64_t iconWidth, int64_t iconHeight,
                                      bool hasText, int64_t textWidth, int64_t textHeight, int64_t frameInset);
