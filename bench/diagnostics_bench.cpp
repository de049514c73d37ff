// The tips overlay and the end of diagnostics mode on the real main window,
// on a private X server (Xvfb), one run, as ratios:
//
//   tips:  showTips from the call until the overlay has drawn its first
//          frame, against the `import` grab of the same window run alone.
//   off:   diagnostics mode switched off with a database of 100,000 files,
//          from the Ctrl+Alt+D key press (XTest) until the save requester
//          is on screen, against createCleanDbCopy called alone on the same
//          database and log; and the GUI thread's longest stall meanwhile
//          (the largest gap between two ticks of a 5 ms timer).
//
// Needs Xvfb and ImageMagick's `import`. Run from the build tree:
// bench_diagnostics_bench.
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "box/diagnostics.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/programs.h"
#include "core/queue.h"
#include "core/threadblock.h"
#include "gui/mainwindow.h"
#include "gui/tips.h"
#include "gui/guimain.h"
#include "gui/toolkit/toolkit.h"
#include "store/db.h"
#include "support/xdisplay.h"
#include "benchwindow.h"

namespace {

using bench::exec;
using bench::settle;

using Clock = std::chrono::steady_clock;
constexpr int kFiles = 100000;
constexpr int kRuns = 5;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}


// One box of 100,000 files (with one version each) below 100 folders.
void fillDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, "begin");
  exec(db, "insert into boxes (id, providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
           "accessCode, state) values (1, 'https://p.test/', 7, 'zuid7', 'Bench', '', 'obj', '" +
               std::string(64, 'B') + "', 'ann@example.com', '0123456789abcdef', 0)");
  exec(db, "insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (1, 1, 1, 500, "
           "5, 'ann@example.com', 'Ann', '')");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "insert into files (boxId, name, perms, state) values (1, ?, ?, 0)", -1, &st, nullptr);
  auto add = [&](const std::string& name, int perms) {
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, perms);
    sqlite3_step(st);
    sqlite3_reset(st);
  };
  add("", 16877);
  for (int f = 0; f < 100; ++f) add("folder" + std::to_string(f), 16877);
  for (int i = 0; i < kFiles; ++i) add("folder" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".txt", 33188);
  sqlite3_finalize(st);
  exec(db, "commit");
  sqlite3_close(db);
}

// A mapped toplevel that `match` accepts, or null.
GtkWindow* toplevel(const std::function<bool(GtkWindow*)>& match) {
  GtkWindow* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l && !found; l = l->next)
    if (gtk_widget_get_mapped(GTK_WIDGET(l->data)) && match(GTK_WINDOW(l->data))) found = GTK_WINDOW(l->data);
  g_list_free(tops);
  return found;
}

// Polls every millisecond for a window that `match` accepts; once it has
// drawn a frame, `done` is called with it (once).
class DrawnWatch {
 public:
  DrawnWatch(std::function<bool(GtkWindow*)> match, std::function<void(GtkWindow*)> done)
      : match_(std::move(match)), done_(std::move(done)) {
    source_ = g_timeout_add(1, [](gpointer d) -> gboolean {
      auto* self = static_cast<DrawnWatch*>(d);
      if (self->hooked_) return G_SOURCE_CONTINUE;
      GtkWindow* w = toplevel(self->match_);
      if (!w) return G_SOURCE_CONTINUE;
      self->hooked_ = true;
      g_signal_connect_after(w, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer p) -> gboolean {
                               auto* me = static_cast<DrawnWatch*>(p);
                               if (!me->fired_) {
                                 me->fired_ = true;
                                 me->done_(GTK_WINDOW(widget));
                               }
                               return FALSE;
                             }),
                             self);
      gtk_widget_queue_draw(GTK_WIDGET(w));
      return G_SOURCE_CONTINUE;
    }, this);
  }
  ~DrawnWatch() { g_source_remove(source_); }
  bool fired() const { return fired_; }

 private:
  std::function<bool(GtkWindow*)> match_;
  std::function<void(GtkWindow*)> done_;
  guint source_ = 0;
  bool hooked_ = false, fired_ = false;
};

// The largest gap between two ticks of a 5 ms timer while it runs.
class StallMeter {
 public:
  StallMeter() {
    last_ = Clock::now();
    source_ = g_timeout_add(5, [](gpointer d) -> gboolean {
      auto* self = static_cast<StallMeter*>(d);
      auto now = Clock::now();
      self->worst_ = std::max(self->worst_, std::chrono::duration<double, std::milli>(now - self->last_).count());
      self->last_ = now;
      return G_SOURCE_CONTINUE;
    }, this);
  }
  ~StallMeter() { g_source_remove(source_); }
  double worstMs() const { return worst_; }

 private:
  guint source_ = 0;
  Clock::time_point last_;
  double worst_ = 0;
};


