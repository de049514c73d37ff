// The drawing of every button the program paints itself: the face (a rounded
// box filled with a slanted gradient, inside an optional soft dark rim and an
// optional coloured band) in its states, and the embossed label. The image
// buttons of the windows and the setup wizard's canvas buttons both draw here.
//
// GUI thread only (it draws with the toolkit's one drawing state); no display
// needed.
#pragma once
#include <cstdint>
#include <string_view>

#include "gui/toolkit/image.h"

// The states of a drawn button.
enum ImgButtonState : int64_t { IBS_NORMAL = 0, IBS_HOVER = 1, IBS_DISABLED = 2 };

struct ButtonFace {
  Colour background = 0;          // around the rounded face (the window's background)
  Colour top = 0, bottom = 0;     // the face's gradient; 20 lighter under the pointer
  // A band in its own colour inside the edge, bandWidth wide (one 0 wide
  // still lays its colour under the face's rounded edge).
  bool band = false;
  Colour bandColour = 0, bandHover = 0;
  int64_t bandWidth = 0;
  float radius = 0;               // of the corners, in button pixels
  bool softRim = false;           // a soft dark rim around the face
  // The gradient's line runs over the whole button, band included, instead
  // of over the face inside the band.
  bool gradientOverBand = false;
};

// A new width x height picture of the face in the state (a disabled face is
// the normal one), drawn at twice the size and halved: smooth edges without
// smoothing shapes. 0 when no picture can be made (a size below 1).
int64_t drawButtonFace(const ButtonFace& face, int64_t width, int64_t height, int64_t state);

// The label's colour and its emboss colour in the state: `shade` is how much
// lighter the emboss is than the text colour.
void buttonLabelColours(Colour textColour, int64_t shade, int64_t state, Colour* main, Colour* emboss);

// Draws the label at (x, y) onto the target being drawn on, with the font set:
// the emboss one pixel right and down (where it differs), then the text, one
// pixel higher under the pointer.
void drawButtonLabel(int64_t x, int64_t y, std::string_view text, Colour textColour, int64_t shade, int64_t state);

// What a drawn button adds to its colours: `delta` on each of red, green and
// blue, each kept within 0..255; the result's alpha is 0.
Colour shadeColour(Colour colour, int64_t delta);
