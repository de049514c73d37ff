// Provider lookup, configuration and password reset against the stand-in: the request hashes, the status codes, the order of the requests and the https rule.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "sdk/account.h"
#include "sdk/lookup.h"
#include "sdk/sdksession.h"
#include "support/standin.h"
#include "support/testsupport.h"

namespace {

using SJson = vt::Standin::Json;

class LookupTest : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_EQ(InitCryptoDLL(), 1);
    ASSERT_TRUE(standin_->ok()) << standin_->output();
    standin_->clearLog();
  }
  void TearDown() override {
    EXPECT_TRUE(standin_->violations().empty()) << standin_->violations().front().dump();
    vt::TempHome::TearDown();
  }
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    // Entries whose op is missing or not a string are passed over, so the result is the order of
    // the named operations and not a count of all requests.
    for (const auto& e : standin_->log())
      if (e["op"].is_string()) out.push_back(e["op"].get<std::string>());
    return out;
  }
  std::unique_ptr<vt::Standin> standin_ = std::make_unique<vt::Standin>();
};

TEST_F(LookupTest, ProviderUrlAloneFetchesTheConfigurationOnly) {
  const std::string url = standin_->providerUrl();
  for (const std::string& given : {url, url.substr(0, url.size() - 1)}) {
    SCOPED_TRACE(given);
    standin_->clearLog();
    std::string conf = vantixGetConfiguration("", "", given, "", "", "");
    EXPECT_EQ(vantixGetLastError(), 0);
    EXPECT_EQ(SJson::parse(conf), standin_->configuration());
    auto posts = standin_->log();
    ASSERT_EQ(posts.size(), 2u) << "one post of the client, one of the test";
    EXPECT_EQ(posts[0]["op"], "getConfiguration");
    EXPECT_EQ(posts[0]["path"], "/vantix2.php") << "one slash before vantix2.php";
  }
}

TEST_F(LookupTest, FullRunLooksUpLogsInAndReadsTheUser) {
  const std::string email = "demo@vantoro.test";
  std::string conf = vantixGetConfiguration(email, "demo-password", "", "", "", "");
  ASSERT_NE(conf, "") << vantixGetLastError();
  EXPECT_EQ(ops(), (std::vector<std::string>{"lookupProvider", "getConfiguration", "connect", "login", "getuserdata",
                                             "disconnect"}));
  auto lookups = standin_->log("lookup", "lookupProvider");
  ASSERT_EQ(lookups.size(), 1u);
  const SJson& req = lookups[0]["data"];
  EXPECT_NE(std::string(lookups[0]["host"]).find("vantoro.test"), std::string::npos);
  EXPECT_EQ(req["emailHash"], HashOfString(email, "sha-256"));
  // The salt is new text from the client, so the expected hash is built from the salt it sent:
  // SHA-256 over salt, colon and the SHA-1 of the password. The password itself is not part of the
  // request.
  const std::string salt = req["passHashSalt"];
  EXPECT_EQ(salt.size(), 32u);
  EXPECT_EQ(req["passHashHash"], HashOfString(salt + ":" + HashOfString("demo-password", "sha-1"), "sha-256"));

  SJson result = SJson::parse(conf);
  SJson provider = standin_->configuration();
  // Each member of the provider's configuration must come through unchanged; the proxy and user
  // members are additions by the client.
  for (auto it = provider.begin(); it != provider.end(); ++it) EXPECT_EQ(result[it.key()], it.value()) << it.key();
  EXPECT_EQ(result["proxyServer"], "");
  EXPECT_EQ(result["proxyUsername"], "");
  EXPECT_EQ(result["proxyPassword"], "");
  EXPECT_EQ(result["user"]["userName"], "demo");
  EXPECT_EQ(result["user"]["mainEmail"], email);
  EXPECT_EQ(result["user"]["emails"], SJson::array({email}));
}

