/*
 * Implements the test points. Crash points count the passes of one armed name under armMutex, hold
 * points look up their variable on each pass, and race points run an installed hook on the passing
 * thread.
 */
#include "core/crashpoint.h"

#ifdef VANTORO_CRASH_POINTS
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"

namespace {

std::mutex armMutex;
bool armRead = false;      // guarded by armMutex
std::string armedName;     // guarded by armMutex; empty = nothing armed
int64_t armedPass = 1;     // guarded by armMutex
int64_t passes = 0;        // guarded by armMutex

// The caller holds armMutex. An early return leaves armedName empty, so nothing is armed.
void readArm() {
  armRead = true;
  armedName.clear();
  armedPass = 1;
  passes = 0;
  const char* value = std::getenv("VANTORO_CRASH_AT");
  if (!value || !*value) return;
  std::string text(value);
  // Split at the last colon: "a:b:3" arms "a:b" for its third pass.
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    const std::string count = text.substr(colon + 1);
    int64_t n = 0;
    for (char c : count) {
      // Tested before each digit is added, the bound keeps n far from overflow; an overlong count
      // becomes 0.
      if (c < '0' || c > '9' || n > 1000000000) {
        n = 0;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (n < 1) return;  // a malformed count arms nothing
    armedPass = n;
    text.resize(colon);
  }
  armedName = text;
}

}  // namespace

void crashPoint(std::string_view name) {
  std::lock_guard<std::mutex> lock(armMutex);
  if (!armRead) readArm();
  if (armedName.empty() || name != armedName) return;
  // With a count of 3, passes 1 and 2 return here and the third goes on to the kill.
  if (++passes < armedPass) return;
  // No clean-up of any kind: this stands for a power cut.
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

void crashPointRearm() {
  std::lock_guard<std::mutex> lock(armMutex);
  readArm();
}

void holdPoint(std::string_view name) {
  const char* held = std::getenv("VANTORO_HOLD_AT");
  if (!held || name != held) return;
  VLOG(LL_WARN, "Held for good at the test point " + std::string(name));
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

namespace {
std::mutex raceMutex;
std::shared_ptr<const std::function<void(std::string_view)>> raceHook;  // guarded by raceMutex
}  // namespace

void setRacePointHook(std::function<void(std::string_view)> hook) {
  std::lock_guard<std::mutex> lock(raceMutex);
  raceHook = hook ? std::make_shared<const std::function<void(std::string_view)>>(std::move(hook)) : nullptr;
}

void racePoint(std::string_view name) {
  std::shared_ptr<const std::function<void(std::string_view)>> hook;
  {
    std::lock_guard<std::mutex> lock(raceMutex);
    // Copied under the lock but run outside it, so the hook may pass a race point or replace
    // itself; the shared pointer keeps it alive meanwhile.
    hook = raceHook;
  }
  if (hook) (*hook)(name);
}

#endif
