#include "app/updatecheck.h"

#include <charconv>
#include <mutex>

#include "core/appstate.h"
#include "core/clock.h"
#include "core/dates.h"
#include "core/log.h"
#include "crypto/settings.h"

namespace {
constexpr int64_t kUpdatePeriod = 604800;  // seconds between automatic checks

std::mutex hookMutex;
UpdateCheckHook& hookSlot() {
  static UpdateCheckHook hook;
  return hook;
}
}  // namespace

void setUpdateCheckHook(UpdateCheckHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex);
  hookSlot() = std::move(hook);
}

void au_CheckForUpdate(int64_t lastCheck, const std::string& product, const ProxySettings& proxy,
                       UpdateDone done, bool automatic, int64_t reserved) {
  (void)proxy;
  (void)reserved;
  if (lastCheck != 0 && UTCToLocal(unixSeconds()) - lastCheck < kUpdatePeriod) {
    VLOG(LL_INFO, "No update check because the time is not due.");
    return;
  }
  UpdateCheckHook hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex);
    hook = hookSlot();
  }
  if (hook) {
    hook(lastCheck, product, done, automatic);
    return;
  }
  // This build carries no update server: the check ends at once with nothing found.
  VLOG(LL_INFO, "No update source is configured for " + product);
  if (done) done(0);
}

void au_saveLastUpdate(int64_t result) {
  setSetting("lastUpdate", std::to_string(UTCToLocal(unixSeconds())));
  if (saveSettings() != 0) VLOG(LL_WARN, "The time of the update check could not be saved");
  if (result == 1) appState.quitFlag = true;
}

int64_t runUpdateCheck(bool force) {
  int64_t last = 0;
  if (!force) {
    std::string text = getSetting("lastUpdate");
    if (std::from_chars(text.data(), text.data() + text.size(), last).ec != std::errc()) last = 0;
  }
  au_CheckForUpdate(last, "vantoro", proxySettings(), au_saveLastUpdate, !force, 0);
  return 0;
}
