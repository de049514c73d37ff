// The list of records refused as unusable or set aside, kept in the settings section of refused records: what is on it is never asked for again, and the user is told once per box and run.
#include "sync/pull/refusedrecords.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/appevents.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/writemark.h"
#include "sync/pull/recordfields.h"

namespace {

constexpr int64_t TEXT_REFUSED_RECORDS = 470;

}  // namespace

namespace {

// One notice per box and run about refused records.
std::mutex noticeMutex;
std::set<int64_t> noticedBoxes;

std::string refusedKey(int64_t boxId, const std::string& table, int64_t node, int64_t id) {
  return numText(boxId) + "|" + table + "|" + numText(node) + "|" + numText(id);
}

// The value that marks numbers kept because a purge deleted their rows.
const char* const PURGED_VALUE = "purged";

// Writes of refused or set-aside entries by this process: each one ends what
// a thread remembers about a box having none (see boxMayHaveRefused).
std::atomic<uint64_t> refusedWrites{0};

// What the pulling thread knows about one box's refused entries (see keptBoxFact).
thread_local KeptBoxFact refusedPresence;

// false only when the box is known to have no refused or set-aside entry at
// all, so that a pull of a box that never refused anything makes no look-up
// per record. Outside a write transaction it always answers true.
bool boxMayHaveRefused(int64_t boxId) {
  return keptBoxHasKeysIn(refusedPresence, boxId, refusedWrites.load(), REFUSED_SECTION);
}

}  // namespace

int64_t refuseRecord(int64_t boxId, const std::string& table, const Json& record, const std::string& why,
                     const std::string& email, bool tell) {
  int64_t node = recordNumberIn(record, "nodeId", 1, PULL_MAX_NODE);
  int64_t id = recordNumberIn(record, "id", 1, INT64_MAX);
  VLOG(LL_WARN, "Refused " + table + " record " + recordField(record, "nodeId") + "/" + recordField(record, "id") + " of box " +
                    numText(boxId) + ": " + why);
  if (node > 0 && id > 0) keepRefusedNumbers(boxId, table, node, id, email);
  if (!tell) return node > 0 && id > 0 ? PULL_REFUSED : PULL_IGNORED;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(noticeMutex);
    first = noticedBoxes.insert(boxId).second;
  }
  if (first) {
    std::string name;
    if (sqlQuery("select name from boxes where id = ?", {boxId}, 1, 1) == 0) name = sqlText(0);
    sqlFinish();
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_REFUSED_RECORDS, {{"BOX", name}}));
  }
  return node > 0 && id > 0 ? PULL_REFUSED : PULL_IGNORED;
}

void keepRefusedNumbers(int64_t boxId, const std::string& table, int64_t node, int64_t id, const std::string& value) {
  (void)sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)",
                {REFUSED_SECTION, refusedKey(boxId, table, node, id), value}, 1);
  refusedWrites.fetch_add(1);
  // Counted once every so many entries: a flood of records left out (or of
  // renames waiting for their folders) must not cost a count of the whole list each.
  static thread_local int sinceCount = 0;
  if (++sinceCount < 256) return;
  sinceCount = 0;
  capSetAside(PULL_MAX_SET_ASIDE);
}

void forgetRefusedNumbers(int64_t boxId, const std::string& table, int64_t node, int64_t id) {
  (void)sqlExec("delete from settings where section = ? and key = ?", {REFUSED_SECTION, refusedKey(boxId, table, node, id)},
                1);
  refusedWrites.fetch_add(1);
}

bool isRefused(int64_t boxId, const std::string& table, int64_t node, int64_t id, bool* purged) {
  if (purged) *purged = false;
  if (!boxMayHaveRefused(boxId)) return false;
  bool found = sqlQuery("select value from settings where section = ? and key = ?",
                        {REFUSED_SECTION, refusedKey(boxId, table, node, id)}, 1, 1) == 0;
  if (purged) *purged = found && sqlText(0) == PURGED_VALUE;
  sqlFinish();
  return found;
}

bool fileRecordPassed(int64_t boxId, int64_t node, int64_t id) {
  if (node < 1 || node > PULL_MAX_NODE || id < 1) return false;
  std::vector<int64_t> highest(static_cast<size_t>(node), 0);
  if (sqlQuery("select max(serverId) from files where boxId = ? and nodeId = ?", {boxId, node}, 1, 1) == 0)
    highest[static_cast<size_t>(node - 1)] = sqlInt64(0);
  sqlFinish();
  raiseToRefused(boxId, "files", highest);
  bool present = sqlQuery("select 1 from files where boxId = ? and nodeId = ? and serverId = ?", {boxId, node, id}, 1,
                          1) == 0;
  sqlFinish();
  if (present || highest[static_cast<size_t>(node - 1)] < id) return false;
  // Its record came and waits in the held list: the file is still to be made, not gone.
  const bool held = sqlQuery("select 1 from settings where section = ? and key = ?",
                             {HELD_RECORDS, numText(boxId) + "|files|" + numText(node) + "|" + numText(id)}, 1, 1) == 0;
  sqlFinish();
  // So does one given up at the bound and kept to be made once its folder or a row comes.
  return !held && !overlayKeeps(boxId, "files", node, id);
}

