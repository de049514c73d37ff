/*
 * Keeps one global record for the progress window and draws its bar from it. Opening fills the
 * record, creates an invisible carrier window, the borderless window on it and a canvas, and
 * paints the empty bar. Each step first lets progressStep decide from mode, value and clock
 * whether anything is due; only then is the bar repainted and the window moved back over its
 * parent. Closing sets the handles to -1, so a later step does nothing and a new window can be
 * opened.
 */
#include "gui/progress.h"

#include <algorithm>

#include "core/clock.h"
#include "gui/toolkit/screen.h"
#include "gui/toolkit/toolkit.h"

namespace {

ProgressState progress;

constexpr int64_t kTimerMask = 0x7FFFFFFF;
constexpr Colour kProgressBackground = RGBA(255, 255, 255);
constexpr Colour kBar = RGBA(24, 116, 205);
constexpr Colour kOutline = RGBA(0, 90, 180);
constexpr Colour kCaption = RGBA(18, 20, 25);

// The parent's rectangle is read anew on each call, which is how the window follows it.
void placeWindow(ProgressState& s) {
  int64_t monitorW = 0, monitorH = 0;
  if (s.parent != -1) {
    progressPlace(s.width, s.height, windowX(s.parent), windowY(s.parent), windowWidth(s.parent),
                  windowHeight(s.parent), 0, 0, &s.x, &s.y);
  } else {
    (void)firstMonitorSize(&monitorW, &monitorH);
    progressPlace(s.width, s.height, 0, 0, 0, 0, monitorW, monitorH, &s.x, &s.y);
  }
}

}  // namespace

const ProgressState& progressState() { return progress; }

// Creeping from 0 to 100 takes about 13.5 seconds at the quickest: 71 steps of 50 ms, 20 of 200, 5
// of 400 and 4 of 1000.
int64_t progressInterval(int64_t mode, int64_t value) {
  if (mode != PROGRESS_CREEP) return 50;
  if (value > 95) return 1000;
  if (value > 90) return 400;
  if (value > 70) return 200;
  return 50;
}

bool progressStep(ProgressState& s, int64_t percentage, int64_t nowMs) {
  // With a last step at 0x7FFFFFFE and a masked time of 3, the masked difference below is 5 ms.
  const int64_t now = nowMs & kTimerMask;
  // The timer is kept in 31 bits: past its wrap the difference is taken in
  // the same 31 bits, so the bar does not stand still for good.
  const int64_t elapsed = (now - s.lastStep) & kTimerMask;
  int64_t next = s.value;
  switch (s.mode) {
    case PROGRESS_CREEP:
      if (elapsed <= progressInterval(s.mode, s.value)) return false;
      // At 100 the value stays, but the step still returns true about once a second, so the window
      // keeps following its parent.
      next = std::min<int64_t>(s.value + 1, 100);
      s.lastStep = now;
      break;
    case PROGRESS_PERCENT:
      // A caller may pass the current value on each pass, as runProviderCallReporting does:
      // nothing is redrawn then.
      if (percentage == s.value) return false;
      next = percentage;
      break;
    case PROGRESS_CYCLE:
      if (elapsed <= 50) return false;
      next = s.value + 1 > 100 ? 0 : s.value + 1;
      s.lastStep = now;
      break;
    default:
      return false;
  }
  s.value = next;
  return true;
}

void progressPlace(int64_t width, int64_t height, int64_t parentX, int64_t parentY, int64_t parentW, int64_t parentH,
                   int64_t monitorW, int64_t monitorH, int64_t* x, int64_t* y) {
  // A 300 x 20 bar over an 800 x 600 parent at (100, 100) goes to (350, 410).
  if (parentW > 0) {
    *x = parentX + (parentW - width) / 2;
    *y = parentY + (parentH - height) / 2 + 20;
  } else {
    *x = (monitorW - width) / 2;
    *y = (monitorH - height) / 2;
  }
}

