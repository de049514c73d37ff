#include "gui/providercall.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "net/http.h"
#include "store/db.h"

namespace {

// What the GUI thread and the worker share; whichever ends last frees it.
struct CallState {
  int64_t number = 0;
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
  int64_t result = 0;
  std::vector<CapturedMessage> messages;
};

std::atomic<int64_t> lastCallNumber{0};

// A worker that does not react to the cancel flag is given this long before
// the window goes on without it.
constexpr int64_t kCancelGraceMs = 2000;

}  // namespace

int64_t runProviderCall(ProviderWork work, const ProviderCallOptions& options) {
  auto state = std::make_shared<CallState>();
  state->number = ++lastCallNumber;
  const bool withDb = dbIsOpen(threadBlock().db);
  const int64_t window = options.window;
  std::thread worker([state, withDb, window, work = std::move(work)] {
    setThreadName("tCall");
    setTransferCancelFlag(&state->cancel);
    {
      MessageCapture capture;
      if (withDb && openDb(threadBlock().db, "") != 0) {
        state->result = RC_FAILURE;
      } else {
        state->result = work(state->cancel);
      }
      state->messages = capture.take();
    }
    setTransferCancelFlag(nullptr);
    state->done = true;
    (void)postWindowEvent(WE_PROVIDER_CALL_DONE, window, 0, 0, state->number);
    // The thread's block closes its connection and session as it ends.
  });

  using Clock = std::chrono::steady_clock;
  Clock::time_point cancelledAt{};
  bool cancelled = false;
  while (!state->done.load()) {
    if (cancelled && Clock::now() - cancelledAt > std::chrono::milliseconds(kCancelGraceMs)) break;
    int64_t event = waitWindowEvent(10);
    if (event == WE_PROVIDER_CALL_DONE && eventData() == state->number) break;
    bool cancel = false;
    if (event == WE_CLOSE && eventWindow() == window) {
      cancel = options.cancellable;  // a call that cannot be taken back runs on
    } else if (options.onEvent) {
      cancel = options.onEvent(event) && options.cancellable;
    }
    if (cancel && !cancelled) {
      state->cancel = true;
      cancelled = true;
      cancelledAt = Clock::now();
    }
  }
  if (!state->done.load()) {
    VLOG(LL_WARN, "A cancelled provider call still runs; the window goes on without it");
    worker.detach();
    return PROVIDER_CALL_CANCELLED;
  }
  worker.join();
  if (state->cancel.load()) return PROVIDER_CALL_CANCELLED;
  (void)showCapturedMessages(state->messages);
  return state->result;
}
