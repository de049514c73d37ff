// Known answers, the size-query protocol and the text/byte wrappers of the crypto binding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/randomhex.h"
#include "crypto/recode.h"
#include "crypto/rsa.h"
#include "support/casename.h"
#include "support/testsupport.h"

namespace {

// Runs the crypto binding against published digests and cipher blocks, then checks its error
// codes, its recoding between hex and z-base-32, and the function table behind the wrappers. The
// fixture's SetUp requires InitCryptoDLL to answer 1 before a test body touches the library,
// either through the std::string wrappers or through api(). The wrappers hand back a value and
// report through an error number, while the table calls fill a caller's buffer and answer
// CRYPTO_SIZE until it is large enough. A running hash lives from its init to the finish that
// delivers the digest, so the order of those calls matters.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Writes the high nibble first and in upper case, so the result can be compared as plain text with
// the hex of the binding. The unsigned loop variable matters for bytes from 0x80 up: 0xC3 gives
// indexes 12 and 3, where a signed char could index before the table.
std::string hexOf(const std::string& bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

class Kelvox : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so api() is not
  // dereferenced after a failed load.
  void SetUp() override { ASSERT_EQ(InitCryptoDLL(), 1) << "libkelvox.so must lie beside the test program"; }
  const KelvoxApi& api() { return *kelvoxApi(); }
};

// ---- digests (FIPS 180 examples) ----

struct DigestCase {
  const char* alg;
  // A std::string rather than a literal pointer, because two SHA cases hold a million generated
  // bytes.
  std::string message;
  const char* digest;
};

// Kelvox already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DigestKat : public Kelvox, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(DigestKat, StringMemoryFileAndRunningHashAgree) {
  const DigestCase& c = GetParam();
  // Starts at a value that is not success, so the check for 0 proves that the call wrote it.
  int64_t err = -1;
  EXPECT_EQ(HashOfString(c.message, c.alg, &err, ENC_HEX), c.digest);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(HashOfString(c.message, upper(c.alg), &err, ENC_HEX), c.digest) << "names match without case";
  EXPECT_EQ(HashOfMemory(c.message.data(), static_cast<int64_t>(c.message.size()), c.alg, &err, ENC_HEX), c.digest);
  EXPECT_EQ(HashOfUtf8String(c.alg, c.message), c.digest);

  // Each case runs in its own process, possibly at the same time as the others.
  vt::TempDir dir("kat");
  const std::string path = dir / "digest.bin";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // For the empty message this writes nothing, and HashOfFile is then tested on a file of zero
  // length.
  fwrite(c.message.data(), 1, c.message.size(), f);
  fclose(f);
  EXPECT_EQ(HashOfFile(path, c.alg, &err, ENC_HEX), c.digest);
  EXPECT_EQ(err, 0);

  // The running hash fed in uneven pieces.
  int64_t h = HashInit(c.alg, &err);
  // HashInit reports failure as handle 0, and the test must stop here rather than feed updates to
  // it.
  ASSERT_NE(h, 0);
  // The piece sizes grow as 1, 4, 13, 40, 121 and so on, and the last is cut to what remains: the
  // 56-byte message goes in as 1, 4, 13 and 38. Long messages thus cross the 64-byte SHA blocks at
  // uneven places. An empty message skips the loop and is finished without an update.
  size_t pos = 0, step = 1;
  while (pos < c.message.size()) {
    size_t n = std::min(step, c.message.size() - pos);
    ASSERT_EQ(HashUpdate(h, c.message.data() + pos, static_cast<int64_t>(n)), 0);
    pos += n;
    step = step * 3 + 1;
  }
  EXPECT_EQ(HashFinish(h, &err, ENC_HEX), c.digest);
  EXPECT_EQ(err, 0);
  remove(path.c_str());
}

