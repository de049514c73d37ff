// Hand-overs between threads: worker queues, guarded counters and deadline timers.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/owned.h"
#include "core/wait.h"

// ---------------------------------------------------------------- guarded values

// A signed 64-bit counter behind its own mutex.
struct LockedValue {
  explicit LockedValue(int64_t initial = 0) : value(initial) {}
  LockedValue(const LockedValue&) = delete;
  LockedValue& operator=(const LockedValue&) = delete;

  std::recursive_mutex mutex;
  int64_t value;
  // Woken whenever the value rises, for a thread that sleeps while it stays
  // low (the activity thread on its hold-off); none by default.
  std::atomic<const Waker*> onRise{nullptr};
};

std::unique_ptr<LockedValue> lockedValueNew(int64_t initial);
// The new value (a delta of 0 reads the value under the mutex); 0 for no cell.
int64_t lockedValueAdd(LockedValue* cell, int64_t delta);
// The previous value; 0 for no cell. Both wake the cell's onRise waker when the value rises.
int64_t lockedValueSet(LockedValue* cell, int64_t value);
// Frees the cell and clears the handle; nothing when there is none.
void lockedValueFree(std::unique_ptr<LockedValue>& cell);

// ---------------------------------------------------------------- deadline timers

// A start and an end on the program's millisecond timer (timerMs()).
struct DeadlineTimer {
  int64_t start = 0;
  int64_t end = 0;
};

// start = startMs when it is not 0, else now; end = start + intervalMs. Returns 0.
int64_t deadlineStart(DeadlineTimer* timer, int64_t intervalMs, int64_t startMs);
// end - now in milliseconds; negative once the deadline has passed.
int64_t deadlineRemaining(const DeadlineTimer* timer);

// ---------------------------------------------------------------- worker queues

// The wake-up hint of a queue: signalled once per push, drained by a pop that
// finds the queue empty. Its count may exceed the number of items; the item
// list is the truth.
class QueueSemaphore {
 public:
  void signal();
  // Takes one count if there is one.
  bool tryTake();
  // Blocks until a count is there and takes it.
  void take();
  // Waits until a count is there (without taking it) or `ms` passed.
  void waitFor(int64_t ms);
  // Takes every count there is.
  void drain();
  int64_t count() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// A queue item: the queue owns it while it is queued; whoever pops it owns it then.
using QueueItem = OwnedAny;
// Called with each item that a clear or free finds still queued.
using QueueFreeProc = std::function<void(QueueItem)>;

// First-in first-out hand-over from producer threads to one consumer thread.
struct WorkQueue {
  WorkQueue() = default;
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  std::atomic<bool> overflow{false};  // a push met the queue at its limit; cleared by queueClear
  QueueSemaphore semaphore;
  std::recursive_mutex mutex;         // guards items and the push and pop decisions
  int32_t limit = 0;                  // 0: no limit
  std::deque<QueueItem> items;
  QueueFreeProc freeItem;             // may be empty
  std::atomic<bool> closed{false};    // set once by queueFree
  LockedValue waiters{0};             // threads inside queueWaitPop
  Waker waker;                        // readied by every push and by the closing (the one wait)

  // Counted by queueWaitPop's timed form: tries to take a count, and pauses
  // between tries. They make the wait slices observable.
  std::atomic<int64_t> waitAttempts{0};
  std::atomic<int64_t> waitPauses{0};
};

// A new open queue; limit 0 means unlimited.
std::unique_ptr<WorkQueue> queueNew(int32_t limit, QueueFreeProc freeItem);

// Empty when the queue took charge of the item. The item itself comes back
// when there is no queue, when it is closed or when it is full (then the
// overflow flag is set); the caller still owns it.
[[nodiscard]] QueueItem queuePush(WorkQueue* queue, QueueItem item);

// The oldest item, or empty, without waiting.
QueueItem queueTryPop(WorkQueue* queue);

// The oldest item, or empty when none came in time or the queue is missing or
// closed. timeoutMs -1 waits without limit; otherwise the queue is looked at
// floor(timeoutMs / stepMs) + 1 times with pauses of stepMs between the looks
// (a pause ends early when a push or the queue's closing signals it).
QueueItem queueWaitPop(WorkQueue* queue, int64_t timeoutMs, int64_t stepMs);

// The one wait on a queue (see core/wait.h): the oldest item, or empty when
// the quit flag is set, the deadline (on timerMs(); WAIT_FOREVER for none)
// passed, or the queue is missing or closed. `why` (optional) says which.
QueueItem waitPop(WorkQueue* queue, int64_t deadlineMs, WaitResult* why = nullptr);

// Hands every queued item to the free procedure, in queue order, and clears
// the overflow flag. Returns 0.
int64_t queueClear(WorkQueue* queue);

// Closes the queue, wakes its waiters and waits until they have left, hands
// the items still queued to the free procedure in order, and frees the queue.
// Returns 0.
int64_t queueFree(std::unique_ptr<WorkQueue> queue);

// The free procedure of queues whose items are texts (box identifiers).
int64_t freeQueueString(QueueItem item);

// Number of queued items.
size_t queueLength(WorkQueue* queue);

// Typed forms: push a unique_ptr, get it back when the queue refused it.
template <class T>
[[nodiscard]] std::unique_ptr<T> queuePush(WorkQueue* queue, std::unique_ptr<T> item) {
  QueueItem back = queuePush(queue, QueueItem(std::move(item)));
  return back.take<T>();
}

// Pops the oldest item as a T. An item of another type is freed and yields nothing.
template <class T>
std::unique_ptr<T> queueTryPopAs(WorkQueue* queue) {
  return queueTryPop(queue).take<T>();
}

template <class T>
std::unique_ptr<T> queueWaitPopAs(WorkQueue* queue, int64_t timeoutMs, int64_t stepMs) {
  return queueWaitPop(queue, timeoutMs, stepMs).take<T>();
}

template <class T>
std::unique_ptr<T> waitPopAs(WorkQueue* queue, int64_t deadlineMs, WaitResult* why = nullptr) {
  return waitPop(queue, deadlineMs, why).take<T>();
}

// Queues of texts (box identifiers): push a copy of the text; false when it
// was refused.
bool queuePushString(WorkQueue* queue, std::string text);
