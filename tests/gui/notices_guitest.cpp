// The tray icon, the notice bar, the corner popup and the notifier window on
// the private X server: real main window, real clicks and keys, pixels read
// back from the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "box/box_fixture.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/dpiscale.h"
#include "core/lang.h"
#include "core/programs.h"
#include "core/queue.h"
#include "gui/dialogs/newbox.h"
#include "gui/dialogs/notifier.h"
#include "gui/guitest.h"
#include "gui/imgbutton.h"
#include "gui/mainwindow.h"
#include "gui/mainhome.h"
#include "gui/notices.h"
#include "gui/notifier.h"
#include "gui/messageboxes.h"
#include "gui/toolkit/draw.h"
#include "gui/guimain.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/storecolumns.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/treeitems.h"
#include "support/noticestate.h"
#include "support/testsupport.h"
#include "support/zone.h"
#include "support/xdisplay.h"

namespace {

int red(Colour c) { return Red(c); }
int green(Colour c) { return Green(c); }
int blue(Colour c) { return Blue(c); }
bool redDominant(Colour c) { return red(c) > 120 && red(c) > green(c) + 50 && red(c) > blue(c) + 50; }
bool blueDominant(Colour c) { return blue(c) > 120 && blue(c) > red(c) + 40; }
bool rgbIs(Colour c, int r, int g, int b) {
  return std::abs(red(c) - r) <= 2 && std::abs(green(c) - g) <= 2 && std::abs(blue(c) - b) <= 2;
}

// Closes every window of that title once `ms` have passed, so that a step of
// a test that never matches ends the window's loop instead of hanging it.
class CloseLater {
 public:
  CloseLater(std::string title, int ms) : title_(std::move(title)) {
    source_ = g_timeout_add(static_cast<guint>(ms), [](gpointer d) -> gboolean {
      auto* self = static_cast<CloseLater*>(d);
      GList* tops = vt::heldToplevels();
      for (GList* l = tops; l; l = l->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
        if (t && self->title_ == t) vt::closeNow(GTK_WINDOW(l->data));
      }
      g_list_free_full(tops, g_object_unref);
      return G_SOURCE_CONTINUE;
    }, this);
  }
  ~CloseLater() { g_source_remove(source_); }

