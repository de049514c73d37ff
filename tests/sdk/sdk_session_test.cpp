// SDK sessions and operation objects, the key table and globals, provider data checks, and the request helpers that need no server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "crypto/identity.h"
#include "crypto/kelvox.h"
#include "crypto/rsa.h"
#include "sdk/account.h"
#include "sdk/keytable.h"
#include "sdk/login.h"
#include "sdk/sdkglobals.h"
#include "sdk/sdkrequest.h"
#include "sdk/sdksession.h"
#include "support/testsupport.h"

namespace {


// Provider data as a provider publishes it: "index|signature|key", the
// signature made with the private key of slot signedBy.
std::string providerData(int index, int signedBy, const std::string& key) {
  int64_t ec = 0;
  // The signature covers only the key text, not the index in front of it. A caller can therefore
  // pair index 2 with a signature made by slot 3 and get data that is well formed and wrong in
  // nothing but the signer.
  std::string sig = RSASign(key, vt::providerKeyHex("provider-sig-" + std::to_string(signedBy) + ".key.hex"), &ec);
  // EXPECT and not ASSERT, because the fatal form returns without a value and so does not compile
  // in a function that returns a string.
  EXPECT_EQ(ec, 0);
  return std::to_string(index) + "|" + sig + "|" + key;
}

// Fixture for tests that create sessions. A session passed through track() is freed in TearDown,
// so a test that frees its session itself must not track it, or the same pointer would reach
// vantixFreeSession twice.
class SdkTest : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_EQ(InitCryptoDLL(), 1);
  }
  void TearDown() override {
    // Freeing a session also frees the operation objects still attached to it, so tests do not
    // track those. The read of the last error that follows resets the code, which keeps a leftover
    // from showing up in the next test on this thread.
    for (SdkSession* s : sessions_) vantixFreeSession(s);
    (void)vantixGetLastError();
    vt::TempHome::TearDown();
  }
  // Null is handed through unregistered, so the caller can still assert on it and TearDown has
  // only real sessions to free.
  SdkSession* track(SdkSession* s) {
    if (s) sessions_.push_back(s);
    return s;
  }
  // Slot 2 is the lowest one accepted without the development switch, so this provider data holds
  // in both builds. The last three arguments stay empty, which leaves the user unset for the test
  // to fill in.
  SdkSession* withProvider() {
    return track(vantixNewSession("https://provider.example", providerData(2, 2, vt::providerKeyHex("provider.pub.hex")), "", "",
                                  ""));
  }
  std::vector<SdkSession*> sessions_;
};

// The literal pins version and platform suffix together, so a new version or another architecture
// needs this line changed as well.
TEST_F(SdkTest, VersionText) { EXPECT_EQ(vantixGetVersion(), "3.2.0-0.x86_64"); }

TEST_F(SdkTest, EmptySessionCannotLogIn) {
  SdkSession* s = track(vantixNewSession("", "", "", "", ""));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->providerSet, 0);
  EXPECT_EQ(s->userSet, 0);
  EXPECT_NE(s->curlCtx, nullptr);
  EXPECT_EQ(s->appName, "sdk");
  EXPECT_EQ(s->appVersion, vantixGetVersion());
  EXPECT_EQ(s->deviceHash.size(), 40u);
  EXPECT_EQ(s->curlCtx->ignoreSslCerts, 0) << "the SDK never asks for unchecked certificates";
  EXPECT_EQ(vantixLogin(s), 0);
  // The first read returns the code and clears it, so the comparison has to be made on that read;
  // the next line gets 0.
  EXPECT_EQ(vantixGetLastError(), SDK_CREDENTIALS);
  EXPECT_EQ(vantixGetLastError(), 0) << "reading resets the code";
}

