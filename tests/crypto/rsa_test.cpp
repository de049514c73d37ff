// RSA through the crypto binding, checked against libcrypto in the test; and the big-number exponentiation.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/randomhex.h"
#include "crypto/rsa.h"

namespace {

// Signs, verifies and encrypts through the binding and lets libcrypto do the opposite half, so a
// mistake made alike in both directions of the binding cannot hide. libcrypto also generates the
// key pairs, once for the suite, and they are exported as DER in hex, the form the binding reads.
// RSAVerify answers a valid signature with empty text, and on failure the wrappers put the error
// text into their result. The last test compares GetRemainderFromGEM with BN_mod_exp on random
// operands.
std::string hexOf(const unsigned char* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// Reads two digits at a time and drops a single one left at the end: "3A7" gives the one byte 3A.
// std::stoi throws if a pair does not start with a hex digit.
std::vector<unsigned char> bytesOf(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct KeyPair {
  // The shared pointer carries EVP_PKEY_free as its deleter, so a KeyPair can be copied and the
  // key is freed once.
  std::shared_ptr<EVP_PKEY> key;
  std::string publicHex;   // DER SubjectPublicKeyInfo
  std::string privateHex;  // DER PKCS#8
};

// The i2d functions allocate the output themselves when handed a null pointer, and the caller
// frees it. The pointer must therefore be null again before the second export, or that call would
// write into the freed buffer.
KeyPair makeKeyPair(unsigned bits) {
  KeyPair kp;
  kp.key.reset(EVP_RSA_gen(bits), EVP_PKEY_free);
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(kp.key.get(), &der);
  kp.publicHex = hexOf(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(kp.key.get());
  der = nullptr;
  n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  kp.privateHex = hexOf(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return kp;
}

class Rsa : public ::testing::Test {
 protected:
  // Generating RSA keys is slow, so both pairs serve the whole suite. Their sizes differ so that
  // lengths can be checked against more than one modulus.
  static void SetUpTestSuite() {
    pair1 = new KeyPair(makeKeyPair(2048));
    pair2 = new KeyPair(makeKeyPair(1024));
  }
  static void TearDownTestSuite() {
    delete pair1;
    delete pair2;
  }
  void SetUp() override { ASSERT_EQ(InitCryptoDLL(), 1); }
  static KeyPair* pair1;
  static KeyPair* pair2;
};
KeyPair* Rsa::pair1 = nullptr;
KeyPair* Rsa::pair2 = nullptr;

TEST_F(Rsa, SignatureVerifiesAndAChangedDigitIsRefused) {
  for (KeyPair* kp : {pair1, pair2}) {
    const std::string message = HashOfString("login data", "sha-256");
    int64_t err = -1;
    const std::string sig = RSASign(message, kp->privateHex, &err);
    ASSERT_EQ(err, 0) << sig;
    // A signature is as long as the modulus: 2048 bits are 256 bytes or 512 digits.
    EXPECT_EQ(sig.size(), static_cast<size_t>(EVP_PKEY_get_size(kp->key.get())) * 2);
    EXPECT_EQ(RSAVerify(message, sig, kp->publicHex, &err), "");
    EXPECT_EQ(err, 0);

    std::string changed = sig;
    // Chosen so that the digit really changes whatever it was: an A becomes B, anything else
    // becomes A.
    changed[10] = changed[10] == 'A' ? 'B' : 'A';
    EXPECT_NE(RSAVerify(message, changed, kp->publicHex, &err), "");
    EXPECT_NE(err, 0);
    EXPECT_NE(RSAVerify(message + "0", sig, kp->publicHex, &err), "") << "another message";
    EXPECT_NE(err, 0);
  }
  int64_t err = 0;
  const std::string sig = RSASign("m", pair1->privateHex, &err);
  // The second key also has a smaller modulus, so a 256-byte signature meets a key that works with
  // 128 bytes.
  EXPECT_NE(RSAVerify("m", sig, pair2->publicHex, &err), "") << "another key";
  EXPECT_NE(err, 0);
}

TEST_F(Rsa, SignatureIsPkcs1Sha256OverTheMessageText) {
  // Looks like hex, but signing covers the four characters and not the two bytes they could name.
  // RSAEncrypt differs: it decodes its message first.
  const std::string message = "3A7F";
  int64_t err = -1;
  const std::string sig = RSASign(message, pair1->privateHex, &err);
  ASSERT_EQ(err, 0);
  std::vector<unsigned char> raw = bytesOf(sig);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No padding is set because libcrypto uses PKCS#1 v1.5 for RSA keys by default.
  ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pair1->key.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(md.get(), raw.data(), raw.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()),
            1);
}

TEST_F(Rsa, EncryptedMessageDecryptsWithTheMatchingPrivateKey) {
  const std::string boxKey = GenerateRandomHEX(256);
  int64_t err = -1;
  const std::string cipher = RSAEncrypt(boxKey, pair1->publicHex, &err);
  ASSERT_EQ(err, 0) << cipher;
  EXPECT_NE(cipher, RSAEncrypt(boxKey, pair1->publicHex, &err)) << "PKCS#1 v1.5 padding is random";

  std::vector<unsigned char> raw = bytesOf(cipher);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pair1->key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  std::vector<unsigned char> plain(512);
  // Goes in as the room available and comes back as the real length, which is why only that many
  // bytes are compared.
  size_t plainLen = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), plain.data(), &plainLen, raw.data(), raw.size()), 1);
  EXPECT_EQ(hexOf(plain.data(), plainLen), boxKey) << "the bytes that the hex message encodes";
}

TEST_F(Rsa, BrokenKeysAndMessagesFailWithTheLibraryText) {
  // Each case fails for one reason. In the last, 240 digits are 120 bytes, while PKCS#1 v1.5 takes
  // 11 bytes of the 128 in a 1024-bit modulus and leaves 117.
  struct Case {
    const char* what;
    std::string messageHex, keyHex;
  } cases[] = {
      {"key not hex", "00", "XYZ"},
      {"key not DER", "00", "0102030405"},
      {"private key given as public", "00", pair2->privateHex},
      {"message not hex", "0G", pair2->publicHex},
      {"message too long for the key", std::string(2 * 120, 'A'), pair2->publicHex},
  };
  for (const Case& c : cases) {
    int64_t err = 0;
    const std::string text = RSAEncrypt(c.messageHex, c.keyHex, &err);
    EXPECT_NE(err, 0) << c.what;
    EXPECT_FALSE(text.empty()) << c.what;
  }
  int64_t err = 0;
  EXPECT_FALSE(RSASign("m", pair2->publicHex, &err).empty());
  EXPECT_NE(err, 0) << "a public key cannot sign";
}

TEST(BigNumbers, ExponentiationMatchesLibcryptoOnKeyExchangeSizes) {
  ASSERT_EQ(InitCryptoDLL(), 1);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  for (int round = 0; round < 4; ++round) {
    const std::string base = GenerateRandomHEX(2048), exp = GenerateRandomHEX(1536);
    std::string mod = GenerateRandomHEX(2048);
    mod.back() = 'F';  // odd, as a prime modulus is
    // BN_hex2bn allocates a number when its pointer is null, so all three start null and are freed
    // at the end of the round.
    BIGNUM *b = nullptr, *e = nullptr, *m = nullptr;
    BN_hex2bn(&b, base.c_str());
    BN_hex2bn(&e, exp.c_str());
    BN_hex2bn(&m, mod.c_str());
    BIGNUM* r = BN_new();
    ASSERT_EQ(BN_mod_exp(r, b, e, m, ctx.get()), 1);
    char* hex = BN_bn2hex(r);
    std::string expect = hex;
    OPENSSL_free(hex);
    // BN_bn2hex writes whole bytes, so a result may begin with a zero: "0A3F" becomes "A3F". If
    // there are only zeros the search finds nothing, and the limit of size minus one keeps a
    // single "0".
    expect.erase(0, std::min(expect.find_first_not_of('0'), expect.size() - 1));
    int64_t err = -1;
    EXPECT_EQ(GetRemainderFromGEM(base, exp, mod, &err), expect) << "upper-case hex without leading zeros";
    EXPECT_EQ(err, 0);
    BN_free(b);
    BN_free(e);
    BN_free(m);
    BN_free(r);
  }
}

}  // namespace
