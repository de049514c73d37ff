#include "sync/pull/pulledrecords.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "box/user.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/crashpoint.h"
#include "core/datapaths.h"
#include "core/dates.h"
#include "core/files.h"
#include "core/heldfolder.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/result.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/sqltext.h"
#include "store/versionorder.h"
#include "store/writemark.h"
#include "sync/local/boxpath.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/pulledform.h"
#include "sync/pull/pullmoves.h"
#include "sync/pull/renametargets.h"
#include "sync/pull/setaside.h"

namespace {

constexpr int64_t PERMS_FOLDER = FILE_PERM_FOLDER;
constexpr int64_t PERMS_DELETED = FILE_PERM_DELETED;
constexpr int64_t VERSION_IN_STORE = VERSION_CACHED;
constexpr int64_t TEXT_DB_ERROR = 14;
constexpr int64_t TEXT_REFUSED_RECORDS = 470;
constexpr int64_t TEXT_FOLDER_IN_WAY = 471;
// Text shown when the own membership of a box is revoked.
constexpr int64_t TEXT_OWN_ROLE_LOST = 548;

// Splits a recipe "<algorithm>|<iv>".
void splitRecipe(const std::string& recipe, std::string& algorithm, std::string& iv) {
  size_t bar = recipe.find('|');
  algorithm = recipe.substr(0, bar);
  iv = bar == std::string::npos ? "" : recipe.substr(bar + 1);
  size_t next = iv.find('|');
  if (next != std::string::npos) iv.resize(next);
}

// Why a decrypted name may not be used as a path in the box ("" when it may).
std::string nameProblem(const std::string& name, bool folder) {
  if (name.empty()) return folder ? "" : "a file with an empty name";
  if (name.find('\0') != std::string::npos || !isValidBoxPath(name)) return "not a valid path in the box";
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    size_t end = slash == std::string::npos ? name.size() : slash;
    if (end - start > MAX_COMPONENT) return "a name component over 255 bytes";
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return "";
}

// One notice per box and run about refused records.
std::mutex noticeMutex;
// Boxes whose user was told the own membership was revoked.
std::set<int64_t> roleLossTold;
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

// Leaves a record out: logged, remembered under its key (when it has one that
// a pull could ask for), and, with `tell`, told once per box and run.
int64_t refuse(int64_t boxId, const std::string& table, const Json& record, const std::string& why,
               const std::string& email = "", bool tell = true) {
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

}  // namespace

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

void placeAgainBelow(int64_t boxId, int64_t node, int64_t id) {
  std::string boxName, folder;
  int64_t microTime = 0;
  if (sqlQuery("select b.name, f.name, f.microTime from files f join boxes b on b.id = f.boxId where f.boxId = ? and "
               "f.nodeId = ? and f.serverId = ? and f.perms & ? = ?",
               {boxId, node, id, FILE_PERM_MASK_LIVE, FILE_PERM_FOLDER}, 1, 1) == 0) {
    boxName = sqlText(0);
    folder = sqlText(1);
    microTime = sqlInt64(2);
  }
  (void)sqlFinish();
  if (folder.empty() || !isValidBoxName(boxName)) return;
  struct Row {
    int64_t id;
    std::string name;
    bool folder;
  };
  std::vector<Row> rows;
  // By a range of names ("<folder>/" up to "<folder>0"): the index on the name serves it.
  if (sqlQuery("select id, name, perms & ?3 != 0 from files where name > ?2 || '/' and name < ?2 || '0' and boxId = ?1 "
               "and serverId > 0 and perms & ?4 = 0 and (microTime, nodeId, serverId) > (?5, ?6, ?7) "
               "order by name",
               {boxId, folder, FILE_PERM_FOLDER, FILE_PERM_DELETED, microTime, node, id}, 0, 1) == 0)
    while (sqlNext()) rows.push_back({sqlInt64(0), sqlText(1), sqlInt64(2) != 0});
  (void)sqlFinish();
  const std::string root = getSetting("boxRoot") + boxName;
  for (const Row& r : rows) {
    if (!boxEntryAbsent(boxName, r.name)) continue;
    VLOG(LL_VERB, "The entry " + boxName + "/" + r.name + " went with the folder that had its folder's name: put back");
    if (r.folder) {
      UniqueFd made;
      if (const int err = holdFolder(root, r.name, true, &made); err != 0)
        VLOG(LL_WARN, "Cannot make the folder " + boxName + "/" + r.name + " again: " + std::strerror(err));
    } else {
      (void)sqlExec("update files set objectName = '' where id = ?", {r.id});
    }
  }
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
  return !held && !givenUpRecordWaits(boxId, "files", node, id);
}

bool isRefusedMember(int64_t boxId, const std::string& email) {
  // The prefix compared with substr, not LIKE: a LIKE pattern given as a bound
  // value makes the library prepare the statement anew for every new value,
  // and this runs for every pulled version and event.
  if (!boxMayHaveRefused(boxId)) return false;
  const std::string prefix = numText(boxId) + "|users|";
  bool found = sqlQuery("select 1 from settings where section = ? and value = ? and substr(key, 1, length(?)) = ?",
                        {REFUSED_SECTION, email, prefix, prefix}, 1, 1) == 0;
  sqlFinish();
  return found;
}

namespace {

// The checks every record of these tables passes before anything of it is
// used: its own numbers and, where it carries them, its object name and recipe.
std::string numbersProblem(const Json& record) {
  if (recordNumberIn(record, "nodeId", 1, PULL_MAX_NODE) < 0) return "\"nodeId\" is not a node number";
  if (recordNumberIn(record, "id", 1, INT64_MAX) < 0) return "\"id\" is not a positive number";
  return "";
}

// Makes a pulled folder inside the box's folder, never outside and never by
// deleting what is there: a file or link in the way keeps its bytes under a
// conflict name and the user is told. 0 when the folder exists afterwards;
// otherwise *err says why (an errno value).
int64_t makePulledFolder(const std::string& boxName, const std::string& name, int* err) {
  *err = EINVAL;
  if (!isValidBoxName(boxName)) {
    VLOG(LL_CRIT, "Not a usable box folder name: " + boxName);
    return RC_INVALID;
  }
  std::string root = getSetting("boxRoot") + boxName;
  std::string path = root;
  if (!name.empty() && joinInsideRoot(root, name, &path) != SP_OK) {
    VLOG(LL_CRIT, "Refusing to make a folder outside the box: " + name);
    return RC_INVALID;
  }
  VLOG(LL_VERB, "creating folder " + path);
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
      setAsideLocal(boxName, name, TEXT_FOLDER_IN_WAY).empty()) {
    VLOG(LL_CRIT, "Cannot move [" + path + "] out of the way of a pulled folder");
    *err = EEXIST;
    return 70;
  }
  // The box's own folder as the user has it; everything below it is made
  // through folders held open, so that a folder swapped for a link after the
  // check above cannot take the new one elsewhere.
  if (mkDir(root, false, 1) != 0) {
    *err = ENOENT;
    return FR_NO_PATH;
  }
  UniqueFd made;
  *err = name.empty() ? 0 : holdFolder(root, name, true, &made);
  return *err == 0 ? int64_t{0} : int64_t{FR_NO_PATH};
}

// The rows that went along on disk with a late rename of another folder of
// the name `folder` (see noteWentAlong), the box naming them by a path right
// inside it: the folder about to be made for that path is the one they lie
// in for every member. Each one on disk, with nothing at its path there and
// no other live row of that path, goes there once the folder is made.
// Found before the disk changes, so that each move is written down first.
std::vector<WentAlongRow> wentAlongBackInto(int64_t boxId, const std::string& boxName, const std::string& folder) {
  std::vector<WentAlongRow> plan;
  const auto below = [](const std::string& a, const std::string& b) { return a.compare(0, b.size() + 1, b + "/") == 0; };
  for (WentAlongRow& w : wentAlongNamedIn(boxId, folder)) {
    if (w.here.empty() || w.here == w.named || below(w.here, folder) || below(folder, w.here) || w.here == folder ||
        !isValidBoxPath(w.named))
      continue;
    if (boxEntryAbsent(boxName, w.here) || !boxEntryAbsent(boxName, w.named)) continue;
    if (otherLiveRowAt(boxId, w.named, w.id) || std::any_of(plan.begin(), plan.end(), [&](const WentAlongRow& o) {
          return o.named == w.named || below(w.here, o.here) || below(o.here, w.here);
        }))
      continue;
    plan.push_back(std::move(w));
  }
  return plan;
}

// Once the folder is made: each row of `plan` goes to the path the box names
// it by, on disk and in the rows (those below it following), and no longer
// counts as gone along.
void putWentAlongInto(int64_t boxId, const std::string& boxName, const std::vector<WentAlongRow>& plan) {
  for (const WentAlongRow& w : plan) putWentAlongAt(boxId, boxName, w.id, w.here, w.named, "in the folder made for it");
}

// Whether the folder `folder` of the box was deleted by a record that comes
// after `order` in the provider's order. Only a folder counts: a file of
// that name deleted then (replaced by a folder whose record has not come)
// never held anything.
bool deletedAfter(int64_t boxId, const std::string& folder, const ProviderOrder& order) {
  // "+e.boxId": the folder's rows by name first, then their events by file.
  const bool deleted =
      sqlQuery("select 1 from events e join files f on f.id = e.subjectId where +e.boxId = ?1 and e.type = " +
                   numText(EVENT_DELETED) + " and e.serverId > 0 and f.boxId = ?1 and f.name = ?2 and f.perms & " +
                   numText(FILE_PERM_MASK_LIVE) + " = " + numText(FILE_PERM_MASK_LIVE) +
                   " and (e.microTime, e.nodeId, e.serverId) > (?3, ?4, ?5)",
               {boxId, folder, order.microTime, order.node, order.id}, 1, 1) == 0;
  sqlFinish();
  return deleted;
}

// Whether making the folder `name` on disk would make a folder above it that
// has no live row here: a folder above went to the trash here while a live
// folder on the way stayed below it, its own change (a rename out, its
// deletion) still to come. What a record makes in that one is a row only,
// as that folder is: made on disk, it would bring back what the box deleted,
// a folder on disk without a row.
bool remakesDeletedFolder(int64_t boxId, const std::string& boxName, const std::string& name) {
  for (size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0; slash = name.rfind('/', slash - 1)) {
    const std::string above = name.substr(0, slash);
    if (!boxEntryAbsent(boxName, above)) return false;  // on disk, and what lies above it too
    if (!liveFolderRow(boxId, above)) return true;
  }
  return false;
}

}  // namespace

