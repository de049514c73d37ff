/*
 * Decodes a text to raw bytes and encodes those bytes again in the other encoding, each step being
 * a size query and a filling call. A failure in either step is logged, stored in the error code
 * and ends the work with an empty result.
 */
#include "crypto/recode.h"

#include "core/log.h"
#include "crypto/kelvox.h"

std::string ccRecodeString(const std::string& text, int64_t fromEncoding, int64_t toEncoding, int64_t* error) {
  if (text.empty()) return "";
  auto setError = [&](int64_t code) {
    if (error) *error = code;
  };
  const KelvoxApi* api = kelvoxApi();
  if (!api || !api->ccDecodeBytes || !api->ccEncodeBytes) {
    setError(CRYPTO_NOT_LOADED);
    return "";
  }
  VLOG(LL_VERB, "in:" + text);
  std::string bytes;
  SizedCall r = callSized(
      [&](char* o, int64_t* len) { return api->ccDecodeBytes(text.c_str(), fromEncoding, o, len); }, &bytes);
  if (r.code) {
    VLOG(LL_CRIT, cryptoFailureText(r.stage == 1 ? "cc_DecodeBytes NULL error code: " : "cc_DecodeBytes error code: ",
                                    r.code));
    setError(r.code);
    return "";
  }
  std::string encoded;
  r = callSized(
      [&](char* o, int64_t* len) {
        // Decoded bytes may contain zeros, so they go on with their full length and are not cut by
        // textOf, which suits only the encoded text below.
        return api->ccEncodeBytes(bytes.data(), static_cast<int64_t>(bytes.size()), toEncoding, o, len);
      },
      &encoded);
  if (r.code) {
    VLOG(LL_CRIT, cryptoFailureText(r.stage == 1 ? "cc_EncodeBytes NULL error code: " : "cc_EncodeBytes error code: ",
                                    r.code));
    setError(r.code);
    return "";
  }
  std::string result = textOf(encoded);
  setError(0);
  VLOG(LL_VERB, "out:" + result);
  return result;
}

std::string hexToZBase32(const std::string& hex, int64_t* error) {
  return ccRecodeString(hex, ENC_HEX, ENC_ZBASE32, error);
}
