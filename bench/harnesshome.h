// What the window benchmarks on the test harness share: GTK on the harness's
// private X server, the program's data folder below a temporary home with its
// database open on this thread, and the account at the provider stand-in.
#pragma once
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "gui/guitest.h"
#include "gui/toolkit/guimain.h"
#include "store/db.h"
#include "support/standin.h"

namespace benchhome {

using Clock = std::chrono::steady_clock;

inline double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

inline double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double leastOf(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// The first "draw" of a top-level window titled `title` since the watch was
// armed (an empty title watches nothing). GTK emits "draw" only for widgets
// with a handler: the watched window gets one as it is mapped. A window that
// `closeIt` is closed (from the loop, as its close button would) once it painted.
struct PaintWatch {
  std::string title;
  bool painted = false;
  bool closeIt = false;
  Clock::time_point at{};
};

inline PaintWatch& paintWatch() {
  static PaintWatch watch;
  return watch;
}

inline gboolean onWatchedDraw(GtkWidget* w, cairo_t*, gpointer) {
  PaintWatch& watch = paintWatch();
  if (watch.title.empty() || watch.painted) return FALSE;
  watch.painted = true;
  watch.at = Clock::now();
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
inline void armPaintWatch(const std::string& title, bool closeIt) {
  static const gulong hook =
      g_signal_add_emission_hook(g_signal_lookup("map", GTK_TYPE_WIDGET), 0, onWatchedMap, nullptr, nullptr);
  (void)hook;
  PaintWatch& watch = paintWatch();
  watch.title = title;
  watch.painted = false;
  watch.closeIt = closeIt;
}

// GTK up, the home's data folder, log, texts, machine key and database; false
// (told on stderr) when any of it failed.
inline bool openHome(const vt::TempDir& home) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!vt::guiUp() || !guiStart()) {
    std::fprintf(stderr, "no X server (Xvfb) for the benchmark\n");
    return false;
  }
  setenv("HOME", home.path().c_str(), 1);
  setLogPath(home / "log.txt");
  if (loadAppLanguage("en") != 0 || InitCryptoDLL() != 1) return false;
  forgetMachineKey();
  appState.machineKey = getMachineKey();
  const std::string data = home / ".vantix/vantoro";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(home / "Vantoro");
  (void)setDataPaths(data);
  setDbPath("");
  if (openDb(threadBlock().db, "") != 0) return false;
  setSetting("boxRoot", home / "Vantoro/");
  return true;
}

// The settings of the stand-in's demo account; false when the stand-in did not start.
inline bool useStandinAccount(vt::Standin& standin) {
  if (!standin.ok()) {
    std::fprintf(stderr, "the stand-in did not start\n%s", standin.output().c_str());
    return false;
  }
  vt::Standin::Json conf = standin.configuration();
  setSetting("providerUrl", standin.providerUrl());
  setSetting("providerData", conf["providerData"].get<std::string>());
  setSetting("confChkSum", conf["confChkSum"].get<std::string>());
  setSetting("vantixUser", standin.demo()["userName"].get<std::string>());
  setSetting("vantixPass", standin.demo()["password"].get<std::string>());
  setSetting("email", standin.demo()["email"].get<std::string>());
  setSetting("name", standin.demo()["realName"].get<std::string>());
  return true;
}

}  // namespace benchhome
