// The notification popup: short messages rendered once into strips that
// scroll up through a small always-on-top window near a screen corner, like
// a ticker, until they expire; the window hides itself when none is left.
//
// GUI thread only. The ticker itself (ToastTicker) needs no display.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/appstate.h"
#include "gui/handlers.h"
#include "gui/toolkit/image.h"

struct toastEntry {
  std::string text;
  int64_t startMs = 0;   // added or last repeated (timerMs)
  int64_t expiryMs = 0;  // startMs + 150 x characters + 5000
  int64_t type = 0;      // 1 alert, any other information
  Colour colour = 0;     // the text's colour
  int64_t image = 0;     // the rendered strip, canvas width x height
  int64_t height = 0;
};

// The popup's colours.
inline constexpr Colour NOTIFIER_BACK = RGBA(80, 116, 160);
inline constexpr Colour NOTIFIER_SHADOW = RGBA(48, 84, 128);
inline constexpr Colour NOTIFIER_FRAME = RGBA(64, 80, 112);

// Renders the entry's strip (freeing an earlier one): as wide as the canvas
// and as high as the wrapped text, at least 21 and at most `canvasHeight`
// pixels; whole lines that do not fit are left out. The alert or information
// icon sits at (2, 5). `font` 0 is the drawing layer's default face. 0, or 99
// when no strip can be made (no canvas width).
int64_t toastRender(toastEntry& entry, int64_t canvasWidth, int64_t canvasHeight, int64_t font);

// The ticker's state and rules, apart from any window.
class ToastTicker {
 public:
  ToastTicker() = default;
  ~ToastTicker();
  ToastTicker(const ToastTicker&) = delete;
  ToastTicker& operator=(const ToastTicker&) = delete;

  void setCanvas(int64_t width, int64_t height) { width_ = width, height_ = height; }
  void setFont(int64_t font) { font_ = font; }
  int64_t canvasWidth() const { return width_; }
  int64_t canvasHeight() const { return height_; }

  // 0 added; the new expiry when the text was listed already (its life
  // starts again, nothing else changes); 1 refused (more than 10 entries and
  // not an alert, or more than 20 entries).
  int64_t add(const std::string& text, int64_t type, int64_t nowMs);
  // Every entry and its strip gone; `hide` also makes the popup not visible.
  void clear(bool hide);

  // What one tick asks of the window.
  struct Step {
    bool ran = false;   // 40 ms had passed since the last tick
    bool show = false;  // the window is to be shown
    bool hide = false;  // the window is to be hidden
    bool draw = false;  // the canvas is to be filled and the strips below drawn
    std::vector<std::pair<int64_t, int64_t>> strips;  // strip image, top y
  };
  // Advances the ticker by one pass. The strips named in the step stay valid
  // until the next call of tick, add or clear.
  Step tick(int64_t nowMs);

  const std::vector<toastEntry>& entries() const { return entries_; }
  double scroll() const { return scroll_; }
  bool visible() const { return visible_; }

 private:
  void retire(size_t index);
  void freeRetired();

  std::vector<toastEntry> entries_;
  std::vector<int64_t> retired_;  // strips of removed entries, freed after the caller drew
  int64_t width_ = 0, height_ = 0, font_ = 0;
  double scroll_ = 0;
  bool visible_ = false;
  bool ticked_ = false;
  int64_t lastTick_ = 0;
};

// Builds the popup on the first call (size and place from the first desktop
// and `corner`: 0 top left, 1 top right, 2 bottom right, 3 bottom left; a
// hidden tool window that never takes the focus, kept above the others);
// every call stores the corner and registers the tick in `handlerList` as
// "notifier". Returns the popup's canvas widget (0 without a display).
int64_t notifierOpen(HandlerList* handlerList, const std::string& title, int64_t corner);
// Adds a message (see ToastTicker::add); the popup ticks every 40 ms while it
// holds strips, and not at all without.
int64_t notifierAdd(const std::string& text, int64_t type);
// Empties the list; with hide 1 the popup hides at once, with 0 at its next
// tick. 0.
int64_t notifierClear(int64_t hide);
// The "notifier" handler: one tick, at most every 40 ms. 0.
int64_t notifierTick(int64_t event, int64_t type, int64_t widget, int64_t window, int64_t userValue);
// Empties the main window's recent notices, updating the tray when there
// were any. 0.
int64_t notifyClearAll();

// The popup's ticker and window (tests look at them).
ToastTicker& notifierTicker();
int64_t notifierWindow();
