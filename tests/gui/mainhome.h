// A main window over a real database on the private X server: the settings
// it reads, an application-event queue, and everything taken down again.
#pragma once
#include <algorithm>
#include <chrono>
#include <vector>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "app/update/updatetesting.h"
#include "box/box_fixture.h"
#include "core/appevents.h"
#include "core/queue.h"
#include "gui/guimain.h"
#include "gui/guitest.h"
#include "gui/imgbutton.h"
#include "gui/mainwindow.h"

namespace vt {

// The screen point in the middle of row `index` of a list or tree widget
// (rows counted in display order, children after their parent).
inline bool listRowPoint(int64_t widget, int64_t index, int* x, int* y) {
  GtkTreeView* view = GTK_TREE_VIEW(widgetHandle(widget));
  GtkTreeModel* model = gtk_tree_view_get_model(view);
  GtkTreeIter it;
  int64_t i = 0;
  bool found = false;
  std::function<void(GtkTreeIter*)> walk = [&](GtkTreeIter* parent) {
    GtkTreeIter c;
    if (!gtk_tree_model_iter_children(model, &c, parent)) return;
    do {
      if (found) return;
      if (i++ == index) {
        it = c;
        found = true;
        return;
      }
      walk(&c);
    } while (gtk_tree_model_iter_next(model, &c));
  };
  walk(nullptr);
  if (!found) return false;
  GtkTreePath* path = gtk_tree_model_get_path(model, &it);
  GdkRectangle r{};
  gtk_tree_view_get_cell_area(view, path, gtk_tree_view_get_column(view, 0), &r);
  gtk_tree_path_free(path);
  int wx = 0, wy = 0;
  gtk_tree_view_convert_bin_window_to_widget_coords(view, r.x + r.width / 2, r.y + r.height / 2, &wx, &wy);
  int ox = 0, oy = 0;
  if (!widgetPoint(GTK_WIDGET(view), 0, 0, &ox, &oy)) return false;
  *x = ox + wx;
  *y = oy + wy;
  return r.height > 0;
}

// The menu item labelled `text` in a popup menu on screen; null when none shows.
inline GtkWidget* shownPopupItem(const std::string& text) {
  GtkWidget* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l && !found; l = l->next) {
    if (!gtk_widget_get_mapped(GTK_WIDGET(l->data)) || !GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(l->data)))) continue;
    found = widgetBelow(GTK_WIDGET(l->data), [&](GtkWidget* w) {
      const char* label = GTK_IS_MENU_ITEM(w) ? gtk_menu_item_get_label(GTK_MENU_ITEM(w)) : nullptr;
      return label && text == label;
    });
  }
  g_list_free(tops);
  return found;
}

// A popup menu on screen that shows this item text.
inline bool popupShows(const std::string& text) {
  bool seen = false;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    if (!gtk_widget_get_mapped(GTK_WIDGET(l->data))) continue;
    std::vector<std::string> labels;
    labelsBelow(GTK_WIDGET(l->data), &labels);
    if (GTK_IS_MENU(gtk_bin_get_child(GTK_BIN(l->data))) &&
        std::find(labels.begin(), labels.end(), text) != labels.end())
      seen = true;
  }
  g_list_free(tops);
  return seen;
}

// Over any home fixture: the box model's (a scripted provider) or the
// protocol's (the provider stand-in).
template <class Home>
class MainWindowOver : public Home {
 protected:
  void SetUp() override {
    Home::SetUp();
    ASSERT_TRUE(guiUp());
    ASSERT_TRUE(guiStart());
    appState.quitFlag = false;
    appState.appEventQueue = queueNew(0, aevFreeQueued);
    guiState().mainWindow.reset();
    appState.startedMinimized = false;
    guiState().windowFontName = "FreeSans";
    guiState().windowFontSize = 10;
    {
      std::lock_guard<std::mutex> lock(appState.textMutex);
      appState.statusText.clear();
    }
    for (auto [key, value] : {std::pair{"winMainX", "40"}, {"winMainY", "60"}, {"winMainW", "870"},
                              {"winMainH", "500"}, {"winMainSplitterPos", "250"}, {"CloseButtonMinimizes", "1"}})
      setSetting(key, value);
    // An update check the window starts reaches no server and stores nothing:
    // its fetch is never run, which ends the check without its completion.
    setUpdateUi(noFetchUpdateUi());
  }
  void TearDown() override {
    if (guiState().mainWindow) {
      MainWindowState& mw = mainWindowState();
      imgButtonsFree(mw.window);
      dialogFree(mw.window);
      for (int64_t m : {MENU_CONTEXT, MENU_VERSION, MENU_TRASH, MENU_TRAY}) freeMenu(m);
      removeTrayIcon(MAIN_TRAY_ICON);
      guiState().mainWindow.reset();
    }
    // The main window switches the image buttons to deferred drawing; other
    // windows' tests expect them drawn at once.
    imgButtonDeferRendering(false);
    guiState().dialogHandlers.reset();
    setUpdateUi({});
    (void)queueFree(std::move(appState.appEventQueue));
    appState.quitFlag = false;
    (void)xtestMove(1, 1);
    settle(30);
    Home::TearDown();
  }
  MainWindowState& mw() { return mainWindowState(); }
  int64_t win() { return mainWindowState().window; }
  void build() {
    ASSERT_EQ(buildMainWindow(), 0);
    ASSERT_TRUE(shown(win()));
  }
  // Turns of the window's own loop until `done` (bounded: the deadline is for
  // a test that fails, generous for a loaded machine; a wait that holds
  // returns as soon as it does).
  bool turnsUntil(const std::function<bool()>& done, int ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      (void)mainLoopTurn(20);
    }
    return done();
  }
};

using MainWindowHome = MainWindowOver<BoxHome>;

}  // namespace vt
