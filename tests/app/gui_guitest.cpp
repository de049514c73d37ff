// The program with and without a display.
#include <signal.h>

#include <cstdlib>

#include "app/appprocess.h"
#include "core/programs.h"
#include "core/strings.h"
#include "support/testsupport.h"
#include "support/xdisplay.h"

namespace {

constexpr const char* kRunning = "Launched thread: tActivity";
constexpr const char* kWizardTitle = "^vantix Configuration$";

// xdotool on the private display (this process itself keeps no DISPLAY).
std::string xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), {"DISPLAY=" + vt::privateDisplay(), "xdotool"});
  return RunProgramOutputArgv("env", args, "", "");
}

class WithDisplay : public vt::AppProcessTest {
 protected:
  std::string logPath() const { return home() + "/log.txt"; }
  pid_t startLogged(std::vector<std::string> args = {}) {
    for (const char* a : {"-l", "", "-v"}) args.push_back(*a ? a : logPath());
    return start(args);
  }
  std::string defaultLog() const { return dataFolder() + "vantoro.log"; }
};

TEST_F(WithDisplay, DisplayWithoutServerRunsHeadlessAndEndsOnSigterm) {
  useDisplay(":32000");  // no server there
  pid_t pid = startLogged();
  ASSERT_TRUE(waitForLog(logPath(), kRunning));
  EXPECT_NE(vt::readFile(logPath()).find("WARN: vantoroMain(startup.cpp:"), std::string::npos);
  EXPECT_NE(vt::readFile(logPath()).find("No display: running without windows"), std::string::npos);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid), 0);
}

TEST_F(WithDisplay, OnAServerItRunsWithWindowsAndEndsOnSigterm) {
  ASSERT_FALSE(vt::privateDisplay().empty());
  useDisplay(vt::privateDisplay());
  addEnv("NO_AT_BRIDGE", "1");
  addEnv("GSETTINGS_BACKEND", "memory");
  // Without an account the first window is the account setup; a quit signal
  // ends the program while it is open.
  pid_t pid = startLogged();
  ASSERT_TRUE(vt::waitUntil([&] { return !Trim(xdotool({"search", "--onlyvisible", "--name", kWizardTitle})).empty(); }, 60000, 100))
      << vt::readFile(logPath());
  EXPECT_EQ(vt::readFile(logPath()).find("No display"), std::string::npos);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid), 0);
}

TEST_F(WithDisplay, StartUpBoxesShowAndCloseThroughTheWindowSystem) {
  ASSERT_FALSE(vt::privateDisplay().empty());
  useDisplay(vt::privateDisplay());
  addEnv("NO_AT_BRIDGE", "1");
  addEnv("GSETTINGS_BACKEND", "memory");
  // -h shows its usage in a box titled "Info" when there are windows, and
  // in the terminal too, before the box waits for its OK.
  pid_t pid = start({"-h"});
  std::string found;
  ASSERT_TRUE(vt::waitUntil(
      [&] {
        found = xdotool({"search", "--onlyvisible", "--name", "^Info$"});
        return !found.empty();
      },
      20000, 100))
      << "no box on the display";
  EXPECT_TRUE(running(pid));
  EXPECT_NE(outputOf(pid).find("Usage:\n  " + exeName() + " <OPTIONS>"), std::string::npos) << outputOf(pid);
  std::string window = found.substr(0, found.find('\n'));
  // Without a window manager the box has the focus it asked for; Return presses OK.
  (void)xdotool({"windowfocus", "--sync", window});
  (void)xdotool({"key", "Return"});
  EXPECT_EQ(waitExit(pid, 20000), 0);
}

}  // namespace
