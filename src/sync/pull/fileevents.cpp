// The steps of a pulled file event once its common steps found it is another member's: the file's row and its place on disk are looked up, the download thread's placement of it waited for, and the event goes to its kind's step (a rename, a deletion, a permission change, a purge, an unpublishing).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "box/cleanversions.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/wait.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/local/perms.h"
#include "sync/pull/boxmodel.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/fileevent.h"
#include "sync/pull/filepurge.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/overlay.h"
#include "sync/pull/placement.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/recordstep.h"
#include "sync/pull/setaside.h"

namespace pulledevent {

namespace {

constexpr int64_t TEXT_BLOCKED = 186;
constexpr int64_t PLACING_WAIT_MS = 100;

std::string placingPath() {
  std::lock_guard<std::mutex> lock(appState.textMutex);
  return appState.placingPath;
}

// The download thread places `path` of the box, or something below it.
bool placingAtOrBelow(const std::string& prefix) {
  std::string p = placingPath();
  return p == prefix || (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 && p[prefix.size()] == '/');
}

// The subject file's row, unless the event's own look-up read it already.
bool readFileRow(Event& e) {
  if (e.rowRead) return true;
  if (sqlQuery("select b.name, f.name, f.perms, f.state, f.serverId from boxes b, files f where b.id = f.boxId and "
               "f.id = ? and b.id = ?",
               {e.subjectId, e.boxId}, 1, 1) != 0) {
    (void)sqlFinish();
    VLOG(LL_VERB, "Failed to get filename for file id");
    (void)holdRecord(rowHold("its file has no row here yet", e.boxName, "files", e.subjectNodeId, e.subjectNumber));
    return false;
  }
  e.rowBoxName = sqlText(0);
  e.rowName = sqlText(1);
  e.rowPerms = sqlInt64(2);
  e.fileState = sqlInt64(3);
  e.rowServerId = sqlInt64(4);
  (void)sqlFinish();
  return true;
}

FileSpot lookAtFile(const Event& e) {
  FileSpot spot;
  spot.folder = (e.rowPerms & FILE_PERM_FOLDER) != 0;
  struct stat st {};  // the look at the entry: st_mode 0 when it is not there
  // Through its folders held open, never through a link: what a link on the
  // way leads to (or finds missing) is not what the box has here.
  const int looked = e.rowName.empty() ? EINVAL : lookInBox(e.rowBoxName, e.rowName, &st);
  if (looked != EINVAL) spot.full = getSetting("boxRoot") + e.rowBoxName + "/" + e.rowName;
  spot.leadsOut = looked == ELOOP;
  bool exists = looked == 0 && st.st_mode != 0;
  spot.present = exists && (spot.folder ? S_ISDIR(st.st_mode) : !S_ISDIR(st.st_mode));
  int64_t size = !exists ? -1 : S_ISDIR(st.st_mode) ? -2 : static_cast<int64_t>(st.st_size);
  VLOG(LL_VERB, "size of:" + spot.full + " is:" + numText(size) + " fperms are: " + hexText(e.rowPerms) +
                    " present:" + (spot.present ? "1" : "0"));
  return spot;
}

// Waits while the download thread places this file or one below this
// folder, with no transaction of the pull open. false when the program is
// ending meanwhile, or when the record's step must be undone to wait.
bool waitForPlacement(const Event& e) {
  const std::string placing = e.rowBoxName + (e.rowName.empty() ? "" : "/" + e.rowName);
  if (!placingAtOrBelow(placing)) return true;
  return pauseOutsideTransaction([placing] {
    while (placingAtOrBelow(placing)) {
      VLOG(LL_VERB, "Waiting for download thread to ge done with " + placingPath());
      if (!waitSleepMs(PLACING_WAIT_MS)) return false;  // quitting: the next run pulls it again
    }
    return true;
  });
}

int64_t attributesEvent(Event& e, const Json& record, const FileSpot& spot) {
  const int64_t perms = e.rowPerms;
  const std::string shown = e.rowBoxName + "/" + e.rowName;
  int64_t given = 0;
  if (!isDecimal(e.detail2, &given) || !(given & PERM_EXEC_KNOWN))
    return leaveOut(e, record, "permission bits that no client sends");
  // A later change of the bits was made here already: this one is history only.
  if (laterChangeMade(e, {EVENT_ATTRIBUTES})) return historyOnly(e);
  // Only the executable bit travels: folder and trash bits stay the row's own.
  const int64_t newPerms = (perms & ~PERM_EXECUTABLE) | (given & PERM_EXECUTABLE) | PERM_EXEC_KNOWN;
  if (samePermClass(perms, newPerms) != 1) {
    // A file the user holds without an execute bit does not get one from
    // elsewhere: the user is told instead. The row says what the disk
    // holds (known, not executable), so that no folder pass posts the
    // difference back to every member.
    if (spot.present && !spot.folder && (newPerms & PERM_EXECUTABLE) && !pulledExecAllowed(spot.full)) {
      noticeExecNotSet(shown);
      (void)sqlExec("update files set perms = ? where id = ?",
                    {(perms & ~PERM_EXECUTABLE) | PERM_EXEC_KNOWN, e.subjectId});
      (void)storeEvent(e);
      return PULL_APPLIED;
    }
    if (spot.present) {
      const std::string text = blockedText(spot.full);
      errno = 0;
      if (setFilePerms(shown, newPerms) != 0) {
        const int err = errno != 0 ? errno : EPERM;
        if (recordFaultOf(e.rowBoxName, err) == RecordFault::Machine)
          return abortPull("Failed to set permissions. Aborting pull", text);
        VLOG(LL_WARN, "Failed to set permissions of " + spot.full + ": " + std::strerror(err));
        return holdRecord(diskHold(std::string("its permissions cannot be set here: ") + std::strerror(err), shown,
                                   e.rowName));
      }
      withdrawAlert(text);
    }
    (void)sqlExec("update files set perms = ? where id = ?", {newPerms, e.subjectId});
  }
  (void)storeEvent(e);
  return PULL_APPLIED;
}

int64_t unpublishedEvent(Event& e) {
  (void)sqlExec("update versions set state = state & ~ " + numText(VERSION_PUBLISHED) + " where fileId = ?",
                {e.subjectId});
  (void)sqlExec("update files set state = state & ~ " + numText(FILE_UNPUBLISH_REQUEST) + " where id = ?",
                {e.subjectId});
  (void)storeEvent(e);
  aevPush(AEV_MODIFIED, aevNewFileInfo(e.boxId, e.rowBoxName, e.rowName, e.rowPerms), "");
  return PULL_APPLIED;
}

int64_t purgedEvent(Event& e, const Json& record) {
  // The top folder's row carries every claim and post at the box's top
  // level: purged, nothing new there would ever be posted again.
  if (e.rowName.empty()) {
    VLOG(LL_WARN, "Refusing to purge top vantoro folder. Event ignored");
    return leaveOut(e, record, "purge of the top folder");
  }
  forgetOverlayOf(e.boxId, "f|" + numText(e.subjectNodeId) + "|" + numText(e.subjectNumber));
  forgetElsewhere(e.boxId, e.subjectId);
  (void)doPurge(e.subjectId);
  return PULL_APPLIED;
}

}  // namespace

std::string blockedText(const std::string& full) { return appTextFmt(TEXT_BLOCKED, {{"FILE", full}}); }

int64_t historyOnly(Event& e) {
  VLOG(LL_VERB, "A later change of the file was made already: event " + numText(e.nodeId) + "/" + numText(e.id) +
                    " goes into the history only");
  // A rename no member's client can make, as the records known now tell
  // (a hold judged it with fewer: the change that freed its path may have
  // come since), moved nothing for the members: kept, but no rename of the
  // box as they name it.
  if (e.type == EVENT_RENAMED && boxModel(e.boxId).renameNoClientMakes(e.subjectId, e.rowName, e.detail2, orderOf(e)))
    e.state |= EVENT_STATE_NO_CLIENT_MAKES;
  (void)storeEvent(e);
  return PULL_APPLIED;
}

bool otherLiveRowAt(int64_t boxId, const std::string& name, int64_t rowId) {
  const bool held = sqlQuery("select 1 from files where boxId = ? and name = ? and id != ? and 0 = perms & " +
                                 numText(FILE_PERM_DELETED) + " limit 1",
                             {boxId, name, rowId}, 1, 1) == 0;
  (void)sqlFinish();
  return held;
}

bool ownsEntryThere(const Event& e, const FileSpot& spot) {
  if (spot.folder || !otherLiveRowAt(e.boxId, e.rowName, e.subjectId)) return true;
  return (e.fileState & FILE_SUBSCRIBED) != 0 && localCopyIsPostedVersion(e.subjectId, spot.full);
}

int64_t fileEventAsHistory(Event& e) {
  if (e.type != EVENT_RENAMED) {
    (void)storeEvent(e);
    return PULL_APPLIED;
  }
  if (!readFileRow(e)) return PULL_HELD;
  return renameIntoHistory(e);
}

int64_t fileEvent(Event& e, const Json& record) {
  if (!readFileRow(e)) return PULL_HELD;
  // Without the box's folder (or the box root) nothing on disk can follow
  // the rows: the machine's stop, not the record's, and the pass comes again.
  if (diskFailureIsMachines(e.rowBoxName, 0))
    return abortPull("The folder of box " + e.rowBoxName + " is not there. Aborting pull");
  const FileSpot spot = lookAtFile(e);
  // A link on the file's way here is this computer's condition, as a
  // read-only folder is: what lies beyond it is not the box's, and a change
  // made in the rows alone would come back as the user's once the link
  // goes. A change of the disk waits for it to go.
  if (spot.leadsOut && (e.type == EVENT_DELETED || e.type == EVENT_RENAMED || e.type == EVENT_ATTRIBUTES)) {
    VLOG(LL_WARN, "Not changing " + spot.full + " for now: a link lies on its way");
    return holdRecord(diskHold(std::string("it cannot be changed here: ") + std::strerror(ELOOP),
                               e.rowBoxName + "/" + e.rowName, e.rowName));
  }
  if (!waitForPlacement(e)) return PULL_ABORT;
  switch (e.type) {
    case EVENT_DELETED:
      return deletedEvent(e, record, spot);
    case EVENT_RENAMED:
      return renamedEvent(e, record, spot);
    case EVENT_ATTRIBUTES:
      return attributesEvent(e, record, spot);
    case EVENT_UNPUBLISHED:
      return unpublishedEvent(e);
    case EVENT_SERVER_DELETED:
      return purgedEvent(e, record);
    default:
      return PULL_APPLIED;
  }
}

}  // namespace pulledevent

