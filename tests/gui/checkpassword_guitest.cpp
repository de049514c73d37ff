// The stored password refused by the provider stand-in: the user is told
// once, the settings window (a hook here) is opened, and the loop ends when a
// saved password works, or ends the program when the window is left unsaved.
#include <gtest/gtest.h>

#include <string>

#include "core/appstate.h"
#include "core/errors.h"
#include "gui/appeventhandler.h"
#include "gui/guitest.h"
#include "protocol/proto_fixture.h"

namespace {

class PasswordCheck : public vt::ProtoHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    ProtoHome::SetUp();
    installGuiDialogs();
  }
  void TearDown() override {
    setSettingsWindowHook({});
    ProtoHome::TearDown();
  }
  // Closes every error dialog that comes, counting them.
  static vt::Injector::Step closeErrorDialog(int* seen) {
    return [seen](GtkWindow* w) {
      const char* t = gtk_window_get_title(w);
      if (!t || getErrorMessage(2000) != t) return false;
      ++*seen;
      vt::closeNow(w);
      return true;
    };
  }
};

TEST_F(PasswordCheck, ARefusedPasswordIsAskedForUntilOneWorks) {
  const std::string good = getSetting("vantixPass");
  setSetting("vantixPass", "not the password");
  appState.passwordValid = false;
  int dialogs = 0, settingsCalls = 0;
  setSettingsWindowHook([&](int64_t parent, uint8_t* saved) {
    ++settingsCalls;
    EXPECT_EQ(parent, 0);
    setSetting("vantixPass", good);
    *saved = 1;
    return int64_t{0};
  });
  vt::Injector inject;
  inject.add(closeErrorDialog(&dialogs));
  inject.start();
  EXPECT_EQ(checkPasswordLoop(), 1);
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(settingsCalls, 1);
  EXPECT_TRUE(appState.passwordValid.load());
  EXPECT_FALSE(appState.quitFlag.load());
  EXPECT_EQ(standin_.log("sdk", "login").size(), 2u);

  // A password that works: no dialog, no window.
  EXPECT_EQ(checkPasswordLoop(), 1);
  EXPECT_EQ(settingsCalls, 1);
}

TEST_F(PasswordCheck, LeavingTheSettingsWindowUnsavedEndsTheProgram) {
  setSetting("vantixPass", "not the password");
  int dialogs = 0, settingsCalls = 0;
  setSettingsWindowHook([&](int64_t, uint8_t* saved) {
    ++settingsCalls;
    *saved = 0;
    return int64_t{0};
  });
  vt::Injector inject;
  inject.add(closeErrorDialog(&dialogs));
  inject.start();
  EXPECT_EQ(checkPasswordLoop(), 0);
  EXPECT_EQ(dialogs, 1);
  EXPECT_EQ(settingsCalls, 1);
  EXPECT_TRUE(appState.quitFlag.load());
}

}  // namespace