TEST_F(SdkTest, UserNeedsProviderNameAndPasswordAndAReadableIdentity) {
  SdkSession* bare = track(vantixNewSession("", "", "", "", ""));
  // Name and password are usable here; the call is refused because the session has no provider
  // yet.
  EXPECT_EQ(vantixSetUser(bare, "demo", "pw", ""), 0);
  EXPECT_EQ(vantixGetLastError(), SDK_CREDENTIALS);

  SdkSession* s = withProvider();
  ASSERT_NE(s, nullptr) << vantixGetLastError();
  // The name is trimmed before it is tested for emptiness, so three blanks count as no name.
  EXPECT_EQ(vantixSetUser(s, "   ", "pw", ""), 0);
  EXPECT_EQ(vantixGetLastError(), SDK_CREDENTIALS);
  EXPECT_EQ(vantixSetUser(s, "demo", "pw", homePath("no-such.identity")), 0);
  EXPECT_EQ(vantixGetLastError(), SDK_IDENTITY);
  // A refused call must not leave half a user behind: although the name and password were
  // acceptable, neither the flag nor the password is set when the identity cannot be read.
  EXPECT_EQ(s->userSet, 0);
  EXPECT_TRUE(s->password.empty());

  // Blanks around both values are cut, so "  demo " is stored as "demo" and " pw  " as "pw". The
  // empty last argument selects the built-in identity instead of a file.
  ASSERT_EQ(vantixSetUser(s, "  demo ", " pw  ", ""), 1);
  EXPECT_EQ(s->userName, "demo");
  EXPECT_EQ(s->password, "pw");
  EXPECT_EQ(s->identity.UserID, "1") << "the built-in default identity";
  EXPECT_FALSE(s->identity.PrivateKey.empty());
}

TEST_F(SdkTest, ValidityMarks) {
  EXPECT_EQ(isValidSession(nullptr), 0);
  EXPECT_EQ(vantixGetLastError(), SDK_MISSING_ARG);
  // Default-constructed instead of made by vantixNewSession. It shows the two refusals apart: a
  // null pointer gives SDK_MISSING_ARG, an object without the session mark gives SDK_INVALID_ARG.
  SdkSession zeroed;
  EXPECT_EQ(isValidSession(&zeroed), 0);
  EXPECT_EQ(vantixGetLastError(), SDK_INVALID_ARG);
  // The text is still there after the code was read: reading resets the number only.
  EXPECT_EQ(threadBlock().sdkLastErrorText, "*sess not a session object");

  SdkSession* s = track(vantixNewSession("", "", "", "", ""));
  OpObject* op = newOpObj(s);
  ASSERT_NE(op, nullptr);
  // Both casts pass a live object of the wrong kind, so the check has to tell the two kinds apart
  // by what the object holds, not by the pointer being non-null.
  EXPECT_EQ(isValidSession(reinterpret_cast<SdkSession*>(op)), 0) << "an operation object is no session";
  EXPECT_EQ(vantixGetLastError(), SDK_INVALID_ARG);
  EXPECT_EQ(isValidOpObj(reinterpret_cast<OpObject*>(s)), 0);
  EXPECT_EQ(vantixGetLastError(), SDK_INVALID_ARG);
  EXPECT_EQ(isValidOpObj(nullptr), 0);
  EXPECT_EQ(vantixGetLastError(), SDK_MISSING_ARG);
  EXPECT_EQ(isValidOpObj(op), 1);
  EXPECT_EQ(vantixFreeOpObj(op), 1);
  EXPECT_EQ(isValidOpObj(op), 0) << "a freed object is recognised as such";
  EXPECT_EQ(vantixFreeOpObj(op), 0);
}

TEST_F(SdkTest, FreeingASessionFreesItsOperationObjects) {
  // Not tracked, because the test frees this session itself.
  SdkSession* s = vantixNewSession("", "", "", "", "");
  OpObject* a = newOpObj(s);
  OpObject* b = newOpObj(s);
  OpObject* c = newOpObj(s);
  b->data.assign(64, 0xAB);
  ASSERT_EQ(s->opObjects.size(), 3u);
  EXPECT_EQ(vantixFreeOpObj(b), 1);
  ASSERT_EQ(s->opObjects.size(), 2u);
  // Removing the middle object keeps the order of the others: a, b, c becomes a, c, and index 1
  // now belongs to c. The list owns the objects, and the raw pointers from newOpObj only refer to
  // them.
  EXPECT_EQ(s->opObjects[0].get(), a);
  EXPECT_EQ(s->opObjects[1].get(), c);
  vantixFreeSession(s);
  EXPECT_EQ(isValidOpObj(a), 0);
  EXPECT_EQ(isValidOpObj(c), 0);
  EXPECT_EQ(isValidSession(s), 0);
}

