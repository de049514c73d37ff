#include "sync/pull/pullpass.h"
#include "core/strings.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/crashpoint.h"
#include "core/json.h"
#include "core/lang.h"
#include "core/log.h"
#include "protocol/boxrequest.h"
#include "protocol/proto.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/versionorder.h"
#include "sync/local/postversion.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/converge.h"
#include "sync/pull/filepurge.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/overlay.h"
#include "sync/pull/recordstep.h"
#include "sync/pull/pulledevents.h"
#include "sync/pull/pulledform.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/setaside.h"

namespace {

constexpr int64_t TEXT_CONFLICT = 107;
constexpr int64_t TEXT_ONLINE = 153;
constexpr int64_t TEXT_OFFLINE = 154;
constexpr int64_t TEXT_SYNC_DATA = 162;
constexpr int64_t TEXT_ERROR_SUFFIX = 163;
constexpr int64_t TEXT_MAINTENANCE = 182;
constexpr int64_t CODE_MAINTENANCE = 53;
constexpr int64_t VERSION_CONFLICT_SEEN = VERSION_CONFLICT_REPORTED;

std::atomic<int64_t> replyMicros{0};
std::atomic<int64_t> applyMicros{0};
std::atomic<int64_t> recordsHandled{0};

// The known-highest lists of one box while its rows are read.
struct KnownHighest {
  std::vector<int64_t> lists[4];  // users, files, versions, events
  bool seen[4] = {false, false, false, false};
};

struct PullJob {
  int64_t boxId = 0;
  std::string boxKey;
  std::string boxName;
  std::string providerUrl;
  int64_t state = 0;
  std::string postData;
  int64_t serverId = 0;
  std::string email;
  std::string accessCode;
  int64_t microTime = 0;
  KnownHighest known;
  // The lists the request named (entry n-1 for node n), raised by each record
  // the replies bring: a record at or below them is one the box has already
  // (a reply that came twice, a record sent again in the same reply).
  std::vector<int64_t> asked[4];
};

const char* const kindNames[4] = {"users", "files", "versions", "events"};

std::string withOneSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/";
}

// The highest number the store holds per kind and node, for each box of the
// account that pulls: a few index seeks per node (the nodes, a handful, found
// by a skip over an index that leads with them), whatever the size of the box. Rows of one box come
// together, kinds in order, then nodes downwards; kind 9 is a stub row that
// makes a box with no records at all still ask.
const std::string& highestSql() {
  static const std::string sql =
      "with recursive here(id, providerUrl, serverId, name, boxKey, accessCode, state, email, microTime) as (select "
      "b.id, b.providerUrl, b.serverId, b.name, b.boxKey, b.accessCode, b.state, b.email, b.microTime from boxes b "
      "where b.serverId != 0 and 0 = b.state & " + numText(BOX_DELETED) + " and b.uid = ?1), "
      "fileNodes(node) as (select (select min(nodeId) from files where nodeId != 0) union all select (select "
      "min(nodeId) from files where nodeId > fileNodes.node and nodeId != 0) from fileNodes where node is not null), "
      "eventNodes(boxId, node) as (select id, (select min(nodeId) from events where boxId = here.id and nodeId != 0) "
      "from here union all select boxId, (select min(nodeId) from events where boxId = eventNodes.boxId and nodeId > "
      "eventNodes.node and nodeId != 0) from eventNodes where node is not null), "
      "versionNodes(node) as (select (select min(nodeId) from versions where nodeId != 0) union all select (select "
      "min(nodeId) from versions where nodeId > versionNodes.node and nodeId != 0) from versionNodes where node is not "
      "null) "
      "select b.*, 3, u.nodeId, max(u.serverId) from here b join users u on u.boxId = b.id where u.nodeId != 0 group "
      "by b.id, u.nodeId "
      "union all select * from (select b.*, 4, n.node, (select max(serverId) from files where nodeId = n.node and "
      "boxId = b.id) as top from fileNodes n, here b where n.node is not null) where top is not null "
      "union all select * from (select b.*, 5, n.node, (select v.serverId from versions v where v.nodeId = n.node and "
      "exists (select 1 from files f where f.id = v.fileId and f.boxId = b.id and 0 = f.perms & " +
      numText(FILE_PERM_FOLDER) + ") order by v.serverId desc limit 1) as top from versionNodes n, here b where "
      "n.node is not null) where top is not null "
      "union all select b.*, 6, n.node, (select max(serverId) from events where boxId = n.boxId and nodeId = n.node) "
      "from eventNodes n join here b on b.id = n.boxId where n.node is not null "
      "union all select b.*, 9, 1, 0 from here b "
      "order by 1, 10, 11 desc";
  return sql;
}

