// The main window's file list and trash list, on a private X server (Xvfb);
// each side of the list comparison runs in a child process of its own.
//
//   files: updateFiles of a folder of 100,000 files (one version each, 1 %
//          published) from the call to the list's first painted frame, and
//          the resident memory it adds, against a GtkListStore and
//          GtkTreeView with the same icon and five texts per row filled from
//          rows already in memory. Ratios time and memory; each side's
//          fastest of three children, the sides taking turns.
//   trash: updateBoxTrash of a box with 10,000 deleted files among 100,000
//          events, against its statement run bare through sqlite3 (every
//          row stepped and its columns read). Ratio time; the statement's
//          query plan is printed. The bare statement runs twice: on a
//          connection as sqlite3 opens it, and on one with the pragmas the
//          program gives its worker threads' connections (SQLite's memory
//          store for temporary data, whose sorter allocates each record on
//          its own). The GUI thread's connection keeps its temporary files
//          in memory through a VFS of its own and uses SQLite's file store.
//
// Needs Xvfb. Run from the build tree: bench_filelist_bench.
#include <gtk/gtk.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/numbers.h"
#include "gui/boxtree.h"
#include "gui/filelist.h"
#include "gui/listview.h"
#include "gui/mainwindow.h"
#include "gui/toolkit/toolkit.h"
#include "gui/trash.h"
#include "guibench.h"
#include "store/db.h"
#include "store/dbconst.h"

namespace {

using namespace guibench;
constexpr int kFiles = 100000, kDeleted = 10000, kEvents = 100000;
constexpr int64_t kFilePerms = 0x81A4;  // a plain file, rw-r--r--
const char* const kModDate = "2016-05-18 10:00:00";

std::string fileName(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "file%06d.txt", i);
  return buf;
}

int64_t lastId(sqlite3* db) { return sqlite3_last_insert_rowid(db); }

