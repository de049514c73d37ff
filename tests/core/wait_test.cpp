// The one wait: quit wakes every sleeper at once, each source ends a wait with its own result, deadlines follow the clock hook, thread names reach the system.
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/appstate.h"
#include "core/clock.h"
#include "core/queue.h"
#include "core/threadblock.h"
#include "core/wait.h"
#include "support/testsupport.h"

namespace {

struct QuitReset {
  QuitReset() { appState.quitFlag = false; }
  ~QuitReset() { appState.quitFlag = false; }
};

// Every kind of sleeper a worker can be: on a queue without deadline, on a
// far deadline, on a socket, on its own waker. One store of the flag ends all.
TEST(OneWait, QuitWakesEveryWaiterAtOnce) {
  QuitReset reset;
  auto q = queueNew(0, freeQueueString);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  Waker own;
  std::atomic<int> ended{0};
  std::vector<WaitResult> results(4, WAIT_WOKEN);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    WaitResult why = WAIT_WOKEN;
    EXPECT_FALSE(waitPop(q.get(), WAIT_FOREVER, &why));
    results[0] = why;
    ++ended;
  });
  threads.emplace_back([&] {
    results[1] = waitDeadline(waitDeadlineIn(600000));
    ++ended;
  });
  threads.emplace_back([&] {
    WaitOn on;
    on.fd = pipeFds[0];
    results[2] = waitUntil(on, WAIT_FOREVER);
    ++ended;
  });
  threads.emplace_back([&] {
    WaitOn on;
    on.waker = &own;
    results[3] = waitUntil(on, WAIT_FOREVER);
    ++ended;
  });
  // Let them fall asleep (not required for correctness: a flag set before the
  // wait ends it just as well).
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ended.load(), 0) << "nothing may end a wait before the flag";
  appState.quitFlag = true;
  EXPECT_TRUE(vt::waitUntil([&] { return ended.load() == 4; }, 5000));
  for (auto& t : threads) t.join();
  for (WaitResult r : results) EXPECT_EQ(r, WAIT_QUIT);
  close(pipeFds[0]);
  close(pipeFds[1]);
  (void)queueFree(std::move(q));
}

// An end asked for from outside (the quit signal) is the quit flag and more:
// it ends every wait as the flag does, stays marked, and wakes its own waker
// at each request; the program's own quit is no request; clearing the flag
// clears it all.
TEST(OneWait, ARequestFromOutsideIsTheQuitFlagAndMore) {
  QuitReset reset;
  QuitFlag& quit = appState.quitFlag;
  quit = true;
  EXPECT_FALSE(quit.requested());
  EXPECT_FALSE(quit.requestWaker().clear());
  quit = false;
  quit.request();
  EXPECT_TRUE(quit.load());
  EXPECT_TRUE(quit.requested());
  EXPECT_EQ(waitDeadline(waitDeadlineIn(600000)), WAIT_QUIT);
  EXPECT_TRUE(quit.requestWaker().clear());
  EXPECT_FALSE(quit.requestWaker().clear());
  quit.request();
  EXPECT_TRUE(quit.requestWaker().clear());
  quit.request();
  quit = false;
  EXPECT_FALSE(quit.load());
  EXPECT_FALSE(quit.requested());
  EXPECT_FALSE(quit.requestWaker().clear());
  EXPECT_FALSE(quit.waker().clear());
}

TEST(OneWait, EachSourceEndsTheWaitWithItsOwnResult) {
  QuitReset reset;
  // A push from another thread hands the item over.
  auto q = queueNew(0, freeQueueString);
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(queuePushString(q.get(), "box-1"));
  });
  WaitResult why = WAIT_QUIT;
  auto item = waitPopAs<std::string>(q.get(), waitDeadlineIn(10000), &why);
  producer.join();
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, "box-1");
  EXPECT_EQ(why, WAIT_WOKEN);

  // Items already queued come out without sleeping, in order, and a past deadline does not hide them.
  ASSERT_TRUE(queuePushString(q.get(), "a"));
  ASSERT_TRUE(queuePushString(q.get(), "b"));
  EXPECT_EQ(*waitPopAs<std::string>(q.get(), 0), "a");
  EXPECT_EQ(*waitPopAs<std::string>(q.get(), 0), "b");
  // Empty and the deadline passed.
  EXPECT_FALSE(waitPop(q.get(), waitDeadlineIn(15), &why));
  EXPECT_EQ(why, WAIT_DEADLINE);

  // A ready descriptor reports its events.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(write(pipeFds[1], "x", 1), 1);
  WaitOn on;
  on.fd = pipeFds[0];
  EXPECT_EQ(waitUntil(on, waitDeadlineIn(10000)), WAIT_READY);
  EXPECT_TRUE(on.readyEvents & POLLIN);
  close(pipeFds[0]);
  close(pipeFds[1]);

  // A waker ends the wait once and is cleared by it.
  Waker w;
  w.wake();
  WaitOn onWaker;
  onWaker.waker = &w;
  EXPECT_EQ(waitUntil(onWaker, waitDeadlineIn(10000)), WAIT_WOKEN);
  EXPECT_EQ(waitUntil(onWaker, waitDeadlineIn(10)), WAIT_DEADLINE);

  // Closing the queue lets its waiter go.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)queueFree(std::move(q));
  });
  WorkQueue* raw = q.get();
  EXPECT_FALSE(waitPop(raw, WAIT_FOREVER));
  closer.join();
}

// Timed duties use the program's timer: moving a hooked clock past the
// deadline ends the wait without the real time passing.
TEST(OneWait, DeadlineFollowsTheHookedClock) {
  QuitReset reset;
  vt::FakeClock clock;
  int64_t deadline = waitDeadlineIn(10000);  // the 10 s pull pass
  std::atomic<bool> done{false};
  WaitResult result = WAIT_QUIT;
  std::thread sleeper([&] {
    result = waitDeadline(deadline);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_FALSE(done.load());
  clock.advanceMs(10001);
  EXPECT_TRUE(vt::waitUntil([&] { return done.load(); }, 5000));
  sleeper.join();
  EXPECT_EQ(result, WAIT_DEADLINE);
}

TEST(OneWait, ThreadNameIsVisibleToTheSystem) {
  std::string seen;
  std::thread t([&] {
    setThreadName("tFolder-0123456789abcdef");
    seen = systemThreadName();
  });
  t.join();
  EXPECT_EQ(seen, "tFolder-0123456");  // the system keeps 15 bytes
}

}  // namespace
