// RSA (DER keys, PKCS#1 v1.5), modular exponentiation and random bytes, all on OpenSSL.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "kelvox_internal.h"

namespace kx {
namespace {

// The deleters below let every early return in the entry points release what OpenSSL allocated,
// with no cleanup path of its own.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
// Zeroes the digits before freeing them. The secret exponent and the result of the exponentiation
// need this; the base and the modulus get it too.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

// The failure text of the underlying library, with its queue emptied so that
// nothing stale is left for the next call on this thread.
std::string sslFailure(const std::string& what) {
  // Takes the newest entry and leaves it queued until the clear below. With an empty queue the
  // text is just `what`.
  unsigned long e = ERR_peek_last_error();
  std::string text = what;
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += " (";
    text += buf;
    text += ")";
  }
  ERR_clear_error();
  return text;
}

// Wipes on every way out of the scope, but only the block the vector holds at that moment. A
// vector that grows frees its old block unwiped, so give it its full size before secrets go in.
struct SecretBytes {
  std::vector<uint8_t> v;
  ~SecretBytes() { wipe(v.data(), v.size()); }
};

// Public keys: hex of DER SubjectPublicKeyInfo.
int64_t readPublicKey(std::string_view hex, Pkey* key) {
  std::vector<uint8_t> der;
  if (hex.empty() || !decodeHex(hex, &der)) return fail(KX_INVALID, "the public key is not hex");
  // The d2i call moves the pointer it is given past what it parsed, so it gets this separate
  // variable and `der` keeps its start.
  const unsigned char* p = der.data();
  key->reset(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!*key) return fail(KX_INVALID, sslFailure("the public key is not a DER SubjectPublicKeyInfo"));
  // d2i_PUBKEY loads other algorithms as well, such as elliptic curve keys. Refusing them here
  // means the callers can set RSA padding and take the key size as the modulus length.
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) return fail(KX_INVALID, "the public key is not RSA");
  return KX_OK;
}

// Private keys: hex of DER PKCS#8.
int64_t readPrivateKey(std::string_view hex, Pkey* key) {
  SecretBytes der;
  if (hex.empty() || !decodeHex(hex, &der.v)) return fail(KX_INVALID, "the private key is not hex");
  const unsigned char* p = der.v.data();
  // This call works out the key format itself, so a bare PKCS#1 RSAPrivateKey loads as well as
  // PKCS#8. The key object holds its own copy of the numbers; `der` is wiped on return.
  key->reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.v.size())));
  if (!*key) return fail(KX_INVALID, sslFailure("the private key is not a DER PKCS#8 key"));
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_RSA) return fail(KX_INVALID, "the private key is not RSA");
  return KX_OK;
}

// Two digits per byte plus the NUL: a 256-byte result needs 513.
int64_t hexNeed(size_t bytes) { return static_cast<int64_t>(2 * bytes + 1); }

// A number written in hex with the trailing mark "h".
int64_t readNumber(std::string_view text, const char* what, Bn* out) {
  // Two characters are the least that can work, one digit and the mark: "h" alone is refused, "0h"
  // is zero.
  if (text.size() < 2 || (text.back() != 'h' && text.back() != 'H'))
    return fail(KX_INVALID, std::string(what) + " is not a hex number ending in \"h\"");
  const std::string digits(text.substr(0, text.size() - 1));
  // BN_hex2bn would take a leading minus sign and stop quietly at the first character that is no
  // digit. This check rules out both, so no negative number gets through.
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c)))
      return fail(KX_INVALID, std::string(what) + " holds a character that is no hex digit");
  }
  BIGNUM* bn = nullptr;
  // The return value is the number of characters read, 0 on failure, so only a full read passes:
  // "1Fh" must give 2.
  if (BN_hex2bn(&bn, digits.c_str()) != static_cast<int>(digits.size())) {
    BN_free(bn);
    return fail(KX_INVALID, sslFailure(std::string(what) + " cannot be read"));
  }
  out->reset(bn);
  return KX_OK;
}

}  // namespace
}  // namespace kx

using namespace kx;

