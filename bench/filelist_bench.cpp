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
//   firstpaint (argument; a second one sets the rounds, 5 by default): the
//          main window from the start of buildMainWindow to its first frame
//          that shows the filled list, over 5 boxes of 20,000 files with a
//          box's docs/ of 10,000 files selected, against a plain GTK window
//          over the same database (the same rows read with sqlite3 into a
//          GtkTreeView tree and a GtkTreeView list side by side) to its first
//          frame. Under a window manager (openbox) and without a tray; each
//          side in children of its own, cold alike, taking turns. Ratio of
//          time; CPU seconds of each side; our build, list fill and frame.
//          Only this part runs.
//
// Needs Xvfb (and openbox for firstpaint). Run from the build tree:
// bench_filelist_bench [firstpaint [rounds]].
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
#include "box/folderlists.h"
#include "benchproc.h"
#include "guibench.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "paintwatch.h"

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

// Rows of the benchmarks' databases: a box with its one member (the user)
// and its root folder, folders, and files with one version each (the file's
// own object name on it).
class Rows {
 public:
  explicit Rows(sqlite3* db) : db_(db) {
    sqlite3_prepare_v2(db, "insert into files (boxId, name, perms, state, objectName) values (?, ?, ?, ?, ?)", -1,
                       &file_, nullptr);
    sqlite3_prepare_v2(db, "insert into versions (microTime, fileId, size, modDate, chkSum, userId, objectName, "
                       "state) values (?, ?, ?, ?, 'x', ?, ?, ?)", -1, &version_, nullptr);
  }
  ~Rows() {
    sqlite3_finalize(file_);
    sqlite3_finalize(version_);
  }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // The root folder's state 1: stored as expanded in the tree.
  void box(int64_t id, const std::string& name, int64_t roleId) {
    const std::string n = std::to_string(id);
    exec(db_, "insert into boxes (id, providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
              "accessCode, state) values (" + n + ", 'https://p.test/', 7, '', '" + name +
                  "', '', 'obj', 'KEY', 'ann@example.com', '0123456789abcdef', 0)");
    exec(db_, "insert into users (id, microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (" + n +
                  ", 1, " + n + ", 1, 500, " + std::to_string(roleId) + ", 'ann@example.com', 'Ann', '')");
    folder(id, "", 1);
  }
  void folder(int64_t box, const std::string& name, int64_t state) {
    exec(db_, "insert into files (boxId, name, perms, state) values (" + std::to_string(box) + ", '" + name +
                  "', 16877, " + std::to_string(state) + ")");
  }
  // The i-th file of the box (its object name, version time and size follow i); its row id.
  int64_t file(int64_t box, const std::string& name, int64_t perms, int64_t fState, int64_t vState, int i) {
    std::string object = "o" + std::to_string(box) + "-" + std::to_string(i);
    sqlite3_bind_int64(file_, 1, box);
    sqlite3_bind_text(file_, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(file_, 3, perms);
    sqlite3_bind_int64(file_, 4, fState);
    sqlite3_bind_text(file_, 5, object.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(file_);
    sqlite3_reset(file_);
    int64_t id = sqlite3_last_insert_rowid(db_);
    sqlite3_bind_int64(version_, 1, 1463565600000000 + i);
    sqlite3_bind_int64(version_, 2, id);
    sqlite3_bind_int64(version_, 3, 1000 + 37 * static_cast<int64_t>(i));
    sqlite3_bind_text(version_, 4, kModDate, -1, SQLITE_STATIC);
    sqlite3_bind_int64(version_, 5, box);  // the box's member
    sqlite3_bind_text(version_, 6, object.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(version_, 7, vState);
    sqlite3_step(version_);
    sqlite3_reset(version_);
    return id;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* file_ = nullptr;
  sqlite3_stmt* version_ = nullptr;
};

// Box 1 "Files" with docs/ of 100,000 files; box 2 "Trash" with 10,000
// deleted files; 100,000 events, one deletion for each deleted file.
void makeDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, "begin");
  Rows rows(db);
  rows.box(1, "Files", 4);
  rows.box(2, "Trash", 4);
  rows.folder(1, "docs", 0);
  sqlite3_stmt* event = nullptr;
  sqlite3_prepare_v2(db, "insert into events (microTime, boxId, type, userId, subjectId) values (?, ?, ?, 1, ?)", -1,
                     &event, nullptr);
  std::vector<int64_t> shown;
  for (int i = 0; i < kFiles; ++i)
    shown.push_back(rows.file(1, "docs/" + fileName(i), kFilePerms, FILE_SUBSCRIBED,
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
    int64_t id = rows.file(2, "old/" + fileName(i), kFilePerms | FILE_PERM_DELETED, 0, VERSION_CACHED, i);
    addEvent(1463565700000000 + i, 2, EVENT_DELETED, id);
  }
  // The other events: every kind but a deletion, about the shown files.
  for (int i = kDeleted; i < kEvents; ++i)
    addEvent(1463565800000000 + i, 1, 2 + i % 7, shown[static_cast<size_t>(i) % shown.size()]);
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
  sqlite3_prepare_v2(db, boxTrashStatement().c_str(), -1, &statements[0], nullptr);
  sqlite3_prepare_v2(programDb, boxTrashStatement().c_str(), -1, &statements[1], nullptr);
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
  GdkPixbuf* icon = plainIcon(0x8a8a8aff);
  const int widths[5] = {85, 170, 80, 150, 85};
  GtkWidget* view = plainViewWindow(600, 300, [&](GtkTreeView* v) { plainFileColumns(v, widths); });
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

// ---- firstpaint: the main window from its build to its first frame --------

constexpr int kPaintBoxes = 5, kPaintFilesPerBox = 20000, kPaintListed = 10000, kPaintPerFolder = 200;
constexpr int kPaintShownBox = 3;  // whose docs/ is selected
constexpr int kPaintWidth = 870, kPaintHeight = 500, kPaintTreeWidth = 250;
const char* const kPlainTitle = "plain";

std::string paintBoxName(int b) { return "Box" + std::to_string(b); }
std::string paintFolderName(int f) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "d%03d", f);
  return buf;
}

// Five boxes of 20,000 files each, every box stored as expanded: docs/ of
// 10,000 files and 50 folders of 200 (one version each, 1 % published).
void makePaintDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, "begin");
  Rows rows(db);
  for (int b = 1; b <= kPaintBoxes; ++b) {
    rows.box(b, paintBoxName(b), ROLE_OWNER);
    rows.folder(b, "docs", 0);
    for (int f = 0; f < (kPaintFilesPerBox - kPaintListed) / kPaintPerFolder; ++f)
      rows.folder(b, paintFolderName(f), 0);
    for (int i = 0; i < kPaintFilesPerBox; ++i) {
      const std::string folder = i < kPaintListed ? "docs" : paintFolderName((i - kPaintListed) / kPaintPerFolder);
      rows.file(b, folder + "/" + fileName(i), kFilePerms, FILE_SUBSCRIBED,
                VERSION_CACHED | (i % 100 == 0 ? VERSION_PUBLISHED : 0), i);
    }
  }
  exec(db, "commit");
  sqlite3_close(db);
}

