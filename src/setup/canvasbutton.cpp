/*
 * Draws button faces, keeps a list of image-based buttons and repaints them as the pointer moves.
 * Faces must be drawn first, because creating a button takes its size and its image shares from
 * the style's current faces. Each button then composes face, icon and text into its own work
 * image, which its widget shows. The caller's loop runs the tracking pass, which drops buttons
 * whose widgets are gone, finds the one under the pointer and repaints only when that changes. The
 * style record, the hovered widget and the cursor flag are shared by the buttons of all windows.
 */
#include "setup/canvasbutton.h"

#include <algorithm>
#include <cmath>

#include "gui/buttonface.h"
#include "gui/imgbutton.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/toolkit.h"

namespace {

CanvasButtonStyle style;
// The button under the pointer (its widget), and whether a hand cursor has
// been shown since the pointer last left the buttons.
int64_t hoveredWidget = 0;
bool handShown = false;

// Only bit 0 of the flags counts: 1 and 3 load the bold font, 0 and 2 the normal one.
int64_t buttonFont(const CanvasButton& b) {
  return loadFont(b.fontName, b.fontSize, (b.fontFlags & 1) ? int64_t{WG_BOLD} : int64_t{0});
}

// The pointer leads into the vector, so it must not be kept across adding or erasing a button.
// Widget 0 finds nothing, since no button is listed without a widget; the hover code relies on
// this.
CanvasButton* findButton(int64_t widget) {
  for (CanvasButton& b : style.buttons)
    if (b.widget == widget) return &b;
  return nullptr;
}

// Gives back what the button holds: its picture and its shares of the
// faces and the icon (shared faces go when their last holder lets go).
void releaseButton(CanvasButton& b) {
  for (int64_t* image : {&b.workImage, &b.normalFace, &b.hoverFace, &b.icon}) {
    (void)freeImage(*image);
    *image = 0;
  }
}

// One face of the style: a band (the frame) under a gradient face.
int64_t drawFace(int64_t width, int64_t height, Colour background, Colour top, Colour bottom, Colour frame,
                 float cornerRadius, int64_t frameWidth, int64_t state) {
  ButtonFace face;
  face.background = background;
  face.top = top;
  face.bottom = bottom;
  face.band = true;
  // The frame keeps one colour in both states; the state passed to the drawing call tells the
  // faces apart.
  face.bandColour = face.bandHover = frame;
  face.bandWidth = frameWidth;
  face.radius = cornerRadius;
  face.gradientOverBand = true;
  return drawButtonFace(face, width, height, state);
}

void paintState(CanvasButton& b, int64_t state) {
  if (!startDrawing(imageOutput(b.workImage))) return;
  drawingMode(DM_ALL_CHANNELS);
  // Wipes the whole picture to transparent, alpha included, before blending starts; otherwise the
  // previous state would show through at the rounded corners.
  drawBox(0, 0, b.width, b.height, RGBA(0, 0, 0, 0));
  drawingMode(DM_ALPHA_BLEND);
  const bool hover = state == IBS_HOVER;
  drawImageAt(hover ? b.hoverFace : b.normalFace, 0, 0);
  // The icon sits one pixel higher while hovered; the text keeps its place.
  if (b.icon) drawImageAt(b.icon, b.iconX, b.iconY + (hover ? -1 : 0), b.iconWidth, b.iconHeight);
  if (!b.text.empty()) {
    drawingFont(buttonFont(b));
    drawButtonLabel(b.textX, b.textY, b.text, b.textColour, b.shade, hover ? IBS_HOVER : IBS_NORMAL);
  }
  stopDrawing();
  setWidgetImage(b.widget, b.workImage);
}

void restoreArrow() {
  // The cursor is reset only if a button changed it, so idle passes leave a cursor set elsewhere
  // alone.
  if (!handShown) return;
  (void)imgButtonDefaultCursor();
  handShown = false;
}

}  // namespace