// The message comes as hex, unlike in ccRSASign and ccRSAVerify, which take plain text. The key is
// read even for a size query, because the answer depends on the modulus length.
extern "C" int64_t ccRSAEncrypt(const char* messageHex, const char* publicKeyHex, char* out, int64_t* outLen) {
  clearError();
  Pkey key;
  int64_t rc = readPublicKey(arg(publicKeyHex), &key);
  if (rc) return rc;
  const std::string_view msgHex = arg(messageHex);
  size_t msgBytes = 0;
  // Looks at the number of digits only. A character that is no hex digit therefore passes a size
  // query and is refused by decodeHex once a buffer is given.
  if (!decodedSize(KX_ENC_HEX, msgHex.size(), &msgBytes)) return fail(KX_INVALID, "the message is not hex");
  const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  // PKCS#1 v1.5 padding takes at least 11 bytes of the block: a 2048-bit key has 256 bytes, so 245
  // is the longest message.
  if (msgBytes + 11 > size)
    return fail(KX_INVALID, "the message of " + std::to_string(msgBytes) + " bytes is too long for a " +
                                std::to_string(size * 8) + "-bit key");
  rc = checkOut(out, outLen, hexNeed(size));
  if (rc) return rc;
  SecretBytes msg;
  if (!decodeHex(msgHex, &msg.v)) return fail(KX_INVALID, "the message is not hex");
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::vector<uint8_t> cipher(size);
  // Holds the room in `cipher` going in and the bytes written coming out. The padding is random,
  // so the same message encrypts differently each time.
  size_t cipherLen = cipher.size();
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), cipher.data(), &cipherLen, msg.v.data(), msg.v.size()) != 1)
    return fail(KX_FAILED, sslFailure("RSA encryption failed"));
  encodeTo(KX_ENC_HEX, cipher.data(), cipherLen, out);
  *outLen = hexNeed(cipherLen);
  return KX_OK;
}

// Signs the bytes of `message` up to its NUL. An empty text can be signed; null is refused.
extern "C" int64_t ccRSASign(const char* privateKeyHex, const char* message, char* out, int64_t* outLen) {
  clearError();
  if (!message) return fail(KX_INVALID, "no message");
  Pkey key;
  int64_t rc = readPrivateKey(arg(privateKeyHex), &key);
  if (rc) return rc;
  const size_t size = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
  rc = checkOut(out, outLen, hexNeed(size));
  if (rc) return rc;
  MdCtx md(EVP_MD_CTX_new());
  std::vector<uint8_t> sig(size);
  size_t sigLen = sig.size();
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  // The order matters: the init call fills `pctx`, which the padding call then uses, and the ||
  // chain stops before that if init fails. This signature scheme has no random part, so the same
  // key and message give the same signature.
  if (!md || EVP_DigestSignInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &sigLen, reinterpret_cast<const unsigned char*>(message),
                     std::strlen(message)) != 1)
    return fail(KX_FAILED, sslFailure("RSA signing failed"));
  encodeTo(KX_ENC_HEX, sig.data(), sigLen, out);
  *outLen = hexNeed(sigLen);
  return KX_OK;
}

// The codes tell the cases apart: KX_INVALID for input that cannot be read, KX_FAILED when the
// check could not be set up, KX_BAD_SIGNATURE when it ran and did not succeed.
extern "C" int64_t ccRSAVerify(const char* publicKeyHex, const char* message, const char* signatureHex) {
  clearError();
  if (!message) return fail(KX_INVALID, "no message");
  Pkey key;
  int64_t rc = readPublicKey(arg(publicKeyHex), &key);
  if (rc) return rc;
  std::vector<uint8_t> sig;
  if (!decodeHex(arg(signatureHex), &sig) || sig.empty()) return fail(KX_INVALID, "the signature is not hex");
  MdCtx md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    return fail(KX_FAILED, sslFailure("RSA verification cannot be set up"));
  // The call answers 0 for a mismatch and may answer below 0 for other errors, so compare with 1
  // and never test for nonzero.
  if (EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message),
                       std::strlen(message)) != 1)
    return fail(KX_BAD_SIGNATURE, sslFailure("the signature does not match the message and key"));
  return KX_OK;
}

