// Last error text per thread and the size-query rule shared by the entry points.
#include <openssl/crypto.h>

#include <pthread.h>

#include <cctype>
#include <memory>
#include <mutex>

#include "kelvox_internal.h"

namespace kx {
namespace {

// The last error text of each thread. A pthread key rather than thread_local:
// this library is opened at run time, and its own thread-local block would
// be dynamic TLS, which the leak checker of the sanitizer builds misreads.
pthread_key_t errorKey;
std::once_flag errorKeyOnce;

std::string& lastError() {
  std::call_once(errorKeyOnce, [] {
    pthread_key_create(&errorKey, [](void* p) { std::unique_ptr<std::string> owned(static_cast<std::string*>(p)); });
  });
  auto* text = static_cast<std::string*>(pthread_getspecific(errorKey));
  if (!text) {
    auto owned = std::make_unique<std::string>();
    pthread_setspecific(errorKey, owned.get());
    text = owned.release();  // owned by the key from now on, freed when the thread ends
  }
  return *text;
}

}  // namespace

int64_t fail(int64_t code, std::string text) {
  lastError() = std::move(text);
  return code;
}

void clearError() { lastError().clear(); }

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

extern "C" const char* ccGetError(void) { return kx::lastError().c_str(); }
