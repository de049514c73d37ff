#include "sync/pull/pulledevents.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "box/cleanversions.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/crashpoint.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/heldfolder.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "core/wait.h"
#include "crypto/kelvox.h"
#include "protocol/proto.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/writemark.h"
#include "sync/local/boxpath.h"
#include "sync/local/perms.h"
#include "sync/pull/filepurge.h"
#include "sync/pull/placement.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/setaside.h"

namespace {

constexpr int64_t TEXT_BLOCKED = 186;
constexpr int64_t TEXT_RENAME_IN_WAY = 472;
constexpr int64_t OWN_EVENT_WAIT_MS = 1000;
constexpr int64_t PLACING_WAIT_MS = 100;

// The leading decimal digits of a text as a number; 0 without any.
int64_t leadingNumber(const std::string& text) {
  bool negative = !text.empty() && text[0] == '-';
  int64_t value = 0;
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') break;
    if (value > (INT64_MAX - (c - '0')) / 10) return 0;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// A text made only of decimal digits (at least one) that fits in 64 bits.
bool isDecimal(const std::string& text, int64_t* value) {
  if (text.empty() || text.size() > 19) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

enum class EventClass { File, Member, Version, Unknown };

EventClass classOf(int64_t type) {
  switch (type) {
    case EVENT_DELETED:
    case EVENT_RENAMED:
    case EVENT_ATTRIBUTES:
    case EVENT_SERVER_DELETED:
    case EVENT_UNPUBLISHED:
      return EventClass::File;
    case EVENT_MEMBER_ROLE:
    case EVENT_MEMBER_NAME:
    case EVENT_MEMBER_NOTES:
    case EVENT_MEMBER_REVOKED:
    case EVENT_MEMBER_ACTIVATED:
      return EventClass::Member;
    case EVENT_PUBLISHED:
      return EventClass::Version;
    default:
      return EventClass::Unknown;
  }
}

struct Event {
  int64_t boxId = 0;
  std::string boxName;
  int64_t nodeId = 0;
  int64_t id = 0;
  int64_t microTime = 0;
  int64_t type = 0;
  std::string email;
  std::string subject;
  int64_t subjectNodeId = 0;
  int64_t subjectNumber = 0;
  std::string detail1;
  std::string detail2;
  std::string cipher;
  int64_t userId = 0;
  int64_t subjectId = 0;
  int64_t fileState = 0;
  // The subject file's row as the event's own look-up read it, when nothing
  // could have changed it since (no pause, the same row).
  bool rowRead = false;
  std::string rowBoxName;
  std::string rowName;
  int64_t rowPerms = 0;
};

// Leaves an event out under its numbers, so that the next request asks past
// it instead of bringing it back for ever. Nothing of it is stored.
int64_t leaveOut(const Event& e, const Json& record, const std::string& why) {
  int64_t node = recordNumberIn(record, "nodeId", 1, PULL_MAX_NODE);
  int64_t id = recordNumberIn(record, "id", 1, INT64_MAX);
  VLOG(LL_WARN, "Leaving out event " + recordField(record, "nodeId") + "/" + recordField(record, "id") + " of box " +
                    numText(e.boxId) + ": " + why);
  if (node <= 0 || id <= 0) return PULL_IGNORED;
  keepRefusedNumbers(e.boxId, "events", node, id, "");
  return PULL_REFUSED;
}

// An event whose change to the disk fails for a reason that waiting will not
// mend: left out like an unusable one (so the box's pull goes on past it), and
// the user told once with the path.
int64_t setAside(const Event& e, const Json& record, const std::string& shownPath, int err) {
  noticeLeftOut(shownPath, err);
  return leaveOut(e, record, "its change to " + shownPath + " cannot be made: " + std::strerror(err));
}

// Pauses with no transaction of this thread open, so that the thread being
// waited for (the push thread marking an own event, the download thread
// placing a file) is not held up by this thread's uncommitted rows.
class OutsideTransaction {
 public:
  OutsideTransaction() {
    sqlite3* db = threadBlock().db;
    reopen_ = db != nullptr && sqlite3_get_autocommit(db) == 0;
    if (reopen_) {
      (void)sqlExec("commit");
      aevReleaseHeld();  // committed: the windows may read it now
    }
  }
  ~OutsideTransaction() {
    if (reopen_) (void)sqlExec("begin immediate");
  }
  OutsideTransaction(const OutsideTransaction&) = delete;
  OutsideTransaction& operator=(const OutsideTransaction&) = delete;

 private:
  bool reopen_ = false;
};

std::string placingPath() {
  std::lock_guard<std::mutex> lock(appState.textMutex);
  return appState.placingPath;
}

// The download thread places `path` of the box, or something below it.
bool placingAtOrBelow(const std::string& prefix) {
  std::string p = placingPath();
  return p == prefix || (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 && p[prefix.size()] == '/');
}

std::string blockedText(const std::string& path) { return appTextFmt(TEXT_BLOCKED, {{"FILE", path}}); }

void withdrawAlert(const std::string& text) {
  bool shown = false;
  {
    std::lock_guard<std::mutex> lock(appState.textMutex);
    shown = appState.currentNotice == text || appState.pendingNotices.count(text) != 0;
  }
  if (shown) aevPush(AEV_ALERT, 2, text);
}

// What the pulling thread knows about a box's own events that the provider
// has not numbered yet (see keptBoxFact): no other connection can add one
// while the transaction lasts, and this process counts the ones it makes.
thread_local KeptBoxFact ownEventsSeen;

// false only when the box is known to have no own event waiting for its
// number: then no pulled event can be one of them, and the look for it per
// event is left out.
bool boxMayHaveOwnEvents(int64_t boxId) {
  return keptBoxFact(ownEventsSeen, boxId, ownEventsMade(),
                     "select exists (select 1 from events where (serverId = -1 or serverId = 0) and boxId = ?)", {boxId});
}

// The new row's id; 0 when it was not stored (then nothing may be deleted in its name).
int64_t storeEvent(const Event& e) {
  if (sqlExec("insert into events (microTime, boxId, nodeId, serverId, type, userId, subjectId, detail1, detail2, "
                "state) values (?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
                {e.microTime, e.boxId, e.nodeId, e.id, e.type, e.userId, e.subjectId, e.detail1, e.detail2}) != 0)
    return 0;
  return getLastInsertId();
}

void dropEvent(int64_t rowId) {
  if (rowId > 0) (void)sqlExec("delete from events where id = ?", {rowId});
}

// Why a pulled rename cannot be carried out ("" when it can).
std::string renameProblem(const std::string& from, const std::string& to) {
  for (const std::string* p : {&from, &to}) {
    if (p->find('\0') != std::string::npos || !isValidBoxPath(*p)) return "not a valid path in the box";
    if (isExcludedBoxPath(*p)) return "a name that is never synchronised";
    size_t start = 0;
    while (true) {
      size_t slash = p->find('/', start);
      size_t end = slash == std::string::npos ? p->size() : slash;
      if (end - start > MAX_COMPONENT) return "a name component over 255 bytes";
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  if (from == to) return "the same path";
  if (to.compare(0, from.size() + 1, from + "/") == 0) return "a path inside itself";
  return "";
}

// Moves the entry `from` of the box folder to `to` (both paths in the box)
// without ever replacing one, through their folders held open from the box
// folder down (a folder swapped for a link cannot take the entry out). Across
// file systems a file is copied and the source removed; a folder is not
// moved that way. 0, or an errno value (a link on the way: ELOOP).
int moveInBox(const std::string& boxName, const std::string& from, const std::string& to) {
  const std::string root = getSetting("boxRoot") + boxName;
  HeldEntry source, target;
  int err = holdEntry(root, from, false, &source);
  if (err == 0) err = holdEntry(root, to, false, &target);
  if (err == 0) err = moveEntryAt(source.folder.get(), source.leaf, target.folder.get(), target.leaf);
  if (err != 0) VLOG(LL_WARN, "rename of " + from + " to " + to + " failed: " + std::strerror(err));
  return err;
}

// ------------------------------------------------------------- file events

int64_t fileEvent(Event& e, const Json& record) {
  if (!e.rowRead) {
    if (sqlQuery("select b.name, f.name, f.perms, f.state from boxes b, files f where b.id = f.boxId and f.id = ? and "
                 "b.id = ?",
                 {e.subjectId, e.boxId}, 1, 1) != 0) {
      (void)sqlFinish();
      VLOG(LL_CRIT, "Failed to get filename for file id. Aborting pull");
      return PULL_ABORT;
    }
    e.rowBoxName = sqlText(0);
    e.rowName = sqlText(1);
    e.rowPerms = sqlInt64(2);
    e.fileState = sqlInt64(3);
    (void)sqlFinish();
  }
  const std::string& rowBoxName = e.rowBoxName;
  const std::string& fileName = e.rowName;
  const int64_t perms = e.rowPerms;
  const int64_t state = e.fileState;
  const bool folder = (perms & FILE_PERM_FOLDER) != 0;

  std::string full;
  struct stat st {};  // the check's own look at the entry: st_mode 0 when it is not there
  // Most events of a first pull are about files never placed here: one look
  // finds nothing there, and only what is there gets the full check.
  bool usable = !fileName.empty() &&
                (boxEntryAbsent(rowBoxName, fileName, &full) || boxLocalPath(rowBoxName, fileName, &full, &st));
  bool exists = usable && st.st_mode != 0;
  bool present = exists && (folder ? S_ISDIR(st.st_mode) : !S_ISDIR(st.st_mode));
  int64_t size = !exists ? -1 : S_ISDIR(st.st_mode) ? -2 : static_cast<int64_t>(st.st_size);
  VLOG(LL_VERB, "size of:" + full + " is:" + numText(size) + " fperms are: " + hexText(perms) +
                    " present:" + (present ? "1" : "0"));

  const std::string placing = rowBoxName + (fileName.empty() ? "" : "/" + fileName);
  if (placingAtOrBelow(placing)) {
    OutsideTransaction pause;
    while (placingAtOrBelow(placing)) {
      VLOG(LL_VERB, "Waiting for download thread to ge done with " + placingPath());
      if (!waitSleepMs(PLACING_WAIT_MS)) return PULL_ABORT;  // quitting: the next run pulls it again
    }
  }

  switch (e.type) {
    case EVENT_DELETED: {
      if (fileName.empty()) {
        VLOG(LL_WARN, "Refusing to delete top vantoro folder. Event ignored");
        return leaveOut(e, record, "deletion of the top folder");
      }
      const bool zap = (state & FILE_ZAP_REQUEST) != 0;
      // The local copy is not deleted with the versions: it goes to the trash below.
      (void)cleanFileVersions(e.boxId, e.subjectId, "", 1);
      if (!(perms & FILE_PERM_DELETED))
        (void)sqlExec("update files set perms = perms | " + numText(FILE_PERM_DELETED) + " where id = ?", {e.subjectId});
      (void)sqlExec("delete from versions where serverId = 0 and fileId = ?", {e.subjectId});
      int64_t eventRow = storeEvent(e);
      aevPush(AEV_DELETED, aevNewFileInfo(e.boxId, rowBoxName, fileName, perms), "");
      if (present && !zap) {
        VLOG(LL_VERB, "removing:" + full);
        const std::string text = blockedText(full);
        bool kept = false;
        if (removeSyncedEntry(e.boxId, rowBoxName, fileName, &kept) == 0) {
          const int err = errno;
          dropEvent(eventRow);
          if (!diskFailureHeals(rowBoxName, err)) return setAside(e, record, rowBoxName + "/" + fileName, err);
          VLOG(LL_CRIT, "Failed to delete file: " + full + ". Aborting pull");
          aevPush(AEV_ALERT, 3, text);
          return PULL_ABORT;
        }
        withdrawAlert(text);
        if (kept) noticeKeptEntries(rowBoxName + "/" + fileName);
      }
      return PULL_APPLIED;
    }

    case EVENT_RENAMED: {
      if (fileName.empty()) return leaveOut(e, record, "rename of the top folder");
      if (present && e.detail1 == fileName) {
        std::string source, target;
        if (!boxLocalPath(e.boxName, e.detail1, &source) || !boxLocalPath(e.boxName, e.detail2, &target))
          return leaveOut(e, record, "a path that leads out of the box");
        VLOG(LL_VERB, "renaming src:" + source + " to dest:" + target);
        const std::string text = blockedText(source);
        std::string from = e.detail1;
        struct stat taken {};
        if (lstat(target.c_str(), &taken) == 0) {
          // A local entry holds the new name: it keeps its bytes under a
          // conflict name, or this event would come back first on every pull
          // and nothing after it would ever be applied.
          const std::string moved = setAsideLocal(e.boxName, e.detail2, TEXT_RENAME_IN_WAY);
          // Renaming "a/b" to "a" takes the source along with "a".
          if (!moved.empty() && e.detail1.compare(0, e.detail2.size() + 1, e.detail2 + "/") == 0) {
            from = moved + e.detail1.substr(e.detail2.size());
            if (!boxLocalPath(e.boxName, from, &source))
              return leaveOut(e, record, "a path that leads out of the box");
          }
        }
        if (const int err = moveInBox(e.boxName, from, e.detail2); err != 0) {
          if (err == ELOOP) return leaveOut(e, record, "a path that leads out of the box");
          // A name still held (nothing could be moved aside) keeps the alert:
          // the user can free it. What the disk refuses for good is set aside.
          if (err != EEXIST && err != ENOTEMPTY && !diskFailureHeals(e.boxName, err))
            return setAside(e, record, e.boxName + "/" + e.detail2, err);
          VLOG(LL_CRIT, "Failed to move file from: " + source + " to:" + target + ". Aborting pull");
          aevPush(AEV_ALERT, 3, text);
          return PULL_ABORT;
        }
        crashPoint("event.moved");  // on disk, the rows not yet
        withdrawAlert(text);
      }
      // The rows follow the disk in one step: either all of them carry the
      // new name with the event stored, or none does. Inside the reply's
      // transaction that step is the transaction itself.
      sqlite3* db = threadBlock().db;
      const bool ownStep = db == nullptr || sqlite3_get_autocommit(db) != 0;
      if (ownStep) (void)sqlExec("savepoint pulledRename");
      (void)sqlExec("update files set name = ? where id = ?", {e.detail2, e.subjectId});
      if (folder) {
        const SqlCondition rest = sqlAfterPrefix(fileName);
        (void)sqlExec("update files set name = ? || " + rest.sql + " where boxId = ? and "
                      "substr(name, 1, length(?) + 1) = ? || '/'",
                      {e.detail2, rest.args[0], e.boxId, fileName, fileName});
      }
      (void)storeEvent(e);
      if (ownStep) (void)sqlExec("release pulledRename");
      aevPush(AEV_DELETED, aevNewFileInfo(e.boxId, e.boxName, e.detail1, perms), "");
      aevPush(AEV_CREATED, aevNewFileInfo(e.boxId, e.boxName, e.detail2, perms), "");
      return PULL_APPLIED;
    }

    case EVENT_ATTRIBUTES: {
      int64_t given = 0;
      if (!isDecimal(e.detail2, &given) || !(given & PERM_EXEC_KNOWN))
        return leaveOut(e, record, "permission bits that no client sends");
      // Only the executable bit travels: folder and trash bits stay the row's own.
      const int64_t newPerms = (perms & ~PERM_EXECUTABLE) | (given & PERM_EXECUTABLE) | PERM_EXEC_KNOWN;
      if (samePermClass(perms, newPerms) != 1) {
        // A file the user holds without an execute bit does not get one from
        // elsewhere: the user is told instead. The row says what the disk
        // holds (known, not executable), so that no folder pass posts the
        // difference back to every member.
        if (present && !folder && (newPerms & PERM_EXECUTABLE) && !pulledExecAllowed(full)) {
          noticeExecNotSet(rowBoxName + "/" + fileName);
          (void)sqlExec("update files set perms = ? where id = ?",
                        {(perms & ~PERM_EXECUTABLE) | PERM_EXEC_KNOWN, e.subjectId});
          (void)storeEvent(e);
          return PULL_APPLIED;
        }
        if (present) {
          const std::string text = blockedText(full);
          if (setFilePerms(rowBoxName + "/" + fileName, newPerms) != 0) {
            if (!diskFailureHeals(rowBoxName, 0)) return setAside(e, record, rowBoxName + "/" + fileName, EPERM);
            VLOG(LL_CRIT, "Failed to set permissions. Aborting pull");
            aevPush(AEV_ALERT, 3, text);
            return PULL_ABORT;
          }
          withdrawAlert(text);
        }
        (void)sqlExec("update files set perms = ? where id = ?", {newPerms, e.subjectId});
      }
      (void)storeEvent(e);
      return PULL_APPLIED;
    }

    case EVENT_UNPUBLISHED:
      (void)sqlExec("update versions set state = state & ~ " + numText(VERSION_PUBLISHED) + " where fileId = ?",
                    {e.subjectId});
      (void)sqlExec("update files set state = state & ~ " + numText(FILE_UNPUBLISH_REQUEST) + " where id = ?",
                    {e.subjectId});
      (void)storeEvent(e);
      aevPush(AEV_MODIFIED, aevNewFileInfo(e.boxId, rowBoxName, fileName, perms), "");
      return PULL_APPLIED;

    case EVENT_SERVER_DELETED:
      // The top folder's row carries every claim and post at the box's top
      // level: purged, nothing new there would ever be posted again.
      if (fileName.empty()) {
        VLOG(LL_WARN, "Refusing to purge top vantoro folder. Event ignored");
        return leaveOut(e, record, "purge of the top folder");
      }
      (void)doPurge(e.subjectId);
      return PULL_APPLIED;

    default:
      return PULL_APPLIED;
  }
}

// --------------------------------------------------------- member events

int64_t memberEvent(const Event& e, const Json& record) {
  switch (e.type) {
    case EVENT_MEMBER_NAME:
      (void)sqlExec("update users set name = ? where id = ?", {e.detail2, e.subjectId});
      break;
    case EVENT_MEMBER_NOTES:
      (void)sqlExec("update users set notes = ? where id = ?", {e.detail2, e.subjectId});
      break;
    case EVENT_MEMBER_ROLE: {
      int64_t role = 0;
      if (!isDecimal(e.detail2, &role)) return leaveOut(e, record, "a role id that is not a number");
      (void)sqlExec("update users set roleId = ? where id = ?", {role, e.subjectId});
      break;
    }
    case EVENT_MEMBER_REVOKED:
      (void)sqlExec("update users set roleId = " + numText(ROLE_REVOKED) + " where id = ?", {e.subjectId});
      break;
    case EVENT_MEMBER_ACTIVATED:
      (void)sqlExec("update users set state = state | " + numText(USER_ACTIVATED) + " where id = ?", {e.subjectId});
      break;
    default:
      break;
  }
  (void)storeEvent(e);
  return PULL_APPLIED;
}

int64_t publishEvent(const Event& e) {
  if (sqlQuery("select v.fileId, b.name, f.name from boxes b, files f, versions v where b.id = f.boxId and f.id = "
               "v.fileId and v.id = ? and b.id = ?",
               {e.subjectId, e.boxId}, 1, 0) != 0) {
    (void)sqlFinish();
    VLOG(LL_CRIT, "Failed to get file id for version. Aborting pull");
    return PULL_ABORT;
  }
  const int64_t fileId = sqlInt64(0);
  const std::string boxName = sqlText(1);
  const std::string fileName = sqlText(2);
  (void)sqlFinish();
  (void)sqlExec("update versions set state = state & ~ " + numText(VERSION_PUBLISH_HANDED | VERSION_PUBLISHED) +
                    " where fileId = ?",
                {fileId});
  (void)sqlExec("update versions set state = state | " + numText(VERSION_PUBLISHED) + " where id = ?", {e.subjectId});
  aevPush(AEV_MODIFIED, aevNewFileInfo(e.boxId, boxName, fileName, 0), "");
  (void)storeEvent(e);
  return PULL_APPLIED;
}

}  // namespace

int64_t pullEvent(int64_t boxId, const std::string& boxName, const std::string& boxKey, const Json& record) {
  Event e;
  e.boxId = boxId;
  e.boxName = boxName;
  e.nodeId = leadingNumber(recordField(record, "nodeId"));
  e.id = leadingNumber(recordField(record, "id"));
  e.microTime = leadingNumber(recordField(record, "microTime"));
  e.type = leadingNumber(recordField(record, "type"));
  e.email = Trim(recordField(record, "email"));
  e.subject = recordField(record, "subject");
  e.subjectNodeId = leadingNumber(recordField(record, "subjectNodeId"));
  e.detail1 = recordField(record, "detail1");
  e.detail2 = recordField(record, "detail2");
  e.cipher = recordField(record, "cipher");
  VLOG(LL_FLOW, "microTime:" + numText(e.microTime) + " type:" + numText(e.type) + " email:" + e.email +
                    " subjectNodeId:" + numText(e.subjectNodeId) + " subject:" + e.subject + " detail1:" + e.detail1 +
                    " detail2:" + e.detail2 + " nodeId:" + numText(e.nodeId) + " serverId:" + numText(e.id) +
                    " cipher:" + e.cipher);

  const EventClass kind = classOf(e.type);
  if (kind == EventClass::Unknown) {
    VLOG(LL_WARN, "Ignoring unknown event type.");
    return leaveOut(e, record, "unknown type " + numText(e.type));
  }
  if (recordNumberIn(record, "nodeId", 1, PULL_MAX_NODE) < 0 || recordNumberIn(record, "id", 1, INT64_MAX) < 0)
    return leaveOut(e, record, "no usable event numbers");
  if (kind == EventClass::Member) e.subject = Trim(e.subject);
  else e.subjectNumber = leadingNumber(e.subject);

  // Records the pull refused were never stored: their events have nothing to act on.
  if (isRefusedMember(boxId, e.email)) return leaveOut(e, record, "its actor was refused");
  if (kind == EventClass::File && isRefused(boxId, "files", e.subjectNodeId, e.subjectNumber))
    return leaveOut(e, record, "its file was refused");
  if (kind == EventClass::Version && isRefused(boxId, "versions", e.subjectNodeId, e.subjectNumber))
    return leaveOut(e, record, "its version was refused");
  if (kind == EventClass::Member && isRefusedMember(boxId, e.subject))
    return leaveOut(e, record, "its member was refused");

  // The actor and the subject, both of this box only: boxes of different
  // providers share node and record numbers.
  int64_t rc = 99;
  if (kind == EventClass::File)
    // With what the change needs of the file's row, so that it is read once.
    rc = sqlQuery("select u.id, f.id, f.state, (select b.name from boxes b where b.id = f.boxId), f.name, f.perms "
                  "from users u, files f where u.boxId = ? and u.email = ? and f.boxId = ? and f.serverId = ? and "
                  "f.nodeId = ?",
                  {boxId, e.email, boxId, e.subjectNumber, e.subjectNodeId}, 1, 1);
  else if (kind == EventClass::Member)
    rc = sqlQuery("select u.id, o.id, 0 from users u, users o where u.boxId = ? and u.email = ? and o.email = ? and "
                  "o.boxId = ?",
                  {boxId, e.email, e.subject, boxId}, 1, 1);
  else
    rc = sqlQuery("select u.id, v.id, 0 from users u, versions v, files f where u.boxId = ? and u.email = ? and "
                  "v.serverId = ? and v.nodeId = ? and f.id = v.fileId and f.boxId = ?",
                  {boxId, e.email, e.subjectNumber, e.subjectNodeId, boxId}, 1, 1);
  if (rc == 0) {
    e.userId = sqlInt64(0);
    e.subjectId = sqlInt64(1);
    e.fileState = sqlInt64(2);
    // A box row that went leaves the look-up to the change itself (which stops the pull).
    if (kind == EventClass::File && !dbColumnIsNull(threadBlock().db, 3)) {
      e.rowRead = true;
      e.rowBoxName = sqlText(3);
      e.rowName = sqlText(4);
      e.rowPerms = sqlInt64(5);
    }
  }
  (void)sqlFinish();
  if (rc != 0) {
    if (e.type == EVENT_SERVER_DELETED) {
      VLOG(LL_VERB, "Ignoring file purge of non existent file");
      (void)sqlExec("insert into events (microTime, boxId, nodeId, serverId, type, userId, subjectId) values (?, ?, "
                    "?, ?, ?, 0, 0)",
                    {e.microTime, boxId, e.nodeId, e.id, e.type});
      return PULL_APPLIED;
    }
    // The file went for good (purged): its later events have nothing to act on.
    if (kind == EventClass::File && fileRecordPassed(boxId, e.subjectNodeId, e.subjectNumber))
      return leaveOut(e, record, "its file is gone");
    VLOG(LL_CRIT, "Failed to get local file or user id. Aborting pull");
    return PULL_ABORT;
  }

  if (e.type & EVENT_ENCRYPTED_DETAILS) {
    const size_t bar = e.cipher.find('|');
    const std::string algorithm = e.cipher.substr(0, bar);
    std::string iv = bar == std::string::npos ? "" : e.cipher.substr(bar + 1);
    iv = iv.substr(0, iv.find('|'));
    int64_t error1 = 0, error2 = 0;
    e.detail1 = DecryptString(algorithm, e.detail1, boxKey, &error1, iv);
    e.detail2 = DecryptString(algorithm, e.detail2, boxKey, &error2, iv);
    VLOG(LL_FLOW, "detail1:" + e.detail1 + " detail2:" + e.detail2);
    if (e.type == EVENT_RENAMED) {
      // A rename acts on the disk: its details must be exactly what a member sent.
      if (!isValidCipherRecipe(e.cipher) || error1 != 0 || error2 != 0)
        return leaveOut(e, record, "rename details that do not decrypt");
      std::string problem = renameProblem(e.detail1, e.detail2);
      if (!problem.empty()) return leaveOut(e, record, "rename " + problem);
    }
  }

  // One of this client's own events that the provider has not confirmed yet?
  const bool compareDetails = (e.type & EVENT_MASK_NO_DETAILS) == 0;
  std::string ownSql = "select id, serverId from events where (serverId = -1 or serverId = 0) and boxId = ? and type = "
                       "? and userId = ? and subjectId = ?";
  SqlArgs ownArgs{boxId, e.type, e.userId, e.subjectId};
  if (compareDetails) {
    ownSql += " and detail1 = ? and detail2 = ?";
    ownArgs.emplace_back(e.detail1);
    ownArgs.emplace_back(e.detail2);
  }
  ownSql += " order by id limit 1";
  int64_t ownId = 0;
  int64_t found = 9;
  for (bool waited = false;; waited = true) {
    found = 9;
    if (!boxMayHaveOwnEvents(boxId)) break;
    if (sqlQuery(ownSql, ownArgs, 1, 0) == 0) {
      ownId = sqlInt64(0);
      found = sqlInt64(1);
    }
    (void)sqlFinish();
    if (found != 0 || waited) break;
    // The push thread may be posting this very event and not have marked it yet.
    VLOG(LL_VERB, "waiting for potential race condition to end");
    e.rowRead = false;  // other threads may change the row during the pause
    OutsideTransaction pause;
    if (!waitSleepMs(OWN_EVENT_WAIT_MS)) return PULL_ABORT;
  }
  if (found == -1 || found == 0) {
    if (e.type == EVENT_SERVER_DELETED) (void)doPurge(e.subjectId);
    (void)sqlExec("update events set nodeId = ?, serverId = ?, microTime = ? where id = ?",
                  {e.nodeId, e.id, e.microTime, ownId}, 1);
    return PULL_APPLIED;
  }

  if (kind == EventClass::File && (e.fileState & FILE_DUPLICATE)) {
    // A duplicate row stands for the older live row of the same name.
    int64_t older = 0;
    if (sqlQuery("select f.id from files f join files e on f.name = e.name and f.boxId = e.boxId where f.id < e.id "
                 "and e.serverId = ? and e.nodeId = ? and e.boxId = ? and 0 = f.perms & " +
                     numText(FILE_PERM_DELETED),
                 {e.subjectNumber, e.subjectNodeId, boxId}, 1, 0) == 0)
      older = sqlInt64(0);
    (void)sqlFinish();
    if (older == 0) return leaveOut(e, record, "a duplicate without a live row of its name");
    e.subjectId = older;
    e.rowRead = false;
  }

  switch (kind) {
    case EventClass::File:
      setRemovalActor(e.email);
      return fileEvent(e, record);
    case EventClass::Member:
      return memberEvent(e, record);
    default:
      return publishEvent(e);
  }
}
