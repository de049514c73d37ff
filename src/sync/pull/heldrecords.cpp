#include "sync/pull/heldrecords.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "core/appevents.h"
#include "core/clock.h"
#include "core/crashpoint.h"
#include "core/dates.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/pauses.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/writemark.h"
#include "sync/pull/holdrule.h"
#include "sync/pull/pulledevent.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/renametargets.h"
#include "sync/pull/setaside.h"

namespace {

// Alert raised for records that waited long: "A change that the box brought
// for <FILE> has waited since <SINCE> ...", and for many of them in a box.
constexpr int64_t TEXT_HELD_LONG = 549;
constexpr int64_t TEXT_HELD_LONG_MANY = 551;
// Changes given up here: one, and many in a box.
constexpr int64_t TEXT_GIVEN_UP = 552;
constexpr int64_t TEXT_GIVEN_UP_MANY = 554;
// Records of one author refused over its bound.
constexpr int64_t TEXT_OVER_BOUND = 555;
// Renames that began to wait for their folders, many in a box.
constexpr int64_t TEXT_RENAMES_WAIT = 550;

// How long one step of the sweep holds the write lock at most before it commits.
constexpr int64_t kSweepStepMicros = 50000;

thread_local HoldNote lastHold;
// The targets of held renames that an arriving deletion took the place of, by subject.
thread_local std::map<std::string, SupersededRename> supersededTargets;
thread_local bool replayingWithoutActor = false;
thread_local bool replayingNameWaitOver = false;

int64_t perAuthorBound = HELD_PER_AUTHOR;
int64_t perBoxBound = HELD_PER_BOX;
int64_t keptBound = GIVEN_UP_NAMES_PER_BOX;

// A record given up at the bound that is kept to be tried once more: the
// paths it touches, the row it waits for ("<table>|<node>|<id>" or
// "users|<e-mail>"; empty when it waits for a name to be freed), whose it
// counts as, and its place in the provider's order.
struct GivenUp {
  std::vector<std::string> paths;
  std::string waits;
  std::string bucket;
  ProviderOrder order;
  // Its subject and kind, and a rename's target as it names it ("" when not
  // known): a record of its file that comes late is made where it leaves it.
  std::string subject;
  ChangeKind kind = ChangeKind::Other;
  std::string to;
};

// What the pull thread knows of one box's held records: loaded at the box's
// first pass of the process life, kept up to date by its own writes (the only
// thread that holds records), and loaded again when another thread changed
// the lists (keptRecordsChanges).
struct BoxHeld {
  PendingIndex index{HELD_BOUND_S};
  uint64_t loadedAt = 0;
  uint64_t loadedOn = 0;      // dbOpensOnThisThread() when loaded: a new connection may be another database
  std::set<int64_t> woken;    // to be tried at the next sweep whatever their pause
  int64_t lastSeq = 0;        // the index's numbers are never given twice
  // While records wait for rows that only a pull brings: the pass the box
  // asks for itself (unix seconds), on a pause that grows while none comes.
  int64_t rowsPassAt = 0;
  int64_t rowsPause = 0;
  // The highest held number of each table and node, worked out once per change of the index.
  uint64_t highestOf = UINT64_MAX;
  std::map<std::string, std::vector<int64_t>> highest;
  // The records given up at the bound that may still apply (NAMES_GIVEN_UP),
  // by key: those another entry had the name of, and those that waited for a
  // row that had not come. And those whose name a change may have freed or
  // whose row came: tried once more at the next sweep.
  std::map<std::string, GivenUp> givenUpNames;
  std::set<std::string> namesFreed;
  // The folders held renames wait for that are not on disk, by the number of
  // folder rows in the trash that have their path as the last sweep found it.
  std::map<std::string, int64_t> trashedAtWaits;
};
thread_local std::map<int64_t, BoxHeld> heldBoxes;

// What the user is told once per box and pass.
struct PassNotices {
  int64_t folderWaits = 0;
  std::string folderExample;
  int64_t givenUp = 0;
  std::string givenUpExample, givenUpWhy;
  int64_t overBound = 0;
  std::string overBoundExample;
};
thread_local std::map<int64_t, PassNotices> passNotices;
// The long-wait alert raised for each box (pull thread): its text, and the
// key of the one change it names when it was raised for that change alone
// ("" when it names how many wait in the box), with the path it named.
struct ToldAlert {
  std::string text;
  std::string only;
  std::string shown;
};
thread_local std::map<int64_t, ToldAlert> toldAlerts;

std::string boxPrefix(int64_t boxId) { return numText(boxId) + "|"; }

// A superseded rename as a held deletion keeps it: its target under
// "superseded", its place in the provider's order under "supersededOrder"
// (entries kept before that key have the target alone).
void putSuperseded(Json& entry, const SupersededRename& s) {
  entry["superseded"] = s.to;
  if (s.order)
    entry["supersededOrder"] = Json{{"microTime", s.order->microTime}, {"nodeId", s.order->node}, {"id", s.order->id}};
  else
    entry.erase("supersededOrder");
}

SupersededRename supersededOf(const Json& entry) {
  SupersededRename s;
  s.to = jsonGetString(&entry, "superseded", "");
  if (const Json* order = jsonMemberOfType(&entry, "supersededOrder", JSON_OBJECT)) {
    const auto number = [order](const char* name) {
      const Json* n = jsonMemberOfType(order, name, JSON_NUMBER);
      return n && n->is_number_integer() ? n->get<int64_t>() : int64_t{0};
    };
    const ProviderOrder o{number("microTime"), number("nodeId"), number("id")};
    if (o.microTime > 0 && o.node > 0 && o.id > 0) s.order = o;
  }
  return s;
}

int64_t tickAfter(int64_t t) { return (t + HELD_TICK_S - 1) / HELD_TICK_S * HELD_TICK_S; }

// The pause after the `tries`-th try that failed (the first pause after none).
int64_t pauseAfter(int64_t tries) {
  int64_t pause = 0;
  for (int64_t i = 0; i <= tries && pause < HELD_LONGEST_PAUSE_S; ++i)
    pause = grownPause(pause, HELD_FIRST_PAUSE_S, HELD_LONGEST_PAUSE_S);
  return pause;
}

Json waitOf(const HoldNote& note) {
  if (!note.waitFolder.empty()) return Json{{"folder", note.waitFolder}};
  if (note.waitTable == "users") return Json{{"table", "users"}, {"email", note.waitEmail}};
  if (!note.waitTable.empty()) return Json{{"table", note.waitTable}, {"node", note.waitNode}, {"id", note.waitId}};
  return Json();
}

std::string waitsText(const Json& wait) {
  if (!wait.is_object()) return "";
  if (wait.contains("folder")) return "folder|" + jsonGetString(&wait, "folder", "");
  const std::string table = jsonGetString(&wait, "table", "");
  if (table == "users") return "users|" + jsonGetString(&wait, "email", "");
  if (table.empty()) return "";
  return table + "|" + numText(wait.value("node", int64_t{0})) + "|" + numText(wait.value("id", int64_t{0}));
}

// The numbers of a key "<boxId>|<table>|<node>|<id>".
bool keyNumbers(const std::string& key, std::string& table, int64_t& node, int64_t& id) {
  const std::vector<std::string> parts = splitOn(key, '|');
  if (parts.size() != 4) return false;
  table = parts[1];
  node = std::atoll(parts[2].c_str());
  id = std::atoll(parts[3].c_str());
  return node > 0 && id > 0;
}

// Refuses the numbers of a held record for good: they stay asked past.
void refuseKey(int64_t boxId, const std::string& key, const std::string& value = "") {
  std::string table;
  int64_t node = 0, id = 0;
  if (keyNumbers(key, table, node, id)) keepRefusedNumbers(boxId, table, node, id, value);
}

void deleteEntry(const std::string& key) {
  (void)sqlExec("delete from settings where section = ? and key = ?", {HELD_RECORDS, key});
}

JsonDoc readEntry(const std::string& key) {
  JsonDoc entry;
  if (sqlQuery("select value from settings where section = ? and key = ?", {HELD_RECORDS, key}, 1, 1) == 0)
    entry = jsonParse(sqlText(0));
  (void)sqlFinish();
  return entry;
}

// The live file row a subject "f|<node>|<id>" names; 0 when none.
int64_t fileRowOf(int64_t boxId, const std::string& subject) {
  const std::vector<std::string> parts = splitOn(subject, '|');
  if (parts.size() != 3 || parts[0] != "f") return 0;
  int64_t row = 0;
  if (sqlQuery("select id from files where boxId = ? and nodeId = ? and serverId = ? order by perms & " +
                   numText(FILE_PERM_DELETED) + " limit 1",
               {boxId, std::atoll(parts[1].c_str()), std::atoll(parts[2].c_str())}, 1, 1) == 0)
    row = sqlInt64(0);
  (void)sqlFinish();
  return row;
}

// The change as the rule sees it, from its stored entry. Entries of an
// earlier program lack what the rule reads: they keep their path, count as
// of an unknown author and wait behind others as they did.
PendingChange changeOf(int64_t seq, const std::string& key, const Json& e) {
  PendingChange c;
  c.seq = seq;
  c.key = key;
  c.subject = jsonGetString(&e, "subject", "");
  const std::string path = jsonGetString(&e, "path", "");
  if (e.contains("kind") && e["kind"].is_number_integer()) {
    c.kind = static_cast<ChangeKind>(e["kind"].get<int>());
    if (const Json* paths = jsonMemberOfType(&e, "paths", JSON_ARRAY))
      for (const Json& p : *paths)
        if (p.is_string()) c.paths.push_back(p.get<std::string>());
  } else {
    const Json* record = jsonMemberOfType(&e, "record", JSON_OBJECT);
    if (record) c.kind = readPulledRecord(0, "", jsonGetString(&e, "table", ""), *record, false).kind;
    if (!path.empty()) c.paths.push_back(path);
  }
  if (const Json* record = jsonMemberOfType(&e, "record", JSON_OBJECT))
    c.order = {recordNumber(*record, "microTime"), recordNumber(*record, "nodeId"), recordNumber(*record, "id")};
  c.bucket = jsonGetString(&e, "bucket", "?");
  c.since = e.value("since", int64_t{0});
  c.waits = waitsText(e.value("wait", Json()));
  c.historyOnly = e.value("historyOnly", false);
  c.nameHeld = e.value("nameHeld", false);
  c.here = jsonGetString(&e, "here", "");
  const bool behind = e.value("behind", false);
  // A rename waiting for its folder is looked at when the folder comes.
  c.next = behind || c.waits.rfind("folder|", 0) == 0 ? 0 : std::max<int64_t>(e.value("next", int64_t{0}), 1);
  return c;
}

// Moves the renames an earlier program kept waiting for their folders into
// the held list, each waiting for its folder.
void migrateWaitingRenames(int64_t boxId) {
  const std::string prefix = boxPrefix(boxId);
  std::vector<std::pair<std::string, std::string>> old;
  if (sqlQuery("select key, value from settings where section = ? and substr(key, 1, length(?)) = ? order by rowid",
               {WAITING_RENAMES, prefix, prefix}, 0, 1) == 0)
    while (sqlNext()) old.emplace_back(sqlText(0), sqlText(1));
  (void)sqlFinish();
  if (old.empty()) return;
  OwnTransaction transaction;
  const int64_t now = unixSeconds();
  for (const auto& [key, value] : old) {
    const JsonDoc kept = jsonParse(value);
    const Json* record = kept ? jsonMemberOfType(kept.get(), "record", JSON_OBJECT) : nullptr;
    const int64_t row = std::atoll(key.substr(prefix.size()).c_str());
    if (record) {
      const PulledRecord r = readPulledRecord(boxId, "", "events", *record, false);
      std::string rowPath;
      if (sqlQuery("select name from files where id = ?", {row}, 1, 1) == 0) rowPath = sqlText(0);
      (void)sqlFinish();
      const std::string folder = jsonGetString(kept.get(), "folder", ""), to = jsonGetString(kept.get(), "to", "");
      Json entry{{"record", *record}, {"table", "events"}, {"subject", r.subject}, {"kind", int(ChangeKind::Rename)},
                 {"paths", Json::array({rowPath, to})}, {"to", to}, {"bucket", "?"},
                 {"since", now}, {"causeSince", now}, {"tries", 0}, {"next", 0},
                 {"wait", Json{{"folder", folder}}}, {"why", "its folder is not in the box (yet)"},
                 {"path", rowPath}, {"actorOnly", false}};
      if (r.node > 0)
        (void)sqlExec("insert or ignore into settings (section, key, value) values (?, ?, ?)",
                      {HELD_RECORDS, pulledRecordKey(boxId, r), entry.dump()});
      noteTargetNotMade(boxId, row, to);
    }
    (void)sqlExec("delete from settings where section = ? and key = ?", {WAITING_RENAMES, key});
  }
  VLOG(LL_INFO, numText(int64_t(old.size())) + " renames waiting for their folders now wait among the held records");
}

void loadBox(int64_t boxId, BoxHeld& b) {
  b = BoxHeld{};
  b.loadedAt = keptRecordsChanges();
  b.loadedOn = dbOpensOnThisThread();
  migrateWaitingRenames(boxId);
  const std::string prefix = boxPrefix(boxId);
  if (sqlQuery("select key, value from settings where section = ? and substr(key, 1, length(?)) = ? order by rowid",
               {HELD_RECORDS, prefix, prefix}, 0, 1) == 0) {
    while (sqlNext()) {
      const JsonDoc e = jsonParse(sqlText(1));
      if (!e) continue;
      b.index.add(changeOf(++b.lastSeq, sqlText(0), *e));
      // After a restart every held record is looked at once.
      b.woken.insert(b.lastSeq);
    }
  }
  (void)sqlFinish();
  // So is every record given up and kept: what freed its name or brought
  // its row may have come before the restart.
  if (sqlQuery("select key, value from settings where section = ? and substr(key, 1, length(?)) = ? order by rowid",
               {NAMES_GIVEN_UP, prefix, prefix}, 0, 1) == 0) {
    while (sqlNext()) {
      const JsonDoc e = jsonParse(sqlText(1));
      GivenUp kept;
      if (const Json* list = e ? jsonMemberOfType(e.get(), "paths", JSON_ARRAY) : nullptr)
        for (const Json& p : *list)
          if (p.is_string() && !p.get<std::string>().empty()) kept.paths.push_back(p.get<std::string>());
      if (e) {
        kept.waits = waitsText(e->value("wait", Json()));
        kept.bucket = jsonGetString(e.get(), "bucket", "?");
        if (const Json* record = jsonMemberOfType(e.get(), "record", JSON_OBJECT))
          kept.order = {recordNumber(*record, "microTime"), recordNumber(*record, "nodeId"), recordNumber(*record, "id")};
        kept.subject = jsonGetString(e.get(), "subject", "");
        if (e->contains("kind") && (*e)["kind"].is_number_integer())
          kept.kind = static_cast<ChangeKind>((*e)["kind"].get<int>());
        kept.to = jsonGetString(e.get(), "to", "");
      }
      b.givenUpNames[sqlText(0)] = std::move(kept);
      b.namesFreed.insert(sqlText(0));
    }
  }
  (void)sqlFinish();
}

BoxHeld& boxOf(int64_t boxId) {
  auto it = heldBoxes.find(boxId);
  if (it == heldBoxes.end() || it->second.loadedAt != keptRecordsChanges() ||
      it->second.loadedOn != dbOpensOnThisThread()) {
    if (it == heldBoxes.end()) it = heldBoxes.emplace(boxId, BoxHeld{}).first;
    loadBox(boxId, it->second);
  }
  return it->second;
}

// Whose the record counts as for the bounds: a member of the box by its
// address, any other address as one unknown author, a record naming nobody apart.
std::string bucketOf(int64_t boxId, const std::string& author) {
  if (author.empty()) return "-";
  const bool member = sqlQuery("select 1 from users where boxId = ? and email = ?", {boxId, author}, 1, 1) == 0;
  (void)sqlFinish();
  return member ? "u|" + author : "?";
}

// The held changes a sweep looks at, taken in the provider's order.
class Candidates {
 public:
  explicit Candidates(const PendingIndex& index) : index_(index) {}
  void insert(int64_t seq) {
    if (const PendingChange* c = index_.bySeq(seq)) set_.insert({c->order, seq});
  }
  template <typename Seqs>
  void insertAll(const Seqs& seqs) {
    for (const int64_t seq : seqs) insert(seq);
  }
  bool empty() const { return set_.empty(); }
  int64_t take() {
    const int64_t seq = set_.begin()->second;
    set_.erase(set_.begin());
    return seq;
  }