// A text of decimal digits with a value other than 0 (and within 64 bits).
bool isBoxTime(const std::string& text, int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value != 0;
}

// What a record of an entry changed out of order is compared at the pass's
// end with where the box names it: one applied `late` (tried again from the
// held list or the overlay) or after a later one, and one held that comes
// after a later one was applied (what that later one placed may stand where
// this one's change and those after it name something else).
void noteOutOfOrder(PullJob& job, const std::string& table, const Json& record, bool applied, bool late) {
  if (table != "files" && table != "events") return;
  const std::string subject = recordSubject(table, record);
  if (!subject.starts_with("f|")) return;
  const ProviderOrder at{recordNumber(record, "microTime"), recordNumber(record, "nodeId"), recordNumber(record, "id")};
  if (!late && !(applied ? appliedOutOfOrder(job.boxId, at) : comesOutOfOrder(job.boxId, at))) return;
  std::vector<std::string> paths;
  std::string from, to;
  if (table == "events" && recordNumber(record, "type") == EVENT_RENAMED &&
      decryptRenameDetails(record, job.boxKey, from, to))
    paths = {from, to};
  noteTouched(job.boxId, subject, paths);
}

// One record through the operation of its table; `late` when it comes out
// of the provider's order (tried again from the held list or the overlay).
int64_t applyOne(PullJob& job, const std::string& table, const Json& record, bool late = false) {
  int64_t result = PULL_IGNORED;  // a table of another kind is skipped
  if (table == "users") {
    result = pullUser(job.boxId, job.boxKey, record);
  } else if (table == "files") {
    result = pullFile(job.boxId, job.boxName, job.boxKey, job.state, record);
    if (result == PULL_APPLIED && (job.state & BOX_INVITED)) {
      (void)sqlExec("update boxes set state = state & ~" + numText(BOX_INVITED) + " where id = ?", {job.boxId});
      job.state &= ~BOX_INVITED;
    }
  } else if (table == "versions") {
    result = pullVersion(job.boxId, record);
  } else if (table == "events") {
    result = pullEvent(job.boxId, job.boxName, job.boxKey, record);
  }
  if (result == PULL_APPLIED) noteOutOfOrder(job, table, record, true, late);
  return result;
}

// A held record that a later change took the place of, into the box's history only.
int64_t asHistory(PullJob& job, const std::string& table, const Json& record) {
  return table == "events" ? pullEventAsHistory(job.boxId, job.boxName, job.boxKey, record) : PULL_IGNORED;
}

