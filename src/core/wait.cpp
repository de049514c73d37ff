#include "core/wait.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "core/appstate.h"
#include "core/clock.h"
#include "core/queue.h"

// ---------------------------------------------------------------- waker

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void Waker::wake() const {
  if (fd_ < 0) return;
  uint64_t one = 1;
  // A full counter (EAGAIN) is still ready: nothing is lost.
  ssize_t n = ::write(fd_, &one, sizeof one);
  (void)n;
}

bool Waker::clear() const {
  if (fd_ < 0) return false;
  uint64_t value = 0;
  return ::read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

// ---------------------------------------------------------------- quit flag

void QuitFlag::store(bool value, std::memory_order order) {
  flag_.store(value, order);
  // The flag first, then the waker: a waiter woken by the waker always sees it.
  if (value) {
    waker_.wake();
  } else {
    requested_.store(false);
    waker_.clear();
    requestWaker_.clear();
  }
}

void QuitFlag::request() {
  // Marked before the flag is set: whoever sees the flag can tell at once
  // what kind of end it is.
  requested_.store(true);
  store(true);
  requestWaker_.wake();
}

// ---------------------------------------------------------------- the wait

WaitResult waitUntil(WaitOn& on, int64_t deadlineMs) {
  const QuitFlag& quit = on.quit ? *on.quit : appState.quitFlag;
  on.readyEvents = 0;
  for (struct pollfd& p : on.fds) p.revents = 0;
  while (true) {
    if (quit.load()) return WAIT_QUIT;
    if (on.queue) {
      // Take the readiness before looking at the items: a push after the look
      // readies the waker again and ends the poll below.
      on.queue->waker.clear();
      if (on.queue->closed.load() || queueLength(on.queue) > 0) return WAIT_WOKEN;
    }
    if (on.waker && on.waker->clear()) return WAIT_WOKEN;

    int timeout = -1;
    if (deadlineMs != WAIT_FOREVER) {
      int64_t left = deadlineMs - timerMs();
      if (left <= 0) return WAIT_DEADLINE;
      timeout = left > 1000000000 ? 1000000000 : static_cast<int>(left);
    }
    // A hooked clock moves without the real one: look at it again soon.
    if (clockIsHooked() && (timeout < 0 || timeout > 20)) timeout = 20;

    // Small on the stack for the usual case; the extra descriptors follow.
    struct pollfd local[8];
    std::vector<struct pollfd> big;
    size_t total = 4 + on.fds.size();
    struct pollfd* fds = local;
    if (total > 8) {
      big.resize(total);
      fds = big.data();
    }
    size_t n = 0;
    fds[n++] = {quit.waker().fd(), POLLIN, 0};
    if (on.queue) fds[n++] = {on.queue->waker.fd(), POLLIN, 0};
    if (on.waker) fds[n++] = {on.waker->fd(), POLLIN, 0};
    size_t fdSlot = n;
    if (on.fd >= 0) fds[n++] = {on.fd, on.events, 0};
    size_t moreSlot = n;
    for (const struct pollfd& p : on.fds) fds[n++] = {p.fd, p.events, 0};
    int rc = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (rc < 0 && errno != EINTR) return WAIT_DEADLINE;  // cannot happen with valid descriptors
    if (rc <= 0) continue;                               // timeout or signal: the loop decides
    if (fds[0].revents) continue;                        // quit: the loop's first look returns it
    bool anyReady = false;
    if (on.fd >= 0 && fds[fdSlot].revents) {
      on.readyEvents = fds[fdSlot].revents;
      anyReady = true;
    }
    for (size_t k = 0; k < on.fds.size(); ++k) {
      on.fds[k].revents = fds[moreSlot + k].revents;
      if (on.fds[k].revents) anyReady = true;
    }
    if (anyReady) return quit.load() ? WAIT_QUIT : WAIT_READY;
    // A queue or waker signal: the loop's looks decide (a stale signal sleeps again).
  }
}

WaitResult waitDeadline(int64_t deadlineMs) {
  WaitOn on;
  return waitUntil(on, deadlineMs);
}

bool waitSleepMs(int64_t ms) {
  WaitOn on;
  return waitUntil(on, waitDeadlineIn(ms)) == WAIT_DEADLINE;
}

int64_t waitDeadlineIn(int64_t ms) { return timerMs() + ms; }
