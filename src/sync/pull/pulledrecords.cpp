#include "sync/pull/pulledrecords.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "box/user.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/crashpoint.h"
#include "core/datapaths.h"
#include "core/dates.h"
#include "core/files.h"
#include "core/heldfolder.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/result.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/sqltext.h"
#include "store/versionorder.h"
#include "store/writemark.h"
#include "sync/local/boxpath.h"
#include "sync/pull/boxmodel.h"
#include "sync/pull/converge.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/overlay.h"
#include "sync/pull/recordstep.h"

namespace {

constexpr int64_t VERSION_IN_STORE = VERSION_CACHED;
constexpr int64_t TEXT_DB_ERROR = 14;
// Text shown when the own membership of a box is revoked.
constexpr int64_t TEXT_OWN_ROLE_LOST = 548;

// Splits a recipe "<algorithm>|<iv>".
void splitRecipe(const std::string& recipe, std::string& algorithm, std::string& iv) {
  size_t bar = recipe.find('|');
  algorithm = recipe.substr(0, bar);
  iv = bar == std::string::npos ? "" : recipe.substr(bar + 1);
  size_t next = iv.find('|');
  if (next != std::string::npos) iv.resize(next);
}

}  // namespace


// ------------------------------------------------------------------ members

namespace {

// Boxes whose user was told the own membership was revoked.
std::mutex roleLossMutex;
std::set<int64_t> roleLossTold;

// A rename event that became a member's: the members name its entry by the
// path it gave from then on, so the entry goes there (as one lying elsewhere,
// at the pass's end) wherever it lies here now.
void becameAMembersRename(int64_t boxId, int64_t eventRow) {
  int64_t subjectRow = 0;
  std::string to;
  ProviderOrder at;
  if (sqlQuery("select e.subjectId, e.detail2, e.microTime, e.nodeId, e.serverId from events e where e.id = ? and "
               "e.type = " + numText(EVENT_RENAMED),
               {eventRow}, 1, 1) == 0) {
    subjectRow = sqlInt64(0);
    to = sqlText(1);
    at = {sqlInt64(2), sqlInt64(3), sqlInt64(4)};
  }
  (void)sqlFinish();
  if (subjectRow == 0 || to.empty()) return;
  const std::string subject = BoxModel::subjectOfRow(boxId, subjectRow);
  if (subject.empty()) return;
  keepElsewhere(boxId, subjectRow, subject, to, at);
  // What lies below it in the trash is named by that rename from now on too:
  // the compare brings it there.
  noteTouched(boxId, subject, {to});
}

// Events of `email` applied without an actor because its member record came
// late become that member's: those after the record in the provider's order
// were made by a member of the box. Those before it (made while the sender
// was not yet one) keep counting as by no member. Their notes go either way.
void memberCameAfterEvents(int64_t boxId, const std::string& email) {
  // A seek of the section's index: the key begins with the box and the
  // address. An address that begins with this one and a "|" shares the
  // range: the value tells them apart.
  const std::string prefix = actorNotePrefix(boxId, email);
  const SqlCondition range = sqlPrefixRange(prefix, "key");
  SqlArgs args{EVENTS_WITHOUT_ACTOR};
  args.insert(args.end(), range.args.begin(), range.args.end());
  args.push_back(email);
  std::vector<std::string> keys;
  if (sqlQuery("select key from settings where section = ? and " + range.sql + " and value = ?", args, 0, 1) == 0)
    while (sqlNext()) keys.push_back(sqlText(0));
  (void)sqlFinish();
  if (keys.empty()) return;
  int64_t given = 0;
  for (const std::string& key : keys) {
    const int64_t row = std::atoll(key.c_str() + prefix.size());
    (void)sqlExec("update events set userId = (select u.id from users u where u.boxId = ?1 and u.email = ?2) where "
                  "id = ?3 and boxId = ?1 and userId = 0 and (microTime, nodeId, serverId) > (select u.microTime, "
                  "u.nodeId, u.serverId from users u where u.boxId = ?1 and u.email = ?2)",
                  {boxId, email, row});
    if (sqlChanges() > 0) {
      ++given;
      becameAMembersRename(boxId, row);
    }
    (void)sqlExec("delete from settings where section = ? and key = ?", {EVENTS_WITHOUT_ACTOR, key});
  }
  if (given > 0) VLOG(LL_VERB, numText(given) + " events applied without their actor are " + email + "'s now");
}

}  // namespace