// What a side's child reports: {ms to the complete first frame, CPU seconds
// and page faults over it, ms to the first frame of any content, and for
// ours the ms at which the build returned and the list was filled}.
using PaintFigures = std::vector<double>;

// The paint watch's frame, waited for by running `turn` (bounded).
bool paintedWhile(const std::function<void()>& turn) {
  for (auto end = Clock::now() + std::chrono::seconds(60); !bench::paintWatch().painted && Clock::now() < end;) turn();
  return bench::paintWatch().painted;
}

// The program's main window as a start without -m brings it up: built,
// then a box's docs/ selected (as a click would), and the loop turned until
// the window has painted a frame that shows the filled list.
PaintFigures paintOurs(const std::string& dbFile) {
  openProgramDb(dbFile);
  if (!gtkUp()) return {};
  setSetting("winMainW", std::to_string(kPaintWidth));
  setSetting("winMainH", std::to_string(kPaintHeight));
  MainWindowState& mw = mainWindowState();
  bench::armPaintWatch(appText(21), false, [&mw] { return mw.fileList.size() == static_cast<size_t>(kPaintListed); });
  const long faults0 = bench::processPageFaults();
  const double cpu0 = bench::processCpu();
  const auto t0 = Clock::now();
  if (buildMainWindow() != 0) return {};
  const auto built = Clock::now();
  const int64_t docs = treeIndex(paintBoxName(kPaintShownBox), "docs", false);
  if (docs < 0) return {};
  mw.treeView->select(docs);
  Clock::time_point filled{};
  if (!paintedWhile([&] {
        (void)mainLoopTurn(50);
        if (filled == Clock::time_point{} && mw.fileList.size() == static_cast<size_t>(kPaintListed))
          filled = Clock::now();
      }))
    return {};
  const double cpu = bench::processCpu() - cpu0;
  const double faults = static_cast<double>(bench::processPageFaults() - faults0);
  const bench::PaintWatch& w = bench::paintWatch();
  return {bench::msBetween(t0, w.at), cpu, faults, bench::msBetween(t0, w.firstAt), bench::msBetween(t0, built),
          bench::msBetween(t0, filled)};
}

