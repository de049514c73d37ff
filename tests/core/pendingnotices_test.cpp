// The pending notices: the first raised is shown, a withdrawal of the shown
// one brings the next, and workers read the set while it changes.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/appstate.h"
#include "core/pendingnotices.h"
#include "support/noticestate.h"
#include "support/testsupport.h"

namespace {

struct PendingNotices : ::testing::Test {
  void SetUp() override { vt::clearNotices(); }
  void TearDown() override { vt::clearNotices(); }
  static std::string current() { return vt::shownNotice(); }
  static size_t pending() { return vt::pendingNoticeCount(); }
};

TEST_F(PendingNotices, FirstRaisedIsShownAndTheNextFollowsItsWithdrawal) {
  NoticeChange a = keepNotice(3, "A");
  EXPECT_TRUE(a.raised && a.shownChanged);
  EXPECT_EQ(a.shown, "A");
  NoticeChange b = keepNotice(3, "B");
  EXPECT_TRUE(b.raised);
  EXPECT_FALSE(b.shownChanged);
  EXPECT_EQ(current(), "A");

  NoticeChange clearA = keepNotice(2, "A");
  EXPECT_FALSE(clearA.raised);
  EXPECT_TRUE(clearA.shownChanged);
  EXPECT_EQ(clearA.shown, "B");
  NoticeChange clearB = keepNotice(2, "B");
  EXPECT_TRUE(clearB.shownChanged);
  EXPECT_EQ(clearB.shown, "");
  EXPECT_EQ(current(), "");
  EXPECT_EQ(pending(), 0u);
}

TEST_F(PendingNotices, RaisedTwiceIsPendingOnce) {
  EXPECT_TRUE(keepNotice(3, "A").raised);
  EXPECT_TRUE(keepNotice(3, "A").raised);
  EXPECT_EQ(pending(), 1u);
  EXPECT_EQ(keepNotice(2, "A").shown, "");
  EXPECT_EQ(pending(), 0u);
}

TEST_F(PendingNotices, WithdrawalsThatChangeNothing) {
  (void)keepNotice(3, "A");
  for (auto [kind, text] : {std::pair<int64_t, std::string>{2, "never raised"}, {3, ""}, {0, "also never"}}) {
    NoticeChange c = keepNotice(kind, text);
    EXPECT_FALSE(c.raised || c.shownChanged) << kind << " " << text;
    EXPECT_EQ(current(), "A");
    EXPECT_EQ(pending(), 1u);
  }
}

TEST_F(PendingNotices, AWithdrawalWithNothingShownLeavesThePendingSet) {
  {
    // A set that holds a text while nothing is shown (as a worker could
    // leave it): the withdrawal does not reach into it.
    std::lock_guard<std::mutex> lock(appState.textMutex);
    appState.pendingNotices["A"] = 1;
  }
  NoticeChange c = keepNotice(2, "A");
  EXPECT_FALSE(c.shownChanged);
  EXPECT_EQ(pending(), 1u);
}

TEST_F(PendingNotices, ReadersUnderTheTextMutexWhileRaisingAndClearing) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> inconsistent{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      // Bounded: the writer below ends the loop, the count caps it.
      for (int i = 0; i < 200000 && !stop.load(); ++i) {
        std::lock_guard<std::mutex> lock(appState.textMutex);
        // A shown notice is always one of the pending ones.
        if (!appState.currentNotice.empty() && !appState.pendingNotices.count(appState.currentNotice)) ++inconsistent;
      }
    });
  for (int i = 0; i < 2000; ++i) {
    std::string text = "notice " + std::to_string(i % 7);
    (void)keepNotice(i % 3 == 2 ? 2 : 3, text);
  }
  stop = true;
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(inconsistent.load(), 0);
}

}  // namespace
