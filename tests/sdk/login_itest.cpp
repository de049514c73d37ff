// Login against the provider stand-in over TLS: the key exchange, the signed provider, refusals, the password form by provider version and logout.
#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/rsa.h"
#include "sdk/login.h"
#include "sdk/lookup.h"
#include "sdk/sdkglobals.h"
#include "sdk/sdkrequest.h"
#include "sdk/sdksession.h"
#include "support/casename.h"
#include "support/standin.h"
#include "support/testsupport.h"

namespace {

using SJson = vt::Standin::Json;


class LoginTest : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_EQ(InitCryptoDLL(), 1);
    ASSERT_TRUE(standin_.ok()) << standin_.output();
    providerData_ = standin_.providerData();
    ASSERT_FALSE(providerData_.empty());
  }
  void TearDown() override {
    for (SdkSession* s : sessions_) vantixFreeSession(s);
    EXPECT_TRUE(standin_.violations().empty()) << standin_.violations().front().dump();
    vt::TempHome::TearDown();
  }
  SdkSession* session(const std::string& user, const std::string& password) {
    SdkSession* s = vantixNewSession(standin_.providerUrl(), providerData_, user, password, "");
    // A session that could not be made is not kept; the caller gets the null pointer and has to
    // check it.
    if (s) sessions_.push_back(s);
    return s;
  }
  SdkSession* demoSession() {
    return session(standin_.demo()["userName"].get<std::string>(), standin_.demo()["password"].get<std::string>());
  }

  vt::Standin standin_;
  std::string providerData_;
  std::vector<SdkSession*> sessions_;
};

