#include "gui/providercall.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/keptthread.h"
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
  std::atomic<int64_t> percentage{-1};  // the work's last report
  int64_t result = 0;
  std::vector<CapturedMessage> messages;
};

struct RunningCall {
  std::shared_ptr<CallState> state;
  std::thread thread;    // a thread of its own, or
  uint64_t keptJob = 0;  // the call's job number on the kept thread
};

// Every call, kept until it has ended and been waited for: a call that was
// left behind after a cancel is still waited for at the program's end.
//
// Calls run on one thread kept between them: a new thread starts with a
// fresh memory arena, and a call that fills a database connection's page
// cache (the diagnostics archive copies the whole database) paid for every
// page of it again. A call finds the kept thread busy when a call left
// behind still runs there, or when a handler starts a call while another
// waits; it then runs on a thread of its own.
class CallRegistry {
 public:
  ~CallRegistry() { (void)endAll(); }

  void start(std::shared_ptr<CallState> state, const std::function<void()>& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    reapLocked();
    RunningCall call{std::move(state), std::thread(), kept_.tryRun(body)};
    if (call.keptJob == 0) {
      call.thread = std::thread([body] {
        setThreadName("tCall");
        body();
        // The thread's block closes its connection and session as it ends.
      });
    }
    calls_.push_back(std::move(call));
  }
  // Waits until the call's thread is done with it (it has ended or is about
  // to): its connection is closed then.
  void join(const std::shared_ptr<CallState>& state) {
    RunningCall call;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = calls_.begin(); it != calls_.end(); ++it) {
        if (it->state == state) {
          call = std::move(*it);
          calls_.erase(it);
          break;
        }
      }
    }
    waitOut(call);
  }
  int64_t endAll() {
    std::vector<RunningCall> calls;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls.swap(calls_);
    }
    for (RunningCall& c : calls) c.state->cancel = true;
    for (RunningCall& c : calls) waitOut(c);
    kept_.stop();
    return static_cast<int64_t>(calls.size());
  }
  int64_t running() {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t n = 0;
    for (const RunningCall& c : calls_)
      if (!c.state->done.load()) ++n;
    return n;
  }

 private:
  void waitOut(RunningCall& call) {
    if (call.thread.joinable()) call.thread.join();
    if (call.keptJob != 0) kept_.waitFor(call.keptJob);
  }
  void reapLocked() {
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (it->state->done.load()) {
        // A call on the kept thread may still be closing its connection:
        // the next call finds the thread busy until then.
        if (it->thread.joinable()) it->thread.join();
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  std::vector<RunningCall> calls_;
  KeptThread kept_{"tCall"};
};

CallRegistry& callRegistry() {
  static CallRegistry calls;
  return calls;
}

std::atomic<int64_t> lastCallNumber{0};

// A worker that does not react to the cancel flag is given this long before
// the window goes on without it.
constexpr int64_t kCancelGraceMs = 2000;

}  // namespace

int64_t runProviderCall(ProviderWork work, const ProviderCallOptions& options) {
  return runProviderCallReporting(
      [work = std::move(work)](const std::atomic<bool>& cancel, const ProviderReport&) { return work(cancel); },
      options);
}

int64_t runProviderCallReporting(ReportingWork work, const ProviderCallOptions& options) {
  BusyState busy(options.busy.window, options.busy.buttons, options.busy.parts);
  auto state = std::make_shared<CallState>();
  state->number = ++lastCallNumber;
  const bool withDb = !options.withoutDatabase && dbIsOpen(threadBlock().db);
  const int64_t window = options.window;
  callRegistry().start(state, [state, withDb, window, work = std::move(work)] {
    // The state, not the caller's frame: a cancelled caller has gone on.
    const ProviderReport report = [state, window](int64_t percentage) {
      if (state->percentage.exchange(percentage) != percentage && !state->cancel.load())
        (void)postWindowEvent(WE_PROVIDER_CALL_PROGRESS, window, 0, 0, state->number);
    };
    setTransferCancelFlag(&state->cancel);
    int64_t result = 0;
    std::vector<CapturedMessage> messages;
    {
      MessageCapture capture;
      if (withDb && openDb(threadBlock().db, "") != 0) {
        result = RC_FAILURE;
      } else {
        result = work(state->cancel, report);
      }
      messages = capture.take();
    }
    setTransferCancelFlag(nullptr);
    state->result = result;
    state->messages = std::move(messages);
    state->done = true;
    // A caller that cancelled has gone on: it gets nothing.
    if (!state->cancel.load()) (void)postWindowEvent(WE_PROVIDER_CALL_DONE, window, 0, 0, state->number);
  });

  const bool progress = options.progress.show;
  bool progressOpened = false;
  if (progress && progressState().window == -1) {
    openProgressWindow(options.progress.mode, options.progress.width, options.progress.height,
                    window > 0 ? window : -1, options.progress.caption);
    progressOpened = true;
  }

  using Clock = std::chrono::steady_clock;
  Clock::time_point cancelledAt{};
  bool cancelled = false;
  while (!state->done.load()) {
    if (cancelled && (options.withoutDatabase ||
                      Clock::now() - cancelledAt > std::chrono::milliseconds(kCancelGraceMs)))
      break;
    // A cancelled call posts no end: its grace is counted by the clock.
    int64_t event = waitWindowEvent(cancelled && options.waitMs < 0 ? 10 : options.waitMs);
    if (event == WE_PROVIDER_CALL_DONE && eventData() == state->number) break;
    if (event == WE_PROVIDER_CALL_PROGRESS) {
      // Only this call's own reports; an older call's are dropped.
      if (progress && eventData() == state->number) stepProgressWindow(state->percentage.load());
      continue;
    }
    if (progress) stepProgressWindow(progressState().value);
    bool cancel = false;
    if ((event == WE_CLOSE && eventWindow() == window) || event == WE_QUIT) {
      // A call that cannot be taken back runs on; when the program is ending
      // its transfers stop at the quit flag, so it ends soon.
      cancel = options.cancellable;
    } else if (progress && isUserInput(event)) {
      // Clicks into a window that waits for its call are dropped.
    } else if (options.onEvent) {
      cancel = options.onEvent(event) && options.cancellable;
    }
    if (cancel && !cancelled) {
      state->cancel = true;
      cancelled = true;
      cancelledAt = Clock::now();
    }
  }
  // The bar shows the work's last report before its window goes: the loop
  // learns of the end from the call's state, or takes an event queued
  // before the reports, with those reports still waiting behind it.
  const int64_t lastReport = state->percentage.load();
  if (progress && state->done.load() && lastReport >= 0) stepProgressWindow(lastReport);
  if (progressOpened) closeProgressWindow();
  if (!state->done.load()) {
    if (!options.withoutDatabase)
      VLOG(LL_WARN, "A cancelled provider call still runs; the window goes on without it");
    return PROVIDER_CALL_CANCELLED;
  }
  callRegistry().join(state);
  if (state->cancel.load()) return PROVIDER_CALL_CANCELLED;
  (void)showCapturedMessages(state->messages);
  return state->result;
}

int64_t endProviderCalls() { return callRegistry().endAll(); }

int64_t runningProviderCalls() { return callRegistry().running(); }