 private:
  const PendingIndex& index_;
  std::set<std::pair<ProviderOrder, int64_t>> set_;
};

// A held change leaves the list (applied elsewhere, superseded, given up):
// what it held back is looked at again, in this sweep or the next.
void release(BoxHeld& b, const PendingChange& c, Candidates* candidates) {
  for (const int64_t seq : b.index.relatedAfter(c.subject, c.paths, c.order)) {
    if (candidates)
      candidates->insert(seq);
    else
      b.woken.insert(seq);
  }
  b.index.remove(c.seq);
}

// Drops a held change for good: its numbers stay asked past.
void dropHeld(int64_t boxId, BoxHeld& b, int64_t seq, Candidates* candidates, bool givenUp = false) {
  const PendingChange* c = b.index.bySeq(seq);
  if (!c) return;
  const PendingChange copy = *c;
  // A file's deletion or rename out given up here keeps the file's subject
  // with it: a later deletion of its folder then knows that this change,
  // which would have taken the file out of it, never comes.
  const bool outOfItsFolder = givenUp && (copy.kind == ChangeKind::Deletion || copy.kind == ChangeKind::Rename) &&
                              copy.key.find("|events|") != std::string::npos && copy.subject.rfind("f|", 0) == 0;
  refuseKey(boxId, copy.key, outOfItsFolder ? copy.subject : "");
  deleteEntry(copy.key);
  release(b, copy, candidates);
}

// Whether the kept record waits for the row of the file `subject` ("f|<node>|<id>").
bool waitsForRowOf(const GivenUp& kept, const std::string& subject) {
  return subject.rfind("f|", 0) == 0 && kept.subject == subject && kept.waits == "files|" + subject.substr(2);
}

// The stored copy of a record given up for a name leaves the kept list.
void dropGivenUpName(const std::string& key) {
  (void)sqlExec("delete from settings where section = ? and key = ?", {NAMES_GIVEN_UP, key});
}

// The row a held entry waits for, when that is what holds it: a record
// waits for it to come, not only for its author or actor.
Json rowWaitOf(const Json& e) {
  const Json wait = e.value("wait", Json());
  if (!wait.is_object() || jsonGetString(&wait, "table", "").empty() || e.value("actorOnly", false)) return Json();
  return wait;
}

// Makes room in the kept list for a record of `bucket`: false when it is the
// one not to keep. A full list loses the newest of the author with most, so
// that one member's records given up by the thousand push out no other's.
bool roomToKeep(BoxHeld& b, const std::string& bucket) {
  if (static_cast<int64_t>(b.givenUpNames.size()) < keptBound) return true;
  std::map<std::string, std::pair<int64_t, const std::string*>> counts;  // count, newest key
  for (const auto& [key, kept] : b.givenUpNames) {
    auto& [count, newest] = counts[kept.bucket];
    ++count;
    if (!newest || b.givenUpNames.at(*newest).order < kept.order) newest = &key;
  }
  const auto fullest = std::max_element(counts.begin(), counts.end(), [](const auto& x, const auto& y) {
    return x.second.first < y.second.first;
  });
  if (fullest->first == bucket || fullest->second.first <= counts[bucket].first + 1) return false;
  const std::string dropped = *fullest->second.second;
  VLOG(LL_WARN, "Not keeping " + dropped + " to try again: the box keeps " + numText(keptBound) +
                    " records given up, its author the most");
  dropGivenUpName(dropped);
  b.namesFreed.erase(dropped);
  b.givenUpNames.erase(dropped);
  return true;
}

// Keeps a record given up at the bound, to be tried once more when a pulled
// change frees its name (another entry had it) or brings the row it waited
// for. Nothing waits on it meanwhile: it is not in the held list, and its
// numbers stay refused until it applies.
void keepGivenUp(BoxHeld& b, const PendingChange& c, const Json& e, const Json& wait) {
  const Json* record = jsonMemberOfType(&e, "record", JSON_OBJECT);
  // One whose row has not come may not know its paths yet.
  if (!record || (c.paths.empty() && !wait.is_object())) return;
  if (!roomToKeep(b, c.bucket)) {
    VLOG(LL_WARN, "Not keeping " + c.key + " to try again: the box keeps " + numText(keptBound) +
                      " records given up, its author the most");
    return;
  }
  Json kept{{"record", *record}, {"table", jsonGetString(&e, "table", "")}, {"subject", c.subject},
            {"kind", int(c.kind)}, {"paths", c.paths}, {"givenUp", unixSeconds()}, {"bucket", c.bucket}};
  if (wait.is_object()) kept["wait"] = wait;
  const std::string to = c.kind == ChangeKind::Rename ? jsonGetString(&e, "to", "") : "";
  if (!to.empty()) kept["to"] = to;
  if (sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)",
              {NAMES_GIVEN_UP, c.key, kept.dump()}) != 0)
    return;
  b.givenUpNames[c.key] = GivenUp{c.paths, waitsText(wait), c.bucket, c.order, c.subject, c.kind, to};
  b.namesFreed.erase(c.key);
}

