/*
 * Puts a program image into a widget, resized only when the desktop scale is not 1.0: a width of
 * 48 at scale 1.5 becomes 72.
 */
#include "setup/setuppicture.h"

#include <cmath>

#include "core/dpiscale.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/imageset.h"

void showSetupPicture(int64_t widget, std::string_view name, int64_t width, int64_t height) {
  int64_t picture = programImage(name);
  if (!picture) return;
  const double scale = GetDpiScale();
  if (scale != 1.0)
    (void)resizeImage(picture, std::lround(width * scale), std::lround(height * scale), RESIZE_SMOOTH);
  setWidgetImage(widget, picture);
  (void)freeImage(picture);
}