const CanvasButtonStyle& canvasButtonStyle() { return style; }

int64_t drawButtonImage(int64_t width, int64_t height, Colour backgroundColour, Colour topColour, Colour bottomColour,
                        Colour frameColour, float cornerRadius, int64_t frameWidth) {
  int64_t normal = drawFace(width, height, backgroundColour, topColour, bottomColour, frameColour, cornerRadius,
                            frameWidth, IBS_NORMAL);
  int64_t hover = drawFace(width, height, backgroundColour, topColour, bottomColour, frameColour, cornerRadius,
                           frameWidth, IBS_HOVER);
  // The buttons made on the earlier faces keep their own shares.
  (void)freeImage(style.normalFace);
  (void)freeImage(style.hoverFace);
  style.normalFace = normal;
  style.hoverFace = hover;
  style.frameInset = 2 * frameWidth;
  return 0;
}

int64_t setCanvasButtonStyle(std::string_view fontName, int64_t fontSize, int64_t fontFlags, Colour textColour,
                             int64_t shade) {
  style.fontName = fontName;
  style.fontSize = fontSize;
  style.fontFlags = fontFlags;
  style.textColour = textColour;
  style.shade = shade;
  return 1;
}

// With text, icon, gap and text are centred as one group. A 200x40 button with a 24x24 icon, 80x16
// text and inset 4 has gap 2, so iconX = 100 - 106 / 2 = 47, iconY = 8, textX = 47 + 24 + 2 = 73
// and textY = 12. A group too wide for the button starts at inset + 1, here 5.
CanvasButtonPlaces canvasButtonPlaces(int64_t width, int64_t height, int64_t iconWidth, int64_t iconHeight,
                                      bool hasText, int64_t textWidth, int64_t textHeight, int64_t frameInset) {
  CanvasButtonPlaces p;
  const int64_t gap = std::lround(static_cast<double>(iconWidth) * 0.1);
  if (hasText)
    p.iconX = std::max(width / 2 - (iconWidth + textWidth + gap) / 2, frameInset + 1);
  else
    p.iconX = width / 2 - iconWidth / 2;
  p.iconY = height / 2 - iconHeight / 2;
  // Without an icon the text is centred alone and the inset plays no part.
  p.textX = iconWidth > 0 ? p.iconX + iconWidth + gap : width / 2 - textWidth / 2;
  p.textY = height / 2 - textHeight / 2;
  return p;
}

int64_t createCanvasButton(int64_t id, int64_t window, std::string_view text, int64_t x, int64_t y, int64_t icon) {
  if (!isImage(style.normalFace) || !isImage(style.hoverFace)) return 0;
  CanvasButton b;
  b.text = text;
  // An unset font name or size falls back here, so buttons can be made before any style was set.
  b.fontName = style.fontName.empty() ? "Verdana" : style.fontName;
  b.fontSize = style.fontSize == 0 ? 16 : style.fontSize;
  b.fontFlags = style.fontFlags;
  b.textColour = style.textColour;
  b.shade = style.shade;
  b.window = window;
  b.x = x;
  b.y = y;
  b.width = imageWidth(style.normalFace);
  b.height = imageHeight(style.normalFace);
  b.workImage = createImage(b.width, b.height, 32, 0);
  b.normalFace = shareImage(style.normalFace);
  b.hoverFace = shareImage(style.hoverFace);
  b.icon = shareImage(icon);
  b.iconWidth = b.icon ? imageWidth(b.icon) : 0;
  b.iconHeight = b.icon ? imageHeight(b.icon) : 0;

  int64_t textW = 0, textH = 0;
  // The label is measured in the button's own font while drawing is open on its work image. If
  // drawing can't start, both sizes stay 0.
  if (!b.text.empty() && startDrawing(imageOutput(b.workImage))) {
    drawingFont(buttonFont(b));
    textW = textWidth(b.text);
    textH = textHeight(b.text);
    stopDrawing();
  }
  CanvasButtonPlaces p =
      canvasButtonPlaces(b.width, b.height, b.iconWidth, b.iconHeight, !b.text.empty(), textW, textH, style.frameInset);
  b.iconX = p.iconX;
  b.iconY = p.iconY;
  b.textX = p.textX;
  b.textY = p.textY;

  // The new widget goes to the current window, so that is switched for the call and then put back
  // for the caller.
  const int64_t previous = currentWidgetWindow();
  useWidgetWindow(window);
  b.widget = isWindow(window) ? createWidget(id, WK_IMAGE, x, y, b.width, b.height, "") : 0;
  if (previous) useWidgetWindow(previous);
  if (!b.widget) {
    // The button is not in the list yet, so no later pass would give its images back.
    releaseButton(b);
    return 0;
  }
  style.buttons.push_back(std::move(b));
  CanvasButton& added = style.buttons.back();
  paintState(added, 0);
  return added.widget;
}

