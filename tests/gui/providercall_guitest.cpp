// Provider calls from a window: the work runs on a thread of its own, its
// result comes back as a window event, the GUI thread keeps running, its
// messages are shown on the GUI thread afterwards, and a cancel ends a
// stalled transfer at once. The form without database shows the progress
// window, drops the window's input, returns at once on a close and is
// waited for at the program's end. Calls run one after another on one kept
// thread, each with a fresh thread block and connection; the program's end
// joins that thread whether it is idle or still runs a call left behind.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "core/appstate.h"
#include "core/errors.h"
#include "gui/guitest.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "gui/appwindows.h"
#include "gui/progress.h"
#include "gui/progressclose.h"
#include "gui/providercall.h"
#include "net/http.h"
#include "store/db.h"
#include "store/dbtestutil.h"
#include "support/netservers.h"
#include "support/standin.h"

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
        (void)showErrorBox("from the call");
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
          (void)showErrorBox("late");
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

// What the work of a no-database call reports, shared with the test by a
// copy of the pointer (the work may outlive the caller).
struct WorkSeen {
  std::atomic<bool> ended{false}, cancelSeen{false}, dbOpen{true};
  std::atomic<int64_t> transfer{-1};
};

// The test-only request: a password reset at the stand-in's lookup service.
ProviderWork lookupWork(const std::string& host, std::shared_ptr<WorkSeen> seen) {
  return [url = "https://" + host + "/", seen](const std::atomic<bool>& cancel) {
    seen->dbOpen = dbIsOpen(threadBlock().db);
    HttpRequest r;
    CURL_InitRequest(url, &r, nullptr);
    r.fields["data"].value = std::string("{\"op\":\"passwordReset\",\"emailHash\":\"") + std::string(64, 'A') + "\"}";
    seen->transfer = CURL_doRequest(&r);
    seen->cancelSeen = cancel.load();
    seen->ended = true;
    return int64_t{5};
  };
}

// How far the bar reaches on its middle row: the last pixel of its colour.
int64_t filledWidth(int64_t image, Colour colour, int64_t x, int64_t y, int64_t w, int64_t h) {
  int64_t reach = 0;
  for (int64_t i = 0; i < w; ++i)
    if ((imagePoint(image, x + i, y + h / 2) & 0xffffff) == (colour & 0xffffff)) reach = i + 1;
  return reach;
}

int64_t pixelsOf(int64_t image, Colour colour, int64_t x, int64_t y, int64_t w, int64_t h) {
  int64_t n = 0;
  for (int64_t j = y; j < y + h; ++j)
    for (int64_t i = x; i < x + w; ++i)
      if ((imagePoint(image, i, j) & 0xffffff) == (colour & 0xffffff)) ++n;
  return n;
}

