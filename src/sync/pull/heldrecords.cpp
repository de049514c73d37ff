// The held list itself: its entries, the pull thread's index of them, the bounds per author and per box, what waits for what, and what the user is told of long waits.
#include "sync/pull/heldrecords.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/appevents.h"
#include "core/clock.h"
#include "core/dates.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/pauses.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/writemark.h"
#include "sync/pull/heldstate.h"
#include "sync/pull/overlay.h"
#include "sync/pull/recordfields.h"
#include "sync/pull/refusedrecords.h"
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

thread_local HoldNote lastHold;

int64_t perAuthorBound = HELD_PER_AUTHOR;
int64_t perBoxBound = HELD_PER_BOX;

thread_local std::map<int64_t, held::BoxHeld> heldBoxes;
thread_local uint64_t heldVersions = 0;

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

void loadBox(int64_t boxId, held::BoxHeld& b) {
  b = held::BoxHeld{};
  b.loadedAt = keptRecordsChanges();
  b.loadedOn = dbOpensOnThisThread();
  b.generation = ++heldVersions;
  // Numbered in the order the entries were stored (the newest of an author
  // is the one refused first): their row numbers are read first (from the
  // key's index alone), then each entry goes into the index as it is read,
  // numbered by its row's place. Sorted by the database, the entries' texts
  // would be copied into its sorter; gathered here first, they would take
  // their room twice.
  const SqlArgs range{HELD_RECORDS, boxPrefix(boxId), numText(boxId) + "}"};
  std::vector<int64_t> rows;
  if (sqlQuery("select rowid from settings where section = ? and key >= ? and key < ?", range, 0, 1) == 0)
    while (sqlNext()) rows.push_back(sqlInt64(0));
  (void)sqlFinish();
  std::sort(rows.begin(), rows.end());
  const int64_t first = b.lastSeq + 1;
  int64_t after = first + static_cast<int64_t>(rows.size());  // an entry stored meanwhile, after the others
  if (sqlQuery("select rowid, key, value from settings where section = ? and key >= ? and key < ?", range, 0, 1) ==
      0) {
    while (sqlNext()) {
      HeldChange c;
      if (!held::changeOf(0, sqlText(1), sqlTextView(2), c)) continue;
      const auto at = std::lower_bound(rows.begin(), rows.end(), sqlInt64(0));
      c.seq = at != rows.end() && *at == sqlInt64(0) ? first + (at - rows.begin()) : after++;
      b.index.add(std::move(c));
    }
  }
  (void)sqlFinish();
  b.lastSeq = after - 1;
  // After a restart every held record is looked at once (not one held
  // since, in the pass that read the list: it was just tried).
  b.allWoken = true;
  b.wokenUpTo = b.lastSeq;
}

// Whose the record counts as for the bounds: a member of the box by its
// address, any other address as one unknown author, a record naming nobody apart.
std::string bucketOf(int64_t boxId, const std::string& author) {
  if (author.empty()) return "-";
  const bool member = sqlQuery("select 1 from users where boxId = ? and email = ?", {boxId, author}, 1, 1) == 0;
  (void)sqlFinish();
  return member ? "u|" + author : "?";
}

// Refuses a record over its author's bound (`key` held or not yet).
void refuseOverBound(int64_t boxId, const std::string& key, const std::string& shown) {
  held::refuseKey(boxId, key);
  PassNotices& n = passNotices[boxId];
  if (n.overBound++ == 0) n.overBoundExample = shown;
}

// Makes room for a record of `bucket`: false when it is the one to refuse.
bool roomFor(int64_t boxId, held::BoxHeld& b, const std::string& bucket) {
  if (b.index.countOf(bucket) >= perAuthorBound) return false;
  if (static_cast<int64_t>(b.index.size()) < perBoxBound) return true;
  // The box is full: the author with most held loses its newest.
  const std::string fullest = b.index.fullestBucket();
  if (fullest.empty() || fullest == bucket) return false;
  const HeldChange* newest = b.index.bySeq(b.index.newestOf(fullest));
  if (!newest) return false;
  VLOG(LL_WARN, "Box " + numText(boxId) + " holds " + numText(perBoxBound) + " records: refusing " + newest->key +
                    " of the author with most");
  refuseOverBound(boxId, newest->key, "");
  held::dropHeld(boxId, b, newest->seq);
  return true;
}

