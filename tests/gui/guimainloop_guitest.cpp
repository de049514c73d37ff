// The window loop sleeps without a period: an application event posted from a
// worker, or the quit flag set from another thread, must still wake it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/queue.h"
#include "gui/toolkit/guimain.h"
#include "support/xdisplay.h"

namespace {

class GuiMainLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(vt::privateDisplay().empty());
    setenv("DISPLAY", vt::privateDisplay().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
  }
  void SetUp() override {
    appState.quitFlag = false;
    appState.appEventQueue = queueNew(0, aevFreeQueued);
    ASSERT_TRUE(guiStart());
  }
  void TearDown() override {
    (void)queueFree(std::move(appState.appEventQueue));
    appState.quitFlag = false;
  }
};

TEST_F(GuiMainLoop, AnEventPostedByAWorkerIsHandled) {
  // The loop is asleep (nothing queued) when the worker posts; the shutdown
  // event it handles ends the loop.
  std::thread worker([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    aevPush(AEV_NOTIFICATION, 0, "hello");
    aevPush(AEV_SHUTDOWN, 0, "");
  });
  EXPECT_EQ(guiMainLoop(), 0);
  worker.join();
  EXPECT_TRUE(appState.quitFlag.load());
  EXPECT_EQ(queueLength(appState.appEventQueue.get()), 0u);
}

TEST_F(GuiMainLoop, TheQuitFlagSetElsewhereEndsTheLoop) {
  std::thread setter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    appState.quitFlag = true;
  });
  EXPECT_EQ(guiMainLoop(), 0);
  setter.join();
}

}  // namespace