TEST_F(ProviderCall, NoDatabaseCallShowsProgressDropsClicksAndReturnsAtOnceOnClose) {
  vt::Standin standin;
  ASSERT_TRUE(standin.ok());
  // Long enough that the request still waits when the test closes the window
  // on a loaded machine; the close cuts it short.
  standin.fault({{"kind", "delay"}, {"ms", 15000}, {"endpoint", "lookup"}, {"op", "passwordReset"}});
  const Colour back = RGBA(200, 40, 160), bar = RGBA(24, 116, 205);
  setWindowColour(window_, back);
  useWidgetWindow(window_);
  int64_t button = createWidget(TK_AUTO, WK_BUTTON, 10, 10, 80, 30, "press");
  ASSERT_TRUE(vt::shown(window_));
  vt::TempDir shots("shots");
  auto seen = std::make_shared<WorkSeen>();
  ProviderCallOptions options;
  options.window = window_;
  options.cancellable = true;
  options.withoutDatabase = true;
  options.progress.show = true;
  options.progress.caption = "Working";

  // The test's own timeline, run from the caller's pass.
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  auto sinceMs = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count(); };
  int phase = 0;
  int64_t clickedMs = 0, movedMs = 0;
  int64_t barBefore = -1, barAfter = -1, movedPixels = 0, followX = 0, expectX = 0;
  std::vector<int64_t> events;
  Clock::time_point closedAt{};
  const std::string xid = Trim(vt::xdotool({"search", "--onlyvisible", "--name", "^call$"}));
  ASSERT_FALSE(xid.empty());
  options.onEvent = [&](int64_t event) {
    if (event != WE_NONE) events.push_back(event);
    // Each picture is taken again on a later pass until it shows what it
    // should (a loaded machine draws late); the deadline keeps it bounded.
    const bool late = sinceMs() > 9000;
    if (phase == 0 && sinceMs() > 300) {
      const ProgressState& p = progressState();
      int64_t shot = vt::screenshot(shots);
      barBefore = filledWidth(shot, bar, p.x, p.y, p.width, p.height);
      freeImage(shot);
      if (barBefore > 0 || late) {
        (void)vt::xdotool({"windowmove", xid, "300", "260"});
        movedMs = sinceMs();
        phase = 1;
      }
    } else if (phase == 1 && windowX(window_) == 300 && sinceMs() > movedMs + 800) {
      const ProgressState& p = progressState();
      followX = p.x;
      expectX = windowX(window_) + (windowWidth(window_) - p.width) / 2;
      int64_t shot = vt::screenshot(shots);
      barAfter = filledWidth(shot, bar, p.x, p.y, p.width, p.height);
      // The caller's window drew itself at its new place (its inner area, in
      // the window manager's frame there).
      int64_t innerX = 0, innerY = 0;
      (void)windowClientOrigin(window_, &innerX, &innerY);
      movedPixels = pixelsOf(shot, back, innerX + 120, innerY + 5, 40, 20);
      freeImage(shot);
      if ((barAfter > barBefore + 10 && movedPixels > 700 && followX == expectX) || late) {
        EXPECT_TRUE(vt::clickWidget(button));
        clickedMs = sinceMs();
        phase = 2;
      }
    } else if (phase == 2 && sinceMs() > clickedMs + 500) {
      // The click has had time to come in (and be dropped).
      closedAt = Clock::now();
      (void)postWindowEvent(WE_CLOSE, window_, 0);
      phase = 3;
    }
    return false;
  };
  int64_t rc = runProviderCall(lookupWork(standin.info()["lookupHosts"][0].get<std::string>(), seen), options);
  auto returnedAt = Clock::now();

  EXPECT_EQ(rc, PROVIDER_CALL_CANCELLED);
  ASSERT_EQ(phase, 3);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - closedAt).count(), 500);
  // The bar crept on between the two pictures, and followed its parent.
  EXPECT_GT(barBefore, 0);
  EXPECT_GT(barAfter, barBefore + 10);
  EXPECT_EQ(followX, expectX);
  EXPECT_GT(movedPixels, 700);
  // The click reached nobody: neither the caller's pass nor its later events.
  EXPECT_EQ(std::count(events.begin(), events.end(), int64_t{WE_WIDGET}), 0);
  EXPECT_EQ(progressState().window, -1);
  // The request still waits at the stand-in: the call runs on, left behind.
  EXPECT_FALSE(seen->ended.load());
  EXPECT_EQ(runningProviderCalls(), 1);
  std::vector<vt::Seen> later = vt::collect(200);
  for (const vt::Seen& s : later) {
    EXPECT_NE(s.event, WE_PROVIDER_CALL_DONE);
    EXPECT_FALSE(s.event == WE_WIDGET && s.widget == button);
  }
  // The program's end waits for it; the cancel flag ends its transfer.
  auto endBegin = Clock::now();
  EXPECT_EQ(endProviderCalls(), 1);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - endBegin).count(), 3000);
  EXPECT_TRUE(seen->ended.load());
  EXPECT_TRUE(seen->cancelSeen.load());
  EXPECT_EQ(seen->transfer.load(), 99);
  EXPECT_FALSE(seen->dbOpen.load());
  EXPECT_EQ(runningProviderCalls(), 0);
  EXPECT_TRUE(shown_.empty());
  freeWidget(button);
}

