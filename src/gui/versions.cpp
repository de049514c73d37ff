/*
 * Lists the versions of the selected file and decides, from state bits and permissions, how each
 * row looks and what its popup menu offers. updateDetails fills the view and mw.versionList in
 * step, so a row number is also an index into the list, and getSelectedVersion relies on that.
 * updateVersionMenu takes the entry found this way, loads the box's permissions and applies the
 * answer of versionMenuState. The colour, mark and menu rules depend on their arguments alone.
 */
#include "gui/versions.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/dates.h"
#include "core/log.h"
#include "core/numbers.h"
#include "gui/boxtree.h"
#include "gui/mainwindow.h"
#include "gui/toolkit/toolkit.h"
#include "store/boxcreds.h"
#include "box/folderlists.h"
#include "store/dbconst.h"

namespace {

// Red sits in the low byte: rgb(0xD5, 0xED, 0xC7) gives 0xC7EDD5.
constexpr int64_t rgb(int64_t r, int64_t g, int64_t b) { return r | (g << 8) | (b << 16); }

// A conflict the pull found and the user has not yet settled.
constexpr int64_t kConflict = 0x8000, kConflictSettled = 0x10000;

std::string hexLink(const void* p) {
  std::ostringstream out;
  out << std::uppercase << std::hex << reinterpret_cast<uintptr_t>(p);
  return out.str();
}

}  // namespace

// Grey is tested first, so even the current version is grey while its file is not subscribed.
RowColours versionColours(int64_t fileState, int64_t versionState, int64_t microTime, bool current) {
  RowColours c;
  if (!(fileState & FILE_SUBSCRIBED) || (!(versionState & VERSION_CACHED) && microTime > 0))
    c = {rgb(0x88, 0x88, 0x88), rgb(0xF0, 0xF0, 0xF0)};
  else if (current || microTime == 0)
    c = {rgb(0x27, 0x53, 0x0E), rgb(0xD5, 0xED, 0xC7)};
  else
    c = {rgb(0x01, 0x01, 0x01), rgb(0xF0, 0xF0, 0xF0)};
  // An unsettled conflict replaces whichever colours were chosen above, so this test has to come
  // last.
  if ((versionState & kConflict) && !(versionState & kConflictSettled)) c = {rgb(0x9C, 0x2C, 0x13), rgb(0xF8, 0xCC, 0xCE)};
  return c;
}

std::string versionMark(int64_t versionState) {
  // A spoiled version is never fetched again: the user sees why it stays grey.
  if (versionState & VERSION_CORRUPT) return "\u2717";
  // The first match wins: a published version shows its tick even if the handed or request bit is
  // still set.
  if (versionState & VERSION_PUBLISHED) return "\u2714";
  if (versionState & VERSION_PUBLISH_HANDED) return "\u2191";
  if (versionState & VERSION_PUBLISH_REQUEST) return "\u21BB";
  return "";
}

VersionMenuState versionMenuState(int64_t rolePerms, int64_t fileState, int64_t filePerms, int64_t versionState) {
  VersionMenuState m;
  if (!(fileState & FILE_SUBSCRIBED) && !(filePerms & FILE_PERM_DELETED)) return m;
  const bool published = (versionState & VERSION_PUBLISHED) != 0;
  // Leaving out published versions here keeps publish and unpublish from both being offered.
  const bool local = (versionState & VERSION_CACHED) != 0 && !published;
  m.open = true;
  m.publish = (rolePerms & PERM_PUBLISH) && local;
  m.unpublish = (rolePerms & PERM_PUBLISH) && published;
  m.localOff = (versionState & VERSION_KEPT) != 0;
  return m;
}