// A record of the reply that waits already (the provider sent it again)
// stays where it is; one that a held change must come before waits behind
// it; any other goes through its operation in a step of its own, and is held
// when that says it cannot be applied yet.
int64_t applyFresh(PullJob& job, const std::string& table, const Json& record) {
  const bool holding = !table.empty() && boxHoldsRecords(job.boxId);
  const ApplyRecord apply = [&](const std::string& t, const Json& r) { return applyOne(job, t, r, true); };
  // A record given up for a name that may have come free before this record
  // (its retry cut short by a kill, or kept across a restart) comes before
  // it in the provider's order: it is tried first, so that a later change of
  // such a record finds it made rather than refused.
  // What was given up here waits for a change that frees its name or brings
  // what it lacks: the paths a change touches are read then too.
  const bool watching = holding || (!table.empty() && !overlayEntries(job.boxId).empty());
  if (watching && overlayHasDue(job.boxId) && retryGivenUp(job.boxId, apply, true) == PULL_ABORT) return PULL_ABORT;
  // Read into its form only for what asks it: the held list and the overlay,
  // or a hold (below).
  PulledRecord r;
  if (watching) r = readPulledRecord(job.boxId, job.boxKey, table, record, true);
  if (holding) {
    switch (admitRecord(job.boxId, r, record,
                        [&](const std::string& t, const Json& held) { return asHistory(job, t, held); })) {
      case Arrival::AlreadyHeld:
        return PULL_IGNORED;
      case Arrival::Held:
        noteOutOfOrder(job, table, record, false, false);
        return PULL_HELD;
      case Arrival::Refused:
        return PULL_REFUSED;
      case Arrival::Apply:
        break;
    }
  }
  (void)takeHoldNote();
  const int64_t result = applyAsOneStep([&] { return applyOne(job, table, record); });
  if (result == PULL_HELD) {
    // Undone: the paths it touches are read as they are here without it.
    if (!holding) r = readPulledRecord(job.boxId, job.boxKey, table, record, true);
    if (!keepHeld(job.boxId, r, record, takeHoldNote())) return PULL_REFUSED;
    noteOutOfOrder(job, table, record, false, false);
  } else if (result != PULL_ABORT && watching) {
    noteApplied(job.boxId, r);
    // A record given up for a name this change freed takes its place now.
    if (overlayHasDue(job.boxId) && retryGivenUp(job.boxId, apply) == PULL_ABORT) return PULL_ABORT;
  }
  return result;
}

// Whether the record's numbers lie at or below what the box already has of
// its kind and node: then it was sent before (the provider answers only
// above the numbers asked, in order), and nothing of it is applied twice.
bool seenBefore(PullJob& job, const std::string& table, const Json& record) {
  int k = 0;
  while (k < 4 && table != kindNames[k]) ++k;
  if (k == 4) return false;
  const int64_t node = recordNumberIn(record, "nodeId", 1, PULL_MAX_NODE);
  const int64_t id = recordNumberIn(record, "id", 1, INT64_MAX);
  if (node <= 0 || id <= 0) return false;  // its own operation refuses it
  std::vector<int64_t>& highest = job.asked[k];
  if (highest.size() < static_cast<size_t>(node)) highest.resize(static_cast<size_t>(node), 0);
  int64_t& seen = highest[static_cast<size_t>(node - 1)];
  if (id <= seen) {
    VLOG(LL_VERB, "The " + table + " record " + numText(node) + "/" + numText(id) + " came before: left as it is");
    return true;
  }
  seen = id;
  return false;
}

