// The "?" button's tips: a dimmed snapshot of the main window with speech
// bubbles that point at its parts, laid exactly over the window until a click
// or Escape.
//
// GUI thread only; the snapshot is one image of the process.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Where a bubble's top left corner goes.
struct TipPlace {
  int64_t x = 0, y = 0;
};

// Places a bubble of 250 x `bubbleHeight` for the point (x, y): hAlign 0 puts
// its left edge at x + 15, 1 at x - 250, 2 at x - 140; vAlign 0 its bottom
// edge 15 above y, 1 its top edge 15 below y. Then it is kept inside the
// area: first at least 0, then at most the area's width - 250 and height -
// bubbleHeight (so a bubble larger than the area starts left of or above it).
TipPlace tipPlacement(int64_t x, int64_t y, int64_t bubbleHeight, int64_t hAlign, int64_t vAlign, int64_t areaWidth,
                      int64_t areaHeight);
// A bubble's height from the y below its text's last line: 5 more, at least 42.
int64_t tipBubbleHeight(int64_t belowLastLine);

// The bubbles of the main window of inner size w x h, in drawing order.
struct TipSpec {
  int64_t text;  // number in the application table
  int64_t x, y, hAlign, vAlign;
};
std::vector<TipSpec> mainWindowTips(int64_t w, int64_t h);

// The whole sequence on the main window: pending events dropped, the
// snapshot, the bubbles, the overlay. 0.
int64_t showTips();
// Fills the snapshot with the window's inner area (below its menu bar when
// withMenu is 1; the toolkit's windows have none), grabbed by ImageMagick's
// `import` and dimmed. Without `import` a message box says so and the
// snapshot stays a plain image. 0.
int64_t takeWindowSnapshot(int64_t window, uint8_t withMenu);
// Draws one bubble with its pointer to (x, y) onto the snapshot; nothing
// without one. 0.
int64_t drawTip(int64_t x, int64_t y, std::string_view text, int64_t window, int64_t hAlign, int64_t vAlign);
// Shows the snapshot over the window's inner area, with the window disabled,
// until a click on it, Escape or its close request; then frees the snapshot.
// Nothing without one. 0.
int64_t showTipsOverlay(int64_t window);
// The current snapshot (0 when none): what the overlay will show.
int64_t snapshotImage();