TEST_F(SdkTest, ReplyAddressAndMailAddressNeedALogin) {
  SdkSession* s = track(vantixNewSession("", "", "", "", ""));
  // The two calls report a missing login differently. This one returns 0 and sets no code, so its
  // caller must look at the return value; the mail address call returns an empty text and sets
  // SDK_NOT_CONNECTED.
  EXPECT_EQ(vantixSetReplyAddress(s, "a@b.example"), 0);
  EXPECT_EQ(vantixGetLastError(), 0) << "no code for a session that is not connected";
  EXPECT_EQ(vantixGetUserMailaddress(s), "");
  EXPECT_EQ(vantixGetLastError(), SDK_NOT_CONNECTED);
  EXPECT_EQ(vantixGetConfChkSum(s), "") << "needs no login";
  // An empty text alone could also mean a failure; code 0 shows that it is simply the value of a
  // session without a configuration.
  EXPECT_EQ(vantixGetLastError(), 0);
}

TEST_F(SdkTest, SdkDataPath) {
  const std::string home = homePath("");
  // Argument 1 selects the home folder itself, 0 the .vantix folder in it. The latter ends in a
  // slash, so a file name can be appended directly.
  EXPECT_EQ(GetSdkDataPath(1), home);
  EXPECT_EQ(GetSdkDataPath(0), home + ".vantix/");
  EXPECT_EQ(fileSizeQuery(home + ".vantix"), -2);
}

TEST(KeyTable, ProductionSlotsHoldTheStandinsPublishedKeys) {
  const KeyTable& t = keyTable();
  // Index 0 stays empty so that a slot number can be used as the array index without an offset.
  EXPECT_TRUE(t.providerKeys[0].empty());
  // Starts at 2 because slot 1 depends on the build and is checked separately below.
  for (int i = 2; i <= 4; ++i) EXPECT_EQ(t.providerKeys[i], vt::providerKeyHex("provider-sig-" + std::to_string(i) + ".pub.hex"));
  EXPECT_EQ(t.clearingKeyId, "5");
  EXPECT_EQ(t.clearingKey, vt::providerKeyHex("clearing-5.pub.hex"));
  EXPECT_EQ(t.updateUrl, "https://update.vantoro.test/");
  EXPECT_TRUE(t.updateKeys[0].empty());
  EXPECT_EQ(t.updateKeys[2], vt::providerKeyHex("update-sig-2.pub.hex"));
#ifdef VANTORO_DEV_BUILD
  EXPECT_EQ(t.providerKeys[1], vt::providerKeyHex("provider-sig-1.pub.hex"));
  EXPECT_EQ(t.devClearingKey, vt::providerKeyHex("clearing-1.pub.hex"));
  EXPECT_EQ(t.updateKeys[1], vt::providerKeyHex("update-sig-1.pub.hex"));
#else
  EXPECT_TRUE(t.providerKeys[1].empty()) << "development slots exist only in the developer build";
  EXPECT_TRUE(t.devClearingKey.empty());
  EXPECT_TRUE(t.updateKeys[1].empty());
#endif
  EXPECT_EQ(t.builtInIdentityPrivateKeyDefault, vt::providerKeyHex("builtin-identity.key.hex"));
  // The public part must not even name the field. The private key is kept apart from it and joined
  // in when getBuiltInIdentityText builds the whole identity.
  EXPECT_EQ(t.builtInIdentityPublic.find("PrivateKey"), std::string::npos);
}

// Environment variables and the SDK globals belong to the whole process, so both are cleared after
// each test; otherwise a switch set here would still act in later tests.
class Globals : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("VN_CLKEYID");
    unsetenv("VN_PLSKEYID");
    resetSdkGlobalsForTest();
  }
};

