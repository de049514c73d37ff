/*
 * Sends locally made rows to the provider: boxes, invited members, events, unpublish requests and
 * publish requests, in that order. A worker thread repeats the pass about once a minute, or sooner
 * when pushNow is set. A step that returns 0 ends the pass, because later rows depend on ids from
 * earlier ones; 1 lets the next step run. In users and events, serverId 0 means not sent and -1
 * means sent, so a row is not picked twice. Steps read and write through the connection in the
 * thread's block, and collect in its pushList the uids of boxes they posted to, which are pulled
 * once the pass is over.
 */
#include "sync/local/tPush.h"
#include "core/strings.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "box/publish.h"
#include "box/user.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/redact.h"
#include "core/threadblock.h"
#include "core/wait.h"
#include "protocol/proto.h"
#include "protocol/tWs.h"
#include "store/boxcreds.h"
#include "store/boxuid.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/local/ulrequest.h"
#include "sync/workers.h"

namespace {

constexpr int64_t PUSH_PERIOD_MS = 60000;
constexpr int64_t TEXT_INVITE_FAILED = 259;
constexpr int64_t PROTO_BAD_JSON = 59;

// What the provider answered for a box that it made but whose identity could
// not be written here. Sending "createBox" again would make a second box at
// the provider, so the next pass stores this answer instead. Kept for the run
// only: a crash in that window is not covered.
struct KeptBox {
  // Not 0 in a stored entry, since an answer without a server id is never kept.
  int64_t serverId = 0;
  int64_t microTime = 0;
  std::string objectName;
};
// Guards keptBoxes. It is not held during the request to the provider, so a slow network does not
// block pushForgetKeptBoxes.
std::mutex keptMutex;
// Keyed by the local row id of the box, as the server id is what could not be written.
std::map<int64_t, KeptBox> keptBoxes;

// Skipping deleted boxes and boxes with broken credentials keeps one such box
// from holding back every later row in each pass.
std::string boxUsable(const char* alias) {
  // With alias "b" this yields "b.state & N = 0" and relies on & binding tighter than =. The alias
  // must be the one the calling query gives to boxes.
  return std::string(alias) + ".state & " + numText(BOX_MASK_WORKER_SKIP) + " = 0";
}

}  // namespace

// After this call a box row that still has serverId 0 is sent as a new box, even if the provider
// answered for it before.
void pushForgetKeptBoxes() {
  std::lock_guard<std::mutex> lock(keptMutex);
  keptBoxes.clear();
}

// Handles at most one box per call: it posts the box, or takes the kept answer, and then writes
// the identity into the row. Returns 1 when the pass may go on and 0 when it must stop.
int64_t pushBoxes() {
  // Without a valid password the 0 ends the whole pass, so members and events wait as well.
  if (!appState.passwordValid.load()) return 0;
  if (sqlQuery("select id, name, description, boxKey, accessCode from boxes where serverId = 0 and state & " +
               numText(BOX_DELETED) + " = 0 limit 1") != 0) {
    (void)sqlFinish();
    VLOG(LL_VERB, "no more boxes to post, returning");
    return 1;
  }
  const int64_t id = sqlInt64(0);
  const std::string name = sqlText(1);
  const std::string description = sqlText(2);
  const std::string boxKey = sqlText(3);
  const std::string accessCode = sqlText(4);
  (void)sqlFinish();
  // The secrets only by length and fingerprint.
  VLOG(LL_FLOW, "id:" + numText(id) + " boxName:" + name + " desc:" + description +
                    " accessCode:" + redactSecret(accessCode) + " boxKey:" + redactSecret(boxKey));

  KeptBox answer;
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(keptMutex);
    if (auto it = keptBoxes.find(id); it != keptBoxes.end()) {
      answer = it->second;
      kept = true;
    }
  }
  if (kept) {
    VLOG(LL_INFO, "storing the identity the provider gave box " + numText(id) + " in an earlier pass");
  } else {
    int64_t error = 0;
    answer.objectName = postNewBox(name, description, accessCode, boxKey, answer.serverId, answer.microTime, error);
    // The provider refuses the box itself here, so a retry would not help. The row is dropped, and
    // 1 lets the other steps run.
    if (error == PROTO_NO_OWN_BOXES || error == PROTO_NOT_SUPPORTED) {
      (void)sqlExec("delete from boxes where serverId = 0 and id = " + numText(id));
      return 1;
    }
  }
  if (answer.serverId == 0) {
    VLOG(LL_VERB, "no serverId, it seems there's no network connection, returning");
    return 0;
  }
  // The uid is derived from the provider's id, so it cannot be made before the answer is in. An
  // empty uid counts as a failed write, and the answer is then kept like any other.
  const std::string uid = makeBoxUid(answer.serverId, "", BOX_UID_ZBASE32);
  const int64_t rc = uid.empty() ? RC_FAILURE
                                 : sqlExec("update boxes set serverId = ?, microTime = ?, uid = ?, objectName = ? "
                                           "where id = ? and serverId = 0",
                                           {answer.serverId, answer.microTime, uid, answer.objectName, id});
  std::lock_guard<std::mutex> lock(keptMutex);
  // Covers a failed update and an empty uid alike. The next pass finds the entry under this id and
  // skips the request.
  if (rc != 0) {
    VLOG(LL_CRIT, "there was an error updating");
    keptBoxes[id] = answer;
    return 0;
  }
  // Only a written identity ends the need for the kept answer; erasing an id that was never kept
  // does nothing.
  keptBoxes.erase(id);
  return 1;
}

