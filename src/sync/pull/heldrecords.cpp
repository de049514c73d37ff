#include "sync/pull/heldrecords.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/appevents.h"
#include "core/clock.h"
#include "core/dates.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/pauses.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/setaside.h"

namespace {

// Alert raised for records that waited long: "A change that the box brought
// for <FILE> has waited since <SINCE> ...".
constexpr int64_t TEXT_HELD_LONG = 549;

thread_local HoldNote lastHold;

// How many additions pass between two counts of a bounded list.
constexpr int kCountEvery = 256;

std::string numbered(const char* kind, const Json& record, const char* node, const char* id) {
  return std::string(kind) + "|" + numText(recordNumber(record, node)) + "|" + numText(recordNumber(record, id));
}

std::string boxPrefix(int64_t boxId) { return numText(boxId) + "|"; }

// What the pull thread knows of one box's held records, loaded once a pass
// and kept up to date by its own writes (the only thread that holds records).
struct HeldIndex {
  struct Entry {
    std::string subject, path;
  };
  int64_t boxId = -1;
  std::map<std::string, Entry> entries;  // by key
  std::map<std::string, int> subjects;
  std::multiset<std::string> paths;

  void add(const std::string& key, const std::string& subject, const std::string& path) {
    if (!entries.emplace(key, Entry{subject, path}).second) return;
    ++subjects[subject];
    if (!path.empty()) paths.insert(path);
  }
  void remove(const std::string& key) {
    const auto it = entries.find(key);
    if (it == entries.end()) return;
    const Entry& e = it->second;
    if (--subjects[e.subject] <= 0) subjects.erase(e.subject);
    if (!e.path.empty()) paths.erase(paths.find(e.path));
    entries.erase(it);
  }
};
thread_local HeldIndex held;
thread_local bool replayingWithoutActor = false;

HeldIndex& indexOf(int64_t boxId) {
  if (held.boxId != boxId) loadHeldIndex(boxId);
  return held;
}

// The alerts raised for subjects that waited long, by box and subject (pull thread).
thread_local std::map<std::string, std::string> toldAlerts;

// The pause after the `tries`-th try that failed (the first pause after none).
int64_t pauseAfter(int64_t tries) {
  int64_t pause = 0;
  for (int64_t i = 0; i <= tries && pause < HELD_LONGEST_PAUSE_S; ++i)
    pause = grownPause(pause, HELD_FIRST_PAUSE_S, HELD_LONGEST_PAUSE_S);
  return pause;
}

Json waitOf(const HoldNote& note) {
  if (note.waitTable == "users") return Json{{"table", "users"}, {"email", note.waitEmail}};
  if (!note.waitTable.empty()) return Json{{"table", note.waitTable}, {"node", note.waitNode}, {"id", note.waitId}};
  return Json();
}

void putNote(Json& entry, const HoldNote& note) {
  entry["why"] = note.why;
  entry["shown"] = note.shown;
  entry["path"] = note.path;
  entry["wait"] = waitOf(note);
  entry["actorOnly"] = note.actorOnly;
}

// Bounds the held list: the oldest entries beyond the bound are refused for
// good, their numbers kept as refused so that they stay asked past.
void capHeld() {
  // Counted once every so many holds: a flood of held records must not cost
  // a count of the whole list each.
  static thread_local int sinceCount = 0;
  if (++sinceCount < kCountEvery) return;
  sinceCount = 0;
  int64_t count = 0;
  if (sqlQuery("select count(*) from settings where section = ?", {HELD_RECORDS}, 1, 1) == 0) count = sqlInt64(0);
  (void)sqlFinish();
  if (count <= PULL_MAX_HELD) return;
  std::vector<std::string> keys;
  if (sqlQuery("select key from settings where section = ? order by rowid limit ?",
               {HELD_RECORDS, count - PULL_MAX_HELD}, 0, 1) == 0)
    while (sqlNext()) keys.push_back(sqlText(0));
  (void)sqlFinish();
  VLOG(LL_WARN, "More than " + numText(PULL_MAX_HELD) + " records held: the oldest " + numText(int64_t(keys.size())) +
                    " are refused for good");
  for (const std::string& key : keys) {
    // boxId|table|node|id
    std::vector<std::string> parts = splitOn(key, '|');
    if (parts.size() == 4)
      keepRefusedNumbers(std::atoll(parts[0].c_str()), parts[1], std::atoll(parts[2].c_str()),
                         std::atoll(parts[3].c_str()), "");
    (void)sqlExec("delete from settings where section = ? and key = ?", {HELD_RECORDS, key}, 1);
    held.remove(key);
  }
}

std::string alertKey(int64_t boxId, const std::string& subject) { return numText(boxId) + "|" + subject; }

void tellLongWait(int64_t boxId, const std::string& subject, const std::string& shown, int64_t since,
                  const std::string& why) {
  const std::string key = alertKey(boxId, subject);
  if (toldAlerts.count(key) != 0) return;
  const std::string text =
      appTextFmt(TEXT_HELD_LONG, {{"FILE", shown}, {"SINCE", FormatLocalDate(UTCToLocal(since))}, {"REASON", why}});
  VLOG(LL_WARN, "Told the user: " + text);
  aevPush(AEV_ALERT, 3, text);
  toldAlerts[key] = text;
}

// Withdraws the alerts of the box's subjects that no longer wait.
void withdrawSettled(int64_t boxId) {
  const std::string prefix = numText(boxId) + "|";
  for (auto it = toldAlerts.begin(); it != toldAlerts.end();) {
    if (it->first.compare(0, prefix.size(), prefix) == 0 && held.subjects.count(it->first.substr(prefix.size())) == 0) {
      withdrawAlert(it->second);
      it = toldAlerts.erase(it);
    } else {
      ++it;
    }
  }
}

// Whether the held record's cause may have gone: it waits only behind
// others, its pause is over, or the row it lacked is there now.
const char* const dueSql =
    "select key, json_extract(value, '$.subject'), json_extract(value, '$.behind') = 1 or json_extract(value, "
    "'$.next') <= ?3 or (json_extract(value, '$.wait.table') = 'files' and exists (select 1 from files f where "
    "f.boxId = ?1 and f.nodeId = json_extract(s.value, '$.wait.node') and f.serverId = json_extract(s.value, "
    "'$.wait.id'))) or (json_extract(value, '$.wait.table') = 'users' and exists (select 1 from users u where "
    "u.boxId = ?1 and u.email = json_extract(s.value, '$.wait.email'))) or (json_extract(value, '$.wait.table') = "
    "'versions' and exists (select 1 from versions v join files f on f.id = v.fileId where f.boxId = ?1 and "
    "v.nodeId = json_extract(s.value, '$.wait.node') and v.serverId = json_extract(s.value, '$.wait.id'))), "
    "json_extract(value, '$.behind') = 1, json_extract(value, '$.next'), json_extract(value, '$.since'), "
    "json_extract(value, '$.shown'), json_extract(value, '$.why') from settings s where section = ?4 and "
    "substr(key, 1, length(?2)) = ?2 order by rowid";

struct HeldRow {
  std::string key, subject;
  bool due = false, behind = false;
  int64_t next = 0, since = 0;
  std::string shown, why;
};

// One held record tried again inside the sweep's transaction: PULL_ABORT,
// PULL_HELD (kept, with a longer pause: *next gets its end), or what it gave
// when it left the list.
int64_t retryOne(const HeldRow& row, int64_t now, const std::function<int64_t(const std::string&, const Json&)>& apply,
                 int64_t* next) {
  JsonDoc entry;
  if (sqlQuery("select value from settings where section = ? and key = ?", {HELD_RECORDS, row.key}, 1, 1) == 0)
    entry = jsonParse(sqlText(0));
  (void)sqlFinish();
  const Json* record = entry ? jsonMemberOfType(entry.get(), "record", JSON_OBJECT) : nullptr;
  const std::string table = entry ? jsonGetString(entry.get(), "table", "") : "";
  if (!record || table.empty()) {
    VLOG(LL_WARN, "Dropping the unreadable held record " + row.key);
    (void)sqlExec("delete from settings where section = ? and key = ?", {HELD_RECORDS, row.key});
    held.remove(row.key);
    return PULL_IGNORED;
  }
  VLOG(LL_VERB, "Trying the held " + table + " record " + row.key + " again");
  (void)takeHoldNote();
  const int64_t since = entry->value("since", now);
  replayingWithoutActor = entry->value("actorOnly", false) && now - since >= HELD_ACTOR_WAIT_S;
  const int64_t result = applyAsOneStep([&] {
    const int64_t r = apply(table, *record);
    if (r != PULL_ABORT && r != PULL_HELD) {
      // The record leaves the list with the rows it made.
      (void)sqlExec("delete from settings where section = ? and key = ?", {HELD_RECORDS, row.key});
      held.remove(row.key);
    }
    return r;
  });
  replayingWithoutActor = false;
  if (result == PULL_HELD) {
    Json& e = *entry;
    const HoldNote note = takeHoldNote();
    const int64_t tries = e.value("tries", int64_t{0}) + 1;
    putNote(e, note);
    e["behind"] = false;
    e["tries"] = tries;
    // One that waits for its actor is tried again when its wait for it ends, at the latest.
    *next = now + pauseAfter(tries);
    if (note.actorOnly && since + HELD_ACTOR_WAIT_S > now) *next = std::min(*next, since + HELD_ACTOR_WAIT_S);
    e["next"] = *next;
    (void)sqlExec("update settings set value = ? where section = ? and key = ?", {e.dump(), HELD_RECORDS, row.key});
    held.remove(row.key);
    held.add(row.key, row.subject, note.path);
    VLOG(LL_VERB, "Still holding " + row.key + ": " + note.why + "; tried again in " + numText(*next - now) + " s");
  } else if (result != PULL_ABORT) {
    VLOG(LL_INFO, "Applied the held " + table + " record " + row.key);
  }
  return result;
}

}  // namespace

