/*
 * Measures the display through GDK's monitor geometries, zeroing the results first so that a
 * failure leaves 0 x 0.
 */
#include "gui/toolkit/screen.h"

#include <gtk/gtk.h>

#include <algorithm>

bool firstMonitorSize(int64_t* width, int64_t* height) {
  *width = *height = 0;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_monitor(display, 0) : nullptr;
  if (!monitor) return false;
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  *width = area.width;
  *height = area.height;
  return true;
}

bool screenSize(int64_t* width, int64_t* height) {
  *width = *height = 0;
  GdkDisplay* display = gdk_display_get_default();
  const int count = display ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < count; ++i) {
    // Takes the farthest edge, not a sum: monitors 1920 wide at x 0 and 1280 wide at x 1920 give
    // 3200, two stacked ones just the wider.
    GdkRectangle area{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    *width = std::max<int64_t>(*width, area.x + area.width);
    *height = std::max<int64_t>(*height, area.y + area.height);
  }
  return count > 0;
}
