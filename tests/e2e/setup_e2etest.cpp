// A fresh installation on a display: the account setup wizard of the real
// program is found with xdotool, the address and password are typed into it
// and "Login" is clicked; the account is stored (the password sealed), the
// workers start and a new box syncs; restarted, no wizard. Escape and the
// close button end the program with 1 and no settings, a quit signal with 0
// and no settings; -m ends it with 0 at once (no settings, no window);
// without a display it goes on headless.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/programs.h"
#include "core/strings.h"
#include "crypto/hash.h"
#include "support/e2eclient.h"
#include "support/testsupport.h"
#include "support/xdisplay.h"

namespace {

using SetupJson = vt::E2eClient::Json;

constexpr const char* kSetupUser = "newbie";
constexpr const char* kSetupEmail = "new@vantoro.test";
constexpr const char* kSetupPassword = "Setup-Pass-4711";
constexpr const char* kWizardTitle = "^vantix Configuration$";

std::string setupXdotool(std::vector<std::string> args) {
  args.insert(args.begin(), {"DISPLAY=" + vt::privateDisplay(), "xdotool"});
  return RunProgramOutputArgv("env", args, "", "");
}

// Clicks at a window point (design units of the lookup page at scale 1).
void clickAt(const std::string& window, int x, int y) {
  (void)setupXdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y)});
  (void)setupXdotool({"click", "1"});
}

class SetupE2e : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_FALSE(vt::privateDisplay().empty());
    ASSERT_TRUE(standin_.ok()) << standin_.output();
    (void)standin_.addAccount(kSetupUser, kSetupPassword, kSetupEmail, "New One");
    account_ = {{"userName", kSetupUser}, {"password", kSetupPassword}, {"email", kSetupEmail},
                {"realName", "New One"}};
  }
  // Waits for the wizard's window of the client; its X id, "" when none came.
  std::string wizardWindow(vt::E2eClient& client) {
    std::string window;
    (void)vt::waitFor(
        [&] {
          window = Trim(setupXdotool({"search", "--onlyvisible", "--name", kWizardTitle}));
          return !window.empty() || !client.running();
        },
        0, 30000);
    return window.substr(0, window.find('\n'));
  }
  std::string settingsFile(const vt::E2eClient& client) const { return client.dataFolder() + "vantoro.ini"; }

  vt::Standin standin_;
  SetupJson account_;
};

