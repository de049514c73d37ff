/*
 * Grabs a window as a picture, dims it, paints speech bubbles on it and shows the result in a
 * borderless window laid over the real one. showTips runs the steps in order: takeWindowSnapshot
 * makes the image, one drawTip call per entry of mainWindowTips paints on it, and showTipsOverlay
 * displays it and then frees it. That one image is the shared state, so drawTip and
 * showTipsOverlay return at once while it is 0. Bubble positions come from tipPlacement, which is
 * plain arithmetic without toolkit calls.
 */
#include "gui/tips.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "core/datapaths.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/programs.h"
#include "gui/mainwindow.h"
#include "gui/messageboxes.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/keys.h"

namespace {

// Owned here: a new snapshot frees the one before, and the overlay sets this back to 0 after
// freeing, so no later call draws on a dead image.
int64_t snapshot = 0;
// The toolkit's windows carry no menu bar, so a snapshot "below the menu"
// starts at the top all the same.
constexpr int64_t kMenuBarHeight = 0;
// Set when the snapshot is taken and read again by the overlay, which must start as far down as
// the picture does.
int64_t snapshotMenuHeight = 0;

constexpr int64_t kBubbleWidth = 250;
constexpr int64_t kTipsEscapeMenu = 777;
constexpr Colour kBubbleText = RGBA(51, 51, 51);
constexpr Colour kPointer = RGBA(229, 239, 248);

// Loaded at the first bubble and kept for the life of the process.
int64_t bubbleFont() {
  static int64_t font = loadFont("Arial", 10);
  return font;
}

// A new file for the grab, made only for us: an exclusive name in the data
// folder's tmp/ (never a fixed name another user could place first), 0600.
std::string newSnapshotFile() {
  std::string tmp = localDataPaths().tmp;
  if (tmp.empty()) return "";
  (void)::mkdir(tmp.c_str(), 0700);
  // The folder and the name are joined without a separator, so tmp has to end in a slash.
  std::string name = tmp + "vantoroSnapshot-XXXXXX.png";
  // mkstemps replaces the six X in place, and the 4 is the length of ".png", which it must leave
  // alone at the end.
  int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) {
    VLOG(LL_WARN, "Cannot create a snapshot file in " + tmp);
    return "";
  }
  ::close(fd);
  return name;
}

// Hexadecimal with its prefix, so 255 becomes "0xff". The longest result is 18 characters and the
// closing zero, well within the buffer.
std::string hexId(uint64_t id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(id));
  return buf;
}

// Lets the window draw what it still has to: short pauses while events keep
// coming (bounded, so a busy window cannot hold us here).
void letWindowSettle() {
  // At most 100 rounds with 10 ms of sleep each, so about one second of sleeping. The events taken
  // here are thrown away.
  for (int i = 0; i < 100; ++i) {
    const int64_t event = waitWindowEvent(1);
    if (event == WE_NONE || event == WE_QUIT) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pumpWindowEvents();
}

// Runs `import` on the window's own X id into the file; the picture it
// wrote, or 0. *missing is set when the program could not be started.
int64_t grabWindow(int64_t window, bool* missing) {
  *missing = false;
  const uint64_t xid = windowXid(window);
  // The early returns leave *missing false, so the caller does not blame an absent program for a
  // window without an id or a file that could not be made.
  if (xid == 0) return 0;
  const std::string file = newSnapshotFile();
  if (file.empty()) return 0;
  bool started = false;
  (void)runArgv("import", {"-window", hexId(xid), "png:" + file}, "/", 1, "\n", &started);
  *missing = !started;
  int64_t picture = 0;
  int64_t length = 0;
  std::vector<char> bytes = LoadBinaryFile(file, &length);
  if (!bytes.empty()) {
    // The window's longer side is handed to the decoder as the size limit for the picture.
    const int64_t maxSide = std::max(windowWidth(window), windowHeight(window));
    picture = decodePng(std::string_view(bytes.data(), static_cast<size_t>(length)), "window snapshot", maxSide);
  }
  ::unlink(file.c_str());
  return picture;
}

}  // namespace

