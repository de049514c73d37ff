/*
 * Keeps a box in step across its row, the user's box list, the provider and the folders on disk.
 * newBox checks the name and the folder's place before it asks the provider, then stores what came
 * back; installBox starts from an invitation instead and asks nothing of the provider. deleteBox
 * marks the row, waits for the provider's answer and leaves the local work to removeBox, which can
 * also be called alone. The row's deleted bit spans these steps: it is set before anything is
 * deleted, and the row itself goes last. Folder deletions pass a check that the target is a direct
 * child of its root.
 */
#include "box/box.h"

#include <sys/stat.h>

#include "box/user.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/result.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "crypto/randomhex.h"
#include "protocol/boxlist.h"
#include "protocol/proto.h"
#include "sdk/session.h"
#include "store/boxuid.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/writemark.h"

namespace {

// Kept as text because it is spliced into SQL expressions such as "state | n" rather than bound as
// a value.
const std::string kDeletedBit = std::to_string(BOX_DELETED);

// The data folder (with a trailing "/"): the database lies directly in it.
std::string dataFolder() {
  std::string db = dbPath();
  size_t slash = db.rfind('/');
  // Keeping the slash lets callers append a store name directly: "/a/b/x.db" gives "/a/b/". A path
  // without a slash gives "", so the stores are then looked for relative to the working directory.
  return slash == std::string::npos ? std::string() : db.substr(0, slash + 1);
}

// Deletes the box's folder below one of the data folder's stores; a uid that
// would lead out of it deletes nothing.
void deleteBoxStore(const std::string& store, const std::string& uid) {
  // An empty uid is an ordinary case: newBox stores one when it has no server id. Joined to the
  // store it would name no folder of this box's own, only the store that all boxes share.
  if (uid.empty()) {
    VLOG(LL_VERB, "not deleting box cache because it's unset");
    return;
  }
  std::string folder;
  // The slash test is needed besides the join: "a/b" stays inside the store, yet points into the
  // folder of another uid.
  if (uid.find('/') != std::string::npos || joinInsideRoot(dataFolder() + store, uid, &folder, true) != SP_OK) {
    VLOG(LL_CRIT, "not deleting [" + uid + "] below " + store);
    return;
  }
  VLOG(LL_VERB, "deleting " + folder);
  whackFile(folder);
}

// Uses lstat so that a link counts as present even when its target is gone; newBox then sees it as
// something in the way.
bool pathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string boxFolderInsideRoot(const std::string& name) {
  std::string root = getSetting("boxRoot");
  std::string folder;
  // The box must be a direct child of the root. "a/b" would pass as lying inside it while naming a
  // folder within another box, so a slash is refused before the join.
  if (name.find('/') != std::string::npos || root.empty() ||
      joinInsideRoot(root, name, &folder, /*leafMayBeLink=*/true) != SP_OK) {
    VLOG(LL_CRIT, "box folder [" + name + "] is not a folder of its own in the box root [" + root + "]");
    return "";
  }
  return folder;
}

int64_t newBox(const std::string& rawName, const std::string& description) {
  // Everything below works with the trimmed name, so " Photos " and "Photos" are the same name to
  // the check for a taken one.
  std::string name = Trim(rawName);
  if (name.empty()) {
    VLOG(LL_CRIT, "Refusing to create a vantoro without a name");
    return RC_INVALID;
  }
  if (!isValidBoxName(name)) {
    VLOG(LL_CRIT, "Refusing to create a vantoro named [" + name + "]");
    return RC_INVALID;
  }
  // Checked before the provider is asked: a name that the insert would refuse
  // would otherwise leave the box at the provider and in the box list only.
  if (sqlQuery("select id from boxes where name = ?", {name}, 1, 0) != DB_NO_ROW) {
    // Whatever is not DB_NO_ROW lands here, a failed query included: without proof that the name
    // is free, no box is made.
    sqlFinish();
    VLOG(LL_CRIT, "Refusing to create a vantoro named [" + name + "]: the name is taken");
    return RC_INVALID;
  }
  std::string folder;
  // fileSizeQuery answers -2 for a folder. A folder that already bears the name is therefore no
  // obstacle: it becomes the new box's folder, and mkDir is skipped further down.
  if (joinInsideRoot(getSetting("boxRoot"), name, &folder, true) != SP_OK ||
      (pathExists(folder) && fileSizeQuery(folder) != -2)) {
    // A file of that name is the user's; it is neither replaced nor is the box
    // created without its folder.
    VLOG(LL_CRIT, "Failed to create top folder for vantoro [" + name + "]: something else is in its way");
    return BOX_RESULT_NO_PATH;
  }

  int64_t reused = 0;
  (void)getSession(reused);
  int64_t error = 0;
  std::string boxKey = GenerateRandomHEX(256, &error);
  std::string accessCode = generateCode();
  int64_t serverId = 0;
  int64_t microTime = 0;
  error = 0;
  std::string objectName = postNewBox(name, description, accessCode, boxKey, serverId, microTime, error);

  int64_t result = 0;
  // Just these two answers stop the creation. After other errors, such as a provider out of reach,
  // the row is still stored, so that the box can be posted later.
  if (error == PROTO_NO_OWN_BOXES || error == PROTO_NOT_SUPPORTED) {
    result = error;
  } else {
    // The uid is derived from the server id, so a box the provider has not numbered yet gets ""
    // and no stores of its own.
    std::string uid = serverId > 0 ? makeBoxUid(serverId, "", BOX_UID_ZBASE32) : "";
    // The ten bound values follow the column order; state, the eleventh column, is appended as
    // text. A new column needs its place in the list, in the placeholders and in the values.
    result = sqlExec(
        "insert into boxes (microTime, providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
        "accessCode, state) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, " +
            std::to_string(BOX_LOCAL_COPIES) + ")",
        {microTime, normaliseProviderUrl(getSetting("providerUrl")), serverId, uid, name, description, objectName,
         sqlSecret(boxKey, SqlSecret::BoxKey), getSetting("email"), sqlSecret(accessCode, SqlSecret::AccessCode)},
        0);
    if (result == 0) {
      // Read at once, because the member row that newUser adds would replace the last insert id.
      int64_t boxId = getLastInsertId();
      result = newUser(boxId, ROLE_OWNER, getSetting("email"), getSetting("name"), appText(16), "", "", false);
      VLOG(LL_VERB, "trigger update");
      appState.subscriptionsChanged = true;
      // Without force: a file that appeared in the folder's way since the
      // check above stays the user's.
      int64_t rc = fileSizeQuery(folder) == -2 ? 0 : mkDir(folder, /*force=*/false, 1);
      if (rc != 0) {
        VLOG(LL_CRIT, "Failed to create top folder for vantoro [" + name + "]");
        showErrorDialog(rc, "", folder, "");
        // The box row is stored by now, so a missing folder does not undo the box: the user sees
        // the dialog and the caller gets 0.
        result = 0;
      } else {
        lockedValueSet(&appState.activityHoldOff, 20);
      }
    }
  }
  // A session that was open before newBox began is left to whoever opened it; one opened here is
  // closed here.
  if (!reused) freeThreadSession();
  return result;
}

int64_t installBox(InvitationRecord& inv) {
  inv.boxName = Trim(inv.boxName);
  if (inv.boxName.empty()) {
    VLOG(LL_CRIT, "Refusing to create a vantoro without a name");
    return RC_INVALID;
  }
  if (!isValidBoxName(inv.boxName)) {
    VLOG(LL_CRIT, "Refusing to create a vantoro named [" + inv.boxName + "]");
    return RC_INVALID;
  }
  (void)sqlQuery("select id from boxes where uid = ?", {inv.zUid}, 0, 0);
  // A known uid counts as success, so accepting the same invitation twice leaves the first row,
  // its name and its state as they are.
  if (sqlNext()) {
    sqlFinish();
    return 0;
  }
  sqlFinish();
  // The box list comes before the row: when it cannot be written, no row exists yet and the
  // invitation can be accepted again from the start.
  if (inv.fromFile) {
    int64_t rc = addToBoxList(inv.zUid, inv.hexUid, inv.boxName, inv.boxDescription, inv.container);
    if (rc != 0) {
      VLOG(LL_CRIT, "Failed to add vantoro top boxlist");
      return rc;
    }
  }
  // Unlike newBox, this writes no microTime, makes no folder and adds no member row. BOX_INVITED
  // is added to the state bits the invitation brought.
  int64_t rc = sqlExec(
      "insert into boxes (providerUrl, serverId, uid, name, description, objectName, boxKey, email, accessCode, "
      "state) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {normaliseProviderUrl(inv.providerUrl), inv.boxServerId, inv.zUid, inv.boxName, inv.boxDescription,
       inv.objectName, sqlSecret(inv.boxKey, SqlSecret::BoxKey), inv.recipient,
       sqlSecret(inv.accessCode, SqlSecret::AccessCode), inv.state | BOX_INVITED},
      0);
  if (rc != 0) {
    VLOG(LL_CRIT, "Failed to add vantoro");
    return rc;
  }
  VLOG(LL_VERB, "trigger update");
  appState.subscriptionsChanged = true;
  return 0;
}

