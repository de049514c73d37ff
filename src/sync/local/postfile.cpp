#include "sync/local/postfile.h"
#include "core/strings.h"

#include <sys/stat.h>

#include <sstream>

#include "core/appevents.h"
#include "core/log.h"
#include "protocol/filerequests.h"
#include "protocol/tWs.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "sync/local/perms.h"
#include "sync/local/postcommon.h"

namespace {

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
  int64_t rc = sqlExec("insert into files (boxId, serverId, name, perms, objectName, state) values(?, 0, ?, ?, ?, ?)",
                       {entry.boxId, name, entry.fs.perms, name, state});
  if (rc != 0) return rc;
  const int64_t id = getLastInsertId();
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
