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
  if (value)
    waker_.wake();
  else
    waker_.clear();
}

// ---------------------------------------------------------------- the wait

WaitResult waitUntil(WaitOn& on, int64_t deadlineMs) {
  const QuitFlag& quit = on.quit ? *on.quit : appState.quitFlag;
  on.readyEvents = 0;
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

    struct pollfd fds[4];
    int n = 0;
    fds[n++] = {quit.waker().fd(), POLLIN, 0};
    int queueSlot = -1, wakerSlot = -1, fdSlot = -1;
    if (on.queue) {
      queueSlot = n;
      fds[n++] = {on.queue->waker.fd(), POLLIN, 0};
    }
    if (on.waker) {
      wakerSlot = n;
      fds[n++] = {on.waker->fd(), POLLIN, 0};
    }
    if (on.fd >= 0) {
      fdSlot = n;
      fds[n++] = {on.fd, on.events, 0};
    }
    int rc = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (rc < 0 && errno != EINTR) return WAIT_DEADLINE;  // cannot happen with valid descriptors
    if (rc <= 0) continue;                               // timeout or signal: the loop decides
    if (fds[0].revents) continue;                        // quit: the loop's first look returns it
    if (fdSlot >= 0 && fds[fdSlot].revents) {
      if (quit.load()) return WAIT_QUIT;
      on.readyEvents = fds[fdSlot].revents;
      return WAIT_READY;
    }
    (void)queueSlot;
    (void)wakerSlot;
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
