#include "gui/guistate.h"
#include "gui/imgbutton.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "core/appstate.h"
#include "core/log.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/toolkit.h"

namespace {

struct Kit {
  int64_t scaleMode = 1;
  ImgButtonStyle style;
  bool defer = false;
  int64_t hoveredWidget = 0, hoverWindow = 0;
  GdkCursor* cursor = nullptr;      // made once, kept for the run
  GdkWindow* handWindow = nullptr;  // where the hand is set now (weak)
};

Kit kit;
// Stable records: the hover routine and callers hold pointers across passes.
std::vector<std::unique_ptr<imgButton>> registry;
// The toolkit keeps every loaded font for the run, so each distinct face is
// loaded once here instead of once per rendered picture.
std::map<std::tuple<std::string, int64_t, int64_t>, int64_t> fontCache;

int64_t scaled(double v) { return std::lround(v * guiScaleFactor()); }

int64_t buttonFont(const imgButton& b) {
  auto key = std::make_tuple(b.fontName, b.fontSize, b.fontStyle);
  auto it = fontCache.find(key);
  if (it != fontCache.end()) return it->second;
  int64_t f = loadFont(b.fontName, b.fontSize, b.fontStyle);
  fontCache[key] = f;
  return f;
}

void freePictures(imgButton& b) {
  freeImage(b.normalImage);
  freeImage(b.hoverImage);
  freeImage(b.disabledImage);
  b.normalImage = b.hoverImage = b.disabledImage = 0;
}

int64_t& pictureOf(imgButton& b, int64_t state) {
  if (state == IBS_HOVER) return b.hoverImage;
  if (state == IBS_DISABLED) return b.disabledImage;
  return b.normalImage;
}

}  // namespace

bool widgetPlace(int64_t widget, int64_t* x, int64_t* y) {
  GtkWidget* g = widgetHandle(widget);
  if (!g) return false;
  GtkWidget* top = gtk_widget_get_toplevel(g);
  int tx = 0, ty = 0;
  if (!top || !gtk_widget_translate_coordinates(g, top, 0, 0, &tx, &ty)) return false;
  *x = tx;
  *y = ty;
  return true;
}

bool pointerIn(int64_t window, int64_t* px, int64_t* py) {
  GtkWidget* w = windowHandle(window);
  GdkWindow* gw = w ? gtk_widget_get_window(w) : nullptr;
  if (!gw) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  int x = 0, y = 0;
  gdk_window_get_device_position(gw, pointer, &x, &y, nullptr);
  *px = x;
  *py = y;
  return true;
}

namespace {

void releaseHover() {
  kit.hoveredWidget = 0;
  kit.hoverWindow = 0;
}

}  // namespace

double guiScaleFactor() { return 1.0; }

Colour blendFilter(int64_t, int64_t, Colour source, Colour target) {
  double a = Alpha(source), grey = 0.7 * Green(source);
  auto ch = [&](int t) { return static_cast<int>(std::min(255.0, std::round((grey * a + t * (255.0 - a)) / 255.0))); };
  return RGBA(ch(Red(target)), ch(Green(target)), ch(Blue(target)), 255);
}

bool pointInWidget(int64_t px, int64_t py, int64_t left, int64_t top, int64_t width, int64_t height) {
  return px > left && px < left + width && py > top && py < top + height;
}

int64_t imgButtonSetFont(std::string_view fontName, int64_t fontSize, int64_t fontStyle, Colour textColour,
                         int64_t textShade, int64_t scaleMode) {
  kit.style.fontName = fontName;
  kit.style.fontSize = fontSize;
  kit.style.fontStyle = fontStyle;
  kit.style.textColour = textColour;
  kit.style.textShade = textShade;
  if (scaleMode != IMGBUTTON_KEEP) kit.scaleMode = scaleMode;
  if (kit.scaleMode == 0) kit.style.fontSize = std::lround(static_cast<double>(kit.style.fontSize) / guiScaleFactor());
  return 1;
}

int64_t imgButtonSetStyle(Colour backColour, Colour gradientTop, Colour gradientBottom, Colour borderColour,
                          Colour borderColourHover, float radius, int64_t borderWidth, int64_t scaleMode) {
  kit.style.backColour = backColour;
  kit.style.gradientTop = gradientTop;
  kit.style.gradientBottom = gradientBottom;
  kit.style.borderColour = borderColour;
  kit.style.borderColourHover = borderColourHover;
  kit.style.radius = radius;
  kit.style.borderWidth = borderWidth;
  kit.scaleMode = scaleMode;
  return 0;
}