void fetchKeptApart(int64_t boxId, const std::string& boxName, int64_t leftRow, const std::string& name, bool folder) {
  if (name.empty() || (folder && !boxEntryAbsent(boxName, name))) return;
  // The bits are written into the text, not bound: a bound value in a term
  // on perms or state makes SQLite prepare the statement anew at every run
  // (such a term may match a partial index of the files), and this runs for
  // every pulled rename and deletion.
  static const std::string sql =
      "update files set state = state | " + numText(FILE_SUBSCRIBED) + " where boxId = ?1 and name = ?2 and id != ?3 "
      "and serverId > 0 and perms & " + numText(FILE_PERM_MASK_LIVE) + " = 0 and state & " + numText(FILE_SUBSCRIBED) +
      " = 0 and exists (select 1 from boxes b where b.id = ?1 and b.state & " + numText(BOX_LOCAL_COPIES) +
      " != 0) and (select count(*) from files o where o.boxId = ?1 and o.name = ?2 and o.perms & " +
      numText(FILE_PERM_MASK_LIVE) + " = 0 and o.id != ?3) = 1";
  (void)sqlExec(sql, {boxId, name, leftRow});
  if (sqlChanges() > 0) VLOG(LL_VERB, "The file kept apart as " + boxName + "/" + name + " has its name to itself now");
}
