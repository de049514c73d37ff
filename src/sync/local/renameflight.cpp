/*
 * Keeps a process-wide, mutex-guarded record of name changes under way: constructing an object
 * enters its change, destroying it removes the change and wakes the waiters, which look again
 * until theirs is gone or the wait ends.
 */
#include "sync/local/renameflight.h"

#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "core/clock.h"
#include "core/wait.h"

namespace {

using Flight = std::tuple<int64_t, int64_t, std::string, std::string>;

std::mutex flightsMutex;
// Equal changes may overlap: with two alive, the first to end leaves a count of 1.
std::multiset<Flight> flights;

// Woken at the end of every flight; the waiter looks at its own again.
const Waker& landed() {
  static const Waker waker;
  return waker;
}

}  // namespace

RenameInFlight::RenameInFlight(int64_t boxId, int64_t row, std::string from, std::string to)
    : boxId_(boxId), row_(row), from_(std::move(from)), to_(std::move(to)) {
  std::lock_guard<std::mutex> lock(flightsMutex);
  flights.emplace(boxId_, row_, from_, to_);
}

RenameInFlight::~RenameInFlight() {
  {
    std::lock_guard<std::mutex> lock(flightsMutex);
    // Erasing by iterator removes one entry; erasing by value would also drop equal ones still
    // alive.
    if (const auto it = flights.find(Flight{boxId_, row_, from_, to_}); it != flights.end()) flights.erase(it);
  }
  landed().wake();
}

bool renameInFlight(int64_t boxId, int64_t row, const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(flightsMutex);
  return flights.count(Flight{boxId, row, from, to}) != 0;
}

bool waitRenameLanded(int64_t boxId, int64_t row, const std::string& from, const std::string& to, int64_t ms) {
  // Fixed once, so that wakes from other flights don't lengthen the wait.
  const int64_t deadline = timerMs() + ms;
  for (;;) {
    // Cleared before the look: an end after it wakes the wait below.
    (void)landed().clear();
    if (!renameInFlight(boxId, row, from, to)) return true;
    WaitOn on;
    on.waker = &landed();
    if (waitUntil(on, deadline) != WAIT_WOKEN) return false;
  }
}
