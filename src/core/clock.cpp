/*
 * Serves wall, monotonic and timer readings, with one optional hook that replaces the time source
 * for them all. The atomic flag spares unhooked readings the mutex.
 */
#include "core/clock.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace {

std::mutex hookMutex;
std::function<int64_t()> clockHook;
std::atomic<bool> hooked{false};
std::atomic<int64_t> originMicros{-1};

int64_t readWallMicros() {
  if (hooked.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(hookMutex);
    // Tested again under the lock, as the hook may have been removed since the flag was read.
    if (clockHook) return clockHook();
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void setClockHook(std::function<int64_t()> hook) {
  {
    std::lock_guard<std::mutex> lock(hookMutex);
    clockHook = std::move(hook);
    hooked.store(static_cast<bool>(clockHook), std::memory_order_release);
  }
  originMicros.store(-1);
}

bool clockIsHooked() { return hooked.load(std::memory_order_acquire); }

int64_t unixMicros() { return readWallMicros(); }

int64_t unixSeconds() { return readWallMicros() / 1000000; }

int64_t steadyMs() {
  if (clockIsHooked()) return readWallMicros() / 1000;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t timerMs() {
  int64_t now = readWallMicros();
  int64_t origin = originMicros.load();
  if (origin < 0) {
    // The origin is the start of the second of the first reading.
    int64_t candidate = now - now % 1000000;
    // When another thread set the origin first, the failed exchange loads that value into origin,
    // so both count from the same one.
    if (originMicros.compare_exchange_strong(origin, candidate)) origin = candidate;
  }
  // A first reading at 5250000 microseconds sets the origin to 5000000 and returns 250.
  return (now - origin) / 1000;
}