int64_t pullUser(int64_t boxId, const std::string& boxKey, const Json& record) {
  int64_t nodeId = recordNumber(record, "nodeId");
  int64_t id = recordNumber(record, "id");
  int64_t microTime = recordNumber(record, "microTime");
  int64_t roleNodeId = recordNumber(record, "roleNodeId");
  int64_t roleId = recordNumber(record, "roleId");
  std::string email = Trim(recordField(record, "email"));
  std::string encName = recordField(record, "name");
  std::string encNotes = recordField(record, "notes");
  std::string recipe = recordField(record, "cipher");
  VLOG(LL_VERB, "nodeId:" + numText(nodeId) + " serverId:" + numText(id) + " microTime:" + numText(microTime) +
                    " roleNodeId:" + numText(roleNodeId) + " roleId:" + numText(roleId) + " email:" + email +
                    " encName:" + encName + " encNotes:" + encNotes + " cipher:" + recipe);
  std::string problem = recordNumbersProblem(record);
  if (problem.empty() && email.empty()) problem = "no e-mail address";
  if (!problem.empty()) return refuseRecord(boxId, "users", record, problem, email);

  // A recipe that cannot be used gives no name and no notes rather than
  // whatever a decryption under a wrong algorithm or IV would produce.
  std::string name, notes;
  if (isValidCipherRecipe(recipe)) {
    std::string algorithm, iv;
    splitRecipe(recipe, algorithm, iv);
    int64_t error = 0;
    name = Trim(DecryptString(algorithm, encName, boxKey, &error, iv));
    if (error != 0) name.clear();
    error = 0;
    notes = Trim(DecryptString(algorithm, encNotes, boxKey, &error, iv));
    if (error != 0) notes.clear();
  } else if (!encName.empty() || !encNotes.empty()) {
    VLOG(LL_WARN, "Member " + email + " comes with an unusable recipe; stored without name and notes");
  }
  noticeOwnRoleLoss(boxId, email, roleId);
  (void)insertUser(microTime, boxId, nodeId, id, roleId, email, name, notes);
  memberCameAfterEvents(boxId, email);
  return PULL_APPLIED;
}

// ------------------------------------------------------------------ versions

