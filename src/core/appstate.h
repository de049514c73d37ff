// The one application state record that every subsystem and worker thread shares.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/lang.h"
#include "core/queue.h"
#include "core/strings.h"
#include "core/wait.h"

struct aevEvent;
struct CurlContexts;      // per-provider connection contexts of the HTTP layer
struct FolderMonitor;     // an inotify monitor of a folder tree
struct FamTables;         // the file-alteration processing's two lookup tables

// The proxy values in use. 0 none, 1 manual, 2 proxy auto-config.
struct ProxySettings {
  int64_t selection = 0;
  std::string server;
  std::string pacFile;
  std::string user;
  std::string password;
};

// Fields marked "start" are written by the start-up before the worker threads
// run and only read afterwards; flags and counters that several threads touch
// are atomic or guarded; texts and maps shared at run time have a mutex.
struct AppState {
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
  // Threads still running when the process ends are let go, not joined.
  ~AppState();

  std::string machineKey;  // start: the machine-bound key (hex), key of the settings cipher
  LangTable appLang;       // the application's language table (has its own lock)

  ProxySettings proxy;     // guarded by proxyMutex; use proxySettings()/setProxySettings()
  std::mutex proxyMutex;

  std::map<std::string, std::string> settingsMap;  // guarded by settingsMutex; use getSetting/setSetting
  mutable std::shared_mutex settingsMutex;

  std::string logFile;                    // start: the log file in use
  int64_t logLevel = 0;                   // start: the log threshold chosen at start
  std::atomic<bool> diagnosticsMode{false};
  std::atomic<bool> diagnosticsAtStart{false};  // start: -D, the windows switch the mode on first
  std::atomic<bool> startedMinimized{false};

  // Texts and notices shared between the GUI and workers: guarded by textMutex.
  std::mutex textMutex;
  std::string currentNotice;                    // the notice shown in the notice bar
  std::map<std::string, uint8_t> pendingNotices;  // notice texts waiting for the notice bar
  std::string restartArgs;                      // when not empty at the end, start again with these
  std::string placingPath;                      // box path the download thread is placing now
  std::string statusText;                       // the main window's status line, set by the pull pass

  std::atomic<bool> accountReady{false};
  LockedValue transferCount{0};  // transfers in progress (the tray's busy state)
  std::atomic<bool> syncIndicator{false};
  QuitFlag quitFlag;  // setting it wakes every waiter of the one wait (core/wait.h)

  // start: compiled by the settings loader; a null pointer matches nothing.
  std::shared_ptr<RegexPattern> ignorePattern;       // names never synchronised
  std::shared_ptr<RegexPattern> invalidNamePattern;  // names that cannot be used
  std::shared_ptr<CurlContexts> curlContexts;
  std::atomic<bool> providerAllowsClient{true};
  std::atomic<bool> passwordValid{true};  // cleared by a login refused for its password
  std::atomic<bool> loginDone{false};     // set by the first successful login of the run
  std::atomic<bool> settingsReset{false};

  std::map<std::string, int64_t> vanishedBoxes;  // guarded by vanishedBoxMutex
  std::mutex vanishedBoxMutex;

  std::thread pullThreadHandle;
  std::thread pushThreadHandle;
  WakeFlag pushNow;
  std::thread wsThreadHandle;
  WakeFlag subscriptionsChanged;  // wakes the notification thread
  std::unique_ptr<WorkQueue> pullQueue;         // box identifiers for the pull thread
  std::unique_ptr<WorkQueue> pullRequestQueue;  // box identifiers for the websocket thread
  std::thread activityThreadHandle;
  std::atomic<bool> activitiesPending{false};
  LockedValue folderThreadCount{0};
  LockedValue activityHoldOff{20};
  std::thread famThreadHandle;
  std::shared_ptr<FolderMonitor> boxRootMonitor;
  std::unique_ptr<WorkQueue> famQueue;
  std::shared_ptr<FamTables> famTables;
  std::thread dropsThreadHandle;
  std::shared_ptr<FolderMonitor> dropsMonitor;
  std::unique_ptr<WorkQueue> dropsQueue;
  std::atomic<int64_t> lastEventSeen{0};
  std::atomic<int64_t> dropsNextScan{0};
  std::thread uploadThreadHandle;
  std::unique_ptr<WorkQueue> uploadQueue;
  std::thread downloadThreadHandle;
  std::unique_ptr<WorkQueue> downloadQueue;
  std::unique_ptr<WorkQueue> appEventQueue;     // application events for the GUI loop
};

extern AppState appState;

// The value of a configuration key ("" when it has none); a copy.
std::string getSetting(std::string_view key);
// Whether the setting enableNetworkMode is on (set and not "0").
bool networkMode();
void setSetting(std::string_view key, std::string value);
// A copy of the whole map, for saving.
std::map<std::string, std::string> settingsSnapshot();

ProxySettings proxySettings();
void setProxySettings(ProxySettings proxy);
