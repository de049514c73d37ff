#include "sync/local/postremove.h"
#include "store/dbconst.h"

#include <vector>

#include "box/cleanversions.h"
#include "box/subscribe.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/crashpoint.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "protocol/proto.h"
#include "protocol/tWs.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "sync/local/movedetect.h"
#include "sync/local/perms.h"
#include "sync/local/postcommon.h"
#include "sync/pull/heldrecords.h"

namespace {

// Returned after event 8 so that the folder is passed again once the pull has
// brought the purge.
constexpr int64_t REMOVED_FROM_SERVER = 64;
// The bits of a row's perms that a change of the executable bit is about.
constexpr int64_t EXEC_BITS = PERM_EXECUTABLE | PERM_EXEC_KNOWN;

}  // namespace

int64_t postRemove(syncEntry& e, int64_t nested) {
  VLOG(LL_VERB, "boxId:" + std::to_string(e.boxId) + " \\db\\name:" + e.db.name);
  const std::string path = postPathInBox(e.db.name);
  const bool folder = (e.db.perms & PERM_FOLDER) != 0;
  int64_t rc = 0;
  // Moved to another folder of the box: that folder's pass posts the move.
  MovePair pair;
  std::string newDisk;
  if (!nested && !e.readOnly && movePairFrom(e.boxId, path, &pair) &&
      postLocalPath(e.boxName + "/" + pair.newPath, &newDisk) && fileSizeQuery(newDisk) != -1) {
    VLOG(LL_VERB, "Waiting a pass for the move of " + e.db.name + " to " + pair.newPath);
    threadBlock().runAgain = 1;
    return 0;
  }
  // Checked after the move pair: a move drops its pair only once the row
  // carries the new name, so a pair gone by now means the name shows it.
  if (e.id > 0 && !postRowStillAt(e.id, path)) return 0;
  if (e.readOnly) {
    if (!nested) postNotifyReadOnly(e.boxName, e.db.name);
    if (folder) {
      const std::string root = getSetting("boxRoot");
      if (!root.empty() && isSinglePathComponent(e.boxName)) (void)mkDir(root + e.boxName, false, 0);
    } else {
      (void)setSubscribe(1, e.boxId, e.boxName, path, 0, "", 0);
    }
  }
  if (!nested && folder) {
    struct Row {
      std::string name;
      int64_t perms, nodeId, serverId, id;
    };
    std::vector<Row> rows;
    if (sqlQuery("select name, perms, nodeId, serverId, id from files where perms & 8388608 = 0 and name like ? "
                 "escape '\\' and boxId = ? order by name desc",
                 {sqlLikeEscape(path) + "/%", e.boxId}, 0) == 0)
      while (sqlNext()) rows.push_back({sqlText(0), sqlInt64(1), sqlInt64(2), sqlInt64(3), sqlInt64(4)});
    (void)sqlFinish();
    for (const Row& r : rows) {
      syncEntry below;
      below.boxId = e.boxId;
      below.boxName = e.boxName;
      below.readOnly = e.readOnly;
      below.db.name = e.boxName + "/" + r.name;
      below.db.perms = r.perms;
      below.nodeId = r.nodeId;
      below.serverId = r.serverId;
      below.id = r.id;
      rc = postRemove(below, 1);
      if (rc != 0) return rc;
    }
  }
  if (e.readOnly) return rc;
  if (e.nodeId <= 0) {
    VLOG(LL_VERB, "File record not yet posted");
    return 64;
  }
  BoxCredentials creds;
  creds.boxId = e.boxId;
  rc = loadBoxCredentials(creds);
  if (rc != 0) return rc;
  rc = postNewEvent(creds, 1, e.nodeId, e.serverId, "", "");
  if (rc != 0) return rc;
  racePoint("post.remove");  // the request committed the pass's batch
  // Pulled renames of it that still wait have nothing left to move.
  dropHeldRenamesAt(e.boxId, path);
  if (e.db.state & FILE_ZAP_REQUEST) {
    rc = postNewEvent(creds, 8, e.nodeId, e.serverId, "", "");
    threadBlock().runAgain = 1;
    if (rc != 0) return rc;
    // The purge comes back with the pull; until then the row stays as it is,
    // and the next pass must not post both events again.
    (void)pullRequest(creds.uid);
    return REMOVED_FROM_SERVER;
  }
  // A move that landed while the event was on its way keeps its row and versions.
  bool wrote = false;
  rc = postWriteWhileRowIsAt(e.id, path, [&] {
    (void)cleanFileVersions(e.boxId, e.id, "", 1);
    return sqlExec("update files set perms = perms | 8388608 where id = ?", {e.id});
  }, &wrote);
  if (wrote && rc == 0) aevPush(AEV_DELETED, aevNewFileInfo(e.boxId, e.boxName, path, e.db.perms), e.db.name);
  return rc;
}

int64_t postPerm(syncEntry& e) {
  VLOG(LL_VERB, "boxId:" + std::to_string(e.boxId) + " \\db\\name:" + e.db.name);
  if (e.readOnly) {
    VLOG(LL_VERB, "not processing perms on read only box " + e.boxName);
    return 0;
  }
  if (e.nodeId <= 0) {
    VLOG(LL_VERB, "File record not yet posted");
    return 64;
  }
  BoxCredentials creds;
  creds.boxId = e.boxId;
  int64_t rc = loadBoxCredentials(creds);
  if (rc != 0) return rc;
  rc = postNewEvent(creds, 4, e.nodeId, e.serverId, std::to_string(e.db.perms), std::to_string(e.fs.perms));
  if (rc != 0) return rc;
  // The request committed the pass's batch: the pull may have put the row in
  // the trash or brought another member's execute bit since the pass read
  // it. Only the execute bits change, and only while the row is live and has
  // the bits the pass read; otherwise the pull's doing stands and the next
  // pass compares the disk with it.
  racePoint("post.perm");
  const int64_t read = e.db.perms & (EXEC_BITS | PERM_TRASHED);
  rc = sqlExec("update files set perms = (perms & ~?1) | ?2 where id = ?3 and perms & ?4 = ?5",
               {EXEC_BITS, e.fs.perms & EXEC_BITS, e.id, EXEC_BITS | PERM_TRASHED, read});
  if (rc == 0 && sqlChanges() == 0) VLOG(LL_VERB, "Row " + std::to_string(e.id) + " changed meanwhile; leaving it");
  return rc;
}
