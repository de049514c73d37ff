/*
 * Passes owned items from producers to consumers through a queue with an optional limit, next to
 * the guarded counters and deadline timers. A push stores the item under the queue's mutex, then
 * signals both the semaphore and the waker; queueWaitPop waits on the semaphore, waitPop through
 * waitUntil. Semaphore tokens are only hints that an item may be there: the list under the mutex
 * decides, so both waits fetch through queueTryPop. Both also count themselves in waiters, which
 * lets queueFree, after setting the closed flag, see when they have left.
 */
#include "core/queue.h"

#include <chrono>
#include <thread>

#include "core/clock.h"

// ---------------------------------------------------------------- guarded values

std::unique_ptr<LockedValue> lockedValueNew(int64_t initial) { return std::make_unique<LockedValue>(initial); }

namespace {

// Runs with the cell's mutex held by the caller; a value that falls or stays the same wakes
// nobody.
void wakeOnRise(const LockedValue* cell, int64_t old, int64_t now) {
  if (now <= old) return;
  if (const Waker* waker = cell->onRise.load()) waker->wake();
}

}  // namespace

// Returns the new value, where lockedValueSet returns the old one; a delta of 0 just reads it
// under the lock.
int64_t lockedValueAdd(LockedValue* cell, int64_t delta) {
  if (!cell) return 0;
  std::lock_guard<std::recursive_mutex> lock(cell->mutex);
  const int64_t old = cell->value;
  cell->value += delta;
  wakeOnRise(cell, old, cell->value);
  return cell->value;
}

int64_t lockedValueSet(LockedValue* cell, int64_t value) {
  if (!cell) return 0;
  std::lock_guard<std::recursive_mutex> lock(cell->mutex);
  int64_t old = cell->value;
  cell->value = value;
  wakeOnRise(cell, old, value);
  return old;
}

void lockedValueFree(std::unique_ptr<LockedValue>& cell) { cell.reset(); }

// ---------------------------------------------------------------- deadline timers

int64_t deadlineStart(DeadlineTimer* timer, int64_t intervalMs, int64_t startMs) {
  if (!timer) return 0;
  timer->start = startMs != 0 ? startMs : timerMs();
  timer->end = timer->start + intervalMs;
  return 0;
}

// Goes negative once the deadline has passed: start 1000 with interval 500 gives 500 at 1000 and
// -100 at 1600.
int64_t deadlineRemaining(const DeadlineTimer* timer) {
  if (!timer) return 0;
  return timer->end - timerMs();
}

// ---------------------------------------------------------------- semaphore

void QueueSemaphore::signal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
  }
  // waitFor leaves the count alone, so every waiter is woken and checks it for itself.
  cv_.notify_all();
}

bool QueueSemaphore::tryTake() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0) return false;
  --count_;
  return true;
}

void QueueSemaphore::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [this] { return count_ > 0; });
  --count_;
}

void QueueSemaphore::waitFor(int64_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return count_ > 0; });
}

void QueueSemaphore::drain() {
  std::lock_guard<std::mutex> lock(mutex_);
  count_ = 0;
}

int64_t QueueSemaphore::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

// ---------------------------------------------------------------- worker queues

std::unique_ptr<WorkQueue> queueNew(int32_t limit, QueueFreeProc freeItem) {
  auto queue = std::make_unique<WorkQueue>();
  // 0 means no limit, and a negative limit is treated the same.
  queue->limit = limit < 0 ? 0 : limit;
  queue->freeItem = std::move(freeItem);
  return queue;
}

QueueItem queuePush(WorkQueue* queue, QueueItem item) {
  if (!queue || queue->closed.load()) return item;
  bool open;
  {
    std::lock_guard<std::recursive_mutex> lock(queue->mutex);
    // Checked again because queueFree sets the flag without holding this mutex.
    open = !queue->closed.load();
    if (open) {
      if (queue->limit == 0 || queue->items.size() < static_cast<size_t>(queue->limit)) {
        queue->items.push_back(std::move(item));
      } else {
        // Full: the caller gets the item back and decides what to do with it.
        queue->overflow = true;
      }
    }
  }
  if (open) {
    queue->semaphore.signal();
    queue->waker.wake();
  }
  return item;  // empty when the queue took it
}

