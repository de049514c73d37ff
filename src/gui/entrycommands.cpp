/*
 * Carries out the popup menu items of the main window on the selected entries and versions, works
 * out which items a selection allows, and queues copies for files dropped on the window. The menu
 * number goes through entryMenuCommand to one command function, which reads the selection and
 * hands the work to the box layer. The selection depends on the shared `activeView`:
 * getFileEntryFromTree reads whichever list it names, so the click and drop handlers set it before
 * they ask. updateGuiState has to run before a popup with selection-dependent items is shown,
 * because it enables and disables them. Drops pass two checks, the target folder once and then
 * each file name, before anything reaches the drops queue.
 */
#include "gui/entrycommands.h"

#include <set>
#include <string>
#include <vector>

#include "box/publish.h"
#include "box/purge.h"
#include "box/restore.h"
#include "box/subscribe.h"
#include "core/appstate.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/safepath.h"
#include "gui/appeventhandler.h"
#include "gui/boxtree.h"
#include "gui/dialogs/publishlinks.h"
#include "gui/filelist.h"
#include "gui/imgbutton.h"
#include "gui/maincommands.h"
#include "gui/mainwindow.h"
#include "gui/messageboxes.h"
#include "gui/notices.h"
#include "gui/toolkit/toolkit.h"
#include "gui/versions.h"
#include "protocol/tWs.h"
#include "store/boxcreds.h"
#include "store/dbconst.h"
#include "sync/local/fev.h"

