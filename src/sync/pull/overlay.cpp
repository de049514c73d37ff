#include "sync/pull/overlay.h"

#include <algorithm>
#include <set>

#include "core/clock.h"
#include "core/log.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/writemark.h"
#include "sync/pull/recordstep.h"

namespace {

// Most records given up that one box keeps.
constexpr int64_t KEPT_PER_BOX = 1000;
int64_t keptBound = KEPT_PER_BOX;

struct BoxOverlay {
  std::map<std::string, OverlayEntry> entries;
  std::set<std::string> due;  // given-up records to try once more
  int64_t boxId = 0;
  uint64_t version = 0;
  uint64_t loadedAt = 0;
  uint64_t loadedOn = 0;
};
thread_local std::map<int64_t, BoxOverlay> overlays;

// Given-up records tried on a pause: when each is tried next, per box. Kept
// apart from the overlays, which are read again after a step that was undone:
// their times stay for the connection's life (a new one, as after a restart,
// tries each at once).
struct TryTimes {
  uint64_t on = 0;  // dbOpensOnThisThread() when set
  std::map<std::string, int64_t> of;
  std::set<std::pair<int64_t, std::string>> byTime;
};
thread_local std::map<int64_t, TryTimes> tryTimes;
thread_local uint64_t versions = 0;

// Whether the record step running changed what the thread keeps of an
// overlay: undone, the overlays are read again.
thread_local bool changedInStep = false;

void overlayStepEnded(bool kept) {
  if (!kept && changedInStep) overlays.clear();
  changedInStep = false;
}

void noteChange() {
  static thread_local const bool hooked = (atStepEnd(overlayStepEnded), true);
  (void)hooked;
  if (insideRecordStep()) changedInStep = true;
}

std::string prefixOf(int64_t boxId) { return numText(boxId) + "|"; }

Json orderJson(const ProviderOrder& o) { return Json{{"microTime", o.microTime}, {"nodeId", o.node}, {"id", o.id}}; }
ProviderOrder orderOf(const Json* o) {
  if (!o || !o->is_object()) return {};
  return {jsonGetNumber(o, "microTime", 0), jsonGetNumber(o, "nodeId", 0), jsonGetNumber(o, "id", 0)};
}

OverlayEntry entryOf(const std::string& key, const Json& v) {
  OverlayEntry e;
  e.key = key;
  e.elsewhere = key.find("|row|") != std::string::npos;
  e.kept = key.find("|kept|") != std::string::npos;
  e.table = jsonGetString(&v, "table", "");
  if (v.contains("kind") && v["kind"].is_number_integer()) e.kind = static_cast<ChangeKind>(v["kind"].get<int>());
  e.subject = jsonGetString(&v, "subject", "");
  e.order = orderOf(jsonMemberOfType(&v, "order", JSON_OBJECT));
  e.from = jsonGetString(&v, "from", "");
  e.to = jsonGetString(&v, "to", "");
  if (const Json* paths = jsonMemberOfType(&v, "paths", JSON_ARRAY))
    for (const Json& p : *paths)
      if (p.is_string()) e.paths.push_back(p.get<std::string>());
  e.waits = jsonGetString(&v, "waits", "-");
  e.nameHere = jsonGetString(&v, "nameHere", "");
  e.bucket = jsonGetString(&v, "bucket", "?");
  e.row = jsonGetNumber(&v, "row", 0);
  e.noClientMakes = jsonGetBool(&v, "unmade", false);
  e.offDisk = e.kept && jsonGetBool(&v, "offDisk", false);
  return e;
}

Json jsonOf(const OverlayEntry& e) {
  Json v{{"subject", e.subject}, {"order", orderJson(e.order)}, {"to", e.to}};
  if (e.elsewhere || e.kept) {
    v["row"] = e.row;
    if (e.offDisk) v["offDisk"] = true;
  } else {
    v["table"] = e.table;
    v["kind"] = static_cast<int>(e.kind);
    v["from"] = e.from;
    v["paths"] = e.paths;
    v["waits"] = e.waits;
    if (!e.nameHere.empty()) v["nameHere"] = e.nameHere;
    // Given up for nothing that can come by this program, which tells that
    // apart from a change that only waited behind another ("here"): an
    // earlier program's "-" lacks the mark and is tried once more at the
    // first start (pullmigrate.h).
    if (e.waits == "-") v["checked"] = true;
    v["bucket"] = e.bucket;
    if (e.noClientMakes) v["unmade"] = true;
  }
  return v;
}

TryTimes& timesOf(int64_t boxId) {
  TryTimes& t = tryTimes[boxId];
  if (t.on != dbOpensOnThisThread()) t = TryTimes{dbOpensOnThisThread(), {}, {}};
  return t;
}

void forgetTry(const BoxOverlay& b, const std::string& key) {
  TryTimes& t = timesOf(b.boxId);
  const auto it = t.of.find(key);
  if (it == t.of.end()) return;
  t.byTime.erase({it->second, key});
  t.of.erase(it);
}

void load(int64_t boxId, BoxOverlay& b) {
  b.boxId = boxId;
  b.entries.clear();
  b.due.clear();
  // Read again on the same connection, a record tried on a pause keeps its
  // time; one without a time (after a restart, every one) is tried at once.
  TryTimes& times = timesOf(boxId);
  TryTimes kept{times.on, {}, {}};
  b.version = ++versions;
  b.loadedAt = keptRecordsChanges();
  b.loadedOn = dbOpensOnThisThread();
  const std::string prefix = prefixOf(boxId);
  if (sqlQuery("select key, value from settings where section = ? and key >= ? and key < ? order by rowid",
               {PULL_OVERLAY, prefix, numText(boxId) + "}"}, 0, 1) == 0)
    while (sqlNext()) {
      // One of another shape (a damaged database) is no entry: read past it.
      const JsonDoc v = jsonParse(sqlText(1));
      if (!v || !v->is_object()) continue;
      OverlayEntry e = entryOf(sqlText(0), *v);
      // After a restart every record given up is tried once more: what freed
      // its name or brought what it waits for may have come meanwhile.
      const auto known = times.of.find(e.key);
      if (e.waits == "here" && known != times.of.end()) {
        kept.of[e.key] = known->second;
        kept.byTime.insert({known->second, e.key});
      } else if (!e.elsewhere && !e.kept && e.waits != "-") {
        b.due.insert(e.key);
      }
      b.entries.emplace(e.key, std::move(e));
    }
  (void)sqlFinish();
  times = std::move(kept);
}

BoxOverlay& boxOf(int64_t boxId) {
  BoxOverlay& b = overlays[boxId];
  if (b.version == 0 || b.loadedAt != keptRecordsChanges() || b.loadedOn != dbOpensOnThisThread()) load(boxId, b);
  return b;
}

void store(BoxOverlay& b, const OverlayEntry& e, const Json* record) {
  Json v = jsonOf(e);
  if (record) v["record"] = *record;
  if (sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)", {PULL_OVERLAY, e.key, v.dump()}) !=
      0)
    return;
  b.entries[e.key] = e;
  b.version = ++versions;
  noteChange();
}

