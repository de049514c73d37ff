// The grid list and the activity history against plain GTK, on a private X
// server (Xvfb), one run; each side in a child process of its own.
//
//   wheel:  one wheel step over 100,000 five-column rows until the canvas
//           has painted the frame, against a GtkTreeView (fixed height mode)
//           over a GtkListStore of the same rows moved one row by its
//           adjustment and drawn with gtk_widget_draw at the same size.
//   bar:    one vertical scroll-bar step, the same way.
//   filter: one keystroke of a filter text to the painted frame, against
//           gtk_tree_model_filter_refilter with a case-folding substring
//           function plus the draw.
//   search: activityFillEvents over 100,000 history entries to the grid's
//           first frame, against the events query of the same rows by
//           sqlite3_exec into a GtkListStore drawn once; getEvents' share of
//           our time is reported.
//
// Needs Xvfb. Run from the build tree: bench_grid_bench.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "box/history.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "gui/grid/grid.h"
#include "gui/guistate.h"
#include "gui/history/history.h"
#include "gui/toolkit/toolkit.h"
#include "guibench.h"

namespace {

using namespace guibench;

// Both grid children build their rows from kRows and cellOf, so the two lists hold the same text.
// makeHistory uses kRows too, for the number of events and for how far back the first one lies.
constexpr int kRows = 100000;
constexpr int kSteps = 40;
constexpr int kWidth = 900, kHeight = 460;
// One average covers all six keys, so it mixes filters that leave few rows with ones that leave
// many.
const char* const kKeys[] = {"7", "77", "777", "77", "7", ""};

std::string cellOf(int row, int column) {
  switch (column) {
    case 0: return "New File";
    case 1: return "2026-01-01 10:" + std::to_string(row % 60) + ":00";
    case 2: return "report " + std::to_string(row) + ".txt";
    case 3: return "member" + std::to_string(row % 50) + "@example.com";
    default: return "Box " + std::to_string(row % 20);
  }
}

// ---- the grid ---------------------------------------------------------------------

void drawPlain(GtkWidget* view);

// Returns four averages in ms: wheel, bar, filter, and wheel to GTK's own frame. main takes
// exactly four figures as success, so an added or dropped figure must be changed there too; an
// empty vector means GTK did not start.
std::vector<double> gridOurs() {
  if (!gtkUp()) return {};
  (void)loadAppLanguage("en");
  int64_t win = openWindow(TK_AUTO, 20, 20, kWidth + 20, kHeight + 20, "grid", WF_SYSMENU | WF_TITLEBAR);
  useWidgetWindow(win);
  gridInstance* grid = gridCreate(10, 10, kWidth, kHeight, GRID_FILTER);
  for (int r = 0; r < kRows; ++r) {
    // A row goes in as one string, its five cells joined by tabs, so a cell must not contain a tab
    // itself.
    std::string text = cellOf(r, 0);
    for (int c = 1; c < 5; ++c) text += "\t" + cellOf(r, c);
    (void)gridAddRow(grid, nullptr, text, 0, "");
  }
  // The index is not checked: five columns must exist by now, which is why the titles come after
  // the rows.
  for (int c = 0; c < 5; ++c) grid->columns[static_cast<size_t>(c)].title = "Column " + std::to_string(c);
  settle(300);
  GtkWidget* canvas = widgetHandle(grid->canvas);
  (void)gridRedraw(grid);
  // The first frame is awaited before the clock starts, so one-time costs of showing the list stay
  // out of the wheel figure.
  waitDrawn(canvas);

  // Each step as the plain side does it: the input, then the canvas drawn
  // with gtk_widget_draw at its size. The frame GTK paints on its own clock
  // is timed once more apart.
  auto t0 = Clock::now();
  for (int i = 0; i < kSteps; ++i) {
    (void)gridMouseInput(grid, WT_MOUSE_WHEEL, 100, 100, 0, -1);
    drawPlain(canvas);
  }
  const double wheelMs = msSince(t0) / kSteps;

  t0 = Clock::now();
  // The target is a row position, one past the current top: with an offset of 800 and rows 20 high
  // it is 41. The loop goes on from where the wheel steps left the list.
  for (int i = 0; i < kSteps; ++i) {
    (void)gridScrollInput(grid, true, grid->vOffset / grid->rowHeight + 1, WT_CHANGE);
    drawPlain(canvas);
  }
  const double barMs = msSince(t0) / kSteps;

  t0 = Clock::now();
  for (const char* key : kKeys) {
    (void)gridApplyFilter(grid, key);
    drawPlain(canvas);
  }
  const double filterMs = msSince(t0) / static_cast<double>(std::size(kKeys));

  // The wheel turns the other way here. waitDrawn queues a draw itself and returns once the draw
  // signal has come, so this figure includes the wait for GTK's frame clock and is printed without
  // a ratio.
  t0 = Clock::now();
  for (int i = 0; i < kSteps; ++i) {
    (void)gridMouseInput(grid, WT_MOUSE_WHEEL, 100, 100, 0, 1);
    waitDrawn(canvas);
  }
  const double paintedMs = msSince(t0) / kSteps;
  (void)gridFree(grid);
  closeWindow(win);
  return {wheelMs, barMs, filterMs, paintedMs};
}

// What gridPlain and plainVisible share: the filter function gets a pointer to this, so the struct
// must outlive the filter model and `text` must be set before each refilter.
struct PlainList {
  GtkWidget* view = nullptr;
  GtkAdjustment* adj = nullptr;
  GtkTreeModel* filter = nullptr;
  std::string text;  // the filter text, case-folded
  double rowHeight = 0;
};

// Joins the five cells with spaces, folds the case and looks for the filter text in the result, so
// a match may run across two cells. For key "77", row 77 stays because of "report 77.txt".
gboolean plainVisible(GtkTreeModel* model, GtkTreeIter* it, gpointer data) {
  auto* p = static_cast<PlainList*>(data);
  // Without a filter text the row is accepted before any cell is read, so the refilter for the
  // empty key costs far less per row.
  if (p->text.empty()) return TRUE;
  std::string all;
  for (int c = 0; c < 5; ++c) {
    gchar* s = nullptr;
    // gtk_tree_model_get hands out a newly allocated copy of the string, which must be freed for
    // every cell.
    gtk_tree_model_get(model, it, c, &s, -1);
    if (c) all += ' ';
    all += s ? s : "";
    g_free(s);
  }
  gchar* folded = g_utf8_casefold(all.c_str(), -1);
  const bool found = strstr(folded, p->text.c_str()) != nullptr;
  g_free(folded);
  return found;
}

// Draws the widget as it now stands into an image of the grid's canvas size,
// after GTK's pending layout (a moved or refiltered view needs it first).
void drawPlain(GtkWidget* view) {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  // 880 by 440 for either side, so both are painted into an image of the same size.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth - 20, kHeight - 20);
  cairo_t* cr = cairo_create(surface);
  // Paints at once, without waiting for the frame clock, so the time measured is work and not idle
  // waiting.
  gtk_widget_draw(view, cr);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

GtkListStore* plainStore(int rows) {
  GtkListStore* store = gtk_list_store_new(5, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
  // Position -1 appends. The store copies the strings, so the temporaries from cellOf need to live
  // only until the call returns.
  for (int r = 0; r < rows; ++r)
    gtk_list_store_insert_with_values(store, nullptr, -1, 0, cellOf(r, 0).c_str(), 1, cellOf(r, 1).c_str(), 2,
                                      cellOf(r, 2).c_str(), 3, cellOf(r, 3).c_str(), 4, cellOf(r, 4).c_str(), -1);
  return store;
}

GtkWidget* plainView(GtkTreeModel* model, GtkAdjustment** adj) {
  GtkWidget* view = plainViewWindow(kWidth, kHeight, [](GtkTreeView* v) {
    for (int c = 0; c < 5; ++c) {
      GtkTreeViewColumn* col =
          gtk_tree_view_column_new_with_attributes("Column", gtk_cell_renderer_text_new(), "text", c, nullptr);
      // Fixed height mode, which plainViewWindow turns on after this callback, requires every
      // column to have fixed sizing.
      gtk_tree_view_column_set_sizing(col, GTK_TREE_VIEW_COLUMN_FIXED);
      gtk_tree_view_column_set_fixed_width(col, 170);
      gtk_tree_view_append_column(v, col);
    }
  });
  // The model is attached once the window is up; settling then lets the view lay out its rows
  // before a caller measures or scrolls it.
  gtk_tree_view_set_model(GTK_TREE_VIEW(view), model);
  settle(300);
  *adj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
  return view;
}

// Takes the first row's background area, which includes the spacing between rows, as the distance
// of one scroll step. The view must have been laid out; 20 stands in when no height is known.
double plainRowHeight(GtkWidget* view) {
  GdkRectangle r{};
  GtkTreePath* path = gtk_tree_path_new_first();
  gtk_tree_view_get_background_area(GTK_TREE_VIEW(view), path, nullptr, &r);
  gtk_tree_path_free(path);
  return r.height > 0 ? r.height : 20;
}

std::vector<double> gridPlain() {
  if (!gtkUp()) return {};
  // Static because the filter keeps a pointer to it and the view still exists when this function
  // returns.
  static PlainList p;
  GtkListStore* store = plainStore(kRows);
  p.filter = gtk_tree_model_filter_new(GTK_TREE_MODEL(store), nullptr);
  gtk_tree_model_filter_set_visible_func(GTK_TREE_MODEL_FILTER(p.filter), plainVisible, &p, nullptr);
  p.view = plainView(p.filter, &p.adj);
  // An untimed draw, the counterpart of the awaited first frame in gridOurs.
  drawPlain(p.view);
  p.rowHeight = plainRowHeight(p.view);

  auto t0 = Clock::now();
  for (int i = 0; i < kSteps; ++i) {
    // The adjustment limits the value to its range, so a step at the end of the list would not
    // move the view.
    gtk_adjustment_set_value(p.adj, gtk_adjustment_get_value(p.adj) + p.rowHeight);
    drawPlain(p.view);
  }
  const double stepMs = msSince(t0) / kSteps;

  t0 = Clock::now();
  for (const char* key : kKeys) {
    gchar* folded = g_utf8_casefold(key, -1);
    // plainVisible folds the cells with the same function, so key and cells are compared in the
    // same form.
    p.text = folded;
    g_free(folded);
    gtk_tree_model_filter_refilter(GTK_TREE_MODEL_FILTER(p.filter));
    drawPlain(p.view);
  }
  const double filterMs = msSince(t0) / static_cast<double>(std::size(kKeys));
  return {stepMs, filterMs};
}

// ---- the history search -------------------------------------------------------------

constexpr int kFiles = 1000;

// Needs the tables to exist already: benchFolder has created them at this path. All inserts share
// one transaction, which spares a commit per row.
void makeHistory(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  exec(db, "begin");
  // The one box and the one user both get id 1, which each event below names, so the joins in
  // searchPlain find them.
  exec(db, "insert into boxes (id, providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
           "accessCode, state, microTime) values (1, 'https://p.test/', 7, 'u', 'Team', '', 'obj', 'KEY', "
           "'ann@example.com', '0123456789abcdef', 0, 1)");
  exec(db, "insert into users (id, microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (1, 1, 1, 1, "
           "500, 5, 'ann@example.com', 'Ann', '')");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "insert into files (id, microTime, boxId, name, perms) values (?, 1, 1, ?, 420)", -1, &st,
                     nullptr);
  for (int f = 1; f <= kFiles; ++f) {
    sqlite3_bind_int(st, 1, f);
    const std::string name = "docs/report " + std::to_string(f) + ".txt";
    // SQLITE_TRANSIENT makes SQLite copy the name, which is destroyed at the end of each pass.
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // Deletions a day old and older, one second apart.
  const int64_t start = (unixSeconds() - 86400 - kRows) * 1000000LL;
  sqlite3_prepare_v2(db, "insert into events (microTime, boxId, type, userId, subjectId, detail1, detail2) values "
                         "(?, 1, 1, 1, ?, '', '')", -1, &st, nullptr);
  for (int i = 0; i < kRows; ++i) {
    // The LL keeps the product in 64 bits; in 32 it would overflow from i = 2148. The last event
    // lies 86,401 seconds back and the first 186,400, a little over two days, so a 90-day window
    // holds them all.
    sqlite3_bind_int64(st, 1, start + i * 1000000LL);
    // Runs through file ids 1 to 1000 and starts again: i = 999 gives 1000 and i = 1000 gives 1,
    // so each file has 100 events.
    sqlite3_bind_int(st, 2, i % kFiles + 1);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  exec(db, "commit");
  sqlite3_close(db);
}

// Returns the whole fill with its drawing, then getEvents, the row count, the filling of the grid
// and a redraw. The parts are run again after the whole has been timed, so they need not add up to
// it. The database is opened first, as the window reads from it.
std::vector<double> searchOurs(const std::string& dbFile) {
  openProgramDb(dbFile);
  if (!gtkUp()) return {};
  guiState().windowFontName = "FreeSans";
  guiState().windowFontSize = 10;
  if (wActivityHistory(0, 0, 0, "", 0) != 0) return {};
  HistoryWindowState& h = historyWindowState();
  settle(300);
  setWidgetState(h.cboByDate, 4);  // the last 90 days: every entry
  GtkWidget* canvas = widgetHandle(h.grid->canvas);
  auto t0 = Clock::now();
  (void)activityFillEvents(0);
  drawPlain(canvas);
  const double fillMs = msSince(t0);
  const size_t rows = h.grid->rows.size();
  // A list of its own, so the window's h.events stays as the fill left it for activityFillGrid
  // below. h.lastSince is read after that fill, to ask for the same period.
  std::vector<historyEntry> list;
  t0 = Clock::now();
  (void)getEvents(list, h.lastSince, 0, 0, "", "");
  const double queryMs = msSince(t0);
  t0 = Clock::now();
  (void)activityFillGrid(h.events);
  const double rowsMs = msSince(t0);
  t0 = Clock::now();
  (void)gridRedraw(h.grid);
  const double redrawMs = msSince(t0);
  closeHistoryWindow();
  return {fillMs, queryMs, static_cast<double>(rows), rowsMs, redrawMs};
}

std::vector<double> searchPlain(const std::string& dbFile) {
  if (!gtkUp()) return {};
  sqlite3* db = nullptr;
  sqlite3_open(dbFile.c_str(), &db);
  GtkListStore* store = gtk_list_store_new(5, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
  GtkAdjustment* adj = nullptr;
  GtkWidget* view = plainView(GTK_TREE_MODEL(store), &adj);
  // Ninety days back in microseconds, the unit of microTime, to match the period chosen in
  // searchOurs.
  const int64_t since = (unixSeconds() - 90 * 86400LL) * 1000000;
  const std::string sql =
      "select e.microTime, b.name, u.email, e.type, f.name, f.perms, e.detail1, e.detail2, e.state from events e "
      "left join users u on e.userId = u.id left join files f on e.subjectId = f.id join boxes b on e.boxId = b.id "
      "where e.microTime > " + std::to_string(since) + " order by e.microTime";
  auto t0 = Clock::now();
  g_object_ref(store);
  // With the model off the view, the inserts do not make the view update row by row. The reference
  // taken above is given back once the model is attached again.
  gtk_tree_view_set_model(GTK_TREE_VIEW(view), nullptr);
  char* err = nullptr;
  sqlite3_exec(db, sql.c_str(),
               [](void* data, int, char** values, char**) -> int {
                 auto* s = static_cast<GtkListStore*>(data);
                 // values follows the order of the select: 0 time, 1 box, 2 email, 4 file name.
                 // Email and file name come from left joins and may be null. The callback must
                 // return 0, as another value stops the query.
                 gtk_list_store_insert_with_values(s, nullptr, -1, 0, "File Deleted", 1, values[0], 2,
                                                   values[4] ? values[4] : "", 3, values[2] ? values[2] : "", 4,
                                                   values[1], -1);
                 return 0;
               },
               store, &err);
  sqlite3_free(err);
  gtk_tree_view_set_model(GTK_TREE_VIEW(view), GTK_TREE_MODEL(store));
  g_object_unref(store);
  drawPlain(view);
  const double ms = msSince(t0);
  const double rows = gtk_tree_model_iter_n_children(GTK_TREE_MODEL(store), nullptr);
  sqlite3_close(db);
  return {ms, rows};
}

}  // namespace

int main() {
  const std::string dir = benchFolder("grid-bench");
  if (dir.empty()) return 1;

  // inChild waits for its child to end, so the sides run one after the other and do not compete
  // for the processor.
  std::vector<double> plain = inChild(gridPlain);
  std::vector<double> ours = inChild(gridOurs);
  if (plain.size() == 2 && ours.size() == 4) {
    std::printf("wheel step over %d rows, drawn with gtk_widget_draw: grid %.2f ms, GtkTreeView %.2f ms, ratio %.2f\n", kRows,
                ours[0], plain[0], ours[0] / plain[0]);
    // The tree view has no separate bar figure: its step moves the adjustment, so plain[0] serves
    // for the wheel and the bar alike.
    std::printf("scroll-bar step: grid %.2f ms, GtkTreeView %.2f ms, ratio %.2f\n", ours[1], plain[0],
                ours[1] / plain[0]);
    std::printf("filter keystroke: grid %.2f ms, GtkTreeModelFilter refilter %.2f ms, ratio %.2f\n", ours[2],
                plain[1], ours[2] / plain[1]);
    std::printf("wheel step to the frame GTK paints on its own clock: grid %.2f ms\n", ours[3]);
  } else {
    std::printf("grid: a side failed (%zu, %zu figures)\n", ours.size(), plain.size());
  }

  // Must be the file name benchFolder uses, or the inserts would go to a database without tables.
  const std::string dbFile = dir + "/vantoro.sqlite";
  // Runs in the parent and closes its connection before the forks, since an open SQLite connection
  // must not be carried into a child.
  makeHistory(dbFile);
  std::vector<double> searchP = inChild([&] { return searchPlain(dbFile); });
  std::vector<double> searchO = inChild([&] { return searchOurs(dbFile); });
  if (searchP.size() == 2 && searchO.size() == 5) {
    // The percentage is getEvents' time over the whole: 300 ms of 1,000 ms prints 30%.
    std::printf("history search of %.0f entries to the first frame: window %.0f ms (getEvents %.0f ms, %.0f%%; "
                "rows into the grid %.0f ms; a drawing %.0f ms), sqlite3_exec into a GtkListStore %.0f ms "
                "(%.0f rows), ratio %.2f\n",
                searchO[2], searchO[0], searchO[1], 100 * searchO[1] / searchO[0], searchO[3], searchO[4], searchP[0],
                searchP[1], searchO[0] / searchP[0]);
  } else {
    std::printf("search: a side failed (%zu, %zu figures)\n", searchO.size(), searchP.size());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