namespace {

// The selection as copies: the actions below may refill the lists (a
// refresh, a dialog's passes) while they still walk it.
std::vector<treeEntry> selectedEntryCopies() {
  std::vector<treeEntry> out;
  for (const treeEntry* e = getFileEntryFromTree(); e; e = e->Next) {
    out.push_back(*e);
    // The copied link still points at the live list's next entry, which a refill may free, so it
    // is cut. Callers walk the vector instead, and an empty selection gives an empty vector.
    out.back().Next = nullptr;
  }
  return out;
}

uint8_t entryIsFile(const treeEntry& e) { return (e.perms & FILE_PERM_FOLDER) == 0 ? 1 : 0; }

void setPushNow() { appState.pushNow.store(true); }

// Links as the publish links window shows them: each one's file name
// percent-encoded, so that a blank or "#" in it cannot cut the link short.
std::string linksForDisplay(const std::string& links) {
  std::string out;
  size_t from = 0;
  while (from < links.size()) {
    size_t nl = links.find('\n', from);
    // The last line may lack its newline, and then the rest of the text is taken. "a\n\nb" gives
    // "a", an empty piece that is dropped, and "b"; in the result each link that is kept ends with
    // a newline.
    std::string line = links.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    if (!line.empty()) out += publishLinkForDisplay(line) + "\n";
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return out;
}

void showPublishLinks(const std::string& links) {
  const int64_t window = mainWindowState().window;
  (void)wPublishLinks(window, linksForDisplay(links));
}

void showLinksCommand() {
  std::string links;
  // The results are joined with no separator, so linksForDisplay can tell the links of two entries
  // apart only if each result ends with a newline.
  for (const treeEntry& e : selectedEntryCopies()) links += getPublishLinks(e.boxId, e.boxName, e.filePath);
  if (links.empty()) {
    (void)showInfoBox(appText(235));
    return;
  }
  showPublishLinks(links);
}

void publishCommand() {
  std::string links;
  for (const treeEntry& e : selectedEntryCopies()) links += publishFile(e.boxId, e.boxName, e.filePath, "");
  // No links means nothing was published that could be shown: no window opens and no push is asked
  // for.
  if (links.empty()) return;
  showPublishLinks(links);
  // Reached only after the links window has been closed, since wPublishLinks runs its own event
  // loop until then.
  setPushNow();
}

void unpublishCommand() {
  const std::vector<treeEntry> entries = selectedEntryCopies();
  for (const treeEntry& e : entries) (void)unpublishFile(e.boxId, e.boxName, e.filePath);
  if (!entries.empty()) setPushNow();
}

void localCopyCommand(int64_t on) {
  for (const treeEntry& e : selectedEntryCopies())
    (void)setSubscribe(entryIsFile(e), e.boxId, e.boxName, e.filePath, on, "", 0);
}

void deletePastCommand() {
  // Copied before the question is asked, so the answer applies to the entries that were selected
  // at that moment, even if the lists are refilled while the dialog is open.
  const std::vector<treeEntry> entries = selectedEntryCopies();
  if (entries.empty() || askYesNo(appText(47), appText(253)) != 1) return;
  for (const treeEntry& e : entries) (void)zapPast(e.boxId, e.boxName, e.filePath);
}

void showWillOpen(const std::string& names) { (void)showInfoBox(appTextFmt(116, {{"NAMES", names}})); }

// Each box's pull is asked for once, however many of its files were marked.
void pullBoxes(const std::vector<int64_t>& boxIds) {
  // insert() reports whether the id was new: for 7, 7, 9 a pull is requested for 7 and for 9, and
  // the second 7 is skipped.
  std::set<int64_t> asked;
  for (int64_t id : boxIds)
    if (asked.insert(id).second) (void)pullRequest(getUidFromBoxId(id));
}

// Open Temporary Copy (flags 0) and Save Copy As (0x2000) in the trash: the
// selected version of the first entry, or without one the newest version of
// every entry (of the first only when saving).
void trashCopyCommand(int64_t flags) {
  const std::vector<treeEntry> entries = selectedEntryCopies();
  if (entries.empty()) return;
  const bool saving = (flags & VERSION_SAVE_AS) != 0;
  if (const versionEntry* v = getSelectedVersion()) {
    const treeEntry& e = entries.front();
    (void)recoverVersion(e.fileId, v->versionId, flags);
    // Saving asks for the pull before the message and opening asks after it; the branch without a
    // selected version below keeps the same order.
    if (saving) pullBoxes({e.boxId});
    showWillOpen(e.filePath + "\n");
    if (!saving) pullBoxes({e.boxId});
    return;
  }
  std::string names;
  std::vector<int64_t> boxes;
  for (const treeEntry& e : entries) {
    (void)recoverVersion(e.fileId, 0, flags);
    names += e.filePath + "\n";
    boxes.push_back(e.boxId);
    // Saving stops after the first entry, so `names` and `boxes` then hold one item each.
    if (saving) break;
  }
  if (saving) pullBoxes(boxes);
  if (!names.empty()) showWillOpen(names);
  if (!saving) pullBoxes(boxes);
}

void trashRestoreCommand() {
  const std::vector<treeEntry> entries = selectedEntryCopies();
  if (entries.empty()) return;
  // Restoring while files move would race the transfers over the same paths.
  if (mainWindowState().busy) {
    (void)showInfoBox(appText(236));
    return;
  }
  (void)showInfoBox(appText(258));
  // For recoverVersion a nonzero result counts as marked, the reverse of serverDelete below, where
  // 0 is success. If no entry was marked, no pull is requested.
  bool marked = false;
  for (const treeEntry& e : entries)
    if (recoverVersion(e.fileId, 0, VERSION_RESTORE) != 0) marked = true;
  if (marked) pullBoxes({entries.front().boxId});
}

// Each refusal is told once, however many files it concerned; the push
// thread is woken only when a deletion was recorded.
void trashDeleteCommand() {
  const std::vector<treeEntry> entries = selectedEntryCopies();
  if (entries.empty() || askYesNo(appText(79), appText(257)) != 1) return;
  bool deleted = false;
  // Holds the error codes already shown. With results 5, 5 and 7 two dialogs appear, and the one
  // for 5 names only the first file that got it.
  std::set<int64_t> told;
  for (const treeEntry& e : entries) {
    const int64_t rc = serverDelete(e.boxId, e.fileId, e.boxName, e.filePath);
    if (rc == 0) {
      deleted = true;
    } else if (told.insert(rc).second) {
      (void)showErrorDialog(rc, e.filePath);
    }
  }
  if (!deleted) return;
  setPushNow();
  (void)refreshMainWindow();
}

void versionLocalOffCommand() {
  MainWindowState& mw = mainWindowState();
  // The click came from the version details, so the view is set to the file list to make
  // getFileEntryFromTree return the file that owns the version.
  mw.activeView = mw.files;
  const treeEntry* e = getFileEntryFromTree();
  const versionEntry* v = getSelectedVersion();
  if (!e || !v) return;
  (void)setSubscribe(entryIsFile(*e), e->boxId, e->boxName, e->filePath, 0, v->objectName, 0);
}

void versionPublishCommand() {
  const std::vector<treeEntry> entries = selectedEntryCopies();
  const versionEntry* v = getSelectedVersion();
  if (entries.empty() || !v) return;
  const treeEntry& e = entries.front();
  // `v` is not a copy, so it must not be used after this call: the links window handles events,
  // and those may refill the lists.
  const std::string links = publishFile(e.boxId, e.boxName, e.filePath, v->objectName);
  if (links.empty()) return;
  showPublishLinks(links);
  setPushNow();
}

// A version here is acted on at once; any other is fetched first and acted
// on when it has arrived.
void versionCopyCommand(int64_t mode) {
  const std::vector<treeEntry> entries = selectedEntryCopies();
  const versionEntry* found = getSelectedVersion();
  if (entries.empty() || !found) return;
  // Copied because the version's fields are needed across calls that may refill the version list
  // and leave `found` dangling.
  const versionEntry v = *found;
  const treeEntry& e = entries.front();
  if (v.vState & VERSION_CACHED) {
    restoreVersion(e.boxId, v.versionId, mode);
    return;
  }
  (void)setSubscribe(entryIsFile(e), e.boxId, e.boxName, e.filePath, 1, v.objectName,
                     mode | VERSION_ACT_WHEN_DOWNLOADED);
  showWillOpen(e.filePath + "\n");
}

void openCommand() {
  const std::vector<treeEntry> entries = selectedEntryCopies();
  // Only the first entry of a multiple selection is opened.
  if (!entries.empty()) openEntryAsked(entries.front());
}

const char* dropKindName(int64_t kind) {
  switch (kind) {
    case DROP_TEXT:
      return "Text";
    case DROP_IMAGE:
      return "Image";
    case DROP_FILES:
      return "Files";
    case DROP_PRIVATE:
      return "Private";
    default:
      return "unknown";
  }
}

// A dropped path's last component, trailing slashes (a dropped folder) aside.
std::string droppedFilePart(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "/tmp/docs/" has become "/tmp/docs" by now and gives "docs". The loop leaves a lone "/" as it
  // is, which gives an empty name here, and droppedTargetIn refuses that.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The flags say what is allowed while the toolkit calls take what is disabled, hence the
// negations. The invite button may not exist, but its menu item is set in either case.
void applyGuiState(const MainWindowState& mw, const GuiStateFlags& f) {
  if (mw.butInvite) (void)imgButtonDisable(mw.butInvite, f.invite ? 0 : 1);
  disableMenuEntry(MENU_CONTEXT, 1, !f.invite);
  disableMenuEntry(MENU_CONTEXT, 0, !f.open);
  disableMenuEntry(MENU_CONTEXT, 5, !f.publish);
  disableMenuEntry(MENU_CONTEXT, 6, !f.unpublish);
  disableMenuEntry(MENU_CONTEXT, 4, !f.showLinks);
  disableMenuEntry(MENU_CONTEXT, 8, !f.localOff);
  disableMenuEntry(MENU_CONTEXT, 7, !f.localOn);
  disableMenuEntry(MENU_CONTEXT, 9, !f.deletePast);
  disableMenuEntry(MENU_TRASH, 16, !f.trashSave);
  disableMenuEntry(MENU_TRASH, 17, !f.trashDelete);
}

}  // namespace

// The flags start at false and are only ever raised, except canSaveCopy, which starts true and is
// lowered. One entry that qualifies is therefore enough to enable an item for the whole selection,
// and an empty chain still allows saving from the trash.
GuiStateFlags guiStateFlags(const treeEntry* first, int64_t r, bool fromFiles) {
  bool canOpen = false, canPublish = false, canUnpublish = false, canLocalOff = false, canLocalOn = false,
       canDeletePast = false, canSaveCopy = true;
  const bool mayDelete = (r & PERM_SERVER_DELETE) != 0;
  for (const treeEntry* e = first; e; e = e->Next) {
    if (e->perms & FILE_PERM_FOLDER) {
      canOpen = canPublish = canUnpublish = canLocalOff = canLocalOn = true;
      if (mayDelete) canDeletePast = true;
    } else if (!e->isTrash) {
      // This test has to come before the publish and local-copy tests, which read canOpen. A
      // single subscribed, unpublished file that is cached gets open, publish and local-off; if it
      // is not cached it gets only local-on. canOpen is not reset between entries, so an openable
      // entry counts for those after it.
      if (e->vState & VERSION_CACHED) {
        canOpen = true;
        if (mayDelete) canDeletePast = true;
      }
      if (e->isPublished == 1) canUnpublish = true;
      if (!(e->vState & VERSION_PUBLISHED) && canOpen) canPublish = true;
      if (e->fState & FILE_SUBSCRIBED) {
        if (canOpen)
          canLocalOff = true;
        else
          canLocalOn = true;
      }
    } else if (e->Next) {
      // Saving from the trash takes one file. A single entry has no Next and leaves the item
      // enabled; with two, the first one has a Next and disables it.
      canSaveCopy = false;
    }
  }
  GuiStateFlags f;
  f.invite = (r & 0x4) != 0;
  f.open = canOpen;
  // Publishing needs the role bit, something not yet published and a subscribed local copy (or a
  // folder), the last expressed by canLocalOff.
  f.publish = (r & PERM_PUBLISH) && canPublish && canLocalOff;
  f.unpublish = (r & PERM_PUBLISH) && canUnpublish;
  // Does not ask for the publish permission: a member who may not unpublish can still look at the
  // links.
  f.showLinks = canUnpublish;
  f.localOff = canLocalOff;
  f.localOn = canLocalOn;
  f.deletePast = canDeletePast;
  f.trashSave = canSaveCopy;
  f.trashDelete = fromFiles && mayDelete;
  return f;
}

int64_t updateGuiState(int64_t widget) {
  const MainWindowState& mw = mainWindowState();
  const treeEntry* entry = getFileEntryFromTree();
  // With nothing selected the button and the menu items keep their previous state.
  if (!entry) return 0;
  BoxCredentials creds;
  creds.boxId = entry->boxId;
  // If the credentials cannot be loaded the role counts as having no rights, which turns off
  // inviting, publishing, unpublishing and both kinds of deletion.
  const int64_t perms = loadBoxCredentials(creds) == 0 ? creds.perms : 0;
  VLOG(LL_VERB, dumpTreeEntry(entry));
  // The test for 0 keeps an event without a widget from matching a file list whose handle is still
  // 0.
  applyGuiState(mw, guiStateFlags(entry, perms, widget != 0 && widget == mw.files));
  return 0;
}

bool entryMenuCommand(int64_t menu) {
  switch (menu) {
    case MM_OPEN:
      openCommand();
      return true;
    case MM_LOCAL_ON:
      localCopyCommand(1);
      return true;
    case MM_LOCAL_OFF:
      localCopyCommand(0);
      return true;
    case MM_DELETE_PAST:
      deletePastCommand();
      return true;
    case MM_SHOW_LINKS:
      showLinksCommand();
      return true;
    case MM_PUBLISH:
      publishCommand();
      return true;
    case MM_UNPUBLISH:
      unpublishCommand();
      return true;
    case MM_TRASH_OPEN:
      trashCopyCommand(0);
      return true;
    case MM_TRASH_SAVE:
      trashCopyCommand(VERSION_SAVE_AS);
      return true;
    case MM_TRASH_RESTORE:
      trashRestoreCommand();
      return true;
    case MM_TRASH_DELETE:
      trashDeleteCommand();
      return true;
    case MM_VERSION_LOCAL_OFF:
      versionLocalOffCommand();
      return true;
    case MM_VERSION_PUBLISH:
      versionPublishCommand();
      return true;
    case MM_VERSION_OPEN:
      versionCopyCommand(0);
      return true;
    case MM_VERSION_SAVE:
      versionCopyCommand(VERSION_SAVE_AS);
      return true;
    default:
      return false;
  }
}

void openEntryAsked(const treeEntry& entry) {
  // Any member can put a file here; the desktop's handler would run a
  // program or launcher, so that happens only when the user says so.
  if (!(entry.perms & FILE_PERM_FOLDER) && opensAProgram(getEntryLocalPath(entry)) &&
      askYesNo(appText(47), appTextFmt(520, {{"FILE", entry.filePath}})) != 1)
    return;
  // Files that would not run as a program, and folders, get here without a question. The folder
  // test comes first because opensAProgram goes by the name before the file type, and would ask
  // about a folder called "x.desktop".
  openEntry(entry);
}

bool dropTargetFolder(const treeEntry& target, std::string* out) {
  // A box itself has an empty filePath, so `folder` stays empty and the box's own folder becomes
  // the target.
  const std::string folder =
      (target.perms & FILE_PERM_FOLDER) || target.filePath.empty() ? target.filePath : folderOfPath(target.filePath);
  // Trailing slashes are removed so that adding "/" and the box name does not double them.
  std::string root = getSetting("boxRoot");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::string boxFolder = root + "/" + target.boxName;
  // The second join holds `folder` inside boxFolder and so takes boxFolder itself for granted; the
  // box name it was built from must be checked on its own first. `out` is to be used only when the
  // result is true.
  if (root.empty() || !isValidBoxName(target.boxName) ||
      (folder.empty() ? joinInsideRoot(root, target.boxName, out) : joinInsideRoot(boxFolder, folder, out)) !=
          SP_OK) {
    VLOG(LL_WARN, "Refused the drop onto [" + getEntryPath(target) + "]: its folder is not inside the box folder");
    return false;
  }
  return true;
}

bool droppedTargetIn(const std::string& folder, const std::string& source, std::string* out) {
  const std::string name = droppedFilePart(source);
  // One component: no "." or "..", nothing that a log line or a later path
  // split would read differently. Inside a folder already checked, it
  // cannot lead anywhere else (a link standing there is the copy's to
  // handle, which checks the whole target again).
  if (!isValidBoxPath(name)) {
    VLOG(LL_WARN, "Refused the dropped path [" + source + "]: its name is not usable");
    return false;
  }
  *out = folder + "/" + name;
  return true;
}

bool dropTargetPath(const treeEntry& target, const std::string& source, std::string* out) {
  std::string folder;
  return dropTargetFolder(target, &folder) && droppedTargetIn(folder, source, out);
}

int64_t dropFilesCommand(int64_t widget, int64_t kind, const std::vector<std::string>& paths) {
  MainWindowState& mw = mainWindowState();
  if (kind != DROP_FILES) {
    VLOG(LL_WARN, std::string("Got drop-event with unsupported drop-type '") + dropKindName(kind) + "' (" +
                      std::to_string(kind) + ")");
    (void)addRecentNotice(appText(108), 1);
    return 0;
  }
  const treeEntry* target = nullptr;
  if (widget == mw.files) {
    mw.activeView = mw.files;
    target = getFileEntryFromTree();
  }
  // A drop on the file list with no row selected falls back to the tree's entry, the folder being
  // shown. The active view then stays on the tree.
  if (!target) {
    mw.activeView = mw.tree;
    target = getFileEntryFromTree();
  }
  if (!target) return 0;
  std::string folder;
  // The folder is checked once for the whole drop; each path below can then add only a single
  // component to it.
  if (!dropTargetFolder(*target, &folder)) return 0;
  int64_t queued = 0;
  for (const std::string& path : paths) {
    std::string targetPath;
    // A refused name skips that file alone. The others are still queued, and the returned count
    // leaves it out.
    if (!droppedTargetIn(folder, path, &targetPath)) continue;
    VLOG(LL_INFO, "Copy [" + path + "] to [" + targetPath + "] after Drag&Drop");
    (void)famEvPush(appState.dropsQueue.get(), FEV_COPY, 0, path, targetPath);
    ++queued;
  }
  return queued;
}

bool filesMenuClick(int64_t type) {
  MainWindowState& mw = mainWindowState();
  if (type == WT_RIGHT_CLICK) {
    // The tree is read first because only its entry tells whether the list shows the trash, which
    // decides the menu. The view then moves to the file list, so that the chosen item acts on the
    // files.
    mw.activeView = mw.tree;
    const treeEntry* treeItem = getFileEntryFromTree();
    const bool inTrash = treeItem && treeItem->isTrash;
    mw.activeView = mw.files;
    if (treeItem && getFileEntryFromTree()) {
      (void)updateGuiState(mw.files);
      showPopupMenu(inTrash ? MENU_TRASH : MENU_CONTEXT, mw.window);
    }
    // A right click counts as handled even when nothing is selected and no menu was shown.
    return true;
  }
  if (type != WT_DOUBLE_CLICK) return false;
  mw.activeView = mw.files;
  const treeEntry* first = getFileEntryFromTree();
  // A double click on one row is left to fileListEvent, which opens the entry; that function does
  // nothing for several rows, and those get the menu here.
  if (!first || !first->Next) return false;
  (void)updateGuiState(mw.files);
  showPopupMenu(MENU_CONTEXT, mw.window);
  return true;
}

void detailsRightClick() {
  MainWindowState& mw = mainWindowState();
  mw.activeView = mw.tree;
  const treeEntry* treeItem = getFileEntryFromTree();
  const bool inTrash = treeItem && treeItem->isTrash;
  mw.activeView = mw.files;
  // Without a tree entry, or when updateVersionMenu does not return 1, no menu opens, but the
  // active view has already moved to the file list.
  if (!treeItem || updateVersionMenu() != 1) return;
  // updateGuiState is given the details widget rather than the file list, so fromFiles is false
  // and the trash menu's delete item is disabled: it deletes whole files, not the version clicked
  // on.
  if (inTrash) {
    (void)updateGuiState(mw.details);
    showPopupMenu(MENU_TRASH, mw.window);
  } else {
    showPopupMenu(MENU_VERSION, mw.window);
  }
}
