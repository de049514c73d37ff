// The application state: start values and the settings map copied in and out under concurrent readers and writers.
#include <string>
#include <thread>
#include <vector>

#include "core/appstate.h"
#include "support/testsupport.h"

namespace {

// Writes settings and reads them back, first from one thread and then from eight, and checks the
// values appState starts with. Settings, proxy settings and appState are shared by the whole
// process, so each test uses its own keys or restores what it set.
TEST(AppState, SettingsAreCopiedInAndOut) {
  EXPECT_EQ(getSetting("no-such-key-here"), "");
  setSetting("testKey", "one");
  std::string v = getSetting("testKey");
  setSetting("testKey", "two");
  EXPECT_EQ(v, "one");
  EXPECT_EQ(getSetting("testKey"), "two");
  EXPECT_EQ(settingsSnapshot().at("testKey"), "two");
}

TEST(AppState, SettingsSurviveConcurrentReadersAndWriters) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) setSetting("k" + std::to_string(t), std::string(100, static_cast<char>('a' + t)));
    });
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        std::string v = getSetting("k" + std::to_string(t));
        // Empty is allowed because a reader may run before the first write of its key; otherwise
        // all 100 letters must match.
        EXPECT_TRUE(v.empty() || v == std::string(100, static_cast<char>('a' + t)));
      }
    });
  for (auto& th : threads) th.join();
}

TEST(AppState, StartValues) {
  // Adding 0 reads the counter without changing it.
  EXPECT_EQ(lockedValueAdd(&appState.activityHoldOff, 0), 20);
  EXPECT_EQ(lockedValueAdd(&appState.folderThreadCount, 0), 0);
  EXPECT_TRUE(appState.providerAllowsClient.load());
  EXPECT_FALSE(appState.quitFlag.load());
  ProxySettings p;
  p.selection = 1;
  p.server = "proxy:3128";
  setProxySettings(p);
  EXPECT_EQ(proxySettings().server, "proxy:3128");
  setProxySettings(ProxySettings{});
}

}  // namespace