void drawProgressBar(const ProgressState& s, DrawTarget target) {
  if (!startDrawing(target)) return;
  const int64_t w = outputWidth(), h = outputHeight();
  const int64_t value = std::clamp<int64_t>(s.value, 0, 100);
  // The limited value keeps the filled part inside the target: 300 pixels at 50 percent fill 150.
  const int64_t filled = w * value / 100;
  drawBox(0, 0, w, h, kProgressBackground);
  drawBox(0, 0, filled, h, kBar);
  drawingMode(DM_OUTLINED);
  drawBox(0, 0, filled, h, kOutline);
  drawBox(0, 0, w, h, kOutline);
  if (!s.caption.empty()) {
    drawingMode(DM_TRANSPARENT);
    drawingFont(s.font);
    (void)drawText((w - textWidth(s.caption)) / 2, (h - textHeight(s.caption)) / 2, s.caption, kCaption);
  }
  stopDrawing();
}

void openProgressWindow(int64_t mode, int64_t width, int64_t height, int64_t parent, std::string_view caption) {
  if (progress.canvas != -1) return;
  if (parent == -1) parent = activeWindow();
  // A parent that is no window counts as none, so the bar goes to the monitor's centre.
  if (parent == 0 || !isWindow(parent)) parent = -1;
  progress.mode = mode;
  progress.parent = parent;
  progress.width = width;
  progress.height = height;
  progress.caption = std::string(caption);
  progress.value = 0;
  // The place must be known before the window is created with it.
  placeWindow(progress);

  // The caller's current widget window is put back on both ways out, so widgets it creates next do
  // not land here.
  const int64_t keep = currentWidgetWindow();
  progress.dummy = openWindow(TK_AUTO, 0, 0, 10, 10, "Vantoro progress", WF_INVISIBLE);
  progress.window = openWindow(TK_AUTO, progress.x, progress.y, width, height, "", WF_BORDERLESS, progress.dummy);
  if (progress.dummy == 0 || progress.window == 0) {
    closeProgressWindow();
    if (keep) useWidgetWindow(keep);
    return;
  }
  useWidgetWindow(progress.window);
  progress.canvas = createWidget(TK_AUTO, WK_CANVAS, 0, 0, width, height, "");
  if (progress.canvas == 0) progress.canvas = -1;
  stickyWindow(progress.window, true);
  if (!progress.caption.empty()) progress.font = loadFont("Arial", 9);
  if (keep) useWidgetWindow(keep);
  // The empty bar shows from the start, not only after the first step.
  if (progress.canvas != -1) drawProgressBar(progress, canvasOutput(progress.canvas));
}

void stepProgressWindow(int64_t percentage) {
  if (progress.window == -1) return;
  if (!progressStep(progress, percentage, timerMs())) return;
  if (progress.canvas == -1) return;
  drawProgressBar(progress, canvasOutput(progress.canvas));
  if (progress.parent != -1 && isWindow(progress.parent)) {
    placeWindow(progress);
    resizeWindow(progress.window, progress.x, progress.y, -1, -1);
  }
}

void closeProgressWindow() {
  // The handle is -1 when nothing was opened and 0 when opening failed; neither is closed.
  if (progress.window > 0) closeWindow(progress.window);
  if (progress.dummy > 0) closeWindow(progress.dummy);
  // Fonts stay with the toolkit for the run (one per face); the handle is let go.
  progress.window = progress.dummy = progress.parent = progress.canvas = -1;
  progress.font = 0;
  progress.caption.clear();
}

void au_OpenProgress(int64_t mode, int64_t width, int64_t height, int64_t parent, std::string_view caption) {
  openProgressWindow(mode, width, height, parent, caption);
}
void au_UpdateProgress(int64_t percentage) { stepProgressWindow(percentage); }
void au_CloseProgress() { closeProgressWindow(); }