// The yardstick: a plain GTK window over the same database. The tree's
// rows and the shown folder's files are read with sqlite3 into a
// GtkTreeStore and a GtkListStore (the same texts: the folder names, and per
// file local copy, name, size, date, published), shown in two GtkTreeViews
// side by side in a GtkPaned of the main window's size, the same folder
// selected, until the window's first frame.
PaintFigures paintPlain(const std::string& dbFile) {
  if (!gtkUp()) return {};
  sqlite3* db = nullptr;
  if (sqlite3_open(dbFile.c_str(), &db) != SQLITE_OK) return {};
  bench::armPaintWatch(kPlainTitle, false);
  const long faults0 = bench::processPageFaults();
  const double cpu0 = bench::processCpu();
  const auto t0 = Clock::now();
  GdkPixbuf* folderIcon = plainIcon(0xe8b84aff);
  GdkPixbuf* fileIcon = plainIcon(0x8a8a8aff);

  // The tree: each box, its folders below it by path, then its Recovery item.
  GtkTreeStore* tree = gtk_tree_store_new(2, G_TYPE_STRING, GDK_TYPE_PIXBUF);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "select b.id, b.name, f.name, f.state from boxes b, files f where f.boxId = b.id and "
                     "f.perms & 16384 != 0 order by b.id, f.name", -1, &st, nullptr);
  std::vector<GtkTreeIter> parents;
  std::vector<GtkTreePath*> toOpen;
  GtkTreePath* shown = nullptr;
  int64_t box = -1;
  auto closeBox = [&] {
    if (box >= 0) gtk_tree_store_insert_with_values(tree, nullptr, &parents[0], -1, 0, "Recovery", 1, folderIcon, -1);
  };
  while (sqlite3_step(st) == SQLITE_ROW) {
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
    if (sqlite3_column_int64(st, 0) != box) {
      closeBox();
      box = sqlite3_column_int64(st, 0);
    }
    const size_t level = name.empty() ? 0 : static_cast<size_t>(std::count(name.begin(), name.end(), '/')) + 1;
    const std::string text = level == 0 ? reinterpret_cast<const char*>(sqlite3_column_text(st, 1))
                                        : name.substr(name.rfind('/') + 1);
    GtkTreeIter it;
    gtk_tree_store_insert_with_values(tree, &it, level ? &parents[level - 1] : nullptr, -1, 0, text.c_str(), 1,
                                      folderIcon, -1);
    parents.resize(level);
    parents.push_back(it);
    if (sqlite3_column_int64(st, 3) & 1) toOpen.push_back(gtk_tree_model_get_path(GTK_TREE_MODEL(tree), &it));
    if (box == kPaintShownBox && name == "docs") shown = gtk_tree_model_get_path(GTK_TREE_MODEL(tree), &it);
  }
  closeBox();
  sqlite3_finalize(st);

  // The list: the shown folder's files, by name.
  GtkListStore* list =
      gtk_list_store_new(6, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
  sqlite3_prepare_v2(db, "select f.name, f.state, v.size, v.modDate, v.state from files f left join versions v on "
                     "f.id = v.fileId and f.objectName = v.objectName where f.boxId = ? and f.perms & 16384 = 0 "
                     "and f.name like 'docs/%' order by f.name", -1, &st, nullptr);
  sqlite3_bind_int(st, 1, kPaintShownBox);
  while (sqlite3_step(st) == SQLITE_ROW) {
    const char* name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) + 5;
    const bool here = (sqlite3_column_int64(st, 1) & FILE_SUBSCRIBED) && (sqlite3_column_int64(st, 4) & VERSION_CACHED);
    const std::string size = FormatSize1024(static_cast<double>(sqlite3_column_int64(st, 2)));
    const bool published = sqlite3_column_int64(st, 4) & VERSION_PUBLISHED;
    gtk_list_store_insert_with_values(list, nullptr, -1, 0, fileIcon, 1, here ? "\u2714" : "", 2, name, 3,
                                      size.c_str(), 4, reinterpret_cast<const char*>(sqlite3_column_text(st, 3)), 5,
                                      published ? "\u2714" : "", -1);
  }
  sqlite3_finalize(st);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), kPlainTitle);
  gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(GTK_WINDOW(win), kPaintWidth, kPaintHeight);
  GtkWidget* paned = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
  GtkWidget* treeView = gtk_tree_view_new_with_model(GTK_TREE_MODEL(tree));
  GtkWidget* listView = gtk_tree_view_new_with_model(GTK_TREE_MODEL(list));
  plainTreeColumn(GTK_TREE_VIEW(treeView), kPaintTreeWidth - 20);
  const int widths[5] = {85, 170, 80, 150, 85};
  plainFileColumns(GTK_TREE_VIEW(listView), widths);
  for (GtkWidget* view : {treeView, listView}) gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(view), TRUE);
  for (GtkTreePath* p : toOpen) {
    gtk_tree_view_expand_row(GTK_TREE_VIEW(treeView), p, FALSE);
    gtk_tree_path_free(p);
  }
  if (shown) {
    gtk_tree_selection_select_path(gtk_tree_view_get_selection(GTK_TREE_VIEW(treeView)), shown);
    gtk_tree_path_free(shown);
  }
  int pane = 0;
  for (GtkWidget* view : {treeView, listView}) {
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(scroll), view);
    if (pane++ == 0)
      gtk_paned_pack1(GTK_PANED(paned), scroll, FALSE, FALSE);
    else
      gtk_paned_pack2(GTK_PANED(paned), scroll, TRUE, FALSE);
  }
  gtk_paned_set_position(GTK_PANED(paned), kPaintTreeWidth);
  gtk_container_add(GTK_CONTAINER(win), paned);
  gtk_widget_show_all(win);
  if (!paintedWhile([] { g_main_context_iteration(nullptr, TRUE); })) return {};
  const double cpu = bench::processCpu() - cpu0;
  const double faults = static_cast<double>(bench::processPageFaults() - faults0);
  const bench::PaintWatch& w = bench::paintWatch();
  sqlite3_close(db);
  return {bench::msBetween(t0, w.at), cpu, faults, bench::msBetween(t0, w.firstAt)};
}

