#include "gui/help.h"

#include "core/log.h"

namespace {
std::function<void(const std::string&)>& hook() {
  static std::function<void(const std::string&)> h;
  return h;
}
}  // namespace

void setShowHelpBoxHook(std::function<void(const std::string& text)> h) { hook() = std::move(h); }

int64_t showHelpBox(const std::string& text) {
  if (hook()) {
    hook()(text);
    return 0;
  }
  // The help pages come with their own window; until then the call is noted.
  VLOG(LL_INFO, "First-steps help asked for " + text);
  return 0;
}