// Changes the row and posts the event, but moves no folder. The row is found by its id alone;
// oldName is only checked for being empty and logged.
int64_t renameBox(int64_t boxId, const std::string& oldNameIn, const std::string& newNameIn) {
  auto strip = [](const std::string& s) {
    size_t b = s.find_first_not_of('/');
    if (b == std::string::npos) return std::string();
    // "/Photos/" has its first other character at 1 and its last at 6, so 6 - 1 + 1 = 6 characters
    // remain: "Photos". Slashes in the middle stay and are left to isValidBoxName.
    return s.substr(b, s.find_last_not_of('/') - b + 1);
  };
  std::string oldName = strip(oldNameIn);
  std::string newName = strip(newNameIn);
  VLOG(LL_VERB, "boxId:" + std::to_string(boxId) + " oldName:[" + oldName + "] newName:[" + newName + "]");
  if (boxId == 0 || oldName.empty() || newName.empty()) return RC_INVALID;
  if (!isValidBoxName(newName)) {
    VLOG(LL_CRIT, "Refusing to rename vantoro " + std::to_string(boxId) + " to [" + newName + "]");
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(124, {{"FILE", newName}}));
    return RC_INVALID;
  }
  int64_t rc = sqlExec("update boxes set name = ? where id = ?", {newName, boxId}, 0);
  if (rc != 0) {
    // Most likely another box row holds the name. The row keeps its old name
    // and the user learns why the box did not follow the folder.
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(73, {{"NAME", newName}}));
    return rc;
  }
  // SQLite counts a matched row as changed even when the value stays the same, so giving a box its
  // present name does not end up here.
  if (sqlChanges() == 0) {
    // No such box (removed meanwhile): nothing was renamed, so nothing follows.
    VLOG(LL_WARN, "No vantoro " + std::to_string(boxId) + " to rename to [" + newName + "]");
    return DB_NO_ROW;
  }
  aevPush(AEV_BOX_RENAME, aevNewFileInfo(boxId, newName, "", FILE_PERM_FOLDER), "");
  return 0;
}

