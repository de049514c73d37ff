// Provider requests started from a window: the work runs on a thread of its
// own while the window keeps moving, redrawing and answering its handlers.
//
// GUI thread only (the worker itself never touches a widget).
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "gui/toolkit/toolkit.h"

// The window event a finished call posts (eventData() is the call's number).
inline constexpr int64_t WE_PROVIDER_CALL_DONE = WE_USER + 1;
// What runProviderCall returns for a call that was cancelled: its own result
// is dropped.
inline constexpr int64_t PROVIDER_CALL_CANCELLED = -2;

struct ProviderCallOptions {
  // The window that waits; its close request cancels the call when
  // `cancellable`, and is ignored otherwise.
  int64_t window = 0;
  bool cancellable = false;
  // Every other window event taken while the call runs (0 when a wait of
  // 10 ms found none), so the window keeps its own pass going. A true answer
  // cancels a cancellable call.
  std::function<bool(int64_t event)> onEvent;
};

// The work gets the call's cancel flag (its transfers end when it is set).
using ProviderWork = std::function<int64_t(const std::atomic<bool>& cancel)>;

// Runs `work` on a new thread with its own database connection (when this
// thread has one open) and SDK session, and waits for it without blocking
// the window. The messages the work raised are shown afterwards, here.
// Returns the work's result or PROVIDER_CALL_CANCELLED.
int64_t runProviderCall(ProviderWork work, const ProviderCallOptions& options);
