/*
 * Defines the shared state record and the accessors that lock around its settings and proxy
 * values, handing out copies so that no caller works under a lock.
 */
#include "core/appstate.h"

#include "core/appevents.h"

AppState appState;

// Destroying a std::thread that is still joinable ends the program through std::terminate, so the
// handles are detached before the members go.
AppState::~AppState() {
  for (std::thread* t : {&pullThreadHandle, &pushThreadHandle, &wsThreadHandle, &activityThreadHandle,
                         &famThreadHandle, &dropsThreadHandle, &uploadThreadHandle, &downloadThreadHandle})
    if (t->joinable()) t->detach();
}

std::string getSetting(std::string_view key) {
  std::shared_lock<std::shared_mutex> lock(appState.settingsMutex);
  auto it = appState.settingsMap.find(std::string(key));
  // find rather than operator[], which would insert a missing key while other readers share the
  // lock.
  return it == appState.settingsMap.end() ? std::string() : it->second;
}

bool networkMode() {
  std::string v = getSetting("enableNetworkMode");
  return !v.empty() && v != "0";
}

void setSetting(std::string_view key, std::string value) {
  std::unique_lock<std::shared_mutex> lock(appState.settingsMutex);
  appState.settingsMap[std::string(key)] = std::move(value);
}

std::map<std::string, std::string> settingsSnapshot() {
  std::shared_lock<std::shared_mutex> lock(appState.settingsMutex);
  return appState.settingsMap;
}

ProxySettings proxySettings() {
  std::lock_guard<std::mutex> lock(appState.proxyMutex);
  return appState.proxy;
}

void setProxySettings(ProxySettings proxy) {
  std::lock_guard<std::mutex> lock(appState.proxyMutex);
  appState.proxy = std::move(proxy);
}