int64_t updateBox(int64_t boxId, const std::string& description, bool localCopies) {
  // The expression works on the stored value within the update, so the other bits in state survive
  // and no earlier read can be out of date. Were the bit 4, state 5 would become 1 when cleared,
  // and 1 would become 5 when set.
  std::string state = localCopies ? "state | " + std::to_string(BOX_LOCAL_COPIES)
                                  : "state & ~" + std::to_string(BOX_LOCAL_COPIES);
  return sqlExec("update boxes set description = ?, state = " + state + " where id = ?", {description, boxId}, 0);
}

int64_t deleteBox(int64_t boxId) {
  VLOG(LL_VERB, "boxId:" + std::to_string(boxId));
  if (boxId == 0) return RC_INVALID;
  BoxCredentials creds;
  creds.boxId = boxId;
  // Loaded before the row is marked: without credentials the provider cannot be asked, and the box
  // then stays unmarked.
  int64_t rc = loadBoxCredentials(creds);
  if (rc != 0) return rc;
  (void)sqlExec("update boxes set state = state | " + kDeletedBit + " where id = ?", {boxId}, 0);
  rc = postDeleteBox(creds);
  if (rc != 0) {
    // Without a connection the box stays marked and the next start removes it
    // here. A refusal means the box still exists at the provider: it must not
    // silently disappear from this computer.
    if (rc != PROTO_NO_CONNECTION)
      (void)sqlExec("update boxes set state = state & ~" + kDeletedBit + " where id = ?", {boxId}, 0);
    return rc;
  }
  (void)removeBox(boxId, true, false);
  return 0;
}

