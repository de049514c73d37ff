// The program's clocks: timer milliseconds, monotonic milliseconds, local seconds and UTC microseconds, with a test hook.
#pragma once
#include <cstdint>
#include <functional>

// Milliseconds counted from the start of the second in which the program first
// read the wall clock. Deadline timers, the log's millisecond field and every
// period measured in milliseconds use it.
int64_t timerMs();

// Milliseconds of the monotonic clock, from an arbitrary origin: for a delay
// that a wall clock set back (or forward) while the program runs must not
// stretch or cut. While a test's clock hook is set it reads the hooked clock
// instead, so that such delays are tested without sleeping.
int64_t steadyMs();

// Seconds since 1970 (UTC).
int64_t unixSeconds();

// Microseconds since 1970 (UTC), the unit of the database's microTime columns.
int64_t unixMicros();

// Tests replace the wall clock: the hook returns microseconds since 1970 (UTC).
// An empty function restores the real clock. The timer's origin is reset so
// that timerMs() starts again from the hooked time.
void setClockHook(std::function<int64_t()> hook);

// True while a clock hook is set (waits then re-read the clock often).
bool clockIsHooked();