int64_t holdRecord(HoldNote note) {
  lastHold = std::move(note);
  return PULL_HELD;
}

HoldNote takeHoldNote() {
  HoldNote note = std::move(lastHold);
  lastHold = HoldNote{};
  return note;
}

std::string recordSubject(const std::string& table, const Json& record) {
  if (table == "users") return "u|" + Trim(recordField(record, "email"));
  if (table == "files") return numbered("f", record, "nodeId", "id");
  if (table == "versions") return numbered("f", record, "fileNodeId", "fileId");
  if (table != "events") return "";
  const int64_t type = recordNumber(record, "type");
  if (type > 0 && (type & EVENT_MASK_FILE_NAME_SUBJECT) == type) return numbered("f", record, "subjectNodeId", "subject");
  if (type == EVENT_PUBLISHED) return numbered("v", record, "subjectNodeId", "subject");
  if (type > 0 && (type & EVENT_MASK_MEMBER) == type) return "u|" + Trim(recordField(record, "subject"));
  return "";
}

std::string subjectPath(int64_t boxId, const std::string& subject) {
  const std::vector<std::string> parts = splitOn(subject, '|');
  if (parts.size() != 3 || (parts[0] != "f" && parts[0] != "v")) return "";
  const int64_t node = std::atoll(parts[1].c_str()), id = std::atoll(parts[2].c_str());
  std::string path;
  const int64_t rc =
      parts[0] == "f"
          ? sqlQuery("select name from files where boxId = ? and nodeId = ? and serverId = ? order by perms & " +
                         numText(FILE_PERM_DELETED) + " limit 1",
                     {boxId, node, id}, 1, 1)
          : sqlQuery("select f.name from versions v join files f on f.id = v.fileId where f.boxId = ? and v.nodeId = "
                     "? and v.serverId = ? limit 1",
                     {boxId, node, id}, 1, 1);
  if (rc == 0) path = sqlText(0);
  (void)sqlFinish();
  return path;
}