TEST_F(LoginTest, BothSidesAgreeOnTheSessionKey) {
  SdkSession* s = demoSession();
  ASSERT_NE(s, nullptr) << vantixGetLastError();
  ASSERT_EQ(vantixLogin(s), 1) << vantixGetLastError();
  EXPECT_EQ(s->connected, 1);
  // 64 hex digits, that is a key of 32 bytes, written in capitals.
  EXPECT_EQ(s->sessionKey.size(), 64u);
  EXPECT_EQ(s->sessionKey.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // The login reply is encrypted under the key the stand-in derived; reading
  // it proves that both sides hold the same key.
  EXPECT_EQ(s->userMailaddress, standin_.demo()["email"].get<std::string>());
  EXPECT_EQ(s->userRealName, standin_.demo()["realName"].get<std::string>());
  EXPECT_EQ(s->providerName, standin_.control("GET", "config")["providerName"].get<std::string>());
  EXPECT_FALSE(s->confChkSum.empty());
  // Holds the whole "sid=..." text, not the bare id, which is why it can be compared with the
  // query of the login request below.
  EXPECT_EQ(s->webSession.rfind("sid=", 0), 0u);

  // A later encoded reply checks its MAC under the same key.
  std::string user = vantixGetUserData(s);
  ASSERT_FALSE(user.empty()) << vantixGetLastError();
  EXPECT_NE(user.find(standin_.demo()["email"].get<std::string>()), std::string::npos);

  auto logins = standin_.log("sdk", "login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["query"], s->webSession) << "the login goes to the endpoint with the web session id";
  const SJson& data = logins[0]["decrypted"];
  EXPECT_EQ(data["password"], standin_.demo()["password"]) << "a current provider gets the password itself";
  EXPECT_EQ(data["keyId"], 1);
  EXPECT_FALSE(data.contains("identityHash")) << "the built-in identity sends none";
}

TEST_F(LoginTest, ConnectCarriesItsMembersInOrder) {
  SdkSession* s = demoSession();
  ASSERT_NE(s, nullptr);
  // This call reports success with 0, while vantixLogin does so with 1. The leading blank of the
  // version must reach the provider unchanged.
  ASSERT_EQ(vantixSetAppInfo(s, "vantoro manager", " 1.5.3-4343"), 0);
  ASSERT_EQ(vantixLogin(s), 1) << vantixGetLastError();
  auto connects = standin_.log("sdk", "connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["query"], "") << "connect is posted without the web session";
  const SJson& d = connects[0]["data"];
  // The expected order is not alphabetical, so the check works only because this JSON type keeps
  // members in the order they arrived.
  std::vector<std::string> order;
  for (auto it = d.begin(); it != d.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"op", "salt", "appVersion", "appName", "deviceName", "deviceHash", "os",
                                             "cipherList", "protoVersion"}));
  EXPECT_EQ(d["op"], "connect");
  EXPECT_EQ(d["salt"].get<std::string>().size(), 64u);
  EXPECT_EQ(d["appVersion"], " 1.5.3-4343");
  EXPECT_EQ(d["appName"], "vantoro manager");
  EXPECT_EQ(d["deviceName"], s->deviceName);
  EXPECT_EQ(d["deviceHash"], s->deviceHash);
  EXPECT_EQ(d["deviceHash"].get<std::string>().size(), 40u);
  EXPECT_EQ(d["os"], "linux");
  EXPECT_EQ(d["cipherList"], SJson::array({1}));
  EXPECT_EQ(d["protoVersion"], 1);
}

TEST_F(LoginTest, ProviderSignedByAnotherKeyIsRefused) {
  // Provider data that a production slot signed, but for a key that is not
  // the one the provider signs its connect reply with.
  const std::string otherKey = vt::providerKeyHex("provider-sig-3.pub.hex");
  int64_t ec = 0;
  // The signature covers the hex text of the other key and is made with the private key of slot 2,
  // the number that opens the provider data below. The session can therefore be created, and the
  // mismatch shows only when the connect reply is verified.
  const std::string sig = RSASign(otherKey, vt::providerKeyHex("provider-sig-2.key.hex"), &ec);
  ASSERT_EQ(ec, 0);
  SdkSession* s = vantixNewSession(standin_.providerUrl(), "2|" + sig + "|" + otherKey, "demo", "demo-password", "");
  ASSERT_NE(s, nullptr) << "the provider data itself is sound";
  // Made without session(), so it has to be added by hand or TearDown would not free it.
  sessions_.push_back(s);
  EXPECT_EQ(vantixLogin(s), 0);
  EXPECT_EQ(vantixGetLastError(), SDK_TRANSFER);
  EXPECT_EQ(s->connected, 0);
  EXPECT_TRUE(standin_.log("sdk", "login").empty()) << "no login follows a connect reply that does not verify";
}

TEST_F(LoginTest, WrongPasswordIsCode10AndEmptiesTheKey) {
  SdkSession* s = session("demo", "not-the-password");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(vantixLogin(s), 0);
  EXPECT_EQ(vantixGetLastError(), SDK_CREDENTIALS);
  // The password travels in the login, after the connect has already produced a key. A refused
  // login must therefore throw that key away again.
  EXPECT_TRUE(s->sessionKey.empty());
  EXPECT_EQ(s->connected, 0);
}

TEST_F(LoginTest, ConnectFailureCode59BecomesNoConnectionWithItsText) {
  standin_.fault({{"kind", "code"}, {"code", 59}, {"op", "connect"}, {"endpoint", "sdk"}});
  SdkSession* s = demoSession();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(vantixLogin(s), 0);
  // The code 59 is replaced by the SDK's own, but the text that came with it stays readable in the
  // thread block.
  EXPECT_EQ(threadBlock().sdkLastErrorText, "stand-in fault");
  EXPECT_EQ(vantixGetLastError(), SDK_NO_CONNECTION);
}

TEST_F(LoginTest, EmptyConnectReplyIsTriedOnceMore) {
  std::vector<int64_t> waits;
  // The hook holds a reference to a local vector, so it has to be removed before the test returns.
  setSdkSleepHook([&](int64_t ms) { waits.push_back(ms); });
  standin_.fault({{"kind", "empty"}, {"op", "connect"}, {"endpoint", "sdk"}});
  SdkSession* s = demoSession();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(vantixLogin(s), 1) << vantixGetLastError();
  // One wait of 250 ms lies between the two connects: the first meets the fault, the second gets a
  // normal reply.
  EXPECT_EQ(waits, std::vector<int64_t>{250});
  EXPECT_EQ(standin_.log("sdk", "connect").size(), 2u);
  setSdkSleepHook(nullptr);
}

class PasswordForm : public LoginTest, public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

// The second parameter says whether the provider is old enough to be sent the SHA-1 of the
// password instead of the password. The version has to be set before the login, since the session
// takes it from the provider and picks the form by it.
TEST_P(PasswordForm, FollowsTheProviderVersion) {
  const auto [version, hashed] = GetParam();
  standin_.setConfig({{"providerVersion", version}});
  SdkSession* s = demoSession();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(vantixLogin(s), 1) << vantixGetLastError();
  EXPECT_EQ(s->providerVersion, version);
  auto logins = standin_.log("sdk", "login");
  ASSERT_EQ(logins.size(), 1u);
  const std::string password = standin_.demo()["password"].get<std::string>();
  const std::string expected = hashed ? HashOfString(password, "sha-1") : password;
  EXPECT_EQ(logins[0]["decrypted"]["password"], expected);
}

// The border lies between 4.1.1 and 4.1.2, and both sides of it are tested. "4.0" has two parts
// only and still has to sort below the border. The names go through caseName because gtest does
// not accept dots in them.
INSTANTIATE_TEST_SUITE_P(Versions, PasswordForm,
                         ::testing::Values(std::make_pair("4.1.1", true), std::make_pair("4.0", true),
                                           std::make_pair("4.1.2", false), std::make_pair("5.0.0", false)),
    [](const auto& info) { return vt::caseName(info.index, info.param.first); });

TEST_F(LoginTest, LogoutDisconnectsAndForgetsTheKey) {
  SdkSession* s = demoSession();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(vantixLogin(s), 1);
  // Copied first, because the logout empties the field that the disconnect is compared with.
  const std::string web = s->webSession;
  EXPECT_EQ(vantixLogout(s), 1);
  EXPECT_EQ(s->connected, 0);
  EXPECT_TRUE(s->sessionKey.empty());
  EXPECT_TRUE(s->webSession.empty());
  auto disconnects = standin_.log("sdk", "disconnect");
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_EQ(disconnects[0]["query"], web);
  EXPECT_EQ(vantixLogout(s), 1) << "a second logout sends nothing";
  EXPECT_EQ(standin_.log("sdk", "disconnect").size(), 1u);
}

TEST_F(LoginTest, FreeingAConnectedSessionLogsOut) {
  SdkSession* s = demoSession();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(vantixLogin(s), 1);
  // The test frees the session itself, so the list is emptied to keep TearDown from freeing it a
  // second time.
  sessions_.clear();
  vantixFreeSession(s);
  EXPECT_EQ(standin_.log("sdk", "disconnect").size(), 1u);
  EXPECT_EQ(isValidSession(s), 0);
  EXPECT_EQ(vantixGetLastError(), SDK_INVALID_ARG);
}

}  // namespace
