// The one wait: a worker sleeps until work is pushed, the program quits, a socket is ready or its next duty is due.
//
// Every worker thread has the same shape:
//
//   int64_t nextPass = timerMs() + 10000;             // its next timed duty
//   while (!appState.quitFlag) {
//     std::unique_ptr<std::string> box = waitPopAs<std::string>(appState.pullQueue.get(), nextPass);
//     if (appState.quitFlag) break;                   // quit: leave at once
//     if (box) { ...work on it...; continue; }
//     if (timerMs() >= nextPass) { ...timed duty...; nextPass = timerMs() + 10000; }
//   }
//
// and costs nothing while it sleeps: there is no polling period. What ends a wait:
//   - a push to the queue it waits on (queuePush signals the queue's waker);
//   - the quit flag (appState.quitFlag = true, from any thread or from a signal
//     handler): ONE store wakes EVERY waiter of the process at once, because all
//     of them poll the flag's level-triggered eventfd;
//   - the deadline, on the program's timer (timerMs()); WAIT_FOREVER for none;
//   - optionally one file descriptor (a socket, an inotify descriptor) becoming
//     ready for the events asked (poll(2) events, POLLIN by default);
//   - a Waker of the caller's own (a flag another thread raises: "subscriptions
//     changed", "push now").
// Spurious returns are allowed (WAIT_WOKEN with nothing queued): callers loop.
//
// Deadlines are on timerMs() and re-read after every wake. While a test has a
// clock hook set (setClockHook), a sleeper re-reads the hooked clock at least
// every 20 ms, so moving the hooked clock past a deadline ends the wait soon;
// with the real clock there is no such period.
//
// Queues: waitPop/waitPopAs in core/queue.h are the same wait on one queue.
// Thread names: setThreadName (core/threadblock.h) also names the thread for
// the system (top -H, debuggers; first 15 bytes).
#pragma once
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

// A wake-up signal between threads: an eventfd. wake() is async-signal-safe
// (one write(2)), so a signal handler may call it. Cheap when nobody sleeps.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Makes the waker ready; it stays ready until clear(). Async-signal-safe.
  void wake() const;
  // Takes the readiness away (reads the eventfd empty). Returns true when it was ready.
  bool clear() const;
  // The eventfd (readable while ready); -1 when the system refused one.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The program's quit flag. It reads like std::atomic<bool> (load, store,
// assignment, conversion to bool), and setting it to true also readies the
// process-wide quit waker, so every waitUntil/waitPop in every thread returns
// WAIT_QUIT at once. Setting it back to false (tests) clears the waker.
// store(true) is async-signal-safe.
//
// An end asked for from outside the program (SIGTERM, SIGINT) is more than
// the flag: request() also marks it requested, and then every window loop
// ends as well, whatever it shows, because nobody is there to answer it.
// The program's own reasons to end (a full drive) set the flag alone and may
// still show why before the program goes.
class QuitFlag {
 public:
  QuitFlag() = default;
  QuitFlag(const QuitFlag&) = delete;
  QuitFlag& operator=(const QuitFlag&) = delete;

  bool load(std::memory_order order = std::memory_order_seq_cst) const { return flag_.load(order); }
  void store(bool value, std::memory_order order = std::memory_order_seq_cst);
  QuitFlag& operator=(bool value) {
    store(value);
    return *this;
  }
  operator bool() const { return load(); }
  // The waker that is ready while the flag is set.
  const Waker& waker() const { return waker_; }

  // Sets the flag as an end asked for from outside. Async-signal-safe.
  void request();
  bool requested() const { return requested_.load(); }
  // Woken by each request(); the window loop's wait clears it (nobody else
  // waits on it), so it can stay watched without waking for good.
  const Waker& requestWaker() const { return requestWaker_; }

 private:
  std::atomic<bool> flag_{false};
  std::atomic<bool> requested_{false};
  Waker waker_;
  Waker requestWaker_;
};

// A request flag that another thread raises for a sleeper ("subscriptions
// changed", "push now"). It reads like std::atomic<bool>; setting it to true
// wakes a wait that has `on.waker = &flag.waker()`. The flag is the truth:
// the sleeper still reads (or exchanges) it after waking.
class WakeFlag {
 public:
  WakeFlag() = default;
  WakeFlag(const WakeFlag&) = delete;
  WakeFlag& operator=(const WakeFlag&) = delete;

  bool load(std::memory_order order = std::memory_order_seq_cst) const { return flag_.load(order); }
  void store(bool value, std::memory_order order = std::memory_order_seq_cst) {
    flag_.store(value, order);
    if (value) waker_.wake();
  }
  bool exchange(bool value) {
    bool old = flag_.exchange(value);
    if (value) waker_.wake();
    return old;
  }
  WakeFlag& operator=(bool value) {
    store(value);
    return *this;
  }
  operator bool() const { return load(); }
  const Waker& waker() const { return waker_; }

 private:
  std::atomic<bool> flag_{false};
  Waker waker_;
};

// What ended a wait. When several hold at once, the first in this order wins.
enum WaitResult : int64_t {
  WAIT_QUIT = 1,      // the quit flag is set
  WAIT_WOKEN = 2,     // the queue got an item / the caller's waker was woken (cleared on return)
  WAIT_READY = 3,     // the file descriptor is ready (revents in WaitOn::readyEvents)
  WAIT_DEADLINE = 4,  // the deadline passed
};

// No deadline: wait until something else ends the wait.
constexpr int64_t WAIT_FOREVER = -1;

struct WorkQueue;

// What a wait watches besides the quit flag. Every member is optional.
struct WaitOn {
  WorkQueue* queue = nullptr;   // ends with WAIT_WOKEN when the queue is not empty
  const Waker* waker = nullptr; // ends with WAIT_WOKEN when woken; the wait clears it
  int fd = -1;                  // ends with WAIT_READY when poll(2) reports `events`
  short events = POLLIN;
  short readyEvents = 0;        // out: the revents of fd when WAIT_READY
  // More descriptors (one per provider socket, ...): ends with WAIT_READY when
  // any reports its events; their revents are filled in then.
  std::vector<struct pollfd> fds;
  const QuitFlag* quit = nullptr;  // null: appState.quitFlag
};

// Blocks until one of `on`, the quit flag or `deadlineMs` (absolute, on
// timerMs(); WAIT_FOREVER for none) ends the wait. Returns at once when one
// already holds (an item already queued, a deadline already past, quit set).
WaitResult waitUntil(WaitOn& on, int64_t deadlineMs);

// Short forms.
// Sleeps until the deadline or quit. WAIT_DEADLINE or WAIT_QUIT.
WaitResult waitDeadline(int64_t deadlineMs);
// Sleeps `ms` milliseconds unless quit comes first. True when the full time passed
// (false: quit). The database lock retry and back-off pauses use it.
bool waitSleepMs(int64_t ms);

// timerMs() + ms: a deadline `ms` from now.
int64_t waitDeadlineIn(int64_t ms);
