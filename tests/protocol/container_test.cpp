// Box containers: writing, reading (also with CR LF line ends), the required lines, the accepted ciphers and opening the sealed credentials.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/recode.h"
#include "protocol/container.h"
#include "store/boxuid.h"
#include "support/testsupport.h"

namespace {

// Key of 64 hex digits (32 bytes) and IV of 32 (16 bytes). Tests that need a wrong key overwrite
// one of the key's first two digits with F, which works because both are 0 here.
const std::string kBoxKey = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string kIv = "0F0E0D0C0B0A09080706050403020100";
// Both uids are computed from the box id and this exact text, so a test that changes the URL must
// remake the uids or expect a refusal.
const std::string kProvider = "https://provider.example.org/";

ContainerContent sampleContent() {
  ContainerContent c;
  c.recipient = "bob@example.org";
  c.sender = "Ann Example";
  c.senderAddress = "ann@example.org";
  c.ownerAddress = "owner@example.org";
  c.creationDate = "2024/03/05 14:07:09";
  c.certificate = "7|30819F|1024|RSA|2024-01-01|3|Provider|person|Ann Example||2|";
  c.boxId = 4711;
  c.permissions = 0x13;
  c.boxName = "Shared plans";
  // Holds a line break, a tab, quotes and a lone backslash, so that one value exercises the
  // escapes as well as the character that is kept as it stands.
  c.boxDescription = "first line\nsecond\tline with \"quotes\" and a \\ backslash";
  // The uids take c.boxId, so the id has to be set before these two lines.
  c.boxUid = makeBoxUid(c.boxId, kProvider, BOX_UID_HEX);
  c.boxZUid = makeBoxUid(c.boxId, kProvider, BOX_UID_ZBASE32);
  c.objectName = "0123456789abcdef0123456789abcdef01234567";
  c.providerUrl = kProvider;
  c.accessCode = "A1B2C3D4E5F6";
  return c;
}

// Replaces the value of the line `key` (the line must exist).
std::string withLine(std::string text, const std::string& key, const std::string& value) {
  // The leading line break and the closing = keep the search off text inside values and off longer
  // keys: Sender does not match SenderAddress. For an absent key, npos + 1 wraps to 0 and the
  // first line would be replaced, hence the precondition.
  size_t at = text.find("\n" + key + "=");
  // The first line has no line break before it and needs its own comparison. Elsewhere + 1 steps
  // over the line break that was part of the match.
  at = text.compare(0, key.size() + 1, key + "=") == 0 ? 0 : at + 1;
  size_t end = text.find('\n', at);
  return text.replace(at, end - at, key + "=" + value);
}

// Removes the line together with its line break, so no empty line stays behind. In
// "A=1\nB=2\nC=3\n" the key B gives at 4 and end 7, and erasing 4 characters leaves "A=1\nC=3\n".
// The key must exist here too.
std::string withoutLine(std::string text, const std::string& key) {
  size_t at = text.compare(0, key.size() + 1, key + "=") == 0 ? 0 : text.find("\n" + key + "=") + 1;
  size_t end = text.find('\n', at);
  return text.erase(at, end - at + 1);
}

class Container : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so no test goes on to encrypt
  // after a failed initialisation.
  void SetUp() override { ASSERT_EQ(InitCryptoDLL(), 1); }

  std::string write(const ContainerContent& c) {
    // Starts at -1 so that the check for 0 proves the writer set it. EXPECT is used because the
    // ASSERT macros return without a value and do not compile in a function that returns a string.
    int64_t error = -1;
    std::string text = writeContainerText(c, kBoxKey, kIv, error);
    EXPECT_EQ(error, 0);
    return text;
  }

  vt::TempDir dir_{"container"};
};

