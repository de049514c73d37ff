// The tray while a window of its own holds the main window's loop (the
// notifier list a left click on the tray opens, a message box), under the
// window manager with a tray host: a right click still opens the tray menu,
// "open" brings the held window to the front, Exit ends that window's loop and
// then the main loop's.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/lang.h"
#include "gui/guitest.h"
#include "gui/mainhome.h"
#include "gui/mainwindow.h"
#include "gui/notices.h"
#include "support/xdisplay.h"

namespace {

using namespace vt;

class TrayModalGui : public MainWindowHome {
 protected:
  MainWindowState& mw() { return mainWindowState(); }
  bool turnsUntil(const std::function<bool()>& done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      (void)mainLoopTurn(20);
    }
    return done();
  }
  static bool clickTray(int button) {
    GdkRectangle area{};
    return trayIconArea(MAIN_TRAY_ICON, &area.x, &area.y, &area.width, &area.height) &&
           xtestClick(area.x + area.width / 2, area.y + area.height / 2, button);
  }
  static bool clickMenuItem(const std::string& text) {
    int x = 0, y = 0;
    GtkWidget* item = shownPopupItem(text);
    return item && widgetPoint(item, 0.5, 0.5, &x, &y) && xtestClick(x, y, 1);
  }
};

struct Case {
  const char* what;
  std::function<void()> open;                // what makes the held window come
  std::function<bool(GtkWindow*)> isHeld;    // the window that then holds the loop
};

TEST_F(TrayModalGui, TheTrayMenuOpensBringsTheHeldWindowUpAndExitEndsTheProgram) {
  ASSERT_TRUE(trayPresent());
  const Case cases[] = {
      {"the notifier list from a left click on the tray",
       [] {
         (void)addRecentNotice("The drive is almost full", 1);
         ASSERT_TRUE(clickTray(1));
       },
       titled(appText(400))},
      {"an error message box",
       [] { aevPush(AEV_ERROR, 0, "Something went wrong"); },
       [](GtkWindow* w) { return GTK_IS_MESSAGE_DIALOG(w); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    appState.quitFlag = false;
    if (mw().window == 0) {
      ASSERT_EQ(buildMainWindow(), 0);
    }
    (void)restoreMainWindow();
    ASSERT_TRUE(shown(mw().window));
    ASSERT_TRUE(turnsUntil([] { return trayIconEmbedded(MAIN_TRAY_ICON); }));
    // Another window of the desktop's over it, as a person has them.
    GtkWidget* cover = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(cover), "another program");
    gtk_window_set_default_size(GTK_WINDOW(cover), 900, 700);

    GtkWindow* held = nullptr;
    bool cameToFront = false;
    Injector inject(2000);
    inject.add([&](GtkWindow* w) {
      if (!c.isHeld(w)) return false;
      held = w;
      gtk_widget_show(cover);
      gtk_window_present(GTK_WINDOW(cover));
      return true;
    });
    inject.add([&](GtkWindow*) { return gtk_window_is_active(GTK_WINDOW(cover)) && clickTray(3); });
    inject.add([&](GtkWindow*) { return clickMenuItem(appText(9)); });
    inject.add([&](GtkWindow*) {
      if (!gtk_window_is_active(held)) return false;
      cameToFront = true;
      return clickTray(3);
    });
    inject.add([&](GtkWindow*) { return clickMenuItem(appText(8)); });
    inject.start();
    // A step that never comes leaves the held window open: the quit flag
    // then ends it, and the test fails on the steps not done.
    bool late = false;
    guint deadline = g_timeout_add(45000, [](gpointer data) -> gboolean {
      *static_cast<bool*>(data) = true;
      appState.quitFlag = true;
      return G_SOURCE_REMOVE;
    }, &late);
    c.open();
    EXPECT_TRUE(turnsUntil([] { return appState.quitFlag.load(); }, 30000));
    EXPECT_EQ(inject.done(), 5u);
    if (!late) g_source_remove(deadline);
    EXPECT_TRUE(cameToFront) << "\"open\" left the held window behind another";
    // The held window ended as its close ends it; the main loop sees the
    // quit flag (runMainWindow ends on it and shuts down as ever).
    bool heldShows = false;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
      heldShows = heldShows || (c.isHeld(GTK_WINDOW(l->data)) && onScreen(GTK_WIDGET(l->data)));
    g_list_free(tops);
    EXPECT_FALSE(heldShows);
    gtk_widget_destroy(cover);
    settle(50);
  }
  endMainWindow();
}

}  // namespace
