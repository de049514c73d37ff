// Windows and widgets laid out in pixels for 96 dots per inch, scaled to the
// screen and mirrored for right-to-left layouts.
#pragma once
#include <cstdint>
#include <string_view>

#include "core/dpiscale.h"

// Stores GetDpiScale in the record and opens the window with its size scaled
// (the position stays as given). The caller stores the number in layout.window.
int64_t openScaledWindow(ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h, std::string_view title,
                         int64_t flags, int64_t parent);
// An image widget at the scaled (and, right to left, mirrored) place.
int64_t createScaledImageWidget(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h,
                                int64_t flags);
// The flags of createScaledText and layoutMessageBox (not the toolkit's).
enum ScaledTextFlags : int64_t {
  ST_RIGHT = 1,    // right-aligned (left-aligned in a right-to-left layout)
  ST_CENTRED = 2,  // centred, whatever the direction
  ST_FRAMED = 4,   // a one-pixel sunken frame around the text
};
// A text (label) widget; 4 pixels lower after scaling, alignment reversed
// when mirrored, its background the window's colour while the layout's
// window is open. `flags` are ScaledTextFlags; other bits are ignored.
int64_t createScaledText(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h, std::string_view text,
                         int64_t flags);
// createScaledText of a text that wraps (a message box's lines), with the same flags.
int64_t layoutMessageBox(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h, std::string_view text,
                         int64_t flags);
// A read-only-capable editor with its text set.
int64_t createScaledTipWidget(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h,
                              std::string_view text, int64_t flags);
// A multi-line editor that wraps by words, in the layout's font, with its
// text when there is one.
int64_t createScaledEditor(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h,
                           std::string_view text, int64_t flags);
int64_t createScaledButton(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h,
                           std::string_view text, int64_t flags);
// A combo box that takes no typing.
int64_t createScaledCombo(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h, int64_t flags);
// A one-line text field with its text; flag 1 hides the characters.
int64_t createScaledString(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h,
                           std::string_view text, int64_t flags);
// Older names kept as plain forwards of createScaledImageWidget and
// createScaledTipWidget.
int64_t createScaledGadget(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h, int64_t flags);
int64_t createScaledTipGadget(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h,
                              std::string_view text, int64_t flags);
// The scaled, mirrored rectangle the creators use (exposed for tests).
void scaledRect(const ScaledLayout& layout, int64_t* x, int64_t* y, int64_t* w, int64_t* h);
