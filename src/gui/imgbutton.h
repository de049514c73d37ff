// The program's own push buttons: image widgets showing one of three
// pictures rendered ahead (normal, hover, disabled), with pointer tracking.
//
// GUI thread only: the registry and the kit state have no lock. Windows
// detect clicks themselves (widget event type 0 on the button's number).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "gui/buttonface.h"
#include "gui/toolkit/image.h"

// Passed as scaleMode to keep the kit's current scale mode.
inline constexpr int64_t IMGBUTTON_KEEP = -0xffff;

enum ImgButtonLayout : int64_t { IBL_ICON_ABOVE = 0, IBL_ICON_LEFT = 1 };

// The look of a button: the kit holds the one for buttons made from now on,
// and each button keeps the copy it was made with.
struct ImgButtonStyle {
  std::string fontName;
  int64_t fontSize = 0, fontStyle = 0;
  Colour textColour = 0;
  int64_t textShade = 0;
  Colour backColour = 0, gradientTop = 0, gradientBottom = 0, borderColour = 0, borderColourHover = 0;
  float radius = 0;
  int64_t borderWidth = 0;
};

struct imgButton : ImgButtonStyle {
  std::string text;          // empty for an icon-only button
  uint8_t disabled = 0;
  uint8_t reserved = 0;      // never set by the kit; nonzero keeps the hand cursor away
  int64_t widget = 0;
  int64_t x = 0, y = 0, width = 0, height = 0;
  int64_t icon = 0;          // one owner share of the icon image; 0 for none
  int64_t iconWidth = 0, iconHeight = 0;
  uint8_t layout = IBL_ICON_ABOVE;
  int64_t normalImage = 0, hoverImage = 0, disabledImage = 0;
  int64_t window = 0;
};

// The kit's scale factor: buttons are laid out in plain pixels.
double guiScaleFactor();

// Style of the buttons made from now on. Returns 1.
int64_t imgButtonSetFont(std::string_view fontName, int64_t fontSize, int64_t fontStyle, Colour textColour,
                         int64_t textShade, int64_t scaleMode);
// Returns 0; buttons that exist keep the style they were made with.
int64_t imgButtonSetStyle(Colour backColour, Colour gradientTop, Colour gradientBottom, Colour borderColour,
                          Colour borderColourHover, float radius, int64_t borderWidth, int64_t scaleMode);
// The look every window of the program sets before it adds buttons, on a
// window whose background is `backColour`.
void imgButtonProgramLook(Colour backColour);
// While on, new buttons get their pictures only from imgButtonsRedraw.
void imgButtonDeferRendering(bool on);

// Registers a button and makes its image widget in `window`: under `widget`
// (a widget of that window is replaced in place) or a new number for -1, at
// (x, y) on the free-placement layer. The button takes one share of `icon`
// (shareImage), so the caller still frees its own. Returns the widget number,
// 0 when the widget cannot be made (nothing stays registered then).
int64_t imgButtonAdd(int64_t widget, int64_t window, int64_t x, int64_t y, int64_t width, int64_t height,
                     std::string_view text, int64_t icon, int64_t layout);
// imgButtonAdd with the icon left of the text.
int64_t imgButtonCreate(int64_t widget, int64_t window, int64_t x, int64_t y, int64_t width, int64_t height,
                        std::string_view text, int64_t icon);

// A record filled from the kit state the way imgButtonAdd fills it (scaled
// geometry, icon share taken), without pictures, widget or registry entry.
// Rendering works on it without a display; imgButtonRelease frees it.
imgButton imgButtonRecord(int64_t window, int64_t x, int64_t y, int64_t width, int64_t height, std::string_view text,
                          int64_t icon, int64_t layout);
void imgButtonRelease(imgButton& button);

// Renders one picture (state 0, 1 or 2) and replaces the record's old one. 1.
int64_t imgButtonRender(imgButton& button, int64_t state);
// The label's colour and its emboss colour in that state.
void imgButtonLabelColours(const imgButton& button, int64_t state, Colour* main, Colour* emboss);

int64_t imgButtonShowState(int64_t widget, int64_t state);
int64_t imgButtonDisable(int64_t widget, int64_t disabled);
int64_t imgButtonIsDisabled(int64_t widget);
// The first registered record with that widget number; nullptr when none.
imgButton* imgButtonFind(int64_t widget);

// Pointer tracking, once per pass of the window's loop. Returns 0.
int64_t imgButtonsHover(int64_t window);
// Renders every button of the window anew for its widget's geometry. 0.
int64_t imgButtonsRedraw(int64_t window);
// Drops every button of the window with its pictures and icon share. 0.
int64_t imgButtonsFree(int64_t window);
// The widget number of the hovered button, 0 when none.
int64_t imgButtonHovered();

// The widget's place inside its window; false while it is not laid out.
bool widgetPlace(int64_t widget, int64_t* x, int64_t* y);
// The pointer relative to the window (one query of the display); false when
// it cannot be read.
bool pointerIn(int64_t window, int64_t* px, int64_t* py);

// 1 when the pointer lies strictly inside the widget's rectangle.
int64_t isMouseOverWidget(int64_t window, int64_t widget);
// An older name of isMouseOverWidget, kept as a plain forward.
int64_t isMouseOverGadget(int64_t window, int64_t widget);
// The test itself: edges are outside.
bool pointInWidget(int64_t px, int64_t py, int64_t left, int64_t top, int64_t width, int64_t height);

int64_t imgButtonSetCursor(int64_t cursorType, int64_t widget);
int64_t imgButtonHandCursor(int64_t widget);
// Takes the hand away again (the pointer left the button). 0.
int64_t imgButtonDefaultCursor();

Colour blendFilter(int64_t x, int64_t y, Colour source, Colour target);