// Whether a change other than the one held as `key` has waited long in the box.
bool anotherWaitedLong(const held::BoxHeld& b, const std::string& key, int64_t now) {
  for (const int64_t seq : b.index.heldSince(now - HELD_TELL_AFTER_S)) {
    const HeldChange* c = b.index.bySeq(seq);
    if (c && c->key != key) return true;
  }
  return false;
}

// The file row a subject "f|<node>|<id>" names, its live one first; 0 when
// none. `folder`: whether it is a folder.
int64_t fileRowOf(int64_t boxId, const std::string& subject, bool& folder) {
  folder = false;
  const std::vector<std::string> parts = splitOn(subject, '|');
  if (parts.size() != 3 || parts[0] != "f") return 0;
  int64_t row = 0;
  if (sqlQuery("select id, perms & " + numText(FILE_PERM_FOLDER) +
                   " from files where boxId = ? and nodeId = ? and serverId = ? order by perms & " +
                   numText(FILE_PERM_DELETED) + " limit 1",
               {boxId, std::atoll(parts[1].c_str()), std::atoll(parts[2].c_str())}, 1, 1) == 0) {
    row = sqlInt64(0);
    folder = sqlInt64(1) != 0;
  }
  (void)sqlFinish();
  return row;
}

// The table and numbers of a key "<boxId>|<table>|<node>|<id>", read in place.
bool keyNumbersIn(std::string_view key, std::string_view& table, int64_t& node, int64_t& id) {
  const size_t a = key.find('|');
  const size_t b = a == std::string_view::npos ? a : key.find('|', a + 1);
  const size_t c = b == std::string_view::npos ? b : key.find('|', b + 1);
  if (c == std::string_view::npos || key.find('|', c + 1) != std::string_view::npos) return false;
  table = key.substr(a + 1, b - a - 1);
  const auto number = [&](size_t from, size_t to, int64_t& out) {
    const char* first = key.data() + from;
    const char* last = key.data() + to;
    const auto [end, ec] = std::from_chars(first, last, out);
    return ec == std::errc() && end == last;
  };
  return number(b + 1, c, node) && number(c + 1, key.size(), id) && node > 0 && id > 0;
}

}  // namespace

