// Sessions until the SDK's login exists: no session can be made (58) unless a
// test has installed a login of its own.
#include <atomic>
#include <memory>
#include <mutex>

#include "core/log.h"
#include "core/threadblock.h"
#include "sdk/session.h"

struct SdkSession {
  int64_t serial = 0;
};

namespace {

std::mutex hookMutex;
SessionLoginHook loginHook;  // guarded by hookMutex

// The block's field points at this thread's session; the owner lives here.
thread_local std::unique_ptr<SdkSession> ownSession;

constexpr int64_t kNoConnection = 58;

}  // namespace

void setSessionLoginHook(SessionLoginHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex);
  loginHook = std::move(hook);
}

int64_t getSession(int64_t& reused) {
  ThreadBlock& tb = threadBlock();
  if (ownSession && tb.sdkSession == ownSession.get()) {
    reused = 1;
    return 0;
  }
  reused = 0;
  SessionLoginHook hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex);
    hook = loginHook;
  }
  int64_t rc = hook ? hook() : kNoConnection;
  if (rc != 0) {
    tb.sdkLastError = rc;
    VLOG(LL_WARN, "no session, ec:" + std::to_string(rc));
    return rc;
  }
  static std::atomic<int64_t> serials{0};
  ownSession = std::make_unique<SdkSession>();
  ownSession->serial = ++serials;
  tb.sdkSession = ownSession.get();
  return 0;
}

void freeThreadSession() {
  threadBlock().sdkSession = nullptr;
  ownSession.reset();
}
