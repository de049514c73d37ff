// The first-steps help window with a real web view: its modal loop over a disabled main window, links handed to the desktop's
// programs instead of being followed, and the paths that show nothing.
//
// These tests have a program of their own (tests/gui/web/): WebKit, loaded
// at run time, brings dynamic thread-local blocks that the leak checker's
// exit scan cannot walk (it crashes); not tracking them here only means
// that memory reachable from them alone would be reported.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/lang.h"
#include "core/queue.h"
#include "core/strings.h"
#include "gui/dialogs/newbox.h"
#include "gui/guitest.h"
#include "gui/help.h"
#include "gui/mainwindow.h"
#include "gui/toolkit/webview.h"
#include "protocol/proto_fixture.h"

extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace fs = std::filesystem;

namespace {

// Steps through the help window's loop: `step` runs every 20 ms from inside
// it until it returns true. Past the deadline a close request ends the loop
// anyway, so that a test fails instead of hanging.
class WhileOpen {
 public:
  explicit WhileOpen(std::function<bool()> step, int deadlineMs = 40000)
      : step_(std::move(step)), end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs)) {
    source_ = g_timeout_add(20, [](gpointer d) -> gboolean {
      auto* self = static_cast<WhileOpen*>(d);
      if (!self->done && self->step_()) self->done = true;
      if (!self->done && std::chrono::steady_clock::now() > self->end_) {
        self->timedOut = true;
        (void)postWindowEvent(WE_CLOSE, widgetWindow(helpBoxView()), 0);
        self->source_ = 0;
        return G_SOURCE_REMOVE;
      }
      if (self->done) self->source_ = 0;
      return self->done ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }, this);
  }
  ~WhileOpen() {
    if (source_) g_source_remove(source_);
  }
  bool done = false;
  bool timedOut = false;

 private:
  std::function<bool()> step_;
  std::chrono::steady_clock::time_point end_;
  guint source_ = 0;
};

// The view of the open help window once its page has loaded; 0 before.
int64_t loadedView() {
  int64_t view = helpBoxView();
  return view && webViewState(view) == WV_LOADED ? view : 0;
}

void closeHelp() { (void)postWindowEvent(WE_CLOSE, widgetWindow(helpBoxView()), 0); }

std::string fileUri(const std::string& path) { return "file://" + percentEscaped(path, "/"); }

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Whether the log holds a line of that level that ends with `message`.
bool hasLogLine(const std::string& log, const std::string& level, const std::string& message) {
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(": " + level + ": ") != std::string::npos && line.size() >= message.size() &&
        line.compare(line.size() - message.size(), message.size(), message) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

// Whether a visible window with this title is on the display (asked from outside the process).
bool visibleOnDisplay(const std::string& title) {
  std::string cmd = "DISPLAY=" + vt::privateDisplay() + " xdotool search --onlyvisible --name '^" + title +
                    "$' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class HelpWindow : public vt::TempHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    TempHome::SetUp();
    ASSERT_EQ(loadAppLanguage("en"), 0);
    install_ = std::make_unique<vt::TempDir>("install");
    help_ = install_->path() + "/help/";
    fs::create_directories(help_);
    setInstallFolderForTest(install_->path());
    oldLocale_ = getSetting("locale");
    // The main window: large enough that the centred help window leaves its
    // top-left corner free, with a button there.
    main_ = openWindow(TK_AUTO, 0, 0, 1240, 960, "main", WF_TITLEBAR);
    ASSERT_NE(main_, 0);
    button_ = createWidget(TK_AUTO, WK_BUTTON, 10, 10, 120, 40, "main button");
    bindWidgetEvent(button_, WT_LEFT_CLICK, [this] { ++mainClicks_; });
    mainWindowState().window = main_;
    ASSERT_TRUE(vt::shown(main_));
  }
  void TearDown() override {
    setWebViewFailure("");
    mainWindowState().window = 0;
    closeWindow(main_);
    setSetting("locale", oldLocale_);
    setInstallFolderForTest("");
    TempHome::TearDown();
  }
  // The help window's reason for showing nothing, when its web process could not run here.
  static std::string noWebProcess(const vt::LogCapture& log) {
    return log.text().find("The help page can not be shown") != std::string::npos ? webViewError() : "";
  }

  // No help window is left on the display, and the main window is enabled.
  void expectGoneAndTheMainWindowEnabled() {
    EXPECT_EQ(helpBoxView(), 0);
    vt::settle(150);
    EXPECT_FALSE(visibleOnDisplay(appText(160)));
    EXPECT_TRUE(gtk_widget_get_sensitive(windowHandle(main_)));
  }
  void expectTheMainWindowTakesAClick() {
    int before = mainClicks_;
    ASSERT_TRUE(vt::clickWidget(button_));
    vt::collectUntil([&](const std::vector<vt::Seen>&) { return mainClicks_ > before; }, 5000, 0);
    EXPECT_EQ(mainClicks_, before + 1);
  }

  std::unique_ptr<vt::TempDir> install_;
  std::string help_;
  std::string oldLocale_;
  int64_t main_ = 0, button_ = 0;
  int mainClicks_ = 0;
};