TEST_F(Container, WritesTheEighteenLinesInOrder) {
  std::string text = write(sampleContent());
  ASSERT_FALSE(text.empty());
  // The loop below relies on this: without a final line break, find would return npos, end + 1
  // would wrap to 0 and the loop would start over for ever.
  ASSERT_EQ(text.back(), '\n');
  std::vector<std::string> keys;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    // Cuts at the first = only, since values may contain more of them.
    keys.push_back(line.substr(0, line.find('=')));
    start = end + 1;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Type", "Recipient", "Sender", "SenderAddress", "SenderInfo",
                                            "OwnerAddress", "Cipher", "CreationDate", "Certificate", "BoxId",
                                            "BoxPermissions", "BoxName", "BoxDescription", "BoxZUid", "BoxUid",
                                            "ObjectName", "ProviderUrl", "AccessCode"}));
  EXPECT_EQ(containerValue(text, "Type"), "vantoro");
  EXPECT_EQ(containerValue(text, "Cipher"), "cbc-aes-256|" + kIv);
  // In the written text a line break becomes \n, a tab \t and a quote \q, while a lone backslash
  // is not doubled.
  EXPECT_EQ(containerValue(text, "BoxDescription"),
            "first line\\nsecond\\tline with \\qquotes\\q and a \\ backslash");
  // A field without a value still gets its line, so the line count stays at eighteen.
  EXPECT_NE(text.find("\nSenderInfo=\n"), std::string::npos);
  // The credentials are sealed with the box key and the container IV.
  int64_t ec = 0;
  // With a fixed key and IV the encryption gives the same text again, so the test can compute the
  // expected value instead of storing it.
  EXPECT_EQ(containerValue(text, "AccessCode"), EncryptString("cbc-aes-256", "A1B2C3D4E5F6", kBoxKey, &ec, kIv));
  EXPECT_EQ(text.find("A1B2C3D4E5F6"), std::string::npos);
  EXPECT_EQ(text.find(kProvider), std::string::npos);
}

TEST_F(Container, RoundTripGivesBackEveryField) {
  ContainerContent c = sampleContent();
  std::string text = write(c);
  int64_t error = -1;
  // The first argument is a file path, the second the text itself; an empty path makes the reader
  // take the text.
  auto rec = readVantoro("", text, error);
  ASSERT_TRUE(rec) << error;
  EXPECT_EQ(error, 0);
  EXPECT_EQ(rec->container, text);
  EXPECT_EQ(rec->recipient, c.recipient);
  EXPECT_EQ(rec->sender, c.sender);
  EXPECT_EQ(rec->senderAddress, c.senderAddress);
  EXPECT_EQ(rec->boxServerId, c.boxId);
  EXPECT_EQ(rec->boxPermissions, c.permissions);
  EXPECT_EQ(rec->boxName, c.boxName);
  EXPECT_EQ(rec->boxDescription, c.boxDescription);
  EXPECT_EQ(rec->hexUid, c.boxUid);
  EXPECT_EQ(rec->zUid, c.boxZUid);
  EXPECT_EQ(rec->state, 0);
  EXPECT_EQ(rec->fromFile, 0);
  EXPECT_TRUE(rec->objectName.empty() && rec->providerUrl.empty() && rec->accessCode.empty() && rec->boxKey.empty())
      << "reading leaves the credentials sealed";

  // Opening works in place: it decrypts the three sealed values into the same record and also
  // stores the key there.
  ASSERT_EQ(openContainerCredentials(*rec, kBoxKey), 0);
  EXPECT_EQ(rec->objectName, c.objectName);
  EXPECT_EQ(rec->providerUrl, c.providerUrl);
  EXPECT_EQ(rec->accessCode, c.accessCode);
  EXPECT_EQ(rec->boxKey, kBoxKey);
}

TEST_F(Container, CrLfFileReadsAndHashesTheSame) {
  std::string text = write(sampleContent());
  std::string crlf;
  // Turns each LF into CR LF. Both branches must be std::string for the conditional to have one
  // type.
  for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  std::string path = dir_ / "invite.vnxo";
  vt::writeFile(path, crlf);

  int64_t error = -1;
  auto plain = readVantoro("", text, error);
  ASSERT_TRUE(plain);
  auto fromFile = readVantoro(path, "", error);
  ASSERT_TRUE(fromFile) << error;
  // The reader brings line ends back to LF before it keeps the text. Sender and recipient
  // therefore hash the same bytes, whatever happened to the file on the way.
  EXPECT_EQ(fromFile->container, text);
  EXPECT_EQ(containerHash(fromFile->container), containerHash(text));
  EXPECT_EQ(containerHash(text), HashOfUtf8String("sha-256", text));
  // SHA-256 gives 32 bytes, written as 64 hex digits.
  EXPECT_EQ(containerHash(text).size(), 64u);
  EXPECT_EQ(fromFile->boxDescription, plain->boxDescription);
  EXPECT_EQ(fromFile->boxName, plain->boxName);
  EXPECT_EQ(fromFile->zUid, plain->zUid);
  EXPECT_EQ(openContainerCredentials(*fromFile, kBoxKey), 0);
  EXPECT_EQ(fromFile->accessCode, "A1B2C3D4E5F6");
}

