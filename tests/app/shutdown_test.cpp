// Shutdown frees the queues only once their threads ended, and the headless loop ends on the quit flag, the shutdown event or broken credentials.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "app/mainloop.h"
#include "app/startup.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/threadblock.h"
#include "support/testsupport.h"

namespace {

void makeQueues(QueueFreeProc freeProc = {}) {
  for (auto* q : {&appState.famQueue, &appState.dropsQueue, &appState.appEventQueue, &appState.pullQueue,
                  &appState.pullRequestQueue, &appState.uploadQueue, &appState.downloadQueue})
    *q = queueNew(0, freeProc);
}

std::atomic<int> freed{0};
std::atomic<bool> stuckMayGoOn{false};
std::atomic<int> stuckResult{0};  // 1: its push was handed back, 2: the push was taken

void endsOnQuit(AppState* s) {
  setThreadName("tPush");
  while (!s->quitFlag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// A worker that does not look at the quit flag: it waits on its queue and,
// after the shutdown let it go, still pushes onto the download queue.
void ignoresQuit(AppState* s) {
  setThreadName("tPull");
  WorkQueue* pull = s->pullQueue.get();
  WorkQueue* download = s->downloadQueue.get();
  (void)queueWaitPop(pull, -1, 0);
  while (!stuckMayGoOn.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bool back = !queuePushString(download, "late");
  stuckResult = back ? 1 : 2;
}

TEST(Shutdown, FreesEveryQueueWhenAllThreadsEnded) {
  appState.quitFlag = false;
  freed = 0;
  makeQueues([](QueueItem) { ++freed; });
  ASSERT_TRUE(queuePushString(appState.pullQueue.get(), "box"));
  appState.pushThreadHandle = launchBgTread(endsOnQuit, &appState, "tPush");
  ASSERT_TRUE(appState.pushThreadHandle.joinable());
  appState.quitFlag = true;
  EXPECT_TRUE(shutdownWorkers());
  EXPECT_FALSE(appState.pushThreadHandle.joinable());
  EXPECT_EQ(freed.load(), 1) << "the leftover item went to the free procedure";
  EXPECT_FALSE(appState.pullQueue || appState.appEventQueue || appState.downloadQueue);
  appState.quitFlag = false;
}

TEST(Shutdown, NeverFreesAQueueAThreadStillRunningMayUse) {
  appState.quitFlag = false;
  makeQueues();
  appState.pullThreadHandle = launchBgTread(ignoresQuit, &appState, "tPull");
  appState.quitFlag = true;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(shutdownWorkers());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << "the waits are bounded";
  EXPECT_FALSE(appState.pullThreadHandle.joinable()) << "a thread that did not end is let go";
  stuckMayGoOn = true;
  ASSERT_TRUE(vt::waitUntil([] { return stuckResult.load() != 0; }, 5000));
  EXPECT_EQ(stuckResult.load(), 1) << "a closed queue hands the item back";
  appState.quitFlag = false;
}

TEST(Shutdown, AThreadNeverStartedCountsAsEnded) {
  std::thread none;
  EXPECT_TRUE(waitForThread(none, 10));
}

TEST(HeadlessLoop, EndsOnTheQuitFlagAndOnTheShutdownEvent) {
  appState.quitFlag = false;
  appState.appEventQueue = queueNew(0, aevFreeQueued);
  aevPush(AEV_NOTIFICATION, 0, "hello");
  aevPush(AEV_SHUTDOWN, 0, "");
  EXPECT_EQ(mainGui(), 0);
  EXPECT_TRUE(appState.quitFlag.load());
  EXPECT_EQ(queueLength(appState.appEventQueue.get()), 0u);

  appState.quitFlag = false;
  std::thread setter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    appState.quitFlag = true;
  });
  EXPECT_EQ(mainGui(), 0);
  setter.join();
  (void)queueFree(std::move(appState.appEventQueue));
  appState.quitFlag = false;
}

TEST(HeadlessLoopDeathTest, BrokenCredentialsEndTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        appState.appEventQueue = queueNew(0, aevFreeQueued);
        aevPush(AEV_BROKEN_CREDENTIALS, 0, "box");
        (void)mainGui();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
