/*
 * Switches the subscription bits of files, or the kept mark of one version, and brings the
 * download side in line. The database is changed first and an application event announces it;
 * after that, switching on requests a pull of the box, while switching off cleans up what is no
 * longer wanted. An empty object name stands for the whole path and a non-empty one for a single
 * file, a distinction that carries through to the clean-up. Corrupt marks are cleared separately,
 * without a pull.
 */
#include "box/subscribe.h"
#include "box/boxrows.h"

#include "box/cleanversions.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/safepath.h"
#include "protocol/tWs.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"

namespace {


}  // namespace

int64_t setSubscribe(uint8_t isFile, int64_t boxId, const std::string& boxName, const std::string& filePart,
                     int64_t isOn, const std::string& objectName, int64_t extraBits) {
  VLOG(LL_VERB, "isFile: " + std::to_string(isFile) + " boxId:" + std::to_string(boxId) + " boxName:" + boxName +
                    " filePart:" + filePart + " isON:" + std::to_string(isOn) + " objectName:" + objectName);
  if (boxId == 0) return 0;
  if (!usableFilePart(filePart)) {
    VLOG(LL_CRIT, "refusing file part [" + filePart + "]");
    return 0;
  }

  std::string cleanObject = objectName;
  if (objectName.empty()) {
    int64_t bits = extraBits | FILE_SUBSCRIBED;
    // Both directions share one statement: with bits 5, switching on gives "state | 5" and
    // switching off "state & ~ 5", so the other state bits survive.
    std::string change = isOn != 0 ? " | " + std::to_string(bits) : " & ~ " + std::to_string(bits);
    SqlCondition cond = isFile == 1 ? SqlCondition{"name = ?", {filePart}} : sqlPathSelection(filePart, "name");
    SqlArgs args = cond.args;
    // The box id goes last because its placeholder follows those of the path condition.
    args.emplace_back(boxId);
    if (sqlExec("update files set state = state" + change + " where " + cond.sql + " and perms & " +
                    kFolderOrDeleted + " = 0 and boxId = ?",
                args, 1) != 0) {
      VLOG(LL_CRIT, "there was an error setting the subscribe state");
      return 0;
    }
  } else {
    int64_t bits = extraBits | VERSION_KEPT;
    std::string change = isOn != 0 ? " | " + std::to_string(bits) : " & ~ " + std::to_string(bits);
    if (sqlExec("update versions set state = state " + change +
                    " where objectName = ? and fileId in ( select id from files where name = ? and perms & " +
                    kFolderOrDeleted + " = 0 and boxId = ?)",
                {objectName, filePart, boxId}, 1) != 0) {
      VLOG(LL_CRIT, "there was an error setting the subscribe state");
      return 0;
    }
    // With the mark gone, the clean-up has to spare the file's current version rather than the one
    // just released. Without a matching row the given object name stays in use.
    if (isOn == 0) {
      if (sqlQuery("select objectName from files where name = ? and perms & " + kFolderOrDeleted +
                       " = 0 and boxId = ?",
                   {filePart, boxId}, 0, 0) == 0 &&
          sqlNext()) {
        cleanObject = sqlText(0);
      }
      (void)sqlFinish();
      // An empty name would make cleanSubscribeVersions take the whole-path branch, which deletes
      // local copies, so the call stops here; the kept mark is already cleared by then.
      if (cleanObject.empty()) {
        VLOG(LL_CRIT, "there was an error getting the current objectName");
        return 0;
      }
    }
  }

  aevPush(AEV_MODIFIED, aevNewFileInfo(boxId, boxName, filePart, 0), "");
  if (isOn != 0) {
    (void)pullRequest(getUidFromBoxId(boxId));
    return 1;
  }
  return cleanSubscribeVersions(boxId, filePart, objectName.empty() ? "" : cleanObject);
}

int64_t cleanSubscribeVersions(int64_t boxId, const std::string& filePart, const std::string& objectName) {
  VLOG(LL_VERB, "boxId: " + std::to_string(boxId) + " filePart: " + filePart + " objectName: " + objectName);
  if (!usableFilePart(filePart)) {
    VLOG(LL_CRIT, "refusing file part [" + filePart + "]");
    return 0;
  }
  if (objectName.empty()) {
    SqlCondition cond = sqlPathSelection(filePart, "f.name");
    return cleanVersions(boxId, {cond.sql, cond.args}, "", true);
  }
  return cleanVersions(boxId, {"f.name = ?", {filePart}}, objectName, false);
}

int64_t clearCorruptVersions(uint8_t isFile, int64_t boxId, const std::string& filePart) {
  if (boxId == 0 || !usableFilePart(filePart)) return 0;
  SqlCondition cond = isFile == 1 ? SqlCondition{"name = ?", {filePart}} : sqlPathSelection(filePart, "name");
  SqlArgs args = cond.args;
  args.emplace_back(boxId);
  int64_t rc = sqlExec("update versions set state = state & ~ " + std::to_string(VERSION_CORRUPT) +
                           " where state & " + std::to_string(VERSION_CORRUPT) +
                           " != 0 and fileId in (select id from files where " + cond.sql + " and boxId = ?)",
                       args);
  // Finding no marked version also counts as success: the update then changes no row and still
  // returns 0.
  return rc == 0 ? 1 : 0;
}
