// What the window benchmarks share: each side runs in a child process of its
// own on a private X server (Xvfb), so that its memory and its main thread
// are its own; GTK is started there, a frame awaited, memory read.
#pragma once
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/threadblock.h"
#include "gui/guimain.h"
#include "store/db.h"
#include "support/xdisplay.h"
#include "benchwindow.h"

namespace guibench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The least disturbed of `runs` timings of `work`, in ms.
inline double bestOf(int runs, const std::function<void()>& work) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    work();
    best = std::min(best, msSince(t0));
  }
  return best;
}

inline long residentKb() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

using bench::exec;
using bench::settle;

inline bool gtkUp() {
  setenv("DISPLAY", vt::privateDisplay().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  return guiStart();
}

// Runs `work` in a child; the doubles it writes come back.
inline std::vector<double> inChild(const std::function<std::vector<double>()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::vector<double> out = work();
    if (!out.empty()) (void)!write(fds[1], out.data(), out.size() * sizeof(double));
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::vector<double> out;
  double v = 0;
  while (read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) out.push_back(v);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

// The program's own connection to the database, its event queue and texts,
// as start-up leaves them for the main window.
inline void openProgramDb(const std::string& dbFile) {
  setThreadName("main");
  setDbPath(dbFile);
  (void)openDb(threadBlock().db, dbFile);
  appState.appEventQueue = queueNew(0, aevFreeQueued);
  (void)loadAppLanguage("en");
}

// A fresh folder under /tmp with the program's log and an empty database
// (the schema) in it; "" when there is no X server or no folder. The
// database file is "<folder>/vantoro.sqlite".
inline std::string benchFolder(const std::string& name) {
  if (vt::privateDisplay().empty()) {
    std::fprintf(stderr, "%s: no X server (Xvfb)\n", name.c_str());
    return "";
  }
  std::string pattern = "/tmp/vt-" + name + "-XXXXXX";
  if (!mkdtemp(pattern.data())) return "";
  setLogPath(pattern + "/log.txt");
  setLogLevel(1);
  std::string dbFile = pattern + "/vantoro.sqlite";
  setThreadName("main");
  setDbPath(dbFile);
  (void)openDb(threadBlock().db, dbFile);  // the schema
  (void)closeDb(threadBlock().db);
  return pattern;
}

// Waits (bounded) until the widget has drawn a frame.
inline void waitDrawn(GtkWidget* widget) {
  static bool drawn;
  drawn = false;
  gulong h = g_signal_connect_after(widget, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                                      drawn = true;
                                      return FALSE;
                                    }),
                                    nullptr);
  gtk_widget_queue_draw(widget);
  auto end = Clock::now() + std::chrono::seconds(120);
  while (!drawn && Clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_signal_handler_disconnect(widget, h);
}

// Lays out and paints a line of text once, so that the fonts and the text
// libraries are loaded and paged in before a measurement starts. A window
// shows text long before a list of it fills (the program's main window its
// tool bar and status); a side whose window had drawn none would count that
// one-time start of the text machinery as memory its list added.
inline void primeText(GtkWidget* widget) {
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, "Box000 folder0 sub12 Recovery");
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 300, 30);
  cairo_t* cr = cairo_create(surface);
  pango_cairo_show_layout(cr, layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  g_object_unref(layout);
}

// The plain side's GTK tree view in a window of its own, every row of one
// height as a list of that size needs; columns are the caller's. Returns the
// view (shown).
inline GtkWidget* plainViewWindow(int width, int height, const std::function<void(GtkTreeView*)>& addColumns) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), width, height);
  GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
  GtkWidget* view = gtk_tree_view_new();
  addColumns(GTK_TREE_VIEW(view));
  gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(view), TRUE);
  gtk_container_add(GTK_CONTAINER(scroll), view);
  gtk_container_add(GTK_CONTAINER(win), scroll);
  gtk_widget_show_all(win);
  return view;
}

// The plain side's tree column: an icon (model column 1) before a text
// (model column 0), of a fixed width, as the box tree shows its items.
inline void plainTreeColumn(GtkTreeView* view, int width) {
  GtkTreeViewColumn* col = gtk_tree_view_column_new();
  GtkCellRenderer* pix = gtk_cell_renderer_pixbuf_new();
  GtkCellRenderer* text = gtk_cell_renderer_text_new();
  gtk_tree_view_column_pack_start(col, pix, FALSE);
  gtk_tree_view_column_pack_start(col, text, TRUE);
  gtk_tree_view_column_add_attribute(col, pix, "pixbuf", 1);
  gtk_tree_view_column_add_attribute(col, text, "text", 0);
  gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(col, width);
  gtk_tree_view_append_column(view, col);
}

// The plain side's file columns, as the file list shows a file: an icon
// (model column 0) in the first column, then the five texts of model
// columns 1 to 5 (local copy, name, size, date, published), of fixed widths.
inline void plainFileColumns(GtkTreeView* view, const int (&widths)[5]) {
  for (int c = 0; c < 5; ++c) {
    GtkTreeViewColumn* col = gtk_tree_view_column_new();
    if (c == 0) {
      GtkCellRenderer* pix = gtk_cell_renderer_pixbuf_new();
      gtk_tree_view_column_pack_start(col, pix, FALSE);
      gtk_tree_view_column_add_attribute(col, pix, "pixbuf", 0);
    }
    GtkCellRenderer* text = gtk_cell_renderer_text_new();
    gtk_tree_view_column_pack_start(col, text, TRUE);
    gtk_tree_view_column_add_attribute(col, text, "text", c + 1);
    gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
    gtk_tree_view_column_set_fixed_width(col, widths[c]);
    gtk_tree_view_append_column(view, col);
  }
}

// A 16 x 16 picture of one colour (0xRRGGBBAA): the plain side's list icon.
inline GdkPixbuf* plainIcon(guint32 rgba) {
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(icon, rgba);
  return icon;
}

}  // namespace guibench