TEST_F(SetupE2e, TypedLoginStoresTheAccountStartsTheWorkersAndABoxSyncs) {
  vt::E2eClient client("s", standin_, account_);
  ASSERT_TRUE(client.startOnDisplay(vt::privateDisplay()));
  const std::string window = wizardWindow(client);
  ASSERT_FALSE(window.empty()) << client.output() << client.log();
  standin_.clearLog();
  clickAt(window, 155, 121);
  (void)setupXdotool({"type", " New@Vantoro.Test "});
  clickAt(window, 155, 173);
  (void)setupXdotool({"type", kSetupPassword});
  clickAt(window, 155, 265);

  ASSERT_TRUE(vt::waitFor([&] { return client.log().find("Launched thread: tActivity") != std::string::npos; }, 0))
      << client.output() << client.log();
  std::vector<std::string> ops;
  for (const auto& e : standin_.log())
    if (e["op"].is_string()) ops.push_back(e["op"].get<std::string>());
  const std::vector<std::string> expected = {"lookupProvider", "getConfiguration", "connect", "login", "getuserdata"};
  auto from = ops.begin();
  for (const std::string& op : expected) {
    from = std::find(from, ops.end(), op);
    ASSERT_NE(from, ops.end()) << op << " missing in order: " << ::testing::PrintToString(ops);
  }
  auto lookups = standin_.log("lookup", "lookupProvider");
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups[0]["data"]["emailHash"], HashOfString(kSetupEmail, "sha-256"));

  const std::string ini = vt::readFile(settingsFile(client));
  EXPECT_NE(ini.find(std::string("vantixUser = ") + kSetupUser), std::string::npos) << ini;
  EXPECT_NE(ini.find("providerUrl = " + standin_.providerUrl()), std::string::npos) << ini;
  EXPECT_NE(ini.find("providerData = 2|"), std::string::npos);
  EXPECT_NE(ini.find(std::string("email = ") + kSetupEmail), std::string::npos);
  EXPECT_NE(ini.find("vantixPass = "), std::string::npos);
  EXPECT_EQ(ini.find(kSetupPassword), std::string::npos) << "the password is sealed";
  EXPECT_EQ(client.log().find(kSetupPassword), std::string::npos) << "not even the VERB log holds it";
  EXPECT_TRUE(vt::waitFor([] { return Trim(setupXdotool({"search", "--onlyvisible", "--name", kWizardTitle})).empty(); }, 0))
      << "the wizard is gone once the account is set up";

  SetupJson made = client.action({{"action", "newBox"}, {"name", "Demo"}, {"description", "demo"}});
  ASSERT_EQ(made.value("rc", -1), 0) << made.dump();
  const std::string boxId = client.one("select serverId from boxes where name = 'Demo'");
  ASSERT_FALSE(boxId.empty());
  vt::writeFile(client.boxFile("Demo", "hello.txt"), "hello from the wizard's account\n");
  EXPECT_TRUE(vt::waitFor(
      [&] { return !standin_.control("GET", "records?boxId=" + boxId + "&kind=versions")["records"].empty(); },
      vt::kClaimFloorMs))
      << client.log();
  EXPECT_EQ(client.stop(), 0) << client.output();

  // Started again: the stored account is used, no wizard.
  EXPECT_NE(client.log().find("Triggered PLS dialogue"), std::string::npos) << "the first start asked";
  const size_t before = client.log().size();
  ASSERT_TRUE(client.start()) << client.output();
  EXPECT_EQ(client.log().find("Triggered PLS dialogue", before), std::string::npos);
  EXPECT_EQ(client.stop(), 0);
  EXPECT_TRUE(standin_.violations().empty()) << standin_.violations().front().dump();
}

TEST_F(SetupE2e, EscapeOrCloseEndsWithOneAQuitSignalWithZeroAndNoSettings) {
  for (const std::string way : {"Escape", "close", "quit signal"}) {
    SCOPED_TRACE(way);
    vt::E2eClient client(way.substr(0, 1), standin_, account_);
    ASSERT_TRUE(client.startOnDisplay(vt::privateDisplay()));
    const std::string window = wizardWindow(client);
    ASSERT_FALSE(window.empty()) << client.output() << client.log();
    if (way == "close") {
      ASSERT_TRUE(vt::xCloseRequest(std::stoul(window)));
    } else if (way == "quit signal") {
      // As the session ends it: nobody is there to answer the wizard, and
      // an end asked for is no refusal.
      ASSERT_EQ(::kill(client.pid(), SIGTERM), 0);
    } else {
      // Without a window manager the keyboard follows the pointer.
      (void)setupXdotool({"mousemove", "--window", window, "155", "40"});
      (void)setupXdotool({"key", "Escape"});
    }
    EXPECT_EQ(client.waitExit(30000), way == "quit signal" ? 0 : 1) << client.output();
    EXPECT_TRUE(vt::readFile(settingsFile(client)).empty());
  }
}

TEST_F(SetupE2e, MinimisedStartEndsWithZeroWithoutAWindow) {
  vt::E2eClient client("m", standin_, account_);
  ASSERT_TRUE(client.startOnDisplay(vt::privateDisplay(), {"-m"}));
  EXPECT_EQ(client.waitExit(30000), 0) << client.output();
  EXPECT_TRUE(vt::readFile(settingsFile(client)).empty());
}

TEST_F(SetupE2e, WithoutADisplayTheProgramGoesOnHeadless) {
  vt::E2eClient client("h", standin_, account_);
  ASSERT_TRUE(client.start()) << client.output() << client.log();
  EXPECT_NE(client.log().find("going on without an account"), std::string::npos);
  EXPECT_EQ(client.stop(), 0);
}

}  // namespace
