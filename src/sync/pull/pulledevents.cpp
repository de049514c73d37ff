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
#include "sync/local/renameflight.h"
#include "sync/pull/filepurge.h"
#include "sync/pull/boxmodel.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/overlay.h"
#include "sync/pull/recordstep.h"
#include "sync/pull/placement.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/pulledevent.h"
#include "sync/pull/setaside.h"

namespace pulledevent {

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

int64_t leaveOut(const Event& e, const Json& record, const std::string& why) {
  int64_t node = recordNumberIn(record, "nodeId", 1, PULL_MAX_NODE);
  int64_t id = recordNumberIn(record, "id", 1, INT64_MAX);
  VLOG(LL_WARN, "Leaving out event " + recordField(record, "nodeId") + "/" + recordField(record, "id") + " of box " +
                    numText(e.boxId) + ": " + why);
  if (node <= 0 || id <= 0) return PULL_IGNORED;
  keepRefusedNumbers(e.boxId, "events", node, id, "");
  return PULL_REFUSED;
}

int64_t setAside(const Event& e, const Json& record, const std::string& shownPath, int err) {
  noticeLeftOut(shownPath, err);
  return leaveOut(e, record, "its change to " + shownPath + " cannot be made: " + std::strerror(err));
}

namespace {

// Whether the event's subject may be a folder, for the model's note of a
// rename: unless its row was read and is a file the provider numbered.
bool mayBeAFolder(const Event& e) {
  return !e.rowRead || (e.rowPerms & FILE_PERM_FOLDER) != 0 || e.rowServerId <= 0;
}

}  // namespace

int64_t storeEvent(const Event& e) {
  if (sqlExec("insert into events (microTime, boxId, nodeId, serverId, type, userId, subjectId, detail1, detail2, "
                "state) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {e.microTime, e.boxId, e.nodeId, e.id, e.type, e.userId, e.subjectId, e.detail1, e.detail2,
                 e.state}) != 0)
    return 0;
  const int64_t row = getLastInsertId();
  if (row != 0 && e.type == EVENT_RENAMED) boxModel(e.boxId).noteRename({e.microTime, e.nodeId, e.id}, mayBeAFolder(e));
  // Applied without its actor once the wait for the member's record was over:
  // who it was is kept, so that the event becomes that member's when the
  // record comes after all (until then it counts as by no member).
  if (row != 0 && e.userId == 0 && !e.email.empty() && heldWithoutActor())
    (void)sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)",
                  {EVENTS_WITHOUT_ACTOR, actorNotePrefix(e.boxId, e.email) + numText(row), e.email});
  return row;
}

bool laterChangeMade(const Event& e, std::initializer_list<int64_t> types) {
  // "+boxId" and "+serverId" keep SQLite on the index in the provider's
  // order per subject: the box's and the numbers' indexes would read far more.
  std::string in;
  for (const int64_t t : types) in += (in.empty() ? "" : ", ") + numText(t);
  const bool later = sqlQuery("select 1 from events where subjectId = ?2 and type in (" + in +
                                  ") and (microTime, nodeId, serverId) > (?3, ?4, ?5) and +boxId = ?1 and +serverId > 0 "
                                  "limit 1",
                              {e.boxId, e.subjectId, e.microTime, e.nodeId, e.id}, 1, 1) == 0;
  (void)sqlFinish();
  return later;
}

}  // namespace pulledevent

using namespace pulledevent;

