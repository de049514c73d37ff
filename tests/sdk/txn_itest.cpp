// Encrypted transactions against the provider stand-in: the envelope, rate-limit retries, provider failures, transfer failures, e-mail through the provider and clearing transactions.
#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/randomhex.h"
#include "net/pool.h"
#include "sdk/account.h"
#include "sdk/login.h"
#include "sdk/lookup.h"
#include "sdk/sdkrequest.h"
#include "sdk/sdksession.h"
#include "support/netservers.h"
#include "support/standin.h"
#include "support/testsupport.h"

namespace {

using SJson = vt::Standin::Json;

class TxnTest : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_EQ(InitCryptoDLL(), 1);
    ASSERT_TRUE(standin_.ok()) << standin_.output();
    session_ = vantixNewSession(standin_.providerUrl(), standin_.providerData(), "demo", "demo-password", "");
    ASSERT_NE(session_, nullptr);
    ASSERT_EQ(vantixLogin(session_), 1) << vantixGetLastError();
    // Installed after the login, so waits_ holds only what the test itself causes.
    setSdkSleepHook([this](int64_t ms) { waits_.push_back(ms); });
    standin_.clearLog();
  }
  void TearDown() override {
    // The hook captures this, so it has to go before the fixture is destroyed.
    setSdkSleepHook(nullptr);
    vantixFreeSession(session_);
    EXPECT_TRUE(standin_.violations().empty()) << standin_.violations().front().dump();
    vt::TempHome::TearDown();
  }

  vt::Standin standin_;
  SdkSession* session_ = nullptr;
  std::vector<int64_t> waits_;
};

TEST_F(TxnTest, RateLimitGivesUpAfterTenWaits) {
  // Code 15 is answered eleven times: the first post and ten retries. The eleventh refusal ends
  // the loop without another wait, hence ten waits for eleven posts.
  standin_.fault({{"kind", "code"}, {"code", 15}, {"op", "getuserdata"}, {"endpoint", "sdk"}, {"count", 11}});
  EXPECT_EQ(vantixGetUserData(session_), "");
  EXPECT_EQ(vantixGetLastError(), SDK_RATE_LIMIT);
  EXPECT_EQ(standin_.log("sdk", "getuserdata").size(), 11u) << "eleven posts";
  // Round brackets on purpose: ten elements of 1000. Braces would make a vector of the two values
  // 10 and 1000.
  EXPECT_EQ(waits_, std::vector<int64_t>(10, 1000)) << "ten waits of a second";
}

// Two refusals, then the real reply: three posts and two waits of 1000 ms, which the log adds up
// to 2 seconds.
TEST_F(TxnTest, RateLimitThatLiftsGivesTheReply) {
  // Has to exist before the call, whose log line is checked at the end.
  vt::LogCapture log;
  standin_.fault({{"kind", "code"}, {"code", 15}, {"op", "getuserdata"}, {"endpoint", "sdk"}, {"count", 2}});
  std::string user = vantixGetUserData(session_);
  EXPECT_NE(user, "");
  EXPECT_EQ(vantixGetLastError(), 0);
  EXPECT_EQ(waits_, (std::vector<int64_t>{1000, 1000}));
  EXPECT_EQ(standin_.log("sdk", "getuserdata").size(), 3u);
  EXPECT_NE(log.text().find("waited 2 seconds"), std::string::npos);
}

TEST_F(TxnTest, ProviderFailuresPassTheirCodeThrough) {
  struct Case {
    int code;
    // Codes pass through as they are, except 0: a failed reply with code 0 would read as success,
    // so it becomes SDK_FAILURE.
    int64_t expected;
  } cases[] = {{46, 46}, {0, SDK_FAILURE}, {59, 59}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    standin_.fault({{"kind", "code"}, {"code", c.code}, {"op", "getuserdata"}, {"endpoint", "sdk"}});
    EXPECT_EQ(vantixGetUserData(session_), "");
    EXPECT_EQ(threadBlock().sdkLastErrorText, "stand-in fault");
    EXPECT_EQ(vantixGetLastError(), c.expected);
  }
  // A reply that cannot be parsed carries no provider code and counts as a transfer failure.
  standin_.fault({{"kind", "notJson"}, {"op", "getuserdata"}, {"endpoint", "sdk"}});
  EXPECT_EQ(vantixGetUserData(session_), "");
  EXPECT_EQ(vantixGetLastError(), SDK_TRANSFER);
  // None of these failures is retried; waiting is kept for the rate limit.
  EXPECT_TRUE(waits_.empty());
}

TEST_F(TxnTest, UnknownWebSessionIsTheProvidersCode) {
  // Replaces the session id from the login with one the provider never issued. The SDK returns the
  // provider's code 1 and does not log in again by itself.
  session_->webSession = "sid=00000000000000000000000000000000";
  EXPECT_EQ(vantixGetUserData(session_), "");
  EXPECT_EQ(vantixGetLastError(), 1);
}

TEST_F(TxnTest, TransferFailuresMapToSdkCodes) {
  // Nothing listens: cannot connect.
  const std::string dead = "https://127.0.0.1:" + std::to_string(vt::freeLoopbackPort());
  // A port that was just found free, so the connection itself fails and no HTTP exchange takes
  // place.
  session_->providerURL = dead;
  EXPECT_EQ(vantixGetUserData(session_), "");
  EXPECT_EQ(vantixGetLastError(), SDK_NO_CONNECTION);

  // A server whose certificate the CA bundle does not vouch for: the check stays on.
  session_->providerURL = standin_.providerUrl().substr(0, standin_.providerUrl().size() - 1);
  (void)vantixSetCaFile(vt::testCa().cert);
  (void)CURL_Pool_ReleaseAllHandles();  // no connection verified under the other CA is reused
  // The server is the same and running; only the trusted CA differs, so the failure must be
  // SDK_TLS and not SDK_NO_CONNECTION.
  EXPECT_EQ(vantixGetUserData(session_), "");
  EXPECT_EQ(vantixGetLastError(), SDK_TLS);
  standin_.routeClient();
  EXPECT_NE(vantixGetUserData(session_), "");
}