// The 56-byte message is an edge of SHA padding: with the marker byte and the 8-byte length it
// needs 65 bytes, one more than a block, so a second block is processed. Taking substr(0, 8) for
// the test name is valid for the empty message too.
INSTANTIATE_TEST_SUITE_P(
    Fips180, DigestKat,
    ::testing::Values(
        DigestCase{"sha-1", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        DigestCase{"sha-1", "", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        DigestCase{"sha-1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
        DigestCase{"sha-1", std::string(1000000, 'a'), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
        DigestCase{"sha-256", "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        DigestCase{"sha-256", "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        DigestCase{"sha-256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
        DigestCase{"sha-256", std::string(1000000, 'a'),
                   "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"}),
    [](const auto& info) { return vt::caseName(info.index, std::string(info.param.alg) + " " + info.param.message.substr(0, 8)); });

// Each z-base-32 character carries 5 bits, so the 160 bits of a SHA-1 digest fill exactly 32
// characters and nothing is padded. That is why the way back to hex restores the digest without a
// remainder.
TEST_F(Kelvox, ZBase32OfASha1DigestIs32Characters) {
  int64_t err = -1;
  const std::string z = HashOfString("abc", "sha-1", &err, ENC_ZBASE32);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(z, "igcuhp18y4ysiqt6riazowgnp1qpbsr7");
  EXPECT_EQ(hexToZBase32("A9993E364706816ABA3E25717850C26C9CD0D89D", &err), z);
  EXPECT_EQ(hexToZBase32("a9993e364706816aba3e25717850c26c9cd0d89d", &err), z) << "lower-case hex is read too";
  EXPECT_EQ(ccRecodeString(z, ENC_ZBASE32, ENC_HEX, &err), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

// FF shows the rule: its bits split into 11111 and 111, the second group is filled up to 11100,
// and values 31 and 28 are written as "9h". Seven bytes are 56 bits and so need twelve characters,
// the last four bits being padding.
TEST_F(Kelvox, ZBase32ShortInputsPadTheLastGroupWithZeroBits) {
  struct Case {
    const char* hex;
    const char* z;
  } cases[] = {{"F0BFC7", "6n9hq"}, {"00", "yy"}, {"FF", "9h"}, {"00010203040506", "yyyoryarywdy"}};
  for (const Case& c : cases) {
    int64_t err = -1;
    EXPECT_EQ(hexToZBase32(c.hex, &err), c.z) << c.hex;
    EXPECT_EQ(err, 0);
  }
}

TEST_F(Kelvox, RecodeRefusesBrokenInputAndLeavesErrorAloneForEmptyText) {
  int64_t err = 12345;
  // Empty text returns before the error number is touched, so a caller who reads it afterwards
  // sees whatever was there before the call.
  EXPECT_EQ(ccRecodeString("", ENC_HEX, ENC_ZBASE32, &err), "");
  EXPECT_EQ(err, 12345);
  EXPECT_EQ(hexToZBase32("ABC", &err), "");  // odd digit count
  EXPECT_EQ(err, CRYPTO_INVALID);
  EXPECT_EQ(hexToZBase32("ZZ", &err), "");
  EXPECT_NE(err, 0);
}

// ---- block ciphers ----

constexpr const char* kAesKey = "603C3641AA3D06DA6625C0F4F4199C3500EF3A15E1B36502FEE4E691B971EB5E";
// Four 16-byte blocks, which lets the CBC case check the chaining from block to block and not just
// the first one.
constexpr const char* kSp80038aPlain =
    "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51"
    "30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710";

struct CipherCase {
  const char* name;
  const char* alg;
  const char* key;
  const char* iv;
  // Hex is only the carrier: the bytes it names are what gets ciphered, so 32 digits are one
  // block.
  const char* plainHex;
  const char* cipherHex;  // the leading blocks; PKCS#7 adds one block more
};

class CipherKat : public Kelvox, public ::testing::WithParamInterface<CipherCase> {};

// The plaintexts are whole blocks, so PKCS#7 appends a full block of its own: 128 hex digits in
// give 160 out. The published vectors do not cover that last block, hence only the leading part is
// compared, and the decryption must then remove the padding again.
TEST_P(CipherKat, EncryptsToTheVectorAndBack) {
  const CipherCase& c = GetParam();
  const std::string plain = c.plainHex, expect = c.cipherHex;
  int64_t err = -1;
  const std::string cipher = CipherUtf8String(1, c.alg, plain, c.key, &err, c.iv);
  ASSERT_EQ(err, 0);
  ASSERT_EQ(cipher.size(), expect.size() + 32) << "one block of padding";
  EXPECT_EQ(cipher.substr(0, expect.size()), expect);
  EXPECT_EQ(DecryptUtf8String(c.alg, cipher, c.key, &err, c.iv), plain);
  EXPECT_EQ(err, 0);
}

// Both names of AES in ECB mode must lead to the same blocks. The key of the chained Twofish case
// ends in the ciphertext of the zero-key case. The case names double as test names, in which
// GoogleTest accepts no hyphens, so they are kept apart from the algorithm names.
INSTANTIATE_TEST_SUITE_P(
    Published, CipherKat,
    ::testing::Values(
        CipherCase{"AesEcbSp80038a", "ecb-aes-256", kAesKey, "", kSp80038aPlain,
                   "F3EED1BDB5D2A03C064B5A7E3DB181F8591CCB10D410ED26DC5BA74A31362870"
                   "B6ED21B99CA6F4F9F153E7B1BEAFED1D23304B7A39F9F3FF067D8D8F9E24ECC7"},
        CipherCase{"AesEcbOlderName", "AESECB", kAesKey, "", kSp80038aPlain,
                   "F3EED1BDB5D2A03C064B5A7E3DB181F8591CCB10D410ED26DC5BA74A31362870"
                   "B6ED21B99CA6F4F9F153E7B1BEAFED1D23304B7A39F9F3FF067D8D8F9E24ECC7"},
        CipherCase{"AesCbcSp80038a", "cbc-aes-256", kAesKey, "00CF3BA3E3CC6CC2887CA4115725F521", kSp80038aPlain,
                   "F58C4C04D6E5F1BA779EABFB5F7BFBD69CFC4E967EDB808D679F777BC6702C7D"
                   "39F23369A9D9BACFA530E26304231461B2EB05E2C39BE9FCDA6C19078C6A9D1B"},
        CipherCase{"TwofishEcbZeroKey", "ecb-tf-256",
                   "0000000000000000000000000000000000000000000000000000000000000000", "",
                   "00000000000000000000000000000000", "57FF739D4DC92C1BD7FC01700CC8216F"},
        CipherCase{"TwofishEcbChained", "ecb-tf-256",
                   "D43BB7556EA32E46F2A282B7D45B4E0D57FF739D4DC92C1BD7FC01700CC8216F", "",
                   "90AFE91BB288544F2C32DC239B2635E6", "6CB4561C40BF0A9705931CB6D408E7FA"},
        // With a zero IV the first CBC block is the ECB block of the same plaintext.
        CipherCase{"TwofishCbcZeroIv", "cbc-tf-256",
                   "D43BB7556EA32E46F2A282B7D45B4E0D57FF739D4DC92C1BD7FC01700CC8216F",
                   "00000000000000000000000000000000", "90AFE91BB288544F2C32DC239B2635E6",
                   "6CB4561C40BF0A9705931CB6D408E7FA"}),
    [](const ::testing::TestParamInfo<CipherCase>& i) { return std::string(i.param.name); });

// EncryptString takes the text itself and CipherUtf8String takes hex that names the same bytes, so
// hexOf stands between the two. The texts cover a short block, exactly 16 bytes, where a whole
// block of padding is added, and multi-byte UTF-8.
TEST_F(Kelvox, PadSchemeOneTextsAndBytesInterchange) {
  const std::string key = GenerateRandomHEX(256);
  const std::string iv = GenerateRandomHEX(128);
  for (const char* alg : {"ecb-aes-256", "cbc-aes-256", "ecb-tf-256", "cbc-tf-256"}) {
    // rfind with position 0 is a starts-with test; only the CBC modes are given the IV.
    const std::string ivFor = std::string(alg).rfind("cbc", 0) == 0 ? iv : "";
    for (const std::string& text : {std::string("x"), std::string("exactly sixteen!"), std::string("Grüße, 箱 & more")}) {
      int64_t err = -1;
      // String call in, byte call out ...
      const std::string c1 = EncryptString(alg, text, key, &err, ivFor);
      ASSERT_EQ(err, 0) << alg;
      EXPECT_EQ(DecryptUtf8String(alg, c1, key, &err, ivFor), hexOf(text)) << alg;
      // ... and the other way round.
      const std::string c2 = CipherUtf8String(1, alg, hexOf(text), key, &err, ivFor);
      ASSERT_EQ(err, 0);
      EXPECT_EQ(c2, c1) << "same key, IV and padding give the same ciphertext";
      EXPECT_EQ(DecryptString(alg, c2, key, &err, ivFor), text);
      EXPECT_EQ(err, 0);
    }
  }
}

// The plaintext is itself a key in hex. It comes back equal only because GenerateRandomHEX writes
// upper case, as the decrypting twin does.
TEST_F(Kelvox, HexTextOf64DigitsRoundTripsThroughTheUtf8Twins) {
  const std::string key = GenerateRandomHEX(256);
  const std::string boxKey = GenerateRandomHEX(256);
  int64_t err = -1;
  const std::string c = CipherUtf8String(1, "ecb-aes-256", boxKey, key, &err, "");
  ASSERT_EQ(err, 0);
  EXPECT_EQ(DecryptUtf8String("ecb-aes-256", c, key, &err, ""), boxKey);
}

TEST_F(Kelvox, EmptySourceGivesEmptyTextWithoutALibraryCall) {
  int64_t err = -1;
  // A key that the library would refuse shows that it was never asked.
  EXPECT_EQ(EncryptString("cbc-aes-256", "", "not-a-key", &err, "bad"), "");
  EXPECT_EQ(err, 0);
  // Set back so that the next check proves that DecryptString writes 0 itself; unlike
  // ccRecodeString, these wrappers do set the error number for empty text.
  err = -1;
  EXPECT_EQ(DecryptString("cbc-aes-256", "", "not-a-key", &err, "bad"), "");
  EXPECT_EQ(err, 0);
}

TEST_F(Kelvox, WrongKeyOrBrokenParametersFailWithACode) {
  const std::string key = GenerateRandomHEX(256);
  int64_t err = 0;
  const std::string c = EncryptString("cbc-aes-256", "secret name.txt", key, &err, GenerateRandomHEX(128));
  ASSERT_EQ(err, 0);
  // Each case breaks one parameter and keeps the others usable. The input must not be empty, since
  // an empty source returns before key and cipher are looked at.
  struct Case {
    const char* what;
    std::string alg, key, iv, input;
  } cases[] = {
      {"short key", "ecb-aes-256", "ABCD", "", "hello"},
      {"unknown cipher", "ecb-des-56", key, "", "hello"},
      {"cbc without IV", "cbc-aes-256", key, "", "hello"},
      {"IV not hex", "cbc-aes-256", key, std::string(32, 'G'), "hello"},
  };
  for (const Case& k : cases) {
    err = 0;
    EXPECT_EQ(EncryptString(k.alg, k.input, k.key, &err, k.iv), "") << k.what;
    EXPECT_EQ(err, CRYPTO_INVALID) << k.what;
    EXPECT_FALSE(getCryptoError().empty()) << k.what;
  }
  // Decryption under another key: the pad check fails (or, rarely, the text differs).
  err = 0;
  // With a wrong key the last byte is as good as random. If it happens to be 01 the padding looks
  // valid and the call succeeds with garbage, so the check accepts either an error or a different
  // text.
  const std::string wrong = DecryptString("cbc-aes-256", c, GenerateRandomHEX(256), &err, GenerateRandomHEX(128));
  EXPECT_TRUE(err != 0 || wrong != "secret name.txt");
  err = 0;
  EXPECT_EQ(DecryptString("ecb-aes-256", "ABCDEF", key, &err), "");  // not whole blocks
  EXPECT_NE(err, 0);
}

TEST_F(Kelvox, CipherBytesHandsOutTheAnnouncedBlock) {
  const std::string key = GenerateRandomHEX(256);
  std::string out;
  int64_t len = 0;
  // 34 digits are 17 bytes, one more than a block; padded to 32 bytes they come out as 64 digits.
  const std::string plain = "00112233445566778899AABBCCDDEEFF00";
  ASSERT_EQ(kelvox_CipherBytes(1, "ecb-aes-256", plain.data(), static_cast<int64_t>(plain.size()), key, &out, &len, "",
                               1, ENC_HEX),
            0);
  // The length covers the whole block handed out, so the text in it is measured through textOf.
  EXPECT_EQ(len, static_cast<int64_t>(out.size()));
  EXPECT_EQ(textOf(out).size(), 64u) << "17 bytes pad to two blocks";
  // z-base-32 works on the byte calls as well.
  std::string z;
  // Four characters are 20 bits, which hold two whole zero bytes and four spare bits. Those two
  // bytes need four characters again, so the round trip ends in the same text.
  ASSERT_EQ(kelvox_CipherBytes(1, "ecb-aes-256", "yyyy", 4, key, &z, &len, "", 1, ENC_ZBASE32), 0);
  std::string back;
  const std::string zText = textOf(z);
  ASSERT_EQ(kelvox_CipherBytes(0, "ecb-aes-256", zText.data(), static_cast<int64_t>(zText.size()), key, &back, &len,
                               "", 1, ENC_ZBASE32),
            0);
  EXPECT_EQ(textOf(back), "yyyy");
  // A failure writes nothing.
  std::string untouched = "keep";
  int64_t untouchedLen = 7;
  // A single hex digit is not a whole byte, so the call is refused.
  EXPECT_EQ(kelvox_CipherBytes(1, "ecb-aes-256", "0", 1, key, &untouched, &untouchedLen, "", 1, ENC_HEX),
            CRYPTO_INVALID);
  EXPECT_EQ(untouched, "keep");
  EXPECT_EQ(untouchedLen, 7);
}

// ---- the size-query protocol of the library itself ----

TEST_F(Kelvox, SizeQueryAnnouncesTheSizeAndTheFillingCallAnswersZero) {
  const std::string key = GenerateRandomHEX(256);
  // Asks with a null buffer, then with one byte too few, then with the announced size. The short
  // call must write the needed size back, so a caller can allocate and retry. An ASSERT in here
  // leaves only the lambda, and the remaining calls are still checked.
  auto check = [](const char* what, auto call) {
    int64_t len = 0;
    EXPECT_EQ(call(nullptr, &len), CRYPTO_SIZE) << what;
    ASSERT_GT(len, 0) << what;
    std::vector<char> buf(static_cast<size_t>(len));
    int64_t small = len - 1;
    EXPECT_EQ(call(buf.data(), &small), CRYPTO_SIZE) << what << ": one byte short";
    EXPECT_EQ(small, len) << what;
    int64_t have = len;
    EXPECT_EQ(call(buf.data(), &have), 0) << what;
    // The announced size is an upper bound: the filling call may report less, but not more.
    EXPECT_LE(have, len) << what;
  };
  check("string hash", [&](char* o, int64_t* l) { return api().ccStringHash("abc", "sha-1", 20, o, l); });
  check("memory hash", [&](char* o, int64_t* l) { return api().ccMemoryHash("abc", 3, "sha-256", 21, o, l); });
  check("encrypt string",
        [&](char* o, int64_t* l) { return api().ccEncryptString("ecb-aes-256", "abc", key.c_str(), o, l, 1, ""); });
  check("random", [&](char* o, int64_t* l) { return api().ccGenerateRandom(16, 20, o, l); });
  check("encode", [&](char* o, int64_t* l) { return api().ccEncodeBytes("abc", 3, 21, o, l); });
  check("gem", [&](char* o, int64_t* l) { return api().ccGetRemainderFromGEM("3h", "2h", "5h", o, l); });
}

TEST_F(Kelvox, AHashHandleSurvivesItsSizeQuery) {
  int64_t h = 0;
  ASSERT_EQ(api().ccHashInit("sha-1", &h), 0);
  ASSERT_EQ(api().ccHashUpdate(h, "ab", 2), 0);
  int64_t len = 0;
  ASSERT_EQ(api().ccHashFinish(h, 20, nullptr, &len), CRYPTO_SIZE);
  // 40 hex digits and the terminating zero.
  EXPECT_EQ(len, 41);
  // Adding "c" after the query must still lead to the digest of "abc", which shows that asking for
  // the size neither closed the hash nor changed its state.
  ASSERT_EQ(api().ccHashUpdate(h, "c", 1), 0) << "the running hash is still there";
  std::vector<char> buf(static_cast<size_t>(len));
  ASSERT_EQ(api().ccHashFinish(h, 20, buf.data(), &len), 0);
  EXPECT_STREQ(buf.data(), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(api().ccHashUpdate(h, "x", 1), CRYPTO_INVALID) << "the filling call ended the hash";
}

TEST_F(Kelvox, TheLastErrorTextBelongsToTheCallingThread) {
  // The unknown name is refused even though there is nowhere to write a result or a size.
  EXPECT_EQ(api().ccStringHash("abc", "md-5", 20, nullptr, nullptr), CRYPTO_INVALID);
  const std::string mine = getCryptoError();
  EXPECT_NE(mine.find("md-5"), std::string::npos);
  // Tells a thread that read an empty text from one that never stored anything.
  std::string other = "unset";
  std::thread t([&] { other = getCryptoError(); });
  // The join also makes the other thread's write to the string visible here, so it must come
  // before the comparison.
  t.join();
  EXPECT_EQ(other, "");
  EXPECT_EQ(getCryptoError(), mine);
}

// ---- random numbers ----

TEST_F(Kelvox, RandomHexSizesAndRefusals) {
  int64_t err = -1;
  // Zero bits is a valid request with an empty result, whereas 12 bits, a byte and a half, is an
  // error; only the error number tells the two apart.
  EXPECT_EQ(GenerateRandomHEX(0, &err), "");
  EXPECT_EQ(err, 0);
  EXPECT_EQ(GenerateRandomHEX(12, &err), "");
  EXPECT_EQ(err, CRYPTO_INVALID);
  for (int64_t bits : {64, 128, 256, 1536, 16384}) {
    const std::string a = GenerateRandomHEX(bits, &err);
    EXPECT_EQ(err, 0);
    // Four bits per digit: 256 bits give 64 digits.
    EXPECT_EQ(static_cast<int64_t>(a.size()), bits / 4);
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(a, GenerateRandomHEX(bits, &err));
  }
  std::string block;
  int64_t len = 0;
  // This call counts bytes where GenerateRandomHEX counts bits. 2048 bytes make 4096 digits and a
  // terminating zero, and one byte more is refused.
  EXPECT_EQ(ccGenerateRandom(2048, ENC_HEX, &block, &len), 0);
  EXPECT_EQ(len, 4097);
  EXPECT_EQ(ccGenerateRandom(2049, ENC_HEX, &block, &len), CRYPTO_INVALID);
  EXPECT_EQ(ccGenerateRandom(-1, ENC_HEX, &block, &len), CRYPTO_INVALID);
}

// ---- modular exponentiation ----

TEST_F(Kelvox, ModularExponentiation) {
  int64_t err = -1;
  EXPECT_EQ(GetRemainderFromGEM("3", "2", "5", &err), "4");
  EXPECT_EQ(err, 0);
  EXPECT_EQ(GetRemainderFromGEM("2", "A", "3E8", &err), "18");  // 1024 mod 1000 = 24
  // An exponent of zero gives 1, not an error; a modulus of zero is the refused case.
  EXPECT_EQ(GetRemainderFromGEM("5", "0", "7", &err), "1");
  GetRemainderFromGEM("3", "2", "0", &err);
  EXPECT_EQ(err, CRYPTO_INVALID);
  GetRemainderFromGEM("3", "2", "XYZ", &err);
  EXPECT_EQ(err, CRYPTO_INVALID);
}

}  // namespace
