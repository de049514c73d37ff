#include "gui/appeventhandler.h"

#include <cstdio>

#include "core/appstate.h"
#include "core/clock.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/safepath.h"
#include "core/saveto.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/queue.h"
#include "box/box.h"
#include "core/lang.h"
#include "gui/boxtree.h"
#include "gui/checkconfig.h"
#include "gui/imgbutton.h"
#include "gui/providercall.h"
#include "gui/dialogs/accept.h"
#include "gui/entrycommands.h"
#include "gui/filelist.h"
#include "gui/mainwindow.h"
#include "gui/notices.h"
#include "gui/requester.h"
#include "gui/messageboxes.h"
#include "gui/toolkit/toolkit.h"
#include "gui/trashfolder.h"
#include "gui/winhelpers.h"
#include "protocol/proto.h"
#include "sdk/sdksession.h"
#include "box/listing.h"
#include "gui/versions.h"

namespace {

// The shown file list needs a refill: set by the file events, whose bursts
// (a folder of thousands of files arriving) would otherwise refill the list
// once per file.
bool filesDirty = false;
int64_t lastRefillMs = 0;
// In a burst the list is still refilled this often, so it visibly follows.
constexpr int64_t kRefillEveryMs = 250;

void refillFiles() {
  filesDirty = false;
  lastRefillMs = timerMs();
  VLOG(LL_VERB, "Refilling the file list");
  updateFiles();
}

// After each event: the list is refilled once no event waits, or when the
// last refill is older than kRefillEveryMs.
void refillWhenDue() {
  if (!filesDirty) return;
  if (queueLength(appState.appEventQueue.get()) > 0 && timerMs() - lastRefillMs < kRefillEveryMs) return;
  refillFiles();
}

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
      filesDirty = true;
    } else {
      VLOG(LL_VERB, "No need to refresh the file view now");
    }
  }
  if (info->isFolder == 1) {
    updateTree(event);
    filesDirty = true;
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
  // No count of the tree's rows first: an empty tree has no selected entry,
  // and the count costs as much as the entry on every event of a burst.
  if (!info || !mw.treeView) return;
  const int64_t view = mw.activeView;
  mw.activeView = mw.tree;
  treeEntry* entry = getFileEntryFromTree();
  mw.activeView = view;
  if (entry && getEntryPath(*entry) == modifiedFolderPath(info->boxName, info->filePath)) filesDirty = true;
}

void treeSelected() {
  MainWindowState& mw = mainWindowState();
  mw.activeView = mw.tree;
  const int64_t row = mw.treeView ? mw.treeView->selected() : -1;
  // The item already shown keeps its list (and the user's file selection).
  // The row alone does not tell: an item inserted or removed above moves
  // the others, and a new box can take the row of the one shown before it.
  const std::string item = treeItemIdentity(mw.treeList, row);
  if (row != mw.lastTreeIndex || item != mw.lastTreeItem) {
    mw.lastFileIndex = -1;
    mw.lastTreeIndex = row;
    mw.lastTreeItem = item;
    refillFiles();
  }
  (void)updateGuiState(mw.tree);
}

