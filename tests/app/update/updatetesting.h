// Test helpers of the update check: a data folder whose settings can be saved, and a window interface that never fetches.
#pragma once
#include <atomic>
#include <functional>
#include <string>

#include "app/update/updateui.h"
#include "core/appstate.h"
#include "core/configkeys.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/threadblock.h"

namespace vt {

// The settings of a fresh data folder below the test's HOME, ready for
// au_saveLastUpdate (call under TempHome). false when the folder could not be made.
inline bool prepareUpdateSettings() {
  setThreadName("main");
  initConfigKeys();
  (void)setDataPaths(defaultDataFolder());
  if (mkDir(dataPaths().dataFolder, false, 1) != 0) return false;
  appState.machineKey = std::string(64, 'A');
  appState.quitFlag = false;
  return true;
}

// An interface whose fetch never runs: a check ends after it without its
// completion, reaches no server and stores nothing. Messages go to `info`.
inline UpdateUi noFetchUpdateUi(std::function<void(const std::string&)> info = {}) {
  UpdateUi ui;
  ui.askYesNo = [](const std::string&, const std::string&) { return int64_t{0}; };
  ui.info = [info](const std::string& text) {
    if (info) info(text);
  };
  ui.runCall = [](std::function<int64_t(const std::atomic<bool>&)>, bool) { return int64_t{0}; };
  ui.runWithProgress = [](UpdateUi::ReportingWork, int64_t, const std::string&) { return int64_t{0}; };
  return ui;
}

}  // namespace vt
