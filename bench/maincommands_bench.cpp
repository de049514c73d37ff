// The main window's commands on a private X server (Xvfb), in one run:
//
//   menus: updateGuiState with 10,000 rows selected in the file list (the
//          selection read from the list, one read of the box's credentials,
//          the items and the invite button set) against the bare flag walk:
//          the same selection read and walked, nothing read from the
//          database, nothing set. Ratio time (best of 20); the walk alone
//          over the chain is printed too.
//   drops: a drop of 1,000 files onto a file row, from the drop's handling
//          to the last copy request queued, against 1,000 bare famEvPush
//          calls with the same sources and targets. Ratio time (best of 10).
//
// Needs Xvfb. Run from the build tree: bench_maincommands_bench.
#include <gtk/gtk.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/appstate.h"
#include "core/queue.h"
#include "gui/boxtree.h"
#include "gui/entrycommands.h"
#include "gui/filelist.h"
#include "gui/mainwindow.h"
#include "gui/toolkit/toolkit.h"
#include "guibench.h"
#include "store/boxcreds.h"
#include "store/dbconst.h"
#include "sync/local/fev.h"

namespace {

using namespace guibench;
constexpr int kRows = 10000, kDropped = 1000;

// Box "Files" (the user its owner) with docs/ of 10,000 files, each here
// and wanted, every tenth published.
void makeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, "begin");
  exec(db, "insert into boxes (id, providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
           "accessCode, state) values (1, 'https://p.test/', 7, '', 'Files', '', 'obj', 'KEY', 'ann@example.com', "
           "'0123456789abcdef', 0)");
  exec(db, "insert into users (id, microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (1, 1, 1, 1, "
           "500, " + std::to_string(ROLE_OWNER) + ", 'ann@example.com', 'Ann', '')");
  exec(db, "insert into files (boxId, name, perms, state) values (1, '', 16877, 1)");
  exec(db, "insert into files (boxId, name, perms, state) values (1, 'docs', 16877, 0)");
  sqlite3_stmt* file = nullptr;
  sqlite3_stmt* version = nullptr;
  sqlite3_prepare_v2(db, "insert into files (boxId, name, perms, state, objectName) values (1, ?, 33188, ?, ?)", -1,
                     &file, nullptr);
  sqlite3_prepare_v2(db, "insert into versions (microTime, fileId, size, modDate, chkSum, userId, objectName, state) "
                     "values (?, ?, 100, '2016-05-18 10:00:00', 'x', 1, ?, ?)", -1, &version, nullptr);
  for (int i = 0; i < kRows; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "docs/file%05d.txt", i);
    const std::string object = "obj" + std::to_string(i);
    sqlite3_bind_text(file, 1, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(file, 2, FILE_SUBSCRIBED);
    sqlite3_bind_text(file, 3, object.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(file);
    sqlite3_reset(file);
    sqlite3_bind_int64(version, 1, 1463565600000000 + i);
    sqlite3_bind_int64(version, 2, sqlite3_last_insert_rowid(db));
    sqlite3_bind_text(version, 3, object.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(version, 4, VERSION_CACHED | (i % 10 == 0 ? VERSION_PUBLISHED : 0));
    sqlite3_step(version);
    sqlite3_reset(version);
  }
  sqlite3_finalize(file);
  sqlite3_finalize(version);
  exec(db, "commit");
  sqlite3_close(db);
}

void drainDrops() {
  while (queueTryPopAs<fevRecord>(appState.dropsQueue.get())) {
  }
}

// menus: ours, bare, walk alone; drops: ours, bare.
std::vector<double> measure(const std::string& dir, const std::string& dbFile) {
  openProgramDb(dbFile);
  if (!gtkUp()) return {};
  const std::string root = dir + "/Vantoro/";
  std::filesystem::create_directories(root + "Files/docs");
  for (auto [k, v] : {std::pair{"winMainX", "20"}, {"winMainY", "20"}, {"winMainW", "870"}, {"winMainH", "500"},
                      {"boxRoot", root.c_str()}})
    setSetting(k, v);
  appState.dropsQueue = queueNew(0, fevFreeQueued);
  if (buildMainWindow() != 0) return {};
  MainWindowState& mw = mainWindowState();
  int64_t docs = -1;
  for (size_t i = 0; i < mw.treeList.size(); ++i)
    if (mw.treeList.filePath(i) == "docs") docs = static_cast<int64_t>(i);
  if (docs < 0) return {};
  settle(300);
  mw.treeView->select(docs);
  mw.activeView = mw.tree;
  updateFiles();
  if (mw.fileList.size() != static_cast<size_t>(kRows)) return {};
  gtk_tree_selection_select_all(gtk_tree_view_get_selection(GTK_TREE_VIEW(widgetHandle(mw.files))));
  mw.activeView = mw.files;
  settle(200);

  BoxCredentials creds;
  creds.boxId = 1;
  if (loadBoxCredentials(creds) != 0) return {};
  const int64_t perms = creds.perms;
  size_t walked = 0;
  GuiStateFlags seen;
  auto ours = [&] { (void)updateGuiState(mw.files); };
  auto bare = [&] {
    const treeEntry* first = getFileEntryFromTree();
    walked = 0;
    for (const treeEntry* e = first; e; e = e->Next) ++walked;
    seen = guiStateFlags(first, perms, true);
  };
  ours();
  bare();
  if (walked != static_cast<size_t>(kRows) || !seen.open) return {};
  const double menusMs = bestOf(20, ours);
  const double bareMs = bestOf(20, bare);
  const treeEntry* chain = getFileEntryFromTree();
  const double walkMs = bestOf(20, [&] { seen = guiStateFlags(chain, perms, true); });

  // A drop of 1,000 files onto the first row: its folder, docs/.
  std::vector<std::string> sources, targets;
  for (int i = 0; i < kDropped; ++i) {
    sources.push_back("/home/ann/Pictures/holiday " + std::to_string(i) + ".jpg");
    targets.push_back(root + "Files/docs/holiday " + std::to_string(i) + ".jpg");
  }
  GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(widgetHandle(mw.files)));
  gtk_tree_selection_unselect_all(sel);
  GtkTreePath* first = gtk_tree_path_new_from_indices(0, -1);
  gtk_tree_selection_select_path(sel, first);
  gtk_tree_path_free(first);
  int64_t queued = 0;
  auto drop = [&] {
    queued = dropFilesCommand(mw.files, DROP_FILES, sources);
    drainDrops();
  };
  auto pushes = [&] {
    for (size_t i = 0; i < sources.size(); ++i)
      (void)famEvPush(appState.dropsQueue.get(), FEV_COPY, 0, sources[i], targets[i]);
    drainDrops();
  };
  drop();
  if (queued != kDropped) return {};
  // The queue is drained inside both, so each side pays for the same frees.
  const double dropMs = bestOf(10, drop);
  const double pushMs = bestOf(10, pushes);
  return {menusMs, bareMs, walkMs, dropMs, pushMs};
}

}  // namespace

int main() {
  const std::string dir = benchFolder("maincommands-bench");
  if (dir.empty()) return 1;
  const std::string dbFile = dir + "/vantoro.sqlite";
  makeDatabase(dbFile);
  std::vector<double> r = inChild([&] { return measure(dir, dbFile); });
  if (r.size() == 5) {
    std::printf("updateGuiState, 10,000 selected rows: %.3f ms, bare selection walk %.3f ms, ratio %.2f "
                "(the flag walk alone %.3f ms)\n",
                r[0], r[1], r[0] / r[1], r[2]);
    std::printf("drop of 1,000 files to the last copy request queued: %.3f ms, 1,000 bare famEvPush %.3f ms, "
                "ratio %.2f\n",
                r[3], r[4], r[3] / r[4]);
  } else {
    std::printf("maincommands: the measuring side failed (%zu figures)\n", r.size());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