TEST_F(HelpWindow, WithoutAPageOrAViewNothingIsShownAndTheMainWindowWorks) {
  const std::string page = help_ + "firstBox_EN.html";
  struct Case {
    bool page;
    std::string viewFailure;
    bool libraryMissing;
    std::string level, line;
  } cases[] = {
      {false, "", false, "CRIT", "Can not access the help file(s) at [" + page + "]."},
      // As where WebKit's web process cannot start.
      {true, "no sandbox for the web process", false, "WARN",
       "The help page can not be shown: no sandbox for the web process"},
      // As where the recommended WebKit package is not installed: a box in
      // the window's place names the package and the page.
      {true, "can not load libwebkit2gtk-4.1.so.0: no such file", true, "WARN",
       "The help page can not be shown: can not load libwebkit2gtk-4.1.so.0: no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove_all(help_);
    fs::create_directories(help_);
    if (c.page) write(page, "<html><body>page</body></html>");
    setWebViewFailure(c.viewFailure, c.libraryMissing);
    vt::LogCapture log;
    bool boxSeen = false;
    vt::Injector inject;
    if (c.libraryMissing)
      inject.add([&](GtkWindow* w) {
        if (!vt::isMessageWith(w, "the package libwebkit2gtk-4.1-0") || !vt::isMessageWith(w, "\"" + page + "\""))
          return false;
        boxSeen = std::string(gtk_window_get_title(w)) == "Info" && !visibleOnDisplay(appText(160));
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
        return true;
      });
    inject.start();
    EXPECT_EQ(showHelpBox(""), 0);
    EXPECT_EQ(boxSeen, c.libraryMissing);
    EXPECT_TRUE(hasLogLine(log.text(), c.level, c.line)) << log.text();
    expectGoneAndTheMainWindowEnabled();
  }
  expectTheMainWindowTakesAClick();
}

TEST_F(HelpWindow, IsModalOverTheMainWindowUntilACloseRequest) {
  // The page choice (tests/gui/help_test.cpp) as the window makes it: a
  // folder in the language page's place counts as no page.
  write(help_ + "firstBox_EN.html", "<html><body style='background:#2040a0'>page</body></html>");
  fs::create_directories(help_ + "firstBox_de.html");
  setSetting("locale", "de");
  appState.appEventQueue = queueNew(0, aevFreeQueued);
  vt::LogCapture log;
  struct Seen {
    std::string title, uri;
    int64_t w = 0, h = 0, x = 0, y = 0;
    bool mainSensitive = true, visible = false, pageDrawn = false;
    int clicksMeanwhile = -1;
  } seen;
  vt::TempDir shots("helpshot");
  int phase = 0, shotsTaken = 0;
  auto clickedAt = std::chrono::steady_clock::now(), lastShot = clickedAt;
  WhileOpen drive([&] {
    int64_t view = loadedView();
    if (!view) return false;
    int64_t win = widgetWindow(view);
    if (phase == 0) {
      // The page on the screen: its colour in the middle of the window. A
      // screenshot holds up the loop; between two the view gets time to draw.
      if (std::chrono::steady_clock::now() - lastShot < std::chrono::milliseconds(400)) return false;
      int64_t shot = vt::screenshot(shots);
      lastShot = std::chrono::steady_clock::now();
      if (shot) {
        int x = static_cast<int>(windowX(win) + 500), y = static_cast<int>(windowY(win) + 350);
        seen.pageDrawn = (imagePixels(shot)[static_cast<size_t>(y) * imageWidth(shot) + x] & 0xffffff) ==
                         (RGBA(0x20, 0x40, 0xa0) & 0xffffff);
        freeImage(shot);
      }
      if (!seen.pageDrawn && ++shotsTaken < 30) return false;
      seen.title = gtk_window_get_title(GTK_WINDOW(windowHandle(win)));
      seen.uri = webViewUri(view);
      seen.w = windowWidth(win);
      seen.h = windowHeight(win);
      seen.x = windowX(win);
      seen.y = windowY(win);
      seen.mainSensitive = gtk_widget_get_sensitive(windowHandle(main_));
      seen.visible = visibleOnDisplay(appText(160));
      (void)aevPush(AEV_ALERT, 3, "while the help is open");
      EXPECT_TRUE(vt::clickWidget(button_));
      clickedAt = std::chrono::steady_clock::now();
      phase = 1;
      return false;
    }
    // Time for the click to arrive, had it been taken.
    if (std::chrono::steady_clock::now() - clickedAt < std::chrono::milliseconds(600)) return false;
    seen.clicksMeanwhile = mainClicks_;
    // A close request of another window ends the help window too.
    (void)postWindowEvent(WE_CLOSE, main_, 0);
    return true;
  });
  EXPECT_EQ(showHelpBox("ignored"), 0);
  if (std::string why = noWebProcess(log); !why.empty()) {
    (void)queueFree(std::move(appState.appEventQueue));
    GTEST_SKIP() << "no web process here: " << why;
  }
  ASSERT_FALSE(drive.timedOut);
  EXPECT_EQ(seen.title, appText(160));
  EXPECT_EQ(seen.uri, fileUri(help_ + "firstBox_EN.html"));
  EXPECT_EQ(seen.w, 1000);
  EXPECT_EQ(seen.h, 700);
  // Centred on the main window (1240 x 960 at 0, 0), give or take a frame.
  EXPECT_NEAR(seen.x + 500, 620, 12);
  EXPECT_NEAR(seen.y + 350, 480, 40);
  EXPECT_TRUE(seen.pageDrawn);
  EXPECT_FALSE(seen.mainSensitive);
  EXPECT_TRUE(seen.visible);
  EXPECT_EQ(seen.clicksMeanwhile, 0);
  // The application event waited for the close, and is there now.
  auto waiting = queueTryPopAs<aevEvent>(appState.appEventQueue.get());
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->type, AEV_ALERT);
  (void)aevFree(std::move(waiting));
  (void)queueFree(std::move(appState.appEventQueue));
  expectGoneAndTheMainWindowEnabled();
  expectTheMainWindowTakesAClick();
}

