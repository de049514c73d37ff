// The thread queues: limits, order, typed pops, timed waits and freeing with waiters and leftovers.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/queue.h"
#include "support/casename.h"
#include "support/testsupport.h"

namespace {

std::string popText(WorkQueue* q) {
  auto s = queueTryPopAs<std::string>(q);
  return s ? *s : std::string("<none>");
}

// A refused push gives ownership back to the caller. The raw address proves that it is the same
// object and not a copy.
TEST(Queue, PushOntoMissingOrClosedQueueHandsItemBack) {
  auto item = std::make_unique<std::string>("A");
  std::string* raw = item.get();
  std::unique_ptr<std::string> back = queuePush(nullptr, std::move(item));
  ASSERT_EQ(back.get(), raw);

  auto q = queueNew(0, freeQueueString);
  q->closed = true;
  back = queuePush(q.get(), std::move(back));
  ASSERT_EQ(back.get(), raw);
  EXPECT_EQ(*back, "A");
  EXPECT_EQ(queueLength(q.get()), 0u);
  // A closed queue is not signalled, unlike a full one, and the refusal does not count as
  // overflow.
  EXPECT_EQ(q->semaphore.count(), 0);
  EXPECT_FALSE(q->overflow);
}

TEST(Queue, PushAtLimitHandsItemBackAndSetsOverflow) {
  auto q = queueNew(2, freeQueueString);
  EXPECT_TRUE(queuePushString(q.get(), "A"));
  EXPECT_TRUE(queuePushString(q.get(), "B"));
  auto third = std::make_unique<std::string>("C");
  std::string* raw = third.get();
  std::unique_ptr<std::string> back = queuePush(q.get(), std::move(third));
  ASSERT_EQ(back.get(), raw) << "a full queue must hand the item back, not drop it";
  EXPECT_EQ(queueLength(q.get()), 2u);
  EXPECT_TRUE(q->overflow);
  // Two accepted pushes and one refused make three signals for two items, so the count is no
  // measure of the length.
  EXPECT_EQ(q->semaphore.count(), 3);  // the refused push still signals
  // Clearing resets the overflow flag and the signals together with the items.
  EXPECT_EQ(queueClear(q.get()), 0);
  EXPECT_FALSE(q->overflow);
  EXPECT_EQ(q->semaphore.count(), 0);
  EXPECT_EQ(queueLength(q.get()), 0u);
}

TEST(Queue, FifoOrderAndEmptyPopDrainsSemaphore) {
  // A limit of 0 means no limit.
  auto q = queueNew(0, freeQueueString);
  for (const char* s : {"A", "B", "C"}) ASSERT_TRUE(queuePushString(q.get(), s));
  EXPECT_EQ(q->semaphore.count(), 3);
  EXPECT_EQ(popText(q.get()), "A");
  EXPECT_EQ(popText(q.get()), "B");
  EXPECT_EQ(popText(q.get()), "C");
  EXPECT_EQ(q->semaphore.count(), 3);  // a pop that takes an item leaves the hint alone
  // Only the pop that finds the queue empty takes the leftover signals away, from 3 to 0 here.
  // Until then a waiter can be woken without an item and has to look again.
  EXPECT_FALSE(queueTryPop(q.get()));
  EXPECT_EQ(q->semaphore.count(), 0);
}

TEST(Queue, PopOfWrongTypeYieldsNothingAndFreesItem) {
  auto q = queueNew(0, freeQueueString);
  ASSERT_TRUE(queuePushString(q.get(), "A"));
  // The item is taken out before its type is compared, so asking for the wrong type loses it. A
  // caller cannot probe for types this way.
  EXPECT_EQ(queueTryPopAs<int>(q.get()), nullptr);
  EXPECT_EQ(queueLength(q.get()), 0u);
}

// For a time T and a step S the queue is looked at floor(T/S)+1 times with a pause between two
// looks: 25 ms in steps of 10 give 3 looks and 2 pauses.
struct WaitCase {
  int64_t timeoutMs;
  int64_t stepMs;
  int64_t attempts;
  int64_t pauses;
};

class QueueWaitSlices : public ::testing::TestWithParam<WaitCase> {};

TEST_P(QueueWaitSlices, EmptyQueueIsLookedAtFloorTOverSPlusOneTimes) {
  const WaitCase& c = GetParam();
  auto q = queueNew(0, freeQueueString);
  EXPECT_FALSE(queueWaitPop(q.get(), c.timeoutMs, c.stepMs));
  EXPECT_EQ(q->waitAttempts.load(), c.attempts);
  EXPECT_EQ(q->waitPauses.load(), c.pauses);
  // Adding 0 reads the counter. It must be back at 0, because queueFree waits for the waiters to
  // leave.
  EXPECT_EQ(lockedValueAdd(&q->waiters, 0), 0);
}

// A time of -5 acts like 0 and gives a single look, whereas -1 is the blocking form used further
// down.
INSTANTIATE_TEST_SUITE_P(Queue, QueueWaitSlices,
                         ::testing::Values(WaitCase{250, 10, 26, 25}, WaitCase{0, 10, 1, 0},
                                           WaitCase{-5, 10, 1, 0}, WaitCase{25, 10, 3, 2},
                                           WaitCase{30, 10, 4, 3}),
    [](const auto& info) { return vt::caseName(info.index, std::to_string(info.param.timeoutMs) + "ms"); });

TEST(Queue, WaitPopWithTimeZeroReturnsQueuedItem) {
  auto q = queueNew(0, freeQueueString);
  ASSERT_TRUE(queuePushString(q.get(), "A"));
  // Even without any time to wait the queue is looked at once, so an item already there is
  // returned.
  auto item = queueWaitPopAs<std::string>(q.get(), 0, 10);
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, "A");
  EXPECT_EQ(q->waitAttempts.load(), 1);
}

