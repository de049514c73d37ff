// Windows: opening and closing them, their place, size, state and colour.
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "gui/toolkit/gpointer.h"
#include "gui/toolkit/screen.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/toolkitstate.h"

using namespace toolkitstate;

namespace toolkitstate {

Window* findWindow(int64_t n) {
  TK_GUI_THREAD_ONLY();
  auto it = windows.find(n);
  return it == windows.end() ? nullptr : &it->second;
}

}  // namespace toolkitstate

// ---- windows ---------------------------------------------------------------

int64_t openWindow(int64_t number, int64_t x, int64_t y, int64_t w, int64_t h, std::string_view title,
                   int64_t flags, int64_t parent) {
  TK_GUI_THREAD_ONLY();
  if (!onGuiThread()) return 0;
  if (number == TK_AUTO) number = newNumber();
  if (number <= 0) return 0;
  if (findWindow(number)) closeWindow(number);
  Window win;
  win.number = number;
  win.win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win.win), std::string(title).c_str());
  gtk_window_set_resizable(GTK_WINDOW(win.win), (flags & WF_RESIZABLE) != 0);
  gtk_window_set_decorated(GTK_WINDOW(win.win), !(flags & WF_BORDERLESS));
  if (flags & WF_TOOL) gtk_window_set_type_hint(GTK_WINDOW(win.win), GDK_WINDOW_TYPE_HINT_UTILITY);
  if (flags & WF_NOFOCUS) {
    gtk_window_set_accept_focus(GTK_WINDOW(win.win), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(win.win), FALSE);
  }
  Window* p = findWindow(parent);
  if (p) gtk_window_set_transient_for(GTK_WINDOW(win.win), GTK_WINDOW(p->win));
  if (flags & WF_SCREEN_CENTERED) gtk_window_set_position(GTK_WINDOW(win.win), GTK_WIN_POS_CENTER);
  if ((flags & WF_WINDOW_CENTERED) && p)
    gtk_window_set_position(GTK_WINDOW(win.win), GTK_WIN_POS_CENTER_ON_PARENT);
  if (!(flags & (WF_SCREEN_CENTERED | WF_WINDOW_CENTERED)) && x != -1 && y != -1)
    gtk_window_move(GTK_WINDOW(win.win), static_cast<int>(x), static_cast<int>(y));
  if (flags & WF_RESIZABLE)
    gtk_window_set_default_size(GTK_WINDOW(win.win), static_cast<int>(w), static_cast<int>(h));
  win.overlay = gtk_overlay_new();
  win.layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // A window without a definition keeps its given inner size.
  gtk_widget_set_size_request(win.layout, static_cast<int>(w), static_cast<int>(h));
  gtk_container_add(GTK_CONTAINER(win.overlay), win.layout);
  gtk_container_add(GTK_CONTAINER(win.win), win.overlay);
  g_signal_connect(win.overlay, "get-child-position", G_CALLBACK(onChildPosition), nullptr);
  g_signal_connect(win.win, "delete-event", G_CALLBACK(onDelete), toPtr(number));
  g_signal_connect(win.win, "configure-event", G_CALLBACK(onConfigure), toPtr(number));
  g_signal_connect(win.win, "key-press-event", G_CALLBACK(onWindowKey), toPtr(number));
  gtk_widget_show_all(win.overlay);
  windows[number] = win;
  creationWindow = number;
  // Minimise and maximise are the title bar's buttons, offered to the user;
  // the window itself opens in its normal state at its given size.
  int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
  if (flags & WF_RESIZABLE) functions |= GDK_FUNC_RESIZE;
  if (flags & WF_MINIMIZE) functions |= GDK_FUNC_MINIMIZE;
  if (flags & WF_MAXIMIZE) functions |= GDK_FUNC_MAXIMIZE;
  g_signal_connect_after(windows[number].win, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                           gdk_window_set_functions(gtk_widget_get_window(widget),
                                                    static_cast<GdkWMFunction>(fromPtr(data)));
                         }),
                         toPtr(functions));
  if (!(flags & WF_INVISIBLE)) gtk_widget_show(windows[number].win);
  return number;
}