TEST_F(Container, FileEndsAtItsFirstNulByte) {
  std::string text = write(sampleContent());
  // The NUL is built with a count because a literal "\0" would append nothing. The Recipient line
  // after it must not reach the record.
  vt::writeFile(dir_ / "nul.vnx", text + std::string(1, '\0') + "Recipient=mallory@example.org\n");
  int64_t error = -1;
  auto rec = readVantoro(dir_ / "nul.vnx", "", error);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->container, text);
}

// One broken container and the outcome expected from it. An empty dropKey or setKey means that
// step is skipped; a case may use both, and the removal then comes first.
struct BadInput {
  const char* name;
  const char* dropKey;    // a line to remove
  const char* setKey;     // or a line to change
  const char* setValue;
  int64_t code;
  const char* logText;    // the CRIT line that names the fault
};

// Collects the log lines written while it lives.
class LogCapture : public vt::LogCapture {
 public:
  // Whether a line of that level ends with the message.
  bool has(const std::string& level, const std::string& message) const {
    std::string all = text();
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      std::string line = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Accepts whatever stands before the level and the message. The size check must come before
      // compare, because the unsigned subtraction would wrap for a line shorter than the message.
      if (line.find(": " + level + ": ") != std::string::npos && line.size() >= message.size() &&
          line.compare(line.size() - message.size(), message.size(), message) == 0)
        return true;
      // The last line may lack a line break; without this stop, end + 1 would wrap to 0 and the
      // search would never finish.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return false;
  }
};

class ContainerBadInput : public Container, public ::testing::WithParamInterface<BadInput> {};

TEST_P(ContainerBadInput, FailsWithItsCode) {
  const BadInput& b = GetParam();
  std::string text = write(sampleContent());
  // Looks at the first character: an empty string begins with its NUL and counts as false.
  if (*b.dropKey) text = withoutLine(text, b.dropKey);
  if (*b.setKey) text = withLine(text, b.setKey, b.setValue);
  int64_t error = -1;
  // Created after the container is written, so that only messages from reading are searched.
  LogCapture log;
  EXPECT_EQ(readVantoro("", text, error), nullptr);
  EXPECT_EQ(error, b.code);
  EXPECT_TRUE(log.has("CRIT", b.logText)) << log.text();
}

// A missing line, a blank value (two spaces) and an unusable one all end in 59. The last case
// needs both edits: with BoxZUid gone the reader derives it from BoxUid, and "not hex" cannot be
// converted, which gives 77. The lambda supplies the test names, so each name must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Lines, ContainerBadInput,
    ::testing::Values(BadInput{"NoRecipient", "Recipient", "", "", 59, "Recipient header is empty"},
                      BadInput{"EmptyRecipient", "", "Recipient", "  ", 59, "Recipient header is empty"},
                      BadInput{"NoSenderAddress", "SenderAddress", "", "", 59, "SenderAddress header is empty"},
                      BadInput{"NoSender", "Sender", "", "", 59, "Sender header is empty"},
                      BadInput{"NoBoxId", "BoxId", "", "", 59, "BoxId header is invalid"},
                      BadInput{"ZeroBoxId", "", "BoxId", "0", 59, "BoxId header is invalid"},
                      BadInput{"TextBoxId", "", "BoxId", "abc", 59, "BoxId header is invalid"},
                      BadInput{"NoBoxName", "BoxName", "", "", 59, "BoxName header is empty"},
                      BadInput{"ParentFolderName", "", "BoxName", "..", 59, "BoxName header is invalid"},
                      BadInput{"NameWithSlash", "", "BoxName", "../../.ssh", 59, "BoxName header is invalid"},
                      BadInput{"NameWithControl", "", "BoxName", "a\tb", 59, "BoxName header is invalid"},
                      BadInput{"NoBoxUid", "BoxUid", "", "", 59, "BoxUid header is empty"},
                      BadInput{"NoZUidAndBadHex", "BoxZUid", "BoxUid", "not hex", 77, "failed to convert hex [not hex] to zb32"}),
    [](const ::testing::TestParamInfo<BadInput>& i) { return std::string(i.param.name); });

