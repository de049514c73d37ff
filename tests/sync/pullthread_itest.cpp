// The pull thread against the provider stand-in: pages pulled one after the other, the free-space check with its hook and the clock's, one pass per identifier.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "sync/pull/boxpasses.h"
#include "sync/pull_fixture.h"
#include "sync/workers.h"

namespace {

using SJson = vt::Standin::Json;

class PullThread : public vt::PullHome {
 protected:
  void SetUp() override {
    vt::PullHome::SetUp();
    if (HasFatalFailure()) return;
    appState.pullQueue = queueNew(0, [](QueueItem item) { (void)freeQueueString(std::move(item)); });
    setDiskSpaceHook([this](const std::string&, int64_t* freeBytes, int64_t*) {
      ++spaceChecks_;
      if (spaceResult_ != 0) return spaceResult_.load();
      if (freeBytes) *freeBytes = freeBytes_;
      return int64_t{0};
    });
  }

  void TearDown() override {
    stop();
    setClockHook({});
    if (appState.pullQueue) (void)queueFree(std::move(appState.pullQueue));
    vt::PullHome::TearDown();
  }

  void start() {
    thread_ = std::thread([] { pullThread(&appState); });
  }
  void stop() {
    appState.quitFlag = true;
    if (thread_.joinable()) thread_.join();
    appState.quitFlag = false;
  }
  size_t pulls() { return standin_.log("box", "pull").size(); }