void erase(BoxOverlay& b, const std::string& key) {
  (void)sqlExec("delete from settings where section = ? and key = ?", {PULL_OVERLAY, key});
  b.entries.erase(key);
  b.due.erase(key);
  forgetTry(b, key);
  b.version = ++versions;
  noteChange();
}

// Room for a record of `bucket`: a full overlay loses the newest given-up
// record of the author with most. false when this one is the one to lose.
bool roomFor(BoxOverlay& b, const std::string& bucket) {
  std::map<std::string, std::pair<int64_t, const OverlayEntry*>> counts;  // count, newest
  int64_t kept = 0;
  for (const auto& [key, e] : b.entries) {
    if (e.elsewhere || e.kept) continue;
    ++kept;
    auto& [count, newest] = counts[e.bucket];
    ++count;
    if (!newest || newest->order < e.order) newest = &e;
  }
  if (kept < keptBound) return true;
  const auto fullest = std::max_element(counts.begin(), counts.end(), [](const auto& x, const auto& y) {
    return x.second.first < y.second.first;
  });
  if (fullest == counts.end() || fullest->first == bucket || fullest->second.first <= counts[bucket].first + 1)
    return false;
  const std::string dropped = fullest->second.second->key;
  VLOG(LL_WARN, "Not keeping " + dropped + " to try again: the box keeps " + numText(keptBound) +
                    " records given up, its author the most");
  erase(b, dropped);
  return true;
}

}  // namespace

uint64_t overlayVersion(int64_t boxId) { return boxOf(boxId).version; }

const std::map<std::string, OverlayEntry>& overlayEntries(int64_t boxId) { return boxOf(boxId).entries; }

