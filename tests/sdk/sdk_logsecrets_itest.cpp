// The most verbose log of a lookup with login, a transaction and a clearing transaction holds none of the secrets they handled.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "crypto/randomhex.h"
#include "sdk/account.h"
#include "sdk/login.h"
#include "sdk/lookup.h"
#include "sdk/sdksession.h"
#include "sdk/session.h"
#include "support/datahome.h"
#include "support/netservers.h"
#include "support/standin.h"
#include "support/testsupport.h"

namespace {


std::string lowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

class LogSecrets : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_TRUE(standin_.ok()) << standin_.output();
    ASSERT_NO_FATAL_FAILURE(vt::prepareDataFolder());
    log_ = std::make_unique<vt::LogCapture>();
  }
  void TearDown() override {
    log_.reset();
    freeThreadSession();
    vt::TempHome::TearDown();
  }
  vt::Standin standin_;
  std::unique_ptr<vt::LogCapture> log_;
};

TEST_F(LogSecrets, NoneOfTheSecretsReachTheLog) {
  const std::string password = "S3cret-Passw0rd-For-The-Log-Test";
  ASSERT_NE(standin_.addAccount("logtest", password, "logtest@vantoro.test", "Log Test"), 0);

  // A full configuration run: lookup, login, user data.
  std::string conf = vantixGetConfiguration("logtest@vantoro.test", password, "", "127.0.0.1:1", "proxyuser",
                                            "Proxy-Passw0rd-Of-The-Test");
  EXPECT_EQ(conf, "") << "the proxy does not exist";
  conf = vantixGetConfiguration("logtest@vantoro.test", password, "", "", "", "");
  ASSERT_NE(conf, "") << vantixGetLastError();
  // Through a real proxy that asks for a login: the configuration returned
  // then carries the proxy password.
  const std::string proxyPassword = "Proxy-Passw0rd-That-Worked";
  vt::TinyProxy proxy("proxyuser", proxyPassword);
  ASSERT_TRUE(proxy.ok());
  conf = vantixGetConfiguration("logtest@vantoro.test", password, standin_.providerUrl(), proxy.address(),
                                "proxyuser", proxyPassword);
  ASSERT_NE(conf, "") << vantixGetLastError();
  ASSERT_EQ(Json::parse(conf)["proxyPassword"], proxyPassword);

  // The box client's login, a transaction and a clearing transaction.
  setSetting("providerUrl", standin_.providerUrl());
  setSetting("providerData", standin_.providerData());
  setSetting("vantixUser", "logtest");
  setSetting("vantixPass", password);
  int64_t reused = 0;
  ASSERT_EQ(getSession(reused), 0);
  SdkSession* s = threadBlock().sdkSession;
  ASSERT_NE(s, nullptr);
  const std::string sessionKey = s->sessionKey;
  ASSERT_EQ(sessionKey.size(), 64u);
  ASSERT_EQ(vantixSendEmail(s, "logtest@vantoro.test", "demo@vantoro.test", "Subject: x\r\n\r\nbody\r\n"), 1);
  std::string user = vantixGetUserData(s);
  ASSERT_NE(user, "");
  OpObject* op = newOpObj(s);
  op->containerKey = GenerateRandomHEX(256);
  op->containerHash = HashOfString("the container", "sha-256");
  op->recipientAddress = "demo@vantoro.test";
  op->subject = "invitation";
  const std::string containerKey = op->containerKey;
  const std::string containerHash = op->containerHash;
  ASSERT_NE(vantixInitTransaction(op, "logtest@vantoro.test", 3, "X"), "") << vantixGetLastError();
  freeThreadSession();

  // An older provider receives the password's digest instead.
  standin_.setConfig({{"providerVersion", "4.0.0"}});
  ASSERT_EQ(getSession(reused), 0);
  freeThreadSession();

  const std::string raw = log_->text();
  ASSERT_NE(raw.find("VERB"), std::string::npos) << "the log was written at VERB";
  // Hex secrets may be written in either letter case (the old provider gets
  // the password digest in upper case), so the search ignores case.
  const std::string text = lowerAscii(raw);
  struct Secret {
    const char* what;
    std::string value;
  } secrets[] = {
      {"password", password},
      {"password digest", HashOfString(password, "sha-1")},
      {"session key", sessionKey},
      {"built-in identity private key", vt::providerKeyHex("builtin-identity.key.hex")},
      {"provider private key", vt::providerKeyHex("provider.key.hex")},
      {"clearing private key", vt::providerKeyHex("clearing-5.key.hex")},
      {"container key", containerKey},
      {"container hash", containerHash},
      {"proxy password", "Proxy-Passw0rd-Of-The-Test"},
      {"proxy password in the configuration", proxyPassword},
  };
  for (auto& secret : secrets) {
    ASSERT_GE(secret.value.size(), 16u) << secret.what;
    secret.value = lowerAscii(secret.value);
    EXPECT_EQ(text.find(secret.value), std::string::npos) << secret.what << " is in the log";
    // Nor does a long piece of it.
    EXPECT_EQ(text.find(secret.value.substr(secret.value.size() / 2, 16)), std::string::npos)
        << "a piece of the " << secret.what << " is in the log";
  }
}

// The provider answers "sendEmail" with something that is not JSON: the
// failure line names the request's fields, but the MIME message (with the
// invitation container in it) only by its length and fingerprint.
TEST_F(LogSecrets, AFailedSendEmailLogsNoMessageBytes) {
  setSetting("providerUrl", standin_.providerUrl());
  setSetting("providerData", standin_.providerData());
  setSetting("vantixUser", standin_.demo()["userName"].get<std::string>());
  setSetting("vantixPass", standin_.demo()["password"].get<std::string>());
  const std::string container = "Type=Invitation\nBoxName=Quarterly-Figures-For-The-Log-Test\nAccessCode=SEALED";
  const std::string mime = "Subject: x\r\nContent-Type: application/octet-stream\r\n\r\n" + container + "\r\n";
  for (int64_t level : {LL_WARN, LL_VERB}) {
    SCOPED_TRACE(level);
    setLogLevel(level);
    int64_t reused = 0;
    ASSERT_EQ(getSession(reused), 0);
    standin_.fault(vt::Standin::Json{{"kind", "notJson"}, {"op", "sendEmail"}});
    EXPECT_EQ(vantixSendEmail(threadBlock().sdkSession, "demo@vantoro.test", "friend@vantoro.test", mime), 0);
    freeThreadSession();
  }
  const std::string text = log_->text();
  EXPECT_NE(text.find("Unable to parse [Field [data] = "), std::string::npos) << "the failure is logged";
  EXPECT_NE(text.find("Field [mime] =  Text [len=" + std::to_string(mime.size()) + " fp="), std::string::npos);
  EXPECT_EQ(text.find("Quarterly-Figures-For-The-Log-Test"), std::string::npos);
  EXPECT_EQ(text.find("Type=Invitation"), std::string::npos);
}

}  // namespace
