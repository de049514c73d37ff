// The tray's look: the alert look wins over the busy one and the busy one
// over the normal one; the star only says that notices wait.
#include <gtest/gtest.h>

#include "gui/notices.h"

namespace {

TEST(TrayLook, AlertOverBusyOverNormalWithTheStarForNotices) {
  struct Case {
    bool notices, busy, alert;
    int tray, status;
  };
  for (const Case& c : {Case{false, false, false, 0, 0}, Case{true, false, false, 3, 0}, Case{false, true, false, 1, 1},
                        Case{true, true, false, 4, 1}, Case{false, true, true, 2, 2}, Case{true, true, true, 5, 2},
                        Case{true, false, true, 5, 2}}) {
    int tray = -1, status = -1;
    trayLook(c.notices, c.busy, c.alert, &tray, &status);
    EXPECT_EQ(tray, c.tray) << c.notices << c.busy << c.alert;
    EXPECT_EQ(status, c.status) << c.notices << c.busy << c.alert;
  }
}

}  // namespace
