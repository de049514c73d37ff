/*
 * Keeps configured curl handles in one process-wide list so that a later request with the same
 * settings can take one over instead of setting up a new one. CURL_Pool_GetHandle builds a text
 * key from the URL, TLS, certificate and proxy settings and the thread's name, then reserves an
 * idle entry with that key or adds a new one. The caller hands the pointer back through
 * CURL_Pool_ReleaseHandle, which makes the entry idle again and also clears out a stale one.
 * Functions that touch the list hold its mutex while they do.
 */
#include "net/pool.h"

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <cstdio>
#include <list>
#include <mutex>
#include <new>

#include "core/clock.h"
#include "core/log.h"
#include "core/threadblock.h"

namespace {

// 6 * 60 * 1000. An entry last used at 1000 is kept while the timer reads 361000 and is stale from
// 361001.
constexpr int64_t kIdleLimitMs = 360000;

struct CurlPoolEntry {
  CurlHandle handle;
  std::string key;
  // 1 from the moment the handle is taken until it is given back, else 0; idle clean-up leaves
  // entries with 1 alone.
  int64_t inUse = 0;
  int64_t lastUsed = 0;
  // Stays set after the handle is given back, which is how CURL_Pool_DeleteHandleByThreadName
  // finds a thread's idle entries.
  std::string lockedBy;
  bool retired = false;  // freed when its holder gives it back
};

struct PoolState {
  // Recursive because getting and releasing a handle both call CURL_Pool_DeleteHandle while they
  // already hold the lock.
  std::recursive_mutex mutex;
  std::list<CurlPoolEntry> entries;
};

// Never destroyed: handles left in the pool at the end of the process are not
// freed, and a late give-back from a thread that outlives main stays safe.
PoolState& pool() {
  alignas(PoolState) static unsigned char storage[sizeof(PoolState)];
  // Placement new registers no destructor, and the initialisation of a function-local static runs
  // once even when several threads arrive together.
  static PoolState* state = ::new (storage) PoolState();
  return *state;
}

std::string handleText(const CURL* handle) {
  return std::to_string(reinterpret_cast<uintptr_t>(handle));
}

// A keyed fingerprint of the proxy password: equal passwords give equal keys within
// one process run, but the key (which is logged) reveals nothing about the password.
std::string passwordFingerprint(const std::string& password) {
  if (password.empty()) return "";
  static unsigned char secret[32];
  static std::once_flag once;
  // The secret must be filled once only: a second fill would change the fingerprints, and entries
  // pooled earlier would no longer match.
  std::call_once(once, [] {
    if (RAND_bytes(secret, sizeof(secret)) != 1) {
      // Without randomness the fingerprint still hides the password behind a fixed key.
      for (size_t i = 0; i < sizeof(secret); ++i) secret[i] = static_cast<unsigned char>(i * 37 + 11);
    }
  });
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), secret, sizeof(secret), reinterpret_cast<const unsigned char*>(password.data()),
            password.size(), md, &len))
    return "#?";
  std::string out = "#";
  char buf[3];
  // Eight digest bytes give "#" and 16 hex digits, enough to tell keys apart while keeping them
  // short.
  for (unsigned int i = 0; i < 8 && i < len; ++i) {
    std::snprintf(buf, sizeof(buf), "%02x", md[i]);
    out += buf;
  }
  return out;
}

// Names an unnamed thread after its id in upper-case hex, so id 0x1a2b gives "thread_1A2B", and
// stores that in the thread's block. The name is part of the pool key, so handles pooled under an
// earlier name are not matched after a rename.
const std::string& callingThreadName() {
  ThreadBlock& block = threadBlock();
  if (block.threadName.empty()) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%llX", static_cast<unsigned long long>(_curl_threadId()));
    block.threadName = std::string("thread_") + buf;
  }
  return block.threadName;
}

}  // namespace

uint64_t _curl_threadId() { return static_cast<uint64_t>(pthread_self()); }

std::string curlPoolKey(const std::string& url, const CurlContext* ctx, int64_t useTls, int64_t ignoreSsl) {
  std::string proxy;
  // A null context and one with three empty proxy fields both yield ",,", so they share handles.
  if (ctx) proxy = ctx->proxyServer + "," + ctx->proxyUser + "," + passwordFingerprint(ctx->proxyPassword);
  else proxy = ",,";
  return CURL_getUrlPart(url, "/PC/") + "|" + CURL_getUrlPart(url, "/PO/") + "|" + CURL_getUrlPart(url, "/WS/") + "|" +
         std::to_string(useTls) + "|" + std::to_string(curlCertMode(url, ctx, ignoreSsl)) + "|" + proxy + "|" +
         callingThreadName();
}

