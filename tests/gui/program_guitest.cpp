// The program on the test display: what goes wrong while it starts shows in
// a window that another program can find by its title, and once that window
// is closed the program runs on. A quit signal while a window waits for its
// answer ends the program through its ordinary shutdown.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "gui/appwindows.h"

namespace {

using vt::xdotool;

class StartUpWindows : public vt::AppWindowsTest {
 protected:
  std::string waitForTitle(const std::string& title) { return waitForWindow("^" + title + "$"); }
  void closeWithKey(const std::string& window, const std::string& key) {
    (void)xdotool({"windowfocus", "--sync", window});
    // Pressed and released together through XTEST on the focused window. A
    // key sent to the window by its id is released by that id as well: once
    // the press has closed the window the release fails, and the key stays
    // down, repeating into every window shown on this display afterwards.
    EXPECT_TRUE(vt::xtestKey(key));
  }
  bool goneTitle(const std::string& title) { return gone("^" + title + "$"); }
  // SIGTERM to the running program: it ends with 0 through its ordinary
  // shutdown, which writes its last line to a run's log.
  void endsOnQuitSignal(pid_t pid, const std::string& what, bool logged) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid), 0) << what << "\n" << outputOf(pid) << vt::readFile(logPath());
    if (logged) {
      EXPECT_NE(vt::readFile(logPath()).find("*** Ending " + exeName() + "-"), std::string::npos) << what;
    }
  }
};

struct StartUpCase {
  const char* what;
  const char* settings;  // {HOME} stands for the test's home
  const char* title;     // of the window that must show
  const char* closeKey;
};

void PrintTo(const StartUpCase& c, std::ostream* os) { *os << c.what; }

class StartUpError : public StartUpWindows, public ::testing::WithParamInterface<StartUpCase> {
 protected:
  // The program started over the case's settings, logging.
  pid_t startTheCase() {
    const StartUpCase& c = GetParam();
    std::string settings = c.settings;
    for (size_t at; (at = settings.find("{HOME}")) != std::string::npos;) settings.replace(at, 6, home());
    vt::writeFile(home() + "/a-file", "not a folder");
    writeSettings(settings);
    return start({"-l", logPath(), "-v"});
  }
};

TEST_P(StartUpError, ShowsItsWindowAndTheProgramRunsOn) {
  const StartUpCase& c = GetParam();
  pid_t pid = startTheCase();
  std::string window = waitForTitle(c.title);
  ASSERT_FALSE(window.empty()) << c.what << ": no window titled " << c.title;
  EXPECT_TRUE(running(pid));
  // The start waits for the window to be answered.
  EXPECT_EQ(vt::readFile(logPath()).find(vt::kThreadsStarted), std::string::npos) << c.what;
  closeWithKey(window, c.closeKey);
  EXPECT_TRUE(goneTitle(c.title)) << c.what;
  ASSERT_TRUE(waitForLog(logPath(), vt::kThreadsStarted)) << c.what;
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid), 0) << c.what << "\n" << outputOf(pid) << vt::readFile(logPath());
}

// SIGTERM while the window waits: the program ends through its ordinary
// shutdown, which writes its last line.
TEST_P(StartUpError, AQuitSignalWhileItShowsEndsTheProgram) {
  const StartUpCase& c = GetParam();
  pid_t pid = startTheCase();
  ASSERT_FALSE(waitForTitle(c.title).empty()) << c.what << ": no window titled " << c.title;
  endsOnQuitSignal(pid, c.what, true);
}

INSTANTIATE_TEST_SUITE_P(
    Program, StartUpError,
    ::testing::Values(
        // A check value that does not decrypt: the box titled "Error".
        StartUpCase{"damaged check value", "keyTest = 00DEADBEEF\nboxRoot = {HOME}/boxes/\n", "Error", "Return"},
        // A box root below a plain file cannot be made: the error dialog.
        StartUpCase{"uncreatable box root", "boxRoot = {HOME}/a-file/boxes/\n", "vantix status message",
                    "Escape"}),
    [](const ::testing::TestParamInfo<StartUpCase>& info) {
      return info.index == 0 ? std::string("DamagedCheckValue") : std::string("UncreatableBoxRoot");
    });

struct WaitingWindowCase {
  const char* what;
  std::vector<std::string> args;  // besides the log options when `logged`
  bool withSettings;              // an account set up, no box yet
  bool logged;                    // the run writes a log (its last line too)
  const char* title;              // the window that waits
};

void PrintTo(const WaitingWindowCase& c, std::ostream* os) { *os << c.what; }

class QuitSignalOnTheProgram : public StartUpWindows, public ::testing::WithParamInterface<WaitingWindowCase> {};

TEST_P(QuitSignalOnTheProgram, EndsItWhileItsWindowWaits) {
  const WaitingWindowCase& c = GetParam();
  if (c.withSettings) writeSettings("boxRoot = " + home() + "/boxes/\n");
  std::vector<std::string> args = c.args;
  if (c.logged) args.insert(args.end(), {"-l", logPath(), "-v"});
  pid_t pid = start(args);
  ASSERT_FALSE(waitForTitle(c.title).empty()) << c.what << ": no window titled " << c.title;
  endsOnQuitSignal(pid, c.what, c.logged);
}

INSTANTIATE_TEST_SUITE_P(
    Program, QuitSignalOnTheProgram,
    ::testing::Values(
        // -h shows its usage in a box and ends before anything is logged.
        WaitingWindowCase{"usage box", {"-h"}, false, false, "Info"},
        // Without a box the start information comes first, on the dialog frame.
        WaitingWindowCase{"start information", {}, true, true, "Start with Vantoro\\.\\.\\."}),
    [](const ::testing::TestParamInfo<WaitingWindowCase>& info) {
      return info.index == 0 ? std::string("UsageBox") : std::string("StartInformation");
    });

}  // namespace