TEST_F(ProviderCall, NoDatabaseCallThatEndsGivesItsResultAndClosesTheProgress) {
  vt::Standin standin;
  ASSERT_TRUE(standin.ok());
  standin.fault({{"kind", "delay"}, {"ms", 300}, {"endpoint", "lookup"}, {"op", "passwordReset"}});
  auto seen = std::make_shared<WorkSeen>();
  ProviderCallOptions options;
  options.window = window_;
  options.withoutDatabase = true;
  options.progress.show = true;
  bool progressShown = false;
  options.onEvent = [&](int64_t) {
    progressShown = progressShown || isWindow(progressState().window);
    return false;
  };
  int64_t rc = runProviderCall(lookupWork(standin.info()["lookupHosts"][0].get<std::string>(), seen), options);
  EXPECT_EQ(rc, 5);
  EXPECT_TRUE(progressShown);
  EXPECT_EQ(progressState().window, -1);
  EXPECT_TRUE(seen->ended.load());
  EXPECT_EQ(seen->transfer.load(), 0);
  EXPECT_FALSE(seen->cancelSeen.load());
  EXPECT_EQ(runningProviderCalls(), 0);
  ASSERT_FALSE(standin.log("lookup", "passwordReset").empty());
}

// The bar shows the work's last report as its window goes, also when the
// loop takes an event queued ahead of the reports and then finds the work
// ended (as on a machine so loaded that the work runs to its end before the
// GUI thread wakes once).
TEST_F(ProviderCall, TheLastReportReachesTheBarWhenTheWorkEndedBehindAnotherEvent) {
  ASSERT_EQ(runningProviderCalls(), 0);
  auto go = std::make_shared<std::atomic<bool>>(false);
  ProviderCallOptions options;
  options.window = window_;
  options.withoutDatabase = true;
  options.progress.show = true;
  options.progress.mode = PROGRESS_PERCENT;
  options.waitMs = -1;
  // On the GUI thread, inside the call's wait: an event of the window's own
  // is queued, then the work reports and ends while this thread is held here.
  struct Held {
    int64_t window;
    std::shared_ptr<std::atomic<bool>> go;
  } held{window_, go};
  g_timeout_add(50, [](gpointer d) -> gboolean {
    auto* h = static_cast<Held*>(d);
    (void)postWindowEvent(WE_USER + 9, h->window, 0);
    h->go->store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runningProviderCalls() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return G_SOURCE_REMOVE;
  }, &held);
  vt::ProgressAtClose atClose;
  const int64_t rc = runProviderCallReporting(
      [go](const std::atomic<bool>&, const ProviderReport& report) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!go->load() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        report(40);
        report(100);
        return int64_t{7};
      },
      options);
  EXPECT_EQ(rc, 7);
  EXPECT_TRUE(go->load());
  EXPECT_EQ(atClose.value, 100) << "the last report did not reach the bar";
  EXPECT_EQ(progressState().window, -1);
}

// Calls over the database, from a window of their own.
class ProviderCallOnDb : public vt::DbHome {
 protected:
  void SetUp() override {
    DbHome::SetUp();
    ASSERT_TRUE(vt::guiUp());
    // A write that finds the database locked fails soon.
    setDbBusyTimeoutMs(300);
    openMain();
    window_ = openWindow(TK_AUTO, 40, 40, 200, 100, "calls", WF_SYSMENU | WF_TITLEBAR);
    ASSERT_NE(window_, 0);
    options_.window = window_;
  }
  void TearDown() override {
    (void)endProviderCalls();
    closeWindow(window_);
    DbHome::TearDown();
  }

  int64_t window_ = 0;
  ProviderCallOptions options_;
};

