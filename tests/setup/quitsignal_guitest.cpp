// A quit signal (SIGTERM, to the program's own handler) that comes while one
// of the setup windows waits for its answer ends it as a cancel would: nothing
// the window holds is taken, and the program goes on to its shutdown.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/modulelang.h"
#include "crypto/settings.h"
#include "core/appstate.h"
#include "setup/configwindow.h"
#include "setup/getsmtp.h"
#include "setup/forgotpassword.h"
#include "setup/proxydialog.h"

namespace {

struct SetupQuitCase {
  const char* what;
  const char* title;
  std::function<int64_t()> run;  // opens the window and runs its loop; its answer
  int64_t cancelled;             // the answer of a cancel
};

class QuitSignalInSetupWindows : public vt::ConfigWindowHome {
 protected:
  void SetUp() override {
    ConfigWindowHome::SetUp();
    // The signal alone must end each window: the harness's watchdog would
    // close one that ignores it, as a cancel too. vt::QuitSignal bounds the
    // wait instead.
    g_source_remove(watchdog_);
    watchdog_ = g_timeout_add_seconds(24 * 3600, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    ASSERT_EQ(getSMTP_loadLanguage("en"), 0);
    ASSERT_EQ(getConfig_loadLanguage("en"), 0);
  }
};

TEST_F(QuitSignalInSetupWindows, EndsEachWindowAsACancel) {
  const std::string server = getSetting("smtpServer");
  const ProxySettings proxy = proxySettings();
  SmtpWizardData data{"smtp.example.test", "kept@example.test", "kept", 1, 0, ""};
  uint8_t saved = 9;
  const SetupQuitCase cases[] = {
      {"settings window", nullptr, [&] { return wConfig(0, &saved) == 0 ? int64_t{saved} : -1; }, 0},
      {"proxy dialog", "Proxy Settings (optional)", [] { return getProxyForApplication(0, ""); }, 0},
      {"mail assistant", "E-Mail Assistant", [&] { return getSMTP(data, "", 0); }, 0},
      {"password reset", "Forgot Password",
       [] { return getconfig_ResetPassword(ProxySettings{}, -1, "kept@example.test"); }, 0},
  };
  for (const SetupQuitCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string title = c.title ? c.title : appText(23);
    vt::QuitSignal quit;
    vt::Injector inject;
    inject.add(quit.step(vt::titled(title)));
    inject.start();
    EXPECT_EQ(c.run(), c.cancelled);
    EXPECT_TRUE(quit.sent());
  }
  EXPECT_EQ(getSetting("smtpServer"), server);
  EXPECT_EQ(proxySettings().server, proxy.server);
  EXPECT_EQ(data.server, "smtp.example.test");
  EXPECT_EQ(data.mailAddress, "kept@example.test");
}

}  // namespace