// Posts invitations in id order until none is left. A member qualifies when its box has a server
// id and the box's own member (o, matched by the box's email) holds a role with write permission.
int64_t pushUsers() {
  for (;;) {
    if (sqlQuery("select u.boxId, u.roleId, u.email, u.name, u.notes, u.id from users u, boxes b, users o, roles r "
                 "where b.serverId > 0 and " + boxUsable("b") +
                 " and b.id = o.boxId and b.email = o.email and o.roleId = r.id and r.perms & " + numText(PERM_WRITE) +
                 " != 0 and b.id = u.boxId and u.serverId = 0 order by u.id limit 1") != 0) {
      (void)sqlFinish();
      VLOG(LL_VERB, "no more users to post, returning");
      return 1;
    }
    const int64_t boxId = sqlInt64(0);
    const int64_t roleId = sqlInt64(1);
    const std::string email = sqlText(2);
    const std::string name = sqlText(3);
    const std::string packed = sqlText(4);
    const int64_t memberId = sqlInt64(5);
    (void)sqlFinish();
    userNoteParts parts;
    (void)unpackUserNotes(packed, parts);
    VLOG(LL_FLOW, "id:" + numText(memberId) + " boxId:" + numText(boxId) + " email:" + email + " roleId:" + numText(roleId) +
                      " name:" + name + " notes:" + parts.notes + " subject:" + parts.subject +
                      " body:" + parts.body);
    BoxCredentials creds;
    creds.boxId = boxId;
    if (loadUsableBoxCredentials(creds) != 0) return 0;
    const int64_t rc = postNewUser(creds, 0, roleId, email, name, parts.notes, parts.subject, parts.body);
    if (rc == 0) {
      // Noted before the row is marked, so that the box is pulled even if the update below fails.
      threadBlock().pushList.push_back(creds.uid);
      // From 0 to -1: the member leaves this query, but pushEvents still treats it as not ready,
      // because it needs a serverId above 0.
      if (sqlExec("update users set serverId = -1 where id= " + numText(memberId) + " and serverId = 0") != 0) {
        VLOG(LL_CRIT, "there was an error updating");
        // Going on would select the same member again and send the invitation twice in a row.
        return 0;
      }
      continue;
    }
    // This member has the lowest id among those waiting, so leaving it in place would put it first
    // in the next pass too. It is removed, the user is told, and the members after it wait for the
    // next pass.
    if (rc == PROTO_BAD_JSON) {
      VLOG(LL_CRIT, "post failed with protocol error trying to invite" + email);
      (void)sqlExec("delete from users where id= " + numText(memberId) + " and serverId = 0");
      (void)aevPush(AEV_ERROR, rc, appTextFmt(TEXT_INVITE_FAILED, {{"EMAIL", email}}));
      return 1;
    }
    VLOG(LL_CRIT, "post failed, no network?");
    return 0;
  }
}