TEST_F(HelpWindow, LinksElsewhereGoToTheDesktopOnceAndThePageStays) {
  const std::string elsewhere = install_->path() + "/elsewhere.html";
  write(elsewhere, "<html><body>elsewhere</body></html>");
  write(help_ + "second.html", "<html><body>second</body></html>");
  // Two links as large blocks at known places, and a script that would
  // leave for the second page at once.
  write(help_ + "firstBox_EN.html",
        "<html><body style='margin:0'>"
        "<a href='https://example.test' style='display:block;height:100px;background:#c00'>web</a>"
        "<a href='" + fileUri(elsewhere) + "' style='display:block;height:100px;background:#0c0'>file</a>"
        "<script>location.href = 'second.html';</script>"
        "</body></html>");
  vt::FakePrograms programs;
  programs.add("xdg-open");
  programs.add("xdg-settings");
  programs.add("xdg-mime");
  vt::LogCapture log;
  const std::string first = fileUri(help_ + "firstBox_EN.html");
  std::vector<std::string> uris;  // the view's page after each step
  int phase = 0;
  auto since = std::chrono::steady_clock::now();
  auto calls = [&] { return programs.calls("xdg-open").size(); };
  WhileOpen drive([&] {
    int64_t view = loadedView();
    if (!view) return false;
    auto waited = std::chrono::steady_clock::now() - since;
    switch (phase) {
      case 0:  // a script would have moved on by now
        if (waited < std::chrono::milliseconds(500)) return false;
        uris.push_back(webViewUri(view));
        EXPECT_TRUE(vt::clickWidget(view, 1, 1, 0.2, 50.0 / 700));
        break;
      case 1:
        if (calls() < 1 && waited < std::chrono::seconds(10)) return false;
        uris.push_back(webViewUri(view));
        EXPECT_TRUE(vt::clickWidget(view, 1, 1, 0.2, 150.0 / 700));
        break;
      case 2:
        if (calls() < 2 && waited < std::chrono::seconds(10)) return false;
        // Time for a second call of the same click, had there been one.
        if (waited < std::chrono::milliseconds(400)) return false;
        uris.push_back(webViewUri(view));
        closeHelp();
        return true;
    }
    ++phase;
    since = std::chrono::steady_clock::now();
    return false;
  });
  EXPECT_EQ(showHelpBox(""), 0);
  if (std::string why = noWebProcess(log); !why.empty()) GTEST_SKIP() << "no web process here: " << why;
  ASSERT_FALSE(drive.timedOut);
  EXPECT_EQ(uris, (std::vector<std::string>{first, first, first}));
  EXPECT_EQ(programs.calls("xdg-open"),
            (std::vector<std::vector<std::string>>{{"https://example.test/"}, {fileUri(elsewhere)}}));
}