void loadHeldIndex(int64_t boxId) {
  held = HeldIndex{};
  held.boxId = boxId;
  const std::string prefix = boxPrefix(boxId);
  if (sqlQuery("select key, json_extract(value, '$.subject'), json_extract(value, '$.path') from settings where "
               "section = ? and substr(key, 1, length(?)) = ?",
               {HELD_RECORDS, prefix, prefix}, 0, 1) == 0)
    while (sqlNext()) held.add(sqlText(0), sqlText(1), sqlText(2));
  (void)sqlFinish();
}

bool boxHoldsRecords(int64_t boxId) { return !indexOf(boxId).entries.empty(); }

bool isHeldRecord(int64_t boxId, const std::string& table, int64_t node, int64_t id) {
  return indexOf(boxId).entries.count(boxPrefix(boxId) + table + "|" + numText(node) + "|" + numText(id)) != 0;
}

bool heldAhead(int64_t boxId, const std::string& subject) {
  const HeldIndex& index = indexOf(boxId);
  if (index.entries.empty()) return false;
  if (!subject.empty() && index.subjects.count(subject) != 0) return true;
  if (index.paths.empty()) return false;
  const std::string path = subjectPath(boxId, subject);
  if (path.empty()) return false;
  // A held change of a folder the row lies in, or of the row itself.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (index.paths.count(path.substr(0, slash)) != 0) return true;
  if (index.paths.count(path) != 0) return true;
  // A held change of something below it.
  const std::string below = path + "/";
  const auto it = index.paths.lower_bound(below);
  return it != index.paths.end() && it->compare(0, below.size(), below) == 0;
}