// Applies the records of one reply in order. false when the machine stopped
// it (the rest of the reply is then dropped). `moved` tells whether any
// record was stored, refused or held under its numbers, so that the next
// request asks for something else.
bool applyRecords(PullJob& job, const Json& records, bool& moved) {
  moved = false;
  bool counted = false;
  bool aborted = false;
  bool inTransaction = false;
  int64_t inThisTransaction = 0;
  // What the records change is told to the windows once it is committed: a
  // file list refilled on "deleted" and "created" before the commit would
  // show the names the rename replaced, and nothing would refill it again.
  std::optional<AevHold> told;
  for (size_t i = 0; i < records.size(); ++i) {
    VLOG(LL_VERB, "Doing record:" + numText(static_cast<int64_t>(i)));
    int64_t started = timerMs();
    if (!counted) {
      counted = true;
      aevPush(AEV_TRANSFERRING, lockedValueAdd(&appState.transferCount, 1), "");
    }
    if (!inTransaction) {
      // Immediate: the records read before they write, and a transaction
      // that only read may not write once another thread has committed.
      inTransaction = sqlExec("begin immediate") == 0;
      inThisTransaction = 0;
      if (!told) told.emplace();
    }
    const Json& record = records[i];
    std::string table = record.is_object() ? jsonGetString(&record, "table", "") : "";
    if (seenBefore(job, table, record)) continue;
    const int64_t result = applyFresh(job, table, record);
    if (result == PULL_ABORT) {
      VLOG(LL_VERB, "Aborting due to " + table + " failure");
      aborted = true;
      break;
    }
    if (result != PULL_IGNORED) moved = true;
    VLOG(LL_VERB, "Doing " + table + " took: " + numText(timerMs() - started) + " ms");
    // Committed after a number of records, or of disk steps (those write
    // more, and their notes go only with the commit).
    if (inTransaction && (++inThisTransaction >= PULL_RECORDS_PER_TRANSACTION || diskStepBatchFull())) {
      (void)sqlExec("commit");
      diskStepsCommitted();
      inTransaction = false;
      told->release();
    }
  }
  if (inTransaction) {
    (void)sqlExec("commit");
    diskStepsCommitted();
  }
  if (told) told->release();
  if (counted) aevPush(AEV_TRANSFERRING, lockedValueAdd(&appState.transferCount, -1), "");
  return !aborted;
}

// After the last reply of a pass: the held records whose cause may have gone
// are tried again, and the user hears of changes that began to wait for their
// folder or were given up here.
void finishPass(PullJob& job, PullOutcome& outcome) {
  const HeldSweep sweep = retryHeld(
      job.boxId, job.boxName,
      [&](const std::string& table, const Json& record) { return applyOne(job, table, record, true); },
      [&](const std::string& table, const Json& record) { return asHistory(job, table, record); });
  if (sweep.nextDue != 0 && (outcome.retryAt == 0 || sweep.nextDue < outcome.retryAt)) outcome.retryAt = sweep.nextDue;
  if (sweep.stopped) outcome.stopped = true;
  // What records out of order touched is brought to where the box names it.
  if (!sweep.stopped && convergeTouched(job.boxId, job.boxName) == PULL_ABORT) outcome.stopped = true;
  // Folders the box deleted and kept for what was in them go once that left.
  if (!outcome.stopped) removeKeptFoldersLeftEmpty(job.boxId, job.boxName);
  noticeHeldChanges(job.boxId, job.boxName);
  noticeTrashedFiles(job.boxId, job.boxName);
}

// One row of the highest-numbers query: its box and the highest number of one kind and node.
struct HighestRow {
  int64_t boxId = 0;
  std::string providerUrl;
  int64_t serverId = 0;
  std::string name;
  std::string boxKey;
  std::string accessCode;
  int64_t state = 0;
  std::string email;
  int64_t microTime = 0;
  int64_t kind = 0;
  int64_t node = 0;
  int64_t highest = 0;
};

// The current row of the highest-numbers query.
HighestRow readHighestRow() {
  HighestRow row;
  row.boxId = sqlInt64(0);
  row.providerUrl = sqlText(1);
  row.serverId = sqlInt64(2);
  row.name = sqlText(3);
  row.boxKey = sqlText(4);
  row.accessCode = sqlText(5);
  row.state = sqlInt64(6);
  row.email = sqlText(7);
  row.microTime = sqlInt64(8);
  row.kind = sqlInt64(9);
  row.node = sqlInt64(10);
  row.highest = sqlInt64(11);
  return row;
}