TEST_F(Container, MissingFileEmptyFileAndEmptyText) {
  int64_t error = -1;
  {
    LogCapture log;
    EXPECT_EQ(readVantoro(dir_ / "absent.vnxo", "", error), nullptr);
    EXPECT_TRUE(log.has("CRIT", "File '" + (dir_ / "absent.vnxo") + "' does not exist! Cancel with error 60"))
        << log.text();
  }
  EXPECT_EQ(error, 60);
  vt::writeFile(dir_ / "empty.vnxo", "");
  EXPECT_EQ(readVantoro(dir_ / "empty.vnxo", "", error), nullptr);
  EXPECT_EQ(error, 60);
  // This file has a byte, so it passes as non-empty, but its text ends before the first character.
  // It therefore fails with 62 like empty text, not with 60 like a missing or zero-length file.
  vt::writeFile(dir_ / "nul.vnxo", std::string(1, '\0'));
  EXPECT_EQ(readVantoro(dir_ / "nul.vnxo", "", error), nullptr);
  EXPECT_EQ(error, 62);
  EXPECT_EQ(readVantoro("", "", error), nullptr);
  EXPECT_EQ(error, 62);
  EXPECT_EQ(readVantoro(dir_.path(), "", error), nullptr) << "a folder is no invitation file";
  EXPECT_NE(error, 0);
}

TEST_F(Container, MissingPermissionsAndZUidAreFilledIn) {
  std::string text = withoutLine(withoutLine(write(sampleContent()), "BoxPermissions"), "BoxZUid");
  int64_t error = -1;
  LogCapture log;
  auto rec = readVantoro("", text, error);
  ASSERT_TRUE(rec) << error;
  // 65535 is 0xFFFF, all sixteen permission bits set: a container without the line is read as
  // unrestricted, with a warning.
  EXPECT_EQ(rec->boxPermissions, 65535);
  EXPECT_TRUE(log.has("WARN", "BoxPermissions are missing sender should upgrade")) << log.text();
  // The z-base-32 form is converted from BoxUid, so it must equal the one computed directly from
  // box id and provider; otherwise the opening below would refuse the record.
  EXPECT_EQ(rec->zUid, makeBoxUid(4711, kProvider, BOX_UID_ZBASE32));
  EXPECT_EQ(rec->zUid, hexToZBase32(rec->hexUid));
  EXPECT_EQ(openContainerCredentials(*rec, kBoxKey), 0);
}

TEST_F(Container, KeysAreReadOnlyAtTheStartOfALine) {
  ContainerContent c = sampleContent();
  // A description that names the later keys must not stand in for them.
  c.boxDescription = "ObjectName=x ProviderUrl=http://evil.example AccessCode=1 BoxUid=00";
  // The Sender line comes before the BoxId line, so a plain search for "BoxId=" would find 99
  // first instead of 4711.
  c.sender = "Ann BoxId=99";
  std::string text = write(c);
  int64_t error = -1;
  auto rec = readVantoro("", text, error);
  ASSERT_TRUE(rec) << error;
  EXPECT_EQ(rec->boxDescription, c.boxDescription);
  EXPECT_EQ(rec->boxServerId, 4711);
  EXPECT_EQ(rec->hexUid, c.boxUid);
  ASSERT_EQ(openContainerCredentials(*rec, kBoxKey), 0);
  EXPECT_EQ(rec->providerUrl, kProvider);
  // The key's case does not matter, nor does the order of the lines.
  EXPECT_EQ(containerValue("x=1\nboxid= 12 \nBOXNAME=n\n", "BoxId"), "12");
  EXPECT_EQ(containerValue("BoxName=n", "boxname"), "n");
  EXPECT_EQ(containerValue("BoxNameX=n\n", "BoxName"), "");
}

