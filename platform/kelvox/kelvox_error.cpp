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

namespace {

// Deeper than the library's own frames, OpenSSL's and the dynamic linker's
// resolver below them ever reach on a thread that ciphers a file.
constexpr size_t kScrubbedStack = 64u << 10;

// Not instrumented: a sanitizer may move a big local array to a stack of its
// own, and then the thread's real stack would not be wiped.
__attribute__((noinline, no_sanitize("address", "thread"))) void wipeStackBelow() {
  unsigned char area[kScrubbedStack];
  OPENSSL_cleanse(area, sizeof area);
}

// The cipher's last blocks stay in the vector registers after it returns.
void clearVectorRegisters() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx")) {
    // Zeroes every bit of the first 16 (of ZMM0-15 on AVX-512 machines too).
    asm volatile("vzeroall" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",
                 "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  } else {
    asm volatile(
        "pxor %%xmm0, %%xmm0\n pxor %%xmm1, %%xmm1\n pxor %%xmm2, %%xmm2\n pxor %%xmm3, %%xmm3\n"
        "pxor %%xmm4, %%xmm4\n pxor %%xmm5, %%xmm5\n pxor %%xmm6, %%xmm6\n pxor %%xmm7, %%xmm7\n"
        "pxor %%xmm8, %%xmm8\n pxor %%xmm9, %%xmm9\n pxor %%xmm10, %%xmm10\n pxor %%xmm11, %%xmm11\n"
        "pxor %%xmm12, %%xmm12\n pxor %%xmm13, %%xmm13\n pxor %%xmm14, %%xmm14\n pxor %%xmm15, %%xmm15" ::
            : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
              "xmm12", "xmm13", "xmm14", "xmm15");
  }
  // The C library's copies use the upper sixteen where they exist; this
  // library's own code is not built for them, so no value of it lives there.
  if (__builtin_cpu_supports("avx512f")) {
    asm volatile(
        "vpxord %%zmm16, %%zmm16, %%zmm16\n vpxord %%zmm17, %%zmm17, %%zmm17\n"
        "vpxord %%zmm18, %%zmm18, %%zmm18\n vpxord %%zmm19, %%zmm19, %%zmm19\n"
        "vpxord %%zmm20, %%zmm20, %%zmm20\n vpxord %%zmm21, %%zmm21, %%zmm21\n"
        "vpxord %%zmm22, %%zmm22, %%zmm22\n vpxord %%zmm23, %%zmm23, %%zmm23\n"
        "vpxord %%zmm24, %%zmm24, %%zmm24\n vpxord %%zmm25, %%zmm25, %%zmm25\n"
        "vpxord %%zmm26, %%zmm26, %%zmm26\n vpxord %%zmm27, %%zmm27, %%zmm27\n"
        "vpxord %%zmm28, %%zmm28, %%zmm28\n vpxord %%zmm29, %%zmm29, %%zmm29\n"
        "vpxord %%zmm30, %%zmm30, %%zmm30\n vpxord %%zmm31, %%zmm31, %%zmm31" ::: "memory");
  }
#endif
}

}  // namespace

void scrubThread() {
  clearVectorRegisters();
  wipeStackBelow();
}

}  // namespace kx

extern "C" const char* ccGetError(void) { return kx::lastError().c_str(); }