void overlayRulesOf(int64_t boxId, std::vector<ModelRule>& out) {
  for (const auto& [key, e] : boxOf(boxId).entries) {
    if (e.kept || e.noClientMakes) continue;
    ModelRule r;
    r.order = e.order;
    r.subject = e.subject;
    r.givenUp = !e.elsewhere;
    if (e.elsewhere) {
      // From where the row is here now to where the box names it.
      if (sqlQuery("select name from files where id = ? and boxId = ?", {e.row, boxId}, 1, 1) == 0) r.from = sqlText(0);
      (void)sqlFinish();
      if (r.from.empty()) continue;
      r.kind = ModelRule::Kind::Elsewhere;
      r.row = e.row;
      r.to = e.to;
    } else if (e.waits.rfind("users|", 0) == 0) {
      // Given up while it waited for its actor, who is no member of the box:
      // the members never made it, and go on naming the entry as before.
      continue;
    } else if (e.kind == ChangeKind::Rename) {
      r.kind = ModelRule::Kind::Rename;
      r.from = e.from;
      r.to = e.to;
    } else if (e.kind == ChangeKind::Deletion) {
      r.kind = ModelRule::Kind::Deletion;
    } else if (e.kind == ChangeKind::FolderRecord || e.kind == ChangeKind::FileRecord) {
      r.kind = ModelRule::Kind::Creation;
      r.to = e.to;
      r.folder = e.kind == ChangeKind::FolderRecord;
    } else {
      continue;
    }
    out.push_back(std::move(r));
  }
}

JsonDoc overlayRecordOf(const std::string& key) {
  JsonDoc v;
  if (sqlQuery("select value from settings where section = ? and key = ?", {PULL_OVERLAY, key}, 1, 1) == 0)
    v = jsonParse(sqlText(0));
  (void)sqlFinish();
  if (!v) return v;
  const Json* record = jsonMemberOfType(v.get(), "record", JSON_OBJECT);
  return record ? std::make_unique<Json>(*record) : JsonDoc();
}

bool keepGivenUp(int64_t boxId, OverlayEntry entry, const Json& record) {
  BoxOverlay& b = boxOf(boxId);
  if (!roomFor(b, entry.bucket)) {
    VLOG(LL_WARN, "Not keeping " + entry.key + " to try again: the box keeps " + numText(keptBound) +
                      " records given up, its author the most");
    return false;
  }
  entry.elsewhere = false;
  store(b, entry, &record);
  b.due.erase(entry.key);
  forgetTry(b, entry.key);
  return true;
}

void keepElsewhere(int64_t boxId, int64_t row, const std::string& subject, const std::string& named,
                   const ProviderOrder& at) {
  BoxOverlay& b = boxOf(boxId);
  OverlayEntry e;
  e.key = prefixOf(boxId) + "row|" + numText(row);
  // What the box names it by as of a later place in the provider's order
  // stands: a rename found to be a member's only now, or applied late, says
  // nothing about where the box names the entry after the later one.
  if (const auto known = b.entries.find(e.key); known != b.entries.end() && known->second.elsewhere &&
                                                 known->second.order > at)
    return;
  e.elsewhere = true;
  e.row = row;
  e.subject = subject;
  e.to = named;
  e.order = at;
  store(b, e, nullptr);
}

void keepOnDisk(int64_t boxId, int64_t row, const std::string& here) {
  BoxOverlay& b = boxOf(boxId);
  OverlayEntry e;
  e.key = prefixOf(boxId) + "kept|" + numText(row);
  e.kept = true;
  e.row = row;
  e.to = here;
  store(b, e, nullptr);
}

void keptFollowMove(int64_t boxId, const std::string& from, const std::string& to) {
  BoxOverlay& b = boxOf(boxId);
  std::vector<OverlayEntry> moved;
  for (const auto& [key, e] : b.entries)
    if (e.kept && e.to.compare(0, from.size() + 1, from + "/") == 0) moved.push_back(e);
  for (OverlayEntry& e : moved) {
    e.to = to + e.to.substr(from.size());
    store(b, e, nullptr);
  }
}

int64_t keptOnDiskAt(int64_t boxId, const std::string& here) {
  // Two kept by one path (a folder deleted, made again there and deleted
  // again): the one on disk there is the later one's.
  int64_t row = 0;
  for (const auto& [key, e] : boxOf(boxId).entries)
    if (e.kept && e.to == here) row = std::max(row, e.row);
  return row;
}

