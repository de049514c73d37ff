// The tips overlay on the main window under the private X server: the grab
// through `import` (a recording stand-in, none at all, and the real one),
// what the overlay shows on screen, and the click and Escape that close it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/updatecheck.h"
#include "box/box_fixture.h"
#include "core/appevents.h"
#include "core/datapaths.h"
#include "core/queue.h"
#include "gui/guitest.h"
#include "gui/mainhome.h"
#include "gui/imgbutton.h"
#include "gui/maincommands.h"
#include "gui/mainwindow.h"
#include "gui/tips.h"
#include "gui/guimain.h"
#include "support/testsupport.h"

namespace {

// A colour on screen, read back from the X server.
struct Rgb {
  int r = -1, g = -1, b = -1;
};

Rgb screenPixel(int x, int y) {
  Rgb out;
  GdkPixbuf* p = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (!p) return out;
  const guchar* px = gdk_pixbuf_get_pixels(p);
  out = {px[0], px[1], px[2]};
  g_object_unref(p);
  return out;
}

// What a colour becomes under the overlay's dimming (black at alpha 50).
int dimmed(int c) { return c * 205 / 255; }

::testing::AssertionResult near(Rgb got, int r, int g, int b, int tolerance = 1) {
  if (std::abs(got.r - r) <= tolerance && std::abs(got.g - g) <= tolerance && std::abs(got.b - b) <= tolerance)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << got.r << "," << got.g << "," << got.b << ") instead of (" << r << ","
                                       << g << "," << b << ")";
}

GtkWindow* tipWindow() {
  GtkWindow* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    const char* title = gtk_window_get_title(w);
    if (title && std::string(title) == "TIP" && gtk_widget_get_mapped(GTK_WIDGET(w))) found = w;
  }
  g_list_free(tops);
  return found;
}

// Closes a tips overlay that a failing test left open, so that the test
// ends instead of waiting for a click forever.
class OverlayDeadline {
 public:
  explicit OverlayDeadline(int ms = 20000) {
    source_ = g_timeout_add(ms, [](gpointer) -> gboolean {
      if (GtkWindow* w = tipWindow()) vt::closeNow(w);
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  ~OverlayDeadline() { g_source_remove(source_); }

 private:
  guint source_ = 0;
};

// What one look at the open overlay found.
struct OverlaySeen {
  bool shown = false;
  bool mainDisabled = false;
  int x = 0, y = 0, w = 0, h = 0;  // the overlay on screen
};

class TipsGui : public vt::MainWindowHome {
 protected:
  void SetUp() override {
    vt::MainWindowHome::SetUp();
    build();
  }

  // The screen point of the main window's inner point (x, y).
  void origin(int* x, int* y) {
    gdk_window_get_origin(gtk_widget_get_window(windowHandle(win())), x, y);
  }

  // Runs `start` (which opens the overlay); once the overlay has been up for
  // a moment, `look` probes it, then `close` ends it.
  OverlaySeen whileOverlayShows(const std::function<void()>& start,
                                const std::function<void(const OverlaySeen&)>& look,
                                const std::function<void(const OverlaySeen&)>& close, vt::Injector* before = nullptr) {
    seen_ = OverlaySeen{};
    OverlaySeen& seen = seen_;
    int ticks = 0;
    vt::Injector own;
    vt::Injector& inject = before ? *before : own;
    inject.add([&](GtkWindow* w) {
      if (std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : "") != "TIP") return false;
      // Drawn by now: the injector polls every 20 ms.
      if (++ticks < 8) return false;
      seen.shown = true;
      seen.mainDisabled = !gtk_widget_get_sensitive(windowHandle(win()));
      gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &seen.x, &seen.y);
      seen.w = gtk_widget_get_allocated_width(GTK_WIDGET(w));
      seen.h = gtk_widget_get_allocated_height(GTK_WIDGET(w));
      look(seen);
      close(seen);
      return true;
    });
    inject.start();
    OverlayDeadline deadline;
    start();
    return seen;
  }
  OverlaySeen seen_;
};

void clickOverlay(const OverlaySeen& s) { (void)vt::xtestClick(s.x + s.w / 3, s.y + s.h - 30, 1); }
void escapeOverlay(const OverlaySeen& s) {
  // Without a window manager the keyboard follows the pointer.
  (void)vt::xtestMove(s.x + s.w / 3, s.y + s.h - 30);
  vt::settle(40);
  (void)vt::xtestKey("Escape");
}

std::vector<std::string> snapshotFilesIn(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string().find("Snapshot") != std::string::npos) out.push_back(e.path().string());
  return out;
}

