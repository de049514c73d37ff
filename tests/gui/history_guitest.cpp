// The activity history window beside the main window: opened and closed by
// the tool-bar button while the main window keeps working, its filters, the
// delayed free-text search, Return, the details of a clicked row, the grid
// laid over its place after a resize, and members' addresses shown safe.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/clock.h"
#include "core/dates.h"
#include "core/lang.h"
#include "core/showntext.h"
#include "gui/grid/grid.h"
#include "gui/history/history.h"
#include "gui/mainhome.h"

namespace historygui {

class HistoryWindow : public vt::MainWindowHome {
 protected:
  void SetUp() override {
    vt::MainWindowHome::SetUp();
    if (HasFatalFailure()) return;
    const int64_t box = addBox("Team", "uidteam");
    // A minute ago: listed under "Today" (unless the day began since).
    const std::string recent = std::to_string(unixMicros() - 60 * 1000000LL);
    Raw raw(dbFile());
    raw.exec("update boxes set microTime = " + recent);
    raw.exec("update users set microTime = " + recent);
    raw.exec("insert into users (microTime, boxId, roleId, email, name) values (" + recent + ", " +
             std::to_string(box) + ", 3, 'bob@example.com', 'Bob')");
  }
  void TearDown() override {
    closeHistoryWindow();
    vt::MainWindowHome::TearDown();
  }
  HistoryWindowState& h() { return historyWindowState(); }
  // Item `index` of a combo box's popup on screen; null while none shows.
  static GtkWidget* comboPopupItem(int64_t index) {
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l && !found; l = l->next) {
      GtkWidget* menu = gtk_bin_get_child(GTK_BIN(l->data));
      if (!gtk_widget_get_mapped(GTK_WIDGET(l->data)) || !GTK_IS_MENU(menu)) continue;
      GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
      if (GList* at = g_list_nth(items, static_cast<guint>(index)))
        if (gtk_widget_get_mapped(GTK_WIDGET(at->data))) found = GTK_WIDGET(at->data);
      g_list_free(items);
    }
    g_list_free(tops);
    return found;
  }
  // Whether the day is old enough for the fixture's rows to count as today's.
  static bool rowsAreToday() { return (UTCToLocal(0) % 86400) > 180; }
  // On screen, the grid's canvas shows the grid's own background at its
  // far corner (nothing there is left unpainted, which shows black).
  bool gridPaintedToItsCorner() {
    (void)turnsUntil([] { return false; }, 300);
    gridInstance* g = h().grid;
    int x = 0, y = 0;
    if (!g || !vt::widgetPoint(widgetHandle(g->canvas), 1, 1, &x, &y)) return false;
    const Colour seen = vt::screenPoint(x - 3, y - 3) & 0xffffff;
    const Colour back = g->backColour & 0xffffff;
    EXPECT_EQ(seen, back) << "at " << x - 3 << "," << y - 3;
    return seen == back;
  }
  // What the user sees of the window: where the desktop shows it, its grid
  // painted to its corner and its three buttons drawn.
  void expectSeenWhole(const char* when) {
    EXPECT_TRUE(gridPaintedToItsCorner()) << when;
    EXPECT_EQ(vt::screenStateOf(h().window), "normal viewable") << when;
    for (int64_t button : {h().butRefresh, h().butExport, h().butClose})
      EXPECT_GT(vt::drawnAcross(button), 10) << when << ": button " << button << " not drawn";
  }
  bool clickGridRow(int64_t index) {
    gridInstance* g = h().grid;
    if (!g || index >= static_cast<int64_t>(g->rows.size())) return false;
    int x = 0, y = 0;
    if (!vt::widgetPoint(widgetHandle(g->canvas), 0, 0, &x, &y)) return false;
    return vt::xtestClick(x + 60, y + static_cast<int>(g->rows[static_cast<size_t>(index)]->y + g->rowHeight / 2), 1);
  }
};