// For example, in an area 700 wide the point x = 600 with hAlign 2 gives 460, which the last step
// pulls back to 700 - 250 = 450. The lower bound comes before the upper one: in an area 200 wide
// the result is -50, not 0.
TipPlace tipPlacement(int64_t x, int64_t y, int64_t bubbleHeight, int64_t hAlign, int64_t vAlign, int64_t areaWidth,
                      int64_t areaHeight) {
  TipPlace p;
  p.x = hAlign == 0 ? x + 15 : hAlign == 1 ? x - kBubbleWidth : x - 140;
  p.y = vAlign == 0 ? y - bubbleHeight - 15 : y + 15;
  p.x = std::max<int64_t>(p.x, 0);
  p.y = std::max<int64_t>(p.y, 0);
  p.x = std::min(p.x, areaWidth - kBubbleWidth);
  p.y = std::min(p.y, areaHeight - bubbleHeight);
  return p;
}

// Text that ends at 30 gives 42, text that ends at 60 gives 65; the minimum applies below 37.
int64_t tipBubbleHeight(int64_t belowLastLine) { return std::max<int64_t>(belowLastLine + 5, 42); }

std::vector<TipSpec> mainWindowTips(int64_t w, int64_t h) {
  // In a window of 1000 x 700 the right column points at x = 600 and the last tip at y = 560. That
  // last tip has vAlign 0, so its bubble stands above its point.
  const int64_t right = std::lround(0.6 * static_cast<double>(w));
  return {{300, 150, 160, 2, 1},
          {301, right, 160, 2, 1},
          {302, 150, 250, 2, 1},
          {303, right, 240, 2, 1},
          {304, right, std::lround(0.8 * static_cast<double>(h)), 2, 0}};
}

int64_t snapshotImage() { return snapshot; }

int64_t takeWindowSnapshot(int64_t window, uint8_t withMenu) {
  (void)freeImage(snapshot);
  snapshot = 0;
  // Must be set before the height is worked out, since the menu's share is taken off it.
  snapshotMenuHeight = withMenu == 1 ? kMenuBarHeight : 0;
  const int64_t w = windowWidth(window), h = windowHeight(window) - snapshotMenuHeight;
  snapshot = createImage(w, h, 24);
  if (!snapshot) return 0;

  // Nothing may cover the window while it is grabbed.
  stickyWindow(window, true);
  setActiveWindow(window);
  letWindowSettle();

  bool missing = false;
  int64_t picture = grabWindow(window, &missing);
  if (missing)
    (void)messageBox("Missing ImageMagick package!",
                     "In order to use this function, you need to install the ImageMagick package to your Linux "
                     "system.",
                     false);
  // Without a grabbed picture nothing is drawn, and the image stays as createImage made it. The
  // dimming is a black box of alpha 50 blended over the picture, so it has to come second.
  if (picture && startDrawing(imageOutput(snapshot))) {
    drawImageAt(picture, 0, -snapshotMenuHeight);
    drawingMode(DM_ALPHA_BLEND);
    drawBox(0, 0, w, h, RGBA(0, 0, 0, 50));
    stopDrawing();
  }
  (void)freeImage(picture);
  stickyWindow(window, false);
  return 0;
}