bool isRefusedMember(int64_t boxId, const std::string& email) {
  // The box's refused members by a range of keys (the section's index reads
  // those alone), not a LIKE: a LIKE pattern given as a bound value makes the
  // library prepare the statement anew for every new value, and this runs
  // for every pulled version and event.
  if (!boxMayHaveRefused(boxId)) return false;
  bool found = sqlQuery("select 1 from settings where section = ? and key >= ? and key < ? and value = ?",
                        {REFUSED_SECTION, numText(boxId) + "|users|", numText(boxId) + "|users}", email}, 1, 1) == 0;
  sqlFinish();
  return found;
}




void raiseToRefused(int64_t boxId, const std::string& table, std::vector<int64_t>& highest) {
  std::string prefix = numText(boxId) + "|" + table + "|";
  if (sqlQuery("select key from settings where section = ? and key >= ? and key < ?",
               {REFUSED_SECTION, prefix, numText(boxId) + "|" + table + "}"}, 0, 1) != 0) {
    sqlFinish();
    return;
  }
  while (sqlNext()) {
    std::string rest = sqlText(0).substr(prefix.size());
    size_t bar = rest.find('|');
    if (bar == std::string::npos) continue;
    int64_t node = std::atoll(rest.substr(0, bar).c_str());
    int64_t id = std::atoll(rest.substr(bar + 1).c_str());
    if (node < 1 || node > PULL_MAX_NODE || id < 1) continue;
    if (highest.size() < static_cast<size_t>(node)) highest.resize(static_cast<size_t>(node), 0);
    if (highest[static_cast<size_t>(node - 1)] < id) highest[static_cast<size_t>(node - 1)] = id;
  }
  sqlFinish();
}

void forgetRefusedRecordNotices() {
  std::lock_guard<std::mutex> lock(noticeMutex);
  noticedBoxes.clear();
}

void keepPurgedNumbers(int64_t fileId) {
  struct Numbers {
    int64_t boxId;
    std::string table;
    int64_t node;
    int64_t id;
  };
  std::vector<Numbers> kept;
  // The file, its versions and the events that the purge deletes with it.
  const std::string sql =
      "select f.boxId, 'files', f.nodeId, f.serverId from files f where f.id = ?1 "
      "union all select f.boxId, 'versions', v.nodeId, v.serverId from versions v join files f on f.id = v.fileId "
      "where f.id = ?1 "
      "union all select e.boxId, 'events', e.nodeId, e.serverId from events e where (e.type = " +
      numText(EVENT_PUBLISHED) + " and e.subjectId in (select id from versions where fileId = ?1)) or (0 != e.type & " +
      numText(EVENT_MASK_FILE_PURGE) + " and e.subjectId = ?1)";
  if (sqlQuery(sql, {fileId}, 0, 0) == 0) {
    while (sqlNext()) {
      Numbers n{sqlInt64(0), sqlText(1), sqlInt64(2), sqlInt64(3)};
      if (n.node >= 1 && n.node <= PULL_MAX_NODE && n.id > 0) kept.push_back(n);
    }
  }
  sqlFinish();
  for (const Numbers& n : kept) keepRefusedNumbers(n.boxId, n.table, n.node, n.id, PURGED_VALUE);
}

void capSetAside(int64_t maximum) {
  int64_t count = 0;
  if (sqlQuery("select count(*) from settings where section = ?", {REFUSED_SECTION}, 1, 1) == 0) count = sqlInt64(0);
  sqlFinish();
  if (count <= maximum) return;
  // The oldest go, a tenth of the list at a time; what each (box, table,
  // node) loses survives as one entry holding its highest number, so that the
  // known-highest lists still ask past every record that was set aside.
  const int64_t drop = count - maximum + maximum / 10;
  std::vector<std::string> keys;
  std::map<std::string, int64_t> floors;
  if (sqlQuery("select key from settings where section = ? order by rowid limit ?", {REFUSED_SECTION, drop}, 0, 1) ==
      0) {
    while (sqlNext()) {
      std::string key = sqlText(0);
      keys.push_back(key);
      size_t bar = key.rfind('|');
      if (bar == std::string::npos) continue;
      int64_t id = std::atoll(key.c_str() + bar + 1);
      int64_t& floor = floors[key.substr(0, bar)];
      floor = std::max(floor, id);
    }
  }
  sqlFinish();
  for (const std::string& key : keys) (void)sqlExec("delete from settings where section = ? and key = ?", {REFUSED_SECTION, key}, 1);
  for (const auto& [prefix, id] : floors)
    (void)sqlExec("insert or replace into settings (section, key, value) values (?, ?, '')",
                  {REFUSED_SECTION, prefix + "|" + numText(id)}, 1);
  refusedWrites.fetch_add(1);
  static std::once_flag warned;
  std::call_once(warned, [&] {
    VLOG(LL_WARN, "The list of set-aside records reached " + numText(count) + " entries; the oldest were folded into "
                      "their highest numbers");
  });
}

