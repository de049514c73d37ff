/*
 * Creates windows and widgets from unscaled layout coordinates. openScaledWindow comes first, as
 * it fills in the scale the creators read from the record. They pass through scaledWidget, which
 * converts the rectangle, selects the window, creates the widget and applies the layout's font;
 * text and editor creators then adjust the result.
 */
#include "gui/toolkit/scaled.h"

#include "gui/toolkit/toolkit.h"

// Converts the four values in place. Scaling has to precede mirroring, since mirrorX is given the
// open window's actual width and needs x and w in the same pixels.
void scaledRect(const ScaledLayout& layout, int64_t* x, int64_t* y, int64_t* w, int64_t* h) {
  *x = scaleValue(*x, layout.scale);
  *y = scaleValue(*y, layout.scale);
  *w = scaleValue(*w, layout.scale);
  *h = scaleValue(*h, layout.scale);
  // A record whose window is gone mirrors nothing.
  if (layout.rightToLeft == 1 && isWindow(layout.window)) *x = mirrorX(windowWidth(layout.window), *x, *w);
}

int64_t openScaledWindow(ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h, std::string_view title,
                         int64_t flags, int64_t parent) {
  // Stored before the size is computed, so the window and the widgets placed in it later share one
  // factor.
  layout.scale = GetDpiScale();
  return openWindow(TK_AUTO, x, y, scaleValue(w, layout.scale), scaleValue(h, layout.scale), title, flags, parent);
}

namespace {
int64_t scaledWidget(const ScaledLayout& layout, WidgetKind kind, int64_t x, int64_t y, int64_t w, int64_t h,
                     std::string_view text, int64_t flags) {
  scaledRect(layout, &x, &y, &w, &h);
  // createWidget is given no window, so the record's window is selected beforehand.
  if (isWindow(layout.window)) useWidgetWindow(layout.window);
  int64_t n = createWidget(TK_AUTO, kind, x, y, w, h, text, flags);
  if (n && layout.font) setWidgetFont(n, layout.font);
  return n;
}

// The toolkit's flags for a text's own ones: the right alignment the other
// way round in a right-to-left layout; centred wins over either side.
int64_t textWidgetFlags(const ScaledLayout& layout, int64_t flags) {
  // The two conditions cancel out: ST_RIGHT with rightToLeft 1 gives no WG_RIGHT, while flags 0
  // with rightToLeft 1 does.
  const bool right = ((flags & ST_RIGHT) != 0) != (layout.rightToLeft == 1);
  int64_t out = right ? int64_t{WG_RIGHT} : int64_t{0};
  // WG_CENTER is added without removing WG_RIGHT, so flags 3 in a left-to-right layout carry both.
  if (flags & ST_CENTRED) out |= WG_CENTER;
  if (flags & ST_FRAMED) out |= WG_BORDER;
  return out;
}

// Takes toolkit flags, already translated by textWidgetFlags. scaledWidget scales its own copy of
// y, so y is still unscaled here and is scaled again for the shift; the 4 is added afterwards and
// does not grow with the scale.
int64_t scaledText(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h, std::string_view text,
                   int64_t toolkitFlags) {
  int64_t n = scaledWidget(layout, WK_TEXT, x, y, w, h, text, toolkitFlags);
  if (!n) return 0;
  // A text sits four pixels lower than asked, level with the text of a field
  // or button beside it at the same place.
  resizeWidget(n, -1, scaleValue(y, layout.scale) + 4, -1, -1);
  if (isWindow(layout.window)) setWidgetColours(n, -1, windowColour(layout.window));
  return n;
}

}  // namespace

int64_t createScaledImageWidget(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h,
                                int64_t flags) {
  return scaledWidget(layout, WK_IMAGE, x, y, w, h, "", flags);
}

int64_t layoutMessageBox(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h, std::string_view text,
                         int64_t flags) {
  return scaledText(layout, x, y, w, h, text, textWidgetFlags(layout, flags) | WG_WRAP);
}

int64_t createScaledText(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h, std::string_view text,
                         int64_t flags) {
  return scaledText(layout, x, y, w, h, text, textWidgetFlags(layout, flags));
}

int64_t createScaledTipWidget(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h,
                              std::string_view text, int64_t flags) {
  return scaledWidget(layout, WK_EDITOR, x, y, w, h, text, flags);
}

int64_t createScaledEditor(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h,
                           std::string_view text, int64_t flags) {
  // Created without its text, which goes in last, once the wrap and the font are settled.
  int64_t n = scaledWidget(layout, WK_EDITOR, x, y, w, h, "", flags);
  if (!n) return 0;
  setEditorWrap(n, 1);
  // The wrap lays the text out anew in the theme's font: the layout's again.
  if (layout.font) setWidgetFont(n, layout.font);
  if (!text.empty()) setWidgetText(n, text);
  return n;
}

int64_t createScaledButton(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h,
                           std::string_view text, int64_t flags) {
  return scaledWidget(layout, WK_BUTTON, x, y, w, h, text, flags);
}

int64_t createScaledCombo(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h, int64_t flags) {
  return scaledWidget(layout, WK_COMBOBOX, x, y, w, h, "", flags);
}

int64_t createScaledString(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h,
                           std::string_view text, int64_t flags) {
  // Bit 1 is this function's own flag: it becomes WG_PASSWORD and is cleared from the rest, which
  // pass through as toolkit flags. Flags 9 thus give WG_PASSWORD | 8.
  const int64_t own = (flags & 1) ? int64_t{WG_PASSWORD} : int64_t{0};
  return scaledWidget(layout, WK_STRING, x, y, w, h, text, own | (flags & ~int64_t{1}));
}

int64_t createScaledGadget(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h, int64_t flags) {
  return createScaledImageWidget(layout, x, y, w, h, flags);
}

int64_t createScaledTipGadget(const ScaledLayout& layout, int64_t x, int64_t y, int64_t w, int64_t h,
                              std::string_view text, int64_t flags) {
  return createScaledTipWidget(layout, x, y, w, h, text, flags);
}