bool heldWithoutActor() { return replayingWithoutActor; }

void keepHeld(int64_t boxId, const std::string& table, const Json& record, const HoldNote& note, bool behind) {
  const int64_t node = recordNumberIn(record, "nodeId", 1, PULL_MAX_NODE);
  const int64_t id = recordNumberIn(record, "id", 1, INT64_MAX);
  if (node <= 0 || id <= 0) return;  // without numbers it could not be asked past; the checks refuse such records first
  const std::string key = boxPrefix(boxId) + table + "|" + numText(node) + "|" + numText(id);
  const std::string subject = recordSubject(table, record);
  const int64_t now = unixSeconds();
  Json entry{{"record", record}, {"table", table}, {"subject", subject}, {"behind", behind},
             {"since", now},     {"tries", 0},      {"next", now + HELD_FIRST_PAUSE_S}};
  putNote(entry, note);
  if (sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)",
              {HELD_RECORDS, key, entry.dump()}) != 0)
    return;
  indexOf(boxId).add(key, subject, note.path);
  VLOG(LL_WARN, "Holding " + table + " record " + numText(node) + "/" + numText(id) + " of box " + numText(boxId) +
                    ": " + (behind ? "an earlier change of the same file or member waits" : note.why));
  capHeld();
}

int64_t dropHeldRenamesAt(int64_t boxId, const std::string& path) {
  const std::string prefix = boxPrefix(boxId) + "events|";
  std::vector<std::string> keys;
  if (sqlQuery("select key from settings where section = ?1 and substr(key, 1, length(?2)) = ?2 and "
               "json_extract(value, '$.record.type') = ?3 and (json_extract(value, '$.path') = ?4 or "
               "substr(json_extract(value, '$.path'), 1, length(?4) + 1) = ?4 || '/')",
               {HELD_RECORDS, prefix, numText(EVENT_RENAMED), path}, 0, 1) == 0)
    while (sqlNext()) keys.push_back(sqlText(0));
  (void)sqlFinish();
  for (const std::string& key : keys) {
    const std::vector<std::string> parts = splitOn(key, '|');
    if (parts.size() == 4)
      keepRefusedNumbers(boxId, "events", std::atoll(parts[2].c_str()), std::atoll(parts[3].c_str()), "");
    (void)sqlExec("delete from settings where section = ? and key = ?", {HELD_RECORDS, key});
  }
  if (!keys.empty())
    VLOG(LL_INFO, numText(static_cast<int64_t>(keys.size())) + " held renames dropped: " + path + " changed here first");
  return static_cast<int64_t>(keys.size());
}