// Posts events in id order, and one that is not ready holds back those after it. The event's
// author must have a server id and write permission, otherwise the event is not selected at all.
int64_t pushEvents() {
  for (;;) {
    if (sqlQuery("select e.id, e.boxId, e.type, f.nodeId, f.serverId, o.nodeId, o.serverId, b.uid, e.detail1, "
                 "e.detail2, f.id is null, o.id is null from events e left join files f on e.subjectId = f.id "
                 "left join users o on e.subjectId = o.id join users u on e.userId = u.id join roles r on "
                 "u.roleId = r.id join boxes b on e.boxId = b.id where u.serverId > 0 and r.perms & " +
                 numText(PERM_WRITE) + " != 0 and " + boxUsable("b") +
                 " and e.serverId = 0 order by e.id limit 1") != 0) {
      (void)sqlFinish();
      VLOG(LL_VERB, "no more events to post, returning");
      return 1;
    }
    const int64_t eventId = sqlInt64(0);
    const int64_t boxId = sqlInt64(1);
    const int64_t type = sqlInt64(2);
    // subjectId points to a member or a file depending on the type. The query joins both tables,
    // and this flag picks which columns count; a row found by chance in the other table is
    // ignored.
    const bool member = (type & EVENT_MASK_MEMBER) != 0;
    const int64_t nodeId = member ? sqlInt64(5) : sqlInt64(3);
    const int64_t serverId = member ? sqlInt64(6) : sqlInt64(4);
    const bool missing = member ? sqlInt64(11) != 0 : sqlInt64(10) != 0;
    const std::string uid = sqlText(7);
    const std::string detail1 = sqlText(8);
    const std::string detail2 = sqlText(9);
    (void)sqlFinish();
    if (missing) {
      VLOG(LL_WARN, "removing event with missing subject record");
      // A delete that did not happen would select the same event again.
      if (sqlExec("delete from events where id = " + numText(eventId)) != 0) return 0;
      continue;
    }
    // An example is an event about a member invited earlier in this pass: its serverId is -1, so a
    // pull is requested and the event waits for a later pass.
    if (serverId <= 0 || nodeId <= 0) {
      VLOG(LL_VERB, "event not ready to post, returning");
      (void)pullRequest(uid);
      return 0;
    }
    VLOG(LL_FLOW, "id:" + numText(eventId) + " boxId:" + numText(boxId) + " typeId:0x" + hexText(type) + " nodeId:" +
                      numText(nodeId) + " sServerId:" + numText(serverId) + " detail1:" + detail1 + " detail2:" + detail2);
    BoxCredentials creds;
    creds.boxId = boxId;
    if (loadUsableBoxCredentials(creds) != 0) return 0;
    // The provider cannot take an event of a box or a member it does not know
    // yet; the pull that confirms them lets a later pass post it.
    if (creds.serverId <= 0 || creds.userServerId <= 0) {
      VLOG(LL_WARN, "box " + numText(boxId) + " or its own member has no server id yet, returning");
      return 0;
    }
    if (postNewEvent(creds, type, nodeId, serverId, detail1, detail2) != 0) {
      VLOG(LL_WARN, "post failed");
      return 0;
    }
    threadBlock().pushList.push_back(creds.uid);
    if (sqlExec("update events set serverId = -1 where id= " + numText(eventId) + " and serverId = 0") != 0) {
      VLOG(LL_CRIT, "there was an error updating");
      return 0;
    }
  }
}

int64_t pushUnpublishRequests() {
  struct Row {
    int64_t fileId, boxId, nodeId, serverId;
    std::string name;
  };
  // The rows are collected first so that the query is finished before the loop sends requests and
  // updates the same table.
  std::vector<Row> rows;
  if (sqlQuery("select f.id, f.boxId, f.nodeId, f.serverId, f.name from files f where f.state & " +
               numText(FILE_UNPUBLISH_REQUEST) + " != 0") == 0) {
    do {
      rows.push_back({sqlInt64(0), sqlInt64(1), sqlInt64(2), sqlInt64(3), sqlText(4)});
      const Row& r = rows.back();
      VLOG(LL_FLOW, "fileId:" + numText(r.fileId) + " boxId:" + numText(r.boxId) + " fName:" + r.name +
                        " nodeId:" + numText(r.nodeId) + " serverId:" + numText(r.serverId));
    } while (sqlNext());
  }
  (void)sqlFinish();
  for (const Row& r : rows) {
    BoxCredentials creds;
    creds.boxId = r.boxId;
    if (loadUsableBoxCredentials(creds) != 0) return 0;
    if (postNewEvent(creds, EVENT_UNPUBLISHED, r.nodeId, r.serverId, "", "") != 0) {
      VLOG(LL_VERB, "post failed");
      return 0;
    }
    // The flag is cleared only after the post succeeded, so a failed post leaves the request for a
    // later pass.
    threadBlock().pushList.push_back(creds.uid);
    (void)sqlExec("update files set state = state & ~ " + numText(FILE_UNPUBLISH_REQUEST) + " where id = " +
                  numText(r.fileId));
    (void)aevPush(AEV_MODIFIED, aevNewFileInfo(r.boxId, creds.name, r.name, 0), "");
  }
  return 1;
}