// Diagnostics mode on, as the question's yes leaves it, with a log of some
// size to clean.
void modeOn(const DataPaths& paths) {
  appState.diagnosticsMode = true;
  (void)setLogPath(paths.diagnosticsLog);
  (void)setLogLevel(LL_VERB);
  for (int i = 0; i < 2000; ++i) VLOG(LL_VERB, "bench line " + std::to_string(i) + " of diagnostics mode");
}

}  // namespace

int main() {
  if (vt::privateDisplay().empty()) {
    std::fprintf(stderr, "diagnostics_bench: no X server (Xvfb)\n");
    return 1;
  }
  char dir[] = "/tmp/vt-diagnostics-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string data = std::string(dir) + "/data/";
  std::filesystem::create_directories(data + "tmp");
  std::filesystem::create_directories(std::string(dir) + "/boxes/Bench");
  setThreadName("main");
  (void)setDataPaths(data);
  const DataPaths paths = localDataPaths();
  appState.logFile = paths.defaultLogFile;
  appState.logLevel = LL_WARN;
  (void)setLogPath(appState.logFile);
  (void)setLogLevel(LL_WARN);
  (void)openDb(threadBlock().db, "");  // the schema
  (void)closeDb(threadBlock().db);
  fillDatabase(dbPath());
  (void)openDb(threadBlock().db, "");
  appState.appEventQueue = queueNew(0, aevFreeQueued);
  (void)loadAppLanguage("en");
  setenv("DISPLAY", vt::privateDisplay().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  if (!guiStart()) return 1;
  for (auto [k, v] : {std::pair{"winMainX", "20"}, {"winMainY", "20"}, {"winMainW", "870"}, {"winMainH", "500"}})
    setSetting(k, v);
  setSetting("boxRoot", std::string(dir) + "/boxes/");
  if (buildMainWindow() != 0) return 1;
  const int64_t win = mainWindowState().window;
  settle(1500);

  // ---- tips ----
  std::vector<double> grab, tips;
  char xid[32];
  std::snprintf(xid, sizeof xid, "0x%llx", static_cast<unsigned long long>(windowXid(win)));
  for (int r = 0; r < kRuns; ++r) {
    const std::string file = paths.tmp + "bench-grab.png";
    auto t0 = Clock::now();
    (void)runArgv("import", {"-window", xid, "png:" + file}, "/", 1, "\n");
    grab.push_back(msSince(t0));
    ::unlink(file.c_str());
    settle(100);

    Clock::time_point shown{};
    DrawnWatch watch(
        [](GtkWindow* w) { return gtk_window_get_title(w) && std::string(gtk_window_get_title(w)) == "TIP"; },
        [&](GtkWindow* w) {
          shown = Clock::now();
          gtk_window_close(w);
        });
    t0 = Clock::now();
    (void)showTips();
    if (watch.fired()) tips.push_back(std::chrono::duration<double, std::milli>(shown - t0).count());
    settle(100);
  }

  // ---- switching off ----
  std::vector<double> alone, off, stalls;
  for (int r = 0; r < 3; ++r) {
    modeOn(paths);
    auto t0 = Clock::now();
    const int64_t rc = createCleanDbCopy();
    alone.push_back(msSince(t0));
    appState.diagnosticsMode = false;
    if (rc != 0) std::fprintf(stderr, "createCleanDbCopy: %lld\n", static_cast<long long>(rc));
    (void)whackFile(paths.diagnosticsArchive);

    modeOn(paths);
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(windowHandle(win)), &x, &y);
    (void)vt::xtestMove(x + 400, y + 450);  // the keyboard follows the pointer
    settle(100);
    Clock::time_point requester{};
    bool seen = false;
    DrawnWatch watch([](GtkWindow* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); },
                     [&](GtkWindow* w) {
                       requester = Clock::now();
                       seen = true;
                       gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
                     });
    StallMeter meter;
    t0 = Clock::now();
    (void)vt::xtestKey("d", "Control_L", "Alt_L");
    auto end = Clock::now() + std::chrono::seconds(120);
    while (!seen && Clock::now() < end) (void)mainLoopTurn(5);
    if (seen) {
      off.push_back(std::chrono::duration<double, std::milli>(requester - t0).count());
      stalls.push_back(meter.worstMs());
    }
    settle(200);
  }

  if (!grab.empty() && !tips.empty())
    std::printf("tips: showTips to the drawn overlay %.0f ms, import alone %.0f ms, ratio %.2f (target <= 1.5)\n",
                median(tips), median(grab), median(tips) / std::max(1e-9, median(grab)));
  if (!alone.empty() && !off.empty())
    std::printf("diagnostics off, %d files: Ctrl+Alt+D to the requester %.0f ms, createCleanDbCopy alone %.0f ms, "
                "ratio %.2f (target <= 1.2); longest GUI stall %.0f ms\n",
                kFiles, median(off), median(alone), median(off) / std::max(1e-9, median(alone)),
                *std::max_element(stalls.begin(), stalls.end()));
  return 0;
}
