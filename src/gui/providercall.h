// Provider requests started from a window: the work runs on a thread of its
// own while the window keeps moving, redrawing and answering its handlers.
//
// GUI thread only (the worker itself never touches a widget).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gui/dialogs/busy.h"
#include "gui/progress.h"
#include "gui/toolkit/toolkit.h"

// The window event a finished call posts (eventData() is the call's number).
inline constexpr int64_t WE_PROVIDER_CALL_DONE = WE_USER + 1;
// The event a call's progress report posts (eventData() is the call's
// number); runProviderCall takes it itself.
inline constexpr int64_t WE_PROVIDER_CALL_PROGRESS = WE_USER + 2;
// What runProviderCall returns for a call that was cancelled: its own result
// is dropped.
inline constexpr int64_t PROVIDER_CALL_CANCELLED = -2;

// The progress window (gui/progress.h) in place of the caller's overlay.
struct ProviderCallProgress {
  bool show = false;
  int64_t mode = PROGRESS_CREEP;
  int64_t width = 300, height = 20;
  std::string caption;
};

// The waiting window's busy state while the call runs (gui/dialogs/busy.h):
// `parts` of `window` (0: none) and these image buttons disabled, all put
// back when the call returns.
struct ProviderCallBusy {
  int64_t window = 0;
  int64_t parts = BUSY_OVERLAY;
  std::vector<int64_t> buttons;
};

struct ProviderCallOptions {
  // The window that waits; its close request cancels the call when
  // `cancellable`, and is ignored otherwise.
  int64_t window = 0;
  bool cancellable = false;
  // Every other window event taken while the call runs (0 when a wait of
  // 10 ms found none), so the window keeps its own pass going. A true answer
  // cancels a cancellable call.
  std::function<bool(int64_t event)> onEvent;
  // The form without database connection: before the database is opened (the
  // account setup) or for requests that need none (the update check). Such a
  // call may outlive its caller: a cancel returns at once and the work runs
  // on with its cancel flag set until it notices, so the work must hold
  // copies only, never references into the caller's frame.
  bool withoutDatabase = false;
  // Shown over `window` while the call runs, stepped once per pass. The
  // window's input (clicks, menus, drops) is dropped meanwhile: onEvent sees
  // the other events only. In percentage mode the bar shows what the work
  // reports (runProviderCallReporting).
  ProviderCallProgress progress;
  // The longest wait for an event in one pass, after which onEvent gets 0;
  // -1: none, the window wakes for events only (the call's end, its progress
  // reports, the windows' own events).
  int64_t waitMs = 10;
  ProviderCallBusy busy;
};

// The work gets the call's cancel flag (its transfers end when it is set).
using ProviderWork = std::function<int64_t(const std::atomic<bool>& cancel)>;
// A work that reports how far it is, in percent, from its thread: a report
// wakes the waiting window only when the value changed.
using ProviderReport = std::function<void(int64_t percentage)>;
using ReportingWork = std::function<int64_t(const std::atomic<bool>& cancel, const ProviderReport& report)>;

// Runs `work` on a worker thread with its own database connection (when this
// thread has one open and the call is not withoutDatabase) and SDK session,
// and waits for it without blocking the window. The worker is one thread kept
// between calls (a thread of its own when that one is still busy); the call's
// connection, session and thread values end with the call. The result comes back by a
// window event; the messages the work raised are shown afterwards, here.
// Returns the work's result or PROVIDER_CALL_CANCELLED.
int64_t runProviderCall(ProviderWork work, const ProviderCallOptions& options);
// The same for a work that reports its progress: each new value reaches the
// progress window (percentage mode) by an event, never by polling.
int64_t runProviderCallReporting(ReportingWork work, const ProviderCallOptions& options);

// The program's end: sets the cancel flag of every call still running and
// waits until each has ended, then ends the kept worker thread. Returns how
// many calls there were.
int64_t endProviderCalls();
// Calls whose thread has not ended yet.
int64_t runningProviderCalls();