// Box 1 "Files" with docs/ of 100,000 files; box 2 "Trash" with 10,000
// deleted files; 100,000 events, one deletion for each deleted file.
void makeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, "begin");
  for (int b = 1; b <= 2; ++b) {
    std::string id = std::to_string(b);
    exec(db, "insert into boxes (id, providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
             "accessCode, state) values (" + id + ", 'https://p.test/', 7, '', '" + (b == 1 ? "Files" : "Trash") +
                 "', '', 'obj', 'KEY', 'ann@example.com', '0123456789abcdef', 0)");
    exec(db, "insert into users (id, microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (" + id +
                 ", 1, " + id + ", 1, 500, 4, 'ann@example.com', 'Ann', '')");
    exec(db, "insert into files (boxId, name, perms, state) values (" + id + ", '', 16877, 1)");
  }
  exec(db, "insert into files (boxId, name, perms, state) values (1, 'docs', 16877, 0)");
  sqlite3_stmt* file = nullptr;
  sqlite3_stmt* version = nullptr;
  sqlite3_stmt* event = nullptr;
  sqlite3_prepare_v2(db, "insert into files (boxId, name, perms, state, objectName) values (?, ?, ?, ?, ?)", -1,
                     &file, nullptr);
  sqlite3_prepare_v2(db, "insert into versions (microTime, fileId, size, modDate, chkSum, userId, objectName, state) "
                     "values (?, ?, ?, ?, 'x', 1, ?, ?)", -1, &version, nullptr);
  sqlite3_prepare_v2(db, "insert into events (microTime, boxId, type, userId, subjectId) values (?, ?, ?, 1, ?)", -1,
                     &event, nullptr);
  auto add = [&](int64_t box, const std::string& name, int64_t perms, int64_t fState, int64_t vState, int i) {
    std::string object = "o" + std::to_string(box) + "-" + std::to_string(i);
    sqlite3_bind_int64(file, 1, box);
    sqlite3_bind_text(file, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(file, 3, perms);
    sqlite3_bind_int64(file, 4, fState);
    sqlite3_bind_text(file, 5, object.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(file);
    sqlite3_reset(file);
    int64_t id = lastId(db);
    sqlite3_bind_int64(version, 1, 1463565600000000 + i);
    sqlite3_bind_int64(version, 2, id);
    sqlite3_bind_int64(version, 3, 1000 + 37 * static_cast<int64_t>(i));
    sqlite3_bind_text(version, 4, kModDate, -1, SQLITE_STATIC);
    sqlite3_bind_text(version, 5, object.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(version, 6, vState);
    sqlite3_step(version);
    sqlite3_reset(version);
    return id;
  };
  std::vector<int64_t> shown;
  for (int i = 0; i < kFiles; ++i)
    shown.push_back(add(1, "docs/" + fileName(i), kFilePerms, FILE_SUBSCRIBED,
                        VERSION_CACHED | (i % 100 == 0 ? VERSION_PUBLISHED : 0), i));
  auto addEvent = [&](int64_t microTime, int64_t box, int64_t type, int64_t subject) {
    sqlite3_bind_int64(event, 1, microTime);
    sqlite3_bind_int64(event, 2, box);
    sqlite3_bind_int64(event, 3, type);
    sqlite3_bind_int64(event, 4, subject);
    sqlite3_step(event);
    sqlite3_reset(event);
  };
  for (int i = 0; i < kDeleted; ++i) {
    int64_t id = add(2, "old/" + fileName(i), kFilePerms | FILE_PERM_DELETED, 0, VERSION_CACHED, i);
    addEvent(1463565700000000 + i, 2, EVENT_DELETED, id);
  }
  // The other events: every kind but a deletion, about the shown files.
  for (int i = kDeleted; i < kEvents; ++i)
    addEvent(1463565800000000 + i, 1, 2 + i % 7, shown[static_cast<size_t>(i) % shown.size()]);
  sqlite3_finalize(file);
  sqlite3_finalize(version);
  sqlite3_finalize(event);
  exec(db, "commit");
  sqlite3_close(db);
}

// The index of the first tree item that matches; -1.
int64_t treeIndex(const std::string& boxName, const std::string& filePath, bool recovery) {
  const TreeList& list = mainWindowState().treeList;
  for (size_t i = 0; i < list.size(); ++i)
    if (list.boxName(i) == boxName && list.isTrash(i) == recovery && (recovery || list.filePath(i) == filePath))
      return static_cast<int64_t>(i);
  return -1;
}

// `withTrash`: the trash is measured too (in the first round only).
std::vector<double> ourSide(const std::string& dbFile, bool withTrash) {
  openProgramDb(dbFile);
  if (!gtkUp()) return {};
  for (auto [k, v] : {std::pair{"winMainX", "20"}, {"winMainY", "20"}, {"winMainW", "870"}, {"winMainH", "500"}})
    setSetting(k, v);
  if (buildMainWindow() != 0) return {};
  MainWindowState& mw = mainWindowState();
  int64_t docs = treeIndex("Files", "docs", false);
  int64_t trash = treeIndex("Trash", "", true);
  if (docs < 0 || trash < 0) return {};
  settle(500);
  while (waitWindowEvent(0) != WE_NONE || queueLength(appState.appEventQueue.get()) > 0) (void)mainLoopTurn(0);
  mw.treeView->select(docs);
  settle(300);
  GtkWidget* files = widgetHandle(mw.files);
  long rss0 = residentKb();
  auto t0 = Clock::now();
  updateFiles();
  waitDrawn(files);
  double filesMs = msSince(t0);
  long rss1 = residentKb();
  if (mw.fileList.size() != static_cast<size_t>(kFiles)) return {};
  if (!withTrash) return {filesMs, static_cast<double>(rss1 - rss0), 0, 0, 0};

  // The trash: the list emptied before each run, as updateFiles does.
  treeEntry entry = mw.treeList[static_cast<size_t>(trash)];
  size_t rows = 0;
  auto ours = [&] {
    mw.filesView->beginFill();
    mw.filesView->clear();
    mw.fileList.clear();
    (void)updateBoxTrash(entry);
    mw.filesView->endFill();
    rows = mw.fileList.size();
  };
  sqlite3* db = nullptr;
  sqlite3_open(dbFile.c_str(), &db);
  sqlite3* programDb = nullptr;
  sqlite3_open(dbFile.c_str(), &programDb);
  (void)dbApplyPragmas(programDb);
  size_t bareRows = 0;
  sqlite3_stmt* st = nullptr;
  auto bare = [&] {
    sqlite3_bind_int64(st, 1, EVENT_DELETED);
    sqlite3_bind_int64(st, 2, entry.boxId);
    sqlite3_bind_int64(st, 3, FILE_PERM_DELETED);
    sqlite3_bind_int64(st, 4, FILE_SERVER_DELETE_REQUEST);
    bareRows = 0;
    size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(st, 0);
      bytes += name ? std::strlen(reinterpret_cast<const char*>(name)) : 0;
      bytes += static_cast<size_t>(sqlite3_column_int64(st, 1) + sqlite3_column_int64(st, 2) +
                                   sqlite3_column_int64(st, 3) + sqlite3_column_int64(st, 4)) & 1;
      ++bareRows;
    }
    sqlite3_reset(st);
    if (bytes == 0) bareRows = 0;
  };
  // Rounds of all three sides in turn, the least disturbed run of each
  // kept: on a shared machine a burst of load then meets every side alike.
  sqlite3_stmt* statements[2] = {nullptr, nullptr};
  sqlite3_prepare_v2(db, boxTrashStatement(), -1, &statements[0], nullptr);
  sqlite3_prepare_v2(programDb, boxTrashStatement(), -1, &statements[1], nullptr);
  double trashMs = 1e300, bareMs[2] = {1e300, 1e300};
  size_t bareCounts[2] = {0, 0};
  ours();  // warm: the database pages are in memory for every side
  for (int round = 0; round < 5; ++round) {
    trashMs = std::min(trashMs, bestOf(1, ours));
    for (int side = 0; side < 2; ++side) {
      st = statements[side];
      bareMs[side] = std::min(bareMs[side], bestOf(1, bare));
      bareCounts[side] = bareRows;
    }
  }
  for (sqlite3_stmt* s : statements) sqlite3_finalize(s);
  sqlite3_close(db);
  sqlite3_close(programDb);
  if (rows != static_cast<size_t>(kDeleted) || bareCounts[0] != rows || bareCounts[1] != rows) return {};
  return {filesMs, static_cast<double>(rss1 - rss0), trashMs, bareMs[0], bareMs[1]};
}

std::vector<double> plainSide() {
  if (!gtkUp()) return {};
  struct Row {
    std::string texts[5];
  };
  std::vector<Row> rows;
  rows.reserve(kFiles);
  const std::string date = kModDate;
  for (int i = 0; i < kFiles; ++i)
    rows.push_back({{"\u2714", fileName(i), FormatSize1024(1000.0 + 37.0 * i), date, i % 100 == 0 ? "\u2714" : ""}});
  GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(icon, 0x8a8a8aff);
  const int widths[5] = {85, 170, 80, 150, 85};
  GtkWidget* view = plainViewWindow(600, 300, [&](GtkTreeView* v) {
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
      gtk_tree_view_append_column(v, col);
    }
  });
  settle(300);
  long rss0 = residentKb();
  auto t0 = Clock::now();
  GtkListStore* store =
      gtk_list_store_new(6, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
  for (const Row& r : rows)
    gtk_list_store_insert_with_values(store, nullptr, -1, 0, icon, 1, r.texts[0].c_str(), 2, r.texts[1].c_str(), 3,
                                      r.texts[2].c_str(), 4, r.texts[3].c_str(), 5, r.texts[4].c_str(), -1);
  gtk_tree_view_set_model(GTK_TREE_VIEW(view), GTK_TREE_MODEL(store));
  waitDrawn(view);
  double loadMs = msSince(t0);
  long rss1 = residentKb();
  return {loadMs, static_cast<double>(rss1 - rss0)};
}

void printPlan(const std::string& dbFile) {
  sqlite3* db = nullptr;
  sqlite3_open(dbFile.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::string sql = std::string("explain query plan ") + boxTrashStatement();
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    std::printf("trash statement's query plan:\n");
    while (sqlite3_step(st) == SQLITE_ROW)
      std::printf("  %d %d %s\n", sqlite3_column_int(st, 0), sqlite3_column_int(st, 1),
                  reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

}  // namespace

int main() {
  const std::string dir = benchFolder("filelist-bench");
  if (dir.empty()) return 1;
  std::string dbFile = dir + "/vantoro.sqlite";
  makeDatabase(dbFile);

  // Three rounds of both sides' children in turn, the least disturbed fill
  // of each side kept: one fill each swung the ratio from 1.3 to 2.5 with
  // the load of the shared machine. Memory and the trash come from the
  // first round.
  std::vector<double> plain, ours;
  for (int round = 0; round < 3; ++round) {
    std::vector<double> p = inChild(plainSide);
    std::vector<double> o = inChild([&] { return ourSide(dbFile, round == 0); });
    if (p.size() != 2 || o.size() != 5) {
      plain = p;
      ours = o;
      break;
    }
    if (round == 0) {
      plain = p;
      ours = o;
    }
    plain[0] = std::min(plain[0], p[0]);
    ours[0] = std::min(ours[0], o[0]);
  }
  if (plain.size() == 2 && ours.size() == 5) {
    std::printf("updateFiles of 100,000 files to first frame: ours %.0f ms, plain GTK %.0f ms, ratio %.2f\n", ours[0],
                plain[0], ours[0] / plain[0]);
    std::printf("memory added: ours %.0f KiB, plain GTK %.0f KiB, ratio %.2f\n", ours[1], plain[1],
                ours[1] / std::max(1.0, plain[1]));
    std::printf("updateBoxTrash of 10,000 deleted files: %.1f ms, bare statement %.1f ms, ratio %.2f\n", ours[2],
                ours[3], ours[2] / ours[3]);
    std::printf("  against the bare statement on a connection with the program's pragmas: %.1f ms, ratio %.2f\n",
                ours[4], ours[2] / ours[4]);
  } else {
    std::printf("filelist: a side failed (%zu, %zu figures)\n", plain.size(), ours.size());
  }
  printPlan(dbFile);
  std::filesystem::remove_all(dir);
  return 0;
}
