// The crash-point hook: an armed point kills the process with SIGKILL at the pass asked for, and nothing else does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/crashpoint.h"
#include "core/files.h"
#include "support/testsupport.h"

namespace {

struct Outcome {
  bool killed = false;
  int passes = 0;  // passes of "copy.middle" completed before the end
};

// Runs five passes of the point in a child process armed with `arm`.
Outcome runArmed(const char* arm) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (arm)
      setenv("VANTORO_CRASH_AT", arm, 1);
    else
      unsetenv("VANTORO_CRASH_AT");
    crashPointRearm();
    for (int i = 0; i < 5; ++i) {
      crashPoint("copy.middle");
      crashPoint("copy.other");
      (void)!write(fds[1], "x", 1);
    }
    _exit(0);
  }
  close(fds[1]);
  Outcome out;
  char buf[16];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.passes += static_cast<int>(n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (!out.killed) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (arm ? arm : "(unset)");
  }
  return out;
}

#ifdef VANTORO_CRASH_POINTS
TEST(CrashPoint, KillsAtTheArmedPassOnly) {
  struct Case {
    const char* arm;
    bool killed;
    int passes;
  } cases[] = {
      {"copy.middle", true, 0}, {"copy.middle:3", true, 2}, {"copy.middle:5", true, 4},
      {"copy.middle:6", false, 5}, {"copy", false, 5}, {"copy.middle:0", false, 5},
      {"copy.middle:x", false, 5}, {"", false, 5}, {nullptr, false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arm ? c.arm : "(unset)");
    Outcome o = runArmed(c.arm);
    EXPECT_EQ(o.killed, c.killed);
    EXPECT_EQ(o.passes, c.passes);
  }
}
// A copy killed midway, or just before its rename, leaves the target absent;
// one that ends is whole.
TEST(CrashPoint, ACopyKilledMidwayLeavesNoTarget) {
  vt::TempDir dir("crashcopy");
  std::string content(3 * (1 << 20) + 17, 'c');
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('a' + i % 26);
  vt::writeFile(dir / "source.bin", content);
  struct Case {
    const char* arm;
    bool killed;
  } cases[] = {{"copy.block:2", true}, {"copy.beforeRename", true}, {"copy.block:9", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arm);
    const std::string target = dir / ("target" + std::to_string(n++) + ".bin");
    pid_t pid = fork();
    if (pid == 0) {
      setenv("VANTORO_CRASH_AT", c.arm, 1);
      crashPointRearm();
      _exit(copyFileToNew(dir / "source.bin", target) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, c.killed);
    if (c.killed) {
      EXPECT_FALSE(std::filesystem::exists(target));
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_TRUE(vt::readFile(target) == content) << "whole";
    }
  }
}
#else
TEST(CrashPoint, IsANoOpWithoutTheBuildOption) {
  Outcome o = runArmed("copy.middle");
  EXPECT_FALSE(o.killed);
  EXPECT_EQ(o.passes, 5);
}
#endif

}  // namespace