TEST_F(ProviderCallOnDb, ASecondCallFindsNothingOfTheFirstAndTheEndJoinsTheIdleThread) {
  std::thread::id first, second;
  long tid = 0;
  int64_t rc = runProviderCall(
      [&](const std::atomic<bool>&) {
        first = std::this_thread::get_id();
        tid = ::gettid();
        ThreadBlock& tb = threadBlock();
        tb.sdkLastError = 9;
        tb.sdkResult = "the first call's";
        // A write begun and never ended.
        return sqlExec("begin immediate") == 0 && sqlExec("create table leftOpen (x)") == 0 ? int64_t{1} : 0;
      },
      options_);
  EXPECT_EQ(rc, 1);
  // The call's connection went with it: its write was rolled back and the
  // database is free for this thread's at once (straight through SQLite: the
  // store's own write would wait for the lock without end).
  EXPECT_EQ(sqlite3_exec(threadBlock().db, "begin immediate; create table guiWrite (x); commit", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);

  bool fresh = false, dbOpen = false, leftOpenSeen = true;
  rc = runProviderCall(
      [&](const std::atomic<bool>&) {
        second = std::this_thread::get_id();
        const ThreadBlock& tb = threadBlock();
        fresh = tb.sdkLastError == 0 && tb.sdkResult.empty() && tb.sdkSession == nullptr;
        dbOpen = dbIsOpen(tb.db);
        if (sqlQuery("select count(*) from sqlite_master where name = 'leftOpen'") == 0)
          leftOpenSeen = sqlText(0) != "0";
        return int64_t{2};
      },
      options_);
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(fresh);
  EXPECT_TRUE(dbOpen);
  EXPECT_FALSE(leftOpenSeen);

  // Kept while idle; the program's end joins it.
  EXPECT_TRUE(vt::threadRuns(tid));
  EXPECT_EQ(endProviderCalls(), 0);
  EXPECT_TRUE(vt::waitUntil([&] { return !vt::threadRuns(tid); }, 2000));
}

TEST_F(ProviderCallOnDb, ACallLeftBehindKeepsTheThreadAndTheEndWaitsForIt) {
  // What the call left behind shares with the test (it outlives its caller).
  struct Left {
    std::atomic<bool> started{false}, release{false}, ended{false}, cancelSeen{false};
    std::thread::id thread;  // written before `started`
    long tid = 0;
  };
  auto seen = std::make_shared<Left>();
  ProviderCallOptions left = options_;
  left.cancellable = true;
  left.withoutDatabase = true;
  bool closed = false;
  left.onEvent = [&](int64_t) {
    if (!closed) (void)postWindowEvent(WE_CLOSE, window_, 0);
    closed = true;
    return false;
  };
  int64_t rc = runProviderCall(
      [seen](const std::atomic<bool>& cancel) {
        seen->thread = std::this_thread::get_id();
        seen->tid = ::gettid();
        seen->started = true;
        for (int i = 0; i < 1000 && !seen->release.load(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen->cancelSeen = cancel.load();
        seen->ended = true;
        return int64_t{0};
      },
      left);
  EXPECT_EQ(rc, PROVIDER_CALL_CANCELLED);
  EXPECT_EQ(runningProviderCalls(), 1);
  ASSERT_TRUE(vt::waitUntil([&] { return seen->started.load(); }));

  // The next call cannot have the busy thread: it runs on one of its own.
  std::thread::id next;
  rc = runProviderCall(
      [&](const std::atomic<bool>&) {
        next = std::this_thread::get_id();
        return int64_t{3};
      },
      options_);
  EXPECT_EQ(rc, 3);
  EXPECT_NE(next, seen->thread);
  EXPECT_FALSE(seen->ended.load());

  seen->release = true;
  EXPECT_EQ(endProviderCalls(), 1);
  EXPECT_TRUE(seen->ended.load());
  EXPECT_TRUE(seen->cancelSeen.load());
  EXPECT_EQ(runningProviderCalls(), 0);
  EXPECT_TRUE(vt::waitUntil([&] { return !vt::threadRuns(seen->tid); }, 2000));
  // Ended, the kept thread starts again with the next call.
  EXPECT_EQ(runProviderCall([](const std::atomic<bool>&) { return int64_t{4}; }, options_), 4);
}

}  // namespace
