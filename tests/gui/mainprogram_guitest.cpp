// The whole program with its main window on the private display, seen from
// outside: the window's title, the threads started once, the start with the
// session (-m) that shows only the tray icon, and a moved window whose place
// is saved when a "quit" file ends the program.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/appwindows.h"
#include "gui/guitest.h"

namespace {

using vt::xdotool;

constexpr const char* kTitle = "^vantoro Manager .* - Copyright";

class MainProgram : public vt::AppWindowsTest {
 protected:
  void start(const std::vector<std::string>& extra) {
    writeSettings("boxRoot = " + home() + "/boxes/\nCloseButtonMinimizes = 1\n");
    std::vector<std::string> args = {"-l", logPath(), "-v"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = AppWindowsTest::start(args);
    ASSERT_GT(pid_, 0);
  }
  // Ends the program through its drops folder; its exit code.
  int quit() {
    vt::writeFile(dataFolder() + "drops/quit", "");
    return waitExit(pid_);
  }
  int64_t count(const std::string& text) {
    std::string log = vt::readFile(logPath());
    int64_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  pid_t pid_ = -1;
};

TEST_F(MainProgram, WindowMovedThenQuitSavesItsPlace) {
  start({});
  std::string window = waitForWindow(kTitle);
  ASSERT_FALSE(window.empty()) << vt::readFile(logPath());
  // The window opens as it is: neither minimised nor maximised.
  EXPECT_EQ(vt::xSettledScreenState(std::stoul(window)), "normal viewable");
  ASSERT_TRUE(waitForLog(logPath(), vt::kThreadsStarted));
  EXPECT_EQ(count("Launch fam processor thread"), 1);
  EXPECT_EQ(count("Reading initial db files into gadget"), 1);
  // No box yet: the start information comes first and holds the window's
  // events while it is open. Closed, it does not come back.
  std::string welcome = waitForWindow("^Start with Vantoro\\.\\.\\.$");
  ASSERT_FALSE(welcome.empty()) << vt::readFile(logPath());
  ASSERT_TRUE(vt::xCloseRequest(std::stoul(welcome)));
  ASSERT_TRUE(gone("^Start with Vantoro"));
  vt::waitUntil([] { return false; }, 1000, 100);
  EXPECT_TRUE(xdotool({"search", "--onlyvisible", "--name", "^Start with Vantoro"}).empty());

  (void)xdotool({"windowmove", "--sync", window, "100", "120"});
  // The move reaches the settings map once the loop has handled it; only the
  // ending writes the file, so the test waits for the geometry to settle:
  // the window manager's frame, the window as the user sees it, at 100,120.
  ASSERT_TRUE(vt::waitUntil([&] {
    const vt::XFrame frame = vt::xFrameOf(std::stoul(window));
    return frame.frame != 0 && frame.x == 100 && frame.y == 120;
  }, 5000, 50));
  vt::waitUntil([] { return false; }, 500, 100);
  EXPECT_EQ(quit(), 0) << outputOf(pid_);
  std::string log = vt::readFile(logPath());
  EXPECT_NE(log.find("returncode:0"), std::string::npos);
  std::string ini = vt::readFile(dataFolder() + "vantoro.ini");
  EXPECT_NE(ini.find("winMainX = 100\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("winMainY = 120\n"), std::string::npos) << ini;
}

TEST_F(MainProgram, StartedWithTheSessionShowsOnlyTheTrayIcon) {
  ASSERT_TRUE(vt::trayPresent());
  start({"-m"});
  ASSERT_TRUE(waitForLog(logPath(), vt::kThreadsStarted)) << vt::readFile(logPath());
  ASSERT_TRUE(waitForLog(logPath(), "Reading initial db files into gadget"));
  // Some time for a window that should not come.
  vt::waitUntil([] { return false; }, 1000, 100);
  EXPECT_TRUE(xdotool({"search", "--onlyvisible", "--name", kTitle}).empty());
  EXPECT_EQ(count("No system tray"), 0) << vt::readFile(logPath());
  // The icon is docked: a visible window of the program's own, in the tray.
  EXPECT_FALSE(xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid_)}).empty());
  EXPECT_EQ(quit(), 0) << outputOf(pid_);
}

// On a desktop without a tray the window is the only way to the program:
// a plain start shows it as it is, a start with the session shows it
// minimised once no tray has taken the icon (never hidden for good).
TEST_F(MainProgram, WithoutATrayTheWindowStaysWithinReach) {
  struct Case {
    std::vector<std::string> args;
    const char* state;  // what the window's screen state starts with
  };
  const Case cases[] = {{{}, "normal viewable"}, {{"-m"}, "iconic"}};
  vt::NoTray noTray;
  ASSERT_TRUE(noTray.gone());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "plain start" : "-m");
    start(c.args);
    ASSERT_TRUE(waitForLog(logPath(), vt::kThreadsStarted)) << vt::readFile(logPath());
    std::string state;
    ASSERT_TRUE(vt::waitUntil([&] {
      const std::string found = xdotool({"search", "--name", kTitle});
      if (found.empty()) return false;
      state = vt::xScreenState(std::stoul(found.substr(0, found.find('\n'))));
      return state.rfind(c.state, 0) == 0;
    }, 15000, 100)) << state << "\n" << vt::readFile(logPath());
    if (!c.args.empty()) {
      EXPECT_EQ(count("No system tray"), 1);
    }
    if (c.args.empty()) {
      // No box yet: the start information comes over the window; closed first.
      std::string welcome = waitForWindow("^Start with Vantoro\\.\\.\\.$");
      ASSERT_FALSE(welcome.empty()) << vt::readFile(logPath());
      ASSERT_TRUE(vt::xCloseRequest(std::stoul(welcome)));
      ASSERT_TRUE(gone("^Start with Vantoro"));
    }
    EXPECT_EQ(quit(), 0) << outputOf(pid_);
    std::filesystem::remove(logPath());
  }
}

}  // namespace
