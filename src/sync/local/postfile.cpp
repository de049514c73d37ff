#include "sync/local/postfile.h"
#include "core/strings.h"

#include <sys/stat.h>

#include <sstream>

#include "core/appevents.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "protocol/filerequests.h"
#include "protocol/tWs.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "sync/local/perms.h"
#include "sync/local/postcommon.h"
#include "sync/pull/diskstep.h"

namespace {

// Whether no live row has `name` in the box and no step of the pull under way names it.
bool pathIsFree(int64_t boxId, const std::string& name) {
  // The notes first: one goes only after its step's rows are committed.
  if (diskStepNames(boxId, name)) return false;
  bool taken = sqlQuery("select 1 from files where boxId = ? and name = ? and 0 = perms & 8388608 limit 1",
                        {boxId, name}, 1, 1) == 0;
  (void)sqlFinish();
  return !taken;
}

}  // namespace

int64_t postFile(syncEntry& entry, const BoxCredentials& creds) {
  VLOG(LL_VERB, "boxId:" + std::to_string(entry.boxId) + " boxPath:" + entry.fs.name + " perms:0x" + hexTextUpper(entry.fs.perms));
  std::string full;
  struct stat st {};
  if (!postLocalPath(entry.fs.name, &full) || ::lstat(full.c_str(), &st) != 0) {
    VLOG(LL_VERB, "File " + entry.fs.name + " disappeared");
    return 98;
  }
  if (entry.readOnly) {
    postNotifyReadOnly(postBoxOf(entry.fs.name), entry.fs.name);
    return 0;
  }
  const std::string name = postPathInBox(entry.fs.name);
  const bool folder = (entry.fs.perms & PERM_FOLDER) != 0;
  const int64_t state = folder ? 0x100000 : 0x100010;
  // Looked at again with the write lock held: a row the pull gave the path
  // since the pass compared it (it took the user's folder for the box's, or
  // a step of its own was under way there) makes the entry not new. The
  // folder's next pass compares it with that row.
  const bool own = sqlExec("begin immediate") == 0;
  if (!pathIsFree(entry.boxId, name)) {
    if (own) (void)sqlExec("commit");
    VLOG(LL_VERB, "Not posting " + entry.fs.name + ": the pull has it by now");
    threadBlock().runAgain = 1;
    return 0;
  }
  int64_t rc = sqlExec("insert into files (boxId, serverId, name, perms, objectName, state) values(?, 0, ?, ?, ?, ?)",
                       {entry.boxId, name, entry.fs.perms, name, state});
  const int64_t id = rc == 0 ? getLastInsertId() : 0;
  if (own && sqlExec("commit") != 0) {
    (void)sqlExec("rollback");
    rc = 99;
  }
  if (rc != 0) return rc;
  int64_t error = 0;
  std::string objectName = postNewFile(creds, name, entry.fs.perms, error);
  if (error != 0 || objectName.empty()) {
    (void)sqlExec("delete from files where id = ?", {id});
    VLOG(LL_WARN, "post failed");
    return error != 0 ? error : 99;
  }
  rc = sqlExec("update files set serverId = -1 where id= ? and serverId = 0", {id});
  if (rc != 0) {
    VLOG(LL_CRIT, "there was an error updating");
    return rc;
  }
  // The provider holds the entry now: a row left at serverId 0 would be
  // deleted at the next start and the entry announced a second time, so this
  // write does not wait for the rest of a folder pass's batch.
  (void)dbBatchCommit();
  entry.id = id;
  entry.objectName = objectName;
  aevPush(AEV_CREATED, aevNewFileInfo(entry.boxId, entry.boxName, name, entry.fs.perms), entry.fs.name);
  if (!folder) (void)pullRequest(creds.uid);
  return 0;
}
