// Folders the box deleted that stay on disk for what is still live in them, and when each goes: once nothing of the box is left in it (an entry of the user's in it keeps it).
#include <algorithm>
#include <string>
#include <vector>

#include "core/datapaths.h"
#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/sqltext.h"
#include "sync/pull/boxmodel.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/keptplace.h"
#include "sync/pull/overlay.h"

namespace {

// Whether a live folder row of the box has the path.
bool liveFolderAt(int64_t boxId, const std::string& path) {
  bool live = false;
  if (sqlQuery("select 1 from files where boxId = ? and name = ? and perms & " + numText(FILE_PERM_MASK_LIVE) +
                   " = " + numText(FILE_PERM_FOLDER) + " limit 1",
               {boxId, path}, 1, 1) == 0)
    live = true;
  (void)sqlFinish();
  return live;
}

}  // namespace

bool removeEmptyFolder(int64_t boxId, const std::string& boxName, const std::string& path) {
  if (path.empty() || !isValidBoxPath(path)) return false;
  // Only a live folder row's entry is a folder: a file's row there (one whose
  // record came while the folder still held its name) waits for the place.
  return !liveFolderAt(boxId, path) && removeEmptyFolderOnDisk(boxName, path);
}

namespace {

// Whether a live row of the box lies below `folder` but not at or below
// `leaving` ("": none leaves).
bool liveRowBelow(int64_t boxId, const std::string& folder, const std::string& leaving) {
  const SqlCondition below = sqlPrefixRange(folder + "/");
  SqlArgs args{boxId, leaving.empty() ? std::string("/") : leaving};
  args.insert(args.end(), below.args.begin(), below.args.end());
  bool live = false;
  if (sqlQuery("select name from files where boxId = ? and name != ? and " + below.sql + " and 0 = perms & " +
                   numText(FILE_PERM_DELETED),
               args, 0, 1) == 0)
    while (!live && sqlNext()) live = leaving.empty() || !BoxModel::below(sqlText(0), leaving);
  (void)sqlFinish();
  return live;
}

}  // namespace

bool keptFolderGoes(int64_t boxId, const std::string& boxName, const std::string& folder, const std::string& leaving) {
  const int64_t row = keptOnDiskAt(boxId, folder);
  if (row == 0) return false;
  // A live folder of the box has its path now (the user's, posted with what
  // they put in it, or a member's): it is that folder's, kept no more.
  if (liveFolderAt(boxId, folder)) {
    forgetKeptOnDisk(boxId, row);
    return false;
  }
  if (liveRowBelow(boxId, folder, leaving)) return false;
  // Nothing of the box is left in it: it goes from disk once empty there
  // (an entry of the user's in it keeps it), and leaves the overlay with that.
  if (!boxEntryAbsent(boxName, folder) && !removeEmptyFolder(boxId, boxName, folder)) return false;
  forgetKeptOnDisk(boxId, row);
  fetchKeptApart(boxId, boxName, row, folder, true);
  return true;
}

bool keptForNothingBut(int64_t boxId, const std::string& folder, const std::string& leaving) {
  return keptOnDiskAt(boxId, folder) != 0 && !liveRowBelow(boxId, folder, leaving);
}

void removeKeptFoldersLeftEmpty(int64_t boxId, const std::string& boxName) {
  std::vector<std::string> kept;
  for (const auto& [key, e] : overlayEntries(boxId))
    if (e.kept) kept.push_back(e.to);
  // One kept inside another goes first.
  std::sort(kept.rbegin(), kept.rend());
  for (const std::string& folder : kept)
    if (keptFolderGoes(boxId, boxName, folder, ""))
      VLOG(LL_INFO, "Removed the folder " + boxName + "/" + folder + ", deleted and kept for what has left it since");
    else
      keptFolderLeftToTheUser(boxId, boxName, folder);
  // One gone from disk (the user removed it): a folder made there from now
  // on is the user's.
  std::vector<int64_t> gone;
  for (const auto& [key, e] : overlayEntries(boxId))
    if (e.kept && !e.offDisk && boxEntryAbsent(boxName, e.to)) gone.push_back(e.row);
  for (const int64_t row : gone) keptOffDisk(boxId, row);
}

void removeFoldersLeftEmpty(int64_t boxId, const std::string& boxName, const std::string& path) {
  std::string folder = path;
  for (size_t slash = folder.rfind('/'); slash != std::string::npos; slash = folder.rfind('/')) {
    folder.resize(slash);
    // Only a folder the box deleted and kept on disk for what it held.
    if (!keptFolderGoes(boxId, boxName, folder, path)) return;
    VLOG(LL_INFO, "Removed the folder " + boxName + "/" + folder + ", deleted and kept for what has left it since");
  }
}