void imgButtonProgramLook(Colour backColour) {
  (void)imgButtonSetFont(guiState().windowFontName, std::lround(guiState().windowFontSize), 0, RGBA(70, 70, 70, 0), 160,
                         1);
  (void)imgButtonSetStyle(backColour, RGBA(233, 233, 233, 255), RGBA(208, 208, 208, 255), 0, 0, 4.0f, 0, 1);
}

void imgButtonDeferRendering(bool on) { kit.defer = on; }

imgButton imgButtonRecord(int64_t window, int64_t x, int64_t y, int64_t width, int64_t height, std::string_view text,
                          int64_t icon, int64_t layout) {
  if (kit.scaleMode == 1) {
    x = scaled(static_cast<double>(x));
    y = scaled(static_cast<double>(y));
    width = scaled(static_cast<double>(width));
    height = scaled(static_cast<double>(height));
  }
  imgButton b;
  b.text = text;
  b.x = x;
  b.y = y;
  b.width = width;
  b.height = height;
  b.window = window;
  b.layout = static_cast<uint8_t>(layout);
  static_cast<ImgButtonStyle&>(b) = kit.style;
  if (b.fontName.empty()) {
    // A window that forgot to set the font must not take the whole client
    // (and its unsaved work) down: say so loudly and use the window font.
    VLOG(LL_CRIT, "image button [" + std::string(text) + "] added before any font was set");
    b.fontName = guiState().windowFontName.empty() ? "Sans" : guiState().windowFontName;
    b.fontSize = guiState().windowFontSize > 0 ? std::lround(guiState().windowFontSize) : 10;
    b.fontStyle = 0;
  }
  // A share, so that an icon given to several buttons (or kept by the
  // caller) is freed exactly once, by its last owner.
  b.icon = shareImage(icon);
  if (b.icon) {
    b.iconWidth = scaled(static_cast<double>(imageWidth(b.icon)));
    b.iconHeight = scaled(static_cast<double>(imageHeight(b.icon)));
  }
  return b;
}

void imgButtonRelease(imgButton& b) {
  freePictures(b);
  freeImage(b.icon);
  b.icon = 0;
}

int64_t imgButtonRender(imgButton& b, int64_t state) {
  ButtonFace face;
  face.background = b.backColour;
  face.top = b.gradientTop;
  face.bottom = b.gradientBottom;
  face.band = b.borderWidth > 0;
  face.bandColour = b.borderColour;
  face.bandHover = b.borderColourHover;
  face.bandWidth = b.borderWidth;
  face.radius = b.radius;
  face.softRim = true;
  // A button not laid out yet still gets a picture to show.
  int64_t pic = drawButtonFace(face, std::max<int64_t>(b.width, 1), std::max<int64_t>(b.height, 1), state);
  if (!pic) return 1;

  startDrawing(imageOutput(pic));
  if (!b.text.empty()) drawingFont(buttonFont(b));
  const int64_t offset = state == IBS_HOVER ? -1 : 0;
  const int64_t tw = b.text.empty() ? 0 : textWidth(b.text), th = b.text.empty() ? 0 : textHeight(b.text);
  int64_t iconX = 0, iconY = 0, textX = b.width / 2 - tw / 2, textY = b.height / 2 - th / 2;
  if (b.text.empty()) {
    iconX = b.width / 2 - b.iconWidth / 2;
    iconY = b.height / 2 - b.iconHeight / 2;
  } else if (b.layout == IBL_ICON_ABOVE) {
    int64_t pad = scaled(5);
    iconX = b.width / 2 - b.iconWidth / 2;
    iconY = b.height / 2 - (b.iconHeight + th + pad) / 2;
    if (b.icon) textY = std::lround(0.8 * static_cast<double>(b.height) - static_cast<double>(th) / 2.0);
  } else {
    int64_t pad = std::lround(0.2 * static_cast<double>(b.iconWidth));
    iconX = std::max(b.width / 2 - (b.iconWidth + tw + pad) / 2, b.borderWidth + 2);
    iconY = b.height / 2 - b.iconHeight / 2;
    if (b.icon) textX = iconX + pad + b.iconWidth;
  }
  if (b.icon) {
    if (state == IBS_DISABLED) {
      drawingMode(DM_CUSTOM);
      customFilter(blendFilter);
    } else {
      drawingMode(DM_ALPHA_BLEND);
    }
    drawImageAt(b.icon, iconX, iconY + offset, b.iconWidth, b.iconHeight);
  }
  if (!b.text.empty()) drawButtonLabel(textX, textY, b.text, b.textColour, b.textShade, state);
  stopDrawing();
  int64_t& slot = pictureOf(b, state);
  freeImage(slot);
  slot = pic;
  return 1;
}

