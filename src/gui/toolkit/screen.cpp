#include "gui/toolkit/screen.h"

#include <gtk/gtk.h>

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