// From the new box window, against the provider stand-in: the user's first
// box opens the help window, the second does not.
class HelpAfterNewBox : public vt::ProtoHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    ProtoHome::SetUp();
    installGuiDialogs();
    setShowHelpBoxHook({});
    install_ = std::make_unique<vt::TempDir>("install");
    write(install_->path() + "/help/firstBox_EN.html", "<html><body>first steps</body></html>");
    setInstallFolderForTest(install_->path());
  }
  void TearDown() override {
    setInstallFolderForTest("");
    ProtoHome::TearDown();
  }
  static vt::Injector::Step typeAndOk(const std::string& name) {
    return [name](GtkWindow*) {
      constexpr int64_t kOk = 11;
      if (!isWidget(kOk) || !gtk_widget_get_mapped(widgetHandle(kOk))) return false;
      setWidgetText(dialogWidget(widgetWindow(kOk), "boxName"), name);
      return vt::clickWidget(kOk);
    };
  }
  std::string one(const std::string& sql) { return Raw(dbFile()).one(sql); }
  std::unique_ptr<vt::TempDir> install_;
};

TEST_F(HelpAfterNewBox, OnlyTheFirstBoxOpensTheHelpWindow) {
  for (const std::string name : {"First", "Second"}) {
    SCOPED_TRACE(name);
    bool helpShown = false;
    WhileOpen watch([&] {
      if (!loadedView()) return false;
      helpShown = true;
      closeHelp();
      return true;
    });
    vt::Injector inject;
    inject.add(typeAndOk(name));
    inject.start();
    EXPECT_EQ(wNewBox(0), 0);
    EXPECT_EQ(inject.done(), 1u);
    EXPECT_EQ(one("select count(*) from boxes where name = '" + name + "'"), "1");
    if (name == "First" && !helpShown && log().find("The help page can not be shown") != std::string::npos)
      GTEST_SKIP() << "no web process here: " << webViewError();
    EXPECT_EQ(helpShown, name == "First");
  }
}

// A quit signal while the page shows ends the window as a close would: the
// program goes on to its shutdown with the main window usable again.
TEST_F(HelpWindow, AQuitSignalEndsItAndGivesTheMainWindowBack) {
  write(help_ + "firstBox_EN.html", "<html><body>page</body></html>");
  vt::LogCapture log;
  {
    vt::QuitSignal quit;
    WhileOpen drive([&] { return loadedView() != 0 && quit.send(); });
    EXPECT_EQ(showHelpBox(""), 0);
    if (std::string why = noWebProcess(log); !why.empty()) GTEST_SKIP() << "no web process here: " << why;
    ASSERT_FALSE(drive.timedOut);
    EXPECT_TRUE(quit.sent());
    expectGoneAndTheMainWindowEnabled();
  }
  expectTheMainWindowTakesAClick();
}

}  // namespace