// A recording `import` that writes a known picture of the window's size: the
// overlay shows it dimmed, exactly over the window, with the bubbles on it.
// The grab names the window by its X id and writes into a new file of the
// data folder's tmp/, which is gone afterwards. Click and Escape both close.
TEST_F(TipsGui, GrabbedPictureShowsDimmedUnderTheBubblesAndClickOrEscapeCloses) {
  const int64_t w = windowWidth(win()), h = windowHeight(win());
  vt::TempDir dir("tips");
  const std::string known = dir.path() + "/known.png";
  int64_t picture = createImage(w, h, 24, RGBA(200, 150, 100));
  ASSERT_TRUE(savePngFile(picture, known));
  freeImage(picture);
  char xid[32];
  std::snprintf(xid, sizeof xid, "0x%llx", static_cast<unsigned long long>(windowXid(win())));
  ASSERT_NE(windowXid(win()), 0u);
  const std::string tmp = localDataPaths().tmp;
  ::unlink("/tmp/vantoroSnapshot.bmp");

  struct Case {
    const char* what;
    std::function<void(const OverlaySeen&)> close;
  };
  const Case cases[] = {{"click", clickOverlay}, {"Escape", escapeOverlay}};
  for (const Case& c : cases) {
    vt::FakePrograms programs;
    programs.addScript("import", "for a; do out=\"$a\"; done\ncp '" + known + "' \"${out#png:}\"\n");
    int wx = 0, wy = 0;
    origin(&wx, &wy);
    Rgb corner, farCorner, outline, point;
    OverlaySeen seen = whileOverlayShows(
        [&] {
          // The "?" button, clicked: the main window's own loop opens the tips.
          ASSERT_TRUE(vt::clickWidget(mainWindowState().butTips));
          auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
          while (!seen_.shown && std::chrono::steady_clock::now() < end) (void)mainLoopTurn(20);
        },
        [&](const OverlaySeen& s) {
          corner = screenPixel(s.x + 3, s.y + s.h - 3);
          farCorner = screenPixel(s.x + s.w - 3, s.y + s.h - 3);
          // Bubble 300 points at (150, 160) from below: its box starts at (10, 175).
          outline = screenPixel(s.x + 10, s.y + 185);
          point = screenPixel(s.x + 150, s.y + 160);
        },
        c.close);
    ASSERT_TRUE(seen.shown) << c.what;
    EXPECT_TRUE(seen.mainDisabled) << c.what;
    EXPECT_TRUE(gtk_widget_get_sensitive(windowHandle(win()))) << c.what;
    EXPECT_EQ(tipWindow(), nullptr) << c.what;
    EXPECT_EQ(snapshotImage(), 0) << c.what;
    EXPECT_EQ(seen.x, wx) << c.what;
    EXPECT_EQ(seen.y, wy) << c.what;
    EXPECT_EQ(seen.w, w) << c.what;
    EXPECT_EQ(seen.h, h) << c.what;
    EXPECT_TRUE(near(corner, dimmed(200), dimmed(150), dimmed(100))) << c.what;
    EXPECT_TRUE(near(farCorner, dimmed(200), dimmed(150), dimmed(100))) << c.what;
    EXPECT_TRUE(near(outline, 51, 51, 51, 0)) << c.what;
    EXPECT_TRUE(near(point, 229, 239, 248, 0)) << c.what;

    auto calls = programs.calls("import");
    ASSERT_EQ(calls.size(), 1u) << c.what;
    ASSERT_EQ(calls[0].size(), 3u) << c.what;
    EXPECT_EQ(calls[0][0], "-window");
    EXPECT_EQ(calls[0][1], xid);
    const std::string out = calls[0][2];
    ASSERT_EQ(out.rfind("png:" + tmp, 0), 0u) << out;
    EXPECT_EQ(out.find('/', 4 + tmp.size()), std::string::npos) << out;
    struct stat st{};
    EXPECT_NE(::stat(out.substr(4).c_str(), &st), 0) << out << " is left behind";
    EXPECT_TRUE(snapshotFilesIn(tmp).empty());
    EXPECT_NE(::stat("/tmp/vantoroSnapshot.bmp", &st), 0);
  }
}