// A row's highest number goes into its kind's list at its node; a node beyond the range is left out.
void noteHighest(KnownHighest& known, const HighestRow& row) {
  const int64_t kind = row.kind;
  const int64_t index = row.node - 1 < 0 ? 0 : row.node - 1;
  const int64_t highest = row.highest < 0 ? 0 : row.highest;
  VLOG(LL_VERB, "kind:" + numText(kind) + " node index:" + numText(index) + " highest:" + numText(highest));
  if (kind >= 3 && kind <= 6) {
    int k = static_cast<int>(kind - 3);
    if (index >= PULL_MAX_NODE) {
      VLOG(LL_WARN, "Ignoring node " + numText(row.node) + " of " + kindNames[k] + ": beyond the node range");
    } else {
      if (!known.seen[k]) {
        known.seen[k] = true;
        known.lists[k].assign(static_cast<size_t>(index + 1), 0);
        if (kind == 3) VLOG(LL_VERB, "redim users to: " + numText(index));
        if (kind == 4) VLOG(LL_VERB, "redim files to: " + numText(index));
      }
      if (known.lists[k].size() <= static_cast<size_t>(index)) known.lists[k].resize(static_cast<size_t>(index + 1), 0);
      known.lists[k][static_cast<size_t>(index)] = highest;
      VLOG(LL_VERB, std::string(kindNames[k]) + " nodeId: " + numText(index) + " = " + numText(highest));
    }
  } else if (kind == 9) {
    VLOG(LL_VERB, "a box stub entry for boxId: " + numText(row.boxId) + " serverId: " + numText(row.serverId));
  }
}

// The job of a box from its last row and the highest numbers its rows named.
PullJob pullJobOf(const HighestRow& row, const KnownHighest& known) {
  PullJob job;
  job.boxId = row.boxId;
  job.boxKey = row.boxKey;
  job.boxName = row.name;
  job.providerUrl = withOneSlash(row.providerUrl);
  job.state = row.state;
  job.serverId = row.serverId;
  job.email = row.email;
  job.accessCode = row.accessCode;
  job.microTime = row.microTime;
  job.known = known;
  return job;
}

// One job per box of the account that pulls, with the highest numbers the store holds of it.
std::vector<PullJob> readPullJobs(const std::string& uid) {
  std::vector<PullJob> jobs;
  int64_t rc = sqlQuery(highestSql(), {uid}, 0, 0);
  // Rows of one box come together; the box is finished when the next row
  // belongs to another one or there is none.
  bool have = rc == 0 && sqlNext();
  KnownHighest known;
  while (have) {
    const HighestRow row = readHighestRow();
    noteHighest(known, row);
    have = sqlNext();
    if (have && sqlInt64(0) == row.boxId) continue;
    // Last row of this box: its request is composed once the query is
    // closed (the refused-record look-ups need the connection).
    jobs.push_back(pullJobOf(row, known));
    known = KnownHighest();
  }
  sqlFinish();
  return jobs;
}

// A box's request asks above the highest numbers it holds of each kind, and above what it refused or holds.
void composePullRequest(PullJob& job) {
  BoxRequest req = BoxRequest::object();
  req["clientOs"] = "linux";
  req["clientVersion"] = clientVersionText();
  req["op"] = "pull";
  req["email"] = job.email;
  req["accessCode"] = job.accessCode;
  req["boxId"] = job.serverId;
  if (job.microTime == 0) req["boxTime"] = 1;
  const int order[4] = {1, 0, 2, 3};  // files, users, versions, events
  for (int k : order) {
    VLOG(LL_VERB, std::string("conditional for ") + kindNames[k] + " is " + (job.known.seen[k] ? "1" : "0"));
    std::vector<int64_t> list = job.known.seen[k] ? job.known.lists[k] : std::vector<int64_t>{0};
    // Records refused as unusable count as held: asking for them again
    // would only bring them back.
    raiseToRefused(job.boxId, kindNames[k], list);
    // Nor are records held here until their cause goes.
    raiseToHeld(job.boxId, kindNames[k], list);
    req[kindNames[k]] = list;
    job.asked[k] = list;
  }
  job.postData = composeBoxRequest(req);
  VLOG(LL_VERB, "boxId: " + numText(job.boxId) + " boxName: " + job.boxName +
                    " postData: " + maskedRequestText(job.postData));
}

