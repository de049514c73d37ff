// Box containers through the provider stand-in's clearing service: composed and registered by the inviting account, read and opened by the invited one.
#include <gtest/gtest.h>

#include <string>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "protocol/container.h"
#include "sdk/account.h"
#include "sdk/sdksession.h"
#include "sdk/session.h"
#include "store/boxuid.h"
#include "support/datahome.h"
#include "support/standin.h"
#include "support/testsupport.h"

namespace {

using SJson = vt::Standin::Json;

const std::string kBoxKey = "A0B1C2D3E4F5061728394A5B6C7D8E9FA0B1C2D3E4F5061728394A5B6C7D8E9F";
const std::string kObject = "0123456789abcdef0123456789abcdef01234567";
const std::string kAccessCode = "C0DEC0DEC0DE";
// Line breaks, quotes and a tab are in here because the container is text made of lines; they must
// come back unchanged.
const std::string kDescription = "Plans for\nthe \"new\" house\twith tabs";

class ContainerClearing : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_TRUE(standin_.ok()) << standin_.output();
    ASSERT_NO_FATAL_FAILURE(vt::prepareDataFolder());
    SJson conf = standin_.configuration();
    setSetting("providerUrl", standin_.providerUrl());
    setSetting("providerData", conf["providerData"].get<std::string>());
    setSetting("confChkSum", conf["confChkSum"].get<std::string>());
    loginAs("demo");
    standin_.clearLog();
  }
  void TearDown() override {
    freeThreadSession();
    // The message after the check is evaluated only on failure, so front() is not called on an
    // empty list.
    EXPECT_TRUE(standin_.violations().empty()) << standin_.violations().front().dump();
    vt::TempHome::TearDown();
  }

  // The next session of the thread belongs to this stand-in account.
  void loginAs(const std::string& user) {
    // The session must go before the settings change takes effect: a session still held by the
    // thread would keep acting for the previous account.
    freeThreadSession();
    setSetting("vantixUser", user);
    setSetting("vantixPass", user + "-password");
  }

  std::string compose(const std::string& recipient, int64_t permissions, int64_t& tid, int64_t& error,
                      const std::string& providerUrl = "") {
    // Sets tid to 0 whatever the caller had in it. A test that wants to see whether composeVantoro
    // touches tid has to call it directly.
    tid = 0;
    return composeVantoro(providerUrl.empty() ? standin_.providerUrl() : providerUrl, recipient, "Demo Sender",
                          "demo@vantoro.test", 4711, "House plans", kDescription, kObject, kBoxKey, kAccessCode,
                          "Join my box", permissions, "demo@vantoro.test", tid, error);
  }

  std::string friendAddress() const { return "friend@vantoro.test"; }

  vt::Standin standin_;
};

TEST_F(ContainerClearing, RoundTripGivesBackEveryField) {
  int64_t tid = 0, error = -1;
  std::string text = compose(friendAddress(), 0x13, tid, error);
  ASSERT_FALSE(text.empty()) << error;
  EXPECT_EQ(error, 0);
  EXPECT_GT(tid, 0);
  EXPECT_EQ(threadBlock().sdkSession, nullptr) << "the session made for the call is freed";

  // Composing must register exactly one transaction, with the mail subject and not the box name as
  // its subject.
  auto tx = standin_.log("sdk", "newTransaction");
  ASSERT_EQ(tx.size(), 1u);
  const SJson& d = tx[0]["decrypted"];
  EXPECT_EQ(d["protocol"], "X");
  EXPECT_EQ(d["days"], 3);
  EXPECT_EQ(d["recipientAddress"], friendAddress());
  EXPECT_EQ(d["subject"], "Join my box");
  EXPECT_EQ(d["commAddress"], "demo@vantoro.test");

  // The invited member saves the attachment and opens it.
  loginAs("friend");
  const std::string path = homePath("vantoro_" + std::to_string(tid) + ".vnxo");
  vt::writeFile(path, text);
  // The record is read from the saved file here; other tests pass an empty path and hand the text
  // over instead.
  auto rec = readVantoro(path, "", error);
  ASSERT_TRUE(rec) << error;
  ASSERT_EQ(decryptVantoro(rec.get()), 0) << threadBlock().sdkLastErrorText;
  EXPECT_EQ(rec->recipient, friendAddress());
  EXPECT_EQ(rec->sender, "Demo Sender");
  EXPECT_EQ(rec->senderAddress, "demo@vantoro.test");
  EXPECT_EQ(rec->boxServerId, 4711);
  EXPECT_EQ(rec->boxPermissions, 0x13);
  EXPECT_EQ(rec->boxName, "House plans");
  EXPECT_EQ(rec->boxDescription, kDescription);
  // Both uid forms must equal what the server id and the provider address give, the same relation
  // the forged container further down breaks.
  EXPECT_EQ(rec->hexUid, makeBoxUid(4711, standin_.providerUrl(), BOX_UID_HEX));
  EXPECT_EQ(rec->zUid, makeBoxUid(4711, standin_.providerUrl(), BOX_UID_ZBASE32));
  EXPECT_EQ(rec->objectName, kObject);
  EXPECT_EQ(rec->providerUrl, standin_.providerUrl());
  EXPECT_EQ(rec->accessCode, kAccessCode);
  EXPECT_EQ(rec->boxKey, kBoxKey);
  auto keyRequests = standin_.log("sdk", "requestKey");
  ASSERT_EQ(keyRequests.size(), 1u);
  EXPECT_EQ(keyRequests[0]["replyData"]["tid"], std::to_string(tid));
  EXPECT_EQ(keyRequests[0]["decrypted"]["protocol"], "X");
  EXPECT_EQ(threadBlock().sdkSession, nullptr);
}

