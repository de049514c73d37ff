// The X id of a toolkit window, apart from the toolkit itself: the X headers'
// names (Window, None, Status) would clash with the toolkit's own.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "gui/toolkit/toolkit.h"

uint64_t windowXid(int64_t window) {
  GtkWidget* w = windowHandle(window);
  GdkWindow* gw = w ? gtk_widget_get_window(w) : nullptr;
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return 0;
  return static_cast<uint64_t>(GDK_WINDOW_XID(gw));
}
