/*
 * Shows notices as strips that scroll upwards through a small popup window. notifierAdd renders a
 * text into an image and starts the window timer; notifierTick then asks the ticker for the next
 * step and shows, draws or hides the window accordingly. The ticker does no window work itself: it
 * keeps entries, scroll position and visibility, and returns a Step. Images of removed entries are
 * freed one tick later, so a step has to be drawn before the next tick.
 */
#include "gui/notifier.h"

#include <algorithm>
#include <cmath>

#include "core/clock.h"
#include "core/showntext.h"
#include "gui/mainwindow.h"
#include "gui/notices.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/imageset.h"
#include "gui/toolkit/toolkit.h"

namespace {

// Both the timer's interval and the least time between two steps. At one pixel a step, strips move
// about 25 pixels a second.
constexpr int64_t kTickMs = 40;
constexpr int64_t kTimer = 1;
constexpr int64_t kIconSide = 16;
// The icon is drawn 5 pixels down, so 21 is the least height that shows it whole.
constexpr int64_t kMinStrip = kIconSide + 5;

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" has two bytes but counts
// once.
int64_t characters(const std::string& text) {
  int64_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool expired(const toastEntry& e, int64_t nowMs) { return nowMs >= e.expiryMs; }

// The two icons, decoded on first use and kept for the process.
int64_t toastIcon(bool alert) {
  static int64_t alertIcon = 0, infoIcon = 0;
  int64_t& icon = alert ? alertIcon : infoIcon;
  if (!icon) icon = programImage(alert ? "notify_alert" : "notify_info");
  return icon;
}

struct Popup {
  bool built = false;
  std::string title;
  int64_t window = 0, canvas = 0, corner = 2, font = 0;
  bool timerOn = false;
  ToastTicker ticker;
};

Popup& popup() {
  static Popup* p = new Popup;  // lives as long as the process: strips are freed by clear
  return *p;
}

// Without a window nothing is recorded, so a later call can still start the timer.
void timer(Popup& p, bool on) {
  if (p.timerOn == on || !p.window) return;
  setWindowTimer(p.window, kTimer, on ? kTickMs : 0);
  p.timerOn = on;
}

void drawStep(const Popup& p, const ToastTicker::Step& step) {
  if (!p.canvas || !startDrawing(canvasOutput(p.canvas))) return;
  int64_t w = outputWidth(), h = outputHeight();
  drawingMode(DM_DEFAULT);
  if (step.draw) drawBox(0, 0, w, h, NOTIFIER_BACK);
  for (auto [image, y] : step.strips) drawImageAt(image, 0, y);
  drawingMode(DM_OUTLINED);
  drawBox(0, 0, w, h, NOTIFIER_FRAME);
  drawingMode(DM_ALPHA_BLEND);
  // Keeps the frame's colour and replaces its alpha with 128, about half, so strips shine through
  // the bands at the top and bottom edges.
  const Colour band = (NOTIFIER_FRAME & 0x00ffffffu) | (128u << 24);
  drawBox(0, 0, w, 3, band);
  drawBox(0, h - 3, w, 3, band);
  stopDrawing();
}

}  // namespace

// Returns 0, or 99 with no image. The height is set even on failure, so the ticker can still lay
// the entry out.
int64_t toastRender(toastEntry& entry, int64_t canvasWidth, int64_t canvasHeight, int64_t font) {
  (void)freeImage(entry.image);
  entry.image = 0;
  entry.height = std::min(kMinStrip, std::max<int64_t>(canvasHeight, 1));
  if (canvasWidth < 1 || canvasHeight < 1) return 99;
  // The text's height is known only after drawing it, so it goes onto an image of full canvas
  // size, from which the used part is cut out below.
  int64_t full = createImage(canvasWidth, canvasHeight, 24, NOTIFIER_BACK);
  if (!full || !startDrawing(imageOutput(full))) {
    (void)freeImage(full);
    return 99;
  }
  drawingMode(DM_ALPHA_BLEND);
  drawImageAt(toastIcon(entry.type == 1), 2, 5, kIconSide, kIconSide);
  drawingMode(DM_DEFAULT);
  drawingFont(font);
  const int64_t lineHeight = textHeight("gH#|");
  // Notices name other members' files and boxes.
  int64_t bottom = DrawWrappedText(20, 4, shownText(entry.text), canvasWidth - 24, entry.colour, NOTIFIER_SHADOW);
  stopDrawing();
  // A text longer than the canvas keeps the whole lines that fit; the rest
  // is left out rather than cut through a line (the notifier window shows
  // the whole text).
  if (bottom > canvasHeight && lineHeight > 0) bottom = 4 + (canvasHeight - 4) / lineHeight * lineHeight;
  entry.height = std::min(std::max(bottom, kMinStrip), canvasHeight);
  entry.image = grabImage(full, 0, 0, canvasWidth, entry.height);
  (void)freeImage(full);
  return entry.image ? 0 : 99;
}

ToastTicker::~ToastTicker() {
  clear(true);
  freeRetired();
}

int64_t ToastTicker::add(const std::string& text, int64_t type, int64_t nowMs) {
  // A text of 20 characters lives 150 * 20 + 5000 = 8000 ms.
  const int64_t life = 150 * characters(text) + 5000;
  for (toastEntry& e : entries_) {
    // A text already listed gets its time renewed instead of a second strip; the result is then
    // the new expiry time, not 0.
    if (e.text != text) continue;
    e.startMs = nowMs;
    e.expiryMs = nowMs + life;
    return e.expiryMs;
  }
  // Type 0 is refused once 11 entries are listed, other types once 21 are, which leaves room for
  // alerts among many plain notices.
  if (entries_.size() > 20 || (entries_.size() > 10 && type == 0)) return 1;
  toastEntry e;
  e.text = text;
  e.startMs = nowMs;
  e.expiryMs = nowMs + life;
  e.type = type;
  e.colour = type == 1 ? RGBA(255, 255, 208) : RGBA(255, 255, 255);
  (void)toastRender(e, width_, height_, font_);
  entries_.push_back(std::move(e));
  return 0;
}

// Frees the images at once, so no earlier step may be drawn after this. Without `hide` the ticker
// stays visible, and its next step finds no entries and asks for the window to be hidden.
void ToastTicker::clear(bool hide) {
  for (toastEntry& e : entries_) retired_.push_back(e.image);
  entries_.clear();
  freeRetired();
  if (hide) visible_ = false;
}

// Only queues the image, since the step being built may already list it; freeRetired releases it
// at the next tick.
void ToastTicker::retire(size_t index) {
  retired_.push_back(entries_[index].image);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

void ToastTicker::freeRetired() {
  for (int64_t image : retired_) (void)freeImage(image);
  retired_.clear();
}

ToastTicker::Step ToastTicker::tick(int64_t nowMs) {
  Step step;
  freeRetired();
  // Calls that come too early return a step with `ran` false, so the speed does not depend on how
  // often the handler is called.
  if (ticked_ && nowMs - lastTick_ < kTickMs) return step;
  ticked_ = true;
  lastTick_ = nowMs;
  step.ran = true;
  if (entries_.empty() && !visible_) return step;
  if (!visible_) {
    visible_ = true;
    scroll_ = 0;
    step.show = true;
  }
  const double h = static_cast<double>(height_);
  step.draw = !entries_.empty();
  int64_t y = 0;
  bool drawnAny = false;
  for (size_t i = 0; i < entries_.size();) {
    const toastEntry& e = entries_[i];
    // A strip's top is the canvas height less the scroll, plus the heights before it. With a
    // height of 100 and a scroll of 30 the first one is at 70; at scroll 0 it is just below the
    // lower edge.
    int64_t top = std::llround(h - scroll_ + static_cast<double>(y));
    if (-e.height < top && top <= height_) {
      step.strips.emplace_back(e.image, top);
      y += e.height;
      // An expired entry is dropped here only while it waits below a drawn one. One that has left
      // at the top keeps its place, since removing it would make the strips after it jump.
      drawnAny = true;
    } else if (drawnAny && expired(e, nowMs)) {
      retire(i);
      continue;
    } else {
      y += e.height;
    }
    ++i;
  }
  // Everything fits and the first has reached the top: the ticker stands
  // until something expires.
  bool anyExpired = std::any_of(entries_.begin(), entries_.end(), [&](const toastEntry& e) { return expired(e, nowMs); });
  // With two strips of 21 on a canvas of 100, scrolling rests at 100. Once one expires it goes on
  // to 143, past 42 + 100, where the round starts over.
  if (!(y < height_ && scroll_ >= h) || anyExpired) scroll_ += 1;
  if (scroll_ > static_cast<double>(y) + h) {
    // All have left at the top: the expired ones go, the others come in again.
    scroll_ = 0;
    for (size_t i = 0; i < entries_.size();) {
      if (expired(entries_[i], nowMs))
        retire(i);
      else
        ++i;
    }
  }
  if (entries_.empty()) {
    visible_ = false;
    step.hide = true;
  }
  return step;
}

ToastTicker& notifierTicker() { return popup().ticker; }
int64_t notifierWindow() { return popup().window; }

int64_t notifierOpen(HandlerList* handlerList, const std::string& title, int64_t corner) {
  Popup& p = popup();
  int64_t dw = 0, dh = 0;
  if (!p.built && desktopSize(&dw, &dh)) {
    // On a 1920 by 1080 desktop this is 288 by 108. Corners count clockwise from 0 at the top
    // left, so corner 2 puts the window at 1572, 912.
    int64_t w = std::lround(0.15 * static_cast<double>(dw)), h = std::lround(0.1 * static_cast<double>(dh));
    int64_t x = corner == 1 || corner == 2 ? dw - w - 60 : 60;
    int64_t y = corner == 2 || corner == 3 ? dh - h - 60 : 60;
    p.font = loadFont("Arial", 9);
    p.title = title;
    p.window = openWindow(TK_AUTO, x, y, w, h, title, WF_SYSMENU | WF_TITLEBAR | WF_TOOL | WF_NOFOCUS | WF_INVISIBLE);
    if (p.window) {
      stickyWindow(p.window, true);
      p.canvas = createWidget(TK_AUTO, WK_CANVAS, 0, 0, w, h, "");
      p.ticker.setCanvas(w, h);
      p.ticker.setFont(p.font);
      p.built = true;
    }
  }
  p.corner = corner;
  setWindowColour(p.window, NOTIFIER_BACK & 0xffffff);
  (void)addHandler(handlerList, "notifier", notifierTick, 0);
  return p.canvas;
}

int64_t notifierAdd(const std::string& text, int64_t type) {
  Popup& p = popup();
  // Has to be the same clock that notifierTick passes, as expiry times are compared with it.
  int64_t rc = p.ticker.add(text, type, timerMs());
  // The tick timer runs only while there is something to move, so the idle
  // program has no periodic wake-up.
  if (!p.ticker.entries().empty()) timer(p, true);
  return rc;
}

// With any `hide` other than 1 the timer goes on, and the next step hides the window and stops it.
int64_t notifierClear(int64_t hide) {
  Popup& p = popup();
  p.ticker.clear(hide == 1);
  if (hide == 1) {
    hideWindow(p.window, true);
    timer(p, false);
  }
  return 0;
}

int64_t notifierTick(int64_t, int64_t, int64_t, int64_t, int64_t) {
  Popup& p = popup();
  ToastTicker::Step step = p.ticker.tick(timerMs());
  if (!step.ran) return 0;
  // Shown before drawing, so the first strips go onto a window that is already visible.
  if (step.show) hideWindow(p.window, false);
  if (p.ticker.visible()) drawStep(p, step);
  if (step.hide) hideWindow(p.window, true);
  // Nothing left to move: the loop may sleep again.
  if (!p.ticker.visible() && p.ticker.entries().empty()) timer(p, false);
  return 0;
}

// Empties the list behind the tray's star, not the popup: strips still scrolling run on until they
// expire.
int64_t notifyClearAll() {
  MainWindowState& mw = mainWindowState();
  if (mw.recentNotices.empty()) return 0;
  mw.recentNotices.clear();
  return updateTrayIcon();
}