TEST_F(Container, EscapedLineBreakTextComesBackAsALineBreak) {
  // The file holds backslash sequences here, not control characters. \n, \t and \q are decoded,
  // while the unknown \x keeps its backslash; escaping the result gives the same text again.
  std::string text = withLine(write(sampleContent()), "BoxDescription", "a\\nb\\tc\\qd\\xe");
  int64_t error = -1;
  auto rec = readVantoro("", text, error);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->boxDescription, "a\nb\tc\"d\\xe");
  EXPECT_EQ(escapeDescription("a\nb\tc\"d\\xe"), "a\\nb\\tc\\qd\\xe");
}

TEST_F(Container, CarriageReturnsInValuesDoNotChangeTheHash) {
  ContainerContent c = sampleContent();
  // A CR left in a value would be lost when line ends are normalised on reading, and the hash
  // would no longer match. The writer drops it from the description and turns the sender's whole
  // line break into one space.
  c.boxDescription = "line one\r\nline two";
  c.sender = "Ann\r\nExample";
  std::string text = write(c);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  int64_t error = -1;
  std::string crlf;
  for (char ch : text) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  auto rec = readVantoro("", crlf, error);
  ASSERT_TRUE(rec);
  EXPECT_EQ(containerHash(rec->container), containerHash(text));
  EXPECT_EQ(rec->boxDescription, "line one\nline two");
  EXPECT_EQ(rec->sender, "Ann Example");
  EXPECT_EQ(containerValue(text, "Recipient"), "bob@example.org") << "the sender's line break started no new line";
}

TEST_F(Container, OnlyTheFourCipherNamesAreAccepted) {
  struct Case {
    std::string value;
    // Names must match whole and in the same case. Pieces of a name (aes, cbc), a longer name, a
    // trailing blank and two names joined by a space all give 80, so a substring search in the
    // list of allowed names would not do. The ecb names stand without a bar and an IV.
    int64_t code;
  } cases[] = {{"cbc-aes-256|" + kIv, 0},        {"cbc-tf-256|" + kIv, 0},  {"ecb-aes-256", 0},
               {"AESECB", 0},                    {"aes|" + kIv, 80},        {"cbc|" + kIv, 80},
               {"cbc-aes-2567|" + kIv, 80},      {"CBC-AES-256|" + kIv, 80}, {"AESECB ecb-aes-256", 80},
               {"", 80},                         {"ecb-aes-256 |x", 80},    {"rot13|" + kIv, 80}};
  for (const Case& c : cases) {
    std::string name, iv;
    EXPECT_EQ(checkContainerCipher(c.value, name, iv), c.code) << c.value;
  }
  std::string name, iv;
  ASSERT_EQ(checkContainerCipher("cbc-tf-256|" + kIv, name, iv), 0);
  EXPECT_EQ(name, "cbc-tf-256");
  EXPECT_EQ(iv, kIv);
}

TEST_F(Container, WrongCipherIsRefusedBeforeAnythingIsOpened) {
  std::string text = withLine(write(sampleContent()), "Cipher", "cbc-aes-25|" + kIv);
  int64_t error = -1;
  auto rec = readVantoro("", text, error);
  // The cipher is checked only at opening, so the record exists and must still be without
  // credentials after the refusal.
  ASSERT_TRUE(rec) << "reading does not look at the cipher";
  LogCapture log;
  EXPECT_EQ(openContainerCredentials(*rec, kBoxKey), 80);
  EXPECT_TRUE(log.has("CRIT", "Found unsupported cipher for this message. Cipher of file: cbc-aes-25 Allowed: "
                              "AESECB ecb-aes-256 cbc-aes-256 cbc-tf-256"))
      << log.text();
  EXPECT_TRUE(rec->accessCode.empty() && rec->boxKey.empty());
}

TEST_F(Container, TwofishContainerOpens) {
  ContainerContent c = sampleContent();
  std::string text = write(c);
  int64_t ec = 0;
  // The cipher named here applies to all three sealed lines, so each is encrypted again with it.
  // The uids can stay, since they depend on the box id and the plain URL, not on the cipher.
  text = withLine(text, "Cipher", "cbc-tf-256|" + kIv);
  text = withLine(text, "ObjectName", EncryptString("cbc-tf-256", c.objectName, kBoxKey, &ec, kIv));
  text = withLine(text, "ProviderUrl", EncryptString("cbc-tf-256", c.providerUrl, kBoxKey, &ec, kIv));
  text = withLine(text, "AccessCode", EncryptString("cbc-tf-256", c.accessCode, kBoxKey, &ec, kIv));
  ASSERT_EQ(ec, 0);
  int64_t error = -1;
  auto rec = readVantoro("", text, error);
  ASSERT_TRUE(rec);
  ASSERT_EQ(openContainerCredentials(*rec, kBoxKey), 0);
  EXPECT_EQ(rec->objectName, c.objectName);
  EXPECT_EQ(rec->accessCode, c.accessCode);
}

