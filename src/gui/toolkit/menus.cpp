// Popup menus: made, filled and shown at the click that asked for them.
#include <gtk/gtk.h>

#include <map>
#include <string>

#include "gui/toolkit/gpointer.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/toolkitstate.h"

using namespace toolkitstate;

// ---- popup menus ---------------------------------------------------------------

namespace {
struct Menu {
  GtkWidget* menu = nullptr;
  std::map<int64_t, GtkWidget*> entries;
  int64_t window = 0;
};
std::map<int64_t, Menu> menus;

void onMenuEntry(GtkMenuItem* item, gpointer data) {
  int64_t menu = fromPtr(g_object_get_data(G_OBJECT(item), "vt-menu"));
  auto it = menus.find(menu);
  Event e;
  e.event = WE_MENU;
  e.window = it == menus.end() ? 0 : it->second.window;
  e.menu = fromPtr(data);
  if (offerStandingInput(WE_MENU, e.window, 0, e.menu)) return;
  push(std::move(e));
}
}  // namespace

int64_t createPopupMenu(int64_t menu) {
  TK_GUI_THREAD_ONLY();
  if (!onGuiThread()) return 0;
  freeMenu(menu);
  Menu m;
  m.menu = gtk_menu_new();
  g_object_ref_sink(m.menu);
  menus[menu] = m;
  return menu;
}

void addMenuEntry(int64_t menu, int64_t entry, std::string_view text) {
  TK_GUI_THREAD_ONLY();
  auto it = menus.find(menu);
  if (it == menus.end()) return;
  GtkWidget* item;
  if (entry < 0) {
    item = gtk_separator_menu_item_new();
  } else {
    item = gtk_menu_item_new_with_label(std::string(text).c_str());
    g_object_set_data(G_OBJECT(item), "vt-menu", toPtr(menu));
    g_signal_connect(item, "activate", G_CALLBACK(onMenuEntry), toPtr(entry));
    it->second.entries[entry] = item;
  }
  gtk_menu_shell_append(GTK_MENU_SHELL(it->second.menu), item);
  gtk_widget_show(item);
}

void disableMenuEntry(int64_t menu, int64_t entry, bool disable) {
  TK_GUI_THREAD_ONLY();
  auto it = menus.find(menu);
  if (it == menus.end()) return;
  auto e = it->second.entries.find(entry);
  if (e != it->second.entries.end()) gtk_widget_set_sensitive(e->second, !disable);
}

void showPopupMenu(int64_t menu, int64_t window) {
  TK_GUI_THREAD_ONLY();
  auto it = menus.find(menu);
  if (it == menus.end()) return;
  it->second.window = window;
  // A menu that answers a click opens with the click's own event: its place,
  // its time (the pointer grab needs one the X server accepts) and device.
  if (current.trigger) {
    gtk_menu_popup_at_pointer(GTK_MENU(it->second.menu), current.trigger.get());
    return;
  }
  // Only a click or a key of the user's places the menu: another event
  // (a move of the window, a redraw) names no pointer to open it at.
  if (GdkEvent* now = gtk_get_current_event()) {
    const GdkEventType type = gdk_event_get_event_type(now);
    const bool input = type == GDK_BUTTON_PRESS || type == GDK_BUTTON_RELEASE || type == GDK_2BUTTON_PRESS ||
                       type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE;
    if (input) gtk_menu_popup_at_pointer(GTK_MENU(it->second.menu), now);
    gdk_event_free(now);
    if (input) return;
  }
  // A menu opened for something else (a key, a double click with several
  // rows) opens at the pointer over the window (or the screen).
  Window* w = findWindow(window);
  GdkWindow* anchor = w ? gtk_widget_get_window(w->win) : nullptr;
  if (!anchor || !gdk_window_is_visible(anchor)) anchor = gdk_get_default_root_window();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  GdkRectangle at{0, 0, 1, 1};
  if (pointer) gdk_window_get_device_position(anchor, pointer, &at.x, &at.y, nullptr);
  // GTK takes the time and the pointer of the event that opened a menu (and
  // complains without one): here one made for the pointer as it is now.
  GdkEvent* opener = gdk_event_new(GDK_BUTTON_PRESS);
  opener->button.window = GDK_WINDOW(g_object_ref(anchor));
  opener->button.time = GDK_CURRENT_TIME;
  opener->button.button = 0;
  if (pointer) gdk_event_set_device(opener, pointer);
  gtk_menu_popup_at_rect(GTK_MENU(it->second.menu), anchor, &at, GDK_GRAVITY_SOUTH_EAST, GDK_GRAVITY_NORTH_WEST,
                         opener);
  gdk_event_free(opener);
}

void freeMenu(int64_t menu) {
  TK_GUI_THREAD_ONLY();
  auto it = menus.find(menu);
  if (it == menus.end()) return;
  gtk_widget_destroy(it->second.menu);
  g_object_unref(it->second.menu);
  menus.erase(it);
}