void raiseToHeld(int64_t boxId, const std::string& table, std::vector<int64_t>& highest) {
  const std::string prefix = boxPrefix(boxId) + table + "|";
  if (sqlQuery("select key from settings where section = ? and substr(key, 1, length(?)) = ?",
               {HELD_RECORDS, prefix, prefix}, 0, 1) != 0) {
    (void)sqlFinish();
    return;
  }
  while (sqlNext()) {
    const std::vector<std::string> parts = splitOn(sqlText(0).substr(prefix.size()), '|');
    if (parts.size() != 2) continue;
    const int64_t node = std::atoll(parts[0].c_str()), id = std::atoll(parts[1].c_str());
    if (node < 1 || node > PULL_MAX_NODE || id < 1) continue;
    if (highest.size() < static_cast<size_t>(node)) highest.resize(static_cast<size_t>(node), 0);
    highest[static_cast<size_t>(node - 1)] = std::max(highest[static_cast<size_t>(node - 1)], id);
  }
  (void)sqlFinish();
}

HeldSweep retryHeld(int64_t boxId, const std::function<int64_t(const std::string&, const Json&)>& apply) {
  HeldSweep sweep;
  HeldIndex& index = indexOf(boxId);
  if (index.entries.empty()) {
    withdrawSettled(boxId);
    return sweep;
  }
  const int64_t now = unixSeconds();
  std::vector<HeldRow> rows;
  if (sqlQuery(dueSql, {boxId, boxPrefix(boxId), now, HELD_RECORDS}, 0, 1) == 0) {
    while (sqlNext()) {
      HeldRow r;
      r.key = sqlText(0);
      r.subject = sqlText(1);
      r.due = sqlInt64(2) != 0;
      r.behind = sqlInt64(3) != 0;
      r.next = sqlInt64(4);
      r.since = sqlInt64(5);
      r.shown = sqlText(6);
      r.why = sqlText(7);
      rows.push_back(std::move(r));
    }
  }
  (void)sqlFinish();
  {
    OwnTransaction transaction;
    std::set<std::string> blocked;  // subjects whose first held record stays
    for (const HeldRow& r : rows) {
      if (blocked.count(r.subject) != 0) continue;
      int64_t next = r.behind ? 0 : r.next;
      const int64_t result = r.due ? retryOne(r, now, apply, &next) : PULL_HELD;
      if (result == PULL_ABORT) {
        sweep.stopped = true;
        break;
      }
      if (result != PULL_HELD) continue;
      blocked.insert(r.subject);
      if (next > 0 && (sweep.nextDue == 0 || next < sweep.nextDue)) sweep.nextDue = next;
      if (now - r.since >= HELD_TELL_AFTER_S) tellLongWait(boxId, r.subject, r.shown, r.since, r.why);
    }
  }
  withdrawSettled(boxId);
  return sweep;
}

OwnTransaction::OwnTransaction() {
  sqlite3* db = threadBlock().db;
  own_ = db != nullptr && sqlite3_get_autocommit(db) != 0 && sqlExec("begin immediate") == 0;
}

OwnTransaction::~OwnTransaction() {
  if (own_) (void)sqlExec("commit");
}

int64_t applyAsOneStep(const std::function<int64_t()>& apply) {
  const bool step = sqlExec("savepoint heldStep") == 0;
  const int64_t result = apply();
  if (step && (result == PULL_ABORT || result == PULL_HELD)) (void)sqlExec("rollback to heldStep", {}, 1);
  if (step) (void)sqlExec("release heldStep", {}, 1);
  return result;
}

void forgetHeldAlerts() {
  toldAlerts.clear();
  held = HeldIndex{};
}