// Whether a folder of the box that had the path `folder` was made before
// `order` and deleted after it (its deletion made, or held for a row), so
// that what a record at `order` made in that folder went with it.
bool trashedFolderHeldPathAt(int64_t boxId, const std::string& folder, const ProviderOrder& order,
                             const std::string& named, bool byRenames) {
  // The path the folder had when the record was made: `folder`, or the one
  // the record names it by.
  const auto hadThen = [&](const std::string& path) { return path == folder || (!named.empty() && path == named); };
  std::vector<std::pair<int64_t, std::string>> rows;
  if (sqlQuery("select id, 'f|' || nodeId || '|' || serverId from files where boxId = ? and name = ? and perms & " +
                   numText(FILE_PERM_MASK_LIVE) + " = " + numText(FILE_PERM_MASK_LIVE) +
                   " and serverId > 0 and (microTime, nodeId, serverId) < (?, ?, ?)",
               {boxId, folder, order.microTime, order.node, order.id}, 0, 1) == 0)
    while (sqlNext()) rows.emplace_back(sqlInt64(0), sqlText(1));
  (void)sqlFinish();
  // A folder that a rename before `order` brought to the path, and that has
  // another name here since: a later rename of it went into the history only
  // (its deletion took its place), or it went along with a folder above it.
  // Its name here does not say where it was when the record was made; its
  // renames do (checked below, as for the others).
  if (byRenames &&
      sqlQuery("select f.id, 'f|' || f.nodeId || '|' || f.serverId from files f where f.boxId = ?1 and f.name != ?2 "
               "and f.perms & " + numText(FILE_PERM_FOLDER) + " != 0 and f.serverId > 0 and (f.microTime, f.nodeId, "
               "f.serverId) < (?3, ?4, ?5) and exists (select 1 from events r where r.subjectId = f.id and r.type = " +
                   numText(EVENT_RENAMED) + " and r.serverId > 0 and r.detail2 = ?2 and (r.microTime, r.nodeId, "
                   "r.serverId) < (?3, ?4, ?5))",
               {boxId, folder, order.microTime, order.node, order.id}, 0, 1) == 0)
    while (sqlNext()) rows.emplace_back(sqlInt64(0), sqlText(1));
  if (byRenames) (void)sqlFinish();
  for (const auto& [id, subject] : rows) {
    // A rename before `order` took that folder away from the path (its row
    // in the trash keeps the name it had until the deletion gives it the
    // rename's): a folder of the path then was another, made after it left.
    const std::string then = renamedToBefore(boxId, id, order);
    if (!then.empty() && !hadThen(then)) continue;
    // No rename of it came before, and the first after it took the folder
    // from another path: the folder took this one only later (in the trash,
    // by a rename its deletion took the place of), and the path named
    // another folder when the record was made.
    if (then.empty()) {
      const auto later = renamesAfter(boxId, id, order);
      if (!later.empty() && !hadThen(later.front().first)) continue;
    }
    const bool later = sqlQuery("select 1 from events where subjectId = ? and type = " + numText(EVENT_DELETED) +
                                    " and boxId = ? and serverId > 0 and (microTime, nodeId, serverId) > (?, ?, ?)",
                                {id, boxId, order.microTime, order.node, order.id}, 1, 1) == 0;
    (void)sqlFinish();
    if (later || heldDeletionAfter(boxId, subject, order)) return true;
  }
  return false;
}