// The order matters. Name and uid are read while the row exists, the deleted bit is set before
// anything goes, versions are deleted before the files rows that select them, and the box row is
// last. A removal that breaks off midway thus leaves a marked row from which it can be repeated.
int64_t removeBox(int64_t boxId, bool removeFromList, bool keepBoxFolder) {
  VLOG(LL_VERB, "boxId:" + std::to_string(boxId));
  if (boxId == 0) return RC_INVALID;
  if (sqlQuery("select name, uid, objectName from boxes where id = ?", {boxId}, 1, 0) != 0)
    return BOX_RESULT_NOT_FOUND;
  std::string name = sqlText(0);
  std::string uid = sqlText(1);
  sqlFinish();
  (void)sqlExec("update boxes set state = state | " + kDeletedBit + " where id = ?", {boxId}, 0);
  if (removeFromList) (void)removeFromBoxList(uid);
  if (!keepBoxFolder) {
    // An empty name has no folder of its own: appended to the box root it would mean the root with
    // every box in it.
    if (name.empty()) {
      VLOG(LL_WARN, "not deleting box because name is unset");
      return RC_INVALID;
    }
    std::string folder = boxFolderInsideRoot(name);
    if (folder.empty()) return RC_INVALID;
    VLOG(LL_VERB, "deleting " + folder);
    whackFile(folder);
  }
  aevPush(AEV_DELETED, aevNewFileInfo(boxId, name, "", FILE_PERM_FOLDER), "");
  deleteBoxStore("tmp/restored", uid);
  deleteBoxStore("cache", uid);
  (void)sqlExec("delete from versions where fileId in (select id from files where boxId = ?)", {boxId}, 0);
  (void)sqlExec("delete from events where boxId = ?", {boxId}, 0);
  (void)sqlExec("delete from files where boxId = ?", {boxId}, 0);
  (void)sqlExec("delete from users where boxId = ?", {boxId}, 0);
  // What the pull kept of the box (box ids are used again by later boxes).
  const std::string prefix = std::to_string(boxId) + "|";
  // The range takes exactly the keys that begin with the prefix, because "}" directly follows "|"
  // in ASCII. For box 12 it runs from "12|" up to but not including "12}"; "123|x" sorts before
  // "12|", since "3" is lower than "|", so box 123 keeps its records.
  for (const char* section : {REFUSED_SECTION, HELD_RECORDS, PULL_MOVES, PULL_OVERLAY, EVENTS_WITHOUT_ACTOR})
    (void)sqlExec("delete from settings where section = ? and key >= ? and key < ?",
                  {section, prefix, std::to_string(boxId) + "}"}, 0);
  noteKeptRecordsChanged();
  (void)sqlExec("delete from boxes where id = ?", {boxId}, 0);
  VLOG(LL_VERB, "trigger update");
  appState.subscriptionsChanged = true;
  return 0;
}
