// The first frame a top-level window paints, watched from GTK's own signals:
// for the window benchmarks that time a window from its making to what the
// user first sees of it.
#pragma once
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>

namespace bench {

inline double msBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The first "draw" of a top-level window titled `title` since the watch was
// armed (an empty title watches nothing). GTK emits "draw" only for widgets
// with a handler: the watched window gets one as it is mapped. A window that
// `closeIt` is closed (from the loop, as its close button would) once it painted.
//
// With `ready`, a frame counts only once `ready()` holds when it is drawn
// (what it shows is complete: a list filled after the window first showed);
// the first frame of all is kept apart in `firstAt`.
struct PaintWatch {
  using Clock = std::chrono::steady_clock;
  std::string title;
  bool painted = false;
  bool closeIt = false;
  Clock::time_point at{};
  std::function<bool()> ready;
  bool anyPainted = false;
  Clock::time_point firstAt{};
};

inline PaintWatch& paintWatch() {
  static PaintWatch watch;
  return watch;
}

inline gboolean onWatchedDraw(GtkWidget* w, cairo_t*, gpointer) {
  PaintWatch& watch = paintWatch();
  if (watch.title.empty() || watch.painted) return FALSE;
  const PaintWatch::Clock::time_point now = PaintWatch::Clock::now();
  if (!watch.anyPainted) {
    watch.anyPainted = true;
    watch.firstAt = now;
  }
  if (watch.ready && !watch.ready()) return FALSE;
  watch.painted = true;
  watch.at = now;
  if (watch.closeIt)
    g_idle_add([](gpointer win) -> gboolean {
      gtk_window_close(GTK_WINDOW(win));
      return G_SOURCE_REMOVE;
    }, w);
  return FALSE;
}

inline gboolean onWatchedMap(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* obj = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!GTK_IS_WINDOW(obj) || paintWatch().title.empty()) return TRUE;
  const char* title = gtk_window_get_title(GTK_WINDOW(obj));
  if (title && paintWatch().title == title) g_signal_connect_after(obj, "draw", G_CALLBACK(onWatchedDraw), nullptr);
  return TRUE;
}

// Arms the watch (the map hook is installed on first use).
inline void armPaintWatch(const std::string& title, bool closeIt, std::function<bool()> ready = {}) {
  static const gulong hook =
      g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, onWatchedMap, nullptr, nullptr);
  (void)hook;
  PaintWatch& watch = paintWatch();
  watch.title = title;
  watch.painted = false;
  watch.closeIt = closeIt;
  watch.ready = std::move(ready);
  watch.anyPainted = false;
}

}  // namespace bench
