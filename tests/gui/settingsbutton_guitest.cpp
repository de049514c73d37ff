// The main window's settings button: it opens the settings window (through
// the hook the program installs) over the main window, which is disabled
// meanwhile and enabled again afterwards.
#include <gtest/gtest.h>

#include <chrono>

#include "box/sub_fixture.h"
#include "gui/appeventhandler.h"
#include "gui/guitest.h"
#include "gui/imgbutton.h"
#include "gui/maincommands.h"
#include "gui/mainhome.h"
#include "gui/mainwindow.h"

namespace settingsbutton_gui {

class SettingsButton : public vt::MainWindowOver<vt::SubHome> {
 protected:
  void TearDown() override {
    setSettingsWindowHook({});
    vt::MainWindowOver<vt::SubHome>::TearDown();
  }
};

TEST_F(SettingsButton, OpensTheSettingsWindowOverTheDisabledMainWindow) {
  build();
  int calls = 0;
  int64_t parent = -1;
  bool mainDisabled = false;
  setSettingsWindowHook([&](int64_t p, uint8_t* saved) {
    ++calls;
    parent = p;
    mainDisabled = !gtk_widget_get_sensitive(windowHandle(win()));
    if (saved) *saved = 1;
    return int64_t{0};
  });
  ASSERT_FALSE(imgButtonIsDisabled(mw().butSettings));
  ASSERT_TRUE(vt::clickWidget(mw().butSettings));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (calls == 0 && std::chrono::steady_clock::now() < deadline) (void)mainEventHandler(waitWindowEvent(10));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(parent, win());
  EXPECT_TRUE(mainDisabled);
  EXPECT_TRUE(gtk_widget_get_sensitive(windowHandle(win())));
}

}  // namespace settingsbutton_gui
