// The reader's default digest callbacks: SHA-1 through the crypto library.
#include <mutex>
#include <set>

#include "bill/pdfparser.h"
#include "crypto/hash.h"

namespace {

// The handles that these callbacks started; any other is refused.
std::mutex digestMutex;
std::set<int64_t> digestHandles;

}  // namespace

int64_t vpp_digestStart(int64_t) {
  int64_t handle = HashInit("sha-1");
  if (handle) {
    std::lock_guard<std::mutex> lock(digestMutex);
    digestHandles.insert(handle);
  }
  return handle;
}

int64_t vpp_digestAdd(int64_t digest, const void* buffer, int64_t length) {
  {
    std::lock_guard<std::mutex> lock(digestMutex);
    if (!digestHandles.count(digest)) return 0;
  }
  return HashUpdate(digest, buffer, length) == 0 ? 1 : 0;
}

std::string vpp_digestFinish(int64_t digest) {
  {
    std::lock_guard<std::mutex> lock(digestMutex);
    if (!digestHandles.erase(digest)) return "";
  }
  return HashFinish(digest);
}