TEST_F(HistoryWindow, ButtonTogglesTheModelessWindowWhichRemembersTheLastView) {
  build();
  ASSERT_FALSE(imgButtonIsDisabled(mw().butHistory));
  ASSERT_TRUE(vt::clickWidget(mw().butHistory));
  ASSERT_TRUE(turnsUntil([&] { return mw().historyWindow != 0; }));
  // It opens as it is: neither minimised nor maximised.
  EXPECT_EQ(vt::screenStateOf(h().window), "normal viewable");
  ASSERT_TRUE(vt::shown(h().window));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(windowHandle(h().window))), "Activity history");
  EXPECT_EQ(widgetState(h().cboByDate), 0) << "Today the first time";
  EXPECT_EQ(h().lastSince, activitySinceUTC(activitySinceLocal(0, 0)));
  EXPECT_EQ(widgetText(h().cboByBox), appText(360));
  if (rowsAreToday()) {
    ASSERT_NE(h().grid, nullptr);
    EXPECT_EQ(h().grid->rows.size(), 3u);  // the box and its two members
  }

  // The grid lies on the list's place, also after a resize.
  (void)turnsUntil([] { return false; }, 300);
  auto onPlace = [&] {
    int64_t x = 0, y = 0;
    gridInstance* g = h().grid;
    return g && widgetPlace(h().lstActivity, &x, &y) && g->x == x && g->y == y &&
           g->width == widgetWidth(h().lstActivity) && g->height == widgetHeight(h().lstActivity) &&
           widgetWidth(g->canvas) == g->width - 20 && widgetHeight(g->canvas) == g->height - 20;
  };
  EXPECT_TRUE(turnsUntil(onPlace, 2000));
  expectSeenWhole("opened");
  const int64_t before = h().grid->width;
  resizeWindow(h().window, -1, -1, windowWidth(h().window) + 150, windowHeight(h().window) + 80);
  EXPECT_TRUE(turnsUntil([&] { return h().grid->width > before && onPlace(); }, 5000));
  expectSeenWhole("after a resize");

  // The main window takes clicks meanwhile: its button closes the window.
  ASSERT_TRUE(vt::clickWidget(mw().butHistory));
  ASSERT_TRUE(turnsUntil([&] { return mw().historyWindow == 0; }));
  const int64_t closedAt = mw().lastHistoryView;
  EXPECT_NEAR(static_cast<double>(closedAt), static_cast<double>(microNow()), 5e6);

  // Opened again: since last viewed, from the close.
  ASSERT_TRUE(vt::clickWidget(mw().butHistory));
  ASSERT_TRUE(turnsUntil([&] { return mw().historyWindow != 0; }));
  EXPECT_EQ(widgetState(h().cboByDate), 5);
  EXPECT_EQ(h().lastSince, activitySinceUTC(closedAt));
  EXPECT_TRUE(h().grid->rows.empty());
  // Return searches the same span: the last view, not the present.
  const int64_t runs = h().searches;
  ASSERT_TRUE(vt::clickWidget(h().strDetails));
  (void)turnsUntil([] { return false; }, 100);
  ASSERT_TRUE(vt::xtestKey("Return"));
  ASSERT_TRUE(turnsUntil([&] { return h().searches > runs; }, 2000));
  EXPECT_EQ(h().lastSince, activitySinceUTC(closedAt));

  // Its own close button.
  ASSERT_TRUE(vt::shown(h().window));
  EXPECT_TRUE(turnsUntil(onPlace, 2000));
  ASSERT_TRUE(vt::clickWidget(h().butClose));
  ASSERT_TRUE(turnsUntil([&] { return mw().historyWindow == 0; }));
}