namespace {

// A version whose file or author has no row yet (its record comes late, from
// a node that lags): held until that row is there.
int64_t holdMissingRows(int64_t boxId, int64_t fileNodeId, int64_t fileId, const std::string& email) {
  HoldNote note;
  std::string boxName, fileName;
  bool fileThere = false;
  if (sqlQuery("select b.name, f.name from boxes b left join files f on f.boxId = b.id and f.nodeId = ? and "
               "f.serverId = ? where b.id = ?",
               {fileNodeId, fileId, boxId}, 1, 1) == 0) {
    boxName = sqlText(0);
    fileThere = !dbColumnIsNull(threadBlock().db, 1);
    fileName = sqlText(1);
  }
  (void)sqlFinish();
  // A file whose own record is held is shown by the path that record names.
  const std::string shownPath = fileThere ? fileName : heldEntryPath(boxId, fileNodeId, fileId);
  note.shown = shownPath.empty() ? boxName : boxName + "/" + shownPath;
  note.path = fileName;
  if (!fileThere) {
    note.why = "its file has not come yet";
    note.waitTable = "files";
    note.waitNode = fileNodeId;
    note.waitId = fileId;
  } else {
    note.why = "its author has not come yet";
    note.waitTable = "users";
    note.waitEmail = email;
    note.actorOnly = true;
  }
  VLOG(LL_VERB, "Failed to get local file or user id: " + note.why);
  return holdRecord(note);
}

// A version record's fields, read once.
struct PulledVersion {
  int64_t nodeId = 0, id = 0, microTime = 0, fileNodeId = 0, fileId = 0, size = 0;
  std::string modDate, chkSum, email, parent, objectName, cipher;
};

// The fields of a version record as the version row keeps them.
PulledVersion readVersionRecord(int64_t boxId, const Json& record) {
  PulledVersion v;
  v.nodeId = recordNumber(record, "nodeId");
  v.id = recordNumber(record, "id");
  v.microTime = recordNumber(record, "microTime");
  v.fileNodeId = recordNumber(record, "fileNodeId");
  v.fileId = recordNumber(record, "fileId");
  v.size = recordNumber(record, "size");
  v.modDate = recordField(record, "modDate");
  // Stored in lower case, the case of every checksum this client makes, so
  // that a peer writing upper case compares equal everywhere.
  v.chkSum = storedChkSum(recordField(record, "chkSum"));
  v.email = Trim(recordField(record, "email"));
  v.parent = recordField(record, "parent");
  v.objectName = recordField(record, "objectName");
  v.cipher = recordField(record, "cipher");
  VLOG(LL_FLOW, "microTime:" + numText(v.microTime) + " size:" + numText(v.size) + " modDate:" + v.modDate +
                    " chkSum:" + v.chkSum + " email:" + v.email + " boxId:" + numText(boxId) +
                    " nodeId:" + numText(v.nodeId) + " serverId:" + numText(v.id) +
                    " fNodeId:" + numText(v.fileNodeId) + " fServerId:" + numText(v.fileId) + " parent:" + v.parent +
                    " objectName:" + v.objectName + " cipher:" + v.cipher);
  return v;
}

// A malformed version record, or one whose file or author was refused, is refused; empty when it may apply.
std::optional<int64_t> refusedVersion(int64_t boxId, const Json& record, const PulledVersion& v) {
  std::string problem = recordNumbersProblem(record);
  if (problem.empty() && recordNumberIn(record, "size", 0, PULL_MAX_SIZE) < 0) problem = "\"size\" out of range";
  if (problem.empty() && !isValidObjectName(v.objectName)) problem = "not a valid object name";
  if (problem.empty() && !isValidCipherRecipe(v.cipher)) problem = "not a usable cipher recipe";
  bool filePurged = false;
  if (problem.empty() && isRefused(boxId, "files", v.fileNodeId, v.fileId, &filePurged)) {
    // A version of a purged file is history of nothing: set aside without a word.
    if (filePurged) return refuseRecord(boxId, "versions", record, "its file was purged", "", false);
    problem = "its file was refused";
  }
  if (problem.empty() && isRefusedMember(boxId, v.email)) problem = "its author was refused";
  if (!problem.empty()) return refuseRecord(boxId, "versions", record, problem);
  return std::nullopt;
}

// The rows a version record names here: its file, its author, the box.
struct VersionRows {
  int64_t localFileId = 0, userId = 0;
  std::string uid, boxName, fileName;
};

// A version applies once its file and its author have rows here; false while one of them has none.
bool findVersionRows(int64_t boxId, const PulledVersion& v, VersionRows& rows) {
  // The author by a look of its own: a held version that waited long enough
  // for it is stored without one (userId 0).
  const bool found = sqlQuery("select f.id, (select u.id from users u where u.boxId = f.boxId and u.email = ?), "
                              "b.uid, b.name, f.name from files f, boxes b where f.boxId = ? and f.serverId = ? and "
                              "f.nodeId = ? and b.id = f.boxId",
                              {v.email, boxId, v.fileId, v.fileNodeId}, 1, 0) == 0 &&
                     (!dbColumnIsNull(threadBlock().db, 1) || heldWithoutActor());
  if (found) rows = {sqlInt64(0), sqlInt64(1), sqlText(2), sqlText(3), sqlText(4)};
  sqlFinish();
  return found;
}

// A version counts as in the store only when a digest was given and the stored object matches it.
int64_t versionStateInStore(const std::string& uid, const PulledVersion& v) {
  // An empty digest would match any missing object.
  if (v.chkSum.empty() || !storeMayHoldObjects(uid)) return 0;
  // Looked at for every pulled version: only a look, no folders made.
  std::string cachePath = cachePathOf(uid, v.objectName);
  return !cachePath.empty() && sameChkSum(getFileChkSum(cachePath, true), v.chkSum) ? VERSION_IN_STORE : 0;
}

// A version the file already holds under other numbers (a record replayed
// under new ones) has its numbers kept as refused: stored, it never is, so
// without them the next request would ask for it again, for ever.
bool keptUnderOtherNumbers(int64_t boxId, const PulledVersion& v, int64_t localFileId) {
  int64_t heldNode = 0, heldId = 0;
  const bool held = sqlQuery("select nodeId, serverId from versions where fileId = ? and objectName = ?",
                             {localFileId, v.objectName}, 1, 1) == 0;
  if (held) {
    heldNode = sqlInt64(0);
    heldId = sqlInt64(1);
  }
  sqlFinish();
  if (!held || (heldNode == v.nodeId && heldId == v.id)) return false;
  VLOG(LL_WARN, "Skipping version record " + numText(v.nodeId) + "/" + numText(v.id) + " of box " + numText(boxId) +
                    ": the file holds its version " + v.objectName + " as " + numText(heldNode) + "/" +
                    numText(heldId));
  keepRefusedNumbers(boxId, "versions", v.nodeId, v.id, "");
  return true;
}

// A version that could not be inserted is this client's own post, whose row takes the record's numbers; empty then.
std::optional<int64_t> confirmOwnVersion(int64_t boxId, const PulledVersion& v, int64_t localFileId, int64_t state) {
  int64_t q = sqlQuery("select id from versions where fileId = ? and serverId = " + numText(SERVERID_POSTED) +
                           " and objectName = ?",
                       {localFileId, v.objectName}, 1, 0);
  if (q != 0) {
    sqlFinish();
    if (keptUnderOtherNumbers(boxId, v, localFileId)) return PULL_REFUSED;
    return q;
  }
  int64_t own = sqlInt64(0);
  sqlFinish();
  std::string update =
      "update versions set nodeId = ?, serverId = ?, microTime = ?, chkSum = ?, cipher = ?, state = state | ? "
      "where id = ?";
  SqlArgs args{v.nodeId, v.id, v.microTime, v.chkSum, v.cipher, state, own};
  (void)sqlExec(update, args);
  int64_t changed = sqlChanges();
  if (changed != 1) {
    std::string text = appTextFmt(TEXT_DB_ERROR, {{"ERROR", "SQL [" + sqlForLog(update, args) +
                                                                "]. Did not update 1 row but " + numText(changed)}});
    VLOG(LL_CRIT, text);
    aevPush(AEV_ERROR, 0, text);
  }
  return std::nullopt;
}

}  // namespace