void fileSelected() {
  MainWindowState& mw = mainWindowState();
  mw.activeView = mw.files;
  (void)updateGuiState(mw.files);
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

// Texts from outside (a file name, a provider's message) are shown as they
// are: the message boxes never read markup.
void showErrorEvent(const aevEvent& event) {
  if (event.stuff >= 1) {
    (void)showErrorDialog(static_cast<int64_t>(event.stuff), event.file, "", "");
  } else {
    (void)showErrorBox(event.file);
  }
}

void invitation(aevEvent& event) {
  InvitationRecord* offer = event.payload.get<InvitationRecord>();
  if (!offer) return;
  const int64_t parent = mainWindowState().window;
  (void)wAccept(parent, *offer);
}

// The user stops synchronising the box but stays a member: its rows go, its
// folder goes to the trash, where edits that were never sent can still be
// found, and its name is free again. The box-list entry stays, so it can be
// synchronised again at any time.
void stopSynchronisation(int64_t boxId) {
  std::string name;
  int64_t microTime = 0;
  (void)boxNameAndTime(boxId, name, microTime);
  if (removeBox(boxId, false, true) != 0) return;
  if (!name.empty()) (void)trashBoxFolder(name);
}

void unsubscribe(const aevEvent& event) {
  const int64_t boxId = static_cast<int64_t>(event.stuff);
  if (dontAskUnsubscribe) {
    stopSynchronisation(boxId);
    return;
  }
  const int64_t answer = signRequester(appText(79), appTextFmt(80, {{"NAME", event.file}}),
                                       appText(19) + "\t" + appText(20), appText(263), mainWindowState().window);
  if (answer == 1 || answer == -1) stopSynchronisation(boxId);
  if (answer == -1) dontAskUnsubscribe = true;
}

// The settings window that checkPasswordLoop opens; until one is installed
// nothing can be saved there.
SettingsWindowHook& settingsWindowHook() {
  static SettingsWindowHook hook;
  return hook;
}

void refreshAll() {
  (void)loadTree(0);
  refillFiles();
}

// A restored file copied where the user asks. Its source is deleted only
// when it lies in tmp/restored/, the folder restoring fills: the event's
// path must never make the handler delete anything else.
void saveRestored(const aevEvent& event) {
  const saveToPair* pair = event.payload.get<saveToPair>();
  if (!pair) return;
  (void)saveTo(pair->source, pair->target);
  const std::string root = withoutTrailingSlashes(dataPaths().restored);
  std::string inside;
  if (root.empty() || pair->source.compare(0, root.size() + 1, root + "/") != 0 ||
      joinInsideRoot(root, pair->source.substr(root.size() + 1), &inside, /*leafMayBeLink=*/true) != SP_OK) {
    VLOG(LL_WARN, "Not deleting [" + pair->source + "]: it is not a restored file");
    return;
  }
  (void)whackFile(inside);
}

// The provider no longer has the box. It is found by its id (the name may
// have passed to another box meanwhile) with the id bound. The user's files
// are deleted only when the user says so; otherwise they stay.
void boxGone(const aevEvent& event) {
  const int64_t boxId = static_cast<int64_t>(event.stuff);
  std::string name = event.file;
  int64_t microTime = 0;
  (void)boxNameAndTime(boxId, name, microTime);
  const bool seen = microTime != 0;
  const int64_t window = mainWindowState().window;
  if (seen && askYesNo(appText(79), appTextFmt(158, {{"BOXNAME", name}})) == 1) {
    // Deleting writes the user's box list at the provider: off the GUI thread.
    ProviderCallOptions options;
    options.window = window;
    options.cancellable = false;
    options.busy.window = window;
    options.onEvent = [window](int64_t event) {
      if (window > 0) (void)imgButtonsHover(window);
      (void)callHandlers(guiState().dialogHandlers.get(), event, eventType(), eventWidget(), eventWindow());
      return false;
    };
    (void)runProviderCall([boxId](const std::atomic<bool>&) { return removeBox(boxId, true, false); }, options);
  } else {
    if (!seen) (void)showInfoBox(appTextFmt(224, {{"BOXNAME", name}}));
    (void)removeBox(boxId, false, true);
  }
  std::lock_guard<std::mutex> lock(appState.vanishedBoxMutex);
  appState.vanishedBoxes.erase(std::to_string(boxId));
}

void driveFull() {
  appState.quitFlag = true;
  (void)showErrorBox(appTextFmt(226, {{"SIZE", "10"}}));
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
  (void)showErrorBox("The access data of the Vantoro \"" + event.file +
                  "\" are damaged. This Vantoro is no longer synchronised; its files stay where they are.\n\n"
                  "Please contact your provider" + (provider.empty() ? std::string() : " (" + provider + ")") + ".");
}

}  // namespace

bool dontAskUnsubscribe = false;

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
    case AEV_ERROR:
      showErrorEvent(*event);
      break;
    case AEV_INVITATION:
      invitation(*event);
      break;
    case AEV_UNSUBSCRIBE:
      unsubscribe(*event);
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
    case AEV_CHECK_PASSWORD:
      (void)checkPasswordLoop();
      break;
    case AEV_REFRESH_ALL:
      refreshAll();
      break;
    case AEV_SAVE_TO:
      saveRestored(*event);
      break;
    case AEV_BOX_GONE:
      boxGone(*event);
      break;
    case AEV_SHUTDOWN:
      driveFull();
      break;
    case AEV_BROKEN_CREDENTIALS:
      brokenCredentials(*event);
      break;
    default:
      break;
  }
  (void)aevFree(std::move(event));
  refillWhenDue();
  return 0;
}

void setSettingsWindowHook(SettingsWindowHook hook) { settingsWindowHook() = std::move(hook); }

int64_t runSettingsWindow(int64_t parent, uint8_t* saved) {
  if (saved) *saved = 0;
  const SettingsWindowHook& hook = settingsWindowHook();
  return hook ? hook(parent, saved) : RC_FAILURE;
}

int64_t checkPasswordLoop() {
  for (;;) {
    const int64_t code = CheckConfig(getSetting("vantixPass"), false);
    if (code != SDK_CREDENTIALS && code != SDK_OLD_PASSWORD) {
      appState.passwordValid = true;
      return 1;
    }
    (void)showErrorDialog(code, "", "", "");
    uint8_t saved = 0;
    const int64_t rc = runSettingsWindow(0, &saved);
    if (rc != 0 || saved == 0) {
      appState.quitFlag = true;
      return 0;
    }
  }
}