TEST(Queue, PushCutsAWaitingPauseShort) {
  auto q = queueNew(0, freeQueueString);
  std::atomic<bool> got{false};
  // One pause would last a minute: only the push's signal can end it in time.
  std::thread consumer([&] {
    auto item = queueWaitPopAs<std::string>(q.get(), 120000, 60000);
    got = item && *item == "A";
  });
  // The push must come after the consumer has registered as a waiter, or its first look could find
  // the item and no pause would be cut short.
  ASSERT_TRUE(vt::waitUntil([&] { return lockedValueAdd(&q->waiters, 0) == 1; }));
  ASSERT_TRUE(queuePushString(q.get(), "A"));
  bool done = vt::waitUntil([&] { return got.load(); }, 10000);
  // If the signal was missed, a second push gives the consumer another chance to end before the
  // join.
  if (!done) (void)queuePushString(q.get(), "unblock");
  consumer.join();
  EXPECT_TRUE(done);
}

TEST(Queue, FreeWakesWaitersAndWaitsForThem) {
  auto q = queueNew(0, freeQueueString);
  // The threads use the raw pointer because q is moved into queueFree. It must not be followed
  // once that call has returned.
  WorkQueue* raw = q.get();
  std::atomic<int> returned{0};
  std::atomic<int> gotItem{0};
  std::vector<std::thread> waiters;
  waiters.emplace_back([&] {  // blocking form
    if (queueWaitPop(raw, -1, 10)) ++gotItem;
    ++returned;
  });
  waiters.emplace_back([&] {  // polling form with long pauses
    if (queueWaitPop(raw, 600000, 60000)) ++gotItem;
    ++returned;
  });
  // Both threads have to be inside their wait before the queue is freed, or a late one would enter
  // a queue that is gone.
  ASSERT_TRUE(vt::waitUntil([&] { return lockedValueAdd(&raw->waiters, 0) == 2; }));
  EXPECT_EQ(queueFree(std::move(q)), 0);
  // queueFree came back only after both waiters had left.
  EXPECT_TRUE(vt::waitUntil([&] { return returned.load() == 2; }, 5000));
  for (auto& t : waiters) t.join();
  EXPECT_EQ(gotItem.load(), 0);
}