namespace held {

BoxHeld& boxOf(int64_t boxId) {
  auto it = heldBoxes.find(boxId);
  if (it == heldBoxes.end() || it->second.loadedAt != keptRecordsChanges() ||
      it->second.loadedOn != dbOpensOnThisThread()) {
    if (it == heldBoxes.end()) it = heldBoxes.emplace(boxId, BoxHeld{}).first;
    loadBox(boxId, it->second);
  }
  return it->second;
}

JsonDoc readEntry(const std::string& key) {
  JsonDoc entry;
  if (sqlQuery("select value from settings where section = ? and key = ?", {HELD_RECORDS, key}, 1, 1) == 0)
    entry = jsonParse(sqlText(0));
  (void)sqlFinish();
  return entry;
}

void writeEntry(const std::string& key, const Json& e) {
  (void)sqlExec("update settings set value = ? where section = ? and key = ?", {e.dump(), HELD_RECORDS, key});
}

void deleteEntry(const std::string& key) {
  (void)sqlExec("delete from settings where section = ? and key = ?", {HELD_RECORDS, key});
}

bool keyNumbers(const std::string& key, std::string& table, int64_t& node, int64_t& id) {
  const std::vector<std::string> parts = splitOn(key, '|');
  if (parts.size() != 4) return false;
  table = parts[1];
  node = std::atoll(parts[2].c_str());
  id = std::atoll(parts[3].c_str());
  return node > 0 && id > 0;
}

void refuseKey(int64_t boxId, const std::string& key) {
  std::string table;
  int64_t node = 0, id = 0;
  if (keyNumbers(key, table, node, id)) keepRefusedNumbers(boxId, table, node, id, "");
}

Json waitOf(const HoldNote& note) {
  Json wait;
  if (note.waitTable == "users") wait = Json{{"table", "users"}, {"email", note.waitEmail}};
  else if (!note.waitTable.empty()) wait = Json{{"table", note.waitTable}, {"node", note.waitNode}, {"id", note.waitId}};
  if (!note.waitFolder.empty()) {
    if (!wait.is_object()) wait = Json::object();
    wait["folder"] = note.waitFolder;
  }
  return wait;
}

// The row it waits for wakes it when that row comes; a folder known only by
// its path, when a change comes at that path.
std::string waitsText(const Json& wait) {
  if (!wait.is_object()) return "";
  const std::string folder = jsonGetString(&wait, "folder", "");
  return waitsTextOf(jsonGetString(&wait, "table", ""), jsonGetNumber(&wait, "node", 0), jsonGetNumber(&wait, "id", 0),
                     jsonGetString(&wait, "email", ""), wait.contains("folder") ? &folder : nullptr);
}

std::string waitsTextOf(const std::string& table, int64_t node, int64_t id, const std::string& email,
                        const std::string* folder) {
  if (table.empty() && folder) return "folder|" + *folder;
  if (table == "users") return "users|" + email;
  if (table.empty()) return "";
  return table + "|" + numText(node) + "|" + numText(id);
}

void putNote(Json& entry, const HoldNote& note) {
  entry["why"] = note.why;
  entry["shown"] = note.shown;
  entry["wait"] = waitOf(note);
  entry["actorOnly"] = note.actorOnly;
  entry["nameHeld"] = note.nameHeld;
  // Where the name it waits for is here as this try found it (the folders
  // above may have been renamed since it was first held).
  if (note.nameHeld && !note.path.empty()) entry["nameHere"] = note.path;
  else entry.erase("nameHere");
  entry["unmade"] = note.noClientMakes;
  if (note.cause.empty()) entry.erase("cause");
  else entry["cause"] = note.cause;
}

// A cause on the disk may go at any time, an author may never come: those are
// tried on a pause. One that waits for a row or a folder is tried when the
// pull makes it (and after a restart): a flood of records waiting for what
// never comes costs no pass anything.
bool triedOnAPause(const HoldNote& note) { return note.waitFolder.empty() && (note.waitTable.empty() || note.actorOnly); }

int64_t tickAfter(int64_t t) { return (t + HELD_TICK_S - 1) / HELD_TICK_S * HELD_TICK_S; }

int64_t pauseAfter(int64_t tries) {
  int64_t pause = 0;
  for (int64_t i = 0; i <= tries && pause < HELD_LONGEST_PAUSE_S; ++i)
    pause = grownPause(pause, HELD_FIRST_PAUSE_S, HELD_LONGEST_PAUSE_S);
  return pause;
}

void release(BoxHeld& b, const HeldChange& c, std::set<int64_t>* into) {
  for (const int64_t seq : b.index.freedBy(c, unixSeconds())) (into ? *into : b.woken).insert(seq);
  b.index.remove(c.seq);
}

void rowsMoved(BoxHeld& b, const std::string& subject) {
  if (subject.rfind("f|", 0) != 0 || b.index.empty()) return;
  for (const int64_t seq : b.index.related(subject, {}))
    if (const HeldChange* c = b.index.bySeq(seq); c && c->subject == subject) b.index.forgetRow(seq);
}

void dropHeld(int64_t boxId, BoxHeld& b, int64_t seq, std::set<int64_t>* into) {
  const HeldChange* c = b.index.bySeq(seq);
  if (!c) return;
  const HeldChange copy = *c;
  refuseKey(boxId, copy.key);
  deleteEntry(copy.key);
  release(b, copy, into);
}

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
  int64_t next = 0;
  if (!behind) {
    entry["causeSince"] = now;
    if (triedOnAPause(note)) next = held::tickAfter(now + HELD_FIRST_PAUSE_S);
  }
  entry["next"] = next;
  putNote(entry, note);
  const std::string text = entry.dump();
  if (sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)", {HELD_RECORDS, key, text}) != 0)
    return true;
  HeldChange c;
  (void)changeOf(++b.lastSeq, key, text, c);
  b.index.add(std::move(c));
  if (!note.waitFolder.empty()) {
    PassNotices& n = passNotices[boxId];
    // The entry that waits, by the path it goes to: a rename's new path, a
    // new entry's own path.
    if (n.folderWaits++ == 0) n.folderExample = !r.to.empty() ? r.to : !r.paths.empty() ? r.paths.front() : note.waitFolder;
  }
  VLOG(behind ? LL_VERB : LL_INFO, "Holding " + key + ": " + note.why);
  return true;
}