int64_t paintCanvasButton(int64_t widget, int64_t state) {
  if (CanvasButton* b = findButton(widget)) paintState(*b, state);
  return 0;
}

int64_t trackCanvasButtons(int64_t window) {
  // Buttons whose widget went away with its window give back their images.
  for (auto it = style.buttons.begin(); it != style.buttons.end();) {
    // This sweep covers the buttons of every window, not just the one being tracked.
    if (isWidget(it->widget)) {
      ++it;
      continue;
    }
    // Forgotten along with the button, so that a later widget given the same number isn't taken
    // for already hovered.
    if (it->widget == hoveredWidget) hoveredWidget = 0;
    releaseButton(*it);
    it = style.buttons.erase(it);
  }
  // One pointer query for the whole pass.
  int64_t px = 0, py = 0;
  const bool havePointer = pointerIn(window, &px, &py);
  for (CanvasButton& b : style.buttons) {
    // The position is read afresh on each pass, so a moved widget is still hit correctly.
    if (b.window != window) continue;
    (void)widgetPlace(b.widget, &b.x, &b.y);
    if (!havePointer || !pointInWidget(px, py, b.x, b.y, b.width, b.height)) continue;
    if (!b.disabled) {
      (void)imgButtonHandCursor(b.widget);
      handShown = true;
    } else {
      // A disabled button gets the arrow but still shows its hover face below.
      restoreArrow();
    }
    // While the pointer rests on one button nothing is repainted. On a change the old button is
    // looked up before the memory is overwritten.
    if (b.widget != hoveredWidget) {
      paintState(b, 1);
      if (CanvasButton* old = findButton(hoveredWidget)) paintState(*old, 0);
      hoveredWidget = b.widget;
    }
    return 0;
  }
  // Reached only when no button of this window was hit.
  if (CanvasButton* old = findButton(hoveredWidget)) paintState(*old, 0);
  hoveredWidget = 0;
  restoreArrow();
  return 0;
}

// Any non-zero state disables. The cursor follows on the next tracking pass.
int64_t disableCanvasButton(int64_t widget, int64_t state) {
  CanvasButton* b = findButton(widget);
  if (!b) return 0;
  b->disabled = state ? 1 : 0;
  disableWidget(widget, state != 0);
  return 0;
}

// Only images and list entries go; the widgets are left alone, and later paint calls for them do
// nothing.
int64_t freeButtonImages(int64_t window) {
  for (auto it = style.buttons.begin(); it != style.buttons.end();) {
    if (it->window != window) {
      ++it;
      continue;
    }
    if (it->widget == hoveredWidget) hoveredWidget = 0;
    releaseButton(*it);
    it = style.buttons.erase(it);
  }
  return 0;
}

int64_t isMouseInRect(int64_t window, int64_t x, int64_t y, int64_t width, int64_t height) {
  int64_t px = 0, py = 0;
  if (!pointerIn(window, &px, &py)) return 0;
  return pointInWidget(px, py, x, y, width, height) ? 1 : 0;
}
