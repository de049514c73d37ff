/*
 * Reads the stored time of the last check, starts the check with it, and saves a new time when the
 * check reports back.
 */
#include "app/updatecheck.h"

#include <charconv>

#include "core/appstate.h"
#include "core/clock.h"
#include "core/dates.h"
#include "core/log.h"
#include "crypto/settings.h"

void au_saveLastUpdate(int64_t result) {
  setSetting("lastUpdate", std::to_string(UTCToLocal(unixSeconds())));
  if (saveSettings() != 0) VLOG(LL_WARN, "The time of the update check could not be saved");
  if (result == 1) appState.quitFlag = true;
}

int64_t runUpdateCheck(bool force) {
  int64_t last = 0;
  if (!force) {
    std::string text = getSetting("lastUpdate");
    // An empty or unreadable setting counts as 0, which makes the check due now.
    if (std::from_chars(text.data(), text.data() + text.size(), last).ec != std::errc()) last = 0;
  }
  au_CheckForUpdate(last, "vantoro", proxySettings(), au_saveLastUpdate, !force, 0);
  return 0;
}