namespace {

constexpr int64_t OWN_EVENT_WAIT_MS = 1000;

// While an event is kept as history only (pullEventAsHistory).
thread_local bool asHistoryOnly = false;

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

// What the pulling thread knows about a box's own events that the provider
// has not numbered yet (see keptBoxFact): no other connection can add one
// while the transaction lasts, and this process counts the ones it makes.
thread_local KeptBoxFact ownEventsSeen;

// false only when the box is known to have no own event waiting for its
// number: then no pulled event can be one of them, and the look for it per
// event is left out.
bool boxMayHaveOwnEvents(int64_t boxId) {
  // "+boxId" here and in confirmOwnEvent: the few unconfirmed events by
  // their numbers, not every event of the box by its id.
  return keptBoxFact(ownEventsSeen, boxId, ownEventsMade(),
                     "select exists (select 1 from events where (serverId = -1 or serverId = 0) and +boxId = ?)", {boxId});
}

// Why a pulled rename cannot be carried out ("" when it can).
std::string renameProblem(const std::string& from, const std::string& to) {
  for (const std::string* p : {&from, &to}) {
    if (p->empty()) return "not a valid path in the box";
    if (std::string why = pulledNameProblem(*p, true); !why.empty()) return why;
    if (isExcludedBoxPath(*p)) return "a name that is never synchronised";
  }
  if (from == to) return "the same path";
  if (to.compare(0, from.size() + 1, from + "/") == 0) return "a path inside itself";
  return "";
}


// --------------------------------------------------------- member events

int64_t memberRenamedEvent(const Event& e) {
  (void)sqlExec("update users set name = ? where id = ?", {e.detail2, e.subjectId});
  return PULL_APPLIED;
}

int64_t memberNotesEvent(const Event& e) {
  (void)sqlExec("update users set notes = ? where id = ?", {e.detail2, e.subjectId});
  return PULL_APPLIED;
}

// A member's role changes come from the nodes of those who made them, so an
// older one can come after a newer one was made here: the newer one stands.
bool laterRoleMade(const Event& e) {
  if (!laterChangeMade(e, {EVENT_MEMBER_ROLE, EVENT_MEMBER_REVOKED})) return false;
  VLOG(LL_VERB, "A later role change of " + e.subject + " was made already: event " + numText(e.nodeId) + "/" +
                    numText(e.id) + " goes into the history only");
  return true;
}

int64_t roleEvent(const Event& e, const Json& record) {
  int64_t role = 0;
  if (!isDecimal(e.detail2, &role)) return leaveOut(e, record, "a role id that is not a number");
  if (laterRoleMade(e)) return PULL_APPLIED;  // into the history only
  noticeOwnRoleLoss(e.boxId, e.subject, role);
  (void)sqlExec("update users set roleId = ? where id = ?", {role, e.subjectId});
  return PULL_APPLIED;
}

int64_t revokedEvent(const Event& e) {
  if (laterRoleMade(e)) return PULL_APPLIED;  // into the history only
  noticeOwnRoleLoss(e.boxId, e.subject, ROLE_REVOKED);
  (void)sqlExec("update users set roleId = " + numText(ROLE_REVOKED) + " where id = ?", {e.subjectId});
  return PULL_APPLIED;
}

int64_t activatedEvent(const Event& e) {
  (void)sqlExec("update users set state = state | " + numText(USER_ACTIVATED) + " where id = ?", {e.subjectId});
  return PULL_APPLIED;
}

int64_t memberEvent(const Event& e, const Json& record) {
  int64_t result = PULL_APPLIED;
  switch (e.type) {
    case EVENT_MEMBER_NAME:
      result = memberRenamedEvent(e);
      break;
    case EVENT_MEMBER_NOTES:
      result = memberNotesEvent(e);
      break;
    case EVENT_MEMBER_ROLE:
      result = roleEvent(e, record);
      break;
    case EVENT_MEMBER_REVOKED:
      result = revokedEvent(e);
      break;
    case EVENT_MEMBER_ACTIVATED:
      result = activatedEvent(e);
      break;
    default:
      break;
  }
  if (result != PULL_APPLIED) return result;
  (void)storeEvent(e);
  return PULL_APPLIED;
}

int64_t publishEvent(const Event& e) {
  if (sqlQuery("select v.fileId, b.name, f.name from boxes b, files f, versions v where b.id = f.boxId and f.id = "
               "v.fileId and v.id = ? and b.id = ?",
               {e.subjectId, e.boxId}, 1, 0) != 0) {
    (void)sqlFinish();
    VLOG(LL_VERB, "Failed to get file id for version");
    return holdRecord(
        rowHold("its version has no file here yet", e.boxName, "versions", e.subjectNodeId, e.subjectNumber));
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

// ------------------------------------------------------ the common steps

Event readEvent(int64_t boxId, const std::string& boxName, const Json& record) {
  Event e;
  e.boxId = boxId;
  e.boxName = boxName;
  e.nodeId = recordNumber(record, "nodeId");
  e.id = recordNumber(record, "id");
  e.microTime = recordNumber(record, "microTime");
  e.type = recordNumber(record, "type");
  e.email = Trim(recordField(record, "email"));
  e.subject = recordField(record, "subject");
  e.subjectNodeId = recordNumber(record, "subjectNodeId");
  e.detail1 = recordField(record, "detail1");
  e.detail2 = recordField(record, "detail2");
  e.cipher = recordField(record, "cipher");
  VLOG(LL_FLOW, "microTime:" + numText(e.microTime) + " type:" + numText(e.type) + " email:" + e.email +
                    " subjectNodeId:" + numText(e.subjectNodeId) + " subject:" + e.subject + " detail1:" + e.detail1 +
                    " detail2:" + e.detail2 + " nodeId:" + numText(e.nodeId) + " serverId:" + numText(e.id) +
                    " cipher:" + e.cipher);
  return e;
}

// Why the event is left out before anything is looked up ("" when it is not).
std::string screenEvent(Event& e, EventClass kind, const Json& record) {
  if (kind == EventClass::Unknown) {
    VLOG(LL_WARN, "Ignoring unknown event type.");
    return "unknown type " + numText(e.type);
  }
  if (recordNumberIn(record, "nodeId", 1, PULL_MAX_NODE) < 0 || recordNumberIn(record, "id", 1, INT64_MAX) < 0)
    return "no usable event numbers";
  if (kind == EventClass::Member) e.subject = Trim(e.subject);
  else e.subjectNumber = leadingNumber(e.subject);
  // Records the pull refused were never stored: their events have nothing to act on.
  if (isRefusedMember(e.boxId, e.email)) return "its actor was refused";
  if (kind == EventClass::File && isRefused(e.boxId, "files", e.subjectNodeId, e.subjectNumber)) {
    // Its record was given up while it waited for its folder or a row, and
    // is kept to be made once that comes: the change waits for the row too,
    // rather than being left out and taking the record with it (a folder
    // renamed after its record, which waited for a folder record late past
    // the bound, never came at all).
    if (overlayKeeps(e.boxId, "files", e.subjectNodeId, e.subjectNumber)) return "";
    forgetOverlayKey(e.boxId,
                     numText(e.boxId) + "|files|" + numText(e.subjectNodeId) + "|" + numText(e.subjectNumber));
    return "its file was refused";
  }
  if (kind == EventClass::Version && isRefused(e.boxId, "versions", e.subjectNodeId, e.subjectNumber))
    return "its version was refused";
  if (kind == EventClass::Member && isRefusedMember(e.boxId, e.subject)) return "its member was refused";
  return "";
}

// The actor and the subject, both of this box only: boxes of different
// providers share node and record numbers. false when the subject has no
// row, or the actor has none (unless a held event that waited long enough
// for it is applied without one: userId 0).
bool lookUpSubject(Event& e, EventClass kind) {
  const int64_t boxId = e.boxId;
  const std::string actor = "(select u.id from users u where u.boxId = ?1 and u.email = ?2)";
  int64_t rc = 99;
  if (kind == EventClass::File)
    // With what the change needs of the file's row, so that it is read once.
    rc = sqlQuery("select " + actor + ", f.id, f.state, (select b.name from boxes b where b.id = f.boxId), f.name, "
                  "f.perms from files f where f.boxId = ?1 and f.serverId = ?3 and f.nodeId = ?4",
                  {boxId, e.email, e.subjectNumber, e.subjectNodeId}, 1, 1);
  else if (kind == EventClass::Member)
    rc = sqlQuery("select " + actor + ", o.id, 0 from users o where o.email = ?3 and o.boxId = ?1",
                  {boxId, e.email, e.subject}, 1, 1);
  else
    rc = sqlQuery("select " + actor + ", v.id, 0 from versions v, files f where v.serverId = ?3 and v.nodeId = ?4 "
                  "and f.id = v.fileId and f.boxId = ?1",
                  {boxId, e.email, e.subjectNumber, e.subjectNodeId}, 1, 1);
  bool found = false;
  if (rc == 0) {
    sqlite3* db = threadBlock().db;
    const bool actorThere = !dbColumnIsNull(db, 0);
    found = actorThere || heldWithoutActor();
    e.userId = actorThere ? sqlInt64(0) : 0;
    e.subjectId = sqlInt64(1);
    e.fileState = sqlInt64(2);
    // A box row that went leaves the look-up to the change itself (which holds the record).
    if (found && kind == EventClass::File && !dbColumnIsNull(db, 3)) {
      e.rowRead = true;
      e.rowBoxName = sqlText(3);
      e.rowName = sqlText(4);
      e.rowPerms = sqlInt64(5);
      e.rowServerId = e.subjectNumber;  // the row was found by it
    }
  }
  (void)sqlFinish();
  return found;
}

std::string decryptDetails(Event& e, const std::string& boxKey);

// A rename whose new path lies below a file of the box, as the box had it at
// the rename's place: no member's client makes it, whether or not its entry
// has come. While it waits for its entry it is no rule of the model, or a
// record of that entry would be put where no member has it.
bool renamesIntoAFile(const Event& e, const std::string& boxKey) {
  if (e.type != EVENT_RENAMED) return false;
  Event plain = e;
  if (!decryptDetails(plain, boxKey).empty()) return false;
  return boxModel(e.boxId).entryAt(BoxModel::parentOf(plain.detail2), {e.microTime, e.nodeId, e.id}).aFile();
}

// The event's actor or subject has no row here.
int64_t noSubject(Event& e, EventClass kind, const Json& record, const std::string& boxKey) {
  if (e.type == EVENT_SERVER_DELETED) {
    VLOG(LL_VERB, "Ignoring file purge of non existent file");
    (void)sqlExec("insert into events (microTime, boxId, nodeId, serverId, type, userId, subjectId) values (?, ?, "
                  "?, ?, ?, 0, 0)",
                  {e.microTime, e.boxId, e.nodeId, e.id, e.type});
    return PULL_APPLIED;
  }
  // The file went for good (purged): its later events have nothing to act on.
  if (kind == EventClass::File && fileRecordPassed(e.boxId, e.subjectNodeId, e.subjectNumber))
    return leaveOut(e, record, "its file is gone");
  // Still to come (a node that lags): the event waits for the row it lacks,
  // its subject's first (an actor that never comes is waited for only a while).
  VLOG(LL_VERB, "Failed to get local file or user id: waiting for it");
  HoldNote note;
  const std::string subject = kind == EventClass::Member ? "u|" + e.subject
                                                         : (kind == EventClass::File ? "f|" : "v|") +
                                                               numText(e.subjectNodeId) + "|" + numText(e.subjectNumber);
  bool subjectThere = false;
  if (kind == EventClass::Member) {
    subjectThere = sqlQuery("select 1 from users where boxId = ? and email = ?", {e.boxId, e.subject}, 1, 1) == 0;
    (void)sqlFinish();
  } else {
    note.path = subjectPath(e.boxId, subject);
    subjectThere = !note.path.empty() ||
                   (kind == EventClass::File && sqlQuery("select 1 from files where boxId = ? and nodeId = ? and "
                                                         "serverId = ?",
                                                         {e.boxId, e.subjectNodeId, e.subjectNumber}, 1, 1) == 0);
    if (kind == EventClass::File) (void)sqlFinish();
  }
  // A file whose own record is held is shown by the path that record names.
  const std::string shownPath = !note.path.empty() || kind != EventClass::File
                                    ? note.path
                                    : heldEntryPath(e.boxId, e.subjectNodeId, e.subjectNumber);
  note.shown = kind == EventClass::Member ? e.boxName + " (" + e.subject + ")"
               : shownPath.empty()        ? e.boxName
                                          : e.boxName + "/" + shownPath;
  if (!subjectThere && kind == EventClass::Member) {
    note.why = "the member it is about has not come yet";
    note.waitTable = "users";
    note.waitEmail = e.subject;
  } else if (!subjectThere) {
    note.why = kind == EventClass::File ? "its file has not come yet" : "its version has not come yet";
    note.waitTable = kind == EventClass::File ? "files" : "versions";
    note.waitNode = e.subjectNodeId;
    note.waitId = e.subjectNumber;
    note.noClientMakes = kind == EventClass::File && renamesIntoAFile(e, boxKey);
  } else {
    note.why = "the member who made it has not come yet";
    note.waitTable = "users";
    note.waitEmail = e.email;
    note.actorOnly = true;
  }
  return holdRecord(note);
}

// Decrypts the details of the types that carry them encrypted. Why the
// event is left out ("" when it is not).
std::string decryptDetails(Event& e, const std::string& boxKey) {
  if (!(e.type & EVENT_ENCRYPTED_DETAILS)) return "";
  const size_t bar = e.cipher.find('|');
  const std::string algorithm = e.cipher.substr(0, bar);
  std::string iv = bar == std::string::npos ? "" : e.cipher.substr(bar + 1);
  iv = iv.substr(0, iv.find('|'));
  int64_t error1 = 0, error2 = 0;
  e.detail1 = DecryptString(algorithm, e.detail1, boxKey, &error1, iv);
  e.detail2 = DecryptString(algorithm, e.detail2, boxKey, &error2, iv);
  VLOG(LL_FLOW, "detail1:" + e.detail1 + " detail2:" + e.detail2);
  if (e.type != EVENT_RENAMED) return "";
  // A rename acts on the disk: its details must be exactly what a member sent.
  if (!isValidCipherRecipe(e.cipher) || error1 != 0 || error2 != 0) return "rename details that do not decrypt";
  std::string problem = renameProblem(e.detail1, e.detail2);
  return problem.empty() ? "" : "rename " + problem;
}

enum class Own { Yes, No, Quitting };

// One of this client's own events that the provider has not confirmed yet?
// Then it is confirmed and nothing else is done: the change was made here already.
Own confirmOwnEvent(Event& e) {
  const bool compareDetails = (e.type & EVENT_MASK_NO_DETAILS) == 0;
  std::string ownSql = "select id, serverId from events where (serverId = -1 or serverId = 0) and +boxId = ? and type = "
                       "? and userId = ? and +subjectId = ?";
  SqlArgs ownArgs{e.boxId, e.type, e.userId, e.subjectId};
  if (compareDetails) {
    ownSql += " and detail1 = ? and detail2 = ?";
    ownArgs.emplace_back(e.detail1);
    ownArgs.emplace_back(e.detail2);
  }
  ownSql += " order by id limit 1";
  int64_t ownId = 0;
  int64_t found = 9;
  // In a step that runs again after the pause, the pause was made.
  for (bool waited = stepRunsAgain();; waited = true) {
    found = 9;
    if (!boxMayHaveOwnEvents(e.boxId)) break;
    if (sqlQuery(ownSql, ownArgs, 1, 0) == 0) {
      ownId = sqlInt64(0);
      found = sqlInt64(1);
    }
    (void)sqlFinish();
    if (found != 0 || waited) break;
    // The push thread may be posting this very event and not have marked it yet.
    VLOG(LL_VERB, "waiting for potential race condition to end");
    e.rowRead = false;  // other threads may change the row during the pause
    if (!pauseOutsideTransaction([] { return waitSleepMs(OWN_EVENT_WAIT_MS); })) return Own::Quitting;
  }
  if (found != -1 && found != 0) return Own::No;
  if (e.type == EVENT_SERVER_DELETED) (void)doPurge(e.subjectId);
  (void)sqlExec("update events set nodeId = ?, serverId = ?, microTime = ? where id = ?",
                {e.nodeId, e.id, e.microTime, ownId}, 1);
  if (e.type == EVENT_RENAMED) boxModel(e.boxId).noteRename({e.microTime, e.nodeId, e.id}, mayBeAFolder(e));
  return Own::Yes;
}

// How long the pull waits for a folder pass to write the rows of a name
// change it sent: the rows follow the provider's answer at once, unless the
// pass's thread is held up.
constexpr int64_t OWN_RENAME_WAIT_MS = 30000;

// A name change this computer's folder pass sent and has not yet written to
// its rows: until it has, the row keeps the old name while the disk has the
// entry at the new one, and the record would take that entry for one of the
// user's in its way. The record goes on once the rows are written (it then
// finds its entry where it puts it), or after the bound. false while the
// pause is still to be made.
bool ownRenameLanded(Event& e) {
  if (e.type != EVENT_RENAMED || stepRunsAgain() || !renameInFlight(e.boxId, e.subjectId, e.detail1, e.detail2))
    return true;
  VLOG(LL_VERB, "waiting for the rows of the rename this computer posted: " + e.detail1 + " to " + e.detail2);
  e.rowRead = false;  // the posting writes the row during the pause
  // Inside a step the pause is made once the step is undone: it keeps copies.
  return pauseOutsideTransaction([box = e.boxId, row = e.subjectId, from = e.detail1, to = e.detail2] {
    if (!waitRenameLanded(box, row, from, to, OWN_RENAME_WAIT_MS) && !appState.quitFlag)
      VLOG(LL_WARN, "The rows of the rename to " + to + " are not written yet; applying its record");
    return !appState.quitFlag;
  });
}

// A duplicate row stands for the older live row of the same name. false
// when there is none.
bool redirectDuplicate(Event& e) {
  int64_t older = 0;
  if (sqlQuery("select f.id from files f join files e on f.name = e.name and f.boxId = e.boxId where f.id < e.id "
               "and e.serverId = ? and e.nodeId = ? and e.boxId = ? and 0 = f.perms & " +
                   numText(FILE_PERM_DELETED),
               {e.subjectNumber, e.subjectNodeId, e.boxId}, 1, 0) == 0)
    older = sqlInt64(0);
  (void)sqlFinish();
  if (older == 0) return false;
  e.subjectId = older;
  e.rowRead = false;
  return true;
}

}  // namespace

int64_t pullEventAsHistory(int64_t boxId, const std::string& boxName, const std::string& boxKey, const Json& record) {
  asHistoryOnly = true;
  const int64_t result = pullEvent(boxId, boxName, boxKey, record);
  asHistoryOnly = false;
  return result;
}

int64_t pullEvent(int64_t boxId, const std::string& boxName, const std::string& boxKey, const Json& record) {
  Event e = readEvent(boxId, boxName, record);
  const EventClass kind = classOf(e.type);
  if (std::string why = screenEvent(e, kind, record); !why.empty()) return leaveOut(e, record, why);
  if (!lookUpSubject(e, kind)) return noSubject(e, kind, record, boxKey);
  if (std::string why = decryptDetails(e, boxKey); !why.empty()) return leaveOut(e, record, why);
  switch (confirmOwnEvent(e)) {
    case Own::Yes:
      return PULL_APPLIED;
    case Own::Quitting:
      return PULL_ABORT;
    case Own::No:
      break;
  }
  if (!ownRenameLanded(e)) return PULL_ABORT;
  if (kind == EventClass::File && (e.fileState & FILE_DUPLICATE) && !redirectDuplicate(e))
    return leaveOut(e, record, "a duplicate without a live row of its name");
  if (asHistoryOnly) {
    if (kind == EventClass::File) return fileEventAsHistory(e);
    (void)storeEvent(e);
    return PULL_APPLIED;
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
