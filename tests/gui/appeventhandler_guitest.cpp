// Application events posted as the workers post them, handled by the main
// window's own loop on the private X server.
#include <gtest/gtest.h>

#include <string>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/queue.h"
#include "gui/guitest.h"
#include "gui/mainhome.h"
#include "gui/mainwindow.h"
#include "gui/notices.h"
#include "gui/notifier.h"
#include "gui/toolkit/toolkit.h"
#include "support/noticestate.h"

namespace {

class AppEventsGui : public vt::MainWindowHome {
 protected:
  void SetUp() override {
    vt::MainWindowHome::SetUp();
    vt::clearNotices();
    // A fresh queue for each test, so no event of an earlier one is handled here. Entries still
    // waiting when it goes are released by aevFreeQueued.
    appState.appEventQueue = queueNew(0, aevFreeQueued);
  }
  // The bar, the popup, the notices and the transfer counter outlive a single test, so they are
  // put back before the base class takes the window down.
  void TearDown() override {
    (void)noticeBar("");
    (void)notifierClear(1);
    vt::clearNotices();
    (void)lockedValueAdd(&appState.transferCount, -lockedValueAdd(&appState.transferCount, 0));
    vt::MainWindowHome::TearDown();
  }
};

TEST_F(AppEventsGui, AlertShowsTheBarAndNoticesReachTheListAndThePopup) {
  build();
  aevPush(AEV_ALERT, 3, "The disk is <b>full</b>");
  ASSERT_TRUE(turnsUntil([] { return isWindow(noticeBarWindow()) && vt::shown(noticeBarWindow()); }));
  // The tags are shown as they are, not taken as markup.
  EXPECT_EQ(widgetText(noticeBarText()), "The disk is <b>full</b>");
  // The number decides, not the text: 3 shows the bar, and 2 with the same text removes it.
  aevPush(AEV_ALERT, 2, "The disk is <b>full</b>");
  EXPECT_TRUE(turnsUntil([] { return !isWindow(noticeBarWindow()); }));

  // Counted from here, since building the window may already have left notices.
  const size_t before = mw().recentNotices.size();
  aevPush(AEV_NOTIFICATION, 0, "Box Team was shared with you");
  aevPush(AEV_EVENT_INFO, 0, "friend changed a.txt");
  ASSERT_TRUE(turnsUntil([&] { return mw().recentNotices.size() == before + 2; }));
  EXPECT_EQ(mw().recentNotices[before].text, "Box Team was shared with you");
  // A notification is kept as kind 1, an event info as kind 0.
  EXPECT_EQ(mw().recentNotices[before].kind, 1);
  EXPECT_EQ(mw().recentNotices[before + 1].kind, 0);
  EXPECT_TRUE(turnsUntil([] { return windowVisible(notifierWindow()); }));
}

TEST_F(AppEventsGui, TransferringChangesTheBusyStateOnlyWhenTheCounterCrossesZero) {
  build();
  ASSERT_EQ(mw().busy, 0);
  (void)lockedValueAdd(&appState.transferCount, 2);
  // The counter is changed before the event is posted, as the event only tells the window to look.
  aevPush(AEV_TRANSFERRING, 2, "");
  ASSERT_TRUE(turnsUntil([&] { return mw().busy == 1; }));
  const TrayTold told = mw().trayTold;
  (void)lockedValueAdd(&appState.transferCount, -1);
  aevPush(AEV_TRANSFERRING, 1, "");
  (void)turnsUntil([] { return false; }, 300);  // handles it
  // From 2 to 1 transfers are still running, so neither the busy state nor what the tray was told
  // may change.
  EXPECT_EQ(mw().busy, 1);
  EXPECT_EQ(mw().trayTold.tray, told.tray);
  (void)lockedValueAdd(&appState.transferCount, -1);
  aevPush(AEV_TRANSFERRING, 0, "");
  EXPECT_TRUE(turnsUntil([&] { return mw().busy == 0; }));
}

TEST_F(AppEventsGui, RestoreShowsTheHiddenWindowAgain) {
  build();
  hideWindow(win(), true);
  // Waits until the window is really hidden, or the check after the restore would pass at once.
  ASSERT_TRUE(turnsUntil([&] { return !windowVisible(win()); }));
  aevPush(AEV_RESTORE, 0, "");
  EXPECT_TRUE(turnsUntil([&] { return windowVisible(win()); }));
  EXPECT_FALSE(appState.quitFlag.load());
}

}  // namespace