TEST_F(Container, SealedLinesAreCheckedInOrder) {
  const std::string full = write(sampleContent());
  // Empties one sealed line per pass. Even when only AccessCode, the last one, is missing, the
  // other two must not be left opened in the record.
  for (const char* key : {"ObjectName", "ProviderUrl", "AccessCode"}) {
    int64_t error = -1;
    auto rec = readVantoro("", withLine(full, key, ""), error);
    ASSERT_TRUE(rec) << key;
    LogCapture log;
    EXPECT_EQ(openContainerCredentials(*rec, kBoxKey), 59) << key;
    EXPECT_TRUE(log.has("CRIT", std::string(key) + " header is empty")) << log.text();
    EXPECT_TRUE(rec->objectName.empty() && rec->providerUrl.empty() && rec->accessCode.empty());
  }
  int64_t error = -1;
  auto rec = readVantoro("", full, error);
  ASSERT_TRUE(rec);
  std::string otherKey = kBoxKey;
  otherKey[0] = 'F';
  // Only a non-zero code is required, not a particular one; what counts is that neither the key
  // nor the access code is stored.
  EXPECT_NE(openContainerCredentials(*rec, otherKey), 0) << "the wrong key opens nothing";
  EXPECT_TRUE(rec->boxKey.empty() && rec->accessCode.empty());
}

// Opening recomputes the binding between box id, provider URL and both uids. Each case breaks one
// part of it, or keeps it intact and changes only the URL's scheme or host.
TEST_F(Container, TamperedUidOrPlainHttpProviderIsRefused) {
  ContainerContent good = sampleContent();
  struct Case {
    const char* name;
    ContainerContent content;
    int64_t code;
  };
  std::vector<Case> cases;
  cases.push_back({"genuine", good, 0});
  ContainerContent otherBox = good;  // the uid of another box of the provider
  otherBox.boxUid = makeBoxUid(4712, kProvider, BOX_UID_HEX);
  otherBox.boxZUid = makeBoxUid(4712, kProvider, BOX_UID_ZBASE32);
  cases.push_back({"uid of another box", otherBox, 59});
  ContainerContent otherId = good;  // the id changed, the uid kept
  // The uids were made for 4711, so the changed id no longer agrees with them.
  otherId.boxId = 4712;
  cases.push_back({"other box id", otherId, 59});
  ContainerContent otherZ = good;  // only the z-base-32 form changed
  otherZ.boxZUid = makeBoxUid(4712, kProvider, BOX_UID_ZBASE32);
  cases.push_back({"other z uid", otherZ, 59});
  ContainerContent otherProvider = good;  // credentials of another provider
  // The uids still belong to kProvider, so the mismatch shows only once the sealed URL has been
  // decrypted.
  otherProvider.providerUrl = "https://elsewhere.example.org/";
  cases.push_back({"other provider", otherProvider, 59});
  ContainerContent http = good;  // consistent, but not https
  http.providerUrl = "http://provider.example.org/";
  // Remade to fit the http URL, so that the scheme is the only reason left for the refusal. The
  // two cases below do the same for a URL without a host and for an upper-case scheme, which is
  // accepted.
  http.boxUid = makeBoxUid(good.boxId, http.providerUrl, BOX_UID_HEX);
  http.boxZUid = makeBoxUid(good.boxId, http.providerUrl, BOX_UID_ZBASE32);
  cases.push_back({"http", http, 59});
  ContainerContent bare = good;
  bare.providerUrl = "https://";
  bare.boxUid = makeBoxUid(good.boxId, bare.providerUrl, BOX_UID_HEX);
  bare.boxZUid = makeBoxUid(good.boxId, bare.providerUrl, BOX_UID_ZBASE32);
  cases.push_back({"scheme only", bare, 59});
  ContainerContent upper = good;
  upper.providerUrl = "HTTPS://provider.example.org/";
  upper.boxUid = makeBoxUid(good.boxId, upper.providerUrl, BOX_UID_HEX);
  upper.boxZUid = makeBoxUid(good.boxId, upper.providerUrl, BOX_UID_ZBASE32);
  cases.push_back({"upper-case scheme", upper, 0});

  for (const Case& c : cases) {
    int64_t error = -1;
    auto rec = readVantoro("", write(c.content), error);
    // Reading succeeds in every case, because the provider URL is still sealed at that point and
    // cannot be compared.
    ASSERT_TRUE(rec) << c.name;
    EXPECT_EQ(openContainerCredentials(*rec, kBoxKey), c.code) << c.name;
    if (c.code != 0) {
      EXPECT_TRUE(rec->providerUrl.empty() && rec->accessCode.empty()) << c.name;
    }
  }
}