TEST_F(TxnTest, EncryptedTransactionCarriesTheEnvelope) {
  const std::string mime = "From: demo@vantoro.test\r\nTo: friend@vantoro.test\r\nSubject: hi\r\n\r\nhello\r\n";
  ASSERT_EQ(vantixSendEmail(session_, "demo@vantoro.test", "friend@vantoro.test", mime), 1) << vantixGetLastError();
  auto sent = standin_.log("sdk", "sendEmail");
  ASSERT_EQ(sent.size(), 1u);
  const SJson& env = sent[0]["data"];
  std::vector<std::string> order;
  for (auto it = env.begin(); it != env.end(); ++it) order.push_back(it.key());
  // Compares the order of the members, not just their presence. The expected order is not
  // alphabetical, so it shows the order in which the client wrote them.
  EXPECT_EQ(order, (std::vector<std::string>{"op", "iv", "encData", "sig"}));
  EXPECT_EQ(env["iv"].get<std::string>().size(), 32u);
  const SJson& inner = sent[0]["decrypted"];
  EXPECT_EQ(inner["from"], "demo@vantoro.test");
  // Even a single recipient is sent as an array.
  EXPECT_EQ(inner["to"], SJson::array({"friend@vantoro.test"}));
  EXPECT_EQ(inner["mimeSig"], HashOfString(mime, "sha-256"));
  SJson mails = standin_.control("GET", "mails")["mails"];
  ASSERT_EQ(mails.size(), 1u);
  // The message arrives byte for byte, line ends included.
  EXPECT_EQ(mails[0]["mime"], mime);
}

TEST_F(TxnTest, MalformedAddressesSendNothing) {
  // One valid address does not save the list: a single bad entry refuses the whole call, and the
  // good recipient gets nothing either.
  EXPECT_EQ(vantixSendEmail(session_, "demo@vantoro.test", "friend@vantoro.test; no-address", "x"), 0);
  EXPECT_EQ(vantixGetLastError(), SDK_BAD_EMAIL);
  EXPECT_EQ(vantixSendEmail(session_, "not a sender", "friend@vantoro.test", "x"), 0);
  EXPECT_EQ(vantixGetLastError(), SDK_BAD_EMAIL);
  EXPECT_TRUE(standin_.log("sdk", "sendEmail").empty());
}

TEST_F(TxnTest, ClearingTransactionRegistersKeyAndHash) {
  OpObject* op = newOpObj(session_);
  ASSERT_NE(op, nullptr);
  // The caller supplies the key, hash, recipient and subject; vantixInitTransaction() only
  // registers them.
  op->containerKey = GenerateRandomHEX(256);
  op->containerHash = HashOfString("container text", "sha-256");
  op->recipientAddress = "friend@vantoro.test";
  op->subject = "an invitation";
  std::string tids = vantixInitTransaction(op, "demo@vantoro.test", 3, "XO");
  ASSERT_NE(tids, "") << vantixGetLastError();
  // The result may hold several ids joined by "|", so only digits and that sign are allowed.
  EXPECT_EQ(tids.find_first_not_of("0123456789|"), std::string::npos) << tids;

  auto logged = standin_.log("sdk", "newTransaction");
  ASSERT_EQ(logged.size(), 1u);
  const SJson& d = logged[0]["decrypted"];
  EXPECT_EQ(d["clearingKeyId"], "5");
  EXPECT_EQ(d["protocol"], "XO");
  EXPECT_EQ(d["days"], 3);
  EXPECT_EQ(d["recipientAddress"], "friend@vantoro.test");
  EXPECT_EQ(d["commAddress"], "demo@vantoro.test");
  // The clearing service read the key and hash with its private key.
  SJson transactions = standin_.control("GET", "transactions");
  std::string dump = transactions.dump();
  // The hash shows up in the provider's list exactly as it was set on the object.
  EXPECT_NE(dump.find(op->containerHash), std::string::npos) << dump;

  standin_.fault({{"kind", "code"}, {"code", 72}, {"op", "newTransaction"}, {"endpoint", "sdk"}});
  // A refusal gives an empty string instead of ids, and the provider's code 72 becomes the last
  // error.
  EXPECT_EQ(vantixInitTransaction(op, "demo@vantoro.test", 3, "X"), "");
  EXPECT_EQ(vantixGetLastError(), 72);
}

TEST_F(TxnTest, GetUrlUsesTheSessionsContext) {
  // The control interface answers a GET without its token with a refusal page.
  std::string body = vantixGetUrl(session_, standin_.info()["controlUrl"].get<std::string>() + "info");
  // A refusal page is still a reply with a body, so the call returns it and the last error stays
  // 0.
  EXPECT_NE(body, "");
  EXPECT_EQ(vantixGetLastError(), 0);
  SdkSession bogus;
  EXPECT_EQ(vantixGetUrl(&bogus, standin_.providerUrl()), "");
  EXPECT_EQ(vantixGetLastError(), SDK_INVALID_ARG);
}

}  // namespace