// A change of these kinds may free a name another entry had.
bool freesNames(ChangeKind kind) {
  return kind == ChangeKind::Deletion || kind == ChangeKind::Rename || kind == ChangeKind::Purge;
}

// A change that may free a name was applied at `paths`: the records given up
// for a name there are tried once more at the next sweep.
void freeNamesAt(BoxHeld& b, const std::vector<std::string>& paths) {
  for (const auto& [key, kept] : b.givenUpNames) {
    if (!kept.waits.empty()) continue;  // it waits for its row, not for a name
    for (const std::string& p : paths)
      if (std::any_of(kept.paths.begin(), kept.paths.end(), [&](const std::string& t) { return pathsMeet(p, t); })) {
        b.namesFreed.insert(key);
        break;
      }
  }
}

// What a folder's record that could not be made waits for when its own
// folder has no row here (that folder's record has not come): that folder.
// Nothing for any other record.
Json folderWaitOf(int64_t boxId, ChangeKind kind, const std::vector<std::string>& paths) {
  if (kind != ChangeKind::FolderRecord || paths.empty()) return Json();
  const size_t slash = paths.front().rfind('/');
  if (slash == std::string::npos) return Json();
  const std::string folder = paths.front().substr(0, slash);
  return liveFolderRow(boxId, folder) ? Json() : Json{{"folder", folder}};
}

// What a held entry (as stored, or its note put into one) waits for to be
// tried again once given up at the bound: its name freed (null, when
// another entry had the name), the row it waits for, or its own folder's
// record, or, for a rename, the folder it goes into (which a record or a
// rename still to come may bring); null too when it waits for nothing that
// can come.
Json keptWaitOf(int64_t boxId, const Json& entry, ChangeKind kind, const std::vector<std::string>& paths) {
  if (entry.value("nameHeld", false)) return Json();
  const Json row = rowWaitOf(entry);
  if (row.is_object()) return row;
  if (kind == ChangeKind::Rename) {
    const Json wait = entry.value("wait", Json());
    const std::string folder = wait.is_object() ? jsonGetString(&wait, "folder", "") : "";
    if (!folder.empty()) return Json{{"folder", folder}};
  }
  return folderWaitOf(boxId, kind, paths);
}

// A change that may have brought a folder was applied at `paths`: the
// folder records given up while that folder had no row are tried once more.
void foldersCameAt(BoxHeld& b, ChangeKind kind, const std::vector<std::string>& paths) {
  if (kind != ChangeKind::FolderRecord && kind != ChangeKind::Rename) return;
  for (const auto& [key, kept] : b.givenUpNames) {
    if (kept.waits.rfind("folder|", 0) != 0) continue;
    const std::string folder = kept.waits.substr(7);
    if (std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return pathsMeet(p, folder); }))
      b.namesFreed.insert(key);
  }
}

void countGivenUp(int64_t boxId, const std::string& shown, const std::string& why) {
  PassNotices& n = passNotices[boxId];
  if (n.givenUp++ == 0) {
    n.givenUpExample = shown;
    n.givenUpWhy = why;
  }
}

// Refuses a record over its author's bound (`key` held or not yet).
void refuseOverBound(int64_t boxId, const std::string& key, const std::string& shown) {
  refuseKey(boxId, key);
  PassNotices& n = passNotices[boxId];
  if (n.overBound++ == 0) n.overBoundExample = shown;
}

// Makes room for a record of `bucket`: false when it is the one to refuse.
bool roomFor(int64_t boxId, BoxHeld& b, const std::string& bucket) {
  if (b.index.countOf(bucket) >= perAuthorBound) return false;
  if (static_cast<int64_t>(b.index.size()) < perBoxBound) return true;
  // The box is full: the author with most held loses its newest.
  const std::string fullest = b.index.fullestBucket();
  if (fullest.empty() || fullest == bucket) return false;
  const PendingChange* newest = b.index.bySeq(b.index.newestOf(fullest));
  if (!newest) return false;
  VLOG(LL_WARN, "Box " + numText(boxId) + " holds " + numText(perBoxBound) + " records: refusing " + newest->key +
                    " of the author with most");
  refuseOverBound(boxId, newest->key, "");
  dropHeld(boxId, b, newest->seq, nullptr);
  return true;
}

// Whether the record is tried again on a pause: a cause on the disk may go
// at any time, an author may never come. One that waits for a row or a
// folder is tried when the pull makes it (and after a restart): a flood of
// records waiting for what never comes costs no pass anything.
bool triedOnAPause(const HoldNote& note) {
  return note.waitFolder.empty() && (note.waitTable.empty() || note.actorOnly);
}

void putNote(Json& entry, const HoldNote& note) {
  entry["why"] = note.why;
  entry["shown"] = note.shown;
  entry["wait"] = waitOf(note);
  entry["actorOnly"] = note.actorOnly;
  entry["nameHeld"] = note.nameHeld;
}

// Stores a new held record; `behind` when it only waits behind others.
bool holdNew(int64_t boxId, const PulledRecord& r, const Json& record, const HoldNote& note, bool behind) {
  if (r.node <= 0) return true;  // without numbers it could not be asked past; the checks refuse such records first
  BoxHeld& b = boxOf(boxId);
  const std::string key = pulledRecordKey(boxId, r);
  const std::string bucket = bucketOf(boxId, r.author);
  if (!roomFor(boxId, b, bucket)) {
    VLOG(LL_VERB, "Refusing " + key + ": its author has " + numText(b.index.countOf(bucket)) + " records held");
    refuseOverBound(boxId, key, note.shown);
    return false;
  }
  const int64_t now = unixSeconds();
  std::vector<std::string> paths = r.paths;
  if (!note.path.empty() && std::find(paths.begin(), paths.end(), note.path) == paths.end()) paths.push_back(note.path);
  Json entry{{"record", record}, {"table", r.table}, {"subject", r.subject}, {"kind", int(r.kind)},
             {"paths", paths},   {"from", r.from},    {"to", r.to},           {"bucket", bucket},
             {"since", now},     {"tries", 0},        {"behind", behind},     {"path", note.path}};
  if (!r.here.empty()) entry["here"] = r.here;
  // A deletion that took the place of a held rename keeps that rename's
  // target with it, so that it names the deleted row also after a restart.
  if (r.kind == ChangeKind::Deletion)
    if (const auto it = supersededTargets.find(r.subject); it != supersededTargets.end() && !it->second.to.empty())
      putSuperseded(entry, it->second);
  int64_t next = 0;
  if (!behind) {
    entry["causeSince"] = now;
    if (triedOnAPause(note)) next = tickAfter(now + HELD_FIRST_PAUSE_S);
  }
  entry["next"] = next;
  putNote(entry, note);
  if (sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)",
              {HELD_RECORDS, key, entry.dump()}) != 0)
    return true;
  b.index.add(changeOf(++b.lastSeq, key, entry));
  if (r.kind == ChangeKind::Rename) noteTargetNotMade(boxId, fileRowOf(boxId, r.subject), r.to);
  if (!note.waitFolder.empty()) {
    PassNotices& n = passNotices[boxId];
    if (n.folderWaits++ == 0) n.folderExample = r.to.empty() ? note.waitFolder : r.to;
  }
  VLOG(behind ? LL_VERB : LL_INFO, "Holding " + key + ": " + note.why);
  return true;
}

// Whether a change other than the one held as `key` has waited long in the box.
bool anotherWaitedLong(const BoxHeld& b, const std::string& key, int64_t now) {
  for (const int64_t seq : b.index.heldSince(now - HELD_TELL_AFTER_S)) {
    const PendingChange* c = b.index.bySeq(seq);
    if (c && c->key != key) return true;
  }
  return false;
}

// The long-wait alert of the box: raised once when a change that holds others
// has waited HELD_TELL_AFTER_S, withdrawn once none has. One raised for a
// single change is raised again, for the box, once another change has waited
// that long too: the user is told of that one as well, not only of the first.
// It is raised again too when the change it names is shown by another path
// (a rename of a folder on its way was made meanwhile): the path it named is
// no longer where the user finds the change.
void tellLongWaits(int64_t boxId, const std::string& boxName, BoxHeld& b, int64_t now) {
  const PendingChange* oldest = b.index.bySeq(b.index.oldestHolding(now - HELD_TELL_AFTER_S));
  auto told = toldAlerts.find(boxId);
  if (!oldest) {
    if (told != toldAlerts.end()) {
      withdrawAlert(told->second.text);
      toldAlerts.erase(told);
    }
    return;
  }
  if (told != toldAlerts.end()) {
    if (told->second.only.empty()) return;
    bool again = anotherWaitedLong(b, told->second.only, now);
    if (!again) {
      const JsonDoc named = readEntry(told->second.only);
      const std::string shownNow = named ? jsonGetString(named.get(), "shown", "") : "";
      again = !shownNow.empty() && shownNow != told->second.shown;
    }
    if (!again) return;
    withdrawAlert(told->second.text);
    toldAlerts.erase(told);
  }
  const JsonDoc e = readEntry(oldest->key);
  const std::string shown = e ? jsonGetString(e.get(), "shown", boxName) : boxName;
  const std::string why = e ? jsonGetString(e.get(), "why", "") : "";
  const std::string since = FormatLocalDate(UTCToLocal(oldest->since));
  const int64_t count = static_cast<int64_t>(b.index.size());
  const std::string text =
      count == 1 ? appTextFmt(TEXT_HELD_LONG, {{"FILE", shown}, {"SINCE", since}, {"REASON", why}})
                 : appTextFmt(TEXT_HELD_LONG_MANY, {{"COUNT", numText(count)}, {"BOX", boxName}, {"FILE", shown},
                                                    {"SINCE", since}, {"REASON", why}});
  VLOG(LL_WARN, "Told the user: " + text);
  aevPush(AEV_ALERT, 3, text);
  toldAlerts[boxId] = ToldAlert{text, count == 1 ? oldest->key : std::string(), shown};
}

// What a held record that applied made: the changes that waited for its row.
template <typename Into>
void wakeWaitersOf(BoxHeld& b, const std::string& table, const Json& record, Into& into) {
  std::string what;
  if (table == "files" || table == "versions")
    what = table + "|" + numText(recordNumber(record, "nodeId")) + "|" + numText(recordNumber(record, "id"));
  else if (table == "users")
    what = "users|" + Trim(recordField(record, "email"));
  if (what.empty()) return;
  for (const int64_t seq : b.index.waitingFor(what)) into.insert(seq);
  // The records given up while they waited for it are tried once more.
  for (const auto& [key, kept] : b.givenUpNames)
    if (kept.waits == what) b.namesFreed.insert(key);
}