// Only a box whose credentials are usable is pulled, each with its request composed.
std::vector<PullJob> jobsWithUsableCreds(std::vector<PullJob> jobs) {
  std::vector<PullJob> ready;
  for (PullJob& job : jobs) {
    if (verifyCredsOf(job.email, job.accessCode, "id: " + numText(job.serverId)) != 1) continue;
    composePullRequest(job);
    ready.push_back(std::move(job));
  }
  return ready;
}

// What the boxes of one pass tell together: more to ask, a reply, maintenance, and how the pass ended.
struct PassTally {
  bool more = false;
  bool replied = false;
  bool maintenance = false;
  PullOutcome outcome;
};

// A box that did not answer: unless it is gone, what waits on its disk is tried again.
void boxDidNotAnswer(PullJob& job, PassTally& tally) {
  int64_t code = lastBoxError();
  VLOG(code == PROTO_BOX_GONE || code == PROTO_NO_CONNECTION ? LL_VERB : LL_WARN,
       "Failed to get metadata updates for box: " + numText(job.boxId) + " from " + job.providerUrl +
           ". Ec:" + numText(code) + " " + lastBoxErrorText());
  if (code == CODE_MAINTENANCE) tally.maintenance = true;
  if (code != PROTO_BOX_GONE) {
    // What waits on the disk here needs no reply to be tried again.
    tally.outcome.stopped = true;
    finishPass(job, tally.outcome);
  }
}

// A box's reply: its time is kept, its records applied, and after its last reply what waits is tried again.
void applyBoxReply(PullJob& job, const Json* reply, int64_t passStarted, PassTally& tally) {
  int64_t boxTime = 0;
  if (isBoxTime(jsonGetString(reply, "boxMicroTime", ""), boxTime))
    (void)sqlExec("update boxes set microTime = ? where id = ?", {boxTime, job.boxId});
  const Json* hasMore = jsonMemberOfType(reply, "hasMore", JSON_NUMBER);
  bool replyMore = hasMore && hasMore->is_number_integer() && hasMore->get<int64_t>() == 1;
  const Json* records = jsonMemberOfType(reply, "records", JSON_ARRAY);
  if (!records) {
    VLOG(LL_CRIT, "Server didn't return records");
    if (replyMore) tally.more = true;
    tally.outcome.stopped = true;
    return;
  }
  int64_t applying = steadyMicros();
  bool moved = false;
  const bool whole = applyRecords(job, *records, moved);
  if (!whole) tally.outcome.stopped = true;
  // A reply of which nothing could be kept is not asked for again at once:
  // the same request would bring the same records back.
  if (whole && replyMore && moved) tally.more = true;
  // The pass ends with the last reply (or a stop): then what waits is tried again.
  else if (whole) finishPass(job, tally.outcome);
  else {
    noticeHeldChanges(job.boxId, job.boxName);
    noticeTrashedFiles(job.boxId, job.boxName);
  }
  applyMicros += steadyMicros() - applying;
  recordsHandled += static_cast<int64_t>(records->size());
  // Every record of the box is here: a version post whose answer was lost
  // before this pass began is known to the provider only if it came along.
  if (whole && !replyMore) noteCompletePull(job.boxId, passStarted);
}

// One box pulled once: its request posted and its reply, or the lack of one, taken into account.
void pullOneBox(PullJob& job, int64_t passStarted, PassTally& tally) {
  int64_t asked = steadyMicros();
  JsonDoc reply = postToBox(job.boxId, job.providerUrl, job.postData, "");
  replyMicros += steadyMicros() - asked;
  if (!reply) {
    boxDidNotAnswer(job, tally);
    return;
  }
  tally.replied = true;
  applyBoxReply(job, reply.get(), passStarted, tally);
}

}  // namespace

PullStats pullStats() {
  PullStats s;
  s.replyMicros = replyMicros.load();
  s.applyMicros = applyMicros.load();
  s.records = recordsHandled.load();
  return s;
}