 private:
  std::string title_;
  guint source_ = 0;
};

class NoticesGui : public vt::MainWindowHome {
 protected:
  void SetUp() override {
    vt::MainWindowHome::SetUp();
    vt::clearNotices();
  }
  void TearDown() override {
    (void)noticeBar("");
    (void)notifierClear(1);
    vt::clearNotices();
    vt::MainWindowHome::TearDown();
  }
  // The screen now; the caller frees it.
  int64_t shot() { return vt::screenshot(shots_); }
  vt::TempDir shots_{"noticeshots"};
};

TEST_F(NoticesGui, TrayIconTurnsRedForARaisedNoticeAndBlueWhenItIsWithdrawn) {
  ASSERT_TRUE(vt::trayPresent());
  build();
  ASSERT_TRUE(turnsUntil([] { return trayIconEmbedded(MAIN_TRAY_ICON); }));
  EXPECT_EQ(mw().trayTold.tooltip, appText(150));
  // Docked: the icon's window is a child of the tray host's.
  char xid[32];
  std::snprintf(xid, sizeof xid, "0x%llx", static_cast<unsigned long long>(trayIconXid(MAIN_TRAY_ICON)));
  ASSERT_NE(trayIconXid(MAIN_TRAY_ICON), 0u);
  const std::string hostId =
      RunProgramOutputArgv("env", {"DISPLAY=" + vt::privateDisplay(), "xdotool", "search", "--class", "trayer"}, "", "");
  ASSERT_FALSE(hostId.empty());
  bool docked = false;
  for (size_t at = 0, end; !docked && at < hostId.size(); at = end + 1) {
    end = hostId.find('\n', at);
    if (end == std::string::npos) end = hostId.size();
    std::string tree = RunProgramOutputArgv(
        "env", {"DISPLAY=" + vt::privateDisplay(), "xwininfo", "-tree", "-id", hostId.substr(at, end - at)}, "", "");
    docked = tree.find(std::string(xid) + " ") != std::string::npos;
  }
  EXPECT_TRUE(docked) << xid;
  GdkRectangle area{};
  ASSERT_TRUE(trayIconArea(MAIN_TRAY_ICON, &area.x, &area.y, &area.width, &area.height));
  auto centre = [&] {
    vt::settle(150);
    int64_t s = shot();
    // Low on the left: the picture's colour, clear of its sign and its star.
    Colour c = imagePoint(s, area.x + area.width / 2 - 9, area.y + area.height / 2 + 9);
    (void)freeImage(s);
    return c;
  };
  EXPECT_TRUE(blueDominant(centre()));
  (void)noticeSet(3, "The disk is full");
  EXPECT_TRUE(redDominant(centre()));
  (void)noticeSet(2, "The disk is full");
  EXPECT_TRUE(blueDominant(centre()));
}

TEST_F(NoticesGui, TheBarCoversTheHeadersRightEndInRedWithWhitePlainText) {
  build();
  const std::string text = "Folder <b>Reports</b> & more is not writable";
  (void)noticeSet(3, text);
  ASSERT_TRUE(isWindow(noticeBarWindow()));
  ASSERT_TRUE(vt::shown(noticeBarWindow()));
  EXPECT_EQ(widgetText(noticeBarText()), text);  // never markup
  const int64_t w = std::lround(GetDpiScale() * 300), h = imageHeight(mw().headerImage) - 1;
  const int64_t x0 = windowX(mw().window) + windowWidth(mw().window) - w, y0 = windowY(mw().window);
  EXPECT_EQ(windowWidth(noticeBarWindow()), w);
  EXPECT_EQ(windowHeight(noticeBarWindow()), h);
  vt::settle(200);
  int64_t s = shot();
  // Inside its four corners the bar's red; just outside them the banner.
  for (auto [x, y] : {std::pair<int64_t, int64_t>{x0 + 1, y0 + 1}, {x0 + w - 2, y0 + 1}, {x0 + 1, y0 + h - 2},
                      {x0 + w - 2, y0 + h - 2}})
    EXPECT_TRUE(rgbIs(imagePoint(s, x, y), 155, 0, 0)) << x << "," << y;
  for (auto [x, y] : {std::pair<int64_t, int64_t>{x0 - 2, y0 + 1}, {x0 - 2, y0 + h - 2}, {x0 + 1, y0 + h + 1}})
    EXPECT_FALSE(rgbIs(imagePoint(s, x, y), 155, 0, 0)) << x << "," << y;
  int white = 0;
  for (int64_t y = y0; y < y0 + h; ++y)
    for (int64_t x = x0; x < x0 + w; ++x)
      if (rgbIs(imagePoint(s, x, y), 255, 255, 255)) ++white;
  EXPECT_GT(white, 20);
  Colour inside = imagePoint(s, x0 + w - 2, y0 + h - 2);
  (void)freeImage(s);

  (void)noticeSet(2, text);
  EXPECT_FALSE(isWindow(noticeBarWindow()));
  vt::settle(200);
  s = shot();
  EXPECT_NE(imagePoint(s, x0 + w - 2, y0 + h - 2) & 0xffffff, inside & 0xffffff);
  EXPECT_FALSE(rgbIs(imagePoint(s, x0 + 1, y0 + 1), 155, 0, 0));
  (void)freeImage(s);
}

class PopupGui : public NoticesGui {
 protected:
  int64_t popup() { return notifierWindow(); }
  int64_t canvas() { return mw().notifier; }
  // A copy of what the canvas shows now (the caller frees it).
  int64_t canvasCopy() { return copyImage(widgetPixels(canvas())); }
  static bool samePixels(int64_t a, int64_t b) {
    if (imageWidth(a) != imageWidth(b) || imageHeight(a) != imageHeight(b)) return false;
    const Colour* pa = imagePixels(a);
    const Colour* pb = imagePixels(b);
    for (int64_t i = 0; i < imageWidth(a) * imageHeight(a); ++i)
      if ((pa[i] & 0xffffff) != (pb[i] & 0xffffff)) return false;
    return true;
  }
  // Adds notices until their strips overfill the canvas: the ticker then
  // scrolls on without standing, however late a watch begins (one notice
  // scrolls in within seconds and then stands until it expires). true when
  // they overfill it.
  static bool overfill(const std::string& text) {
    if (notifierTicker().canvasHeight() <= 0) return false;
    int64_t height = 0;
    for (int i = 1; i <= 10 && height <= notifierTicker().canvasHeight(); ++i) {
      (void)addRecentNotice(text + " " + std::to_string(i), 0);
      height = 0;
      for (const toastEntry& e : notifierTicker().entries()) height += e.height;
    }
    return height > notifierTicker().canvasHeight();
  }
};

TEST_F(PopupGui, ShowsInTheCornerWithoutFocusAndHidesAfterAClick) {
  build();
  ASSERT_NE(canvas(), 0);
  (void)addRecentNotice("The box Reports was shared with you", 1);
  ASSERT_TRUE(turnsUntil([&] { return windowVisible(popup()); }));
  ASSERT_TRUE(vt::shown(popup()));
  int64_t dw = 0, dh = 0;
  ASSERT_TRUE(desktopSize(&dw, &dh));
  const int64_t w = std::lround(0.15 * static_cast<double>(dw)), h = std::lround(0.1 * static_cast<double>(dh));
  // The window (its frame, as the window manager drew it) stands 60 px in
  // from the corner; its inner area is w x h.
  const vt::XFrame frame = vt::xFrameOf(windowXid(popup()));
  ASSERT_NE(frame.frame, 0u);
  EXPECT_EQ(frame.x, dw - w - 60);
  EXPECT_EQ(frame.y, dh - h - 60);
  EXPECT_EQ(frame.width - frame.left - frame.right, w);
  EXPECT_EQ(frame.height - frame.top - frame.bottom, h);
  int64_t px = 0, py = 0;
  ASSERT_TRUE(windowClientOrigin(popup(), &px, &py));
  EXPECT_EQ(px, frame.x + frame.left);
  EXPECT_EQ(py, frame.y + frame.top);

  // It asks for no focus.
  const uint64_t xid = windowXid(popup());
  ASSERT_NE(xid, 0u);
  std::string hints = RunProgramOutputArgv(
      "env", {"DISPLAY=" + vt::privateDisplay(), "xprop", "-id", std::to_string(xid), "WM_HINTS"}, "", "");
  EXPECT_NE(hints.find("input or input focus: False"), std::string::npos) << hints;

  // Scrolled in to the top: frame, background and the alert icon at (2, 5).
  ASSERT_TRUE(turnsUntil([] { return notifierTicker().scroll() >= static_cast<double>(notifierTicker().canvasHeight()); },
                         10000));
  vt::settle(100);
  int64_t s = shot();
  EXPECT_TRUE(rgbIs(imagePoint(s, px, py + h / 2), 64, 80, 112));
  EXPECT_TRUE(rgbIs(imagePoint(s, px + w / 2, py + h - 10), 80, 116, 160));
  EXPECT_TRUE(redDominant(imagePoint(s, px + 2 + 4, py + 5 + 8)));  // left of its white mark
  (void)freeImage(s);

  ASSERT_TRUE(vt::clickWidget(canvas()));
  EXPECT_TRUE(turnsUntil([&] { return !windowVisible(popup()); }));
  // Nothing left to move: no timer wakes the loop.
  std::vector<vt::Seen> seen = vt::collect(2000);
  for (const vt::Seen& e : seen) EXPECT_FALSE(e.event == WE_TIMER && e.window == popup());
}

TEST_F(PopupGui, MovesWhileADialogOfTheFrameRunsAndStandsWhileAMessageBoxDoes) {
  build();
  struct Watch {
    int64_t first = 0;
    bool changed = false;
  };
  // Looks at the canvas twice, 400 ms (ten of the ticker's steps) apart, from
  // inside the window's loop, then closes the window. When a move is looked
  // for, the second look is repeated (for at most 3 s) until the canvas has
  // moved: a strip's blank top rows scroll in first, and on a loaded machine
  // the loop may take only a few steps in 400 ms, none of them visible.
  auto watchWhile = [&](const std::function<bool(GtkWindow*)>& isIt, const std::function<void()>& open,
                        bool untilMoved) {
    Watch watch;
    auto started = std::make_shared<std::chrono::steady_clock::time_point>();
    vt::Injector inject;
    inject.add([&, started](GtkWindow* w) {
      if (!isIt(w)) return false;
      watch.first = canvasCopy();
      *started = std::chrono::steady_clock::now();
      return true;
    });
    inject.add([&, started](GtkWindow* w) {
      const auto waited = std::chrono::steady_clock::now() - *started;
      if (!isIt(w) || waited < std::chrono::milliseconds(400)) return false;
      int64_t now = canvasCopy();
      watch.changed = !samePixels(watch.first, now);
      (void)freeImage(now);
      if (untilMoved && !watch.changed && waited < std::chrono::milliseconds(3000)) return false;
      if (GTK_IS_DIALOG(w))
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
      else
        vt::closeNow(w);
      return true;
    });
    inject.start();
    CloseLater guard(appText(15), 20000);
    open();
    EXPECT_EQ(inject.done(), 2u);
    (void)freeImage(watch.first);
    return watch.changed;
  };
  auto titled = [](const std::string& title) {
    return [title](GtkWindow* w) { return gtk_window_get_title(w) && title == gtk_window_get_title(w); };
  };
  ASSERT_TRUE(overfill("Scrolling while the new box window is open"));
  ASSERT_TRUE(turnsUntil([&] { return windowVisible(popup()); }));
  EXPECT_TRUE(watchWhile(titled(appText(15)), [&] { (void)wNewBox(mw().window); }, true));

  (void)notifierClear(1);
  ASSERT_TRUE(overfill("Standing while a message box is open"));
  ASSERT_TRUE(turnsUntil([&] { return windowVisible(popup()); }));
  EXPECT_FALSE(watchWhile(titled("Vantoro test"), [&] { (void)messageBox("Vantoro test", "wait", false); }, false));
}

class NotifierWindowGui : public NoticesGui {
 protected:
  vt::ScopedZone zone_{"Etc/GMT-2"};
  static bool isNotifier(GtkWindow* w) { return gtk_window_get_title(w) && appText(400) == gtk_window_get_title(w); }
  // The list's icon of a row: red for a warning, blue for information.
  static Colour iconCentre(GtkTreeView* view, int row) {
    GtkTreeModel* model = gtk_tree_view_get_model(view);
    GtkTreeIter it;
    Colour c = 0;
    if (!gtk_tree_model_iter_nth_child(model, &it, nullptr, row)) return c;
    GdkPixbuf* pb = nullptr;
    gtk_tree_model_get(model, &it, TK_ICON_COLUMN, &pb, -1);
    if (!pb) return c;
    // A quarter in from the left, half way down: clear of the white sign.
    const int x = gdk_pixbuf_get_width(pb) / 4, y = gdk_pixbuf_get_height(pb) / 2;
    const guchar* p = gdk_pixbuf_get_pixels(pb) + gdk_pixbuf_get_rowstride(pb) * y + gdk_pixbuf_get_n_channels(pb) * x;
    c = RGBA(p[0], p[1], p[2]);
    g_object_unref(pb);
    return c;
  }
  static bool rowPoint(GtkTreeView* view, int row, int* x, int* y) {
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    GdkRectangle r{};
    gtk_tree_view_get_cell_area(view, path, gtk_tree_view_get_column(view, 1), &r);
    gtk_tree_path_free(path);
    int wx = 0, wy = 0;
    gtk_tree_view_convert_bin_window_to_widget_coords(view, r.x + 20, r.y + r.height / 2, &wx, &wy);
    int ox = 0, oy = 0;
    if (!vt::widgetPoint(GTK_WIDGET(view), 0, 0, &ox, &oy)) return false;
    *x = ox + wx;
    *y = oy + wy;
    return r.height > 0;
  }
};

TEST_F(NotifierWindowGui, ListsTheNoticesInOrderShowsTheWholeTextAndClosesOnEscape) {
  build();
  std::string longText = "Begin ";
  while (longText.size() < 495) longText += "of a long notice ";
  longText = longText.substr(0, 496) + " End";
  ASSERT_EQ(longText.size(), 500u);
  {
    vt::FakeClock clock;  // 2026-01-01 00:00:00 UTC, 02:00:00 here
    (void)addRecentNotice("first warning", 1);
    (void)addRecentNotice(longText, 0);
    (void)addRecentNotice("second warning", 1);
  }
  (void)notifierClear(1);
  // A large desktop font: the date still whole.
  GtkSettings* settings = gtk_settings_get_default();
  gchar* font = nullptr;
  g_object_get(settings, "gtk-font-name", &font, nullptr);
  const std::string oldFont = font ? font : "";
  g_free(font);
  g_object_set(settings, "gtk-font-name", "DejaVu Sans 26", nullptr);
  std::vector<std::string> dates, texts;
  std::vector<Colour> icons;
  std::string detail;
  int dateRoom = 0, dateNeed = 0;
  vt::Injector inject;
  int64_t window = 0, list = 0;
  inject.add([&](GtkWindow* w) {
    // The dialog's widgets were made last: its window is the current one.
    if (!isNotifier(w) || windowHandle(currentWidgetWindow()) != GTK_WIDGET(w)) return false;
    window = currentWidgetWindow();
    list = dialogWidget(window, "lstNotifier");
    // Not before the window sized its columns (they are made 300 wide).
    GtkTreeViewColumn* dateColumn = gtk_tree_view_get_column(GTK_TREE_VIEW(widgetHandle(list)), 0);
    if (!dateColumn || gtk_tree_view_column_get_fixed_width(dateColumn) == 300 ||
        gtk_tree_view_column_get_width(dateColumn) != gtk_tree_view_column_get_fixed_width(dateColumn))
      return false;
    for (int64_t i = 0; i < countWidgetItems(list); ++i) {
      dates.push_back(widgetItemText(list, i, 0));
      texts.push_back(widgetItemText(list, i, 1));
      icons.push_back(iconCentre(GTK_TREE_VIEW(widgetHandle(list)), static_cast<int>(i)));
    }
    dateRoom = vt::textRoom(GTK_TREE_VIEW(widgetHandle(list)), 0, 0, &dateNeed);
    return true;
  });
  int polls = 0;
  inject.add([&](GtkWindow* w) {
    if (!isNotifier(w)) return false;
    detail = widgetText(dialogWidget(window, "strDetail"));
    if (detail.empty()) {
      // A window that is still being placed may miss a click: again every 400 ms.
      int x = 0, y = 0;
      if (polls++ % 20 == 0 && rowPoint(GTK_TREE_VIEW(widgetHandle(list)), 1, &x, &y)) (void)vt::xtestClick(x, y, 1);
      return false;
    }
    int x = 0, y = 0;
    return vt::widgetPoint(GTK_WIDGET(w), 0.5, 0.5, &x, &y) && vt::xtestMove(x, y) && vt::xtestKey("Escape");
  });
  inject.start();
  CloseLater guard(appText(400), 20000);
  EXPECT_EQ(showNotifier(), 0);
  g_object_set(settings, "gtk-font-name", oldFont.c_str(), nullptr);
  ASSERT_EQ(inject.done(), 2u);
  EXPECT_EQ(dates, (std::vector<std::string>(3, "2026-01-01 02:00:00")));
  // The date and time shown whole beside the icon.
  EXPECT_GT(dateNeed, 0);
  EXPECT_GE(dateRoom, dateNeed);
  EXPECT_EQ(texts, (std::vector<std::string>{"first warning", longText, "second warning"}));
  ASSERT_EQ(icons.size(), 3u);
  EXPECT_TRUE(redDominant(icons[0]));
  EXPECT_TRUE(blueDominant(icons[1]));
  EXPECT_TRUE(redDominant(icons[2]));
  EXPECT_EQ(detail, longText);
  // Seen: no recent notices and no star.
  EXPECT_TRUE(mw().recentNotices.empty());
  EXPECT_EQ(mw().trayTold.tray, 0);
}

TEST_F(NotifierWindowGui, OpensWithNoNotices) {
  build();
  bool seen = false;
  vt::Injector inject;
  inject.add([&](GtkWindow* w) {
    if (!isNotifier(w)) return false;
    seen = true;
    vt::closeNow(w);
    return true;
  });
  inject.start();
  CloseLater guard(appText(400), 20000);
  EXPECT_EQ(showNotifier(), 0);
  EXPECT_TRUE(seen);
}

}  // namespace
