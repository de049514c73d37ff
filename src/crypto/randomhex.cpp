/*
 * Gets random bytes from the crypto library by a size query followed by a filling call.
 * GenerateRandomHEX turns a bit count into bytes and cuts the result at its terminator, while
 * ccGenerateRandom checks the range, logs failures and hands back the whole block.
 */
#include "crypto/randomhex.h"

#include "core/log.h"
#include "crypto/kelvox.h"

int64_t ccGenerateRandom(int64_t count, int64_t encoding, std::string* out, int64_t* outLength) {
  // Also stops negative bit counts, which pass the test for whole bytes: -16 bits arrive here as
  // -2.
  if (count < 0 || count > 2048) {
    VLOG(LL_CRIT, "Unsupported length: '" + std::to_string(count) + "'");
    return CRYPTO_INVALID;
  }
  const KelvoxApi* api = kelvoxApi();
  if (!api || !api->ccGenerateRandom) return CRYPTO_NOT_LOADED;
  std::string buffer;
  SizedCall r =
      callSized([&](char* o, int64_t* len) { return api->ccGenerateRandom(count, encoding, o, len); }, &buffer);
  if (r.stage == 3) {
    VLOG(LL_CRIT, "failed to alloc " + std::to_string(r.length) + " bytes");
    return r.code;
  }
  if (r.code) {
    VLOG(LL_CRIT, cryptoFailureText(r.stage == 1 ? "cc_GenerateRandom NULL error code: "
                                                 : "cc_GenerateRandom error code: ",
                                    r.code));
    return r.code;
  }
  // The size must be read before the buffer is moved out in the next step.
  if (outLength) *outLength = static_cast<int64_t>(buffer.size());
  if (out) *out = std::move(buffer);
  return 0;
}

std::string GenerateRandomHEX(int64_t bits, int64_t* error) {
  auto setError = [&](int64_t code) {
    if (error) *error = code;
  };
  if (bits == 0) {
    setError(0);
    return "";
  }
  if (bits % 8 != 0) {
    VLOG(LL_CRIT, "Unsupported bitlength must be divisible by 8: '" + std::to_string(bits) + "'");
    setError(CRYPTO_INVALID);
    return "";
  }
  std::string block;
  int64_t len = 0;
  // For example, 256 bits ask for 32 bytes and give 64 hex digits.
  int64_t rc = ccGenerateRandom(bits / 8, ENC_HEX, &block, &len);
  setError(rc);
  return rc ? std::string() : textOf(block);
}