// Whether the file of the held rename `entry` (of `subject`, at `order` in
// the provider's order) is here, still at the path that rename takes it from:
// by that path, or by its own name in the folder the box named by the path's
// folder then, which is elsewhere here (a rename of that folder went into the
// history only). An entry that does not name that path (one of an earlier
// program) never is.
bool atRenameSource(int64_t boxId, const std::string& subject, const Json& entry, const ProviderOrder& order) {
  const std::string from = jsonGetString(&entry, "from", "");
  const std::vector<std::string> parts = splitOn(subject, '|');
  if (from.empty() || parts.size() != 3 || parts[0] != "f") return false;
  const SqlArgs row{boxId, std::atoll(parts[1].c_str()), std::atoll(parts[2].c_str())};
  bool there = false;
  if (sqlQuery("select 1 from files where boxId = ? and nodeId = ? and serverId = ? and name = ? and 0 = perms & " +
                   numText(FILE_PERM_DELETED) + " limit 1",
               {row[0], row[1], row[2], from}, 1, 1) == 0)
    there = true;
  (void)sqlFinish();
  if (there) return true;
  std::string here;
  if (sqlQuery("select name from files where boxId = ? and nodeId = ? and serverId = ? and 0 = perms & " +
                   numText(FILE_PERM_DELETED) + " limit 1",
               row, 1, 1) == 0)
    here = sqlText(0);
  (void)sqlFinish();
  const size_t slash = here.rfind('/');
  const size_t fromSlash = from.rfind('/');
  if (slash == std::string::npos || fromSlash == std::string::npos ||
      here.compare(slash, std::string::npos, from, fromSlash, std::string::npos) != 0)
    return false;
  const std::string named = folderPathThen(boxId, here.substr(0, slash), order);
  return !named.empty() && named == from.substr(0, fromSlash);
}

// Whether a later rename of the file of `c` waits in the held list to be made.
bool laterRenameHeld(const BoxHeld& b, const PendingChange& c) {
  for (const int64_t seq : b.index.related(c.subject, {})) {
    const PendingChange* later = b.index.bySeq(seq);
    if (later && later->kind == ChangeKind::Rename && !later->historyOnly && c.order < later->order) return true;
  }
  return false;
}

// Whether the held rename `c` is made here already but for its history: a
// kill after its move, as it was tried again from the list, left the entry
// (and what lies below it) where the rename takes it, the rows following it
// at the next start, and the rename itself held. What came before it below
// its folder does not hold it back then: such a change finds its path here
// through the rename's history, which only the rename puts down. An earlier
// change of its own file still does.
bool renameMadeButForItsHistory(int64_t boxId, const BoxHeld& b, const PendingChange& c) {
  if (c.kind != ChangeKind::Rename || c.subject.rfind("f|", 0) != 0 || c.historyOnly) return false;
  for (const int64_t seq : b.index.related(c.subject, {})) {
    const PendingChange* other = b.index.bySeq(seq);
    if (other && other->seq != c.seq && other->subject == c.subject && other->order < c.order) return false;
  }
  const JsonDoc entry = readEntry(c.key);
  if (!entry) return false;
  const std::string from = jsonGetString(entry.get(), "from", ""), to = jsonGetString(entry.get(), "to", "");
  if (from.empty() || to.empty() || from == to) return false;
  const int64_t row = fileRowOf(boxId, c.subject);
  if (row == 0) return false;
  bool there = false;
  if (sqlQuery("select 1 from files where id = ? and boxId = ? and name = ? and 0 = perms & " +
                   numText(FILE_PERM_DELETED),
               {row, boxId, to}, 1, 1) == 0)
    there = true;
  (void)sqlFinish();
  return there;
}

// Whether an earlier rename of the file of the rename `c`, taken over by a
// later one, is still in the held list (made or put into the history, it
// wakes `c` as it goes). With `toBeMade`, only one whose file is here where
// that rename takes it from, so that it is made once what it waits behind
// goes. `c` goes into the history only after it, as the box made them in that
// order: put there first, it would count as made here, and the earlier one,
// coming after it, would go into the history only and leave the file where
// it was.
bool earlierSupersededRenameHeld(int64_t boxId, const BoxHeld& b, const PendingChange& c, bool toBeMade) {
  if (c.kind != ChangeKind::Rename || c.subject.empty()) return false;
  for (const int64_t seq : b.index.related(c.subject, {})) {
    const PendingChange* earlier = b.index.bySeq(seq);
    if (!earlier || earlier->seq == c.seq || earlier->kind != ChangeKind::Rename || !earlier->historyOnly ||
        !(earlier->order < c.order))
      continue;
    if (!toBeMade) return true;
    const JsonDoc entry = readEntry(earlier->key);
    if (entry && atRenameSource(boxId, earlier->subject, *entry, earlier->order)) return true;
  }
  return false;
}

// Makes the superseded rename `record` (held as `key`) for real in a step of
// its own, as the box made it: the later rename of its file then goes from
// the path it names, and what the box put at the name it freed finds that
// free. It leaves the list with its rows. PULL_HELD (all undone) when it
// cannot be made now, or not at all here: it then goes into the history
// only, as any other superseded rename, so that nothing waits on it.
int64_t makeSupersededRename(const std::string& key, const std::string& table, const Json& record,
                             const std::function<int64_t(const std::string&, const Json&)>& apply) {
  int64_t made = PULL_HELD;
  const int64_t result = applyAsOneStep([&] {
    made = apply(table, record);
    if (made == PULL_APPLIED) deleteEntry(key);
    return made == PULL_APPLIED || made == PULL_ABORT ? made : PULL_HELD;  // anything else undone
  });
  if (result == PULL_HELD) {
    const HoldNote note = takeHoldNote();
    VLOG(LL_VERB, "The superseded " + key + " is not made here" + (note.why.empty() ? "" : " now (" + note.why + ")") +
                      ": it goes into the history only");
  } else if (result == PULL_APPLIED) {
    VLOG(LL_INFO, "Made the superseded " + key + ": its file is where it takes it from");
  }
  return result;
}

// One held record tried again in a step of its own: PULL_ABORT, PULL_HELD
// (kept with a longer pause), or what it gave when it left the list; then
// what it held back, what waited for its row and what waits at a path it
// touched are looked at again (`candidates`).
int64_t retryOne(int64_t boxId, BoxHeld& b, const PendingChange& c, int64_t now,
                 const std::function<int64_t(const std::string&, const Json&)>& apply,
                 const std::function<int64_t(const std::string&, const Json&)>& asHistory, Candidates& candidates) {
  JsonDoc entry = readEntry(c.key);
  const Json* record = entry ? jsonMemberOfType(entry.get(), "record", JSON_OBJECT) : nullptr;
  const std::string table = entry ? jsonGetString(entry.get(), "table", "") : "";
  if (!record || table.empty()) {
    VLOG(LL_WARN, "Dropping the unreadable held record " + c.key);
    deleteEntry(c.key);
    release(b, c, &candidates);
    return PULL_IGNORED;
  }
  (void)takeHoldNote();
  const int64_t causeSince = entry->value("causeSince", now);
  replayingWithoutActor = entry->value("actorOnly", false) && now - causeSince >= HELD_ACTOR_WAIT_S;
  replayingNameWaitOver = entry->value("nameHeld", false) && now - c.since >= HELD_BOUND_S;
  if (c.kind == ChangeKind::Deletion && entry->contains("superseded"))
    supersededTargets[c.subject] = supersededOf(*entry);
  // A superseded rename whose file came, still where that rename takes it
  // from, while a later rename of the file waits: made as in the box's order.
  int64_t result = PULL_HELD;
  if (c.historyOnly && c.kind == ChangeKind::Rename && laterRenameHeld(b, c) &&
      atRenameSource(boxId, c.subject, *entry, c.order))
    result = makeSupersededRename(c.key, table, *record, apply);
  if (result == PULL_HELD)
    result = applyAsOneStep([&] {
      const int64_t r = c.historyOnly ? asHistory(table, *record) : apply(table, *record);
      // A superseded rename whose file has come now: it was never made here,
      // and what later records name below the path it gave goes where the file is.
      if (r == PULL_APPLIED && c.historyOnly && c.kind == ChangeKind::Rename)
        noteTargetNotMade(boxId, fileRowOf(boxId, c.subject), jsonGetString(entry.get(), "to", ""));
      if (r != PULL_ABORT && r != PULL_HELD) deleteEntry(c.key);  // it leaves the list with the rows it made
      return r;
    });
  replayingWithoutActor = false;
  replayingNameWaitOver = false;
  if (result == PULL_ABORT) return result;
  if (result != PULL_HELD) {
    crashPoint("rename.replayed");  // a held record made, its leaving the list not yet committed
    VLOG(LL_INFO, "Applied the held " + table + " record " + c.key);
    // What it held back, what waited for its row, and, when it changed the
    // tree, what waits at a place it may have freed.
    wakeWaitersOf(b, table, *record, candidates);
    candidates.insertAll(b.index.relatedAfter(c.subject, c.paths, c.order));
    if (freesNames(c.kind)) freeNamesAt(b, c.paths);
    foldersCameAt(b, c.kind, c.paths);
    if (changesTree(c.kind))
      for (const int64_t seq : b.index.related("", c.paths))
        if (seq != c.seq) candidates.insert(seq);
    b.index.remove(c.seq);
    return result;
  }
  Json& e = *entry;
  const HoldNote note = takeHoldNote();
  const int64_t tries = e.value("tries", int64_t{0}) + 1;
  putNote(e, note);
  e["behind"] = false;
  e["tries"] = tries;
  if (!e.contains("causeSince")) e["causeSince"] = now;
  int64_t next = 0;
  if (triedOnAPause(note)) {
    next = tickAfter(now + pauseAfter(tries));
    // One that waits for its actor is tried again when that wait ends, at the latest.
    if (note.actorOnly && causeSince + HELD_ACTOR_WAIT_S > now)
      next = std::min(next, tickAfter(causeSince + HELD_ACTOR_WAIT_S));
  }
  e["next"] = next;
  (void)sqlExec("update settings set value = ? where section = ? and key = ?", {e.dump(), HELD_RECORDS, c.key});
  PendingChange again = c;
  again.waits = waitsText(waitOf(note));
  again.nameHeld = note.nameHeld;
  again.next = next;
  b.index.add(again);
  // A new entry that now waits for the entry here at its name to leave it
  // no longer holds back that entry's rename or deletion: one held behind it
  // before (while it waited behind an earlier change) is looked at again,
  // or the two would wait for each other until the bound.
  if (again.nameHeld && !c.nameHeld) candidates.insertAll(b.index.relatedAfter(c.subject, c.paths, c.order));
  if (again.kind == ChangeKind::Rename)
    noteTargetNotMade(boxId, fileRowOf(boxId, c.subject), jsonGetString(&e, "to", ""));
  VLOG(LL_VERB, "Still holding " + c.key + ": " + note.why +
                    (next != 0 ? "; tried again in " + numText(next - now) + " s" : "; tried again when it comes"));
  return result;
}