  std::thread thread_;
  std::atomic<int64_t> spaceChecks_{0};
  std::atomic<int64_t> spaceResult_{0};
  std::atomic<int64_t> freeBytes_{int64_t{1} << 40};
};

TEST_F(PullThread, PagesArePulledAtOnceWhileTheProviderHoldsMoreBack) {
  standin_.setConfig({{"pageSize", 2}});
  SJson records = SJson::array();
  // Seven records (the owner's own member record is held already).
  for (int i = 0; i < 7; ++i) records.push_back(fileRecord("F" + std::to_string(i)));
  seed(records);
  ASSERT_TRUE(queuePushString(appState.pullQueue.get(), creds_.uid));
  start();
  ASSERT_TRUE(waitUntil([&] { return !logLines("Triggering download of updated files").empty() && pulls() >= 4; }));
  stop();
  EXPECT_EQ(pulls(), 4u);
  EXPECT_EQ(logLines("Next run now because there were truncated records").size(), 3u);
  EXPECT_EQ(one("select count(*) from files"), "7");
  EXPECT_EQ(logLines("Closed db handle").size(), 1u);
}

TEST_F(PullThread, TwoIdentifiersGetAPassEach) {
  const BoxCredentials other = makeBox("Other");
  ASSERT_TRUE(queuePushString(appState.pullQueue.get(), creds_.uid));
  ASSERT_TRUE(queuePushString(appState.pullQueue.get(), other.uid));
  start();
  ASSERT_TRUE(waitUntil([&] { return logLines("Triggering download of updated files").size() >= 2; }));
  stop();
  EXPECT_EQ(pulls(), 2u);
  // One wait per pass; the pass after the second may have begun its wait
  // before the thread saw the quit flag.
  const size_t waits = logLines("Would wait ").size();
  const size_t passes = logLines("Triggering download of updated files").size();
  EXPECT_GE(waits, passes);
  EXPECT_LE(waits, passes + 1);
}

// A flood of notifications for one box: those queued while the box waits
// are one pass, and the box is not pulled again within a second of its last
// pass, however many more come.
TEST_F(PullThread, AFloodOfNotificationsForOneBoxIsAtMostOnePassASecond) {
  std::atomic<int64_t> now{int64_t{1800000000} * 1000000};
  setClockHook([&] { return now.load(); });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(queuePushString(appState.pullQueue.get(), creds_.uid));
  start();
  ASSERT_TRUE(waitUntil([&] { return logLines("Triggering download of updated files").size() >= 1; }, 20000));
  EXPECT_EQ(pulls(), 1u) << "two hundred notifications, one pass";
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(queuePushString(appState.pullQueue.get(), creds_.uid));
  // The next pass takes them in at once and waits out the second.
  ASSERT_TRUE(waitUntil([&] { return queueLength(appState.pullQueue.get()) == 0; }, 20000));
  ASSERT_TRUE(waitUntil([&] { return logLines("Would wait ").size() >= 2; }, 20000));
  now += 999 * 1000;
  EXPECT_FALSE(waitUntil([&] { return pulls() > 1; }, 300)) << "not within the second";
  now += 1000;
  ASSERT_TRUE(waitUntil([&] { return pulls() == 2; }, 20000));
  ASSERT_TRUE(waitUntil([&] { return logLines("Triggering download of updated files").size() >= 2; }, 20000));
  stop();
  EXPECT_EQ(pulls(), 2u);
}

// A pass that stopped (here: the provider in maintenance) comes again on its
// own after a pause, without a notification.
TEST_F(PullThread, AStoppedPassComesAgainWithoutANotification) {
  std::atomic<int64_t> now{int64_t{1800000000} * 1000000};
  setClockHook([&] { return now.load(); });
  standin_.fault(SJson{{"kind", "code"}, {"op", "pull"}, {"code", 53}, {"count", 1}});
  ASSERT_TRUE(queuePushString(appState.pullQueue.get(), creds_.uid));
  start();
  ASSERT_TRUE(waitUntil([&] { return pulls() == 1 && logLines("Would wait ").size() >= 2; }, 20000));
  now += (kStoppedFirstPauseMs - 1000) * 1000;
  EXPECT_FALSE(waitUntil([&] { return pulls() > 1; }, 300)) << "not before the pause ends";
  now += 1001 * 1000;
  EXPECT_TRUE(waitUntil([&] { return pulls() == 2; }, 20000));
  stop();
  EXPECT_EQ(queueLength(appState.pullQueue.get()), 0);
}

// The order of the boxes asked for, each once, and a second between two
// passes over one box.
TEST(BoxPassesOrder, EachBoxOnceAndASecondApart) {
  BoxPasses p;
  for (const char* uid : {"a", "b", "a", "c", "b", "a"}) boxPassAsked(p, uid);
  EXPECT_EQ(p.waiting.size(), 3u);
  EXPECT_EQ(boxPassNextDue(p), 1);
  EXPECT_EQ(boxPassTake(p, 5000), "a");
  boxPassAsked(p, "a");
  EXPECT_EQ(boxPassTake(p, 5000), "b");
  EXPECT_EQ(boxPassTake(p, 5100), "c");
  EXPECT_EQ(boxPassTake(p, 5999), "") << "a's last pass began at 5000";
  EXPECT_EQ(boxPassNextDue(p), 6000);
  EXPECT_EQ(boxPassTake(p, 6000), "a");
  EXPECT_EQ(boxPassTake(p, 9000), "");
  EXPECT_EQ(boxPassNextDue(p), 0);
}

TEST_F(PullThread, LowSpaceEndsTheThreadAndTheProgram) {
  for (int64_t space : {int64_t{10485759}, int64_t{10485760}}) {
    SCOPED_TRACE(space);
    recorder().clear();
    clearLog();
    freeBytes_ = space;
    start();
    if (space < 10485760) {
      ASSERT_TRUE(waitUntil([&] { return !logLines("Closed db handle").empty(); }));
      EXPECT_TRUE(thread_.joinable());
      thread_.join();  // ended by itself
      EXPECT_EQ(recorder().events(AEV_SHUTDOWN).size(), 1u);
    } else {
      ASSERT_TRUE(waitUntil([&] { return !logLines("Would wait ").empty(); }));
      stop();
      EXPECT_TRUE(recorder().events(AEV_SHUTDOWN).empty());
    }
    EXPECT_EQ(logLines("space for ").size(), 1u);
  }
}

TEST_F(PullThread, AFailedSpaceCheckIsNotRepeatedWithin180Seconds) {
  std::atomic<int64_t> now{int64_t{1800000000} * 1000000};
  setClockHook([&] { return now.load(); });
  spaceResult_ = 77;
  start();
  ASSERT_TRUE(waitUntil([&] { return logLines("Would wait ").size() == 1; }));
  EXPECT_EQ(spaceChecks_.load(), 1);
  auto advance = [&](int64_t seconds, size_t passes) {
    now += seconds * 1000000;
    return waitUntil([&] { return logLines("Would wait ").size() >= passes; });
  };
  ASSERT_TRUE(advance(11, 2));
  EXPECT_EQ(spaceChecks_.load(), 1);
  ASSERT_TRUE(advance(160, 3));
  EXPECT_EQ(spaceChecks_.load(), 1);
  ASSERT_TRUE(advance(11, 4));
  EXPECT_EQ(spaceChecks_.load(), 2);
  stop();
}


// After a stopped pass the box asks for another on a pause that doubles up
// to its bound; a pass that went through starts the pause anew and asks only
// for what its held records want.
TEST(BoxPassesOrder, AStoppedPassComesAgainOnAGrowingPause) {
  BoxPasses p;
  boxPassEnded(p, "a", true, 0, 1000);
  EXPECT_EQ(boxPassNextDue(p), 1000 + kStoppedFirstPauseMs);
  EXPECT_EQ(boxPassTake(p, 1000 + kStoppedFirstPauseMs - 1), "");
  EXPECT_EQ(boxPassTake(p, 1000 + kStoppedFirstPauseMs), "a");
  boxPassEnded(p, "a", true, 0, 20000);
  EXPECT_EQ(boxPassNextDue(p), 20000 + 2 * kStoppedFirstPauseMs);
  for (int i = 0; i < 10; ++i) boxPassEnded(p, "a", true, 0, 20000);
  EXPECT_EQ(boxPassNextDue(p), 20000 + kStoppedLongestPauseMs);
  boxPassEnded(p, "a", false, 90000, 30000);
  EXPECT_EQ(boxPassNextDue(p), 90000) << "only the held records' time";
  boxPassEnded(p, "a", true, 0, 100000);
  EXPECT_EQ(boxPassNextDue(p), 100000 + kStoppedFirstPauseMs) << "the pause starts anew";
  boxPassEnded(p, "a", false, 0, 110000);
  EXPECT_EQ(boxPassNextDue(p), 0);
}

}  // namespace