TEST_F(Globals, DevelopmentSwitchesNeedTheDeveloperBuildAndNeverDropCertificateChecks) {
  // A null pointer stands for a variable that is not set, which differs from one set to an empty
  // text.
  struct Case {
    const char* clKeyId;
    const char* plsKeyId;
  } cases[] = {{nullptr, nullptr}, {"1", nullptr}, {"2", nullptr}, {nullptr, "1"}, {"1", "3"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.clKeyId ? c.clKeyId : "-") + "/" + (c.plsKeyId ? c.plsKeyId : "-"));
    // The unset branch matters as much as the other one: the third case leaves VN_CLKEYID at "2",
    // and the fourth needs it gone.
    c.clKeyId ? setenv("VN_CLKEYID", c.clKeyId, 1) : unsetenv("VN_CLKEYID");
    c.plsKeyId ? setenv("VN_PLSKEYID", c.plsKeyId, 1) : unsetenv("VN_PLSKEYID");
    // InitGlobals works only on its first call, so each case must forget the previous result, and
    // must do so after the environment is in place and before the next InitGlobals.
    resetSdkGlobalsForTest();
    ASSERT_EQ(InitGlobals(), 0);
    SdkGlobals g = sdkGlobals();
    EXPECT_EQ(g.ignoreCertificates, 0);
    EXPECT_EQ(g.maxProviderKeyIndex, 4);
#ifdef VANTORO_DEV_BUILD
    // The clearing key switches only for the exact value "1"; "2" leaves it at "5". The provider
    // switch acts on being set at all: both "1" and "3" lower the smallest accepted slot from 2 to
    // 1.
    bool devClearing = c.clKeyId && std::string(c.clKeyId) == "1";
    EXPECT_EQ(g.clearingKeyId, devClearing ? "1" : "5");
    EXPECT_EQ(g.minProviderKeyIndex, c.plsKeyId ? 1 : 2);
#else
    EXPECT_EQ(g.clearingKeyId, "5");
    EXPECT_EQ(g.clearingKey, vt::providerKeyHex("clearing-5.pub.hex"));
    EXPECT_EQ(g.minProviderKeyIndex, 2);
#endif
  }
}

TEST_F(Globals, InitRunsOnce) {
  ASSERT_EQ(InitGlobals(), 0);
  EXPECT_TRUE(sdkGlobalsReady());
  // In the developer build a second run would pick this value up and give "1", so the "5" below
  // shows that the variable was not read again.
  setenv("VN_CLKEYID", "1", 1);
  ASSERT_EQ(InitGlobals(), 0);
  EXPECT_EQ(sdkGlobals().clearingKeyId, "5") << "later calls change nothing";
}

class BuiltInIdentity : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_EQ(InitCryptoDLL(), 1);
  }
  void TearDown() override {
    // The key file path outlives the test, so it is put back to empty; otherwise later tests would
    // look for the key in this test's folder.
    setBuiltInIdentityKeyFile("");
    vt::TempHome::TearDown();
  }
};

TEST_F(BuiltInIdentity, PrivateKeyComesFromTheConfigurationWithTheTableAsDefault) {
  // The file does not exist yet, so the private key has to come from the key table.
  setBuiltInIdentityKeyFile(homePath("builtin.conf"));
  Identity id;
  ASSERT_EQ(identityFileStringToStruct(&id, getBuiltInIdentityText()), 0);
  EXPECT_EQ(id.UserID, "1");
  EXPECT_EQ(id.PrivateKey, vt::providerKeyHex("builtin-identity.key.hex"));
  EXPECT_EQ(id.PublicKey, vt::providerKeyHex("builtin-identity.pub.hex"));
  // The pair matches: what the private key signs, the public key verifies.
  int64_t ec = 0;
  std::string sig = RSASign("ABC", id.PrivateKey, &ec);
  ASSERT_EQ(ec, 0);
  (void)RSAVerify("ABC", sig, id.PublicKey, &ec);
  // The verdict is taken from ec; the return value of RSAVerify is dropped.
  EXPECT_EQ(ec, 0);

  // The "#" line is skipped and the blanks around the key are cut, leaving "ABCDEF0123". The key
  // is taken as it stands and not compared with the public half, which still comes from the table.
  vt::writeFile(homePath("builtin.conf"), "# the built-in identity's key\n  ABCDEF0123  \n");
  setBuiltInIdentityKeyFile(homePath("builtin.conf"));
  ASSERT_EQ(identityFileStringToStruct(&id, getBuiltInIdentityText()), 0);
  EXPECT_EQ(id.PrivateKey, "ABCDEF0123");
  EXPECT_EQ(id.PublicKey, vt::providerKeyHex("builtin-identity.pub.hex"));
}

struct ProviderDataCase {
  // Becomes the suffix of the generated test name, so it must be unique and consist of letters and
  // digits.
  const char* name;
  int index;     // -1: a malformed index text
  int signedBy;  // 0: no signature
  int64_t expected;  // 0 accepted, 99 refused before any check, -1 refused by the signature check
};

class ProviderDataCheck : public SdkTest, public ::testing::WithParamInterface<ProviderDataCase> {};