int64_t setStatusText(const std::string& text) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(appState.textMutex);
    std::string extra;
    if (appState.syncIndicator.load()) extra = appText(TEXT_SYNC_DATA);
    if (!appState.currentNotice.empty()) extra = appText(TEXT_ERROR_SUFFIX);
    std::string status = extra.empty() ? text : text + " " + extra;
    changed = status != appState.statusText;
    appState.statusText = std::move(status);
  }
  // Only the GUI thread touches the status label: it copies the text on its
  // next turn, and a changed text wakes it for that turn.
  if (changed) aevWake();
  return 0;
}

void checkConflicts() {
  struct Candidate {
    int64_t versionId;
    bool own;
  };
  std::vector<Candidate> candidates;
  // The base of each parent is its oldest version by the provider's order and
  // the competing ones follow in that order. Own versions not yet confirmed
  // have no place in it: they take theirs once their records are pulled.
  if (sqlQuery("select b.email, u.email, v.parent, v.id from boxes b, users u, files f, versions v where v.fileId  = "
               "f.id and f.boxId = b.id and b.id = u.boxId and v.userId = u.id and v.microTime is not null and "
               "v.parent in ( select v.parent from versions v where 0 = v.state & " +
                   numText(VERSION_CONFLICT_SEEN) +
                   " and v.microtime is not null group by v.fileId, v.parent having count(v.parent) > 1) order by "
                   "f.boxId, v.fileId, v.parent, " +
                   sqlVersionOrder("v"),
               {}, 0, 0) == 0) {
    std::string previous;
    while (sqlNext()) {
      std::string parent = sqlText(2);
      if (parent != previous) {
        previous = parent;
        continue;
      }
      candidates.push_back({sqlInt64(3), sqlText(0) == sqlText(1)});
    }
  }
  sqlFinish();
  for (const Candidate& c : candidates) {
    if (c.own) {
      bool builtOn = sqlQuery("select x.id from versions v  join versions w on w.parent = v.parent join versions x on "
                              "x.parent = w.objectName where v.id = ?",
                              {c.versionId}, 1, 0) == 0;
      sqlFinish();
      if (!builtOn) {
        std::vector<std::string> texts;
        if (sqlQuery("select a.name || ' <' || a.email  || '>', o.modDate, b.name || '/' || f.name from boxes b, "
                     "files f, versions v, versions o, users a where b.id = f.boxId and f.id = v.fileId and v.parent "
                     "= o.parent and o.id != v.id and o.userId = a.id and b.id = a.boxId and v.id = ?",
                     {c.versionId}, 0, 0) == 0) {
          while (sqlNext())
            texts.push_back(appTextFmt(TEXT_CONFLICT, {{"FILE", sqlText(2)}, {"DATE", sqlText(1)},
                                                       {"AUTHOR", sqlText(0)}}));
        }
        sqlFinish();
        for (const std::string& text : texts) {
          VLOG(LL_VERB, "Conflict: " + text);
          aevPush(AEV_NOTIFICATION, 0, text);
        }
      }
    }
    (void)sqlExec("update versions set state = state | " + numText(VERSION_CONFLICT_SEEN) + " where id = ?",
                  {c.versionId});
  }
}

int64_t pullProcessor(const std::string& uid, PullOutcome* outcome) {
  VLOG(LL_FLOW, "uid:" + uid);
  // A step left written down because its paths could not be looked at is
  // settled once they can: until then the folder passes leave its paths.
  finishDiskSteps();
  std::vector<PullJob> jobs = jobsWithUsableCreds(readPullJobs(uid));
  const int64_t passStarted = unixSeconds();
  PassTally tally;
  for (PullJob& job : jobs) pullOneBox(job, passStarted, tally);

  checkConflicts();

  if (jobs.empty())
    setStatusText("");
  else
    setStatusText(appText(tally.maintenance ? TEXT_MAINTENANCE : tally.replied ? TEXT_ONLINE : TEXT_OFFLINE));
  if (outcome) *outcome = tally.outcome;
  return tally.more ? 1 : 0;
}