// The step of the sweep ends when it has held the write lock long enough.
class SweepSteps {
 public:
  SweepSteps() : transaction_(std::make_unique<OwnTransaction>()), started_(steadyNow()) {}
  void afterRecord() {
    if (steadyNow() - started_ < kSweepStepMicros) return;
    transaction_.reset();
    aevReleaseHeld();
    transaction_ = std::make_unique<OwnTransaction>();
    started_ = steadyNow();
  }

 private:
  static int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::unique_ptr<OwnTransaction> transaction_;
  int64_t started_;
};

// The records given up for a name that a change may have freed, or for a row
// that has come, each tried once in a step of its own, in the provider's
// order: one that applies leaves the kept list, its numbers leave the refused
// list, and what waits at its paths or for its row is looked at again
// (`woken`); one that still cannot apply stays given up until a change frees
// its name or brings the row it now waits for. PULL_ABORT when the machine
// stopped it.
int64_t retryGivenUpNames(int64_t boxId, BoxHeld& b, const std::function<int64_t(const std::string&, const Json&)>& apply,
                          std::set<int64_t>& woken, const std::function<void()>& afterEach, bool namesOnly = false) {
  std::vector<std::pair<ProviderOrder, std::string>> freed;
  std::set<std::string> left;
  for (const std::string& key : b.namesFreed)
    if (const auto known = b.givenUpNames.find(key); known != b.givenUpNames.end()) {
      if (namesOnly && !known->second.waits.empty())
        left.insert(key);
      else
        freed.emplace_back(known->second.order, key);
    }
  b.namesFreed = std::move(left);
  std::sort(freed.begin(), freed.end());
  for (auto next = freed.begin(); next != freed.end(); ++next) {
    const std::string& key = next->second;
    const auto known = b.givenUpNames.find(key);
    if (known == b.givenUpNames.end()) continue;
    JsonDoc entry;
    if (sqlQuery("select value from settings where section = ? and key = ?", {NAMES_GIVEN_UP, key}, 1, 1) == 0)
      entry = jsonParse(sqlText(0));
    (void)sqlFinish();
    const Json* record = entry ? jsonMemberOfType(entry.get(), "record", JSON_OBJECT) : nullptr;
    const std::string table = entry ? jsonGetString(entry.get(), "table", "") : "";
    std::string t;
    int64_t node = 0, id = 0;
    if (!record || table.empty() || !keyNumbers(key, t, node, id)) {
      dropGivenUpName(key);
      b.givenUpNames.erase(known);
      continue;
    }
    (void)takeHoldNote();
    const int64_t result = applyAsOneStep([&] {
      const int64_t r = apply(table, *record);
      if (r == PULL_ABORT || r == PULL_HELD) return r;
      // It leaves the kept list with the rows it made, and counts as refused no more.
      dropGivenUpName(key);
      if (r == PULL_APPLIED) forgetRefusedNumbers(boxId, t, node, id);
      if (r == PULL_APPLIED && t == "files") placeAgainBelow(boxId, node, id);
      return r;
    });
    afterEach();
    if (result == PULL_ABORT) {
      // Tried again at the next sweep, with those not tried yet.
      for (auto rest = next; rest != freed.end(); ++rest) b.namesFreed.insert(rest->second);
      return result;
    }
    if (result == PULL_HELD) {
      const HoldNote note = takeHoldNote();
      VLOG(LL_VERB, "The record " + key + " given up here still cannot apply: " + note.why);
      // What it waits for now is what has it tried again: its name freed, or
      // another row come.
      Json& e = *entry;
      Json held;
      putNote(held, note);
      const Json wait = keptWaitOf(boxId, held, known->second.kind, known->second.paths);
      if (waitsText(wait) != known->second.waits) {
        if (wait.is_object())
          e["wait"] = wait;
        else
          e.erase("wait");
        (void)sqlExec("update settings set value = ? where section = ? and key = ?", {e.dump(), NAMES_GIVEN_UP, key});
        known->second.waits = waitsText(wait);
      }
      continue;
    }
    VLOG(LL_INFO, std::string(result == PULL_APPLIED ? "Applied" : "Done with") + " the " + table + " record " + key +
                      " given up here once " +
                      (known->second.waits.empty() ? "its name was freed" : "what it waited for came"));
    wakeWaitersOf(b, table, *record, woken);
    foldersCameAt(b, known->second.kind, known->second.paths);
    for (const int64_t seq : b.index.related("", known->second.paths)) woken.insert(seq);
    b.givenUpNames.erase(known);
  }
  return PULL_APPLIED;
}

thread_local int stepDepth = 0;
thread_local std::function<bool()> stepPause;
thread_local bool stepAgain = false;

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

void setHeldBoundsForTests(int64_t perAuthor, int64_t perBox, int64_t keptPerBox) {
  perAuthorBound = perAuthor > 0 ? perAuthor : HELD_PER_AUTHOR;
  perBoxBound = perBox > 0 ? perBox : HELD_PER_BOX;
  keptBound = keptPerBox > 0 ? keptPerBox : GIVEN_UP_NAMES_PER_BOX;
}

bool heldWithoutActor() { return replayingWithoutActor; }

bool heldNameWaitOver() { return replayingNameWaitOver; }

bool boxHoldsRecords(int64_t boxId) { return !boxOf(boxId).index.empty(); }

bool boxKeepsGivenUpNames(int64_t boxId) { return !boxOf(boxId).givenUpNames.empty(); }

int64_t retryFreedNames(int64_t boxId, const std::function<int64_t(const std::string&, const Json&)>& apply,
                        bool namesOnly) {
  const auto it = heldBoxes.find(boxId);
  if (it == heldBoxes.end() || it->second.namesFreed.empty()) return PULL_APPLIED;
  BoxHeld& b = it->second;
  // What it wakes is tried at the pass's end, with the rest of the held list.
  return retryGivenUpNames(boxId, b, apply, b.woken, [] {}, namesOnly);
}

void forgetGivenUpName(int64_t boxId, const std::string& table, int64_t node, int64_t id) {
  const std::string key = boxPrefix(boxId) + table + "|" + numText(node) + "|" + numText(id);
  const auto it = heldBoxes.find(boxId);
  if (it == heldBoxes.end() || it->second.givenUpNames.erase(key) == 0) return;
  it->second.namesFreed.erase(key);
  dropGivenUpName(key);
  VLOG(LL_INFO, "The record " + key + " given up here is not tried again: a later change of it was left out");
}

bool givenUpRecordWaits(int64_t boxId, const std::string& table, int64_t node, int64_t id) {
  const auto it = heldBoxes.find(boxId);
  if (it == heldBoxes.end()) return false;
  const auto known = it->second.givenUpNames.find(boxPrefix(boxId) + table + "|" + numText(node) + "|" + numText(id));
  return known != it->second.givenUpNames.end() && !known->second.waits.empty();
}

Arrival admitRecord(int64_t boxId, const PulledRecord& r, const Json& record,
                    const std::function<int64_t(const std::string&, const Json&)>& apply,
                    const std::function<int64_t(const std::string&, const Json&)>& asHistory) {
  BoxHeld& b = boxOf(boxId);
  if (r.node > 0 && b.index.byKey(pulledRecordKey(boxId, r))) {
    VLOG(LL_VERB, "The " + r.table + " record " + numText(r.node) + "/" + numText(r.id) + " is held already");
    return Arrival::AlreadyHeld;
  }
  const ProviderOrder order{r.microTime, r.node, r.id};
  // A later rename, deletion or purge of a file makes its held renames and
  // deletions moot: the later one goes from where the file is here.
  if (!r.subject.empty() &&
      (r.kind == ChangeKind::Rename || r.kind == ChangeKind::Deletion || r.kind == ChangeKind::Purge)) {
    std::vector<int64_t> moot;
    for (const int64_t seq : b.index.related(r.subject, {})) {
      const PendingChange* c = b.index.bySeq(seq);
      if (c && c->order < order && (c->kind == ChangeKind::Rename || c->kind == ChangeKind::Deletion))
        moot.push_back(seq);
    }
    std::sort(moot.begin(), moot.end(),
              [&](int64_t x, int64_t y) { return b.index.bySeq(x)->order < b.index.bySeq(y)->order; });
    // Only a change that supersedes some replaces what an earlier one left:
    // a rename that comes late, ahead of a held deletion in the provider's
    // order, leaves the name that deletion gives the file as it is.
    if (!moot.empty()) supersededTargets.erase(r.subject);
    // Whether an earlier one of them waits to be made (see below).
    bool earlierToBeMade = false;
    for (const int64_t seq : moot) {
      const PendingChange c = *b.index.bySeq(seq);
      VLOG(LL_INFO, "The held " + c.key + " is superseded by a later change of its file");
      const JsonDoc entry = readEntry(c.key);
      const Json* kept = entry ? jsonMemberOfType(entry.get(), "record", JSON_OBJECT) : nullptr;
      // In the provider's order, so the last one's target is the name the box gave the file.
      if (r.kind == ChangeKind::Deletion && c.kind == ChangeKind::Rename && entry)
        supersededTargets[r.subject] = SupersededRename{jsonGetString(entry.get(), "to", ""), c.order};
      // A held rename whose file is here, still where that rename takes it
      // from, is made before the later rename, as in the box's order: that
      // one then goes from the path it names. Not while it waits behind
      // another held change (one of a folder on its way, a new entry of its
      // target's name): made now, it would go where the box had not put it
      // yet, into an entry that still has that name here and leaves it later.
      // It then stays in the list, holding nothing back, and is made once
      // what it waits behind goes, while the later rename still waits: that
      // one may never be made here (given up at the hold bound), and the
      // file would keep the name it had before both, which the box had freed.
      // A rename after one of the file that waits so to be made goes the same
      // way, whatever path the file has now: that one made, the file is where
      // this one takes it from, and this one is made then; put into the
      // history now, it would count as made here, and the earlier one would
      // go into the history only when tried, its file never leaving a folder
      // that the box deleted after it had.
      int64_t made = PULL_HELD;
      bool madeLater = false;
      if (kept && r.kind == ChangeKind::Rename && c.kind == ChangeKind::Rename) {
        if (earlierToBeMade)
          madeLater = true;
        else if (atRenameSource(boxId, c.subject, *entry, c.order)) {
          if (b.index.blockerOf(c, unixSeconds()) == 0)
            made = makeSupersededRename(c.key, jsonGetString(entry.get(), "table", ""), *kept, apply);
          else
            madeLater = true;
        }
      }
      // An earlier rename of the file that stays to be made (taken over just
      // now, or before) goes first: this one waits with it, holding nothing
      // back, and goes into the history, or is made, once that one has gone.
      if (kept && r.kind == ChangeKind::Rename && !madeLater && made == PULL_HELD &&
          earlierSupersededRenameHeld(boxId, b, c, true))
        madeLater = true;
      if (madeLater) earlierToBeMade = true;
      if (made == PULL_ABORT) continue;
      if (made != PULL_HELD) {
        release(b, c, nullptr);
        for (const int64_t seq : b.index.related("", c.paths)) b.woken.insert(seq);
        continue;
      }
      const int64_t history =
          madeLater ? PULL_HELD
          : kept    ? applyAsOneStep([&] { return asHistory(jsonGetString(entry.get(), "table", ""), *kept); })
                    : PULL_IGNORED;
      if (history == PULL_ABORT) continue;  // the machine's stop: it stays held, and the pass ends anyway
      if (history == PULL_APPLIED) {
        deleteEntry(c.key);
        release(b, c, nullptr);
      } else if (history == PULL_HELD && entry) {
        // Its file has not come (or it waits behind another to be made, see
        // above): it waits to go into the history once it has, and holds
        // nothing back meanwhile.
        if (madeLater)
          VLOG(LL_VERB, "The superseded " + c.key +
                            " waits behind another change to be made (or to go into the history) before the later one");
        else
          (void)takeHoldNote();
        Json& e = *entry;
        e["historyOnly"] = true;
        (void)sqlExec("update settings set value = ? where section = ? and key = ?", {e.dump(), HELD_RECORDS, c.key});
        PendingChange moot = c;
        moot.historyOnly = true;
        b.index.add(moot);
        for (const int64_t later : b.index.relatedAfter(c.subject, c.paths, c.order)) b.woken.insert(later);
      } else {
        dropHeld(boxId, b, seq, nullptr);
      }
    }
  }
  if (b.index.empty()) return Arrival::Apply;
  PendingChange probe;
  probe.order = order;
  probe.subject = r.subject;
  probe.kind = r.kind;
  probe.paths = r.paths;
  probe.here = r.here;
  const int64_t now = unixSeconds();
  const int64_t blocker = b.index.blockerOf(probe, now);
  if (blocker == 0) return Arrival::Apply;
  HoldNote note;
  note.why = "an earlier change it depends on waits (" + b.index.bySeq(blocker)->key + ")";
  note.path = r.paths.empty() ? "" : r.paths[0];
  return holdNew(boxId, r, record, note, true) ? Arrival::Held : Arrival::Refused;
}