TEST(Queue, FreeHandsLeftoversToFreeProcedureInOrder) {
  // The free procedure refers to this list, so it is declared before the queue and outlives it
  // even when an ASSERT leaves the test early.
  std::vector<std::string> freed;
  auto q = queueNew(0, [&](QueueItem item) {
    auto s = item.take<std::string>();
    freed.push_back(s ? *s : "?");
  });
  for (const char* s : {"A", "B", "C"}) ASSERT_TRUE(queuePushString(q.get(), s));
  EXPECT_EQ(queueFree(std::move(q)), 0);
  EXPECT_EQ(freed, (std::vector<std::string>{"A", "B", "C"}));
  // Freeing a null queue is accepted and also gives 0.
  EXPECT_EQ(queueFree(nullptr), 0);
}

TEST(Queue, ManyProducersKeepTheirOwnOrder) {
  auto q = queueNew(0, freeQueueString);
  constexpr int kProducers = 8;
  constexpr int kItems = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(queuePushString(q.get(), std::to_string(p) + ":" + std::to_string(i)));
    });
  // Items of different producers may mix freely, so the next expected number is kept per producer,
  // starting at 0 for a new key. "3:17" is item 17 of producer 3.
  std::map<int, int> next;
  int received = 0;
  // The cap on the rounds ends the loop even if items were lost; the final count of 8 * 500 = 4000
  // then reports it.
  for (int spins = 0; received < kProducers * kItems && spins < 100000; ++spins) {
    auto item = queueWaitPopAs<std::string>(q.get(), 250, 10);
    if (!item) continue;
    size_t colon = item->find(':');
    int p = std::stoi(item->substr(0, colon));
    int i = std::stoi(item->substr(colon + 1));
    EXPECT_EQ(i, next[p]) << "producer " << p;
    next[p] = i + 1;
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kItems);
}

// lockedValueAdd returns the new value, lockedValueSet the one it replaced: setting 20 over -2
// gives -2. A null cell reads as 0, and lockedValueFree empties the pointer, so a second call does
// no harm.
TEST(LockedValue, AddSetAndAbsentCell) {
  auto cell = lockedValueNew(5);
  EXPECT_EQ(lockedValueAdd(cell.get(), 0), 5);
  EXPECT_EQ(lockedValueAdd(cell.get(), 3), 8);
  EXPECT_EQ(lockedValueAdd(cell.get(), -10), -2);
  EXPECT_EQ(lockedValueSet(cell.get(), 20), -2);
  EXPECT_EQ(lockedValueAdd(cell.get(), 0), 20);
  EXPECT_EQ(lockedValueAdd(nullptr, 4), 0);
  EXPECT_EQ(lockedValueSet(nullptr, 4), 0);
  lockedValueFree(cell);
  EXPECT_EQ(cell, nullptr);
  lockedValueFree(cell);
}

TEST(LockedValue, ConcurrentAddsAreNotLost) {
  LockedValue cell(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) lockedValueAdd(&cell, 1);
    });
  for (auto& t : threads) t.join();
  // Read after the joins, when all 8 * 1000 additions are done; an addition that was not atomic
  // could leave less.
  EXPECT_EQ(lockedValueAdd(&cell, 0), 8000);
}

TEST(DeadlineTimer, RemainingFollowsTheTimer) {
  vt::FakeClock clock;
  DeadlineTimer timer;
  // A start of 0 takes the current time of the clock, which the test moves by hand.
  EXPECT_EQ(deadlineStart(&timer, 10000, 0), 0);
  EXPECT_EQ(deadlineRemaining(&timer), 10000);
  clock.advanceMs(9999);
  EXPECT_EQ(deadlineRemaining(&timer), 1);
  clock.advanceMs(2);
  // The remaining time is not held at 0: 10001 ms into a timer of 10000 ms it is -1.
  EXPECT_EQ(deadlineRemaining(&timer), -1);
  // A start other than 0 is used as given, and the end is start plus duration: 5 + 100 = 105.
  EXPECT_EQ(deadlineStart(&timer, 100, 5), 0);
  EXPECT_EQ(timer.start, 5);
  EXPECT_EQ(timer.end, 105);
}

}  // namespace