namespace {

// The path in the trash of `named`, that a record placed at `order` gave an
// entry, when the folder it lay in had that path then by a rename of its own
// before `order`, was deleted after it, and has another name in the trash
// since: a later rename of it was made here while one between came late, so
// neither the path nor the folder's name says where it went. Below that
// folder's name in the trash; "" when no such folder.
std::string trashedFolderRenamedSince(int64_t boxId, const std::string& named, const ProviderOrder& order) {
  const size_t slash = named.rfind('/');
  if (slash == std::string::npos) return "";
  const std::string folder = named.substr(0, slash);
  struct Row {
    int64_t id;
    std::string name, subject;
  };
  std::vector<Row> rows;
  if (sqlQuery("select f.id, f.name, 'f|' || f.nodeId || '|' || f.serverId from files f where f.boxId = ?1 and "
               "f.name != ?2 and f.perms & " + numText(FILE_PERM_MASK_LIVE) + " = " + numText(FILE_PERM_MASK_LIVE) +
                   " and f.serverId > 0 and (f.microTime, f.nodeId, f.serverId) < (?3, ?4, ?5) and exists (select 1 "
                   "from events r where r.subjectId = f.id and r.type = " + numText(EVENT_RENAMED) +
                   " and r.serverId > 0 and r.detail2 = ?2 and (r.microTime, r.nodeId, r.serverId) < (?3, ?4, ?5))",
               {boxId, folder, order.microTime, order.node, order.id}, 0, 1) == 0)
    while (sqlNext()) rows.push_back({sqlInt64(0), sqlText(1), sqlText(2)});
  (void)sqlFinish();
  for (const Row& r : rows) {
    if (r.name.empty() || renamedToBefore(boxId, r.id, order) != folder) continue;
    const bool later = sqlQuery("select 1 from events where subjectId = ? and type = " + numText(EVENT_DELETED) +
                                    " and boxId = ? and serverId > 0 and (microTime, nodeId, serverId) > (?, ?, ?)",
                                {r.id, boxId, order.microTime, order.node, order.id}, 1, 1) == 0;
    (void)sqlFinish();
    if (!later && !heldDeletionAfter(boxId, r.subject, order)) continue;
    const std::string trashed = r.name + named.substr(slash);
    if (isValidBoxPath(trashed)) return trashed;
  }
  return "";
}

// Whether the new file `subject`, made at `order` in the folder at `folder`
// that was deleted after it, was out of that folder when the deletion came:
// the renames of it that wait here for its row (held, kept, or made moot by
// a later one) took it out while the folder still had the path, and none of
// those before the deletion left it in there.
bool leftFolderBeforeDeletion(int64_t boxId, const std::string& subject, const std::string& folder,
                              const ProviderOrder& order) {
  const auto renames = heldRenamesAfter(boxId, subject, order);
  if (renames.empty() || !trashedFolderHeldPathAt(boxId, folder, order)) return false;
  const auto inFolder = [&](const std::string& path) { return path.compare(0, folder.size() + 1, folder + "/") == 0; };
  for (size_t i = 0; i < renames.size(); ++i) {
    const auto& [at, to] = renames[i];
    // Past the folder's deletion: what comes after it does not tell.
    if (!trashedFolderHeldPathAt(boxId, folder, at)) return i > 0;
    if (inFolder(pathHere(boxId, to, at))) return false;
  }
  return true;
}

}  // namespace

