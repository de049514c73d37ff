#include "gui/appeventhandler.h"

#include <cstdio>

#include "app/mainloop.h"
#include "core/appstate.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/queue.h"
#include "gui/boxtree.h"
#include "gui/filelist.h"
#include "gui/mainwindow.h"
#include "gui/notices.h"
#include "gui/versions.h"

namespace {

std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// "created", "deleted", "box rename": the shown folder is refreshed when
// the file lies in a folder of that path (in any box: a cheap check that
// never misses one), a folder also enters the tree.
void fileAppeared(const aevEvent& event) {
  const aevFileInfo* info = event.payload.get<aevFileInfo>();
  if (!info) return;
  MainWindowState& mw = mainWindowState();
  const int64_t view = mw.activeView;
  mw.activeView = mw.tree;
  treeEntry* entry = getFileEntryFromTree();
  mw.activeView = view;
  if (entry) {
    if (entry->filePath == folderOfPath(info->filePath)) {
      VLOG(LL_VERB, "Decided to refresh the file view now");
      updateFiles();
    } else {
      VLOG(LL_VERB, "No need to refresh the file view now");
    }
  }
  if (info->isFolder == 1) {
    updateTree(event);
    updateFiles();
  }
  if (mw.treeView && mw.treeView->count() > 0 && mw.treeView->selected() < 0) {
    mw.treeView->select(0);
    mw.lastTreeIndex = -1;
    mw.lastFileIndex = -1;
  }
}

void fileModified(const aevEvent& event) {
  const aevFileInfo* info = event.payload.get<aevFileInfo>();
  MainWindowState& mw = mainWindowState();
  if (!info || !mw.treeView || mw.treeView->count() == 0) return;
  const int64_t view = mw.activeView;
  mw.activeView = mw.tree;
  treeEntry* entry = getFileEntryFromTree();
  mw.activeView = view;
  if (entry && getEntryPath(*entry) == modifiedFolderPath(info->boxName, info->filePath)) updateFiles();
}

void treeSelected() {
  MainWindowState& mw = mainWindowState();
  mw.activeView = mw.tree;
  const int64_t row = mw.treeView ? mw.treeView->selected() : -1;
  // The row already shown keeps its list (and the user's file selection).
  if (row != mw.lastTreeIndex) {
    mw.lastFileIndex = -1;
    mw.lastTreeIndex = row;
    updateFiles();
  }
}

void fileSelected() {
  MainWindowState& mw = mainWindowState();
  mw.activeView = mw.files;
  (void)updateDetails();
  mw.lastFileIndex = mw.filesView ? mw.filesView->selected() : -1;
}

void transferring() {
  MainWindowState& mw = mainWindowState();
  const uint8_t busy = lockedValueAdd(&appState.transferCount, 0) != 0 ? 1 : 0;
  if (busy == mw.busy) return;
  mw.busy = busy;
  (void)updateTrayIcon();
}

void restore() {
  (void)restoreMainWindow();
  if (!mainWindowState().recentNotices.empty()) (void)showNotifier();
}

// The box's access data can no longer be read: its requests are skipped
// from now on, the program keeps running for the other boxes.
void brokenCredentials(const aevEvent& event) {
  VLOG(LL_CRIT, "Broken box credentials for box [" + event.file + "]: it is no longer synchronised");
  std::string provider = getSetting("providerHomepage");
  (void)showError("The access data of the Vantoro \"" + event.file +
                  "\" are damaged. This Vantoro is no longer synchronised; its files stay where they are.\n\n"
                  "Please contact your provider" + (provider.empty() ? std::string() : " (" + provider + ")") + ".");
}

}  // namespace

std::string folderOfPath(const std::string& path) {
  std::string p = withoutTrailingSlashes(path);
  size_t at = p.rfind('/');
  return at == std::string::npos ? std::string() : p.substr(0, at);
}

std::string modifiedFolderPath(const std::string& boxName, const std::string& filePath) {
  return withoutTrailingSlashes(folderOfPath(boxName + "/" + filePath));
}

std::string handlingLine(const aevEvent& event) {
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llX", static_cast<unsigned long long>(event.stuff));
  return "Handling event: [" + aevTypeName(event.type) + "] string: [" + event.file + "] stuff: [" + hex + "]";
}

int64_t handleAppEvent(std::unique_ptr<aevEvent> event) {
  if (!event) return 0;
  VLOG(LL_VERB, handlingLine(*event));
  switch (event->type) {
    case AEV_CREATED:
    case AEV_DELETED:
    case AEV_BOX_RENAME:
      fileAppeared(*event);
      break;
    case AEV_MODIFIED:
      fileModified(*event);
      break;
    case AEV_SELECTION:
      treeSelected();
      break;
    case AEV_FILE_SELECTION:
      fileSelected();
      break;
    case AEV_NOTIFICATION:
      (void)addRecentNotice(event->file, 1);
      break;
    case AEV_EVENT_INFO:
      (void)addRecentNotice(event->file, 0);
      break;
    case AEV_ALERT:
      (void)noticeSet(event->stuff, event->file);
      break;
    case AEV_TRANSFERRING:
      transferring();
      break;
    case AEV_RESTORE:
      restore();
      break;
    case AEV_BROKEN_CREDENTIALS:
      brokenCredentials(*event);
      break;
    default:
      // Not shown in a window yet: logged (and acted on) as without windows.
      handleHeadlessEvent(std::move(event));
      return 0;
  }
  (void)aevFree(std::move(event));
  return 0;
}
