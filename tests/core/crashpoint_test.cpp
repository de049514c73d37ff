// The crash-point hook: an armed point kills the process with SIGKILL at the pass asked for, and nothing else does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/crashpoint.h"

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
#else
TEST(CrashPoint, IsANoOpWithoutTheBuildOption) {
  Outcome o = runArmed("copy.middle");
  EXPECT_FALSE(o.killed);
  EXPECT_EQ(o.passes, 5);
}
#endif

}  // namespace