SupersededRename takeSupersededTarget(const std::string& subject) {
  const auto it = supersededTargets.find(subject);
  if (it == supersededTargets.end()) return {};
  SupersededRename s = std::move(it->second);
  supersededTargets.erase(it);
  return s;
}

void noteSupersededTarget(int64_t boxId, const std::string& subject, const std::string& to, const ProviderOrder& order) {
  if (subject.empty() || to.empty()) return;
  const SupersededRename s{to, order};
  // A later rename of the file whose place the deletion took already names
  // the row: the deletion takes the place of the last rename before it, and
  // an earlier one that comes after that one leaves its name as it is.
  const auto later = [&order](const SupersededRename& kept) {
    return !kept.to.empty() && kept.order && order < *kept.order;
  };
  if (const auto known = supersededTargets.find(subject); known == supersededTargets.end() || !later(known->second))
    supersededTargets[subject] = s;
  // Kept with the held deletion too (see holdNew).
  const auto it = heldBoxes.find(boxId);
  if (it == heldBoxes.end()) return;
  for (const int64_t seq : it->second.index.related(subject, {})) {
    const PendingChange* c = it->second.index.bySeq(seq);
    if (!c || c->kind != ChangeKind::Deletion || c->historyOnly) continue;
    JsonDoc entry = readEntry(c->key);
    if (!entry || later(supersededOf(*entry))) continue;
    putSuperseded(*entry, s);
    (void)sqlExec("update settings set value = ? where section = ? and key = ?", {entry->dump(), HELD_RECORDS, c->key});
  }
}

namespace {

// Whether a deletion of `subject` waits in the held list (not one that waits
// only to go into the history) at a place in the provider's order that `at`
// accepts. As the pass and the sweep have it loaded: a load here would
// renumber what a sweep is going through.
bool heldDeletionWhere(int64_t boxId, const std::string& subject, const std::function<bool(const ProviderOrder&)>& at) {
  const auto it = heldBoxes.find(boxId);
  if (it == heldBoxes.end()) return false;
  const BoxHeld& b = it->second;
  for (const int64_t seq : b.index.related(subject, {})) {
    const PendingChange* c = b.index.bySeq(seq);
    if (c && c->kind == ChangeKind::Deletion && !c->historyOnly && at(c->order)) return true;
  }
  return false;
}

}  // namespace

bool heldDeletionAfter(int64_t boxId, const std::string& subject, const ProviderOrder& order) {
  return heldDeletionWhere(boxId, subject, [&](const ProviderOrder& o) { return order < o; });
}

bool heldDeletionBefore(int64_t boxId, int64_t rowId, const ProviderOrder& order) {
  const auto it = heldBoxes.find(boxId);
  if (it == heldBoxes.end() || it->second.index.empty()) return false;
  std::string subject;
  if (sqlQuery("select nodeId, serverId from files where id = ? and boxId = ?", {rowId, boxId}, 1, 1) == 0)
    subject = "f|" + numText(sqlInt64(0)) + "|" + numText(sqlInt64(1));
  (void)sqlFinish();
  return !subject.empty() && heldDeletionWhere(boxId, subject, [&](const ProviderOrder& o) { return o < order; });
}

std::string renamedToBefore(int64_t boxId, int64_t rowId, const ProviderOrder& order) {
  ProviderOrder last;
  std::string to;
  if (sqlQuery("select microTime, nodeId, serverId, detail2 from events where subjectId = ?1 and type = " +
                   numText(EVENT_RENAMED) + " and boxId = ?2 and serverId > 0 and (microTime, nodeId, serverId) < (?3, "
                   "?4, ?5) order by microTime desc, nodeId desc, serverId desc limit 1",
               {rowId, boxId, order.microTime, order.node, order.id}, 1, 1) == 0) {
    last = ProviderOrder{sqlInt64(0), sqlInt64(1), sqlInt64(2)};
    to = sqlText(3);
  }
  (void)sqlFinish();
  // A rename given up here left no history, but the box made it all the same.
  ProviderOrder givenUpAt;
  if (std::string givenUp = renameGivenUpBefore(boxId, rowId, order, &givenUpAt);
      !givenUp.empty() && (to.empty() || last < givenUpAt)) {
    last = givenUpAt;
    to = std::move(givenUp);
  }
  std::string subject;
  if (sqlQuery("select nodeId, serverId from files where id = ? and boxId = ?", {rowId, boxId}, 1, 1) == 0)
    subject = "f|" + numText(sqlInt64(0)) + "|" + numText(sqlInt64(1));
  (void)sqlFinish();
  // As the pass and the sweep have it loaded: a load here would renumber what a sweep is going through.
  const auto it = heldBoxes.find(boxId);
  if (subject.empty() || it == heldBoxes.end()) return to;
  for (const int64_t seq : it->second.index.related(subject, {})) {
    const PendingChange* c = it->second.index.bySeq(seq);
    if (!c || c->kind != ChangeKind::Rename || !(c->order < order) || (!to.empty() && c->order < last)) continue;
    const JsonDoc entry = readEntry(c->key);
    const std::string held = entry ? jsonGetString(entry.get(), "to", "") : "";
    if (held.empty()) continue;
    last = c->order;
    to = held;
  }
  return to;
}

std::vector<std::pair<std::string, std::string>> renamesAfter(int64_t boxId, int64_t rowId, const ProviderOrder& order) {
  std::vector<std::pair<ProviderOrder, std::pair<std::string, std::string>>> found;
  if (sqlQuery("select microTime, nodeId, serverId, detail1, detail2 from events where subjectId = ?1 and type = " +
                   numText(EVENT_RENAMED) + " and boxId = ?2 and serverId > 0 and (microTime, nodeId, serverId) > (?3, "
                   "?4, ?5)",
               {rowId, boxId, order.microTime, order.node, order.id}, 0, 1) == 0)
    while (sqlNext()) found.push_back({{sqlInt64(0), sqlInt64(1), sqlInt64(2)}, {sqlText(3), sqlText(4)}});
  (void)sqlFinish();
  std::string subject;
  if (sqlQuery("select nodeId, serverId from files where id = ? and boxId = ?", {rowId, boxId}, 1, 1) == 0)
    subject = "f|" + numText(sqlInt64(0)) + "|" + numText(sqlInt64(1));
  (void)sqlFinish();
  // As the pass and the sweep have it loaded (see renamedToBefore).
  const auto it = heldBoxes.find(boxId);
  if (!subject.empty() && it != heldBoxes.end())
    for (const int64_t seq : it->second.index.related(subject, {})) {
      const PendingChange* c = it->second.index.bySeq(seq);
      if (!c || c->kind != ChangeKind::Rename || !(order < c->order)) continue;
      const JsonDoc entry = readEntry(c->key);
      if (!entry) continue;
      const std::string from = jsonGetString(entry.get(), "from", ""), to = jsonGetString(entry.get(), "to", "");
      if (!from.empty() && !to.empty()) found.push_back({c->order, {from, to}});
    }
  std::sort(found.begin(), found.end());
  std::vector<std::pair<std::string, std::string>> renames;
  for (auto& [at, rename] : found) renames.push_back(std::move(rename));
  return renames;
}

std::string heldRenameAfter(int64_t boxId, const std::string& subject, const ProviderOrder& order) {
  // As the pass and the sweep have it loaded (see heldDeletionAfter).
  const auto it = heldBoxes.find(boxId);
  if (it == heldBoxes.end()) return "";
  const BoxHeld& b = it->second;
  const PendingChange* first = nullptr;
  for (const int64_t seq : b.index.related(subject, {})) {
    const PendingChange* c = b.index.bySeq(seq);
    if (c && c->kind == ChangeKind::Rename && !c->historyOnly && order < c->order && (!first || c->order < first->order))
      first = c;
  }
  // A rename given up while it waited for the file's row, and kept, is made
  // right after that row: it counts as held here.
  const GivenUp* kept = nullptr;
  for (const auto& [key, k] : b.givenUpNames)
    if (k.kind == ChangeKind::Rename && !k.to.empty() && waitsForRowOf(k, subject) && order < k.order &&
        (!kept || k.order < kept->order))
      kept = &k;
  if (kept && (!first || kept->order < first->order)) return kept->to;
  if (!first) return "";
  const JsonDoc e = readEntry(first->key);
  return e ? jsonGetString(e.get(), "to", "") : "";
}