TEST_F(Container, IdentityHashOfTheCertificate) {
  // UserID|PublicKey|KeyLength|KeyType|KeyDate|ProviderID|ProviderName|OwnerType|OwnerName|OwnerOrganisation|AuthLevel|VAT
  const std::string cert = "7|PUB|2048|RSA|2024-01-01|3|Prov|person|Ann|Org|2|DE123";
  int64_t ec = 0;
  // Joins public key, key date, owner name, organisation, owner type and authentication level
  // without separators, in an order that differs from the certificate's: PUB, 2024-01-01, Ann,
  // Org, person, 2.
  EXPECT_EQ(certificateIdentityHash(cert), HashOfString("PUB2024-01-01AnnOrgperson2", "sha-256", &ec, 20));
  // Differs from the certificate above in its user id and its empty last field, and yields no
  // hash. A certificate with too few fields or none at all gives an empty string too.
  EXPECT_EQ(certificateIdentityHash("1|PUB|2048|RSA|2024-01-01|3|Prov|person|Ann|Org|2|"), "");
  EXPECT_EQ(certificateIdentityHash("0|PUB"), "");
  EXPECT_EQ(certificateIdentityHash(""), "");
}

TEST_F(Container, MessageKeyCarriesTheBoxKeyText) {
  const std::string sessionKey = "FEDCBA98765432100123456789ABCDEFFEDCBA98765432100123456789ABCDEF";
  int64_t ec = 0;
  // Encrypts the key's 64 hex characters as text, not the 32 bytes they stand for, so decrypting
  // returns the string ready to use.
  std::string messageKey = EncryptString("ecb-aes-256", kBoxKey, sessionKey, &ec, "");
  ASSERT_EQ(ec, 0);
  int64_t error = -1;
  EXPECT_EQ(boxKeyOfMessageKey(messageKey, sessionKey, error), kBoxKey);
  EXPECT_EQ(error, 0);
  std::string otherKey = sessionKey;
  otherKey[0] = '0';
  std::string wrong = boxKeyOfMessageKey(messageKey, otherKey, error);
  // Decrypting with a wrong session key may fail or give other text; both are accepted as long as
  // the box key does not come out.
  EXPECT_TRUE(wrong.empty() || wrong != kBoxKey);
}

TEST_F(Container, SecretsStayOutOfTheLog) {
  std::string log;
  std::string text;
  std::string otherKey = kBoxKey;
  otherKey[1] = 'F';
  {
    // The scope ends the capture before the search, so the text is copied out first. It covers a
    // successful opening and one with the wrong key, since error messages could reveal values too.
    vt::LogCapture capture;
    text = write(sampleContent());
    int64_t error = -1;
    auto rec = readVantoro("", text, error);
    ASSERT_TRUE(rec);
    ASSERT_EQ(openContainerCredentials(*rec, kBoxKey), 0);
    auto again = readVantoro("", text, error);
    (void)openContainerCredentials(*again, otherKey);
    log = capture.text();
  }
  // Without this check an empty log would pass the search below.
  EXPECT_NE(log.find("Successfully read box invitation"), std::string::npos) << "the log was written";
  // The sealed form of the access code and the container hash must stay out of the log as well,
  // not only the plain secrets.
  for (const std::string& secret : {kBoxKey, otherKey, std::string("A1B2C3D4E5F6"), containerValue(text, "AccessCode"),
                                    containerHash(text)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
