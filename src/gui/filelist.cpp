#include "gui/filelist.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "box/folderlists.h"
#include "core/result.h"
#include "core/appevents.h"
#include "core/dates.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/strings.h"
#include "gui/boxtree.h"
#include "gui/entrycommands.h"
#include "gui/maincommands.h"
#include "gui/mainwindow.h"
#include "gui/messageboxes.h"
#include "gui/toolkit/toolkit.h"
#include "gui/trash.h"
#include "gui/versions.h"
#include "store/dbconst.h"

namespace {

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Whether a file-list row belongs to what the tree's entry shows: a refill
// keeps the selected file only while the same folder stays shown.
bool rowOf(const treeEntry& shown, const treeEntry& row) {
  if (row.boxId != shown.boxId || row.isTrash != shown.isTrash) return false;
  return shown.isTrash || parentOf(row.filePath) == shown.filePath;
}

std::string joined(const std::vector<std::string>& columns, const char* separator) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += separator;
    out += columns[i];
  }
  return out;
}

}  // namespace

std::string fileStatusSymbol(int64_t fileState, int64_t versionState) {
  if (!(fileState & FILE_SUBSCRIBED)) return "";
  if (fileState & FILE_POSTING_VERSION) return "\u2191";
  if (versionState & VERSION_CACHED) return "\u2714";
  if ((versionState | fileState) & FILE_DOWNLOADING) return "\u2193";
  return "\u21BB";
}

std::string publishMark(int64_t fileState, int64_t versionState, const std::string& fileObject,
                        const std::string& versionObject) {
  std::string mark;
  if (versionState & VERSION_PUBLISHED)
    mark = "\u2714";
  else if (versionState & VERSION_PUBLISH_HANDED)
    mark = "\u2191";
  else if ((versionState | fileState) & VERSION_PUBLISH_REQUEST)
    mark = "\u21BB";
  else if (fileState & FILE_UNPUBLISH_REQUEST)
    mark = "x";
  if (!mark.empty() && fileObject != versionObject && !(fileState & FILE_UNPUBLISH_REQUEST))
    mark += " " + appText(121);
  return mark;
}

void updateFiles() {
  MainWindowState& mw = mainWindowState();
  if (!mw.filesView || !mw.treeView) return;
  int64_t index = mw.treeView->selected();
  VLOG(LL_VERB, "idx:" + std::to_string(index));
  std::optional<treeEntry> shownItem;
  if (index >= 0 && index < static_cast<int64_t>(mw.treeList.size()))
    shownItem = mw.treeList[static_cast<size_t>(index)];
  const treeEntry* shown = shownItem ? &*shownItem : nullptr;

  // The selection goes by file id: refills come from background sync, and
  // by row the highlight (and what the menus act on) would pass to another
  // file.
  int64_t keepId = 0;
  if (shown && mw.lastFileIndex >= 0 && mw.lastFileIndex < static_cast<int64_t>(mw.fileList.size()) &&
      rowOf(*shown, mw.fileList[static_cast<size_t>(mw.lastFileIndex)]))
    keepId = mw.fileList[static_cast<size_t>(mw.lastFileIndex)].fileId;

  ListView& view = *mw.filesView;
  view.beginFill();
  view.clear();
  mw.fileList.clear();
  if (shown) {
    const treeEntry& entry = *shown;  // a copy of the tree's item
    if (entry.isTrash)
      (void)updateBoxTrash(entry);
    else
      (void)updateBoxFiles(entry);
  }
  view.endFill();
  // The active view stays the one the user used last: a refill follows a
  // click on the tree (or a change on disk), and taking the file list's
  // empty selection for it would leave the box commands with nothing to act
  // on and the invite button set for the box shown before.

  mw.lastFileIndex = -1;
  if (keepId != 0)
    for (size_t i = 0; i < mw.fileList.size(); ++i)
      if (mw.fileList[i].fileId == keepId) {
        mw.lastFileIndex = static_cast<int64_t>(i);
        break;
      }
  view.select(mw.lastFileIndex);
  (void)updateDetails();
}

