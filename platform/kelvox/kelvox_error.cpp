// Last error text per thread and the size-query rule shared by the entry points.
#include <openssl/crypto.h>

#include <cctype>

#include "kelvox_internal.h"

namespace kx {
namespace {
thread_local std::string lastError;
}

int64_t fail(int64_t code, std::string text) {
  lastError = std::move(text);
  return code;
}

void clearError() { lastError.clear(); }

int64_t checkOut(const void* out, int64_t* outLen, int64_t need) {
  if (!outLen) return fail(KX_INVALID, "output length pointer is null");
  if (!out) {
    *outLen = need;
    return KX_SIZE;
  }
  if (*outLen < need) {
    int64_t had = *outLen;
    *outLen = need;
    return fail(KX_SIZE, "output buffer holds " + std::to_string(had) + " bytes, " + std::to_string(need) +
                             " needed");
  }
  return KX_OK;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

void wipe(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

}  // namespace kx

extern "C" const char* ccGetError(void) { return kx::lastError.c_str(); }
