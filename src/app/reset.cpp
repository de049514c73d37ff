/*
 * Resets the client in two stages around a restart. The request writes a marker file with the keep
 * choice and asks the program to quit; a later run finds the marker, removes the boxes, empties
 * the working folders and resets the settings. The marker goes last, so a reset that was cut short
 * runs again.
 */
#include "app/reset.h"

#include <mutex>
#include <vector>

#include "box/box.h"
#include "core/appstate.h"
#include "core/configkeys.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/log.h"
#include "core/result.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "crypto/settings.h"
#include "store/db.h"

int64_t zapSettings(int64_t keep) {
  std::vector<int64_t> ids;
  if (sqlQuery("select id from boxes") == 0) {
    do {
      ids.push_back(sqlInt64(0));
    } while (sqlNext());
  }
  (void)sqlFinish();
  // Runs after the query is finished, so no box is removed while its rows are still being read.
  for (int64_t id : ids) (void)removeBox(id, false, keep != 0);

  const DataPaths paths = dataPaths();
  for (const std::string& folder : {paths.cache, paths.uploads, paths.downloads}) {
    whackFile(folder);
    (void)mkDir(folder, false, 0);
  }
  if (keep != 0) {
    auto keys = configKeys();
    for (const ConfigKey& k : *keys)
      if (k.flags & CK_ACCOUNT) setSetting(k.name, k.defaultValue);
    (void)saveSettings();
  } else {
    whackFile(paths.settingsFile);
  }
  return 0;
}

int64_t requestClientReset(int64_t keep) {
  const DataPaths paths = dataPaths();
  // Comes first: if the marker cannot be written, no flag is set and the program runs on.
  if (SaveFile(paths.resetMarker, keep != 0 ? "1" : "0", true) != 1) {
    VLOG(LL_CRIT, "The reset could not be recorded in " + paths.resetMarker);
    return RC_FAILURE;
  }
  appState.settingsReset = true;
  {
    std::lock_guard<std::mutex> lock(appState.textMutex);
    appState.restartArgs = "-d";
  }
  // Set last, so that a thread that sees it finds the restart arguments in place.
  appState.quitFlag = true;
  return 0;
}

bool runPendingReset() {
  const DataPaths paths = dataPaths();
  if (paths.resetMarker.empty() || fileSizeQuery(paths.resetMarker) < 0) return false;
  // Only "0" gives up the local copies; an empty marker counts as keep.
  const int64_t keep = Trim(LoadTextFile(paths.resetMarker)) == "0" ? 0 : 1;
  VLOG(LL_INFO, "Resetting the client (keep local copies: " + std::to_string(keep) + ")");
  ThreadBlock& tb = threadBlock();
  // A connection that was already open stays open for its owner.
  const bool ownConnection = !dbIsOpen(tb.db);
  if (ownConnection && openDb(tb.db, "") != 0) {
    VLOG(LL_CRIT, "The reset found no database; it waits for the next start");
    return false;
  }
  (void)zapSettings(keep);
  if (ownConnection) {
    (void)closeDb(tb.db);
    tb.db = nullptr;
  }
  whackFile(paths.resetMarker);
  return true;
}
