// The box tree and the main window's loop against plain GTK, on a private X
// server (Xvfb); each side runs in a child process of its own, so that its
// memory and its main thread are its own.
//
//   load:   loadTree(1) of 100,000 folders (100 boxes of 10 folders of 100
//           subfolders, every box and top folder stored as expanded) until the
//           tree's first frame is painted, and the resident memory it adds,
//           against a GtkTreeStore and GtkTreeView filled from rows already in
//           memory with the same items expanded. Ratios time and memory.
//           Both sides have laid out and painted a line of text before
//           either is measured (primeText): the text machinery's one-time
//           start is the window's, not the tree's.
//   events: 1,000 "created" folder events applied one by one (each followed
//           by GTK's pending work), per event, against one loadTree(0).
//   scan:   scanTree with every top folder's state changed, against bare
//           UPDATEs of every folder row in one transaction.
//   rest:   context switches of the thread "main" over TREE_BENCH_REST_S
//           seconds (60 by default) with the main window shown and idle,
//           against a bare GTK window whose loop has no timer. Each side's
//           loop first runs TREE_BENCH_AFTER_DRAW_S seconds (21 by default)
//           after its last frame, counted and reported apart: GTK keeps each
//           tree view's last drawing for 20 s after that view's last draw (a
//           one-shot timer that every draw pushes back) and then wakes the
//           loop once per view to free it. That is the window's after-work,
//           not a wake-up at rest.
//
// Needs Xvfb. Run from the build tree: bench_tree_bench.
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/threadblock.h"
#include "gui/boxtree.h"
#include "gui/guimain.h"
#include "gui/listview.h"
#include "gui/mainwindow.h"
#include "gui/toolkit/imageset.h"
#include "gui/toolkit/toolkit.h"
#include "guibench.h"
#include "store/db.h"
#include "support/xdisplay.h"

namespace {

using namespace guibench;
constexpr int kBoxes = 100, kTop = 10, kSub = 100;

// This thread's context switches: {all, the involuntary ones}. An
// involuntary one is the thread taken off a CPU while it ran (other load),
// not a wake-up of its own.
std::pair<long, long> contextSwitches() {
  std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/status");
  std::string line;
  long total = 0, preempted = 0;
  while (std::getline(in, line)) {
    const bool involuntary = line.rfind("nonvoluntary_ctxt_switches:", 0) == 0;
    if (!involuntary && line.rfind("voluntary_ctxt_switches:", 0) != 0) continue;
    const long n = std::atol(line.substr(line.find(':') + 1).c_str());
    total += n;
    if (involuntary) preempted += n;
  }
  return {total, preempted};
}

std::string boxName(int b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "Box%03d", b);
  return buf;
}
std::string topName(int t) { return "folder" + std::to_string(t); }
std::string subName(int s) { return "sub" + std::to_string(s); }

// The database of 100 boxes with 1,010 folders each; made once by the parent.
void makeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, "begin");
  for (int b = 0; b < kBoxes; ++b) {
    std::string id = std::to_string(b + 1);
    exec(db, "insert into boxes (id, providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
             "accessCode, state) values (" + id + ", 'https://p.test/', 7, '', '" + boxName(b) +
                 "', '', 'obj', 'KEY', 'ann@example.com', '0123456789abcdef', 0)");
    exec(db, "insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (1, " + id +
                 ", 1, 500, " + (b % 2 ? "5" : "4") + ", 'ann@example.com', 'Ann', '')");
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "insert into files (boxId, name, perms, state) values (?, ?, 16877, ?)", -1, &st, nullptr);
  auto add = [&](int b, const std::string& name, int state) {
    sqlite3_bind_int(st, 1, b + 1);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 3, state);
    sqlite3_step(st);
    sqlite3_reset(st);
  };
  for (int b = 0; b < kBoxes; ++b) {
    add(b, "", 1);
    for (int t = 0; t < kTop; ++t) {
      add(b, topName(t), 1);
      for (int s = 0; s < kSub; ++s) add(b, topName(t) + "/" + subName(s), 0);
    }
  }
  sqlite3_finalize(st);
  exec(db, "commit");
  sqlite3_close(db);
}

// A window with one tree, as the main window's left pane.
int64_t treeWindow(int64_t* tree) {
  int64_t win = openWindow(TK_AUTO, 20, 20, 300, 500, "tree", WF_SYSMENU | WF_TITLEBAR | WF_RESIZABLE);
  *tree = createWidget(TK_AUTO, WK_TREE, 0, 0, 300, 500, "");
  pumpWindowEvents();
  return win;
}