std::vector<std::pair<ProviderOrder, std::string>> heldRenamesAfter(int64_t boxId, const std::string& subject,
                                                                    const ProviderOrder& order) {
  std::vector<std::pair<ProviderOrder, std::string>> renames;
  // As the pass and the sweep have it loaded (see heldDeletionAfter).
  const auto it = heldBoxes.find(boxId);
  if (it == heldBoxes.end()) return renames;
  const BoxHeld& b = it->second;
  for (const int64_t seq : b.index.related(subject, {})) {
    const PendingChange* c = b.index.bySeq(seq);
    if (!c || c->kind != ChangeKind::Rename || !(order < c->order)) continue;
    const JsonDoc e = readEntry(c->key);
    if (const std::string to = e ? jsonGetString(e.get(), "to", "") : ""; !to.empty()) renames.emplace_back(c->order, to);
  }
  for (const auto& [key, k] : b.givenUpNames)
    if (k.kind == ChangeKind::Rename && !k.to.empty() && waitsForRowOf(k, subject) && order < k.order)
      renames.emplace_back(k.order, k.to);
  std::sort(renames.begin(), renames.end());
  return renames;
}

bool renameAwayWaitsAfter(int64_t boxId, const std::string& folder, const ProviderOrder& order) {
  const auto it = heldBoxes.find(boxId);
  if (it == heldBoxes.end() || folder.empty()) return false;
  const BoxHeld& b = it->second;
  for (const auto& [key, k] : b.givenUpNames)
    if (k.kind == ChangeKind::Rename && !k.paths.empty() && k.paths.front() == folder && order < k.order) return true;
  if (b.index.empty()) return false;
  // One that a later change of its entry took the place of (a later rename
  // of it, waiting too) counts as well: the entry left the path all the same.
  for (const int64_t seq : b.index.related("", {folder})) {
    const PendingChange* c = b.index.bySeq(seq);
    if (c && c->kind == ChangeKind::Rename && !c->paths.empty() && c->paths.front() == folder && order < c->order)
      return true;
  }
  return false;
}

bool keptDeletionAfter(int64_t boxId, const std::string& subject, const ProviderOrder& order) {
  const auto it = heldBoxes.find(boxId);
  if (it == heldBoxes.end()) return false;
  for (const auto& [key, k] : it->second.givenUpNames)
    if (k.kind == ChangeKind::Deletion && waitsForRowOf(k, subject) && order < k.order) return true;
  return false;
}

bool keepHeld(int64_t boxId, const PulledRecord& r, const Json& record, const HoldNote& note) {
  return holdNew(boxId, r, record, note, false);
}

namespace {

// A deletion held for its file's row before that row came knew no path, and
// held nothing back by one: now that the row is here, it holds the later
// changes at the row's path (a record made in another folder of that name,
// made after this deletion, is not put into this one meanwhile), as one held
// after the row came does.
void deletionsLearnTheirPath(int64_t boxId, BoxHeld& b, const PulledRecord& r) {
  if (r.table != "files" || r.node <= 0) return;
  const std::string subject = "f|" + numText(r.node) + "|" + numText(r.id);
  std::string path;
  for (const int64_t seq : b.index.waitingFor("files|" + numText(r.node) + "|" + numText(r.id))) {
    const PendingChange* c = b.index.bySeq(seq);
    if (!c || c->kind != ChangeKind::Deletion || c->subject != subject || !c->paths.empty() || c->historyOnly)
      continue;
    if (path.empty()) path = subjectPath(boxId, subject);
    if (path.empty()) return;
    JsonDoc entry = readEntry(c->key);
    if (!entry) continue;
    (*entry)["paths"] = Json::array({path});
    (void)sqlExec("update settings set value = ? where section = ? and key = ?", {entry->dump(), HELD_RECORDS, c->key});
    PendingChange known = *c;
    known.paths = {path};
    b.index.add(known);
    VLOG(LL_VERB, "The held " + known.key + " deletes " + path + ": what comes later there waits behind it");
  }
}

}  // namespace

void noteApplied(int64_t boxId, const PulledRecord& r) {
  const auto it = heldBoxes.find(boxId);
  if (it == heldBoxes.end()) return;
  BoxHeld& b = it->second;
  if (!b.givenUpNames.empty() && freesNames(r.kind)) freeNamesAt(b, r.paths);
  if (!b.givenUpNames.empty()) foldersCameAt(b, r.kind, r.paths);
  deletionsLearnTheirPath(boxId, b, r);
  // What waits for its row, held or given up and kept.
  const Json numbers{{"nodeId", numText(r.node)}, {"id", numText(r.id)},
                     {"email", r.subject.size() > 2 ? r.subject.substr(2) : ""}};
  wakeWaitersOf(b, r.table, numbers, b.woken);
  if (b.index.empty()) return;
  if (changesTree(r.kind))
    for (const int64_t seq : b.index.related("", r.paths)) b.woken.insert(seq);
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
    refuseKey(boxId, key);
    deleteEntry(key);
  }
  forgetTargetsAt(boxId, path);
  if (!keys.empty()) {
    noteKeptRecordsChanged();
    VLOG(LL_INFO, numText(static_cast<int64_t>(keys.size())) + " held renames dropped: " + path + " changed here first");
  }
  return static_cast<int64_t>(keys.size());
}

void dropPendingRenamesAt(int64_t boxId, const std::string& path) {
  // Renames an earlier program kept waiting for their folders, not moved among the held records yet.
  const std::string prefix = boxPrefix(boxId);
  (void)sqlExec("delete from settings where section = ?1 and substr(key, 1, length(?2)) = ?2 and cast(substr(key, "
                "length(?2) + 1) as integer) in (select id from files where boxId = ?3 and (name = ?4 or substr(name, "
                "1, length(?4) + 1) = ?4 || '/'))",
                {WAITING_RENAMES, prefix, boxId, path});
  (void)dropHeldRenamesAt(boxId, path);
}

void raiseToHeld(int64_t boxId, const std::string& table, std::vector<int64_t>& highest) {
  BoxHeld& b = boxOf(boxId);
  if (b.highestOf != b.index.version()) {
    b.highest.clear();
    for (const auto& [seq, c] : b.index.all()) {
      std::string t;
      int64_t node = 0, id = 0;
      if (!keyNumbers(c.key, t, node, id) || node > PULL_MAX_NODE) continue;
      std::vector<int64_t>& list = b.highest[t];
      if (list.size() < static_cast<size_t>(node)) list.resize(static_cast<size_t>(node), 0);
      list[static_cast<size_t>(node - 1)] = std::max(list[static_cast<size_t>(node - 1)], id);
    }
    b.highestOf = b.index.version();
  }
  const auto it = b.highest.find(table);
  if (it == b.highest.end()) return;
  if (highest.size() < it->second.size()) highest.resize(it->second.size(), 0);
  for (size_t i = 0; i < it->second.size(); ++i) highest[i] = std::max(highest[i], it->second[i]);
}

namespace {

// The number of folder rows of the box in the trash at the path `folder`, or
// that had it by a rename of theirs and went to the trash by another name (a
// later rename of theirs went into the history only, their deletion taking
// its place).
int64_t trashedFoldersAt(int64_t boxId, const std::string& folder) {
  int64_t n = 0;
  if (sqlQuery("select count(*) from files f where f.boxId = ?1 and f.perms & " + numText(FILE_PERM_MASK_LIVE) +
                   " = " + numText(FILE_PERM_MASK_LIVE) + " and (f.name = ?2 or exists (select 1 from events r where "
                   "r.subjectId = f.id and r.type = " + numText(EVENT_RENAMED) + " and r.serverId > 0 and r.detail2 = ?2))",
               {boxId, folder}, 1, 1) == 0)
    n = sqlInt64(0);
  (void)sqlFinish();
  return n;
}

}  // namespace