CURL* CURL_Pool_GetHandle(const std::string& url, const CurlContext* ctx, int64_t useTls, int64_t ignoreSsl) {
  const std::string& name = callingThreadName();
  std::string key = curlPoolKey(url, ctx, useTls, ignoreSsl);
  PoolState& p = pool();
  std::lock_guard<std::recursive_mutex> lock(p.mutex);
  for (auto it = p.entries.begin(); it != p.entries.end(); ++it) {
    // A retired entry is passed over even with a matching key, as it only waits to be freed.
    if (it->inUse != 0 || it->retired || it->key != key) continue;
    CURL* h = it->handle.get();
    it->inUse = 1;
    it->lastUsed = timerMs();
    it->lockedBy = name;
    // The bundle is looked for again: one put in place since counts now.
    const bool caSet = curlCertMode(url, ctx, ignoreSsl) == 2 || _curl_setCaLocation(h) == CURLE_OK;
    // The key holds only parts of the URL, so a reused handle may still carry another request's
    // address and needs this one set.
    if (caSet && _curl_setoptString(h, CURLOPT_URL, url) == CURLE_OK) {
      VLOG(LL_VERB, "Re-use curl pool handle " + handleText(h) + " for thread [" + name + "]");
      return h;
    }
    VLOG(LL_WARN, "I was unable to re-use curl pool handle " + handleText(h));
    CURL_Pool_DeleteHandle(h);
    // The deletion has invalidated the iterator, so the search must end here; a fresh handle is
    // made below.
    break;
  }
  CurlHandle handle = _curl_initConnection(url, ctx, useTls, ignoreSsl);
  if (!handle) {
    VLOG(LL_CRIT, "Failed to create new curl pool because no curl handle was available");
    return nullptr;
  }
  CurlPoolEntry entry;
  entry.handle = std::move(handle);
  entry.key = key;
  entry.inUse = 1;
  entry.lastUsed = timerMs();
  entry.lockedBy = name;
  // Read before the entry is moved into the list, because the local entry gives up its handle
  // there.
  CURL* h = entry.handle.get();
  p.entries.push_back(std::move(entry));
  VLOG(LL_VERB, "New curl pool handle " + handleText(h) + " for thread [" + name + "] key [" + key + "]");
  return h;
}

void CURL_Pool_ReleaseHandle(CURL* handle) {
  PoolState& p = pool();
  std::lock_guard<std::recursive_mutex> lock(p.mutex);
  int64_t now = timerMs();
  for (auto& e : p.entries) {
    if (e.inUse != 0) continue;
    // A last use later than now means the timer went backwards; such an entry counts as stale too,
    // as its age can't be told.
    if (e.lastUsed + kIdleLimitMs < now || e.lastUsed > now) {
      CURL* stale = e.handle.get();
      VLOG(LL_VERB, "Removed unused curl pool handle " + handleText(stale) + " after 6 minutes not used");
      CURL_Pool_DeleteHandle(stale);
      // Deleting the entry destroyed the element this loop stands on, so going on would read freed
      // memory.
      break;
    }
  }
  for (auto it = p.entries.begin(); it != p.entries.end(); ++it) {
    if (it->handle.get() != handle || handle == nullptr) continue;
    // CURL_Pool_ReleaseAllHandles marked this entry while it was in use; erasing it now frees the
    // handle instead of making it idle.
    if (it->retired) {
      VLOG(LL_VERB, "Deleted curl pool handle " + handleText(handle));
      p.entries.erase(it);
      return;
    }
    it->inUse = 0;
    it->lastUsed = now;
    VLOG(LL_VERB, "Released curl pool handle " + handleText(handle));
    return;
  }
  VLOG(LL_VERB, "Unable to release curl pool handle " + handleText(handle) + " (not found)");
}

void CURL_Pool_DeleteHandle(CURL* handle) {
  PoolState& p = pool();
  std::lock_guard<std::recursive_mutex> lock(p.mutex);
  for (auto it = p.entries.begin(); it != p.entries.end(); ++it) {
    if (it->handle.get() == handle && handle != nullptr) {
      VLOG(LL_VERB, "Deleted curl pool handle " + handleText(handle));
      p.entries.erase(it);
      return;
    }
  }
  VLOG(LL_VERB, "Unable to delete curl pool handle " + handleText(handle) + " (not found)");
}

int64_t CURL_Pool_DeleteHandleByThreadName(const std::string& threadName) {
  PoolState& p = pool();
  std::lock_guard<std::recursive_mutex> lock(p.mutex);
  for (auto it = p.entries.begin(); it != p.entries.end();) {
    if (it->lockedBy != threadName) {
      ++it;
      continue;
    }
    if (it->inUse == 0) {
      VLOG(LL_VERB, "Deleted curl pool handle " + handleText(it->handle.get()) + " of [" + threadName + "]");
      // erase returns the next entry, since the iterator to the removed one is no longer valid.
      it = p.entries.erase(it);
    } else {
      VLOG(LL_WARN, "I was not able to delete curl pool handle " + handleText(it->handle.get()) +
                        " as it is still locked by [" + threadName + "]");
      ++it;
    }
  }
  return 0;
}

int64_t CURL_Pool_ReleaseAllHandles() {
  PoolState& p = pool();
  std::lock_guard<std::recursive_mutex> lock(p.mutex);
  for (auto it = p.entries.begin(); it != p.entries.end();) {
    if (it->inUse == 0) {
      VLOG(LL_VERB, "Deleted curl pool handle " + handleText(it->handle.get()));
      it = p.entries.erase(it);
    } else {
      // Its transfer is running: it goes when its holder gives it back.
      it->retired = true;
      ++it;
    }
  }
  return 0;
}

std::vector<CurlPoolEntryView> curlPoolSnapshot() {
  PoolState& p = pool();
  std::lock_guard<std::recursive_mutex> lock(p.mutex);
  std::vector<CurlPoolEntryView> out;
  // The strings are copies, but the handle is a bare pointer that another thread may free once the
  // lock is gone, so use it for comparison only.
  for (const auto& e : p.entries) out.push_back({e.handle.get(), e.key, e.inUse, e.lastUsed, e.lockedBy});
  return out;
}