// Hands versions to the upload queue one by one. The publish request flag stays set; the handed
// flag is what takes a version out of this query.
int64_t pushPublishRequests() {
  for (;;) {
    if (sqlQuery("select f.boxId, f.name, v.objectName, v.id, v.fileId, v.nodeId, v.serverId, b.name from boxes b, "
                 "files f, versions v where f.id = v.fileId and b.id = f.boxId and " + boxUsable("b") +
                 " and v.serverId > 0 and v.state & " + numText(VERSION_PUBLISH_REQUEST) + " != 0 and v.state & " +
                 numText(VERSION_PUBLISH_HANDED) + " = 0 limit 1") != 0) {
      (void)sqlFinish();
      VLOG(LL_VERB, "no more publish requests to queue, returning");
      return 1;
    }
    const int64_t boxId = sqlInt64(0);
    const std::string fileName = sqlText(1);
    const std::string objectName = sqlText(2);
    const int64_t versionId = sqlInt64(3);
    const int64_t fileId = sqlInt64(4);
    const int64_t nodeId = sqlInt64(5);
    const int64_t serverId = sqlInt64(6);
    const std::string boxName = sqlText(7);
    (void)sqlFinish();
    const size_t slash = fileName.rfind('/');
    // For "docs/a.txt" the link is the SHA-1 of "docs/a.txt" followed by "/a.txt". Hashing the
    // whole path keeps files of the same name in different folders apart.
    const std::string link = sha1Hex(fileName) + "/" + (slash == std::string::npos ? fileName : fileName.substr(slash + 1));
    VLOG(LL_FLOW, "versionId:" + numText(versionId) + " boxId:" + numText(boxId) + " fName:" + fileName + " name:" + link +
                      " objectName:" + objectName + " fileId:" + numText(fileId) + " nodeId:" + numText(nodeId) +
                      " serverId:" + numText(serverId));
    // A refused request (the queue closed at shutdown) leaves the version unmarked.
    if (ulPush(boxId, boxName, link, fileId, objectName, nodeId, serverId) != 0) return 0;
    // Unmarked, the same version would be selected again at once.
    if (sqlExec("update versions set state = state | " + numText(VERSION_PUBLISH_HANDED) + " where id = " +
                numText(versionId)) != 0)
      return 0;
    (void)aevPush(AEV_MODIFIED, aevNewFileInfo(boxId, boxName, fileName, 0), "");
  }
}

// The order matters: a member needs its box's server id, and an event needs those of its box,
// author and subject. The last step's result is not needed, as nothing follows it.
int64_t pushPass() {
  if (pushBoxes() == 0) return 0;
  if (pushUsers() == 0) return 0;
  if (pushEvents() == 0) return 0;
  if (pushUnpublishRequests() == 0) return 0;
  (void)pushPublishRequests();
  return 0;
}

void pushThread(AppState* state) {
  setThreadName("tPush");
  ThreadBlock& tb = threadBlock();
  // Without a connection every step finds nothing to send.
  (void)openDb(tb.db, "");
  char handle[32];
  std::snprintf(handle, sizeof handle, "%p", static_cast<void*>(tb.db));
  VLOG(LL_VERB, std::string("Opened db with handle: ") + handle);
  while (!state->quitFlag.load()) {
    // The period counts from the start of a pass.
    const int64_t nextPass = timerMs() + PUSH_PERIOD_MS;
    (void)pushPass();
    // A request made during the pass was served by it as far as its later
    // steps still found the new rows.
    state->pushNow.store(false);
    // Runs whatever the pass returned, so boxes posted to before an early stop are pulled too. A
    // box with several posts is listed several times.
    for (const std::string& uid : tb.pushList) (void)pullRequest(uid);
    tb.pushList.clear();
    // Negative when the pass outlasted its period: after 70 s it is -10000, the wait below is
    // skipped and the next pass starts at once.
    VLOG(LL_VERB, "Waiting " + std::to_string(nextPass - timerMs()) + " ms for next run");
    WaitOn on;
    // The waker and the quit flag end the wait early. The loop around the wait checks the
    // conditions again, so a wake-up without a cause does not start a pass.
    on.waker = &state->pushNow.waker();
    on.quit = &state->quitFlag;
    while (!state->quitFlag.load() && !state->pushNow.load() && timerMs() < nextPass) (void)waitUntil(on, nextPass);
  }
  (void)closeDb(tb.db);
  tb.db = nullptr;
  VLOG(LL_VERB, "Closed db handle");
}