int64_t drawTip(int64_t x, int64_t y, std::string_view text, int64_t window, int64_t hAlign, int64_t vAlign) {
  if (!snapshot) return 0;
  // The bubble is composed on its own work image and copied over afterwards, as its height is
  // known only once the text has been wrapped.
  const int64_t work = createImage(kBubbleWidth, 500, 24, RGBA(255, 255, 255));
  if (!work || !startDrawing(imageOutput(work))) {
    (void)freeImage(work);
    return 0;
  }
  drawingFont(bubbleFont());
  // This pass is for measuring. The text it draws is covered by the gradient box below and drawn
  // again at the end.
  const int64_t bubbleHeight = tipBubbleHeight(WrapTextToWidth(5, 5, text, 225, kBubbleText, kBubbleText));
  gradientColours(RGBA(255, 255, 255), RGBA(127, 184, 245));
  linearGradient(0, 0, 10, static_cast<double>(bubbleHeight));
  drawingMode(DM_GRADIENT);
  drawBox(0, 0, kBubbleWidth, bubbleHeight, 0);
  drawingMode(DM_OUTLINED);
  drawBox(0, 0, kBubbleWidth, bubbleHeight, kBubbleText);
  drawingMode(DM_DEFAULT);
  // The light edge just inside the outline, where the light comes from.
  drawLine(1, 1, kBubbleWidth - 2, 1, RGBA(255, 255, 255));
  drawLine(1, 1, 1, bubbleHeight - 2, RGBA(255, 255, 255));
  const int64_t h = tipBubbleHeight(WrapTextToWidth(5, 5, text, 240, kBubbleText, kBubbleText));
  stopDrawing();

  const TipPlace at = tipPlacement(x, y, h, hAlign, vAlign, windowWidth(window), windowHeight(window));
  // Only the used top part of the 500 high work image is cut out.
  const int64_t bubble = grabImage(work, 0, 0, kBubbleWidth, h);
  if (startDrawing(imageOutput(snapshot))) {
    // Two fans of lines from the point to the bubble's middle fill the pointer.
    const int64_t cx = at.x + kBubbleWidth / 2, cy = at.y + h / 2;
    // Each fan has 21 lines, from -20 to 20 in steps of 2. They are drawn before the bubble so
    // that it covers their inner ends.
    for (int64_t i = -20; i <= 20; i += 2) {
      drawLine(x, y, cx + i, cy, kPointer);
      drawLine(x, y, cx, cy + i, kPointer);
    }
    drawCircle(x, y, 2, kPointer);
    drawImageAt(bubble, at.x, at.y);
    stopDrawing();
  }
  (void)freeImage(bubble);
  (void)freeImage(work);
  return 0;
}

int64_t showTipsOverlay(int64_t window) {
  if (!snapshot) return 0;
  // The window's own position is the starting value; windowClientOrigin can replace it with that
  // of the inner area.
  int64_t x = windowX(window), y = windowY(window);
  (void)windowClientOrigin(window, &x, &y);
  disableWindow(window, true);
  // Remembered because createWidget takes no window and the overlay needs the current one; it is
  // put back at the end if it still exists.
  const int64_t previous = currentWidgetWindow();
  // Opened invisible and shown only when the picture and the shortcut are in place.
  const int64_t tip = openWindow(TK_AUTO, x, y + snapshotMenuHeight, imageWidth(snapshot), imageHeight(snapshot),
                                 "TIP", WF_BORDERLESS | WF_INVISIBLE, window);
  int64_t picture = 0;
  if (tip) {
    picture = createWidget(TK_AUTO, WK_IMAGE, 0, 0, imageWidth(snapshot), imageHeight(snapshot), "");
    setWidgetImage(picture, snapshot);
    addKeyboardShortcut(tip, kKeyEscape, kTipsEscapeMenu);
    hideWindow(tip, false);
    setActiveWindow(tip);
    (void)KillWindowEvents();
  }
  // No time limit and no dialog handlers: the window under the tips waits.
  while (tip && isWindow(tip)) {
    const int64_t event = waitWindowEvent(-1);
    if (event == WE_QUIT) break;
    // Events of other windows are taken from the queue and dropped while the overlay is up. The
    // quit event is tested before this, so it ends the loop whichever window it names.
    if (eventWindow() != tip) continue;
    if (event == WE_CLOSE) break;
    if (event == WE_WIDGET && eventWidget() == picture && eventType() == WT_LEFT_CLICK) break;
    if (event == WE_MENU && eventMenu() == kTipsEscapeMenu) break;
  }
  closeWindow(tip);
  if (previous && isWindow(previous)) useWidgetWindow(previous);
  (void)freeImage(snapshot);
  // Reached also when the overlay could not be opened, so the snapshot is freed and the window
  // enabled again on that path too.
  snapshot = 0;
  disableWindow(window, false);
  setActiveWindow(window);
  return 0;
}

int64_t showTips() {
  (void)KillWindowEvents();
  const int64_t window = mainWindowState().window;
  // The window can be gone by the time the tips are asked for; then nothing is grabbed.
  if (!isWindow(window)) return 0;
  (void)takeWindowSnapshot(window, 0);
  for (const TipSpec& t : mainWindowTips(windowWidth(window), windowHeight(window)))
    (void)drawTip(t.x, t.y, appText(t.text), window, t.hAlign, t.vAlign);
  (void)showTipsOverlay(window);
  return 0;
}