void closeWindow(int64_t window) {
  TK_GUI_THREAD_ONLY();
  Window* w = findWindow(window);
  if (!w) return;
  for (auto& [id, source] : w->timers) g_source_remove(source);
  GtkWidget* gw = w->win;
  windows.erase(window);
  if (creationWindow == window) creationWindow = 0;
  gtk_widget_destroy(gw);  // the widgets' destroy handlers forget them
  for (auto it = widgets.begin(); it != widgets.end();)
    it = it->second.window == window ? widgets.erase(it) : std::next(it);
  // Gone from the screen now, even when no event loop runs for a while after.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

bool isWindow(int64_t window) { return findWindow(window) != nullptr; }
void useWidgetWindow(int64_t window) {
  TK_GUI_THREAD_ONLY();
  if (findWindow(window)) creationWindow = window;
}
int64_t currentWidgetWindow() { return findWindow(creationWindow) ? creationWindow : 0; }
void hideWindow(int64_t window, bool hide) {
  TK_GUI_THREAD_ONLY();
  if (Window* w = findWindow(window)) {
    if (hide)
      gtk_widget_hide(w->win);
    else
      gtk_widget_show(w->win);
  }
}
void minimizeWindow(int64_t window, bool minimize) {
  TK_GUI_THREAD_ONLY();
  Window* w = findWindow(window);
  if (!w) return;
  if (minimize)
    gtk_window_iconify(GTK_WINDOW(w->win));
  else
    gtk_window_deiconify(GTK_WINDOW(w->win));
}
bool windowMinimized(int64_t window) {
  Window* w = findWindow(window);
  GdkWindow* g = w ? gtk_widget_get_window(w->win) : nullptr;
  return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
}
bool windowVisible(int64_t window) {
  Window* w = findWindow(window);
  return w && gtk_widget_get_visible(w->win);
}
void watchPointer(int64_t window) {
  TK_GUI_THREAD_ONLY();
  Window* w = findWindow(window);
  if (!w) return;
  gtk_widget_add_events(w->win, GDK_POINTER_MOTION_MASK);
  if (GdkWindow* g = gtk_widget_get_window(w->win))
    gdk_window_set_events(g, static_cast<GdkEventMask>(gdk_window_get_events(g) | GDK_POINTER_MOTION_MASK));
}
void disableWindow(int64_t window, bool disable) {
  TK_GUI_THREAD_ONLY();
  if (Window* w = findWindow(window)) gtk_widget_set_sensitive(w->win, !disable);
}
void setActiveWindow(int64_t window) {
  TK_GUI_THREAD_ONLY();
  if (Window* w = findWindow(window)) gtk_window_present(GTK_WINDOW(w->win));
}
bool desktopSize(int64_t* width, int64_t* height) {
  // The first monitor, as the main window's defaults take it; off the GUI
  // thread there is no display to ask.
  int64_t w = 0, h = 0;
  if (!onGuiThread() || !firstMonitorSize(&w, &h)) return false;
  *width = w;
  *height = h;
  return true;
}
void stickyWindow(int64_t window, bool above) {
  TK_GUI_THREAD_ONLY();
  if (Window* w = findWindow(window)) gtk_window_set_keep_above(GTK_WINDOW(w->win), above);
}
void resizeWindow(int64_t window, int64_t x, int64_t y, int64_t w, int64_t h) {
  TK_GUI_THREAD_ONLY();
  Window* win = findWindow(window);
  if (!win) return;
  // The current place and size are read only for a value that is kept:
  // asking a window not yet shown where it is makes GTK style and measure
  // every widget in it, which then happens again as it is shown.
  int cx = 0, cy = 0, cw = 0, ch = 0;
  if ((x != -1) != (y != -1)) gtk_window_get_position(GTK_WINDOW(win->win), &cx, &cy);
  if ((w != -1) != (h != -1)) gtk_window_get_size(GTK_WINDOW(win->win), &cw, &ch);
  if (x != -1 || y != -1)
    gtk_window_move(GTK_WINDOW(win->win), x != -1 ? static_cast<int>(x) : cx, y != -1 ? static_cast<int>(y) : cy);
  if (w != -1 || h != -1) {
    int nw = w != -1 ? static_cast<int>(w) : cw, nh = h != -1 ? static_cast<int>(h) : ch;
    gtk_widget_set_size_request(win->layout, -1, -1);
    gtk_window_resize(GTK_WINDOW(win->win), nw, nh);
  }
}
int64_t windowWidth(int64_t window) {
  Window* w = findWindow(window);
  if (!w) return 0;
  int width = gtk_widget_get_allocated_width(w->overlay);
  if (width <= 1) gtk_widget_get_size_request(w->layout, &width, nullptr);
  return width;
}
int64_t windowHeight(int64_t window) {
  Window* w = findWindow(window);
  if (!w) return 0;
  int height = gtk_widget_get_allocated_height(w->overlay);
  if (height <= 1) gtk_widget_get_size_request(w->layout, nullptr, &height);
  return height;
}
void windowPlace(int64_t window, int64_t* x, int64_t* y) {
  Window* w = findWindow(window);
  int px = 0, py = 0;
  if (w) gtk_window_get_position(GTK_WINDOW(w->win), &px, &py);
  if (x) *x = px;
  if (y) *y = py;
}
int64_t windowX(int64_t window) {
  int64_t x = 0;
  windowPlace(window, &x, nullptr);
  return x;
}
int64_t windowY(int64_t window) {
  int64_t y = 0;
  windowPlace(window, nullptr, &y);
  return y;
}
GtkWidget* windowHandle(int64_t window) {
  Window* w = findWindow(window);
  return w ? w->win : nullptr;
}
bool windowClientOrigin(int64_t window, int64_t* x, int64_t* y) {
  Window* w = findWindow(window);
  GdkWindow* gw = w ? gtk_widget_get_window(w->win) : nullptr;
  if (!gw) return false;
  int ox = 0, oy = 0;
  gdk_window_get_origin(gw, &ox, &oy);
  *x = ox;
  *y = oy;
  return true;
}
int64_t activeWindow() {
  for (auto& [n, w] : windows)
    if (gtk_window_is_active(GTK_WINDOW(w.win))) return n;
  return 0;
}

namespace {

// The modal GTK window shown innermost (no other one shown over it), or null.
GtkWindow* innermostModal() {
  GList* tops = gtk_window_list_toplevels();
  std::vector<GtkWindow*> modal;
  for (GList* l = tops; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (gtk_window_get_modal(w) && gtk_widget_get_visible(GTK_WIDGET(w))) modal.push_back(w);
  }
  g_list_free(tops);
  for (GtkWindow* candidate : modal) {
    bool covered = false;
    for (GtkWindow* other : modal) covered = covered || gtk_window_get_transient_for(other) == candidate;
    if (!covered) return candidate;
  }
  return nullptr;
}

// While `owner` is disabled (a window runs modal over it): the newest shown,
// enabled window of the toolkit's that takes the focus; null when none.
GtkWindow* newestInputWindow(int64_t owner) {
  Window* held = findWindow(owner);
  if (!held || gtk_widget_get_sensitive(held->win)) return nullptr;
  GtkWindow* found = nullptr;
  for (auto& [number, w] : windows) {
    GtkWindow* g = GTK_WINDOW(w.win);
    if (number == owner || !gtk_widget_get_visible(w.win) || !gtk_widget_get_sensitive(w.win) ||
        !gtk_window_get_accept_focus(g))
      continue;
    found = g;  // the map is in the order the numbers were given
  }
  return found;
}

}  // namespace

bool raiseInputWindow(int64_t owner) {
  TK_GUI_THREAD_ONLY();
  // A message box stays above the others as it is made; presenting it is
  // enough.
  if (GtkWindow* box = innermostModal()) {
    gtk_window_present(box);
    return true;
  }
  GtkWindow* target = newestInputWindow(owner);
  if (!target) return false;
  // Above everything and back at once: that brings it to the front where
  // the window manager keeps another program's window from taking the focus.
  gtk_window_set_keep_above(target, TRUE);
  gtk_window_set_keep_above(target, FALSE);
  gtk_window_present(target);
  return true;
}