TEST_P(ProviderDataCheck, AcceptsOnlyKeysSignedByTheSlotItNames) {
  const auto& c = GetParam();
  const std::string key = vt::providerKeyHex("provider.pub.hex");
  std::string data;
  if (c.index < 0) {
    // The valid text starts with "2|"; replacing these two characters with "x|" leaves signature
    // and key intact, so only the index can be the reason for the refusal.
    data = "x|" + providerData(2, 2, key).substr(2);
  } else if (c.signedBy == 0) {
    data = std::to_string(c.index) + "||" + key;
  } else {
    data = providerData(c.index, c.signedBy, key);
  }
  SdkSession* s = track(vantixNewSession("", "", "", "", ""));
  int64_t ok = vantixSetProvider(s, "https://provider.example/", data);
  // Read once, straight after the call, because reading resets the code and both branches below
  // need it.
  int64_t code = vantixGetLastError();
  if (c.expected == 0) {
    EXPECT_EQ(ok, 1);
    // Only the third field is stored; index and signature have done their work once the check has
    // passed.
    EXPECT_EQ(s->providerData, key);
    EXPECT_EQ(s->providerURL, "https://provider.example");
    EXPECT_EQ(s->providerSet, 1);
  } else {
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(s->providerSet, 0);
    // A positive value is compared exactly. For -1 some code must be set, but which one the
    // signature check reports is left open.
    if (c.expected > 0)
      EXPECT_EQ(code, c.expected);
    else
      EXPECT_NE(code, 0);
  }
}

