// The window tests' private desktop says at once why it did not come up: a
// window manager that exits is started once more and then reported with
// what it wrote, and the data folders an earlier test pointed elsewhere do
// not reach the desktop's programs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/testsupport.h"
#include "support/xdisplay.h"

TEST(PrivateDesktop, AWindowManagerThatExitsIsToldAtOnceWithWhatItWrote) {
  // What a test that keeps the machine's icons out leaves behind it.
  vt::FakePrograms fakes;
  // As openbox does when it finds no theme: a line on stderr, then out.
  fakes.addScript("openbox", "echo \"no theme below $XDG_DATA_DIRS\" >&2\nexit 1\n");
  std::string fault;
  std::chrono::steady_clock::duration took{};
  {
    vt::EnvKeep keep("XDG_DATA_DIRS");
    setenv("XDG_DATA_DIRS", "/nowhere/a-test-s-own", 1);
    const auto started = std::chrono::steady_clock::now();
    fault = vt::trialDesktopFault();
    took = std::chrono::steady_clock::now() - started;
  }

  EXPECT_EQ(fakes.calls("openbox").size(), 2u) << "started once more after its first exit";
  EXPECT_NE(fault.find("exited with status 1"), std::string::npos) << fault;
  EXPECT_NE(fault.find("no theme below /"), std::string::npos) << fault;
  EXPECT_EQ(fault.find("/nowhere/a-test-s-own"), std::string::npos) << fault;
  // Each part may take 20 s and more before it counts as not come up.
  EXPECT_LT(took, std::chrono::seconds(10)) << fault;
}
