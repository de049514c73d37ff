// Named points where a test can have the process killed (SIGKILL), to prove that a kill there leaves the files sound, or a thread kept from ending.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>

// crashPoint("name") marks a place in a multi-step file operation (between
// writing a temporary file and renaming it, in the middle of a copy) where a
// power cut or a kill -9 must not leave a half-made result behind.
//
// In builds with VANTORO_CRASH_POINTS (the default while tests are built; the
// release package is built with -DVANTORO_CRASH_POINTS=OFF and has only empty
// inline calls), the environment variable VANTORO_CRASH_AT arms one point:
//   VANTORO_CRASH_AT=name      the process kills itself with SIGKILL the first
//                              time it passes the point "name";
//   VANTORO_CRASH_AT=name:N    ... the N-th time (N from 1).
// The variable is read once, at the first pass of any point. Unarmed, a pass
// costs a lock and a comparison.
//
// holdPoint("name") marks where a worker thread ends. VANTORO_HOLD_AT=name
// keeps the thread that passes it there for good: the shutdown then meets a
// worker that never ends, as a thread stuck in a system call would leave it.
//
// racePoint("name") marks the moment between the look at a path and the act
// on it, where another program may swap a folder for a link. A test installs
// a hook (setRacePointHook; an empty one removes it) that runs at every point
// passed, on the thread that passes it, and makes the swap right there: the
// act must still stay in the tree that was looked at.
#ifdef VANTORO_CRASH_POINTS
void racePoint(std::string_view name);
void setRacePointHook(std::function<void(std::string_view)> hook);
void crashPoint(std::string_view name);
// Reads VANTORO_CRASH_AT again and restarts the count: for a test that
// arms a point in a child process of its own after points were passed.
void crashPointRearm();
void holdPoint(std::string_view name);
#else
inline void racePoint(std::string_view) {}
inline void setRacePointHook(std::function<void(std::string_view)>) {}
inline void crashPoint(std::string_view) {}
inline void crashPointRearm() {}
inline void holdPoint(std::string_view) {}
#endif
