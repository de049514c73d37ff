/*
 * Reduces a secret to its byte count and, when it is not empty, the first four bytes of an
 * HMAC-SHA-256 as eight hex digits.
 */
#include "core/redact.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>

namespace {

const std::array<unsigned char, 32>& fingerprintKey() {
  static std::array<unsigned char, 32> key{};
  static std::once_flag once;
  // Threads racing for the first call wait here until the key is filled; a key that changed later
  // would break the match between earlier and later lines.
  std::call_once(once, [] {
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) key.fill(0x5a);
  });
  return key;
}

}  // namespace

std::string redactSecret(std::string_view secret) {
  std::string out = "[len=" + std::to_string(secret.size());
  if (!secret.empty()) {
    const auto& key = fingerprintKey();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), mac, &macLen)) {
      static const char digits[] = "0123456789ABCDEF";
      out += " fp=";
      for (unsigned int i = 0; i < 4 && i < macLen; ++i) {
        out += digits[mac[i] >> 4];
        out += digits[mac[i] & 15];
      }
    }
  }
  out += "]";
  return out;
}