std::vector<double> ourSide(const std::string& dbFile) {
  openProgramDb(dbFile);
  if (!gtkUp()) return {};
  int64_t tree = 0;
  int64_t win = treeWindow(&tree);
  MainWindowState& mw = mainWindowState();
  mw.window = win;
  mw.tree = tree;
  mw.activeView = tree;
  mw.treeView = widgetListView(tree);
  mw.icons.ownerBox = programImage("list_ownerbox");
  mw.icons.box = programImage("list_box");
  mw.icons.folder = programImage("list_folder");
  mw.icons.recovery = programImage("list_recovery");
  setFixedRowHeights(tree);
  GtkWidget* view = widgetHandle(tree);
  primeText(view);
  settle(200);
  long rss0 = residentKb();
  auto t0 = Clock::now();
  (void)loadTree(1);
  waitDrawn(view);
  double loadMs = msSince(t0);
  long rss1 = residentKb();

  t0 = Clock::now();
  (void)loadTree(0);
  waitDrawn(view);
  double reloadMs = msSince(t0);

  t0 = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    aevEvent ev;
    ev.type = AEV_CREATED;
    ev.payload = OwnedAny(aevNewFileInfo(i % kBoxes + 1, boxName(i % kBoxes), topName(i % kTop) + "/new" +
                                                                                 std::to_string(i), 0x41ED));
    updateTree(ev);
    pumpWindowEvents();
  }
  double perEventMs = msSince(t0) / 1000;

  // Every top folder changes its state: collapsed now, stored expanded.
  for (int64_t i = 0; i < mw.treeView->count(); ++i)
    if (mw.treeView->level(i) == 1 && mw.treeView->expanded(i)) mw.treeView->expand(i, false);
  t0 = Clock::now();
  scanTree();
  double scanMs = msSince(t0);
  (void)closeDb(threadBlock().db);

  sqlite3* db = nullptr;
  sqlite3_open(dbFile.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  t0 = Clock::now();
  exec(db, "begin");
  sqlite3_prepare_v2(db, "update files set state = (state & ~1) | ? where boxId = ? and name = ?", -1, &st, nullptr);
  for (int b = 0; b < kBoxes; ++b)
    for (int t = -1; t < kTop; ++t)
      for (int s = -1; s < (t < 0 ? 0 : kSub); ++s) {
        std::string name = t < 0 ? "" : s < 0 ? topName(t) : topName(t) + "/" + subName(s);
        sqlite3_bind_int(st, 1, t < 0 || s >= 0 ? 1 : 0);
        sqlite3_bind_int(st, 2, b + 1);
        sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
      }
  sqlite3_finalize(st);
  exec(db, "commit");
  double bareMs = msSince(t0);
  sqlite3_close(db);
  return {loadMs, static_cast<double>(rss1 - rss0), reloadMs, perEventMs, scanMs, bareMs};
}

std::vector<double> plainSide() {
  if (!gtkUp()) return {};
  struct Row {
    int level;
    std::string text;
    bool open;
  };
  std::vector<Row> rows;
  for (int b = 0; b < kBoxes; ++b) {
    rows.push_back({0, boxName(b), true});
    for (int t = 0; t < kTop; ++t) {
      rows.push_back({1, topName(t), true});
      for (int s = 0; s < kSub; ++s) rows.push_back({2, subName(s), false});
    }
    rows.push_back({1, "Recovery", false});  // every box is writable
  }
  GdkPixbuf* icon = plainIcon(0x2f6db5ff);
  GtkWidget* view = plainViewWindow(300, 500, [](GtkTreeView* v) { plainTreeColumn(v, 280); });
  primeText(view);
  settle(200);
  long rss0 = residentKb();
  auto t0 = Clock::now();
  GtkTreeStore* store = gtk_tree_store_new(2, G_TYPE_STRING, GDK_TYPE_PIXBUF);
  std::vector<GtkTreeIter> parents(3);
  std::vector<GtkTreePath*> toOpen;
  for (const Row& r : rows) {
    GtkTreeIter it;
    gtk_tree_store_insert_with_values(store, &it, r.level ? &parents[r.level - 1] : nullptr, -1, 0, r.text.c_str(), 1,
                                      icon, -1);
    parents[r.level] = it;
    if (r.open) toOpen.push_back(gtk_tree_model_get_path(GTK_TREE_MODEL(store), &it));
  }
  gtk_tree_view_set_model(GTK_TREE_VIEW(view), GTK_TREE_MODEL(store));
  for (GtkTreePath* p : toOpen) {
    gtk_tree_view_expand_row(GTK_TREE_VIEW(view), p, FALSE);
    gtk_tree_path_free(p);
  }
  waitDrawn(view);
  double loadMs = msSince(t0);
  long rss1 = residentKb();
  return {loadMs, static_cast<double>(rss1 - rss0)};
}