TEST_F(ContainerClearing, CrLfCopyOpensTheSame) {
  int64_t tid = 0, error = -1;
  std::string text = compose(friendAddress(), 0x3, tid, error);
  ASSERT_FALSE(text.empty()) << error;
  std::string crlf;
  // Turns each "\n" into "\r\n", as a mail program may do to an attachment. The hash has to ignore
  // this, because the clearing service finds the container by it.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  loginAs("friend");
  vt::writeFile(homePath("crlf.vnx"), crlf);
  auto rec = readVantoro(homePath("crlf.vnx"), "", error);
  ASSERT_TRUE(rec) << error;
  EXPECT_EQ(containerHash(rec->container), containerHash(text));
  ASSERT_EQ(decryptVantoro(rec.get()), 0) << threadBlock().sdkLastErrorText;
  EXPECT_EQ(rec->accessCode, kAccessCode);
  EXPECT_EQ(rec->boxDescription, kDescription);
}

TEST_F(ContainerClearing, OwnersContainerIsRegisteredAsXO) {
  int64_t tid = 0, error = -1;
  std::string text = compose("demo@vantoro.test", VNX_OWNER_PERMISSIONS, tid, error);
  ASSERT_FALSE(text.empty()) << error;
  auto tx = standin_.log("sdk", "newTransaction");
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx[0]["decrypted"]["protocol"], "XO");
  // 16777215 is 0xFFFFFF, the owner's permissions written as a decimal number.
  EXPECT_EQ(containerValue(text, "BoxPermissions"), "16777215");
}

TEST_F(ContainerClearing, InvalidRecipientRegistersNothing) {
  int64_t tid = -5, error = -1;
  EXPECT_EQ(compose("not an address", 0x3, tid, error), "");
  EXPECT_EQ(error, 72);
  // The -5 became 0 in the compose helper, before the address was looked at.
  EXPECT_EQ(tid, 0);
  EXPECT_TRUE(standin_.log("sdk", "newTransaction").empty());
}

TEST_F(ContainerClearing, NoSessionWritesOnlyTheError) {
  setSetting("vantixPass", "wrong");
  int64_t tid = -5, error = -1;
  // Called without the helper so that the -5 survives: with no session, error is set and tid is
  // left alone.
  EXPECT_EQ(composeVantoro(standin_.providerUrl(), friendAddress(), "", "", 1, "b", "", kObject, kBoxKey,
                           kAccessCode, "s", 1, "demo@vantoro.test", tid, error),
            "");
  EXPECT_EQ(error, 10);
  EXPECT_EQ(tid, -5);
}

