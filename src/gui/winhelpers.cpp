/*
 * Lays a button over a window as a notice, restyles labels, and flattens or scales pictures. The
 * overlay functions share overlayMap, in which showOverlay records one widget per window number
 * and from which removeOverlays frees them all.
 */
#include "gui/winhelpers.h"

#include <gtk/gtk.h>

#include <cmath>

#include "core/errors.h"
#include "core/log.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/toolkit.h"

std::map<std::string, int64_t>& overlayMap() {
  static std::map<std::string, int64_t> map;
  return map;
}

int64_t showOverlay(std::string_view text, int64_t window) {
  if (window == 0) window = activeWindow();
  if (!isWindow(window)) return 0;
  const std::string key = std::to_string(window);
  auto& map = overlayMap();
  // The recorded widget may already be gone, since closing a window drops its widgets; hence the
  // isWidget test.
  if (auto it = map.find(key); it != map.end() && isWidget(it->second)) freeWidget(it->second);
  int64_t previous = currentWidgetWindow();
  useWidgetWindow(window);
  // Centres the 180 by 80 button: a window of 800 by 600 gives x 310 and y 260.
  int64_t x = (windowWidth(window) - 180) / 2, y = (windowHeight(window) - 80) / 2;
  map[key] = createWidget(TK_AUTO, WK_BUTTON, x, y, 180, 80, text);
  // Later widgets go to the window that was current before the call, not to the one with the
  // overlay.
  if (previous) useWidgetWindow(previous);
  // Forget what the user clicked while the window looked idle.
  (void)KillWindowEvents();
  return 0;
}

int64_t removeOverlays() {
  auto& map = overlayMap();
  for (auto& [window, widget] : map)
    if (isWidget(widget)) freeWidget(widget);
  map.clear();
  return 0;
}

int64_t styleText(int64_t widget) {
  GtkWidget* g = widgetHandle(widget);
  if (!g || !GTK_IS_LABEL(g)) return 0;
  static GtkCssProvider* css = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, "label.vt-styled { background-color: #f0f0f0; color: #111111; }", -1,
                                    nullptr);
    return p;
  }();
  GtkStyleContext* sc = gtk_widget_get_style_context(g);
  // One step above application priority, so these colours win over style sheets added at that
  // level.
  gtk_style_context_add_provider(sc, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  gtk_style_context_add_class(sc, "vt-styled");
  return 0;
}

int64_t styleLabel(int64_t dialog, std::string_view name) { return styleText(dialogWidget(dialog, name)); }

int64_t catchOnBackground(std::string_view imageData) {
  int64_t picture = decodePng(imageData, "program picture");
  if (!picture) return 0;
  int64_t out = createImage(imageWidth(picture), imageHeight(picture), 32, RGBA(240, 240, 240, 255));
  if (out && startDrawing(imageOutput(out))) {
    // Blending lets the grey background show through the picture's transparent parts.
    drawingMode(DM_ALPHA_BLEND);
    drawImageAt(picture, 0, 0);
    stopDrawing();
  }
  // The decoded picture is freed whether or not the drawing took place; only the new image is
  // handed to the caller.
  freeImage(picture);
  return out;
}

int64_t fitImage(int64_t image, int64_t maxWidth, int64_t maxHeight, int64_t mode) {
  const int64_t w = imageWidth(image), h = imageHeight(image);
  // The ratio below divides by the size: an empty image cannot be fitted.
  if (w < 1 || h < 1) return 0;
  if (maxWidth < 1) maxWidth = w;
  if (maxHeight < 1) maxHeight = h;
  double ratio = static_cast<double>(w) / static_cast<double>(maxWidth);
  // The larger ratio wins, so both limits hold: 400 by 300 into 200 by 100 starts with ratio 2,
  // but 150 is too high, so ratio 3 gives 133 by 100.
  if (static_cast<double>(maxHeight) < static_cast<double>(h) / ratio)
    ratio = static_cast<double>(h) / static_cast<double>(maxHeight);
  return resizeImage(image, std::lround(static_cast<double>(w) / ratio), std::lround(static_cast<double>(h) / ratio),
                     mode == 1 ? RESIZE_RAW : RESIZE_SMOOTH);
}

int64_t showInfo(std::string_view text) { return showInfoBox(text); }