struct Spread {
  double least = 0, median = 0, most = 0;
};

Spread spreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// One figure of every round's children: {least, median, most}.
Spread figureOf(const std::vector<PaintFigures>& runs, size_t i) {
  std::vector<double> v;
  for (const PaintFigures& r : runs) v.push_back(r[i]);
  return spreadOf(v);
}

int firstPaint(const std::string& dir, int rounds) {
  // The children's GTK and the window manager read no settings of the
  // user's: a home of their own, the same for both sides.
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) setenv(name, dir.c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
  if (vt::privateDisplay().empty()) return 1;
  setenv("DISPLAY", vt::privateDisplay().c_str(), 1);
  // A desktop without a notification area: the window shows at once, with
  // no tray to hand the program's icon to.
  vt::NoTray noTray;
  if (!noTray.gone()) {
    std::fprintf(stderr, "firstpaint: the tray host did not go away\n");
    return 1;
  }
  const bool tray = vt::trayPresent();
  const std::string dbFile = dir + "/vantoro.sqlite";
  // Made in a child of its own: the children below are forks of this
  // process, and a heap left full of the database's freed memory would make
  // each of them copy the pages it reuses, which a program's start never does.
  (void)inChild([&] {
    makePaintDatabase(dbFile);
    return std::vector<double>{};
  });

  // A first child of each side is not counted: it pages in the libraries,
  // the fonts and the database for both, and writes the font caches of the
  // fresh home. Then the sides take turns, each child cold alike: a fork of
  // this process, which has not started GTK.
  (void)inChild([&] { return paintPlain(dbFile); });
  (void)inChild([&] { return paintOurs(dbFile); });
  std::vector<PaintFigures> plain, ours;
  for (int r = 0; r < rounds; ++r) {
    PaintFigures p = inChild([&] { return paintPlain(dbFile); });
    PaintFigures o = inChild([&] { return paintOurs(dbFile); });
    if (p.size() != 4 || o.size() != 6) {
      std::printf("firstpaint: a side failed (%zu, %zu figures)\n", p.size(), o.size());
      return 1;
    }
    plain.push_back(p);
    ours.push_back(o);
  }
  const Spread o = figureOf(ours, 0), p = figureOf(plain, 0);
  std::printf("main window to its first frame, %d boxes x %d files, %d files listed; openbox, %s; %d cold children "
              "a side, least / median / most:\n",
              kPaintBoxes, kPaintFilesPerBox, kPaintListed, tray ? "A TRAY PRESENT" : "no tray", rounds);
  std::printf("  ours  (buildMainWindow, docs/ selected, loop turns to the frame with the list): %.0f / %.0f / %.0f ms, "
              "CPU %.3f s, %.0f page faults (medians)\n",
              o.least, o.median, o.most, figureOf(ours, 1).median, figureOf(ours, 2).median);
  std::printf("  plain (GtkWindow, GtkPaned of a GtkTreeView tree and a GtkTreeView list, the rows read with sqlite3): "
              "%.0f / %.0f / %.0f ms, CPU %.3f s, %.0f page faults (medians)\n",
              p.least, p.median, p.most, figureOf(plain, 1).median, figureOf(plain, 2).median);
  std::printf("  ratio %.2f (least), %.2f (median)  (target <= 1.5)\n", o.least / p.least, o.median / p.median);
  std::printf("  ours by stage (medians): build %.0f ms, list filled at %.0f ms, complete frame at %.0f ms; "
              "first frame of any content at %.0f ms (plain %.0f ms)\n",
              figureOf(ours, 4).median, figureOf(ours, 5).median, o.median, figureOf(ours, 3).median,
              figureOf(plain, 3).median);
  return 0;
}

void printPlan(const std::string& dbFile) {
  sqlite3* db = nullptr;
  sqlite3_open(dbFile.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::string sql = "explain query plan " + boxTrashStatement();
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

int main(int argc, char** argv) {
  const std::string dir = benchFolder("filelist-bench");
  if (dir.empty()) return 1;
  if (argc > 1 && std::string(argv[1]) == "firstpaint") {
    const int rc = firstPaint(dir, argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
    std::filesystem::remove_all(dir);
    return rc;
  }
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
