// The account's login test against the provider stand-in: a working
// password, a refused one, settings from which no session can be made, and
// what each tells the user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/appstate.h"
#include "core/errors.h"
#include "core/lang.h"
#include "gui/checkconfig.h"
#include "protocol/proto_fixture.h"

namespace {

class CheckLogin : public vt::ProtoHome {
 protected:
  // The call with its messages kept: what the user would have been shown.
  int64_t check(const std::string& password, bool showMessages, std::vector<CapturedMessage>* shown) {
    MessageCapture capture;
    int64_t code = checkLogin(password, showMessages);
    *shown = capture.take();
    return code;
  }
};

TEST_F(CheckLogin, AWorkingPasswordLogsInAndOutAndSaysSo) {
  const std::string password = standin_.demo()["password"].get<std::string>();
  appState.providerAllowsClient = false;
  std::vector<CapturedMessage> shown;
  EXPECT_EQ(check(password, true, &shown), 0);
  EXPECT_TRUE(appState.loginDone.load());
  EXPECT_TRUE(appState.providerAllowsClient.load());  // the stand-in's member information names the product
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, CapturedMessage::INFO_BOX);
  EXPECT_EQ(shown[0].text, appText(72));
  auto connects = standin_.log("sdk", "connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["data"]["appName"], SESSION_APP_NAME);
  EXPECT_EQ(connects[0]["data"]["appVersion"], SESSION_APP_VERSION);
  EXPECT_EQ(standin_.log("sdk", "login").size(), 1u);
  EXPECT_EQ(standin_.log("sdk", "disconnect").size(), 1u);

  // Quietly, and for an account whose member information does not name the
  // product: boxes of its own are not allowed.
  standin_.setConfig({{"memberInfo", "basic member"}});
  EXPECT_EQ(check(password, false, &shown), 0);
  EXPECT_TRUE(shown.empty());
  EXPECT_FALSE(appState.providerAllowsClient.load());
}

TEST_F(CheckLogin, ARefusedPasswordGivesTheSdkCode) {
  appState.loginDone = false;
  std::vector<CapturedMessage> shown;
  EXPECT_EQ(check("not the password", true, &shown), 10);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, CapturedMessage::ERROR_DIALOG);
  EXPECT_EQ(shown[0].code, 10);
  EXPECT_FALSE(appState.loginDone.load());
  EXPECT_TRUE(standin_.log("sdk", "disconnect").empty());

  EXPECT_EQ(check("not the password", false, &shown), 10);
  EXPECT_TRUE(shown.empty());
}

TEST_F(CheckLogin, NoSessionIsToldEvenQuietlyAndDoesNotBlameThePassword) {
  setSetting("providerData", "not signed provider data");
  std::vector<CapturedMessage> shown;
  EXPECT_EQ(check(standin_.demo()["password"].get<std::string>(), false, &shown), 0);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, CapturedMessage::ERROR_DIALOG);
  EXPECT_NE(shown[0].code, 0);
  EXPECT_TRUE(standin_.log("sdk", "login").empty());
}

}  // namespace