// Without `import` the fixed message comes first, then the overlay with the
// bubbles on a plain picture.
TEST_F(TipsGui, WithoutImportTheMessageThenABareOverlay) {
  vt::FakePrograms programs;
  const char* oldPath = std::getenv("PATH");
  ASSERT_NE(oldPath, nullptr);
  setenv("PATH", programs.dir().c_str(), 1);  // the stand-in folder holds no import

  std::string title, text;
  vt::Injector inject;
  inject.add([&](GtkWindow* w) {
    if (!GTK_IS_MESSAGE_DIALOG(w)) return false;
    title = gtk_window_get_title(w);
    std::vector<std::string> labels;
    vt::labelsBelow(GTK_WIDGET(w), &labels);
    for (const std::string& l : labels) text += l;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    return true;
  });
  Rgb corner, outline;
  OverlaySeen seen = whileOverlayShows([] { EXPECT_EQ(showTips(), 0); },
                                [&](const OverlaySeen& s) {
                                  corner = screenPixel(s.x + 3, s.y + s.h - 3);
                                  outline = screenPixel(s.x + 10, s.y + 185);
                                },
                                clickOverlay, &inject);
  EXPECT_EQ(title, "Missing ImageMagick package!");
  EXPECT_NE(text.find("In order to use this function, you need to install the ImageMagick package to your Linux "
                      "system."),
            std::string::npos)
      << text;
  ASSERT_TRUE(seen.shown);
  EXPECT_TRUE(near(corner, 0, 0, 0, 0));
  EXPECT_TRUE(near(outline, 51, 51, 51, 0));
  EXPECT_TRUE(snapshotFilesIn(localDataPaths().tmp).empty());
  EXPECT_EQ(tipWindow(), nullptr);
}

// The real `import` grabs the main window by its X id: the legend's green
// shows dimmed where it is, although a window of the same title (lowest in
// the stacking order, where a search by title looks first) stands beside it.
TEST_F(TipsGui, RealImportGrabsTheMainWindowNotOneWithItsTitle) {
  const int64_t legend = dialogWidget(win(), "lblCurrent");
  ASSERT_NE(legend, 0);
  int lx = 0, ly = 0, wx = 0, wy = 0;
  ASSERT_TRUE(vt::widgetPoint(widgetHandle(legend), 0, 0.5, &lx, &ly));
  lx += 2;
  origin(&wx, &wy);
  ASSERT_TRUE(near(screenPixel(lx, ly), 213, 237, 199, 0)) << "the probe is not on the legend";

  const std::string title = gtk_window_get_title(GTK_WINDOW(windowHandle(win())));
  const int64_t decoy = openWindow(TK_AUTO, 40, 600, 870, 300, title, WF_TITLEBAR);
  ASSERT_NE(decoy, 0);
  setWindowColour(decoy, RGBA(255, 0, 255));
  ASSERT_TRUE(vt::shown(decoy));
  gdk_window_lower(gtk_widget_get_window(windowHandle(decoy)));
  vt::settle(100);
  useWidgetWindow(win());

  Rgb probe;
  OverlaySeen seen = whileOverlayShows([] { EXPECT_EQ(showTips(), 0); },
                                [&](const OverlaySeen& s) { probe = screenPixel(s.x + (lx - wx), s.y + (ly - wy)); },
                                clickOverlay);
  closeWindow(decoy);
  ASSERT_TRUE(seen.shown);
  EXPECT_TRUE(near(probe, dimmed(213), dimmed(237), dimmed(199)));
  EXPECT_TRUE(snapshotFilesIn(localDataPaths().tmp).empty());
}

}  // namespace
