// Program copies on the private display: their settings, log and windows,
// found from outside with xdotool.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/appprocess.h"
#include "core/programs.h"
#include "support/testsupport.h"
#include "support/xdisplay.h"

namespace vt {

inline std::string xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), {"DISPLAY=" + privateDisplay(), "xdotool"});
  return RunProgramOutputArgv("env", args, "", "");
}

// The X window (decimal) of the visible window with exactly that title,
// found from outside; "" when there is none.
inline std::string xidOf(const std::string& title) {
  std::string out = xdotool({"search", "--onlyvisible", "--name", "^" + title + "$"});
  out = out.substr(0, out.find('\n'));
  while (!out.empty() && (out.back() == ' ' || out.back() == '\r')) out.pop_back();
  return out;
}

// The log line that shows the program's threads have started.
inline constexpr const char* kThreadsStarted = "Launched thread: tActivity";

class AppWindowsTest : public AppProcessTest {
 protected:
  void SetUp() override {
    AppProcessTest::SetUp();
    ASSERT_FALSE(privateDisplay().empty());
    useDisplay(privateDisplay());
    addEnv("NO_AT_BRIDGE", "1");
    addEnv("GSETTINGS_BACKEND", "memory");
  }
  std::string logPath() const { return home() + "/log.txt"; }
  // Settings of a set-up account (no account setup runs), with extra lines.
  void writeSettings(const std::string& extra) {
    std::filesystem::create_directories(dataFolder());
    chmod(dataFolder().c_str(), 0700);
    std::string text = "\xEF\xBB\xBF";
    for (const char* line : {"providerUrl = http://127.0.0.1:9/", "providerName = Test", "providerData = x",
                             "email = ann@example.com", "vantixUser = ann", "vantixPass = 0A0B0C"})
      text += std::string(line) + "\n";
    writeFile(dataFolder() + "vantoro.ini", text + extra);
  }
  // Waits for a visible window whose title matches the pattern; its id, ""
  // when none came.
  std::string waitForWindow(const std::string& pattern, int64_t ms = 30000) {
    std::string found;
    (void)waitUntil(
        [&] {
          found = xdotool({"search", "--onlyvisible", "--name", pattern});
          return !found.empty();
        },
        ms, 100);
    return found.substr(0, found.find('\n'));
  }
  bool gone(const std::string& pattern) {
    return waitUntil([&] { return xdotool({"search", "--onlyvisible", "--name", pattern}).empty(); }, 10000, 50);
  }
};

}  // namespace vt