void imgButtonLabelColours(const imgButton& b, int64_t state, Colour* main, Colour* emboss) {
  buttonLabelColours(b.textColour, b.textShade, state, main, emboss);
}

imgButton* imgButtonFind(int64_t widget) {
  for (auto& b : registry)
    if (b->widget == widget) return b.get();
  return nullptr;
}

namespace {

// The button's pictures made for the size its widget has now. A button that
// only moved keeps them: they depend on the size alone, and a move brings
// this many times over.
void fitButton(imgButton& b) {
  (void)widgetPlace(b.widget, &b.x, &b.y);
  const int64_t width = std::max<int64_t>(widgetWidth(b.widget), 1);
  const int64_t height = std::max<int64_t>(widgetHeight(b.widget), 1);
  if (width != b.width || height != b.height || !b.normalImage) {
    b.width = width;
    b.height = height;
    for (int64_t s : {IBS_NORMAL, IBS_HOVER, IBS_DISABLED}) (void)imgButtonRender(b, s);
  }
}

}  // namespace

int64_t imgButtonAdd(int64_t widget, int64_t window, int64_t x, int64_t y, int64_t width, int64_t height,
                     std::string_view text, int64_t icon, int64_t layout) {
  auto b = std::make_unique<imgButton>(imgButtonRecord(window, x, y, width, height, text, icon, layout));
  // The hover and disabled pictures are made when first shown: most buttons
  // of a window are never disabled, and a window shows before any is hovered.
  if (!kit.defer) (void)imgButtonRender(*b, IBS_NORMAL);
  int64_t previous = currentWidgetWindow();
  useWidgetWindow(window);
  int64_t n = isWindow(window) ? createWidget(widget, WK_IMAGE, b->x, b->y, b->width, b->height, "") : 0;
  if (previous) useWidgetWindow(previous);
  if (!n) {
    VLOG(LL_WARN, "image button [" + std::string(text) + "]: no widget in window " + std::to_string(window));
    imgButtonRelease(*b);
    return 0;
  }
  b->widget = n;
  setWidgetImage(n, b->normalImage);
  registry.push_back(std::move(b));
  // Under a window manager a window gets its size some time after it shows,
  // and again whenever the user or the layout changes it: the button is
  // drawn anew for each size its widget is given, not only where its window
  // asks (a picture made before would stay at the size of that moment).
  onWidgetResize(n, [n] {
    imgButton* button = imgButtonFind(n);
    if (!button || widgetWidth(n) <= 1) return;
    const int64_t width = button->width, height = button->height;
    fitButton(*button);
    if (width != button->width || height != button->height)
      (void)imgButtonShowState(n, n == kit.hoveredWidget ? IBS_HOVER : IBS_NORMAL);
  });
  return n;
}

int64_t imgButtonCreate(int64_t widget, int64_t window, int64_t x, int64_t y, int64_t width, int64_t height,
                        std::string_view text, int64_t icon) {
  return imgButtonAdd(widget, window, x, y, width, height, text, icon, IBL_ICON_LEFT);
}

int64_t imgButtonShowState(int64_t widget, int64_t state) {
  imgButton* b = imgButtonFind(widget);
  if (!b) return 0;
  if (b->disabled) state = IBS_DISABLED;
  // A deferred button has no pictures before its window's redraw.
  if (b->normalImage && !pictureOf(*b, state)) (void)imgButtonRender(*b, state);
  setWidgetImage(widget, pictureOf(*b, state));
  return 0;
}

int64_t imgButtonDisable(int64_t widget, int64_t disabled) {
  imgButton* b = imgButtonFind(widget);
  if (!b) return 0;
  b->disabled = disabled ? 1 : 0;
  disableWidget(widget, disabled != 0);
  return imgButtonShowState(widget, IBS_NORMAL);
}

int64_t imgButtonIsDisabled(int64_t widget) {
  imgButton* b = imgButtonFind(widget);
  return b ? b->disabled : 0;
}