TEST_F(HistoryWindow, FiltersSearchDelayReturnFocusAndDetails) {
  build();
  // A box id that is not in the list leaves "all boxes".
  ASSERT_EQ(wActivityHistory(mw().window, 9999, 0, "", 0), 0);
  ASSERT_TRUE(vt::shown(h().window));
  EXPECT_EQ(widgetState(h().cboByBox), 0);
  EXPECT_EQ(countWidgetItems(h().cboByBox), 2);
  EXPECT_EQ(countWidgetItems(h().cboByUser), 3);
  (void)turnsUntil([] { return false; }, 300);
  EXPECT_TRUE(gtk_widget_is_focus(widgetHandle(h().grid->canvas))) << "an empty search leaves the list focused";

  // The kind filter's masks reach the query.
  for (auto [index, mask] : {std::pair<int64_t, int64_t>{1, 0xC00028F}, {2, 0x2000570}, {0, 0}}) {
    setWidgetState(h().cboByType, index);
    const int64_t runs = h().searches;
    ASSERT_TRUE(vt::clickWidget(h().butRefresh));
    ASSERT_TRUE(turnsUntil([&] { return h().searches > runs; }));
    EXPECT_EQ(h().lastMask, mask) << index;
  }

  // Three keystrokes: one search, 1500 ms after the last, with no other input.
  setWidgetFocus(h().strBySubject);
  (void)turnsUntil([] { return false; }, 100);
  const int64_t runs = h().searches;
  ASSERT_TRUE(vt::xtestType("Tea"));
  const auto typed = std::chrono::steady_clock::now();
  ASSERT_TRUE(turnsUntil([&] { return h().searches > runs; }, 6000));
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - typed).count();
  EXPECT_GE(waited, 1300);
  (void)turnsUntil([] { return false; }, 400);
  EXPECT_EQ(h().searches, runs + 1);
  EXPECT_EQ(h().lastSubject, "Tea");
  EXPECT_TRUE(gtk_widget_is_focus(widgetHandle(h().strBySubject))) << "a search text keeps the field focused";

  // Return searches at once, and every fill clears the notices.
  mw().recentNotices.push_back(RecentNotice{"something", 1, microNow()});
  setWidgetText(h().strBySubject, "");
  const int64_t beforeReturn = h().searches;
  ASSERT_TRUE(vt::xtestKey("Return"));
  ASSERT_TRUE(turnsUntil([&] { return h().searches > beforeReturn; }, 1000));
  EXPECT_TRUE(mw().recentNotices.empty());
  EXPECT_EQ(h().lastSubject, "");

  // A clicked row shows its details.
  if (rowsAreToday()) {
    ASSERT_FALSE(h().grid->rows.empty());
    (void)turnsUntil([] { return false; }, 200);
    ASSERT_TRUE(clickGridRow(0));
    ASSERT_TRUE(turnsUntil([&] { return !widgetText(h().strDetails).empty(); }));
    EXPECT_EQ(widgetText(h().strDetails).rfind("Action: New vantoro\nDetail / Information: Team\n", 0), 0u)
        << widgetText(h().strDetails);
  }
}

// A person types on after the delayed search has run: the search gives the
// field the keyboard back with the caret where it stood and nothing selected,
// so the next keys add to the text rather than replace it.
TEST_F(HistoryWindow, TypingOnAfterTheDelayedSearchKeepsTheText) {
  build();
  ASSERT_EQ(wActivityHistory(mw().window, 0, 0, "", 0), 0);
  ASSERT_TRUE(vt::shown(h().window));
  (void)turnsUntil([] { return false; }, 300);
  ASSERT_TRUE(vt::clickToType(h().strBySubject));
  auto typeSlowly = [&](const std::string& keys) {
    for (char c : keys) {
      ASSERT_TRUE(vt::xtestType(std::string(1, c)));
      (void)turnsUntil([] { return false; }, 150);
    }
  };
  const int64_t runs = h().searches;
  typeSlowly("Activ");
  ASSERT_TRUE(turnsUntil([&] { return h().searches > runs; }, 6000));
  EXPECT_EQ(h().lastSubject, "Activ");
  (void)turnsUntil([] { return false; }, 200);
  GtkEditable* field = GTK_EDITABLE(widgetHandle(h().strBySubject));
  gint from = 0, to = 0;
  EXPECT_FALSE(gtk_editable_get_selection_bounds(field, &from, &to)) << from << ".." << to << " selected";
  EXPECT_EQ(gtk_editable_get_position(field), 5);
  EXPECT_TRUE(gtk_widget_is_focus(widgetHandle(h().strBySubject)));

  const int64_t again = h().searches;
  typeSlowly("ed");
  EXPECT_TRUE(turnsUntil([&] { return widgetText(h().strBySubject) == "Actived"; }, 3000));
  EXPECT_EQ(widgetText(h().strBySubject), "Actived");
  ASSERT_TRUE(turnsUntil([&] { return h().searches > again; }, 6000));
  EXPECT_EQ(h().lastSubject, "Actived");
}

