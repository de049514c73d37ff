// The tray's look and what it is told, and the notices raised and withdrawn,
// without a display: the alert look wins over the busy one and the busy one
// over the normal one; the star only says that notices wait.
#include <gtest/gtest.h>

#include "core/appstate.h"
#include "gui/mainwindow.h"
#include "gui/notices.h"
#include "gui/notifier.h"
#include "support/noticestate.h"
#include "support/testsupport.h"

namespace {

// The tray picture is the status picture plus 3 when recent notices wait. With three recent
// notices, busy and "A" shown, the alert gives status 2 and the star makes the tray 5; without the
// notice, busy alone would give 1 and 4.
TEST(TrayLook, AlertOverBusyOverNormalWithTheStarForNotices) {
  // (recent notices, busy, the shown notice) -> tray picture, status picture.
  struct Case {
    size_t recent;
    bool busy;
    const char* notice;
    int tray, status;
  };
  for (const Case& c : {Case{0, false, "", 0, 0}, Case{2, false, "", 3, 0}, Case{0, true, "", 1, 1},
                        Case{1, true, "", 4, 1}, Case{0, true, "A", 2, 2}, Case{3, true, "A", 5, 2},
                        Case{1, false, "A", 5, 2}}) {
    // Starting at -1, which no case expects, makes an output that trayLook leaves unwritten fail
    // the comparison.
    int tray = -1, status = -1;
    trayLook(c.recent > 0, c.busy, *c.notice != 0, &tray, &status);
    EXPECT_EQ(tray, c.tray) << c.recent << c.busy << c.notice;
    EXPECT_EQ(status, c.status) << c.recent << c.busy << c.notice;
  }
}

TEST(TrayLook, OnlyAChangeReachesTheTray) {
  // One record serves every call below, so their order matters: each call stores what it was given
  // and the next is compared with that. The first asks for everything, the same values again for
  // nothing.
  TrayTold told;
  EXPECT_EQ(trayCallsNeeded(told, 0, 0, "tip"), TRAY_CREATE | TRAY_IMAGE | TRAY_STATUS | TRAY_TOOLTIP);
  EXPECT_EQ(trayCallsNeeded(told, 0, 0, "tip"), 0);
  EXPECT_EQ(trayCallsNeeded(told, 3, 0, "tip"), TRAY_IMAGE);
  EXPECT_EQ(trayCallsNeeded(told, 4, 1, "tip"), TRAY_IMAGE | TRAY_STATUS);
  EXPECT_EQ(trayCallsNeeded(told, 4, 1, "other"), TRAY_TOOLTIP);
  EXPECT_EQ(trayCallsNeeded(told, 4, 1, "other"), 0);
}

struct NoticeSet : ::testing::Test {
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // The notices, the main window's state and the ticker outlive a single test, so they are emptied
  // both before and after each one.
  static void reset() {
    vt::clearNotices();
    mainWindowState().recentNotices.clear();
    mainWindowState().busy = 0;
    (void)notifierClear(1);
  }
  static std::string current() { return vt::shownNotice(); }
  static size_t pending() { return vt::pendingNoticeCount(); }
  // The tray picture the last update asked for.
  static int tray() { return mainWindowState().trayTold.tray; }
};

TEST_F(NoticeSet, RaisedNoticesAreShownInOrderAndTheTrayFallsBack) {
  for (uint8_t busy : {0, 1}) {
    SCOPED_TRACE(busy);
    // SetUp runs once for the whole test, so the second round has to clear what the first left
    // behind.
    reset();
    mainWindowState().busy = busy;
    (void)noticeSet(3, "A");
    (void)noticeSet(3, "B");
    EXPECT_EQ(current(), "A");
    EXPECT_EQ(mainWindowState().recentNotices.size(), 2u);
    EXPECT_EQ(mainWindowState().recentNotices[1].kind, 1);
    EXPECT_EQ(tray(), 5);  // alert with the star
    (void)noticeSet(2, "A");
    // Withdrawing the shown notice brings up the next one still raised, in the order they were
    // raised.
    EXPECT_EQ(current(), "B");
    (void)noticeSet(2, "B");
    EXPECT_EQ(current(), "");
    // The list is emptied directly here, so the tray has to be updated by hand. With no alert and
    // no star left, busy alone decides the picture.
    mainWindowState().recentNotices.clear();
    (void)updateTrayIcon();
    EXPECT_EQ(tray(), busy ? 1 : 0);
  }
}

TEST_F(NoticeSet, RaisedTwiceIsTwoRecentNoticesAndOnePending) {
  (void)noticeSet(3, "A");
  (void)noticeSet(3, "A");
  EXPECT_EQ(mainWindowState().recentNotices.size(), 2u);
  EXPECT_EQ(pending(), 1u);
}

TEST_F(NoticeSet, WhatChangesNothing) {
  (void)noticeSet(3, "A");
  // Neither withdrawing an unknown text nor raising an empty one may touch "A" or add a recent
  // notice.
  for (auto [kind, text] : {std::pair<int64_t, std::string>{2, "never raised"}, {3, ""}}) {
    (void)noticeSet(kind, text);
    EXPECT_EQ(current(), "A") << kind << text;
    EXPECT_EQ(pending(), 1u);
    EXPECT_EQ(mainWindowState().recentNotices.size(), 1u);
  }
}

TEST_F(NoticeSet, AddRecentNoticeGoesToThePopupWithItsKind) {
  (void)addRecentNotice("an information", 0);
  (void)addRecentNotice("a notification", 1);
  // The entries are indexed next, so a wrong count must stop the test here.
  ASSERT_EQ(notifierTicker().entries().size(), 2u);
  EXPECT_EQ(notifierTicker().entries()[0].type, 0);
  EXPECT_EQ(notifierTicker().entries()[1].type, 1);
  EXPECT_GT(mainWindowState().recentNotices[0].time, 0);
  EXPECT_EQ(notifyClearAll(), 0);
  EXPECT_TRUE(mainWindowState().recentNotices.empty());
  // No updateTrayIcon call is made here: notifyClearAll has to bring the tray up to date itself.
  EXPECT_EQ(tray(), 0);  // no star
}

}  // namespace