int64_t imgButtonHovered() { return kit.hoveredWidget; }

int64_t isMouseOverWidget(int64_t window, int64_t widget) {
  int64_t px = 0, py = 0, left = 0, top = 0;
  if (!pointerIn(window, &px, &py) || !widgetPlace(widget, &left, &top)) return 0;
  return pointInWidget(px, py, left, top, widgetWidth(widget), widgetHeight(widget)) ? 1 : 0;
}

int64_t isMouseOverGadget(int64_t window, int64_t widget) { return isMouseOverWidget(window, widget); }

int64_t imgButtonSetCursor(int64_t cursorType, int64_t widget) {
  GtkWidget* g = widgetHandle(widget);
  GtkWidget* parent = g ? gtk_widget_get_parent(g) : nullptr;  // the image sits in its event box
  GdkWindow* target = parent ? gtk_widget_get_parent_window(parent) : nullptr;
  if (!target) return 0;
  if (!kit.cursor)
    kit.cursor = gdk_cursor_new_for_display(gdk_window_get_display(target), static_cast<GdkCursorType>(cursorType));
  if (kit.handWindow == target) return 0;
  (void)imgButtonDefaultCursor();
  gdk_window_set_cursor(target, kit.cursor);
  kit.handWindow = target;
  g_object_add_weak_pointer(G_OBJECT(target), reinterpret_cast<gpointer*>(&kit.handWindow));
  return 0;
}

int64_t imgButtonHandCursor(int64_t widget) { return imgButtonSetCursor(GDK_HAND1, widget); }

int64_t imgButtonDefaultCursor() {
  if (!kit.handWindow) return 0;
  gdk_window_set_cursor(kit.handWindow, nullptr);
  g_object_remove_weak_pointer(G_OBJECT(kit.handWindow), reinterpret_cast<gpointer*>(&kit.handWindow));
  kit.handWindow = nullptr;
  return 0;
}

int64_t imgButtonsHover(int64_t window) {
  // Buttons whose widget went away (their window was torn down without
  // imgButtonsFree) are dropped here with their pictures and icon share.
  for (auto it = registry.begin(); it != registry.end();) {
    if (isWidget((*it)->widget)) {
      ++it;
      continue;
    }
    if ((*it)->widget == kit.hoveredWidget) releaseHover();
    imgButtonRelease(**it);
    it = registry.erase(it);
  }
  int64_t px = 0, py = 0;
  bool havePointer = pointerIn(window, &px, &py);
  imgButton* hit = nullptr;
  for (auto& b : registry) {
    if (b->window != window || !havePointer) continue;
    (void)widgetPlace(b->widget, &b->x, &b->y);
    if (pointInWidget(px, py, b->x, b->y, widgetWidth(b->widget), widgetHeight(b->widget))) {
      hit = b.get();
      break;
    }
  }
  if (hit) {
    if (!hit->disabled && !hit->reserved)
      (void)imgButtonHandCursor(hit->widget);
    else
      (void)imgButtonDefaultCursor();
    if (hit->widget != kit.hoveredWidget) {
      (void)imgButtonShowState(hit->widget, IBS_HOVER);
      if (kit.hoveredWidget) (void)imgButtonShowState(kit.hoveredWidget, IBS_NORMAL);
      kit.hoveredWidget = hit->widget;
      kit.hoverWindow = window;
    }
  } else if (kit.hoverWindow == window) {
    if (kit.hoveredWidget) (void)imgButtonShowState(kit.hoveredWidget, IBS_NORMAL);
    releaseHover();
    (void)imgButtonDefaultCursor();
  }
  return 0;
}


int64_t imgButtonsRedraw(int64_t window) {
  for (auto& b : registry) {
    if (b->window != window || !isWidget(b->widget)) continue;
    fitButton(*b);
    (void)imgButtonShowState(b->widget, IBS_NORMAL);
  }
  // Every button shows its normal picture now; the next pass finds the
  // hovered one again.
  if (kit.hoverWindow == window) releaseHover();
  return 0;
}

int64_t imgButtonsFree(int64_t window) {
  for (auto it = registry.begin(); it != registry.end();) {
    if ((*it)->window != window) {
      ++it;
      continue;
    }
    if ((*it)->widget == kit.hoveredWidget) releaseHover();
    imgButtonRelease(**it);
    it = registry.erase(it);
  }
  if (kit.hoverWindow == window) releaseHover();
  return 0;
}