HeldSweep retryHeld(int64_t boxId, const std::string& boxName,
                    const std::function<int64_t(const std::string&, const Json&)>& apply,
                    const std::function<int64_t(const std::string&, const Json&)>& asHistory) {
  HeldSweep sweep;
  BoxHeld& b = boxOf(boxId);
  const int64_t now = unixSeconds();
  if (b.index.empty() && b.namesFreed.empty()) {
    b.woken.clear();
    tellLongWaits(boxId, boxName, b, now);
    return sweep;
  }
  // What may go now: what was woken (after a load, everything), whose pause
  // is over, whose folder came, what reached the bound.
  Candidates candidates(b.index);
  const bool woke = !b.woken.empty();
  candidates.insertAll(b.woken);
  b.woken.clear();
  candidates.insertAll(b.index.dueBy(now));
  candidates.insertAll(b.index.heldSince(now - HELD_BOUND_S));
  // One look at each folder held renames wait for, whatever their number.
  std::set<std::string> missingFolders;
  std::map<std::string, int64_t> trashedAt;
  // Renames whose folder went to the trash: tried once, whatever waits for
  // their folder's path otherwise.
  std::set<int64_t> intoTrashed;
  for (const auto& [folder, seqs] : b.index.folderWaits()) {
    if (pulledevent::folderMissing(boxName, folder)) {
      missingFolders.insert(folder);
      // A folder of that path went to the trash here since the last look
      // (or since the process began): the folder a rename went into may be
      // that one, deleted after it and that deletion made first, so that it
      // never comes. Only a rename made while that folder had the path, and
      // before its deletion, is tried again: another folder of the path in
      // the trash is not the one it went into.
      const int64_t trashed = trashedFoldersAt(boxId, folder);
      trashedAt[folder] = trashed;
      const auto seen = b.trashedAtWaits.find(folder);
      if (trashed == 0 || (seen != b.trashedAtWaits.end() && seen->second == trashed)) continue;
      for (const int64_t seq : seqs) {
        const PendingChange* waiting = b.index.bySeq(seq);
        if (!waiting || waiting->kind != ChangeKind::Rename) continue;
        // The rename names the folder by the path it had then: a later
        // rename of that folder made here may have brought it to `folder`.
        const JsonDoc entry = readEntry(waiting->key);
        const std::string to = entry ? jsonGetString(entry.get(), "to", "") : "";
        const size_t slash = to.rfind('/');
        const std::string named = slash == std::string::npos ? "" : to.substr(0, slash);
        if (trashedFolderHeldPathAt(boxId, folder, waiting->order, named, true)) intoTrashed.insert(seq);
      }
      candidates.insertAll(intoTrashed);
      continue;
    }
    candidates.insertAll(seqs);
  }
  b.trashedAtWaits = std::move(trashedAt);
  if (!missingFolders.empty())
    VLOG(LL_VERB, numText(static_cast<int64_t>(missingFolders.size())) + " folders that held renames wait for are not there");
  {
    SweepSteps steps;
    // A folder missing at the first look may come with a record the sweep
    // applies (a folder's record, a rename): it is looked at once more
    // before a rename waiting for it is passed over or given up, or the
    // rename would be given up at the bound just after its folder came.
    int64_t applied = 0;
    std::map<std::string, int64_t> lookedAfter;  // folder: `applied` at its last look
    const auto stillMissing = [&](const std::string& folder) {
      if (missingFolders.count(folder) == 0) return false;
      int64_t& looked = lookedAfter[folder];
      if (looked != applied) {
        looked = applied;
        if (!pulledevent::folderMissing(boxName, folder)) missingFolders.erase(folder);
      }
      return missingFolders.count(folder) != 0;
    };
    // Records given up for a name go first (what waits at their paths may
    // then go), and again whenever what the sweep applied freed another name.
    const auto freedNamesTried = [&] {
      std::set<int64_t> woken;
      const int64_t tried = retryGivenUpNames(boxId, b, apply, woken, [&] { steps.afterRecord(); });
      if (!woken.empty()) ++applied;
      candidates.insertAll(woken);
      if (tried == PULL_ABORT) sweep.stopped = true;
      return !sweep.stopped;
    };
    while (freedNamesTried() && !candidates.empty()) {
      const int64_t seq = candidates.take();
      const PendingChange* found = b.index.bySeq(seq);
      if (!found) continue;
      const PendingChange c = *found;
      const bool pastBound = !c.pastBound && now - c.since >= HELD_BOUND_S;
      const bool folderAway =
          c.waits.rfind("folder|", 0) == 0 && intoTrashed.count(c.seq) == 0 && stillMissing(c.waits.substr(7));
      // A superseded rename goes after an earlier one of its file, as in the
      // box's order: put into the history first, it would count as made here
      // when that one is made, and that one would go into the history only.
      if (c.historyOnly && earlierSupersededRenameHeld(boxId, b, c, false)) continue;
      if (b.index.blockerOf(c, now) != 0 && !renameMadeButForItsHistory(boxId, b, c)) {
        // It waits behind another: looked at again when that one goes.
        if (c.next != 0) b.index.setNext(c.seq, 0);
      } else if (!folderAway) {
        const int64_t result = retryOne(boxId, b, c, now, apply, asHistory, candidates);
        steps.afterRecord();
        if (result == PULL_ABORT) {
          sweep.stopped = true;
          break;
        }
        if (result != PULL_HELD) {
          if (c.kind == ChangeKind::FolderRecord || c.kind == ChangeKind::Rename) ++applied;
          continue;
        }
      }
      if (!pastBound || !b.index.bySeq(c.seq)) continue;
      if (givenUpAtTheBound(c.kind)) {
        const JsonDoc e = readEntry(c.key);
        const std::string shown = e ? jsonGetString(e.get(), "shown", "") : "";
        const std::string why = e ? jsonGetString(e.get(), "why", "") : "";
        VLOG(LL_INFO, "Giving " + c.key + " up here after " + numText(now - c.since) + " s: " + why);
        countGivenUp(boxId, shown.empty() ? boxName : shown, why);
        // Another entry had its name: once a change frees it, it is tried again.
        // So is one whose row had not come: once it comes, it is tried again.
        // So is a folder whose own folder had no row: once that comes, it is tried again.
        if (e) {
          const Json wait = keptWaitOf(boxId, *e, c.kind, c.paths);
          if (e->value("nameHeld", false) || wait.is_object()) keepGivenUp(b, c, *e, wait);
        }
        // Before what waits behind it goes: what comes into the folder finds it given up.
        if (c.kind == ChangeKind::FolderRecord && !c.paths.empty()) {
          noteFolderGivenUp(boxId, c.paths.front());
          // Another folder has the path here, its rename away not made: what
          // the box puts into the path finds the folder given up by its record.
          noteFolderRecordGivenUp(boxId, c.subject, c.paths.front());
          // A folder on its way is here under another path (a later rename
          // of it was made here, or it was made where its held rename takes
          // it): what the box puts into the folder lies below that path
          // here, and finds it given up there too.
          const std::string here = pathHere(boxId, c.paths.front(), c.order);
          if (here != c.paths.front()) noteFolderGivenUp(boxId, here);
        }
        // A rename leaves the file where it is, and its target stands for
        // it: a later record naming a path below that target, which the box
        // gave the folder by this rename, finds it where it is.
        if (c.kind == ChangeKind::Rename && e) {
          noteRenameGivenUp(boxId, fileRowOf(boxId, c.subject), jsonGetString(e.get(), "to", ""), c.order);
          // A folder given up below the path the rename took the folder from
          // lies below the folder where it stays here: what the box puts into
          // it by the rename's target comes there, and finds it given up.
          givenUpFoldersFollow(boxId, jsonGetString(e.get(), "from", ""), jsonGetString(e.get(), "here", ""), true);
          // A folder given up by its record (it had no row here, and waits
          // for its own folder) is not at the rename's target either: what
          // the box puts into it there is not kept on this computer.
          const std::string from = jsonGetString(e.get(), "from", "");
          const std::string to = jsonGetString(e.get(), "to", "");
          if (!to.empty() && fileRowOf(boxId, c.subject) == 0 &&
              (folderGivenUp(boxId, from) || folderGivenUp(boxId, pathHere(boxId, from, c.order)))) {
            noteFolderGivenUp(boxId, to);
            if (const std::string there = pathHere(boxId, to, c.order); there != to) noteFolderGivenUp(boxId, there);
          }
        }
        dropHeld(boxId, b, c.seq, &candidates, true);
      } else {
        // A change of its one subject alone: still tried, but it holds nothing back.
        candidates.insertAll(b.index.relatedAfter(c.subject, c.paths, c.order));
        b.index.setPastBound(c.seq);
      }
    }
  }
  // After the sweep: the file records held behind such a folder went in meanwhile.
  int64_t next = b.index.earliestNext();
  // Records that wait for rows are tried when those come, and those come
  // with a pull: the box asks for passes of its own meanwhile, further apart
  // while nothing comes, sooner again once something did.
  if (!b.index.waitsForRows()) {
    b.rowsPassAt = b.rowsPause = 0;
  } else if (b.rowsPassAt == 0 || woke || now >= b.rowsPassAt) {
    b.rowsPause = woke || b.rowsPassAt == 0 ? HELD_FIRST_PAUSE_S
                                           : grownPause(b.rowsPause, HELD_FIRST_PAUSE_S, HELD_LONGEST_PAUSE_S);
    b.rowsPassAt = tickAfter(now + b.rowsPause);
  }
  if (b.rowsPassAt != 0 && (next == 0 || b.rowsPassAt < next)) next = b.rowsPassAt;
  if (next != 0) sweep.nextDue = std::max(next, tickAfter(now + 1));
  tellLongWaits(boxId, boxName, b, now);
  return sweep;
}

void noticeHeldChanges(int64_t boxId, const std::string& boxName) {
  const auto it = passNotices.find(boxId);
  if (it == passNotices.end()) return;
  const PassNotices n = it->second;
  passNotices.erase(it);
  if (n.folderWaits > 0) {
    VLOG(LL_WARN, numText(n.folderWaits) + " renames in " + boxName + " wait for their folder, " + boxName + "/" +
                      n.folderExample + " among them");
    if (n.folderWaits == 1)
      noticeNotPlaced(boxName + "/" + n.folderExample, appText(TEXT_FOLDER_NOT_THERE));
    else
      aevPush(AEV_NOTIFICATION, 0,
              appTextFmt(TEXT_RENAMES_WAIT, {{"COUNT", numText(n.folderWaits)}, {"BOX", boxName},
                                             {"FILE", boxName + "/" + n.folderExample}}));
  }
  if (n.givenUp > 0) {
    const std::string text =
        n.givenUp == 1 ? appTextFmt(TEXT_GIVEN_UP, {{"FILE", n.givenUpExample}, {"REASON", n.givenUpWhy}})
                       : appTextFmt(TEXT_GIVEN_UP_MANY, {{"COUNT", numText(n.givenUp)}, {"BOX", boxName},
                                                         {"FILE", n.givenUpExample}, {"REASON", n.givenUpWhy}});
    VLOG(LL_WARN, "Told the user: " + text);
    aevPush(AEV_NOTIFICATION, 0, text);
  }
  if (n.overBound > 0) {
    const std::string text = appTextFmt(
        TEXT_OVER_BOUND, {{"COUNT", numText(n.overBound)}, {"BOX", boxName},
                          {"FILE", n.overBoundExample.empty() ? boxName : n.overBoundExample}});
    VLOG(LL_WARN, "Told the user: " + text);
    aevPush(AEV_NOTIFICATION, 0, text);
  }
}

OwnTransaction::OwnTransaction() {
  sqlite3* db = threadBlock().db;
  own_ = db != nullptr && sqlite3_get_autocommit(db) != 0 && sqlExec("begin immediate") == 0;
}

OwnTransaction::~OwnTransaction() {
  if (own_) (void)sqlExec("commit");
}

int64_t applyAsOneStep(const std::function<int64_t()>& apply) {
  for (int round = 0;; ++round) {
    const bool step = sqlExec("savepoint heldStep") == 0;
    ++stepDepth;
    stepAgain = round > 0;
    const int64_t result = apply();
    --stepDepth;
    std::function<bool()> pause = std::move(stepPause);
    stepPause = nullptr;
    if (step && (result == PULL_ABORT || result == PULL_HELD || pause)) (void)sqlExec("rollback to heldStep", {}, 1);
    if (step) (void)sqlExec("release heldStep", {}, 1);
    if (!pause || stepDepth > 0) {
      stepAgain = false;
      return result;
    }
    // The record needs another thread to finish first: the pause is made
    // outside the transaction, then the step runs again.
    if (!pauseOutsideTransaction(pause)) {
      stepAgain = false;
      return PULL_ABORT;
    }
  }
}

bool pauseOutsideTransaction(const std::function<bool()>& wait) {
  if (stepDepth > 0) {
    stepPause = wait;
    return false;
  }
  pulledevent::OutsideTransaction outside;
  return wait();
}

bool stepRunsAgain() { return stepAgain; }

void forgetHeldAlerts() {
  toldAlerts.clear();
  supersededTargets.clear();
  heldBoxes.clear();
  passNotices.clear();
}