// Slots 2 to 4 pass with their own signatures. Indexes 0, 1 and 5 lie outside that range and are
// refused with 99. The last case names slot 2 but is signed by slot 3, so it is well formed and
// gets as far as the signature check.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProviderDataCheck,
    ::testing::Values(ProviderDataCase{"slot2", 2, 2, 0}, ProviderDataCase{"slot3", 3, 3, 0},
                      ProviderDataCase{"slot4", 4, 4, 0},
                      // Slot 1 only counts with the development switch of the developer build.
                      ProviderDataCase{"developmentSlot", 1, 1, 99},
                      ProviderDataCase{"indexZero", 0, 2, 99}, ProviderDataCase{"indexFive", 5, 2, 99},
                      ProviderDataCase{"emptySignature", 2, 0, 99}, ProviderDataCase{"malformedIndex", -1, 2, 99},
                      ProviderDataCase{"signedByAnotherSlot", 2, 3, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SdkTest, ProviderUrlLosesOneTrailingSlash) {
  const std::string data = providerData(2, 2, vt::providerKeyHex("provider.pub.hex"));
  SdkSession* s = track(vantixNewSession("", "", "", "", ""));
  ASSERT_EQ(vantixSetProvider(s, "https://p.example//", data), 1);
  EXPECT_EQ(s->providerURL, "https://p.example/");
  ASSERT_EQ(vantixSetProvider(s, "https://p.example", data), 1);
  EXPECT_EQ(s->providerURL, "https://p.example");
  // getApiUrl adds "/vantix2.php" with its own slash, which is why a trailing one is cut when the
  // URL is stored.
  EXPECT_EQ(getApiUrl(s), "https://p.example/vantix2.php") << "no \"?\" without a web session";
  s->webSession = "sid=1234";
  EXPECT_EQ(getApiUrl(s), "https://p.example/vantix2.php?sid=1234");
  EXPECT_EQ(getApiUrl(nullptr), "");
}

TEST_F(SdkTest, ReplyMacIsExactIncludingLetterCase) {
  vt::LogCapture log;
  SdkSession* s = track(vantixNewSession("", "", "", "", ""));
  s->sessionKey = std::string(64, 'A');
  Json reply = {{"status", "OK"}, {"iv", "00112233445566778899AABBCCDDEEFF"}, {"encData", "ABCDEF"}};
  // The signed text is status, iv, data and session key joined by colons, hashed with SHA-256. The
  // key takes part in the hash but is not sent in the reply.
  const std::string sig = HashOfString("OK:00112233445566778899AABBCCDDEEFF:ABCDEF:" + s->sessionKey, "sha-256");
  reply["sig"] = sig;
  EXPECT_EQ(verifyMac(s, reply, "encData"), 1);
  std::string lower = sig;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  reply["sig"] = lower;
  EXPECT_EQ(verifyMac(s, reply, "encData"), 0);
  EXPECT_EQ(vantixGetLastError(), SDK_BAD_MAC);
  reply["sig"] = sig;
  // The correct signature is back in place and only the last character of the data differs, F
  // against E, so this failure comes from the data alone.
  reply["encData"] = "ABCDEE";
  EXPECT_EQ(verifyMac(s, reply, "encData"), 0);
  EXPECT_EQ(vantixGetLastError(), SDK_BAD_MAC);
  std::string text = log.text();
  EXPECT_NE(text.find("does not match"), std::string::npos);
  EXPECT_EQ(text.find(s->sessionKey), std::string::npos) << "the MAC text is logged without the session key";
}

// Replies that are taken without decoding: a "sig" that does not match is
// only a warning, and the reply is still taken.
TEST_F(SdkTest, WrongSigOnAnUndecodedReplyIsAWarning) {
  SdkSession* s = track(vantixNewSession("", "", "", "", ""));
  s->sessionKey = std::string(64, 'B');
  const std::string iv = "00112233445566778899AABBCCDDEEFF";
  const std::string good = HashOfString("OK:" + iv + ":ABCDEF:" + s->sessionKey, "sha-256");
  std::string lower = good;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // withSig keeps a missing signature apart from an empty one: the first is accepted silently, the
  // second counts as wrong and is warned about.
  struct Case {
    const char* what;
    bool withSig;
    std::string sig;
    bool warned;
  } cases[] = {
      {"no sig", false, "", false},
      {"matching sig", true, good, false},
      {"sig in lower case", true, lower, true},
      {"empty sig", true, "", true},
      {"sig of other data", true, HashOfString("OK:" + iv + ":ABCDEE:" + s->sessionKey, "sha-256"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, so a warning from one case cannot be counted for the next.
    vt::LogCapture log;
    Json reply = {{"status", "OK"}, {"iv", iv}, {"encData", "ABCDEF"}};
    if (c.withSig) reply["sig"] = c.sig;
    warnOnWrongSig(s, reply, "test");
    const std::string text = log.text();
    EXPECT_EQ(text.find("WARN") != std::string::npos &&
                  text.find("the test reply carries a \"sig\" that does not match") != std::string::npos,
              c.warned)
        << text;
    EXPECT_EQ(text.find(s->sessionKey), std::string::npos);
  }
}

// Two empty texts are equal, so a caller that must refuse an empty value has to test for that
// itself.
TEST(ConstantTime, ComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEquals("ABC", "ABC"));
  EXPECT_FALSE(constantTimeEquals("ABC", "abc"));
  EXPECT_FALSE(constantTimeEquals("ABC", "ABCD"));
  EXPECT_FALSE(constantTimeEquals("ABC", "ABD"));
  EXPECT_TRUE(constantTimeEquals("", ""));
}

TEST(TransferCodes, MapToSdkCodes) {
  // Failures to resolve, connect or finish in time become 58, TLS and certificate failures 52, and
  // the rest 59. Even 0, curl's success, maps to 59, so the function is meaningful only after a
  // failed transfer.
  struct Case {
    int64_t curl, sdk;
  } cases[] = {{5, 58}, {6, 58}, {7, 58}, {28, 58}, {35, 52}, {51, 52}, {58, 52}, {59, 52},
               {60, 52}, {83, 52}, {2, 59}, {0, 59}, {56, 59}, {52, 59}};
  for (const auto& c : cases) EXPECT_EQ(curlToSdkError(c.curl), c.sdk) << c.curl;
}

TEST(UrlEncode, UnreservedSetOnly) {
  EXPECT_EQ(urlEncode("a b/c~d-e_f.g", 2), "a%20b%2Fc~d-e_f.g");
  EXPECT_EQ(urlEncode("\xC3\xA4", 2), "%C3%A4");
  // With 24 the two bytes C3 A4 become a single "%3F", an encoded question mark, so the
  // replacement is made per character and not per byte. With 7 the result is empty even for plain
  // letters.
  EXPECT_EQ(urlEncode("\xC3\xA4x", 24), "%3Fx");
  EXPECT_EQ(urlEncode("abc", 7), "");
  EXPECT_EQ(urlEncode("", 2), "");
}

TEST(LookupUrl, OneOfThreeNumberedHostsOverHttps) {
  std::set<std::string> seen;
  // The host varies from call to call, so the loop collects until all three have turned up. The
  // limit of 300 ends it if one never does, and the comparison below then fails.
  for (int i = 0; i < 300 && seen.size() < 3; ++i) seen.insert(getLookupServiceUrl());
  EXPECT_EQ(seen, (std::set<std::string>{"https://lookup1.vantoro.test/", "https://lookup2.vantoro.test/",
                                         "https://lookup3.vantoro.test/"}));
}

TEST(AutoLoginToken, Shapes) {
  // Blanks around a token are ignored. The refused ones have nothing after "=", two "=", only five
  // characters, no "=", or one of the characters & / : # % in them.
  struct Case {
    const char* token;
    int64_t valid;
  } cases[] = {{"abcde=12345", 1}, {"  abcde=12345  ", 1}, {"abcdefghi=", 0}, {"abc=de=fgh12", 0},
               {"ab=cd", 0},       {"abcde12345", 0},       {"abc&de=12345", 0}, {"abc/de=12345", 0},
               {"abc:de=12345", 0}, {"abc#de=12345", 0},    {"abc%de=12345", 0}};
  for (const auto& c : cases) EXPECT_EQ(isValidAutoLoginToken(c.token), c.valid) << c.token;
}

TEST(EmailLists, InvalidEntriesAreListed) {
  // With an empty separator argument both ";" and "," split the list, and only the entries that
  // fail are returned.
  EXPECT_EQ(listInvalidEmails("ann@example.com; not-an-address, bob@example.com", "", false), "not-an-address");
  // Empty entries between separators are skipped and not reported as invalid.
  EXPECT_EQ(listInvalidEmails(",,ann@example.com,,", "", false), "");
  EXPECT_EQ(listInvalidEmails("", "", false), "");
  EXPECT_EQ(listInvalidEmails("x y", "", false), "xy") << "blanks are removed before the check";
  EXPECT_EQ(listInvalidEmails("ann@example.com|bad", "|", false), "bad");
  EXPECT_EQ(hasMultipleAddresses("a@b.c;d@e.f"), 1);
  EXPECT_EQ(hasMultipleAddresses("a@b.c"), 0);
}

TEST_F(SdkTest, TransactionNeedsAKnownProtocol) {
  SdkSession* s = track(vantixNewSession("", "", "", "", ""));
  OpObject* op = newOpObj(s);
  // The address is valid in each round, so only the protocol can be the reason. The comparison is
  // exact: "xo" is refused while "XO" is accepted below.
  for (const char* protocol : {"x", "", "XX", "xo"}) {
    EXPECT_EQ(vantixInitTransaction(op, "ann@example.com", 3, protocol), "") << protocol;
    EXPECT_EQ(vantixGetLastError(), SDK_INVALID_ARG) << protocol;
  }
  // Now the protocol is right and the address is wrong, which gives a different code. The session
  // never logged in, so both checks come before any need for a connection.
  EXPECT_EQ(vantixInitTransaction(op, "not an address", 3, "X"), "");
  EXPECT_EQ(vantixGetLastError(), SDK_BAD_EMAIL);
  EXPECT_EQ(isValidProtocol("X"), 1);
  EXPECT_EQ(isValidProtocol("XO"), 1);
}

TEST(IdentityFields, PublicCertificateSplitsIntoTheRecord) {
  Identity id;
  // Set beforehand to show that parsing a public certificate clears a private key left in the
  // record from earlier use.
  id.PrivateKey = "SECRET";
  // Fields are taken by position: 1 is the user ID, 2 the public key, 7 the provider, 8 and 9 the
  // owner's type and name, 12 the VAT number.
  ASSERT_EQ(parseIdentityFields("7|PUB|1024|RSA|2024/01/01|3|Prov|person|Ada|Org|4|DE1", &id), 1);
  EXPECT_EQ(id.UserID, "7");
  EXPECT_EQ(id.PrivateKey, "");
  EXPECT_EQ(id.PublicKey, "PUB");
  EXPECT_EQ(id.ProviderName, "Prov");
  EXPECT_EQ(id.OwnerType, "person");
  EXPECT_EQ(id.OwnerName, "Ada");
  EXPECT_EQ(id.VATNumber, "DE1");
  EXPECT_EQ(parseIdentityFields("", &id), 0);
}

}  // namespace