void countGivenUp(int64_t boxId, const std::string& shown, const std::string& why) {
  PassNotices& n = passNotices[boxId];
  if (n.givenUp++ == 0) {
    n.givenUpExample = shown;
    n.givenUpWhy = why;
  }
}

// The long-wait alert of the box: raised once when a change that holds others
// has waited HELD_TELL_AFTER_S, withdrawn once none has. One raised for a
// single change is raised again, for the box, once another change has waited
// that long too: the user is told of that one as well, not only of the first.
// It is raised again too when the change it names is shown by another path
// (a rename of a folder on its way was made meanwhile): the path it named is
// no longer where the user finds the change.
void tellLongWaits(int64_t boxId, const std::string& boxName, BoxHeld& b, int64_t now) {
  const HeldChange* oldest = b.index.bySeq(b.index.oldestHolding(now - HELD_TELL_AFTER_S));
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

}  // namespace held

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
  setOverlayBoundForTests(keptPerBox);
}

bool boxHoldsRecords(int64_t boxId) { return !held::boxOf(boxId).index.empty(); }

std::string heldEntryPath(int64_t boxId, int64_t node, int64_t id) {
  const HeldChange* c =
      held::boxOf(boxId).index.byKey(numText(boxId) + "|files|" + numText(node) + "|" + numText(id));
  if (!c) return "";
  return !c->to.empty() ? c->to : !c->paths.empty() ? c->paths.front() : "";
}

HeldListMark heldListMark(int64_t boxId) {
  const held::BoxHeld& b = held::boxOf(boxId);
  return {b.generation, b.index.version()};
}

bool heldMovedSince(int64_t boxId, const HeldListMark& since, std::vector<int64_t>& seqs) {
  const held::BoxHeld& b = held::boxOf(boxId);
  return since.generation == b.generation && b.index.movedSince(since.version, seqs);
}

std::vector<int64_t> heldRuleNumbers(int64_t boxId) {
  std::vector<int64_t> seqs;
  for (const auto& [seq, c] : held::boxOf(boxId).index.all()) seqs.push_back(seq);
  return seqs;
}

bool heldRuleOf(int64_t boxId, int64_t seq, ModelRule& r, bool& rowFolder, HeldRows* rows) {
  held::BoxHeld& b = held::boxOf(boxId);
  const HeldChange* found = b.index.bySeq(seq);
  if (!found) return false;
  const HeldChange& c = *found;
  if (c.noClientMakes) return false;
  r = ModelRule{};
  r.order = c.order;
  r.subject = c.subject;
  rowFolder = false;
  if ((c.kind == ChangeKind::Rename && !c.to.empty()) || c.kind == ChangeKind::Deletion) {
    r.kind = c.kind == ChangeKind::Rename ? ModelRule::Kind::Rename : ModelRule::Kind::Deletion;
    r.from = c.kind == ChangeKind::Rename ? c.from : "";
    r.to = c.kind == ChangeKind::Rename ? c.to : "";
    // Its subject's row is read once, not at every change of the list.
    if (!c.rowRead) {
      std::pair<int64_t, bool> row{0, false};
      if (const auto known = rows ? rows->find(c.subject) : HeldRows::iterator{}; rows && known != rows->end()) {
        row = known->second;
      } else {
        row.first = fileRowOf(boxId, c.subject, row.second);
        if (rows) rows->emplace(c.subject, row);
      }
      b.index.setRow(seq, row.first, row.second);
    }
    r.row = found->row;
    rowFolder = found->rowFolder;
  } else if (c.kind == ChangeKind::FolderRecord || c.kind == ChangeKind::FileRecord) {
    if (c.to.empty() && c.paths.empty()) return false;
    r.kind = ModelRule::Kind::Creation;
    r.to = c.to.empty() ? c.paths.front() : c.to;
    r.folder = c.kind == ChangeKind::FolderRecord;
  } else {
    return false;
  }
  return true;
}