TEST_F(LookupTest, GivenProviderUrlSkipsTheLookup) {
  std::string conf = vantixGetConfiguration("demo@vantoro.test", "demo-password", standin_->providerUrl(), "", "", "");
  ASSERT_NE(conf, "") << vantixGetLastError();
  EXPECT_TRUE(standin_->log("lookup").empty());
}

TEST_F(LookupTest, ArgumentsThatAreMissing) {
  EXPECT_EQ(vantixGetConfiguration("", "", "", "", "", ""), "");
  EXPECT_EQ(vantixGetLastError(), SDK_MISSING_ARG);
  // An address without a password is invalid rather than missing, and so is a password without an
  // address, even if the provider URL is given. None of the three calls sends a request.
  EXPECT_EQ(vantixGetConfiguration("demo@vantoro.test", "", "", "", "", ""), "");
  EXPECT_EQ(vantixGetLastError(), SDK_INVALID_ARG);
  EXPECT_EQ(vantixGetConfiguration("", "pw", standin_->providerUrl(), "", "", ""), "");
  EXPECT_EQ(vantixGetLastError(), SDK_INVALID_ARG);
  EXPECT_TRUE(standin_->log().empty());
}

TEST_F(LookupTest, EachLookupStatusHasItsCode) {
  // The faults name only what goes wrong. The loop copies each one and adds the operation and
  // endpoint, so it hits the lookup and nothing else.
  struct Case {
    SJson fault;
    int64_t code;
  } cases[] = {
      {{{"kind", "status"}, {"status", "INVALID"}}, SDK_CREDENTIALS},
      {{{"kind", "status"}, {"status", "NOSUPPORT"}}, SDK_NOSUPPORT},
      {{{"kind", "status"}, {"status", "ERROR"}}, SDK_LOOKUP_ERROR},
      {{{"kind", "status"}, {"status", "MAYBE"}}, SDK_TRANSFER},
      {{{"kind", "status"}, {"status", "OK"}}, SDK_TRANSFER},  // no providerUrl
      {{{"kind", "status"}, {"status", ""}}, SDK_TRANSFER},
      {{{"kind", "notJson"}}, SDK_TRANSFER},
      {{{"kind", "code"}, {"code", 99}}, SDK_LOOKUP_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    standin_->clearLog();
    SJson f = c.fault;
    f["op"] = "lookupProvider";
    f["endpoint"] = "lookup";
    standin_->fault(f);
    EXPECT_EQ(vantixGetConfiguration("demo@vantoro.test", "demo-password", "", "", "", ""), "");
    EXPECT_EQ(vantixGetLastError(), c.code);
    EXPECT_EQ(ops(), std::vector<std::string>{"lookupProvider"}) << "nothing follows a failed lookup";
  }
  // Without a fault the stand-in's own answers.
  EXPECT_EQ(vantixGetConfiguration("nobody@vantoro.test", "pw", "", "", "", ""), "");
  // An unknown address reads as not supported, while a known address with a wrong password reads
  // as bad credentials.
  EXPECT_EQ(vantixGetLastError(), SDK_NOSUPPORT);
  EXPECT_EQ(vantixGetConfiguration("demo@vantoro.test", "wrong", "", "", "", ""), "");
  EXPECT_EQ(vantixGetLastError(), SDK_CREDENTIALS);
}

TEST_F(LookupTest, AFortyCharacterPasswordIsNotTakenForItsHash) {
  // 40 times "a" is also valid hex of the length of a SHA-1 digest. Code that guessed from the
  // form would send it on unhashed, and the provider would refuse it.
  const std::string password(40, 'a');
  ASSERT_NE(standin_->addAccount("forty", password, "forty@vantoro.test"), 0);
  // Removes what creating the account may have logged, so that one lookup is expected below.
  standin_->clearLog();
  (void)vantixGetConfiguration("forty@vantoro.test", password, "", "", "", "");
  auto lookups = standin_->log("lookup", "lookupProvider");
  ASSERT_EQ(lookups.size(), 1u);
  const std::string salt = lookups[0]["data"]["passHashSalt"];
  EXPECT_EQ(lookups[0]["data"]["passHashHash"], HashOfString(salt + ":" + HashOfString(password, "sha-1"), "sha-256"))
      << "the password is hashed like any other";
  EXPECT_EQ(lookups[0]["reply"]["status"], "OK") << "and the provider accepts it";

  // A caller that holds only the digest says so.
  standin_->clearLog();
  // With the last argument true the digest takes the place of SHA-1(password) and is not hashed
  // again: the result is SHA-256 over salt, colon and digest.
  const std::string digest = HashOfString("demo-password", "sha-1");
  (void)vantixGetConfiguration("demo@vantoro.test", digest, "", "", "", "", true);
  lookups = standin_->log("lookup", "lookupProvider");
  ASSERT_EQ(lookups.size(), 1u);
  const std::string salt2 = lookups[0]["data"]["passHashSalt"];
  EXPECT_EQ(lookups[0]["data"]["passHashHash"], HashOfString(salt2 + ":" + digest, "sha-256"));
  EXPECT_EQ(lookups[0]["reply"]["status"], "OK");
}

TEST_F(LookupTest, PlainHttpProviderFromTheLookupIsRefused) {
  standin_.reset();
  standin_ = std::make_unique<vt::Standin>(std::vector<std::string>{"--provider-url", "http://127.0.0.1:9/"});
  ASSERT_TRUE(standin_->ok());
  EXPECT_EQ(vantixGetConfiguration("demo@vantoro.test", "demo-password", "", "", "", ""), "");
  EXPECT_EQ(vantixGetLastError(), SDK_TRANSFER);
  EXPECT_EQ(ops(), std::vector<std::string>{"lookupProvider"}) << "no request goes to that provider";
}

TEST_F(LookupTest, PasswordResetTrimsAndLowerCasesTheAddress) {
  EXPECT_EQ(vantixResetPassword("  Demo@Vantoro.TEST ", "", "", ""), 0);
  auto resets = standin_->log("lookup", "passwordReset");
  ASSERT_EQ(resets.size(), 1u);
  // The hash is taken after trimming and lower-casing, so any spelling of the address gives the
  // provider the same value.
  EXPECT_EQ(resets[0]["data"]["emailHash"], HashOfString("demo@vantoro.test", "sha-256"));

  // Trimming comes before the check for an empty address, so blanks count as no address at all.
  EXPECT_EQ(vantixResetPassword("   ", "", "", ""), SDK_MISSING_ARG);
  EXPECT_EQ(standin_->log("lookup", "passwordReset").size(), 1u) << "nothing sent for an address of blanks";
  EXPECT_EQ(vantixResetPassword("nobody@vantoro.test", "", "", ""), SDK_NOSUPPORT) << "INVALID reads as not supported";

  // INVALID means something else here than in the lookup: there it gives SDK_CREDENTIALS, here
  // SDK_NOSUPPORT, as a reset carries no password that could be wrong. An unknown status such as
  // "OTHER" counts as a transfer error in both.
  struct Case {
    const char* status;
    int64_t code;
  } cases[] = {{"NOACCESS", SDK_RESET_EXCEEDED}, {"INVALID", SDK_NOSUPPORT}, {"NOSUPPORT", SDK_NOSUPPORT},
               {"ERROR", SDK_LOOKUP_ERROR},      {"OTHER", SDK_TRANSFER},    {"OK", 0}};
  for (const auto& c : cases) {
    standin_->fault({{"kind", "status"}, {"status", c.status}, {"op", "passwordReset"}, {"endpoint", "lookup"}});
    EXPECT_EQ(vantixResetPassword("demo@vantoro.test", "", "", ""), c.code) << c.status;
    // The code is returned and also kept as the last error, and a success must set that back to 0
    // after the failures before it.
    EXPECT_EQ(vantixGetLastError(), c.code) << c.status;
  }
}

}  // namespace
