#include "gui/diagnostics.h"

#include <string>

#include "box/diagnostics.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/log.h"
#include "gui/mainwindow.h"
#include "gui/messageboxes.h"
#include "gui/providercall.h"
#include "gui/toolkit/toolkit.h"
#include "gui/winhelpers.h"
#include "net/curl_include.h"
#include "net/pool.h"

namespace {

DiagnosticsArchiveStep& archiveStep() {
  static DiagnosticsArchiveStep step;
  return step;
}

std::string programLabel() {
  const ProgramInfo& info = programInfo();
  return info.exeName + "-" + info.appVersionArch;
}

void switchOn(const DataPaths& paths) {
  if (askYesNo(appText(79), appText(128)) != 1) return;
  if (setLogPath(paths.diagnosticsLog) != 0) {
    VLOG(LL_CRIT, "Diagnostics mode stays off: the log cannot go to " + paths.diagnosticsLog);
    return;
  }
  appState.diagnosticsMode = true;
  setLogLevel(LL_VERB);
  VLOG(LL_INFO, "*** Starting " + programLabel() + " Diagnostics ***");
  // Every connection from now on is set up anew, and logs how.
  (void)CURL_Pool_ReleaseAllHandles();
  VLOG(LL_INFO, CURL_getVersionInfo());
}

constexpr const char* kArchiveFilter = "*.zip|*.zip";

// Where the save requester proposes to put the archive: the folder the last
// one went to.
std::string proposedArchivePath(const DataPaths& paths) {
  const std::string& archive = paths.diagnosticsArchive;
  std::string folder = getSetting("savePath");
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + archive.substr(archive.find_last_of('/') + 1);
}

// Builds the archive on a worker thread under the main window's overlay;
// the window keeps drawing and moving meanwhile. 0 or the failing code.
int64_t buildArchive(const DataPaths& paths) {
  const int64_t window = mainWindowState().window;
  ProviderCallOptions options;
  options.window = window;
  options.busy.window = window;
  options.busy.parts = BUSY_OVERLAY | BUSY_WHOLE_WINDOW;
  options.cancellable = false;  // the log switch-back must not be cut short
  // The save requester comes next: it is made and laid out, hidden, while the
  // archive is built, so that it shows as soon as the archive is there.
  const std::string proposed = proposedArchivePath(paths);
  options.onEvent = [&proposed](int64_t) {
    prepareSaveRequester(appText(126), proposed, kArchiveFilter, 0);
    return false;
  };
  DiagnosticsArchiveStep step = archiveStep();
  const int64_t code = runProviderCall(
      [step](const std::atomic<bool>&) { return step ? step() : createCleanDbCopy(); }, options);
  return code;
}

// Offers the archive until it is saved or the user cancels.
void offerArchive(const DataPaths& paths) {
  const std::string& archive = paths.diagnosticsArchive;
  for (int round = 0; round < 1000; ++round) {
    const std::string target = saveRequester(appText(126), proposedArchivePath(paths), kArchiveFilter, 0);
    if (target.empty()) return;
    // Readable by others, as a file the user saves normally is.
    if (copyFileReplacing(archive, target, 0644) == 0) {
      setSetting("savePath", target.substr(0, target.find_last_of('/') + 1));
      return;
    }
    VLOG(LL_WARN, "Cannot write the diagnostics archive to " + target);
    (void)showErrorBox(appTextFmt(127, {{"PATH", target}}));
  }
}

void switchOff(const DataPaths& paths) {
  appState.diagnosticsMode = false;
  const int64_t code = buildArchive(paths);
  if (code != 0) {
    // Failed before the logs were cleaned: the logger still writes the
    // verbose diagnostics log, which nobody would ever see again.
    if (logPath() == paths.diagnosticsLog) {
      VLOG(LL_INFO, "*** Ending " + programLabel() + " Diagnostics ***");
      setLogPath(appState.logFile);
      setLogLevel(appState.logLevel);
    }
    dropPreparedRequester();
    VLOG(LL_WARN, "Diagnostics mode is off without an archive to save (" + std::to_string(code) + ")");
    (void)showErrorDialog(code, "");
    return;
  }
  offerArchive(paths);
  (void)whackFile(paths.diagnosticsArchive);
  (void)CURL_Pool_ReleaseAllHandles();
}

}  // namespace

void setDiagnosticsArchiveStep(DiagnosticsArchiveStep step) { archiveStep() = std::move(step); }

int64_t doDiagnostics() {
  const DataPaths paths = localDataPaths();
  if (appState.diagnosticsMode.load())
    switchOff(paths);
  else
    switchOn(paths);
  return 0;
}
