// The SDK's old web auto-login against a local HTTPS server: the URL it builds, and nothing of its URLs or replies in the log.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/log.h"
#include "crypto/kelvox.h"
#include "sdk/login.h"
#include "sdk/sdksession.h"
#include "support/netservers.h"
#include "support/testsupport.h"

namespace {

// Runs OldAutoLogin against a small Python server that writes each request to a file, then
// compares the returned URL, the recorded requests and the captured log. The server must have
// printed its port before the session gets its URL, and the test CA must be set before the first
// TLS request. Log capture starts last in SetUp and ends first in TearDown, so it covers the calls
// of the test itself. A separate test without the fixture covers a provider that cannot be
// reached.
class AutoLogin : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_EQ(InitCryptoDLL(), 1);
    auto [cert, key] = vt::issueServerCert(dir_.path(), {"localhost"}, {"127.0.0.1"});
    requests_ = dir_ / "requests.log";
    ASSERT_TRUE(server_.start({"/usr/bin/python3", vt::sourceDir() + "/tests/sdk/autologin_server.py",
                               "--cert", cert, "--key", key, "--log", requests_, "--user", "Ann Example",
                               "--password", "Auto-Login-Passw0rd"},
                              true));
    std::string line = server_.readLine(15000);
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
    // The server prints "PORT " and the number, so the text from index 5 is the port. The URL has
    // no slash at its end, and the expected results add one.
    url_ = "https://127.0.0.1:" + line.substr(5);
    (void)vantixSetCaFile(vt::testCa().cert);
    session_ = vantixNewSession("", "", "", "", "");
    ASSERT_NE(session_, nullptr);
    session_->providerURL = url_;
    session_->userName = "Ann Example";
    session_->password = "Auto-Login-Passw0rd";
    log_ = std::make_unique<vt::LogCapture>();
  }
  void TearDown() override {
    log_.reset();
    vantixFreeSession(session_);
    vt::TempHome::TearDown();
  }
  vt::TempDir dir_{"autologin"};
  vt::ChildProcess server_;
  std::string requests_, url_;
  std::unique_ptr<vt::LogCapture> log_;
  SdkSession* session_ = nullptr;
};

TEST_F(AutoLogin, BuildsTheLoggedInUrlAndLogsNoneOfIt) {
  EXPECT_EQ(OldAutoLogin(session_, "account.php", "de"), url_ + "/account.php?tok12=abcdef");
  // The page already has a query, so the token is joined with "&" instead of "?".
  EXPECT_EQ(OldAutoLogin(session_, "account.php?tab=2", ""), url_ + "/account.php?tab=2&tok12=abcdef");
  std::string requests = vt::readFile(requests_);
  EXPECT_NE(requests.find("/phpAutoLogin.php?lg=de\n"), std::string::npos) << requests;
  EXPECT_NE(requests.find("/phpAutoLogin.php?u=Ann%20Example&p="), std::string::npos) << requests;
  EXPECT_NE(requests.find("&tok12=abcdef&lg=de\n"), std::string::npos) << requests;

  session_->password = "not the password";
  EXPECT_EQ(OldAutoLogin(session_, "account.php", ""), "") << "the server refused the digest";

  std::string text = log_->text();
  // Shows that verbose lines were captured at all; with an empty log the search below would pass
  // without proving anything.
  ASSERT_NE(text.find("VERB"), std::string::npos);
  const std::vector<std::string> secrets = {"phpAutoLogin.php?", url_ + "/php", "tok12", "abcdef", "saltsalt",
                                            "Auto-Login-Passw0rd", "u=Ann"};
  for (const std::string& secret : secrets)
    EXPECT_EQ(text.find(secret), std::string::npos)
        << secret << " is in the log: " << text.substr(text.rfind('\n', text.find(secret)) + 1, 300);
}

TEST(AutoLoginOffline, NoServerGivesTheEmptyText) {
  SdkSession* s = vantixNewSession("", "", "", "", "");
  ASSERT_NE(s, nullptr);
  // A port that was just found free, so the connection is refused and no reply comes.
  s->providerURL = "https://127.0.0.1:" + std::to_string(vt::freeLoopbackPort()) + "/";
  EXPECT_EQ(OldAutoLogin(s, "x", ""), "");
  vantixFreeSession(s);
}

}  // namespace
