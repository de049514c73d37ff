// Helpers the windows share: the busy overlay, label styling, the program's
// icons on the window background and image fitting.
//
// GUI thread only; the overlay map has no lock.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "gui/toolkit/image.h"

// The background of the main window and of every dialog window.
inline constexpr Colour kWindowBackground = RGBA(240, 240, 240, 0);

// Window number in decimal -> the widget number of its overlay.
std::map<std::string, int64_t>& overlayMap();

// Puts a 180 x 80 button with the text in the middle of the window (0: the
// focused one), replacing that window's earlier overlay, and drops the
// window events that wait (clicks made while the window was busy). 0.
int64_t showOverlay(std::string_view text, int64_t window);
// Frees every overlay of every window. 0.
int64_t removeOverlays();

// A label gets the windows' background (240, 240, 240) and text (17, 17, 17);
// other widgets are left alone. 0.
int64_t styleText(int64_t widget);
int64_t styleLabel(int64_t dialog, std::string_view name);

// A picture the program carries (PNG bytes) laid onto an opaque image of the
// window background; 0 (logged by the decoder) when the bytes are no PNG.
int64_t catchOnBackground(std::string_view imageData);

// Resizes the image in place to fit maxWidth x maxHeight with its aspect
// kept (a bound below 1 is the image's own size; smaller images grow).
// mode 0 smooth, 1 raw. 1 resized, 0 failed (no image, or an empty one).
int64_t fitImage(int64_t image, int64_t maxWidth, int64_t maxHeight, int64_t mode);

// An older name of showInfoBox (core/errors.h), kept as a plain forward.
int64_t showInfo(std::string_view text);
