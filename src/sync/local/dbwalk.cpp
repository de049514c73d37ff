#include "sync/local/dbwalk.h"

#include <sstream>
#include <vector>

#include "core/appstate.h"
#include "core/dates.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/threadblock.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/local/boxpath.h"
#include "sync/local/compare.h"
#include "sync/local/folderscan.h"
#include "sync/local/perms.h"
#include "sync/local/tFolder.h"

namespace {

std::string boxPathOf(const std::string& boxName, const std::string& folder) {
  return folder.empty() ? boxName : boxName + "/" + folder;
}

// The folder is gone from disk. Its rows are not compared one by one (that
// would post a removal for every entry of the tree, and for every tree under
// a box root that went missing): the nearest parent that is still there gets
// a folder stamp, and its thread removes the vanished folder with its rows.
int64_t handOverVanishedFolder(int64_t boxId, const std::string& boxName, const std::string& folder) {
  std::string parent = folder;
  for (;;) {
    size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? "" : parent.substr(0, slash);
    if (isBoxFolderOnDisk(boxPathOf(boxName, parent))) break;
    if (parent.empty()) {
      // The box folder itself (or the box root) is missing: the rescan decides.
      VLOG(LL_VERB, "The folder of box " + boxName + " is missing; leaving it to the rescan");
      (void)checkRemovalGround(boxName);
      return 98;
    }
  }
  VLOG(LL_VERB, "Folder [" + boxPathOf(boxName, folder) + "] vanished; handing it to [" +
                    boxPathOf(boxName, parent) + "]");
  (void)sqlExec("update files set folderActivity = ?, state = state & ~ " +
                    std::to_string(FILE_CLAIM_FILE_ACTIVITY | FILE_CLAIM_FOLDER_ACTIVITY) +
                    " where boxId = ? and name = ? and perms & " + std::to_string(FILE_PERM_MASK_LIVE) + " = " +
                    std::to_string(FILE_PERM_FOLDER),
                {UTCToLocal(0), boxId, parent});
  (void)lockedValueSet(&appState.activityHoldOff, 20);
  return 98;
}

}  // namespace

int64_t dbFsSync(int64_t boxId, const std::string& boxName, const std::string& folder, SyncEntryList& adds,
                 SyncEntryList& dels) {
  VLOG(LL_VERB, "Remove or update entries under [" + folder + "] of box id:" + std::to_string(boxId));
  BoxCredentials creds;
  creds.boxId = boxId;
  int64_t rc = loadUsableBoxCredentials(creds);
  if (rc != 0) return rc;
  uint8_t readOnly = (creds.perms & PERM_WRITE) ? 0 : 1;

  std::string where = boxPathOf(boxName, folder);
  if (!isBoxFolderOnDisk(where)) return handOverVanishedFolder(boxId, boxName, folder);

  const std::string prefix = folder.empty() ? "" : folder + "/";
  const SqlCondition leaf = sqlAfterPrefix(prefix, "f.name");
  const SqlCondition below = sqlPrefixRange(prefix, "f.name");
  SqlArgs args = {leaf.args[0]};
  args.insert(args.end(), below.args.begin(), below.args.end());
  args.push_back(boxId);
  SyncEntryList rows;
  rc = sqlQuery("select f.name, f.perms, f.state, v.state, v.size, v.modDate, v.chkSum, f.nodeId, f.serverId, "
                "f.objectName, f.id, " + leaf.sql + " as leaf from files f left join versions v on v.fileId = "
                "f.id and v.objectName = f.objectName where f.perms & " +
                    std::to_string(FILE_PERM_DELETED) + " = 0 and (f.state & " + std::to_string(FILE_SUBSCRIBED) +
                    " != 0 or f.perms & " + std::to_string(FILE_PERM_FOLDER) + " != 0) and " + below.sql +
                    " and leaf != '' and leaf not like '%/%' and f.boxId = ? order by f.name",
                args, 0, 0);
  if (rc != 0) {
    (void)sqlFinish();
    return rc;
  }
  while (sqlNext()) {
    // A row of a name this client never synchronises (pulled before such
    // names were refused) would pair with the user's own local file of that
    // name and post it: it is left out of the walk.
    if (isExcludedBoxPath(sqlText(0))) continue;
    syncEntry e;
    e.readOnly = readOnly;
    e.boxId = boxId;
    e.boxName = boxName;
    e.db.name = boxName + "/" + sqlText(0);
    e.db.perms = sqlInt64(1);
    e.db.state = sqlInt64(2);
    e.db.vState = sqlInt64(3);
    e.db.size = sqlInt64(4);
    e.db.date = sqlText(5);
    e.db.chkSum = sqlText(6);
    e.nodeId = sqlInt64(7);
    e.serverId = sqlInt64(8);
    e.objectName = sqlText(9);
    e.id = sqlInt64(10);
    e.deletable = 0;
    rows.push_back(std::move(e));
  }
  (void)sqlFinish();

  std::string root = getSetting("boxRoot");
  for (syncEntry& e : rows) {
    DiskSide disk = diskSide(root, e.db.name, e.db.perms);
    e.fs.size = disk.size;
    e.fs.date = disk.date;
    if (isLogLevel(LL_VERB)) {
      std::ostringstream st;
      st << std::hex << " \\db\\state:0x" << e.db.state << " \\db\\vState:0x" << e.db.vState;
      VLOG(LL_VERB, "file:" + root + e.db.name + " \\fs\\size:" + std::to_string(e.fs.size) +
                        " \\db\\size:" + std::to_string(e.db.size) + " \\fs\\date:" + e.fs.date + " \\db\\date:" +
                        e.db.date + st.str() + " dbSum:" + e.db.chkSum);
    }
    if (e.fs.size != -1) {
      e.fs.name = e.db.name;
      e.fs.perms = disk.perms;
    } else {
      e.fs.name.clear();
      e.fs.perms = 0;
    }
  }

  for (syncEntry& e : rows) {
    if (appState.quitFlag.load() || needWeQuit() == 1) {
      VLOG(LL_VERB, "User abort");
      return 98;
    }
    if (doWeHandleThis((e.db.perms & FILE_PERM_FOLDER) ? 1 : 0) != 1) continue;
    rc = dbFsRelation(&e, adds, dels);
    if (rc != 0) return rc;
  }
  if (isBoxFolderOnDisk(where)) return fsDbSync(boxId, where, adds, dels, readOnly);
  return 0;
}