void keptOffDisk(int64_t boxId, int64_t row) {
  BoxOverlay& b = boxOf(boxId);
  const auto it = b.entries.find(prefixOf(boxId) + "kept|" + numText(row));
  if (it == b.entries.end() || it->second.offDisk) return;
  OverlayEntry e = it->second;
  e.offDisk = true;
  store(b, e, nullptr);
}

void forgetKeptOnDisk(int64_t boxId, int64_t row) {
  BoxOverlay& b = boxOf(boxId);
  const std::string key = prefixOf(boxId) + "kept|" + numText(row);
  if (b.entries.count(key)) erase(b, key);
}

bool keptOnDiskStoredAt(int64_t boxId, const std::string& here) {
  // A seek over the box's kept folders alone, a few at most.
  const std::string from = prefixOf(boxId) + "kept|";
  bool kept = false;
  if (sqlQuery("select 1 from settings where section = ? and key >= ? and key < ? and json_extract(value, '$.to') = ? "
               "and json_extract(value, '$.offDisk') is null limit 1",
               {PULL_OVERLAY, from, prefixOf(boxId) + "kept}", here}, 1, 1) == 0)
    kept = true;
  (void)sqlFinish();
  return kept;
}

bool liesElsewhere(int64_t boxId, int64_t row) {
  return boxOf(boxId).entries.count(prefixOf(boxId) + "row|" + numText(row)) != 0;
}

void forgetElsewhere(int64_t boxId, int64_t row) {
  BoxOverlay& b = boxOf(boxId);
  const std::string key = prefixOf(boxId) + "row|" + numText(row);
  if (b.entries.count(key)) erase(b, key);
}

namespace {

// What the overlay kept of `subject` goes (with `at`: up to that place in
// the provider's order, but its renames given up before it, which are due
// now: tried once more after the change at `at`, they go into the history).
void leaveOverlayOf(int64_t boxId, const std::string& subject, const ProviderOrder* at, bool later) {
  if (subject.empty()) return;
  BoxOverlay& b = boxOf(boxId);
  std::vector<std::string> gone;
  for (const auto& [key, e] : b.entries) {
    if (e.subject != subject || (at && !later && *at < e.order)) continue;
    if (at && !e.elsewhere && !e.kept && e.table == "events" && e.kind == ChangeKind::Rename && e.order != *at) {
      forgetTry(b, key);
      b.due.insert(key);
    } else {
      gone.push_back(key);
    }
  }
  for (const std::string& key : gone) erase(b, key);
}

}  // namespace

void forgetOverlayOf(int64_t boxId, const std::string& subject) { leaveOverlayOf(boxId, subject, nullptr, false); }

void overlayTakenOver(int64_t boxId, const std::string& subject, const ProviderOrder& at, bool later) {
  leaveOverlayOf(boxId, subject, &at, later);
}

void forgetOverlayKey(int64_t boxId, const std::string& key) {
  BoxOverlay& b = boxOf(boxId);
  if (b.entries.count(key)) erase(b, key);
}

void dropOverlayAt(int64_t boxId, const std::string& path) {
  // The rows at the path and below it, and the records given up whose paths
  // start there: by a range of keys and values, as another thread does it.
  const std::string prefix = prefixOf(boxId);
  std::vector<std::string> keys;
  if (sqlQuery("select s.key from settings s where s.section = ?1 and s.key >= ?2 and s.key < ?3 and ("
               "exists (select 1 from files f where f.boxId = ?4 and f.id = json_extract(s.value, '$.row') and "
               "(f.name = ?5 or (f.name >= ?5 || '/' and f.name < ?5 || '0'))) or "
               "json_extract(s.value, '$.from') = ?5 or (json_extract(s.value, '$.from') >= ?5 || '/' and "
               "json_extract(s.value, '$.from') < ?5 || '0'))",
               {PULL_OVERLAY, prefix, numText(boxId) + "}", boxId, path}, 0, 1) == 0)
    while (sqlNext()) keys.push_back(sqlText(0));
  (void)sqlFinish();
  for (const std::string& key : keys)
    (void)sqlExec("delete from settings where section = ? and key = ?", {PULL_OVERLAY, key});
  if (!keys.empty()) noteKeptRecordsChanged();
}