int64_t updateBoxFiles(const treeEntry& entry) {
  MainWindowState& mw = mainWindowState();
  if (!mw.filesView) return RC_INVALID;
  VLOG(LL_VERB, "boxId:" + std::to_string(entry.boxId) + " name:" + getEntryPath(entry));
  // The list's entries are made room for at once: grown row by row, a
  // folder of a hundred thousand files moved them all several times. The
  // count may include deleted files.
  const size_t expected = static_cast<size_t>(countFolderChildren(entry.boxId, entry.filePath));
  mw.fileList.reserve(mw.fileList.size() + expected);

  // Each file with all its versions, one after another: the version the
  // file shows gives its size, date and state; the newest version with a
  // publish state, or the newest of all for a file with a publish or
  // unpublish request, gives its mark (newest by microTime, where a version
  // not yet posted, microTime 0, is the newest). Folders come first, each
  // kind by name: the rows come in name order, and the folders are gathered
  // apart and go before the files.
  // The rows go to the list as one vector, folders first: handed over
  // whole, a folder of a hundred thousand files is shown by one model swap
  // instead of a hundred thousand inserts into a list store.
  const size_t first = mw.fileList.size();
  std::vector<treeEntry> folders;
  std::vector<ListRow> folderRows, fileRows;
  fileRows.reserve(expected);
  // The file whose rows are being read.
  struct Reading {
    treeEntry e;
    std::string name, modDate, fileObject, markObject;
    int64_t size = 0, markState = 0;
    bool marked = false;
    std::array<int64_t, 3> markAge{};  // of the marking version: not-posted rank, microTime, id
  };
  std::optional<Reading> reading;
  auto addRow = [&](Reading& r) {
    treeEntry& e = r.e;
    const bool folder = (e.perms & FILE_PERM_FOLDER) != 0;
    // The row's cells, "\n" between them: symbol, name, size, date and,
    // for a published file, its mark.
    ListRow& row = (folder ? folderRows : fileRows).emplace_back();
    row.image = folder ? mw.icons.folder : mw.icons.document;
    const std::string symbol = fileStatusSymbol(e.fState, e.vState);
    const std::string sizeText = r.size > 0 ? FormatSize1024(static_cast<double>(r.size)) : std::string();
    const std::string date = r.modDate.empty() ? std::string() : UTCTextToLocal(r.modDate);
    const std::string mark = r.marked ? publishMark(e.fState, r.markState, r.fileObject, r.markObject) : std::string();
    std::string& text = row.text;
    text.reserve(symbol.size() + r.name.size() + sizeText.size() + date.size() + 3 +
                 (r.marked ? mark.size() + 1 : 0));
    text += symbol;
    text += '\n';
    text += r.name;
    text += '\n';
    text += sizeText;
    text += '\n';
    text += date;
    if (r.marked) {
      text += '\n';
      text += mark;
      e.isPublished = 1;
    }
    VLOG(LL_FLOW, "Gadget:" + joined(splitOn(text, '\n'), " * "));
    VLOG(LL_VERB, "Filelist:" + getEntryPath(e));
    if (folder)
      folders.push_back(std::move(e));
    else
      mw.fileList.push_back(std::move(e));
  };
  (void)forEachFolderChild(entry.boxId, entry.filePath, [&](const FolderChildRow& row) {
    if (!reading || reading->e.fileId != row.fileId) {
      if (reading) addRow(*reading);
      reading.emplace();
      treeEntry& e = reading->e;
      e.boxId = entry.boxId;
      e.boxName = entry.boxName;
      e.filePath = row.path;
      e.perms = row.perms;
      e.fState = row.fState;
      e.fileId = row.fileId;
      reading->name = row.leaf;
      reading->fileObject = row.fileObject;
    }
    Reading& r = *reading;
    if (!row.hasVersion) return;  // a file without versions
    if (row.shown) {
      r.size = row.size;
      r.modDate = row.modDate;
      r.e.vState = row.vState;
      r.e.objectName = row.versionObject;
    }
    const std::array<int64_t, 3> age{row.postRank, row.microTime, row.versionId};
    if ((r.e.perms & FILE_PERM_MASK_LIVE) == 0 &&
        ((row.vState & VERSION_MASK_PUBLISH) || (r.e.fState & (FILE_PUBLISH_REQUEST | FILE_UNPUBLISH_REQUEST))) &&
        (!r.marked || age > r.markAge)) {
      r.marked = true;
      r.markAge = age;
      r.markState = row.vState;
      r.markObject = row.versionObject;
    }
  });
  if (reading) addRow(*reading);
  if (!folderRows.empty()) {
    folderRows.insert(folderRows.end(), std::make_move_iterator(fileRows.begin()),
                      std::make_move_iterator(fileRows.end()));
    fileRows = std::move(folderRows);
  }
  mw.filesView->appendRows(std::move(fileRows));
  mw.fileList.insert(mw.fileList.begin() + static_cast<std::ptrdiff_t>(first), std::make_move_iterator(folders.begin()),
                     std::make_move_iterator(folders.end()));
  return 0;
}

bool opensAProgram(const std::string& localPath) {
  std::string name = localPath.substr(localPath.rfind('/') + 1);
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (name.size() >= 8 && name.compare(name.size() - 8, 8, ".desktop") == 0) return true;
  std::error_code ec;
  auto status = std::filesystem::status(localPath, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  using std::filesystem::perms;
  return (status.permissions() & (perms::owner_exec | perms::group_exec | perms::others_exec)) != perms::none;
}

void fileListEvent(int64_t type) {
  MainWindowState& mw = mainWindowState();
  aevPush(AEV_FILE_SELECTION, 0, "");
  if (type != WT_DOUBLE_CLICK) return;
  mw.activeView = mw.files;
  treeEntry* entry = getFileEntryFromTree();
  if (!entry || entry->Next) return;
  if (entry->perms & FILE_PERM_FOLDER) {
    openEntry(*entry);
  } else if (entry->vState & (VERSION_CACHED | VERSION_MADE_HERE)) {
    openEntryAsked(*entry);
  } else {
    (void)showInfoBox(appText(177));
  }
}
