/*
 * Builds the table of keys and defaults and publishes it as a read-only shared vector. A rebuild
 * swaps the pointer under tableMutex, so a reader keeps the table it already holds while later
 * calls get the new one.
 */
#include "core/datapaths.h"
#include "core/configkeys.h"

#include <atomic>
#include <mutex>

#include "core/lang.h"

namespace {

std::mutex tableMutex;
std::shared_ptr<const std::vector<ConfigKey>> table;
std::atomic<int64_t> screenWidth{1920};
std::atomic<int64_t> screenHeight{1080};

std::shared_ptr<const std::vector<ConfigKey>> buildTable() {
  std::string home = GetSdkDataPath(1);
  // The number is a sum of ConfigKeyFlag bits: 25 is 16 + 8 + 1, a hidden text stored encrypted.
  auto t = std::make_shared<std::vector<ConfigKey>>(std::vector<ConfigKey>{
      {"keyTest", 25, keyTestText},
      {"locale", 17, GetSystemLanguage()},
      {"boxRoot", 1, home + "vantoro/"},
      {"savePath", 17, home},
      {"chkTs", 52, "1"},
      {"chkSum", 20, "0"},
      {"CloseButtonMinimizes", 20, "1"},
      {"chkAutoStart", 4, "1"},
      {"lastUpdate", 18, "0"},
      {"driveLetter", 1, ""},
      {"explorerShortcut", 4, "0"},
      {"enableEventInfo", 4, "1"},
      {"disableWS", 20, "0"},
      {"enableNetworkMode", 4, "0"},
      {"networkMode", 2, "241"},
      {"speedDownload", 1, "0"},
      {"speedUpload", 1, "0"},
      {"providerUrl", 81, ""},
      {"providerName", 65, ""},
      {"providerData", 81, ""},
      {"providerHomepage", 17, ""},
      {"publishLimit", 17, "15000000"},
      {"confChkSum", 17, "0"},
      {"email", 81, ""},
      {"emails", 17, ""},
      {"name", 17, ""},
      {"vantixUser", 65, ""},
      {"vantixPass", 73, ""},
      {"proxySelection", 18, ""},
      {"proxyServer", 17, ""},
      {"proxyPacFile", 17, ""},
      {"proxyUser", 17, ""},
      {"proxyPass", 25, ""},
      {"smtpServer", 1, ""},
      {"smtpPort", 2, "25"},
      {"smtpUseTls", 4, "1"},
      {"smtpIgnoreSslError", 20, "0"},
      {"smtpSender", 1, ""},
      {"replyTo", 1, ""},
      {"smtpUser", 1, ""},
      {"smtpPass", 9, ""},
      {"smtpCopyMe", 4, "0"},
      {"winMainX", 18, std::to_string((screenWidth.load() - 870) / 2)},
      {"winMainY", 18, std::to_string((screenHeight.load() - 500) / 2)},
      {"winMainW", 18, "870"},
      {"winMainH", 18, "500"},
      {"winMainSplitterPos", 18, "250"},
  });
  return t;
}

}  // namespace

void initConfigKeys() {
  // Built before locking, so readers do not wait for the home folder and language lookups.
  auto t = buildTable();
  std::lock_guard<std::mutex> lock(tableMutex);
  table = std::move(t);
}

std::shared_ptr<const std::vector<ConfigKey>> configKeys() {
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    if (table) return table;
  }
  // The lock is released by now because initConfigKeys takes the same non-recursive mutex. Two
  // first callers may both build; the later table stays.
  initConfigKeys();
  std::lock_guard<std::mutex> lock(tableMutex);
  return table;
}

// The result points into keys, so the caller must hold on to the table while using it.
const ConfigKey* findConfigKey(const std::vector<ConfigKey>& keys, std::string_view name) {
  for (const ConfigKey& k : keys)
    if (k.name == name) return &k;
  return nullptr;
}

void setScreenSizeForDefaults(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return;
  screenWidth = width;
  screenHeight = height;
  // The window position is computed at build time: 1920 by 1080 gives (1920 - 870) / 2 = 525 and
  // (1080 - 500) / 2 = 290.
  initConfigKeys();
}