// Computes base^exp mod modulus. With "5h", "6h" and "17h", 5^6 = 15625 leaves 8 modulo 23, and
// the output is "8h".
extern "C" int64_t ccGetRemainderFromGEM(const char* baseH, const char* expH, const char* modH, char* out,
                                         int64_t* outLen) {
  clearError();
  Bn base, exp, mod;
  // Reading stops at the first number that fails, so the error text names that one.
  int64_t rc = readNumber(arg(baseH), "the base", &base);
  if (!rc) rc = readNumber(arg(expH), "the exponent", &exp);
  if (!rc) rc = readNumber(arg(modH), "the modulus", &mod);
  if (rc) return rc;
  if (BN_is_zero(mod.get())) return fail(KX_INVALID, "the modulus is zero");
  // The result has at most as many digits as the modulus; plus the mark and the NUL.
  const int64_t need = std::max<int64_t>(1, 2 * BN_num_bytes(mod.get())) + 2;
  // The size query answers with an upper limit, while *outLen at the end is the exact size. For
  // modulus "17h" the limit is 4, yet "8h" with its NUL takes 3.
  rc = checkOut(out, outLen, need);
  if (rc) return rc;
  BnCtx ctx(BN_CTX_new());
  Bn result(BN_new());
  // The exponent is a secret of the key exchange: constant time where the
  // modulus allows it (odd moduli, as every Diffie-Hellman prime is).
  if (BN_is_odd(mod.get())) BN_set_flags(exp.get(), BN_FLG_CONSTTIME);
  if (!ctx || !result || BN_mod_exp(result.get(), base.get(), exp.get(), mod.get(), ctx.get()) != 1)
    return fail(KX_FAILED, sslFailure("the modular exponentiation failed"));
  char* hex = BN_bn2hex(result.get());
  if (!hex) return fail(KX_FAILED, sslFailure("the result cannot be written"));
  // Whole bytes come back from the library; the number is written without leading zeros.
  const size_t all = std::strlen(hex);
  // The loop stops before the last digit, so a zero result is still written as "0h".
  size_t skip = 0;
  while (skip + 1 < all && hex[skip] == '0') ++skip;
  const size_t n = all - skip;
  // checkOut vouched for `need` bytes only, so this test has to come before the first write to
  // `out`.
  if (static_cast<int64_t>(n) + 2 > need) {
    // The digits may be a shared secret, so both exits clear the string before freeing it.
    OPENSSL_clear_free(hex, all);
    return fail(KX_FAILED, "the result is longer than the modulus");
  }
  std::memcpy(out, hex + skip, n);
  out[n] = 'h';
  out[n + 1] = '\0';
  OPENSSL_clear_free(hex, all);
  *outLen = static_cast<int64_t>(n + 2);
  return KX_OK;
}

extern "C" int64_t ccGenerateRandom(int64_t count, int64_t encoding, char* out, int64_t* outLen) {
  clearError();
  constexpr int64_t kMaxCount = 1 << 20;
  // The upper bound, 1048576 bytes, also keeps the later cast to int for RAND_bytes in range.
  if (count < 0 || count > kMaxCount) return fail(KX_INVALID, "unsupported byte count " + std::to_string(count));
  if (!validEncoding(encoding)) return fail(KX_INVALID, "unknown encoding " + std::to_string(encoding));
  const size_t n = static_cast<size_t>(count);
  int64_t rc = checkOut(out, outLen, static_cast<int64_t>(encodedChars(encoding, n) + 1));
  if (rc) return rc;
  SecretBytes bytes;
  // RAND_bytes writes through a raw pointer, so the vector needs its full size first.
  bytes.v.resize(n);
  // A count of 0 skips the random source. On failure nothing has been written to `out`.
  if (n && RAND_bytes(bytes.v.data(), static_cast<int>(n)) != 1)
    return fail(KX_FAILED, sslFailure("the random source failed"));
  encodeTo(encoding, bytes.v.data(), n, out);
  *outLen = static_cast<int64_t>(encodedChars(encoding, n) + 1);
  return KX_OK;
}
