// The kept thread: jobs run one after another on one thread, each finds the
// thread's block as a new thread would (the clean-up steps ran in between),
// a busy thread takes no second job, and a stop joins the thread whether it
// is idle or still working.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/keptthread.h"
#include "core/threadblock.h"
#include "support/testsupport.h"

namespace {

std::atomic<int> keptCleanupsSeen{0};

// Counts the clean-ups that found the first job's marks (other threads of
// this program carry none).
void countKeptJobCleanup(ThreadBlock& tb) {
  if (tb.folderId == 4242) ++keptCleanupsSeen;
}

TEST(KeptThread, JobsRunOneAfterAnotherOnOneThreadEachFindingAFreshBlock) {
  addThreadBlockCleanup(&countKeptJobCleanup);
  KeptThread kept("tKeptFresh");
  std::thread::id first, second;
  int cleanupsBeforeSecond = -1;
  bool freshBlock = false;
  std::string name;
  uint64_t a = kept.tryRun([&] {
    first = std::this_thread::get_id();
    ThreadBlock& tb = threadBlock();
    tb.folderId = 4242;
    tb.sdkLastError = 5;
    tb.sdkResult = "left by the first job";
    tb.pushList = {"box"};
    tb.runAgain = 1;
  });
  ASSERT_NE(a, 0u);
  kept.waitFor(a);
  uint64_t b = kept.tryRun([&] {
    second = std::this_thread::get_id();
    cleanupsBeforeSecond = keptCleanupsSeen.load();
    const ThreadBlock& tb = threadBlock();
    name = tb.threadName;
    freshBlock = tb.folderId == 0 && tb.sdkLastError == 0 && tb.sdkResult.empty() && tb.pushList.empty() &&
                 tb.runAgain == 0 && tb.db == nullptr && tb.sdkSession == nullptr;
  });
  ASSERT_GT(b, a);
  kept.waitFor(b);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_EQ(cleanupsBeforeSecond, 1);
  EXPECT_TRUE(freshBlock);
  EXPECT_EQ(name, "tKeptFresh");
}

// A job that names the thread for its own work gives the names back: the
// next job, in the log and for the system, runs under the kept thread's name.
TEST(KeptThread, AJobNamedForItsWorkGivesTheNameBack) {
  KeptThread kept("tKeptOwn");
  std::string during, afterLog, afterSystem, nextJob;
  uint64_t a = kept.tryRun([&] {
    {
      const ThreadNameScope scope("tJobOwn");
      during = threadBlock().threadName;
    }
    afterLog = threadBlock().threadName;
    afterSystem = systemThreadName();
  });
  ASSERT_NE(a, 0u);
  kept.waitFor(a);
  uint64_t b = kept.tryRun([&] { nextJob = threadBlock().threadName; });
  ASSERT_NE(b, 0u);
  kept.waitFor(b);
  EXPECT_EQ(during, "tJobOwn");
  EXPECT_EQ(afterLog, "tKeptOwn");
  EXPECT_EQ(afterSystem, "tKeptOwn");
  EXPECT_EQ(nextJob, "tKeptOwn");
}

TEST(KeptThread, ABusyThreadTakesNoSecondJobAndAStopWaitsForItsJob) {
  KeptThread kept("tKeptBusy");
  std::atomic<bool> release{false}, started{false}, finished{false};
  std::atomic<long> tid{0};
  uint64_t a = kept.tryRun([&] {
    tid = ::gettid();
    started = true;
    for (int i = 0; i < 5000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  });
  ASSERT_NE(a, 0u);
  for (int i = 0; i < 5000 && !started.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(started.load());
  bool ranSecond = false;
  EXPECT_EQ(kept.tryRun([&] { ranSecond = true; }), 0u);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  kept.stop();
  releaser.join();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(ranSecond);
  EXPECT_TRUE(vt::waitUntil([&] { return !vt::threadRuns(tid); }, 2000));
  // Stopped, it starts anew on the next job.
  uint64_t c = kept.tryRun([&] { ranSecond = true; });
  ASSERT_NE(c, 0u);
  kept.waitFor(c);
  EXPECT_TRUE(ranSecond);
}

TEST(KeptThread, StopJoinsAnIdleThread) {
  KeptThread kept("tKeptIdle");
  std::atomic<long> tid{0};
  uint64_t a = kept.tryRun([&] { tid = ::gettid(); });
  ASSERT_NE(a, 0u);
  kept.waitFor(a);
  EXPECT_TRUE(vt::threadRuns(tid));
  kept.stop();
  EXPECT_TRUE(vt::waitUntil([&] { return !vt::threadRuns(tid); }, 2000));
  kept.stop();  // a second stop finds nothing to do
}

}  // namespace