bool keepHeld(int64_t boxId, const PulledRecord& r, const Json& record, const HoldNote& note) {
  return held::holdNew(boxId, r, record, note, false);
}

void noteApplied(int64_t boxId, const PulledRecord& r) {
  // What waits for its row, held or given up.
  std::string came;
  if (r.table == "files" || r.table == "versions")
    came = r.table + "|" + numText(r.node) + "|" + numText(r.id);
  else if (r.table == "users" && r.subject.size() > 2)
    came = "users|" + r.subject.substr(2);
  overlayMayFree(boxId, r.kind, r.paths, came);
  const auto it = heldBoxes.find(boxId);
  if (it == heldBoxes.end()) return;
  held::BoxHeld& b = it->second;
  // Its subject's row came, moved into the trash or went.
  if (r.table == "files" || r.kind == ChangeKind::Purge || r.kind == ChangeKind::Deletion)
    held::rowsMoved(b, r.subject);
  if (!came.empty())
    for (const int64_t seq : b.index.waitingFor(came)) b.woken.insert(seq);
  if (b.index.empty()) return;
  if (r.kind == ChangeKind::FileRecord && !r.paths.empty()) held::judgeRenamesBelowFile(boxId, b, r.paths.front());
  if (changesTree(r.kind)) {
    for (const int64_t seq : b.index.related("", r.paths)) b.woken.insert(seq);
    // A rename waiting for a folder at one of these paths may go now.
    for (const std::string& p : r.paths)
      for (const int64_t seq : b.index.waitingFor("folder|" + p)) b.woken.insert(seq);
  }
}

void dropHeldRenamesAt(int64_t boxId, const std::string& path) {
  // Held renames whose file lies at the path or below it here, by a range of keys and values.
  std::vector<std::string> keys;
  if (sqlQuery("select key from settings where section = ?1 and key >= ?2 and key < ?3 and "
               "json_extract(value, '$.record.type') = ?4 and (json_extract(value, '$.path') = ?5 or "
               "(json_extract(value, '$.path') >= ?5 || '/' and json_extract(value, '$.path') < ?5 || '0'))",
               {HELD_RECORDS, boxPrefix(boxId) + "events|", boxPrefix(boxId) + "events}", numText(EVENT_RENAMED), path},
               0, 1) == 0)
    while (sqlNext()) keys.push_back(sqlText(0));
  (void)sqlFinish();
  for (const std::string& key : keys) {
    held::refuseKey(boxId, key);
    held::deleteEntry(key);
  }
  dropOverlayAt(boxId, path);
  if (!keys.empty()) {
    noteKeptRecordsChanged();
    VLOG(LL_INFO, numText(static_cast<int64_t>(keys.size())) + " held renames dropped: " + path + " changed here first");
  }
}

void raiseToHeld(int64_t boxId, const std::string& table, std::vector<int64_t>& highest) {
  held::BoxHeld& b = held::boxOf(boxId);
  if (b.highestOf != b.index.version()) {
    // Worked out again after every change of the index (each retry puts its
    // change back): a read of the keys in place, nothing copied but the list.
    b.highest.clear();
    for (const auto& [seq, c] : b.index.all()) {
      std::string_view t;
      int64_t node = 0, id = 0;
      if (!keyNumbersIn(c.key, t, node, id) || node > PULL_MAX_NODE) continue;
      auto at = b.highest.find(t);
      if (at == b.highest.end()) at = b.highest.emplace(std::string(t), std::vector<int64_t>{}).first;
      std::vector<int64_t>& list = at->second;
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

void forgetHeldAlerts() {
  toldAlerts.clear();
  heldBoxes.clear();
  passNotices.clear();
  forgetOverlayMemory();
}
