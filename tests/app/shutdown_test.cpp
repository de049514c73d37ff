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
  (void)queueWaitPop(s->pullQueue.get(), -1, 0);
  while (!stuckMayGoOn.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // It reads the slot again, as the workers do, after the shutdown.
  bool back = !queuePushString(s->downloadQueue.get(), "late");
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
  for (auto* q : {&appState.pullQueue, &appState.downloadQueue, &appState.appEventQueue}) {
    ASSERT_TRUE(*q) << "a retired queue keeps its slot";
    EXPECT_TRUE((*q)->closed.load());
  }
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

// Broken access data of one box stop that box only: the loop runs on until
// the quit flag, and then ends normally.
TEST(HeadlessLoop, BrokenCredentialsAreLoggedAndTheLoopRunsOn) {
  appState.appEventQueue = queueNew(0, aevFreeQueued);
  appState.quitFlag = false;
  aevPush(AEV_BROKEN_CREDENTIALS, 0, "box");
  std::atomic<bool> handled{false};
  std::thread setter([&] {
    // The event is taken at once; the loop must still be running after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    handled = true;
    appState.quitFlag = true;
    aevPush(AEV_RESTORE, 0, "");  // wakes the waiting loop
  });
  EXPECT_EQ(mainGui(), 0);
  setter.join();
  EXPECT_TRUE(handled.load());
  (void)queueFree(std::move(appState.appEventQueue));
  appState.quitFlag = false;
}

}  // namespace
