#include "sdk/sdkglobals.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/files.h"

namespace {
std::once_flag initOnce;
std::atomic<bool> ready{false};
}  // namespace

int64_t InitGlobals() {
  // The trust anchors come from the compiled key table; nothing here can
  // turn certificate checks off.
  std::call_once(initOnce, [] { ready = true; });
  return 0;
}

bool sdkGlobalsReady() { return ready.load(); }

std::string GetSdkDataPath(int64_t flag) {
  const char* home = std::getenv("HOME");
  std::string path = home ? home : "";
  if (path.empty() || path.back() != '/') path += '/';
  if (flag == 1) return path;
  path += ".vantix/";
  if (fileSizeQuery(path) != -2) (void)mkDir(path, false, 0);
  return path;
}