void overlayMayFree(int64_t boxId, ChangeKind kind, const std::vector<std::string>& paths, const std::string& came) {
  BoxOverlay& b = boxOf(boxId);
  if (b.entries.empty()) return;
  const bool frees = kind == ChangeKind::Deletion || kind == ChangeKind::Rename || kind == ChangeKind::Purge;
  const bool brings = kind == ChangeKind::FolderRecord || kind == ChangeKind::Rename;
  for (const auto& [key, e] : b.entries) {
    if (e.elsewhere || e.kept || e.waits == "-") continue;
    bool wake = !came.empty() && e.waits == came;
    if (!wake && e.waits.empty() && frees)
      for (const std::string& p : paths)
        wake = wake || std::any_of(e.paths.begin(), e.paths.end(), [&](const std::string& t) { return pathsMeet(p, t); }) ||
               (!e.nameHere.empty() && pathsMeet(p, e.nameHere));
    if (!wake && brings && e.waits.rfind("folder|", 0) == 0) {
      const std::string folder = e.waits.substr(7);
      wake = std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return pathsMeet(p, folder); });
    }
    if (wake) b.due.insert(key);
  }
}

void overlayFolderChanged(int64_t boxId, const std::string& folder) {
  BoxOverlay& b = boxOf(boxId);
  for (const auto& [key, e] : b.entries) {
    if (e.elsewhere || e.kept || e.waits != "here") continue;
    if (folder.empty() ||
        std::any_of(e.paths.begin(), e.paths.end(), [&](const std::string& p) { return pathsMeet(folder, p); })) {
      forgetTry(b, key);
      b.due.insert(key);
    }
  }
}

std::vector<std::string> takeOverlayDue(int64_t boxId, bool namesOnly) {
  BoxOverlay& b = boxOf(boxId);
  std::vector<std::pair<ProviderOrder, std::string>> due;
  std::set<std::string> left;
  for (const std::string& key : b.due) {
    const auto it = b.entries.find(key);
    if (it == b.entries.end()) continue;
    if (namesOnly && !it->second.waits.empty())
      left.insert(key);
    else
      due.emplace_back(it->second.order, key);
  }
  b.due = std::move(left);
  std::sort(due.begin(), due.end());
  std::vector<std::string> keys;
  for (auto& [order, key] : due) keys.push_back(std::move(key));
  return keys;
}

void overlayDueAgain(int64_t boxId, const std::vector<std::string>& keys) {
  BoxOverlay& b = boxOf(boxId);
  for (const std::string& key : keys)
    if (b.entries.count(key)) b.due.insert(key);
}

void overlayWaitsFor(int64_t boxId, const std::string& key, const std::string& waits, const std::string& nameHere) {
  BoxOverlay& b = boxOf(boxId);
  const auto it = b.entries.find(key);
  const std::string at = waits.empty() ? nameHere : "";
  if (it == b.entries.end() || (it->second.waits == waits && it->second.nameHere == at)) return;
  OverlayEntry e = it->second;
  e.waits = waits;
  e.nameHere = at;
  const JsonDoc record = overlayRecordOf(key);
  store(b, e, record.get());
  if (waits != "here") forgetTry(b, key);
}

void overlayTryAt(int64_t boxId, const std::string& key, int64_t at) {
  BoxOverlay& b = boxOf(boxId);
  const auto it = b.entries.find(key);
  if (it == b.entries.end() || it->second.waits != "here") return;
  forgetTry(b, key);
  TryTimes& t = timesOf(boxId);
  t.of[key] = at;
  t.byTime.insert({at, key});
}

void overlayDueBy(int64_t boxId, int64_t now) {
  BoxOverlay& b = boxOf(boxId);
  const TryTimes& t = timesOf(boxId);
  while (!t.byTime.empty() && t.byTime.begin()->first <= now) {
    const std::string key = t.byTime.begin()->second;
    forgetTry(b, key);
    if (b.entries.count(key)) b.due.insert(key);
  }
}

int64_t overlayNextTry(int64_t boxId) {
  (void)boxOf(boxId);
  const TryTimes& t = timesOf(boxId);
  return t.byTime.empty() ? 0 : t.byTime.begin()->first;
}

bool overlayHasDue(int64_t boxId) { return !boxOf(boxId).due.empty(); }

bool overlayKeeps(int64_t boxId, const std::string& table, int64_t node, int64_t id) {
  const BoxOverlay& b = boxOf(boxId);
  const auto it = b.entries.find(prefixOf(boxId) + table + "|" + numText(node) + "|" + numText(id));
  return it != b.entries.end() && it->second.waits != "-";
}

void setOverlayBoundForTests(int64_t kept) { keptBound = kept > 0 ? kept : KEPT_PER_BOX; }

void forgetOverlayMemory() {
  overlays.clear();
  tryTimes.clear();
}