// Two members' addresses: one of ten thousand characters, one whose
// override would make it read as another member's.
TEST_F(HistoryWindow, OutsideAddressesShowAsTheyAreAndKeepTheWindowOnTheScreen) {
  const std::string address = std::string(9988, 'a') + "@example.com";
  const std::string spoof = "mallory\u202Emoc.elpmaxe@bob";
  const std::string recent = std::to_string(unixMicros() - 60 * 1000000LL);
  for (const std::string& email : {address, spoof})
    Raw(dbFile()).exec("insert into users (microTime, boxId, roleId, email, name) values (" + recent + ", 1, 3, '" +
                       email + "', 'Someone')");
  build();
  ASSERT_EQ(wActivityHistory(mw().window, 0, 0, "", 0), 0);
  ASSERT_TRUE(vt::shown(h().window));
  (void)turnsUntil([] { return false; }, 500);
  int64_t screenW = 0, screenH = 0;
  ASSERT_TRUE(desktopSize(&screenW, &screenH));
  EXPECT_LE(windowWidth(h().window), screenW);
  EXPECT_GE(windowX(h().window), 0);
  EXPECT_LE(windowX(h().window) + windowWidth(h().window), screenW);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(windowHandle(h().window))), "Activity history");
  EXPECT_EQ(vt::screenStateOf(h().window), "normal viewable");

  // The member filter lists both, safe and short, in its popup too; the
  // one clicked there filters by the address as it is stored.
  auto choose = [&](int64_t item) {
    ASSERT_TRUE(vt::clickWidget(h().cboByUser));
    GtkWidget* entry = nullptr;
    ASSERT_TRUE(turnsUntil([&] { return (entry = comboPopupItem(item)) != nullptr; }, 3000));
    EXPECT_LE(gtk_widget_get_allocated_width(gtk_widget_get_toplevel(entry)), screenW);
    int x = 0, y = 0;
    ASSERT_TRUE(vt::widgetPoint(entry, 0.5, 0.5, &x, &y));
    const int64_t runs = h().searches;
    ASSERT_TRUE(vt::xtestClick(x, y, 1));
    ASSERT_TRUE(turnsUntil([&] { return h().searches > runs; }));
  };
  for (const std::string& email : {address, spoof}) {
    int64_t item = -1;
    for (int64_t i = 0; i < countWidgetItems(h().cboByUser); ++i)
      if (widgetItemText(h().cboByUser, i) == email) item = i;
    ASSERT_GT(item, 0);
    choose(item);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(h().lastMember, email);
    EXPECT_EQ(vt::shownComboText(h().cboByUser), shownName(email, kShownItemChars));
  }
  EXPECT_EQ(vt::shownComboText(h().cboByUser), "mallory<U+202E>moc.elpmaxe@bob");
  EXPECT_LE(windowWidth(h().window), screenW);

  // Listed, the long address takes a column of a bounded width.
  choose(0);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(h().lastMember, "");
  if (rowsAreToday()) {
    ASSERT_EQ(h().grid->rows.size(), 5u);
    EXPECT_GT(h().grid->columns[3].width, 0);
    EXPECT_LT(h().grid->columns[3].width, screenW / 2);
  }
  EXPECT_LE(windowWidth(h().window), screenW);
}

}  // namespace historygui