int64_t updateDetails() {
  MainWindowState& mw = mainWindowState();
  if (!mw.detailsView) return 0;
  ListView& view = *mw.detailsView;
  view.clear();
  mw.versionList.clear();
  // The file list's selection, whatever view is active.
  const int64_t active = mw.activeView;
  mw.activeView = mw.files;
  treeEntry* entry = getFileEntryFromTree();
  // Put back before the checks below, which may return early.
  mw.activeView = active;
  if (!entry || entry->Next || entry->fileId == 0) return 0;
  VLOG(LL_VERB, "name:" + getEntryPath(*entry));

  std::vector<FileVersionRow> versions;
  (void)listFileVersions(entry->fileId, versions);
  std::unordered_map<std::string, int64_t> numbers;
  int64_t n = 0, w = 0;
  view.beginFill();
  for (const FileVersionRow& v : versions) {
    const std::string &parent = v.parent, &fileObject = v.fileObject, &versionObject = v.versionObject;
    const int64_t vState = v.vState, fState = v.fState, microTime = v.microTime;
    auto p = numbers.find(parent);
    // A parent listed after its child, or not at all, shows as 0.
    const int64_t parentNumber = p == numbers.end() ? 0 : p->second;
    numbers[versionObject] = ++n;
    // While w is 0 each row goes in at the top, so later ones stand above earlier ones. Once a
    // microTime of 0 is met, rows go in at index 1: A (microTime 0), then B, then C end up as A,
    // C, B.
    if (microTime == 0) w = 1;

    // A row shown as "?" still uses up a number: if it is listed first, the next one is 2.
    std::string number = microTime <= 0 ? "?" : std::to_string(n);
    if ((vState & VERSION_KEPT) && !(vState & VERSION_CACHED))
      number += (vState & VERSION_DOWNLOADING) ? "  \u2193" : "  \u21BB";
    const std::string mark = versionMark(vState);
    const std::vector<std::string> columns = {number,         FormatSize1024(static_cast<double>(v.size)),
                                              UTCTextToLocal(v.modDate), std::to_string(parentNumber),
                                              v.email,        mark};
    std::string text, logText;
    for (size_t i = 0; i < columns.size(); ++i) {
      text += (i ? "\n" : "") + columns[i];
      logText += (i ? " * " : "") + columns[i];
    }
    // Row i and entry i stay together wherever the row goes.
    const int64_t at = std::min<int64_t>(w, view.count());
    view.insert(at, 0, text, 0);
    mw.versionList.insert(mw.versionList.begin() + at, versionEntry{v.versionId, vState, versionObject});
    VLOG(LL_FLOW, "Gadget:" + versionObject + logText);
    RowColours c = versionColours(fState, vState, microTime, versionObject == fileObject);
    view.setColours(at, c.front, c.back);
  }
  view.endFill();
  // The new rows' dates and addresses get the room they need.
  return layoutColumns();
}

versionEntry* getSelectedVersion() {
  MainWindowState& mw = mainWindowState();
  if (!mw.detailsView) return nullptr;
  int64_t row = mw.detailsView->selected();
  if (row < 0 || row >= static_cast<int64_t>(mw.versionList.size())) return nullptr;
  // Points into the vector, which updateDetails clears and refills, so the pointer must not be
  // kept across a refill.
  return &mw.versionList[static_cast<size_t>(row)];
}

int64_t updateVersionMenu() {
  treeEntry* entry = getFileEntryFromTree();
  versionEntry* version = getSelectedVersion();
  VLOG(LL_VERB, "*fe:" + hexLink(entry) + " *fv:" + hexLink(version));
  if (!entry || !version) return 0;
  BoxCredentials creds;
  creds.boxId = entry->boxId;
  // When the credentials cannot be loaded no permission counts: publish and unpublish are
  // disabled, but the menu can still open.
  if (loadBoxCredentials(creds) != 0) creds.perms = 0;
  VersionMenuState m = versionMenuState(creds.perms, entry->fState, entry->perms, version->vState);
  if (!m.open) return 0;
  disableMenuEntry(MENU_VERSION, 10, !m.publish);
  disableMenuEntry(MENU_VERSION, 6, !m.unpublish);
  disableMenuEntry(MENU_VERSION, 12, false);
  disableMenuEntry(MENU_VERSION, 11, !m.localOff);
  return 1;
}