int64_t pullVersion(int64_t boxId, const Json& record) {
  const PulledVersion v = readVersionRecord(boxId, record);
  if (const std::optional<int64_t> refused = refusedVersion(boxId, record, v)) return *refused;
  VersionRows rows;
  if (!findVersionRows(boxId, v, rows)) {
    // A file that went (a purge before its numbers were kept) stalls no pull:
    // its version is set aside; a file or author still to come is waited for.
    if (fileRecordPassed(boxId, v.fileNodeId, v.fileId))
      return refuseRecord(boxId, "versions", record, "its file is gone", "", false);
    return holdMissingRows(boxId, v.fileNodeId, v.fileId, v.email);
  }
  const int64_t state = versionStateInStore(rows.uid, v);

  // Stored (or refused for good) from here on: nothing of it is undone.
  stepKeepsWrites();
  int64_t rc = sqlExec(
      "insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, parent, objectName, "
      "cipher, state) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {v.microTime, rows.localFileId, v.nodeId, v.id, v.size, v.modDate, v.chkSum, rows.userId, v.parent,
       v.objectName, v.cipher, state},
      1);
  if (rc != 0) {
    if (const std::optional<int64_t> stopped = confirmOwnVersion(boxId, v, rows.localFileId, state)) return *stopped;
  }
  // The file's disk copy is this version's only when it is the file's
  // newest: one that comes late (an own post confirmed after a member's later
  // version was placed) must not make the row name an object the disk does
  // not hold, or the next folder pass would post the disk's bytes again.
  if (state == VERSION_IN_STORE && fileWhoseNewestIs(v.objectName) == rows.localFileId)
    (void)sqlExec("update files set objectName = ? where id = ?", {v.objectName, rows.localFileId});
  aevPush(AEV_MODIFIED, aevNewFileInfo(boxId, rows.boxName, rows.fileName, 0), "");
  return PULL_APPLIED;
}

void noticeOwnRoleLoss(int64_t boxId, const std::string& email, int64_t newRole) {
  // Only the user's own row, and only a change from a role that lets the box
  // work here to one that does not (no such role: revoked, or unknown).
  if (sqlQuery("select b.name, exists (select 1 from roles r where r.id = u.roleId), exists (select 1 from roles r "
               "where r.id = ?) from boxes b, users u where b.id = ? and u.boxId = b.id and lower(u.email) = "
               "lower(b.email) and lower(u.email) = lower(?)",
               {newRole, boxId, email}, 1, 1) != 0) {
    (void)sqlFinish();
    return;
  }
  const std::string boxName = sqlText(0);
  const bool had = sqlInt64(1) != 0;
  const bool keeps = sqlInt64(2) != 0;
  (void)sqlFinish();
  if (!had || keeps) return;
  {
    std::lock_guard<std::mutex> lock(roleLossMutex);
    if (!roleLossTold.insert(boxId).second) return;
  }
  VLOG(LL_WARN, "The own membership of box " + boxName + " was revoked by a pulled record");
  aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_OWN_ROLE_LOST, {{"BOX", boxName}}));
}

void resetRefusedNotices() {
  forgetRefusedRecordNotices();
  {
    std::lock_guard<std::mutex> lock(roleLossMutex);
    roleLossTold.clear();
  }
  forgetHeldAlerts();
}