QueueItem queueTryPop(WorkQueue* queue) {
  if (!queue || queue->closed.load()) return {};
  std::lock_guard<std::recursive_mutex> lock(queue->mutex);
  if (queue->closed.load()) return {};
  if (queue->items.empty()) {
    // Clears tokens whose items were popped without taking one. A new push needs this mutex before
    // it can signal, so its token cannot be lost here.
    queue->semaphore.drain();
    return {};
  }
  QueueItem item = std::move(queue->items.front());
  queue->items.pop_front();
  return item;
}

QueueItem queueWaitPop(WorkQueue* queue, int64_t timeoutMs, int64_t stepMs) {
  if (!queue || queue->closed.load()) return {};
  lockedValueAdd(&queue->waiters, 1);
  QueueItem result;
  // Without a time limit one token is taken and one pop tried, so the result is empty if another
  // consumer got the item first.
  if (timeoutMs == -1) {
    queue->semaphore.take();
    if (!queue->closed.load()) result = queueTryPop(queue);
  } else {
    int64_t left = timeoutMs;
    while (true) {
      queue->waitAttempts.fetch_add(1, std::memory_order_relaxed);
      if (queue->semaphore.tryTake()) {
        result = queueTryPop(queue);
        break;
      }
      if (queue->closed.load()) break;
      // A whole step is charged even when the pause is cut short. Timeout 100 with step 40 leaves
      // 60, 20, -20: three attempts and two pauses; timeout 0 makes one attempt.
      left -= stepMs;
      if (left < 0) break;
      queue->waitPauses.fetch_add(1, std::memory_order_relaxed);
      // A pause of one step that a push (or the closing) cuts short.
      queue->semaphore.waitFor(stepMs);
    }
  }
  lockedValueAdd(&queue->waiters, -1);
  return result;
}

// A null or already closed queue returns an empty item at once with WAIT_WOKEN, so that result
// alone does not mean an item came.
QueueItem waitPop(WorkQueue* queue, int64_t deadlineMs, WaitResult* why) {
  WaitResult result = WAIT_WOKEN;
  QueueItem item;
  if (queue && !queue->closed.load()) {
    lockedValueAdd(&queue->waiters, 1);
    WaitOn on;
    on.queue = queue;
    while (true) {
      result = waitUntil(on, deadlineMs);
      if (result != WAIT_WOKEN) break;
      item = queueTryPop(queue);
      // Another consumer may have taken it, or the queue closed: look again.
      if (item || queue->closed.load()) break;
    }
    lockedValueAdd(&queue->waiters, -1);
  }
  if (why) *why = result;
  return item;
}

int64_t queueClear(WorkQueue* queue) {
  if (!queue) return 0;
  std::lock_guard<std::recursive_mutex> lock(queue->mutex);
  if (queue->freeItem) {
    while (!queue->items.empty()) {
      QueueItem item = std::move(queue->items.front());
      queue->items.pop_front();
      // Called with the mutex held, after the item has left the list; the mutex is recursive, so
      // the callback may use the queue from this thread.
      queue->freeItem(std::move(item));
    }
  }
  queue->items.clear();
  queue->overflow = false;
  queue->semaphore.drain();
  return 0;
}

int64_t queueFree(std::unique_ptr<WorkQueue> queue) {
  if (!queue) return 0;
  // Set before the waiters are woken, or they could find the queue open and wait again.
  queue->closed = true;
  queue->waker.wake();
  // Every waiter wakes, sees the closed flag and leaves.
  while (lockedValueAdd(&queue->waiters, 0) != 0) {
    // Repeated each round because a waiter in take() uses up a token, so one signal would not
    // release several.
    queue->semaphore.signal();
    std::this_thread::yield();
  }
  { std::lock_guard<std::recursive_mutex> lock(queue->mutex); }
  queueClear(queue.get());
  queue.reset();
  return 0;
}

int64_t freeQueueString(QueueItem item) {
  item.reset();
  return 0;
}

size_t queueLength(WorkQueue* queue) {
  if (!queue) return 0;
  std::lock_guard<std::recursive_mutex> lock(queue->mutex);
  return queue->items.size();
}

// True when the queue took the text; a refused one comes back from queuePush and is dropped here.
bool queuePushString(WorkQueue* queue, std::string text) {
  return !queuePush(queue, std::make_unique<std::string>(std::move(text)));
}
