// Provider calls from a window: the work runs on a thread of its own, its
// result comes back as a window event, the GUI thread keeps running, its
// messages are shown on the GUI thread afterwards, and a cancel ends a
// stalled transfer at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/appstate.h"
#include "core/errors.h"
#include "gui/guitest.h"
#include "gui/providercall.h"
#include "net/http.h"
#include "support/netservers.h"

namespace {

class ProviderCall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    oldSink_ = messageSink();
    window_ = openWindow(TK_AUTO, 40, 40, 200, 100, "call", WF_SYSMENU | WF_TITLEBAR);
    ASSERT_NE(window_, 0);
    guiThread_ = std::this_thread::get_id();
    MessageSink sink;
    sink.here = [] { return onGuiThread(); };
    sink.errorBox = [this](const std::string& text) {
      shown_.push_back(text + (std::this_thread::get_id() == guiThread_ ? "@gui" : "@worker"));
      return int64_t{0};
    };
    setMessageSink(sink);
  }
  void TearDown() override {
    setMessageSink(oldSink_);
    closeWindow(window_);
  }

  // Posts the window event from a GLib timeout on the GUI thread after `ms`.
  void postLater(int64_t event, int ms) {
    later_ = event;
    g_timeout_add(ms, [](gpointer d) -> gboolean {
      auto* self = static_cast<ProviderCall*>(d);
      (void)postWindowEvent(self->later_, self->window_, 0);
      return G_SOURCE_REMOVE;
    }, this);
  }

  MessageSink oldSink_;
  int64_t window_ = 0;
  int64_t later_ = 0;
  std::thread::id guiThread_;
  std::vector<std::string> shown_;
};

TEST_F(ProviderCall, WorkRunsOnItsOwnThreadWhileTheWindowKeepsItsPass) {
  std::thread::id workThread;
  int passes = 0, userEvents = 0;
  postLater(WE_USER + 7, 50);
  ProviderCallOptions options;
  options.window = window_;
  options.onEvent = [&](int64_t event) {
    ++passes;
    if (event == WE_USER + 7) ++userEvents;
    return false;
  };
  int64_t rc = runProviderCall(
      [&](const std::atomic<bool>&) {
        workThread = std::this_thread::get_id();
        (void)ErrorMessage("from the call");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return int64_t{42};
      },
      options);
  EXPECT_EQ(rc, 42);
  EXPECT_NE(workThread, guiThread_);
  EXPECT_EQ(userEvents, 1);
  // Waits of 10 ms: many passes in 300 ms, not one long block.
  EXPECT_GT(passes, 5);
  // The message the worker raised shows afterwards, on the GUI thread.
  EXPECT_EQ(shown_, std::vector<std::string>{"from the call@gui"});
}

TEST_F(ProviderCall, CloseRequestCancelsOnlyACancellableCall) {
  struct Case {
    bool cancellable;
    int64_t expected;
    bool flagSeen;
  };
  for (const Case& c : {Case{false, 7, false}, Case{true, PROVIDER_CALL_CANCELLED, true}}) {
    SCOPED_TRACE(c.cancellable);
    shown_.clear();
    postLater(WE_CLOSE, 30);
    ProviderCallOptions options;
    options.window = window_;
    options.cancellable = c.cancellable;
    bool flagSeen = false;
    int64_t rc = runProviderCall(
        [&](const std::atomic<bool>& cancel) {
          for (int i = 0; i < 40 && !cancel.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          flagSeen = cancel.load();
          (void)ErrorMessage("late");
          return int64_t{7};
        },
        options);
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(flagSeen, c.flagSeen);
    // A cancelled call's result and messages are dropped.
    EXPECT_EQ(shown_.size(), c.cancellable ? 0u : 1u);
  }
}

TEST_F(ProviderCall, CancelEndsAStalledTransferAtOnce) {
  vt::HttpTestServer server;
  ASSERT_TRUE(server.ok());
  std::string url = server.url("/stall/5000");
  ProviderCallOptions options;
  options.window = window_;
  options.cancellable = true;
  auto started = std::chrono::steady_clock::time_point{};
  bool asked = false;
  options.onEvent = [&](int64_t) {
    if (!asked && server.requestLog().find("GET /stall/") != std::string::npos) {
      asked = true;
      started = std::chrono::steady_clock::now();
      return true;
    }
    return false;
  };
  int64_t transfer = -1;
  auto begin = std::chrono::steady_clock::now();
  int64_t rc = runProviderCall(
      [&](const std::atomic<bool>&) {
        HttpRequest r;
        CURL_InitRequest(url, &r, nullptr);
        transfer = CURL_doRequest(&r);
        return int64_t{0};
      },
      options);
  auto end = std::chrono::steady_clock::now();
  EXPECT_EQ(rc, PROVIDER_CALL_CANCELLED);
  ASSERT_TRUE(asked);
  EXPECT_EQ(transfer, 99);
  // The transfer library asks its progress callback at least once a second,
  // also while nothing arrives: the call ends within that, not after the stall.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(end - started).count(), 1500);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(end - begin).count(), 5000);
  // The flag belongs to the call's thread: this thread's transfers are not cancelled.
  EXPECT_FALSE(netQuitRequested());
}

}  // namespace