int secondsFromEnv(const char* name, int otherwise) {
  const char* s = std::getenv(name);
  return s && std::atoi(s) > 0 ? std::atoi(s) : otherwise;
}
int restSeconds() { return secondsFromEnv("TREE_BENCH_REST_S", 60); }
int afterDrawSeconds() { return secondsFromEnv("TREE_BENCH_AFTER_DRAW_S", 21); }

// The context switches of this thread while `run` runs; another thread calls
// `stop` after `seconds`.
std::pair<long, long> switchesOver(int seconds, const std::function<void()>& run, const std::function<void()>& stop) {
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop();
  });
  const auto c0 = contextSwitches();
  run();
  const auto c1 = contextSwitches();
  timer.join();
  return {c1.first - c0.first, c1.second - c0.second};
}

// {switches in the after-draw time, switches at rest, of them involuntary}
std::vector<double> restOurs(const std::string& dbFile) {
  openProgramDb(dbFile);
  if (!gtkUp()) return {};
  for (auto [k, v] : {std::pair{"winMainX", "20"}, {"winMainY", "20"}, {"winMainW", "870"}, {"winMainH", "500"}})
    setSetting(k, v);
  if (buildMainWindow() != 0) return {};
  settle(1000);
  // The loop takes up what settling left (its events, the pointer's place)
  // until a turn finds nothing, as it would have done on its own.
  while (mainLoopTurn(0)) {
  }
  std::atomic<bool> done{false};
  auto run = [&done] {
    while (!done.load()) (void)mainLoopTurn(-1);
  };
  auto stop = [&done] {
    done = true;
    wakeUpToolkit();
  };
  const auto afterDraw = switchesOver(afterDrawSeconds(), run, stop);
  done = false;
  const auto rest = switchesOver(restSeconds(), run, stop);
  return {static_cast<double>(afterDraw.first), static_cast<double>(rest.first), static_cast<double>(rest.second)};
}

std::vector<double> restPlain() {
  if (!gtkUp()) return {};
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 870, 500);
  gtk_widget_show_all(win);
  settle(1000);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  auto run = [loop] { g_main_loop_run(loop); };
  auto stop = [loop] {
    g_main_context_invoke(nullptr, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop);
  };
  const auto afterDraw = switchesOver(afterDrawSeconds(), run, stop);
  const auto rest = switchesOver(restSeconds(), run, stop);
  return {static_cast<double>(afterDraw.first), static_cast<double>(rest.first), static_cast<double>(rest.second)};
}

}  // namespace

int main() {
  const std::string dir = benchFolder("tree-bench");
  if (dir.empty()) return 1;
  std::string dbFile = dir + "/vantoro.sqlite";
  makeDatabase(dbFile);
  // A copy per side: scanTree writes into it.
  std::filesystem::copy_file(dbFile, dir + "/rest.sqlite");

  std::vector<double> plain = inChild(plainSide);
  std::vector<double> ours = inChild([&] { return ourSide(dbFile); });
  if (plain.size() == 2 && ours.size() == 6) {
    std::printf("load 100,000 folders to first frame: ours %.0f ms, plain GTK %.0f ms, ratio %.2f\n", ours[0],
                plain[0], ours[0] / plain[0]);
    std::printf("memory added: ours %.0f KiB, plain GTK %.0f KiB, ratio %.2f\n", ours[1], plain[1],
                ours[1] / std::max(1.0, plain[1]));
    std::printf("created event: %.3f ms each, loadTree(0) %.0f ms, ratio %.4f\n", ours[3], ours[2],
                ours[3] / ours[2]);
    std::printf("scanTree %.0f ms, bare UPDATEs in one transaction %.0f ms, ratio %.2f\n", ours[4], ours[5],
                ours[4] / ours[5]);
  } else {
    std::printf("tree: a side failed (%zu, %zu figures)\n", plain.size(), ours.size());
  }
  std::vector<double> restMine = inChild([&] { return restOurs(dir + "/rest.sqlite"); });
  std::vector<double> restBare = inChild(restPlain);
  if (restMine.size() == 3 && restBare.size() == 3) {
    std::printf("context switches of main in the %d s after the last frame: main window %.0f, bare GTK window %.0f\n",
                afterDrawSeconds(), restMine[0], restBare[0]);
    std::printf("context switches of main over %d s at rest: main window %.0f, bare GTK window %.0f, ratio %.2f "
                "(involuntary: %.0f and %.0f)\n",
                restSeconds(), restMine[1], restBare[1], restMine[1] / std::max(1.0, restBare[1]), restMine[2],
                restBare[2]);
  } else
    std::printf("rest: a side failed\n");
  std::filesystem::remove_all(dir);
  return 0;
}
