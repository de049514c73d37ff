// The per-thread pool of configured transfer handles that HTTP requests reuse between calls.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "net/curl_include.h"

// A handle reserved for the calling thread (its URL set to `url`), or null when none could be made.
CURL* CURL_Pool_GetHandle(const std::string& url, const CurlContext* ctx, int64_t useTls, int64_t ignoreSsl);
// Gives a handle back (null is allowed) and drops at most one handle idle for more than 6 minutes.
void CURL_Pool_ReleaseHandle(CURL* handle);
// Frees a pooled handle and removes its entry; the caller must not be using it in a transfer.
void CURL_Pool_DeleteHandle(CURL* handle);
// Frees the idle handles that the named thread took last; its busy ones stay (logged). Returns 0.
int64_t CURL_Pool_DeleteHandleByThreadName(const std::string& threadName);
// Frees every idle handle; a handle in use is freed when its holder gives it back. Returns 0.
int64_t CURL_Pool_ReleaseAllHandles();
// The calling thread's identifier.
uint64_t _curl_threadId();
// The key under which a handle for these settings is pooled for the calling thread.
std::string curlPoolKey(const std::string& url, const CurlContext* ctx, int64_t useTls, int64_t ignoreSsl);

// A view of one entry, for diagnostics and tests.
struct CurlPoolEntryView {
  CURL* handle = nullptr;
  std::string key;
  int64_t inUse = 0;
  int64_t lastUsed = 0;
  std::string lockedBy;
};
std::vector<CurlPoolEntryView> curlPoolSnapshot();
