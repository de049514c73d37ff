// The progress window: a small borderless window with a drawn bar and an
// optional caption, shown while a long operation runs. The caller opens it,
// steps it from its own loop as often as it likes and closes it; there is at
// most one at a time.
//
// GUI thread only: the state is one global record without a lock.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "gui/toolkit/draw.h"

enum ProgressMode : int64_t {
  PROGRESS_CREEP = 0,    // the bar advances by itself, slower as it fills
  PROGRESS_PERCENT = 1,  // the bar shows the caller's percentage
  PROGRESS_CYCLE = 2,    // the bar runs from 0 to 100 and starts again
};

struct ProgressState {
  int64_t mode = PROGRESS_CREEP;
  int64_t x = 0, y = 0;
  int64_t width = 0, height = 0;
  int64_t canvas = -1;
  int64_t parent = -1;  // the window it is centred on and follows
  int64_t dummy = -1;   // the invisible window that carries it
  int64_t window = -1;
  int64_t value = 0;    // the caller's value in percentage mode (drawn limited to 0..100)
  std::string caption;  // "" = none
  int64_t font = 0;
  int64_t lastStep = 0;  // timer milliseconds of the last automatic step, 31 bits
};

// The one progress window's state (read it; only the functions below change it).
const ProgressState& progressState();

// Opens the window: mode, size, the window to centre on (-1: the active one,
// none when no window of the program is active) and the caption. Nothing
// happens while one is open.
void openProgressWindow(int64_t mode, int64_t width, int64_t height, int64_t parent, std::string_view caption);
// One step: the percentage counts in percentage mode only; the others step
// by the clock. Without a window nothing happens.
void stepProgressWindow(int64_t percentage);
void closeProgressWindow();

// Older names kept as plain forwards of the state and the three above.
using au_ProgressState = ProgressState;
void au_OpenProgress(int64_t mode, int64_t width, int64_t height, int64_t parent, std::string_view caption);
void au_UpdateProgress(int64_t percentage);
void au_CloseProgress();

// ---- the rules, without a window ------------------------------------------------

// Milliseconds between automatic steps at this value.
int64_t progressInterval(int64_t mode, int64_t value);
// Applies one step at `nowMs` (timer milliseconds); true when the value
// changed, so the bar is drawn anew.
bool progressStep(ProgressState& state, int64_t percentage, int64_t nowMs);
// Where the window goes: centred on the parent's rectangle and 20 pixels
// lower, or centred on the monitor when there is no parent (parentW 0).
void progressPlace(int64_t width, int64_t height, int64_t parentX, int64_t parentY, int64_t parentW, int64_t parentH,
                   int64_t monitorW, int64_t monitorH, int64_t* x, int64_t* y);
// Draws the bar of the state onto the target (an image in tests, the canvas).
void drawProgressBar(const ProgressState& state, DrawTarget target);
