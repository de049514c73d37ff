/*
 * Passes RSA operations and a modular exponentiation to the crypto library, fetching its entry
 * points on each call. Operations with a result use the size query and filling call and treat an
 * announced length of 0 as a failure; verification needs just one call, as it yields only a code.
 * RSAEncrypt and RSASign return text on success and on failure alike, so callers must look at the
 * error code to tell a result from an error message.
 */
#include "crypto/rsa.h"
#include "core/result.h"

#include "core/log.h"
#include "core/redact.h"
#include "crypto/kelvox.h"

namespace {

}  // namespace

std::string RSAEncrypt(const std::string& messageHex, const std::string& publicKeyHex, int64_t* error) {
  const KelvoxApi* api = kelvoxApi();
  if (!api || !api->ccRSAEncrypt) {
    setErrorCode(error, CRYPTO_NOT_LOADED);
    return cryptoCodeText(CRYPTO_NOT_LOADED);
  }
  std::string buffer;
  SizedCall r = callSized(
      [&](char* o, int64_t* len) { return api->ccRSAEncrypt(messageHex.c_str(), publicKeyHex.c_str(), o, len); },
      &buffer, true);
  if (r.code) {
    // Fetched ahead of the log lines, so that the caller gets the text this failed call left
    // behind.
    std::string text = getCryptoError();
    // The message is a key for the clearing service: only its size and fingerprint go to the log.
    VLOG(LL_VERB, "cc_RSAEncrypt MessageHEX: " + redactSecret(messageHex) + " PublicKeyHEX: " + publicKeyHex);
    VLOG(LL_CRIT, cryptoFailureText("cc_RSAEncrypt error code: ", r.code));
    setErrorCode(error, r.code);
    return text.empty() ? cryptoCodeText(r.code) : text;
  }
  setErrorCode(error, 0);
  return textOf(buffer);
}

std::string RSASign(const std::string& message, const std::string& privateKeyHex, int64_t* error) {
  const KelvoxApi* api = kelvoxApi();
  if (!api || !api->ccRSASign) {
    setErrorCode(error, CRYPTO_NOT_LOADED);
    return cryptoCodeText(CRYPTO_NOT_LOADED);
  }
  std::string buffer;
  // The library takes the key before the message, the reverse of this function's own order. Both
  // go as NUL-terminated strings without a length, so the message must not contain a zero byte.
  SizedCall r = callSized(
      [&](char* o, int64_t* len) { return api->ccRSASign(privateKeyHex.c_str(), message.c_str(), o, len); }, &buffer,
      true);
  if (r.code) {
    std::string text = getCryptoError();
    VLOG(LL_CRIT, cryptoFailureText("cc_RSASign error code: ", r.code));
    setErrorCode(error, r.code);
    return text.empty() ? cryptoCodeText(r.code) : text;
  }
  setErrorCode(error, 0);
  return textOf(buffer);
}

std::string RSAVerify(const std::string& message, const std::string& signatureHex, const std::string& publicKeyHex,
                      int64_t* error) {
  const KelvoxApi* api = kelvoxApi();
  if (!api || !api->ccRSAVerify) {
    setErrorCode(error, CRYPTO_NOT_LOADED);
    return cryptoCodeText(CRYPTO_NOT_LOADED);
  }
  int64_t rc = api->ccRSAVerify(publicKeyHex.c_str(), message.c_str(), signatureHex.c_str());
  setErrorCode(error, rc);
  // Here an empty string means success, unlike in RSAEncrypt and RSASign.
  if (rc == 0) return "";
  std::string text = getCryptoError();
  VLOG(LL_CRIT, cryptoFailureText("cc_RSAVerify error code: ", rc));
  return text.empty() ? cryptoCodeText(rc) : text;
}

std::string GetRemainderFromGEM(const std::string& baseHex, const std::string& exponentHex,
                                const std::string& modulusHex, int64_t* error) {
  const KelvoxApi* api = kelvoxApi();
  if (!api || !api->ccGetRemainderFromGEM) {
    setErrorCode(error, CRYPTO_NOT_LOADED);
    return "";
  }
  // The library's numbers carry a trailing "h", which callers neither give nor see: "1F" goes in
  // as "1Fh", and a result "2Ah" is returned as "2A".
  const std::string b = baseHex + "h", e = exponentHex + "h", m = modulusHex + "h";
  std::string buffer;
  SizedCall r = callSized(
      [&](char* o, int64_t* len) { return api->ccGetRemainderFromGEM(b.c_str(), e.c_str(), m.c_str(), o, len); },
      &buffer, true);
  if (r.code) {
    if (r.stage == 1) {
      VLOG(LL_CRIT, "cc_GetRemainderFromGEM error code: " + cryptoCodeText(r.code));
    } else {
      VLOG(LL_CRIT, cryptoFailureText("cc_GetRemainderFromGEM error code: ", r.code));
    }
    setErrorCode(error, r.code);
    return "";
  }
  std::string text = textOf(buffer);
  if (!text.empty()) text.pop_back();  // the library's trailing "h"
  setErrorCode(error, 0);
  return text;
}