TEST_F(ContainerClearing, SenderDefaultsComeFromTheSession) {
  int64_t tid = 0, error = -1;
  // A sender of blanks counts as missing, just like the empty address, and both are filled from
  // the logged-in account.
  std::string text = composeVantoro(standin_.providerUrl(), friendAddress(), "   ", "", 9, "Box", "", kObject,
                                    kBoxKey, kAccessCode, "s", 1, "demo@vantoro.test", tid, error);
  ASSERT_FALSE(text.empty()) << error;
  EXPECT_EQ(containerValue(text, "Sender"), standin_.demo()["realName"].get<std::string>());
  EXPECT_EQ(containerValue(text, "SenderAddress"), "demo@vantoro.test");
  EXPECT_EQ(standin_.log("sdk", "newTransaction").at(0)["decrypted"]["commAddress"], "demo@vantoro.test");
  EXPECT_EQ(containerValue(text, "BoxPermissions"), "1");
  EXPECT_EQ(containerValue(text, "OwnerAddress"), "demo@vantoro.test");
  EXPECT_EQ(containerValue(text, "SenderInfo"), "");
  // The certificate is the session identity's public part, never its private key.
  EXPECT_FALSE(containerValue(text, "Certificate").empty());
  EXPECT_EQ(text.find("PrivateKey"), std::string::npos);
  const std::string date = containerValue(text, "CreationDate");
  // The layout is like 2024/01/02 03:04:05: 19 characters, with a slash at index 4 and the first
  // colon at index 13.
  ASSERT_EQ(date.size(), 19u) << date;
  EXPECT_EQ(date[4], '/');
  EXPECT_EQ(date[13], ':');
}

TEST_F(ContainerClearing, InsufficientlyAuthenticatedAccountCannotInvite) {
  int64_t reused = 0;
  ASSERT_EQ(getSession(reused), 0);
  // Changes the session the thread already holds. Compose uses that session instead of making one,
  // so it meets the low level, and it must not free what it did not create.
  threadBlock().sdkSession->identity.AuthLevel = "-1";
  int64_t tid = 0, error = -1;
  EXPECT_EQ(compose(friendAddress(), 0x3, tid, error), "");
  EXPECT_EQ(error, 76);
  EXPECT_EQ(tid, 0);
  EXPECT_TRUE(standin_.log("sdk", "newTransaction").empty());
  EXPECT_NE(threadBlock().sdkSession, nullptr) << "the caller's session stays";
}

TEST_F(ContainerClearing, RefusedTransactionDropsTheText) {
  standin_.fault({{"kind", "code"}, {"code", 46}, {"op", "newTransaction"}, {"endpoint", "sdk"}});
  int64_t tid = 0, error = -1;
  EXPECT_EQ(compose(friendAddress(), 0x3, tid, error), "");
  EXPECT_EQ(error, 46);
  EXPECT_EQ(tid, 0);
}

TEST_F(ContainerClearing, WrongCipherAsksForNoKey) {
  int64_t tid = 0, error = -1;
  std::string text = compose(friendAddress(), 0x3, tid, error);
  ASSERT_FALSE(text.empty());
  size_t at = text.find("Cipher=cbc-aes-256|");
  // The new value has the same 18 characters, so the separator and all other lines stay in place.
  // Reading still works; the cipher is refused on decryption, before a key is requested.
  text.replace(at, 18, "Cipher=cbc-aes-128");
  loginAs("friend");
  auto rec = readVantoro("", text, error);
  ASSERT_TRUE(rec);
  standin_.clearLog();
  EXPECT_EQ(decryptVantoro(rec.get()), 80);
  EXPECT_TRUE(standin_.log("sdk", "requestKey").empty());
  EXPECT_TRUE(rec->boxKey.empty());
}

TEST_F(ContainerClearing, OnlyTheRecipientGetsTheKey) {
  int64_t tid = 0, error = -1;
  std::string text = compose(friendAddress(), 0x3, tid, error);
  ASSERT_FALSE(text.empty());
  auto rec = readVantoro("", text, error);  // still logged in as the sender
  ASSERT_TRUE(rec);
  // The sender made this container, yet the clearing service refuses the key with 25, as the
  // sender is not the recipient.
  EXPECT_EQ(decryptVantoro(rec.get()), 25);
  EXPECT_TRUE(rec->boxKey.empty() && rec->accessCode.empty());

  // A changed line changes the hash: the clearing service knows no such container.
  loginAs("friend");
  std::string changed = text;
  changed.replace(changed.find("BoxName=House plans"), 19, "BoxName=House plan2");
  auto other = readVantoro("", changed, error);
  ASSERT_TRUE(other);
  EXPECT_EQ(decryptVantoro(other.get()), 20);
  EXPECT_TRUE(other->boxKey.empty());
}