int64_t leadingNumber(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  int64_t value = 0;
  for (size_t i = negative ? 1 : 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') break;
    if (value > (INT64_MAX - (c - '0')) / 10) return 0;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

int64_t recordNumberIn(const Json& record, const char* name, int64_t minimum, int64_t maximum) {
  const Json* member = jsonMemberOfType(&record, name, JSON_STRING);
  if (!member) return -1;
  const std::string& text = member->get_ref<const std::string&>();
  if (text.empty() || text.size() > 19) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    if (value > (INT64_MAX - (c - '0')) / 10) return -1;
    value = value * 10 + (c - '0');
  }
  return value < minimum || value > maximum ? -1 : value;
}

void raiseToRefused(int64_t boxId, const std::string& table, std::vector<int64_t>& highest) {
  std::string prefix = numText(boxId) + "|" + table + "|";
  if (sqlQuery("select key from settings where section = ? and key like ? escape '\\'",
               {REFUSED_SECTION, sqlLikeEscape(prefix) + "%"}, 0, 1) != 0) {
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

void resetRefusedNotices() {
  std::lock_guard<std::mutex> lock(noticeMutex);
  noticedBoxes.clear();
  roleLossTold.clear();
  forgetHeldAlerts();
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

// ------------------------------------------------------------------ members

namespace {

// Events of `email` applied without an actor because its member record came
// late become that member's: those after the record in the provider's order
// were made by a member of the box. Those before it (made while the sender
// was not yet one) keep counting as by no member. Their notes go either way.
void memberCameAfterEvents(int64_t boxId, const std::string& email) {
  const std::string prefix = numText(boxId) + "|";
  std::vector<std::string> keys;
  if (sqlQuery("select key from settings where section = ? and value = ? and substr(key, 1, length(?)) = ?",
               {EVENTS_WITHOUT_ACTOR, email, prefix, prefix}, 0, 1) == 0)
    while (sqlNext()) keys.push_back(sqlText(0));
  (void)sqlFinish();
  if (keys.empty()) return;
  int64_t given = 0;
  for (const std::string& key : keys) {
    const int64_t row = std::atoll(key.c_str() + prefix.size());
    (void)sqlExec("update events set userId = (select u.id from users u where u.boxId = ?1 and u.email = ?2) where "
                  "id = ?3 and boxId = ?1 and userId = 0 and (microTime, nodeId, serverId) > (select u.microTime, "
                  "u.nodeId, u.serverId from users u where u.boxId = ?1 and u.email = ?2)",
                  {boxId, email, row});
    given += sqlChanges();
    (void)sqlExec("delete from settings where section = ? and key = ?", {EVENTS_WITHOUT_ACTOR, key});
  }
  if (given > 0) VLOG(LL_VERB, numText(given) + " events applied without their actor are " + email + "'s now");
}

}  // namespace

int64_t pullUser(int64_t boxId, const std::string& boxKey, const Json& record) {
  int64_t nodeId = recordNumber(record, "nodeId");
  int64_t id = recordNumber(record, "id");
  int64_t microTime = recordNumber(record, "microTime");
  int64_t roleNodeId = recordNumber(record, "roleNodeId");
  int64_t roleId = recordNumber(record, "roleId");
  std::string email = Trim(recordField(record, "email"));
  std::string encName = recordField(record, "name");
  std::string encNotes = recordField(record, "notes");
  std::string recipe = recordField(record, "cipher");
  VLOG(LL_VERB, "nodeId:" + numText(nodeId) + " serverId:" + numText(id) + " microTime:" + numText(microTime) +
                    " roleNodeId:" + numText(roleNodeId) + " roleId:" + numText(roleId) + " email:" + email +
                    " encName:" + encName + " encNotes:" + encNotes + " cipher:" + recipe);
  std::string problem = numbersProblem(record);
  if (problem.empty() && email.empty()) problem = "no e-mail address";
  if (!problem.empty()) return refuse(boxId, "users", record, problem, email);

  // A recipe that cannot be used gives no name and no notes rather than
  // whatever a decryption under a wrong algorithm or IV would produce.
  std::string name, notes;
  if (isValidCipherRecipe(recipe)) {
    std::string algorithm, iv;
    splitRecipe(recipe, algorithm, iv);
    int64_t error = 0;
    name = Trim(DecryptString(algorithm, encName, boxKey, &error, iv));
    if (error != 0) name.clear();
    error = 0;
    notes = Trim(DecryptString(algorithm, encNotes, boxKey, &error, iv));
    if (error != 0) notes.clear();
  } else if (!encName.empty() || !encNotes.empty()) {
    VLOG(LL_WARN, "Member " + email + " comes with an unusable recipe; stored without name and notes");
  }
  noticeOwnRoleLoss(boxId, email, roleId);
  (void)insertUser(microTime, boxId, nodeId, id, roleId, email, name, notes);
  memberCameAfterEvents(boxId, email);
  return PULL_APPLIED;
}

// ------------------------------------------------------------------ versions

namespace {

// A version whose file or author has no row yet (its record comes late, from
// a node that lags): held until that row is there.
int64_t holdMissingRows(int64_t boxId, int64_t fileNodeId, int64_t fileId, const std::string& email) {
  HoldNote note;
  std::string boxName, fileName;
  bool fileThere = false;
  if (sqlQuery("select b.name, f.name from boxes b left join files f on f.boxId = b.id and f.nodeId = ? and "
               "f.serverId = ? where b.id = ?",
               {fileNodeId, fileId, boxId}, 1, 1) == 0) {
    boxName = sqlText(0);
    fileThere = !dbColumnIsNull(threadBlock().db, 1);
    fileName = sqlText(1);
  }
  (void)sqlFinish();
  note.shown = fileThere ? boxName + "/" + fileName : boxName;
  note.path = fileName;
  if (!fileThere) {
    note.why = "its file has not come yet";
    note.waitTable = "files";
    note.waitNode = fileNodeId;
    note.waitId = fileId;
  } else {
    note.why = "its author has not come yet";
    note.waitTable = "users";
    note.waitEmail = email;
    note.actorOnly = true;
  }
  VLOG(LL_VERB, "Failed to get local file or user id: " + note.why);
  return holdRecord(note);
}

}  // namespace


int64_t pullVersion(int64_t boxId, const Json& record) {
  int64_t nodeId = recordNumber(record, "nodeId");
  int64_t id = recordNumber(record, "id");
  int64_t microTime = recordNumber(record, "microTime");
  int64_t fileNodeId = recordNumber(record, "fileNodeId");
  int64_t fileId = recordNumber(record, "fileId");
  int64_t size = recordNumber(record, "size");
  std::string modDate = recordField(record, "modDate");
  // Stored in lower case, the case of every checksum this client makes, so
  // that a peer writing upper case compares equal everywhere.
  std::string chkSum = storedChkSum(recordField(record, "chkSum"));
  std::string email = Trim(recordField(record, "email"));
  std::string parent = recordField(record, "parent");
  std::string objectName = recordField(record, "objectName");
  std::string cipher = recordField(record, "cipher");
  VLOG(LL_FLOW, "microTime:" + numText(microTime) + " size:" + numText(size) + " modDate:" + modDate + " chkSum:" + chkSum +
                    " email:" + email + " boxId:" + numText(boxId) + " nodeId:" + numText(nodeId) + " serverId:" + numText(id) +
                    " fNodeId:" + numText(fileNodeId) + " fServerId:" + numText(fileId) + " parent:" + parent +
                    " objectName:" + objectName + " cipher:" + cipher);
  std::string problem = numbersProblem(record);
  if (problem.empty() && recordNumberIn(record, "size", 0, PULL_MAX_SIZE) < 0) problem = "\"size\" out of range";
  if (problem.empty() && !isValidObjectName(objectName)) problem = "not a valid object name";
  if (problem.empty() && !isValidCipherRecipe(cipher)) problem = "not a usable cipher recipe";
  bool filePurged = false;
  if (problem.empty() && isRefused(boxId, "files", fileNodeId, fileId, &filePurged)) {
    // A version of a purged file is history of nothing: set aside without a word.
    if (filePurged) return refuse(boxId, "versions", record, "its file was purged", "", false);
    problem = "its file was refused";
  }
  if (problem.empty() && isRefusedMember(boxId, email)) problem = "its author was refused";
  if (!problem.empty()) return refuse(boxId, "versions", record, problem);

  // The author by a look of its own: a held version that waited long enough
  // for it is stored without one (userId 0).
  const bool found = sqlQuery("select f.id, (select u.id from users u where u.boxId = f.boxId and u.email = ?), "
                              "b.uid, b.name, f.name from files f, boxes b where f.boxId = ? and f.serverId = ? and "
                              "f.nodeId = ? and b.id = f.boxId",
                              {email, boxId, fileId, fileNodeId}, 1, 0) == 0 &&
                     (!dbColumnIsNull(threadBlock().db, 1) || heldWithoutActor());
  if (!found) {
    sqlFinish();
    // A file that went (a purge before its numbers were kept) stalls no pull:
    // its version is set aside; a file or author still to come is waited for.
    if (fileRecordPassed(boxId, fileNodeId, fileId))
      return refuse(boxId, "versions", record, "its file is gone", "", false);
    return holdMissingRows(boxId, fileNodeId, fileId, email);
  }
  int64_t localFileId = sqlInt64(0);
  int64_t userId = sqlInt64(1);
  std::string uid = sqlText(2);
  std::string boxName = sqlText(3);
  std::string fileName = sqlText(4);
  sqlFinish();

  // Only a digest that was given and matches the stored object counts: an
  // empty one would match any missing object.
  int64_t state = 0;
  if (!chkSum.empty() && storeMayHoldObjects(uid)) {
    // Looked at for every pulled version: only a look, no folders made.
    std::string cachePath = cachePathOf(uid, objectName);
    if (!cachePath.empty() && sameChkSum(getFileChkSum(cachePath, true), chkSum)) state = VERSION_IN_STORE;
  }

  int64_t rc = sqlExec(
      "insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, parent, objectName, "
      "cipher, state) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {microTime, localFileId, nodeId, id, size, modDate, chkSum, userId, parent, objectName, cipher, state}, 1);
  if (rc != 0) {
    int64_t q = sqlQuery("select id from versions where fileId = ? and serverId = -1 and objectName = ?",
                         {localFileId, objectName}, 1, 0);
    if (q != 0) {
      sqlFinish();
      // A version the file already holds under other numbers (a record
      // replayed under new ones): stored, it never is, so without its
      // numbers kept the next request would ask for it again, for ever.
      int64_t heldNode = 0, heldId = 0;
      const bool held = sqlQuery("select nodeId, serverId from versions where fileId = ? and objectName = ?",
                                 {localFileId, objectName}, 1, 1) == 0;
      if (held) {
        heldNode = sqlInt64(0);
        heldId = sqlInt64(1);
      }
      sqlFinish();
      if (held && (heldNode != nodeId || heldId != id)) {
        VLOG(LL_WARN, "Skipping version record " + numText(nodeId) + "/" + numText(id) + " of box " + numText(boxId) +
                          ": the file holds its version " + objectName + " as " + numText(heldNode) + "/" +
                          numText(heldId));
        keepRefusedNumbers(boxId, "versions", nodeId, id, "");
        return PULL_REFUSED;
      }
      return q;
    }
    int64_t own = sqlInt64(0);
    sqlFinish();
    std::string update =
        "update versions set nodeId = ?, serverId = ?, microTime = ?, chkSum = ?, cipher = ?, state = state | ? "
        "where id = ?";
    SqlArgs args{nodeId, id, microTime, chkSum, cipher, state, own};
    (void)sqlExec(update, args);
    int64_t changed = sqlChanges();
    if (changed != 1) {
      std::string text = appTextFmt(TEXT_DB_ERROR, {{"ERROR", "SQL [" + sqlForLog(update, args) +
                                                                  "]. Did not update 1 row but " + numText(changed)}});
      VLOG(LL_CRIT, text);
      aevPush(AEV_ERROR, 0, text);
    }
  }
  // The file's disk copy is this version's only when it is the file's
  // newest: one that comes late (an own post confirmed after a member's later
  // version was placed) must not make the row name an object the disk does
  // not hold, or the next folder pass would post the disk's bytes again.
  if (state == VERSION_IN_STORE && fileWhoseNewestIs(objectName) == localFileId)
    (void)sqlExec("update files set objectName = ? where id = ?", {objectName, localFileId});
  aevPush(AEV_MODIFIED, aevNewFileInfo(boxId, boxName, fileName, 0), "");
  return PULL_APPLIED;
}

// ------------------------------------------------------------------ files

namespace {

// The folder row `rowId`, whose record at `order` named `named`, was made
// where its held rename takes it, another entry having that name here: rows
// below `named` whose records came after it and before it here (made in it
// by the box) and that have nothing on disk went below the other entry, and
// go where the folder is, as a record naming such a path now would. A row
// placed below another folder's rename target was read through that target
// already: it lies in the folder the box named, and stays.
void rowsMadeInItFollow(int64_t boxId, const std::string& boxName, int64_t rowId, const std::string& named,
                        const ProviderOrder& order) {
  struct Row {
    int64_t id;
    std::string name;
    ProviderOrder at;
    bool live;
  };
  std::vector<Row> rows;
  if (sqlQuery("select id, name, microTime, nodeId, serverId, perms & " + numText(FILE_PERM_DELETED) +
                   " from files where boxId = ?1 and substr(name, 1, length(?2) + 1) = ?2 || '/' and serverId > 0 and "
                   "(microTime, nodeId, serverId) > (?3, ?4, ?5) and not exists (select 1 from settings p where "
                   "p.section = ?6 and p.key = ?1 || '|' || files.id and p.value != ?7) order by length(name), name",
               {boxId, named, order.microTime, order.node, order.id, std::string(PLACED_BELOW_TARGETS), numText(rowId)}, 0,
               1) == 0)
    while (sqlNext())
      rows.push_back({sqlInt64(0), sqlText(1), ProviderOrder{sqlInt64(2), sqlInt64(3), sqlInt64(4)}, sqlInt64(5) == 0});
  (void)sqlFinish();
  for (const Row& r : rows) {
    // One on disk lies in the other entry's folder here.
    if (r.live && !boxEntryAbsent(boxName, r.name)) continue;
    int64_t below = 0;
    const std::string here = pathHere(boxId, r.name, r.at, &below);
    if (below != rowId || here == r.name || !isValidBoxPath(here)) continue;
    if (r.live && !boxEntryAbsent(boxName, here)) continue;
    VLOG(LL_VERB, "The row " + r.name + " came before its folder, made at " + here + " here: it goes there too");
    (void)sqlExec("update files set name = ? where id = ?", {here, r.id});
    notePlacedBelowTarget(boxId, r.id, rowId);
  }
}

}  // namespace

int64_t pullFile(int64_t boxId, const std::string& boxName, const std::string& boxKey, int64_t boxState,
                 const Json& record) {
  int64_t nodeId = recordNumber(record, "nodeId");
  int64_t id = recordNumber(record, "id");
  int64_t microTime = recordNumber(record, "microTime");
  int64_t perms = recordNumber(record, "perms");
  std::string objectName = recordField(record, "objectName");
  std::string encName = recordField(record, "name");
  std::string recipe = recordField(record, "cipher");
  int64_t newFileState = (boxState & BOX_LOCAL_COPIES) ? FILE_SUBSCRIBED : 0;
  bool folder = (perms & PERMS_FOLDER) != 0;

  std::string problem = numbersProblem(record);
  if (problem.empty() && !isValidObjectName(objectName)) problem = "not a valid object name";
  if (problem.empty() && !isValidCipherRecipe(recipe)) problem = "not a usable cipher recipe";
  std::string name;
  if (problem.empty() && !decryptRecordName(recipe, encName, boxKey, name)) problem = "the name does not decrypt";
  if (problem.empty()) problem = nameProblem(name, folder);
  if (problem.empty() && isExcludedBoxPath(name)) problem = "a name that is never synchronised";
  if (!problem.empty()) return refuse(boxId, "files", record, problem);
  // Below a folder whose rename was not made here, or that a later rename
  // moved here already, the entry goes where that folder is here.
  const ProviderOrder order{microTime, nodeId, id};
  // The folder whose target not made here the entry goes below, if any: its row lies in that folder.
  int64_t placedIn = 0;
  const std::string named = name;
  name = pathHere(boxId, name, order, &placedIn);
  // No rename made here since the record took its path elsewhere: the folder
  // at that path here is there by the name the record gave, not by a change
  // that says where the folder the record named went.
  const bool asNamed = name == named;

  VLOG(LL_FLOW, "microTime:" + numText(microTime) + " boxName:" + boxName + " fileName:" + name + " boxId:" + numText(boxId) +
                    " boxState:0x" + hexText(boxState) + " nodeId:" + numText(nodeId) + " serverId:" + numText(id) +
                    " perms:" + hexText(perms) + " objectName:" + objectName + " encName:" + encName + " cipher:" + recipe);

  int64_t firstId = 0, firstServerId = 0, duplicateId = 0;
  bool found = false;
  const std::string subject = "f|" + numText(nodeId) + "|" + numText(id);
  // The path the box gives the entry, when it is made where its held rename takes it.
  std::string boxPath;
  // The file left its folder before that folder's deletion, which came first.
  bool leftDeletedFolder = false;
  bool moved = false;
  for (bool lookAgain = true; lookAgain;) {
    lookAgain = false;
    int64_t rc = name.empty()
                     ? sqlQuery("select id, serverId, microTime from files where boxId = ? and name = ? and 0 = perms & "
                                "8388608 order by serverId desc",
                                {boxId, name}, 0, 1)
                     : sqlQuery("select id, serverId, microTime from files where boxId = ? and (objectName = ? or "
                                "(name = ? and 0 = perms & 8388608)) order by serverId desc",
                                {boxId, name, name}, 0, 1);
    firstId = firstServerId = duplicateId = 0;
    found = false;
    if (rc == 0 && sqlNext()) {
      found = true;
      firstId = sqlInt64(0);
      firstServerId = sqlInt64(1);
      if (sqlNext()) duplicateId = sqlInt64(0);
    }
    sqlFinish();
    // Another entry has the name, or a folder's own folder is not here (it
    // may have been deleted after the folder left it), and the entry's own
    // later rename came ahead of it and waits for its row: the place was the
    // entry's only before that rename. It is made where the rename takes it,
    // and the rename then finds it there.
    const size_t slash = name.rfind('/');
    const bool nameHeld = found && firstServerId > 0 && !name.empty();
    // A live folder there that came after the record is not the one it names (see below).
    const bool folderAway = !found && folder && slash != std::string::npos &&
                            (!liveFolderRow(boxId, name.substr(0, slash)) ||
                             (!moved && placedIn == 0 && asNamed && madeAfter(boxId, name.substr(0, slash), order)));
    // So is a new file whose folder had the path and was deleted after it
    // (that deletion came first), when its renames took it out of the folder
    // before the deletion: it did not go with the folder, and they, made on
    // a row in the trash, would place nothing.
    const bool leftFirst = !found && !folder && slash != std::string::npos && !moved &&
                           leftFolderBeforeDeletion(boxId, subject, name.substr(0, slash), order);
    if (!moved) leftDeletedFolder = leftFirst;
    if ((nameHeld || folderAway || leftFirst) && !moved && !heldDeletionAfter(boxId, subject, order) &&
        !keptDeletionAfter(boxId, subject, order)) {
      const std::string target = heldRenameAfter(boxId, subject, order);
      if (!target.empty() && nameProblem(target, folder).empty() && !isExcludedBoxPath(target)) {
        const std::string there = pathHere(boxId, target, order);
        if (there != name) {
          VLOG(LL_VERB, leftFirst ? "The folder of " + name + " was deleted after its held rename took it to " + there
                                  : "The name " + name + " is another entry's here: " + there +
                                        ", where its held rename takes it");
          boxPath = name;
          name = there;
          placedIn = 0;
          moved = lookAgain = true;
        }
      }
    }
  }
  const std::string shown = boxName + "/" + name;
  // A file of the box where a folder of its path should be: the entry could
  // never be put there; it waits (a record still to come may move that file).
  if (!found && fileRowOnTheWay(boxId, name))
    return holdRecord(diskHold("a file of the box is on its way", shown, name));
  const std::string insert =
      "insert into files (microTime, boxId, nodeId, serverId, perms, objectName, name, state) values (?, ?, ?, ?, ?, "
      "?, ?, ?)";
  // The row just made lies in the folder whose target the record named it below.
  auto notePlaced = [&] {
    if (placedIn != 0) notePlacedBelowTarget(boxId, getLastInsertId(), placedIn);
  };
  // Its folder's deletion gave that folder the name of a rename after this
  // record, which the deletion took the place of: the row lies below the
  // name the folder has in the trash.
  auto intoTrashBelowLaterName = [&] {
    const std::string trashed = belowTrashedFolderLeft(boxId, name, order);
    if (trashed.empty()) return false;
    VLOG(LL_VERB, "The path " + name + " lies at " + trashed + " in the trash: its folder went there by a later name");
    (void)sqlExec(insert, {microTime, boxId, nodeId, id, perms | PERMS_DELETED, objectName, trashed, 0});
    return true;
  };
  // Its folder had the path by its own rename, was deleted after this record
  // and renamed here since: the row lies below the name it has in the trash.
  auto intoTrashBelowRenamedFolder = [&] {
    const std::string trashed = trashedFolderRenamedSince(boxId, name, order);
    if (trashed.empty()) return false;
    VLOG(LL_VERB, "The path " + name + " lies at " + trashed + " in the trash: its folder was renamed since");
    if (sqlExec(insert, {microTime, boxId, nodeId, id, perms | PERMS_DELETED, objectName, trashed, 0}) == 0) notePlaced();
    return true;
  };
  // The live folder at the path a folder's record names came after the
  // record in the provider's order, and no change made here says where the
  // folder the record named went: that folder had the path when the record
  // was made and is not here by it (the rename that gave it the path, or the
  // one that took it away, comes late). The folder is no more made in the
  // later one than in none: it lies in the other one for every member.
  bool laterFolder = false;
  if (!found && folder && !moved && placedIn == 0 && asNamed) {
    const size_t slash = name.rfind('/');
    laterFolder = slash != std::string::npos && liveFolderRow(boxId, name.substr(0, slash)) &&
                  madeAfter(boxId, name.substr(0, slash), order);
    if (laterFolder) VLOG(LL_VERB, "The folder of " + name + " here came after its record: the record named another");
  }
  if (!found && folder) {
    // A folder is made in its folder: one whose record has not come yet
    // would be made here without a row, and given back to the box as new.
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos && (laterFolder || !liveFolderRow(boxId, name.substr(0, slash)))) {
      // Its folder was deleted after it was made (that record came first,
      // or it waits for a row here, the folder's row already in the trash
      // for it): it was deleted with it, and only its row is kept, in the
      // trash.
      if (deletedAfter(boxId, name.substr(0, slash), order) ||
          trashedFolderHeldPathAt(boxId, name.substr(0, slash), order)) {
        if (sqlExec(insert, {microTime, boxId, nodeId, id, perms | PERMS_DELETED, objectName, name, 0}) == 0)
          notePlaced();
        return PULL_APPLIED;
      }
      // The same when its folder went to the trash by a later name.
      if (intoTrashBelowLaterName() || intoTrashBelowRenamedFolder()) return PULL_APPLIED;
      return holdRecord(diskHold(appText(TEXT_FOLDER_NOT_THERE), shown, name));
    }
  }

  if (!found && !folder) {
    // Its folder had the path when it was made and was deleted after it
    // (that record came first; another entry may have the path here now,
    // its rename away coming late): the file went with its folder, and only
    // its row is kept, in the trash.
    // Not when its renames took it out of the folder before that deletion
    // (see above) and it stays at the name its record gave: a later rename
    // of them takes it from there.
    const size_t slash = name.rfind('/');
    const bool stays = leftDeletedFolder && !moved;
    if (!stays && slash != std::string::npos && trashedFolderHeldPathAt(boxId, name.substr(0, slash), order)) {
      if (sqlExec(insert, {microTime, boxId, nodeId, id, perms | PERMS_DELETED, objectName, name, 0}) == 0)
        notePlaced();
      return PULL_APPLIED;
    }
    // Its folder went to the trash by a later name.
    if (!stays && slash != std::string::npos && !liveFolderRow(boxId, name.substr(0, slash)) &&
        (intoTrashBelowLaterName() || intoTrashBelowRenamedFolder()))
      return PULL_APPLIED;
  }
  if (!found) {
    // A folder to be made is written down first, so that a kill before its
    // row is kept takes it away again at the next start.
    std::string full;
    struct stat there {};
    // A folder below a live one that went with a deleted folder above it
    // is kept as a row only, as that one is (see remakesDeletedFolder).
    const bool rowOnly = folder && !name.empty() && remakesDeletedFolder(boxId, boxName, name);
    if (rowOnly) VLOG(LL_VERB, "The folder " + shown + " lies in a folder that went with a deleted one: a row only");
    const bool make =
        folder && !rowOnly && !name.empty() && boxLocalPath(boxName, name, &full, &there) && there.st_mode == 0;
    // What went along with a late rename of another folder of this name,
    // named by the box in this one, comes into it: its moves are written down first.
    const std::vector<WentAlongRow> back =
        folder && !rowOnly && !name.empty() ? wentAlongBackInto(boxId, boxName, name) : std::vector<WentAlongRow>();
    for (const WentAlongRow& w : back)
      if (!pullMoveNoted(boxId, boxName, w.id, w.here, w.named)) return PULL_ABORT;
    if (make && !pullFolderNoted(boxId, boxName, name)) return PULL_ABORT;
    int64_t state = folder ? 0 : newFileState;
    // Below a folder given up here the file could never be put in place: its
    // row says it is not kept on this computer.
    if (!folder && state != 0 && belowFolderGivenUp(boxId, name)) state = 0;
    // The same below a folder given up while another had its path here (its
    // rename away not made): the path is that other folder's here, and the
    // row lies there only until that one goes, the file not kept.
    if (!folder && state != 0 && !moved && name == named && belowFolderRecordGivenUp(boxId, name, order)) state = 0;
    // And below one given up for good there, its own folder not here: no
    // folder of the box comes to that path on this computer.
    if (!folder && state != 0 && belowFolderRecordRefused(boxId, name)) state = 0;
    // The same below a folder that someone who is no member here renamed
    // away before the record was made and that went from here since (one
    // still here has the path lie where it is): the member who made it still
    // had the folder at that path, and no folder of the box comes there.
    if (!folder && state != 0 && belowFolderMovedByNoMember(boxId, name, order)) {
      VLOG(LL_INFO, "Not keeping " + shown + " here: a rename by no member of the box took its folder away");
      state = 0;
    }
    bool inserted = sqlExec(insert, {microTime, boxId, nodeId, id, perms, objectName, name, state}) == 0;
    int64_t rowId = inserted ? getLastInsertId() : 0;
    int err = 0;
    if (make) pullFolderDone(boxId, name);
    if (folder && !rowOnly && makePulledFolder(boxName, name, &err) != 0) {
      // By its own id: another row may carry the same object name.
      if (rowId != 0) (void)sqlExec("delete from files where id = ?", {rowId});
      for (const WentAlongRow& w : back) pullMoveDone(boxId, w.id);
      switch (recordFaultOf(boxName, err)) {
        case RecordFault::Machine:
          return abortPull("Cannot make the folder " + shown + " (" + std::strerror(err) + "). Aborting pull");
        case RecordFault::Heals:
          // No permission, a file where the folder's path runs: the user can
          // mend it, and the folder is made then.
          return holdRecord(diskHold(std::string("its folder cannot be made: ") + std::strerror(err), shown, name));
        case RecordFault::Never:
          // A name the disk refuses: the same on every pull.
          noticeLeftOut(shown, err);
          return refuse(boxId, "files", record, std::string("its folder cannot be made: ") + std::strerror(err), "",
                        false);
      }
    }
    if (rowId != 0 && placedIn != 0) notePlacedBelowTarget(boxId, rowId, placedIn);
    if (folder) {
      forgetFolderGivenUp(boxId, name, forgetFolderRecordGivenUp(boxId, nodeId, id, name));
      // Until that rename is made, the box names the folder by the path its
      // record gave: a record naming a path below it goes where it is here.
      if (!boxPath.empty() && rowId != 0) {
        noteTargetNotMade(boxId, rowId, boxPath);
        rowsMadeInItFollow(boxId, boxName, rowId, boxPath, order);
      }
      // What the box made in it may have come first and gone into another
      // folder of its name here, which a deletion then took off the disk:
      // its rows stayed, and it is put back into this one.
      if (rowId != 0) placeAgainBelow(boxId, nodeId, id);
      putWentAlongInto(boxId, boxName, back);
      crashPoint("pull.folderMade");  // on disk, its row not yet committed
    }
    if (!(perms & PERMS_DELETED)) aevPush(AEV_CREATED, aevNewFileInfo(boxId, boxName, name, perms), "");
    return PULL_APPLIED;
  }
  if (firstServerId > 0) {
    // One live row per top folder: every claim and post at the box's top
    // level goes through it, and a second would start a second folder
    // thread on the same folder. A second record (a member's client that
    // lost its row posts one again) is kept apart, without a word.
    if (name.empty()) return refuse(boxId, "files", record, "a second top folder", "", false);
    // Its own deletion came ahead of it and waits for its row (held, or
    // given up and kept): it goes straight to the trash, where that deletion
    // leaves it, and the other entry keeps the name (as on every member's
    // computer).
    if (heldDeletionAfter(boxId, subject, order) || keptDeletionAfter(boxId, subject, order)) {
      if (sqlExec(insert, {microTime, boxId, nodeId, id, perms | PERMS_DELETED, objectName, name, 0}) == 0)
        notePlaced();
      return PULL_APPLIED;
    }
    // Another entry of the box has the name: its rename or deletion may come
    // before this record and not have come yet (a node that lags). Once that
    // has had time to come, two files of one name (two members made it at
    // once) are kept apart; a folder never shares its place (a deletion of
    // the other would take what comes into it along).
    if (!heldNameWaitOver() || folder) {
      HoldNote note = diskHold("another entry of the box still has its name", shown, name);
      note.nameHeld = true;
      return holdRecord(note);
    }
    VLOG(LL_VERB, "adding duplicate file entry marked conflict");
    (void)sqlExec(insert, {microTime, boxId, nodeId, id, perms, objectName, name, 0});
    return PULL_APPLIED;
  }
  int64_t bits = 0;
  int64_t newPerms = perms;
  if (duplicateId != 0) {
    bits = FILE_DUPLICATE;
    newPerms |= PERMS_DELETED;
  }
  (void)sqlExec(
      "update files set nodeId = ?, serverId = ?, microTime = ?, perms = (perms & 8388608) | ?, objectName = ?, "
      "state = state | ? where id = ?",
      {nodeId, id, microTime, newPerms, objectName, bits, firstId}, 1);
  if (duplicateId == 0 && !folder) {
    size_t slash = name.rfind('/');
    std::string parent = slash == std::string::npos ? "" : name.substr(0, slash);
    (void)sqlExec("update files set lastActivity = ? where boxId = ? and name = ? and 0 = perms & 8388608",
                  {UTCToLocal(0), boxId, parent});
    lockedValueSet(&appState.activityHoldOff, 20);
  }
  return PULL_APPLIED;
}

void noticeOwnRoleLoss(int64_t boxId, const std::string& email, int64_t newRole) {
  // Only the user's own row, and only a change from a role that lets the box
  // work here to one that does not (no such role: revoked, or unknown).
  if (sqlQuery("select b.name, exists (select 1 from roles r where r.id = u.roleId), exists (select 1 from roles r "
               "where r.id = ?) from boxes b, users u where b.id = ? and u.boxId = b.id and lower(u.email) = "
               "lower(b.email) and lower(u.email) = lower(?)",
               {newRole, boxId, email}, 1, 1) != 0) {
    (void)sqlFinish();
    return;
  }
  const std::string boxName = sqlText(0);
  const bool had = sqlInt64(1) != 0;
  const bool keeps = sqlInt64(2) != 0;
  (void)sqlFinish();
  if (!had || keeps) return;
  {
    std::lock_guard<std::mutex> lock(noticeMutex);
    if (!roleLossTold.insert(boxId).second) return;
  }
  VLOG(LL_WARN, "The own membership of box " + boxName + " was revoked by a pulled record");
  aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_OWN_ROLE_LOST, {{"BOX", boxName}}));
}
