/*
 * Marks file rows with requests that are carried out later: purging past versions, or deleting a
 * file on the provider. The two functions do not call each other, but both refuse an invalid path
 * before they write anything.
 */
#include "box/purge.h"

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/dates.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/result.h"
#include "core/safepath.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/writemark.h"

int64_t zapPast(int64_t boxId, const std::string& boxName, const std::string& filePart) {
  VLOG(LL_VERB, "boxId:" + std::to_string(boxId) + " boxName:" + boxName + " filePart:" + filePart);
  if (boxId == 0) return 0;
  if (!filePart.empty() && !isValidBoxPath(filePart)) {
    VLOG(LL_CRIT, "refusing file part [" + filePart + "]");
    return 0;
  }

  // The selection's arguments come before the box id, as their placeholders do in the statement.
  SqlCondition cond = sqlPathSelection(filePart, "f.name");
  SqlArgs args = cond.args;
  args.emplace_back(boxId);
  // The inner select groups the joined rows by file and counts its versions: a file with three
  // version rows is marked, one with a single row has no past to purge and is left alone.
  if (sqlExec("update files set state = state | " + std::to_string(FILE_ZAP_REQUEST) +
                  " where id in (select f.id from files f join versions v on f.id = v.fileId where " + cond.sql +
                  " and 0 = f.perms & " + std::to_string(FILE_PERM_DELETED) + " and 0 != f.state &" +
                  std::to_string(FILE_SUBSCRIBED) + " and f.boxId = ? group by f.id having count(v.id) > 1)",
              args, 0) != 0) {
    VLOG(LL_CRIT, "there was an error setting zap on multi version files");
    return 0;
  }

  // The folder update starts one level up: "docs/old/a.txt" gives "docs/old", while "a.txt" or an
  // empty part gives "".
  std::string parent;
  size_t slash = filePart.rfind('/');
  if (slash != std::string::npos) parent = filePart.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  SqlCondition folders = sqlPathSelection(parent, "name");
  // lastActivity stands first in the set clause, so its value leads, then the selection's
  // arguments, then the box id.
  SqlArgs folderArgs{UTCToLocal(0)};
  folderArgs.insert(folderArgs.end(), folders.args.begin(), folders.args.end());
  folderArgs.emplace_back(boxId);
  (void)sqlExec("update files set lastActivity = ?, state = state & ~ " + std::to_string(FILE_CLAIM_FILE_ACTIVITY) +
                    ", objectName = '' where " + folders.sql + " and perms & " +
                    std::to_string(FILE_PERM_MASK_LIVE) + " = " + std::to_string(FILE_PERM_FOLDER) +
                    " and boxId = ?",
                folderArgs, 0);

  (void)lockedValueSet(&appState.activityHoldOff, 20);
  return 1;
}

// The updates go by fileId alone, while path serves the check and the AEV_DELETED notice, so the
// caller has to pass a pair that belongs together.
int64_t serverDelete(int64_t boxId, int64_t fileId, const std::string& boxName, const std::string& path) {
  BoxCredentials creds;
  creds.boxId = boxId;
  if (int64_t rc = loadBoxCredentials(creds); rc != 0) return rc;
  if (!isValidBoxPath(path)) {
    VLOG(LL_CRIT, "refusing path [" + path + "]");
    return RC_INVALID;
  }
  // The role's rights come with the credentials loaded above, and this test precedes both
  // statements, so a refusal leaves the database as it was.
  if ((creds.perms & PERM_SERVER_DELETE) == 0) return SERVER_DELETE_NOT_ALLOWED;

  (void)sqlExec("update files set state = state | " + std::to_string(FILE_SERVER_DELETE_REQUEST) + " where id = ?",
                {fileId}, 0);
  (void)sqlExec("insert into events (boxId, type, userId, subjectId) values(?, " + std::to_string(EVENT_SERVER_DELETED) +
                    ", ?, ?)",
                {boxId, creds.userId, fileId}, 0);
  noteOwnEventMade();
  aevPush(AEV_DELETED, aevNewFileInfo(boxId, boxName, path, 0), "");
  return 0;
}