TEST_F(ContainerClearing, RegisteredButForgedContainersAreRefused) {
  // A sender who registers a container whose lines do not fit together: the
  // clearing service hands out the key, the reader still refuses the box.
  int64_t tid = 0, error = -1;
  // The provider address in this container is plain http, which the reader must refuse although
  // the registration goes through.
  std::string httpText = compose(friendAddress(), 0x3, tid, error, "http://127.0.0.1:1/");
  ASSERT_FALSE(httpText.empty()) << error;

  std::string forged = compose(friendAddress(), 0x3, tid, error);
  ASSERT_FALSE(forged.empty());
  const std::string realUid = makeBoxUid(4711, standin_.providerUrl(), BOX_UID_HEX);
  const std::string otherUid = makeBoxUid(4712, standin_.providerUrl(), BOX_UID_HEX);
  const std::string realZ = makeBoxUid(4711, standin_.providerUrl(), BOX_UID_ZBASE32);
  const std::string otherZ = makeBoxUid(4712, standin_.providerUrl(), BOX_UID_ZBASE32);
  // Both uid forms are swapped for those of server 4712 while the container still names server
  // 4711. They agree with each other but not with the server id.
  forged.replace(forged.find(realUid), realUid.size(), otherUid);
  forged.replace(forged.find(realZ), realZ.size(), otherZ);
  {
    int64_t reused = 0;
    ASSERT_EQ(getSession(reused), 0);
    OpObject* op = newOpObj(threadBlock().sdkSession);
    ASSERT_NE(op, nullptr);
    op->containerKey = kBoxKey;
    // The hash is taken after the swap. With the old hash the clearing service would not know the
    // text, and the test would end with 20 instead of reaching the reader's own check.
    op->containerHash = containerHash(forged);
    op->recipientAddress = friendAddress();
    op->subject = "s";
    ASSERT_NE(vantixInitTransaction(op, "demo@vantoro.test", 3, "X"), "");
    (void)vantixFreeOpObj(op);
  }

  loginAs("friend");
  for (const std::string& text : {httpText, forged}) {
    auto rec = readVantoro("", text, error);
    ASSERT_TRUE(rec);
    // Code 59 comes after the key was handed out, so the record must be emptied again, provider
    // address included.
    EXPECT_EQ(decryptVantoro(rec.get()), 59);
    EXPECT_TRUE(rec->boxKey.empty() && rec->accessCode.empty() && rec->providerUrl.empty());
  }
  EXPECT_EQ(standin_.log("sdk", "requestKey").size(), 2u) << "both keys were handed out";
}

TEST_F(ContainerClearing, KeysAndTextStayOutOfTheLog) {
  std::string written;
  std::string text;
  {
    // The capture spans both halves, composing as sender and opening as recipient, so either
    // side's log lines would show a leak.
    vt::LogCapture capture;
    int64_t tid = 0, error = -1;
    text = compose(friendAddress(), 0x3, tid, error);
    ASSERT_FALSE(text.empty());
    loginAs("friend");
    auto rec = readVantoro("", text, error);
    ASSERT_TRUE(rec);
    ASSERT_EQ(decryptVantoro(rec.get()), 0);
    written = capture.text();
  }
  // Shows that the capture did receive the log; without this, finding no secret in an empty text
  // would prove nothing.
  EXPECT_NE(written.find("Successfully decrypted box invitation"), std::string::npos);
  auto keyRequests = standin_.log("sdk", "requestKey");
  ASSERT_EQ(keyRequests.size(), 1u);
  const std::string messageKey = keyRequests[0]["replyData"]["messageKey"].get<std::string>();
  // Covers the plain values as well as the AccessCode and ObjectName strings as they stand in the
  // container, and the hash the clearing service looks it up by.
  for (const std::string& secret : {kBoxKey, kAccessCode, messageKey, containerValue(text, "AccessCode"),
                                    containerValue(text, "ObjectName"), containerHash(text)}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
