#include "sync/pull/renametargets.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "core/datapaths.h"
#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/writemark.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/pullmoves.h"

// Kept in the settings section RENAME_TARGETS, one entry a target:
// "<boxId>|<target>" -> "<file row id>", so that a path is looked up by its
// key, and the targets of a row by the section's index on the value.
namespace {

std::atomic<uint64_t> targetWrites{0};
thread_local KeptBoxFact targetsPresence;
std::atomic<uint64_t> givenUpRenameWrites{0};
thread_local KeptBoxFact givenUpRenamesPresence;

std::string keyOf(int64_t boxId, const std::string& target) { return numText(boxId) + "|" + target; }

std::atomic<uint64_t> wentAlongWrites{0};
thread_local KeptBoxFact wentAlongPresence;

bool boxMayHaveWentAlong(int64_t boxId) {
  return keptBoxHasKeysIn(wentAlongPresence, boxId, wentAlongWrites.load(), ROWS_WENT_ALONG);
}

std::atomic<uint64_t> namedBelowWrites{0};
thread_local KeptBoxFact namedBelowPresence;

// false only when the box is known to have no row named below a name another folder held.
bool boxMayHaveNamedBelow(int64_t boxId) {
  return keptBoxHasKeysIn(namedBelowPresence, boxId, namedBelowWrites.load(), NAMED_BELOW_HELD_NAME);
}

// false only when the box is known to have no target at all: the pull of a
// box without any makes no look-up per record.
bool boxMayHaveTargets(int64_t boxId) {
  return keptBoxHasKeysIn(targetsPresence, boxId, targetWrites.load(), RENAME_TARGETS);
}

// The keys of the renames of a row given up here begin so.
std::string givenUpPrefix(int64_t boxId, int64_t rowId) { return numText(boxId) + "|" + numText(rowId) + "|"; }

bool boxMayHaveRenamesGivenUp(int64_t boxId) {
  return keptBoxHasKeysIn(givenUpRenamesPresence, boxId, givenUpRenameWrites.load(), RENAMES_GIVEN_UP);
}

void forgetRenamesGivenUpOf(int64_t boxId, int64_t rowId) {
  if (!boxMayHaveRenamesGivenUp(boxId)) return;
  const std::string prefix = givenUpPrefix(boxId, rowId);
  (void)sqlExec("delete from settings where section = ? and substr(key, 1, length(?)) = ?",
                {RENAMES_GIVEN_UP, prefix, prefix});
}

// The row a target of the box names, and that row's live path here; 0 when none.
int64_t rowOfTarget(int64_t boxId, const std::string& target, std::string* rowPath) {
  int64_t row = 0;
  if (sqlQuery("select f.id, f.name from settings s join files f on f.id = cast(s.value as integer) where s.section = "
               "? and s.key = ? and f.boxId = ? and 0 = f.perms & " +
                   numText(FILE_PERM_DELETED),
               {RENAME_TARGETS, keyOf(boxId, target), boxId}, 1, 1) == 0) {
    row = sqlInt64(0);
    if (rowPath) *rowPath = sqlText(1);
  }
  (void)sqlFinish();
  return row;
}

}  // namespace

void noteTargetNotMade(int64_t boxId, int64_t fileRowId, const std::string& to, const ProviderOrder* since) {
  if (to.empty() || fileRowId <= 0) return;
  std::string here;
  int64_t perms = 0;
  if (sqlQuery("select name, perms from files where id = ? and boxId = ?", {fileRowId, boxId}, 1, 1) == 0) {
    here = sqlText(0);
    perms = sqlInt64(1);
  }
  (void)sqlFinish();
  // A target inside the row's own path here never stands for it: a record
  // naming a path below it would go a level up in this very folder, while it
  // names what a folder of that path holds (one a member makes there, which
  // the rename, held or given up, never was).
  if (!here.empty() && to.compare(0, here.size() + 1, here + "/") == 0) {
    VLOG(LL_VERB, "The target " + to + " lies inside row " + numText(fileRowId) + " here: it stands for nothing");
    return;
  }
  (void)sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)",
                {RENAME_TARGETS, keyOf(boxId, to), numText(fileRowId)});
  targetWrites.fetch_add(1);
  // Files whose records came before, named below that target, went in by
  // that path with no folder there to be put into: like every later record
  // naming such a path, they lie below where the folder is here. A folder
  // row never stands below a path without a live folder row, and a file
  // there was never put on disk: only the rows move.
  if (here.empty() || here == to || (perms & FILE_PERM_MASK_LIVE) != FILE_PERM_FOLDER) return;
  const bool taken = sqlQuery("select 1 from files where boxId = ? and name = ? and 0 = perms & " +
                                  numText(FILE_PERM_DELETED),
                              {boxId, to}, 1, 1) == 0;
  (void)sqlFinish();
  if (taken) return;
  const SqlCondition rest = sqlAfterPrefix(to);
  std::string window;
  SqlArgs args{here, rest.args[0], boxId, to, to};
  if (since) {
    // From the rename that gave the path up to the folder's next change here.
    ProviderOrder until{INT64_MAX, INT64_MAX, INT64_MAX};
    if (sqlQuery("select microTime, nodeId, serverId from events where subjectId = ? and boxId = ? and type in (" +
                     numText(EVENT_RENAMED) + ", " + numText(EVENT_DELETED) +
                     ") and serverId > 0 and (microTime, nodeId, serverId) > (?, ?, ?) order by microTime, nodeId, "
                     "serverId limit 1",
                 {fileRowId, boxId, since->microTime, since->node, since->id}, 1, 1) == 0)
      until = {sqlInt64(0), sqlInt64(1), sqlInt64(2)};
    (void)sqlFinish();
    window = " and serverId > 0 and (microTime, nodeId, serverId) > (?, ?, ?) and (microTime, nodeId, serverId) < (?, ?, ?)";
    for (const int64_t v : {since->microTime, since->node, since->id, until.microTime, until.node, until.id})
      args.emplace_back(v);
  }
  // They lie in that folder as a later record's row put below it does, and
  // are written down so: they follow it wherever it goes in the trash too,
  // whatever their place in the provider's order.
  const std::string where = " where boxId = ? and 0 = perms & " + numText(FILE_PERM_MASK_LIVE) +
                            " and substr(name, 1, length(?) + 1) = ? || '/'" + window;
  std::vector<int64_t> moved;
  if (sqlQuery("select id from files" + where, SqlArgs(args.begin() + 2, args.end()), 0, 1) == 0)
    while (sqlNext()) moved.push_back(sqlInt64(0));
  (void)sqlFinish();
  // Not those whose records named the path after the box gave it to a folder
  // given up here (see rowsOfFolderRecordGivenUp): they lie in that one.
  const LaterRows ofGivenUp = rowsOfFolderRecordGivenUp(boxId, fileRowId, to);
  if (!ofGivenUp.empty()) {
    std::set<int64_t> theirs;
    for (const auto& row : ofGivenUp) theirs.insert(row.first);
    moved.erase(std::remove_if(moved.begin(), moved.end(), [&](int64_t row) { return theirs.count(row) != 0; }),
                moved.end());
    if (moved.empty()) return;
    for (const int64_t row : moved)
      (void)sqlExec("update files set name = ? || " + rest.sql + " where id = ?", {here, rest.args[0], row});
  } else {
    if (moved.empty()) return;
    (void)sqlExec("update files set name = ? || " + rest.sql + where, args);
  }
  for (const int64_t row : moved) notePlacedBelowTarget(boxId, row, fileRowId);
  VLOG(LL_VERB, "Files named below " + to + " lie below " + here + " here");
}

void forgetTargetsOf(int64_t boxId, int64_t fileRowId) {
  forgetRenamesGivenUpOf(boxId, fileRowId);
  forgetWentAlong(boxId, fileRowId);
  if (!boxMayHaveTargets(boxId)) return;
  const std::string prefix = numText(boxId) + "|";
  // The section as a literal, so that its partial index on the value serves.
  (void)sqlExec(std::string("delete from settings where section = '") + RENAME_TARGETS +
                    "' and value = ? and substr(key, 1, length(?)) = ?",
                {numText(fileRowId), prefix, prefix});
  if (sqlChanges() > 0) targetWrites.fetch_add(1);
}

std::vector<std::string> targetsOfFolder(int64_t boxId, int64_t node, int64_t id) {
  std::vector<std::string> out;
  if (!boxMayHaveTargets(boxId)) return out;
  const std::string prefix = numText(boxId) + "|";
  // The section as a literal, so that its partial index on the value serves.
  if (sqlQuery(std::string("select substr(s.key, length(?1) + 1) from settings s join files f on s.value = "
                           "cast(f.id as text) where s.section = '") +
                   RENAME_TARGETS +
                   "' and substr(s.key, 1, length(?1)) = ?1 and f.boxId = ?2 and f.nodeId = ?3 and f.serverId = ?4 "
                   "and f.perms & " + numText(FILE_PERM_MASK_LIVE) + " = " + numText(FILE_PERM_FOLDER),
               {prefix, boxId, node, id}, 0, 1) == 0)
    while (sqlNext()) out.push_back(sqlText(0));
  (void)sqlFinish();
  return out;
}

void forgetTargetsAt(int64_t boxId, const std::string& path) {
  const std::string prefix = numText(boxId) + "|";
  (void)sqlExec("delete from settings where section = ?1 and substr(key, 1, length(?2)) = ?2 and value in (select "
                "cast(id as text) from files where boxId = ?3 and (name = ?4 or substr(name, 1, length(?4) + 1) = ?4 "
                "|| '/'))",
                {RENAME_TARGETS, prefix, boxId, path});
  if (sqlChanges() > 0) {
    targetWrites.fetch_add(1);
    VLOG(LL_VERB, "Targets of renames not made here forgotten: " + path + " changed here first");
  }
  // The row's id leads the rest of the key.
  (void)sqlExec("delete from settings where section = ?1 and substr(key, 1, length(?2)) = ?2 and cast(substr(key, "
                "length(?2) + 1) as integer) in (select id from files where boxId = ?3 and (name = ?4 or substr(name, "
                "1, length(?4) + 1) = ?4 || '/'))",
                {RENAMES_GIVEN_UP, prefix, boxId, path});
}

void noteRenameGivenUp(int64_t boxId, int64_t fileRowId, const std::string& to, const ProviderOrder& order) {
  if (to.empty() || fileRowId <= 0) return;
  (void)sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)",
                {RENAMES_GIVEN_UP,
                 givenUpPrefix(boxId, fileRowId) + numText(order.microTime) + "|" + numText(order.node) + "|" +
                     numText(order.id),
                 to});
  givenUpRenameWrites.fetch_add(1);
}

std::string renameGivenUpBefore(int64_t boxId, int64_t rowId, const ProviderOrder& order, ProviderOrder* at) {
  std::string to;
  if (!boxMayHaveRenamesGivenUp(boxId)) return to;
  const std::string prefix = givenUpPrefix(boxId, rowId);
  ProviderOrder last;
  if (sqlQuery("select substr(key, length(?) + 1), value from settings where section = ? and substr(key, 1, "
               "length(?)) = ?",
               {prefix, RENAMES_GIVEN_UP, prefix, prefix}, 0, 1) == 0) {
    while (sqlNext()) {
      const std::vector<std::string> parts = splitOn(sqlText(0), '|');
      if (parts.size() != 3) continue;
      const ProviderOrder o{std::atoll(parts[0].c_str()), std::atoll(parts[1].c_str()), std::atoll(parts[2].c_str())};
      if (!(o < order) || (!to.empty() && o < last)) continue;
      last = o;
      to = sqlText(1);
    }
  }
  (void)sqlFinish();
  if (at && !to.empty()) *at = last;
  return to;
}

void notePlacedBelowTarget(int64_t boxId, int64_t rowId, int64_t folderRowId) {
  if (rowId <= 0 || folderRowId <= 0 || rowId == folderRowId) return;
  (void)sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)",
                {PLACED_BELOW_TARGETS, keyOf(boxId, numText(rowId)), numText(folderRowId)});
}

std::string placedBelowTargetSql(int64_t boxId, int64_t folderRowId, const std::string& row) {
  // Row ids only, as literals: the look-up goes by the section's key.
  return std::string("exists (select 1 from settings p where p.section = '") + PLACED_BELOW_TARGETS + "' and p.key = '" +
         numText(boxId) + "|' || " + row + ".id and p.value = '" + numText(folderRowId) + "')";
}

LaterRows liveRowsAfterRename(int64_t boxId, int64_t folderRowId, const std::string& from, const ProviderOrder& order) {
  LaterRows later;
  if (sqlQuery("select id, name from files where boxId = ? and substr(name, 1, length(?) + 1) = ? || '/' and perms & " +
                   numText(FILE_PERM_DELETED) + " = 0 and serverId > 0 and (microTime, nodeId, serverId) > (?, ?, ?) "
                   "and not " + placedBelowTargetSql(boxId, folderRowId),
               {boxId, from, from, order.microTime, order.node, order.id}, 0, 1) == 0)
    while (sqlNext()) later.emplace_back(sqlInt64(0), sqlText(1));
  (void)sqlFinish();
  return later;
}

namespace {

// The path the box names the row `rowId` by when it went along with a
// folder's late rename (see noteWentAlong); empty when it did not.
std::string wentAlongNamed(int64_t boxId, int64_t rowId) {
  std::string named;
  if (!boxMayHaveWentAlong(boxId)) return named;
  if (sqlQuery("select value from settings where section = ? and key = ?", {ROWS_WENT_ALONG, keyOf(boxId, numText(rowId))},
               1, 1) == 0)
    named = sqlText(0);
  (void)sqlFinish();
  return named;
}

}  // namespace

void laterRowsKeepPaths(int64_t boxId, const std::string& boxName, const std::string& from, const std::string& to,
                        const LaterRows& later) {
  if (to == from) return;
  for (const auto& [id, name] : later)
    if (boxEntryAbsent(boxName, to + name.substr(from.size()))) {
      VLOG(LL_VERB, "The entry " + boxName + "/" + name + " came after the rename of its folder: it keeps its path");
      (void)sqlExec("update files set name = ? where id = ?", {name, id});
    } else {
      // On disk it had to go along, though the box still names it by the
      // path it left: should this folder go from the disk, it goes back there.
      // One that went along with an earlier late rename already is named by
      // the path noted then, and back at that path it lies where the box has it.
      // A note naming the path it had is no note: it lay where the box has it.
      const std::string named = wentAlongNamed(boxId, id);
      if (named.empty() || named == name)
        noteWentAlong(boxId, id, name);
      else if (named == to + name.substr(from.size()))
        forgetWentAlong(boxId, id);
    }
}

PlacedFolders placedFoldersBelow(int64_t boxId, const std::string& path) {
  PlacedFolders folders;
  if (path.empty()) return folders;
  const std::string prefix = numText(boxId) + "|";
  if (sqlQuery("select distinct g.id, g.name from settings p join files g on g.id = cast(p.value as integer) where "
               "p.section = ?1 and substr(p.key, 1, length(?2)) = ?2 and g.boxId = ?3 and substr(g.name, 1, "
               "length(?4) + 1) = ?4 || '/' order by length(g.name)",
               {PLACED_BELOW_TARGETS, prefix, boxId, path}, 0, 1) == 0)
    while (sqlNext()) folders.emplace_back(sqlInt64(0), sqlText(1));
  (void)sqlFinish();
  return folders;
}

void placedRowsFollow(int64_t boxId, const PlacedFolders& before) {
  for (const auto& [folderRow, was] : before) {
    std::string now;
    if (sqlQuery("select name from files where id = ? and boxId = ?", {folderRow, boxId}, 1, 1) == 0) now = sqlText(0);
    (void)sqlFinish();
    if (now.empty() || now == was || !isValidBoxPath(now)) continue;
    const SqlCondition rest = sqlAfterPrefix(was);
    (void)sqlExec("update files set name = ? || " + rest.sql +
                      " where boxId = ? and substr(name, 1, length(?) + 1) = ? || '/' and " +
                      placedBelowTargetSql(boxId, folderRow),
                  {now, rest.args[0], boxId, was, was});
    if (sqlChanges() > 0)
      VLOG(LL_VERB, "The rows put below " + was + " by a target of it go along with it to " + now);
  }
}

void noteWentAlong(int64_t boxId, int64_t rowId, const std::string& named) {
  if (rowId <= 0 || named.empty()) return;
  (void)sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)",
                {ROWS_WENT_ALONG, keyOf(boxId, numText(rowId)), named});
  wentAlongWrites.fetch_add(1);
}

std::vector<std::pair<int64_t, std::string>> wentAlongBelow(int64_t boxId, const std::string& path) {
  std::vector<std::pair<int64_t, std::string>> rows;
  if (path.empty() || !boxMayHaveWentAlong(boxId)) return rows;
  const std::string prefix = numText(boxId) + "|";
  if (sqlQuery("select f.id, w.value from settings w join files f on f.id = cast(substr(w.key, length(?2) + 1) as "
               "integer) where w.section = ?1 and substr(w.key, 1, length(?2)) = ?2 and f.boxId = ?3 and substr(f.name, "
               "1, length(?4) + 1) = ?4 || '/' and 0 = f.perms & " + numText(FILE_PERM_DELETED) +
               " order by length(f.name)",
               {ROWS_WENT_ALONG, prefix, boxId, path}, 0, 1) == 0)
    while (sqlNext()) rows.emplace_back(sqlInt64(0), sqlText(1));
  (void)sqlFinish();
  return rows;
}

std::vector<std::pair<int64_t, std::string>> wentAlongNamedAt(int64_t boxId, const std::string& named) {
  std::vector<std::pair<int64_t, std::string>> rows;
  if (named.empty() || !boxMayHaveWentAlong(boxId)) return rows;
  const std::string prefix = numText(boxId) + "|";
  if (sqlQuery("select f.id, f.name from settings w join files f on f.id = cast(substr(w.key, length(?2) + 1) as "
               "integer) where w.section = ?1 and substr(w.key, 1, length(?2)) = ?2 and w.value = ?4 and f.boxId = ?3 "
               "and 0 = f.perms & " + numText(FILE_PERM_DELETED) + " order by f.id",
               {ROWS_WENT_ALONG, prefix, boxId, named}, 0, 1) == 0)
    while (sqlNext()) rows.emplace_back(sqlInt64(0), sqlText(1));
  (void)sqlFinish();
  return rows;
}

std::vector<WentAlongRow> wentAlongNamedIn(int64_t boxId, const std::string& folder) {
  std::vector<WentAlongRow> rows;
  if (folder.empty() || !boxMayHaveWentAlong(boxId)) return rows;
  const std::string prefix = numText(boxId) + "|";
  if (sqlQuery("select f.id, w.value, f.name from settings w join files f on f.id = cast(substr(w.key, length(?2) + 1) "
               "as integer) where w.section = ?1 and substr(w.key, 1, length(?2)) = ?2 and substr(w.value, 1, length(?4) "
               "+ 1) = ?4 || '/' and instr(substr(w.value, length(?4) + 2), '/') = 0 and f.boxId = ?3 and 0 = f.perms & " +
                   numText(FILE_PERM_DELETED) + " order by f.id",
               {ROWS_WENT_ALONG, prefix, boxId, folder}, 0, 1) == 0)
    while (sqlNext()) rows.push_back({sqlInt64(0), sqlText(1), sqlText(2)});
  (void)sqlFinish();
  return rows;
}

void forgetWentAlong(int64_t boxId, int64_t rowId) {
  if (!boxMayHaveWentAlong(boxId)) return;
  (void)sqlExec("delete from settings where section = ? and key = ?", {ROWS_WENT_ALONG, keyOf(boxId, numText(rowId))});
  if (sqlChanges() > 0) wentAlongWrites.fetch_add(1);
}

bool otherLiveRowAt(int64_t boxId, const std::string& path, int64_t except) {
  const bool taken = sqlQuery("select 1 from files where boxId = ? and name = ? and id != ? and 0 = perms & " +
                                  numText(FILE_PERM_DELETED),
                              {boxId, path, except}, 1, 1) == 0;
  (void)sqlFinish();
  return taken;
}

void putWentAlongAt(int64_t boxId, const std::string& boxName, int64_t rowId, const std::string& from,
                    const std::string& to, const std::string& why) {
  std::string rowName;
  if (sqlQuery("select name from files where id = ? and boxId = ?", {rowId, boxId}, 1, 1) == 0) rowName = sqlText(0);
  (void)sqlFinish();
  if (rowName == from && boxEntryAbsent(boxName, to) && !boxEntryAbsent(boxName, from) &&
      !otherLiveRowAt(boxId, to, rowId) && moveInBox(boxName, from, to) == 0) {
    VLOG(LL_VERB, "The entry " + boxName + "/" + from + " went along with a folder's rename: back to " + to + ", " + why);
    const SqlCondition rest = sqlAfterPrefix(from);
    (void)sqlExec("update files set name = ? || " + rest.sql + " where boxId = ? and (id = ? or substr(name, 1, "
                  "length(?) + 1) = ? || '/') and 0 = perms & " + numText(FILE_PERM_DELETED),
                  {to, rest.args[0], boxId, rowId, from, from});
    forgetWentAlong(boxId, rowId);
  }
  pullMoveDone(boxId, rowId);
}

void noteNamedBelowHeldName(int64_t boxId, int64_t rowId, const std::string& path, const ProviderOrder& renamedAt) {
  if (rowId <= 0 || path.empty()) return;
  (void)sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)",
                {NAMED_BELOW_HELD_NAME, keyOf(boxId, numText(rowId)),
                 path + "|" + numText(renamedAt.microTime) + "|" + numText(renamedAt.node) + "|" +
                     numText(renamedAt.id)});
  namedBelowWrites.fetch_add(1);
}

LaterRows rowsNamedBelowAfter(int64_t boxId, const std::string& path, const ProviderOrder& order) {
  LaterRows rows;
  if (path.empty() || !boxMayHaveNamedBelow(boxId)) return rows;
  const std::string prefix = numText(boxId) + "|";
  std::vector<std::pair<LaterRows::value_type, std::string>> noted;
  if (sqlQuery("select f.id, f.name, n.value from settings n join files f on f.id = cast(substr(n.key, length(?2) + 1) "
               "as integer) where n.section = ?1 and substr(n.key, 1, length(?2)) = ?2 and f.boxId = ?3 and "
               "substr(f.name, 1, length(?4) + 1) = ?4 || '/' and substr(n.value, 1, length(?4) + 1) = ?4 || '|'",
               {NAMED_BELOW_HELD_NAME, prefix, boxId, path}, 0, 1) == 0)
    while (sqlNext()) noted.push_back({{sqlInt64(0), sqlText(1)}, sqlText(2)});
  (void)sqlFinish();
  for (const auto& [row, value] : noted) {
    // The path may hold a bar itself: the place in the order is the last three fields.
    const std::vector<std::string> parts = splitOn(std::string_view(value).substr(path.size() + 1), '|');
    if (parts.size() != 3) continue;
    const ProviderOrder at{std::atoll(parts[0].c_str()), std::atoll(parts[1].c_str()), std::atoll(parts[2].c_str())};
    if (order < at) rows.push_back(row);
  }
  return rows;
}

void forgetNamedBelow(int64_t boxId, const LaterRows& kept) {
  for (const auto& row : kept)
    (void)sqlExec("delete from settings where section = ? and key = ?",
                  {NAMED_BELOW_HELD_NAME, keyOf(boxId, numText(row.first))});
  if (!kept.empty()) namedBelowWrites.fetch_add(1);
}

void forgetPlacedBelow(int64_t boxId, int64_t rowId) {
  forgetRenamesGivenUpOf(boxId, rowId);
  forgetWentAlong(boxId, rowId);
  if (boxMayHaveNamedBelow(boxId)) {
    (void)sqlExec("delete from settings where section = ? and key = ?",
                  {NAMED_BELOW_HELD_NAME, keyOf(boxId, numText(rowId))});
    if (sqlChanges() > 0) namedBelowWrites.fetch_add(1);
  }
  const std::string prefix = numText(boxId) + "|";
  (void)sqlExec("delete from settings where section = ?1 and (key = ?2 or (substr(key, 1, length(?3)) = ?3 and value = ?4))",
                {PLACED_BELOW_TARGETS, prefix + numText(rowId), prefix, numText(rowId)});
}

bool liveFolderRow(int64_t boxId, const std::string& folder) {
  if (folder.empty()) return true;
  const bool there = sqlQuery("select 1 from files where boxId = ? and name = ? and perms & " +
                                  numText(FILE_PERM_MASK_LIVE) + " = " + numText(FILE_PERM_FOLDER),
                              {boxId, folder}, 1, 1) == 0;
  (void)sqlFinish();
  return there;
}

namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Whether the row's own record comes after `order` in the provider's order:
// a record at `order` never named that row, which did not exist then.
bool madeAfterRecord(int64_t boxId, int64_t rowId, const ProviderOrder& order) {
  const bool later = sqlQuery("select 1 from files where id = ? and boxId = ? and serverId > 0 and (microTime, nodeId, "
                              "serverId) > (?, ?, ?)",
                              {rowId, boxId, order.microTime, order.node, order.id}, 1, 1) == 0;
  (void)sqlFinish();
  return later;
}

// Below the nearest folder on the way that the box names by a target not
// made here, when that target is still where the box had the folder when the
// record was made (a later rename of it took it elsewhere before: another
// folder may have that name since).
std::string belowTargetHere(int64_t boxId, const std::string& named, const ProviderOrder& order, int64_t* rowBelow) {
  if (!boxMayHaveTargets(boxId)) return named;
  for (size_t slash = named.rfind('/'); slash != std::string::npos && slash > 0;
       slash = named.rfind('/', slash - 1)) {
    std::string folderHere;
    const std::string target = named.substr(0, slash);
    const int64_t row = rowOfTarget(boxId, target, &folderHere);
    if (row == 0 || folderHere.empty() || madeAfterRecord(boxId, row, order)) continue;
    const std::string then = renamedToBefore(boxId, row, order);
    if (!then.empty() && then != target) {
      VLOG(LL_VERB, "The target " + target + " no longer named row " + numText(row) + " when " + named + " was made");
      continue;
    }
    // No rename of it came before the record, and a later one gives it the
    // target: the box still had it where the first rename after the record
    // took it from, and the target named another folder then, if any.
    if (then.empty()) {
      const auto later = renamesAfter(boxId, row, order);
      const bool givenLater =
          std::any_of(later.begin(), later.end(), [&](const auto& rename) { return rename.second == target; });
      if (givenLater && later.front().first != target) {
        VLOG(LL_VERB, "The target " + target + " did not name row " + numText(row) + " yet when " + named +
                          " was made: the box had it at " + later.front().first);
        continue;
      }
    }
    // The box deleted that folder before the record was made, though its
    // deletion waits here: the path names what the box has there since.
    if (heldDeletionBefore(boxId, row, order)) {
      VLOG(LL_VERB, "The target " + target + " no longer named row " + numText(row) + " when " + named +
                        " was made: the row was deleted before");
      continue;
    }
    if (rowBelow) *rowBelow = row;
    return folderHere + named.substr(slash);
  }
  return named;
}

// Through the renames of folders on its way that come after `order` and
// were made here already, in their order. A rename kept in the history only
// because its folder's later deletion, which waits in the held list, takes
// its place leaves the folder's row at the path it renamed from: the folder
// never went where it named, and neither did what it holds. A file's rename
// takes nothing along: what the path names below the name it left lay in a
// folder that had left that name before.
// With `rowHere`, `named` is the path a live row has here, not one a record
// gave: a rename of a live folder that the row lies in here moved it along
// when it was made (or the row came after it, where it had taken the folder),
// and is not made on the path again.
std::string afterLaterRenames(int64_t boxId, const std::string& named, const ProviderOrder& order,
                              bool rowHere = false) {
  std::string path = named;
  struct Later {
    std::string from, to, rowName, subject;
    ProviderOrder order;
    bool file;
    bool live;
  };
  std::vector<Later> renames;
  if (sqlQuery("select e.detail1, e.detail2, f.name, f.nodeId, f.serverId, e.microTime, e.nodeId, e.serverId, "
               "f.id is not null and f.perms & " + numText(FILE_PERM_FOLDER) + " = 0, f.id is not null and f.perms & " +
                   numText(FILE_PERM_DELETED) + " = 0 from "
               "events e left join files f on f.id = e.subjectId where e.boxId = ?1 and e.type = " +
                   numText(EVENT_RENAMED) +
                   " and (e.microTime, e.nodeId, e.serverId) > (?2, ?3, ?4) and e.serverId > 0 order by e.microTime, "
                   "e.nodeId, e.serverId",
               {boxId, order.microTime, order.node, order.id}, 0, 1) == 0) {
    while (sqlNext())
      renames.push_back({sqlText(0), sqlText(1), sqlText(2), "f|" + numText(sqlInt64(3)) + "|" + numText(sqlInt64(4)),
                         {sqlInt64(5), sqlInt64(6), sqlInt64(7)}, sqlInt64(8) != 0, sqlInt64(9) != 0});
  }
  (void)sqlFinish();
  for (const Later& r : renames) {
    const std::string &from = r.from, &to = r.to;
    if (r.file) continue;
    if (r.rowName == from && heldDeletionAfter(boxId, r.subject, r.order)) continue;
    if (rowHere && r.live && !r.rowName.empty() && path.size() > r.rowName.size() && path[r.rowName.size()] == '/' &&
        path.compare(0, r.rowName.size(), r.rowName) == 0)
      continue;
    if (!from.empty() && path.size() > from.size() && path[from.size()] == '/' && path.compare(0, from.size(), from) == 0)
      path = to + path.substr(from.size());
  }
  return path;
}

// Whether a rename made here that comes after `order` in the provider's
// order gave `folder`, or a folder above it, the path it has: the folder here
// by that path may have come to it after a record at `order` named it.
bool namedByLaterRename(int64_t boxId, const std::string& folder, const ProviderOrder& order) {
  if (folder.empty()) return false;
  const bool later = sqlQuery("select 1 from events where boxId = ?1 and type = " + numText(EVENT_RENAMED) +
                                  " and serverId > 0 and (microTime, nodeId, serverId) > (?2, ?3, ?4) and detail2 != '' "
                                  "and (detail2 = ?5 or substr(?5, 1, length(detail2) + 1) = detail2 || '/') limit 1",
                              {boxId, order.microTime, order.node, order.id, folder}, 1, 1) == 0;
  (void)sqlFinish();
  return later;
}

}  // namespace

// Whether the live folder `folder` of the box came from a record after
// `order` in the provider's order: another folder than the one a record at
// `order` named by that path (which a later rename took elsewhere).
bool madeAfter(int64_t boxId, const std::string& folder, const ProviderOrder& order) {
  if (folder.empty()) return false;
  const bool later = sqlQuery("select 1 from files where boxId = ? and name = ? and perms & " +
                                  numText(FILE_PERM_MASK_LIVE) + " = " + numText(FILE_PERM_FOLDER) +
                                  " and serverId > 0 and (microTime, nodeId, serverId) > (?, ?, ?)",
                              {boxId, folder, order.microTime, order.node, order.id}, 1, 1) == 0;
  (void)sqlFinish();
  return later;
}

namespace {

// The folder row that left `folder` by the last rename made here before
// `order` without its actor, who is no member of the box here (made once the
// wait for that member was over), and that row's path and perms now; 0 when
// no such rename left it.
int64_t movedByNoMember(int64_t boxId, const std::string& folder, const ProviderOrder& order, std::string* rowPath,
                        int64_t* rowPerms) {
  int64_t row = 0;
  if (sqlQuery("select f.id, f.name, f.perms from events e join files f on f.id = e.subjectId where e.boxId = ? and "
               "e.type = " + numText(EVENT_RENAMED) +
                   " and e.userId = 0 and e.serverId > 0 and e.detail1 = ? and (e.microTime, e.nodeId, e.serverId) < "
                   "(?, ?, ?) and f.boxId = e.boxId order by e.microTime desc, e.nodeId desc, e.serverId desc limit 1",
               {boxId, folder, order.microTime, order.node, order.id}, 1, 1) == 0) {
    row = sqlInt64(0);
    *rowPath = sqlText(1);
    *rowPerms = sqlInt64(2);
  }
  (void)sqlFinish();
  return row;
}

// Whether the live folder row at `folder` has a deletion that comes before
// `order` in the provider's order waiting in the held list.
bool folderDeletedBefore(int64_t boxId, const std::string& folder, const ProviderOrder& order) {
  if (folder.empty() || !boxHoldsRecords(boxId)) return false;
  int64_t row = 0;
  if (sqlQuery("select id from files where boxId = ? and name = ? and perms & " + numText(FILE_PERM_MASK_LIVE) +
                   " = " + numText(FILE_PERM_FOLDER),
               {boxId, folder}, 1, 1) == 0)
    row = sqlInt64(0);
  (void)sqlFinish();
  return row != 0 && heldDeletionBefore(boxId, row, order);
}

// Below the nearest folder on the way that has no live row here and left
// that path by a rename made here without its actor before `order`: the
// members go on naming the folder by the path it left (none of them made
// that rename), so what they put there lies where the folder is here. Any
// other path stays as it is.
std::string belowFolderMovedByNoMemberHere(int64_t boxId, const std::string& named, const ProviderOrder& order) {
  for (size_t slash = named.rfind('/'); slash != std::string::npos && slash > 0; slash = named.rfind('/', slash - 1)) {
    const std::string folder = named.substr(0, slash);
    // A folder on the way is here: what is missing below it is not that folder's.
    if (liveFolderRow(boxId, folder)) return named;
    std::string here;
    int64_t perms = 0;
    if (movedByNoMember(boxId, folder, order, &here, &perms) == 0) continue;
    // That folder went from here since (deleted): nothing comes where it was.
    if ((perms & FILE_PERM_MASK_LIVE) != FILE_PERM_FOLDER || here == folder || !isValidBoxPath(here)) return named;
    return here + named.substr(slash);
  }
  return named;
}

}  // namespace

namespace {
std::string belowGivenUpTargetMoved(int64_t boxId, const std::string& named, const ProviderOrder& order,
                                    int64_t* rowBelow);
}  // namespace

std::string pathHere(int64_t boxId, const std::string& named, const ProviderOrder& order, int64_t* belowTarget) {
  if (belowTarget) *belowTarget = 0;
  if (named.empty()) return named;
  std::string path = belowTargetHere(boxId, named, order, belowTarget);
  // The folder a target put it in is not here either: its own rename was
  // not made here, and the box names it by that rename's target, which
  // stands for it where it stayed. A few steps at most: each one is a
  // rename given up or waiting on the way.
  for (int step = 0; step < 8 && path != named && !liveFolderRow(boxId, folderOf(path)); ++step) {
    int64_t deeper = 0;
    const std::string further = belowTargetHere(boxId, path, order, &deeper);
    if (further == path || deeper == 0) break;
    VLOG(LL_VERB, "The path " + path + " lies at " + further + " here: its folder's rename was not made here either");
    if (belowTarget) *belowTarget = deeper;
    path = further;
  }
  // Where the folder is here, nothing came ahead of the record: the common case, one look.
  if (liveFolderRow(boxId, folderOf(path)) && !madeAfter(boxId, folderOf(path), order)) {
    if (!folderDeletedBefore(boxId, folderOf(path), order)) {
      // The folder here by that path came to it by a later rename made here
      // already, and the folder the record named left it before by another
      // one: the record's entry went along with that one.
      if (path != named || !namedByLaterRename(boxId, folderOf(path), order)) return path;
      const std::string moved = afterLaterRenames(boxId, path, order);
      if (moved == path || !liveFolderRow(boxId, folderOf(moved))) return path;
      VLOG(LL_VERB, "The path " + named + " lies at " + moved +
                        " here: the folder here by its name came to it after it, the one it named went on");
      return moved;
    }
    // The box deleted that folder before the record was made, though its
    // deletion waits here: the path named another folder, made by that name
    // since, which a later rename made here took elsewhere.
    const std::string moved = afterLaterRenames(boxId, path, order);
    if (moved == path || !liveFolderRow(boxId, folderOf(moved))) return path;
    VLOG(LL_VERB, "The path " + named + " lies at " + moved + " here: the folder here by its name was deleted before it");
    if (belowTarget) *belowTarget = 0;
    return moved;
  }
  // The later renames name paths as the box had them then: they move the
  // path the record names, not where a target put it here (the folder's row
  // went there through them already, and a later rename of another folder
  // by a name it has now would take it a second time).
  std::string moved = afterLaterRenames(boxId, named, order);
  if (moved == named) moved = path;
  // A later rename took it elsewhere again: that rename, not the target, says where it lies.
  if (belowTarget && moved != path) *belowTarget = 0;
  if (moved != path) VLOG(LL_VERB, "The path " + named + " lies at " + moved + " here: its folder was renamed after it");
  if (liveFolderRow(boxId, folderOf(moved))) return moved;
  // Below the target of a rename of a folder given up here, that the box
  // took elsewhere since by a rename of a folder above it: the folder stays
  // where it was here, and what the box puts into it lies there.
  int64_t kept = 0;
  if (const std::string stayed = belowGivenUpTargetMoved(boxId, moved, order, &kept);
      stayed != moved && liveFolderRow(boxId, folderOf(stayed))) {
    VLOG(LL_VERB, "The path " + moved + " lies at " + stayed + " here: its folder's rename was given up here");
    if (belowTarget) *belowTarget = kept;
    return stayed;
  }
  const std::string placed = belowFolderMovedByNoMemberHere(boxId, moved, order);
  if (placed != moved) {
    VLOG(LL_VERB, "The path " + moved + " lies at " + placed + " here: a rename by no member of the box moved its folder");
    if (belowTarget) *belowTarget = 0;
  }
  return placed;
}

std::string pathAfterLaterRenames(int64_t boxId, const std::string& named, const ProviderOrder& order) {
  if (named.empty()) return named;
  return afterLaterRenames(boxId, named, order);
}

std::string rowPathAfterLaterRenames(int64_t boxId, const std::string& rowPath, const ProviderOrder& order) {
  if (rowPath.empty()) return rowPath;
  return afterLaterRenames(boxId, rowPath, order, true);
}

void noteTrashedFolderLeft(int64_t boxId, const std::string& from, int64_t rowId, const ProviderOrder& renamedAt) {
  if (from.empty()) return;
  (void)sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)",
                {TRASHED_FOLDERS_LEFT, keyOf(boxId, from),
                 numText(rowId) + "|" + numText(renamedAt.microTime) + "|" + numText(renamedAt.node) + "|" +
                     numText(renamedAt.id)});
}

namespace {

// The entry noteTrashedFolderLeft wrote for `folder`: the trashed folder's row
// id and the place in the provider's order of the rename that left the path.
// False when there is none.
bool trashedFolderLeft(int64_t boxId, const std::string& folder, int64_t (&numbers)[4]) {
  std::string value;
  if (sqlQuery("select value from settings where section = ? and key = ?", {TRASHED_FOLDERS_LEFT, keyOf(boxId, folder)},
               1, 1) == 0)
    value = sqlText(0);
  (void)sqlFinish();
  if (value.empty()) return false;
  size_t at = 0;
  for (int64_t& n : numbers) {
    const size_t bar = value.find('|', at);
    n = leadingNumber(std::string_view(value).substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    at = bar == std::string::npos ? value.size() : bar + 1;
  }
  return true;
}

}  // namespace

std::string belowTrashedFolderLeft(int64_t boxId, const std::string& named, const ProviderOrder& order) {
  for (size_t slash = named.rfind('/'); slash != std::string::npos && slash > 0;
       slash = named.rfind('/', slash - 1)) {
    const std::string folder = named.substr(0, slash);
    int64_t numbers[4] = {0, 0, 0, 0};
    if (!trashedFolderLeft(boxId, folder, numbers)) continue;
    // The rename came before the record: the path named what the box had there since.
    if (!(order < ProviderOrder{numbers[1], numbers[2], numbers[3]})) continue;
    std::string rowName;
    if (sqlQuery("select name from files where id = ? and boxId = ? and perms & " + numText(FILE_PERM_MASK_LIVE) +
                     " = " + numText(FILE_PERM_MASK_LIVE) + " and (microTime, nodeId, serverId) < (?, ?, ?)",
                 {numbers[0], boxId, order.microTime, order.node, order.id}, 1, 1) == 0)
      rowName = sqlText(0);
    (void)sqlFinish();
    if (rowName.empty() || rowName == folder) continue;
    return rowName + named.substr(slash);
  }
  return "";
}

std::string trashNameLeftBehind(int64_t boxId, int64_t rowId, const std::string& named) {
  for (size_t slash = named.rfind('/'); slash != std::string::npos && slash > 0;
       slash = named.rfind('/', slash - 1)) {
    const std::string folder = named.substr(0, slash);
    int64_t numbers[4] = {0, 0, 0, 0};
    if (!trashedFolderLeft(boxId, folder, numbers)) continue;
    // Another folder by that path, live or in the trash, holds what is below
    // it now. Not one deleted before the row's record was made: the row
    // never lay in it.
    const bool taken = sqlQuery("select 1 from files o join files f on f.id = ?4 where o.boxId = ?1 and o.name = ?2 and "
                                "o.id != ?3 and o.perms & " + numText(FILE_PERM_FOLDER) + " != 0 and not (o.perms & " +
                                    numText(FILE_PERM_DELETED) + " != 0 and exists (select 1 from events d where "
                                "d.subjectId = o.id and d.type = " + numText(EVENT_DELETED) + " and d.serverId > 0 and "
                                "(d.microTime, d.nodeId, d.serverId) < (f.microTime, f.nodeId, f.serverId)))",
                                {boxId, folder, numbers[0], rowId}, 1, 1) == 0;
    (void)sqlFinish();
    if (taken) return "";
    std::string rowName;
    if (sqlQuery("select name from files where id = ? and boxId = ? and perms & " + numText(FILE_PERM_MASK_LIVE) +
                     " = " + numText(FILE_PERM_MASK_LIVE),
                 {numbers[0], boxId}, 1, 1) == 0)
      rowName = sqlText(0);
    (void)sqlFinish();
    if (rowName.empty() || rowName == folder) return "";
    // The row lay below that path when the rename came: made before it, and
    // no rename of its own since but one within the folder, whose last one
    // named the row by the path it has below the name the folder's rename
    // gave (made here through the path the folder kept).
    const std::string trashed = rowName + named.substr(slash);
    const bool there = sqlQuery("select 1 from files f where f.id = ?1 and f.boxId = ?2 and f.serverId > 0 and "
                                "(f.microTime, f.nodeId, f.serverId) < (?3, ?4, ?5) and coalesce((select e.detail2 "
                                "from events e where e.subjectId = f.id and e.type = " + numText(EVENT_RENAMED) +
                                    " and e.serverId > 0 and (e.microTime, e.nodeId, e.serverId) >= (?3, ?4, ?5) "
                                "order by e.microTime desc, e.nodeId desc, e.serverId desc limit 1), ?6) = ?6",
                                {rowId, boxId, numbers[1], numbers[2], numbers[3], trashed}, 1, 1) == 0;
    (void)sqlFinish();
    if (!there) return "";
    return trashed;
  }
  return "";
}

bool trashedFolderLeftPath(int64_t boxId, const std::string& folder) {
  if (folder.empty() || liveFolderRow(boxId, folder)) return false;
  int64_t numbers[4] = {0, 0, 0, 0};
  if (!trashedFolderLeft(boxId, folder, numbers)) return false;
  const int64_t rowId = numbers[0];
  const bool trashed = sqlQuery("select 1 from files where id = ? and boxId = ? and perms & " +
                                    numText(FILE_PERM_MASK_LIVE) + " = " + numText(FILE_PERM_MASK_LIVE),
                                {rowId, boxId}, 1, 1) == 0;
  (void)sqlFinish();
  return trashed;
}

// Whether a folder above `name` went to the trash here (a deleted folder row
// has its path, or had it before the name a later rename gave it): a live
// folder below it then went with it, its own rename out coming late.
bool wentWithDeletedFolder(int64_t boxId, const std::string& name) {
  for (size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0;
       slash = name.rfind('/', slash - 1)) {
    const bool deleted = sqlQuery("select 1 from files where boxId = ? and name = ? and perms & " +
                                      numText(FILE_PERM_MASK_LIVE) + " = " + numText(FILE_PERM_MASK_LIVE),
                                  {boxId, name.substr(0, slash)}, 1, 1) == 0;
    (void)sqlFinish();
    // It may have gone to the trash by the name a later rename gave it.
    if (deleted || trashedFolderLeftPath(boxId, name.substr(0, slash))) return true;
  }
  return false;
}

namespace {

std::atomic<uint64_t> givenUpWrites{0};
thread_local KeptBoxFact givenUpPresence;

// false only when the box is known to have given up no folder: the pull of a
// box without any makes no look-up per folder.
bool boxMayHaveGivenUp(int64_t boxId) {
  return keptBoxHasKeysIn(givenUpPresence, boxId, givenUpWrites.load(), FOLDERS_GIVEN_UP);
}

// The files whose rows came ahead of the folder given up at `folder` are not
// kept on this computer either: they could never be put in place, and a walk
// of a folder the user makes there later would take them for files deleted
// here.
void keepNothingBelow(int64_t boxId, const std::string& folder) {
  (void)sqlExec("update files set state = state & ~ ?1 where boxId = ?2 and substr(name, 1, length(?3) + 1) = ?3 || "
                "'/' and perms & ?4 = 0 and state & ?1 != 0",
                {FILE_SUBSCRIBED, boxId, folder, FILE_PERM_MASK_LIVE});
  if (const int64_t changed = sqlChanges(); changed > 0)
    VLOG(LL_INFO, numText(changed) + " files below " + folder + " are not kept here: the folder was given up");
}

}  // namespace

void noteFolderGivenUp(int64_t boxId, const std::string& folder) {
  // Another folder of its name is there: what comes into the path goes into that one.
  if (folder.empty() || liveFolderRow(boxId, folder)) return;
  (void)sqlExec("insert or replace into settings (section, key, value) values (?, ?, '')",
                {FOLDERS_GIVEN_UP, keyOf(boxId, folder)});
  givenUpWrites.fetch_add(1);
  keepNothingBelow(boxId, folder);
}

void giveUpTargetsOf(int64_t boxId, int64_t folderRowId) {
  if (!boxMayHaveTargets(boxId)) return;
  const std::string prefix = numText(boxId) + "|";
  std::vector<std::string> targets;
  if (sqlQuery(std::string("select substr(key, length(?) + 1) from settings where section = '") + RENAME_TARGETS +
                   "' and value = ? and substr(key, 1, length(?)) = ?",
               {prefix, numText(folderRowId), prefix, prefix}, 0, 1) == 0)
    while (sqlNext()) targets.push_back(sqlText(0));
  (void)sqlFinish();
  for (const std::string& target : targets) {
    VLOG(LL_VERB, "The folder the box has at " + target + " went to the trash here: that path is given up");
    noteFolderGivenUp(boxId, target);
  }
}

void forgetFolderGivenUp(int64_t boxId, const std::string& folder, bool byRecord) {
  if (folder.empty() || (!byRecord && !boxMayHaveGivenUp(boxId))) return;
  if (!byRecord || boxMayHaveGivenUp(boxId)) {
    (void)sqlExec("delete from settings where section = ? and key = ?", {FOLDERS_GIVEN_UP, keyOf(boxId, folder)});
    if (sqlChanges() == 0 && !byRecord) return;
    givenUpWrites.fetch_add(1);
  }
  // The files whose records came while it was given up got rows that say
  // they are not kept on this computer: they could not be put in place
  // then. Those whose own folder is here now are fetched, as every file of
  // a box that keeps local copies; deeper ones wait for their folder's record.
  std::vector<std::pair<int64_t, std::string>> below;
  if (sqlQuery("select id, name from files where boxId = ?1 and substr(name, 1, length(?2) + 1) = ?2 || '/' and "
               "perms & ?3 = 0 and state & ?4 = 0 and serverId > 0 and exists (select 1 from boxes b where b.id = "
               "?1 and b.state & ?5 != 0)",
               {boxId, folder, FILE_PERM_MASK_LIVE, FILE_SUBSCRIBED, BOX_LOCAL_COPIES}, 0, 1) == 0)
    while (sqlNext()) below.emplace_back(sqlInt64(0), sqlText(1));
  (void)sqlFinish();
  int64_t fetched = 0;
  for (const auto& [id, name] : below) {
    if (!liveFolderRow(boxId, name.substr(0, name.rfind('/')))) continue;
    (void)sqlExec("update files set state = state | ? where id = ?", {FILE_SUBSCRIBED, id});
    fetched += sqlChanges();
  }
  if (fetched > 0) VLOG(LL_INFO, numText(fetched) + " files below " + folder + " are fetched: the folder is made now");
}

namespace {

// A folder noted by its record below `from` (see noteFolderRecordGivenUp)
// went along with the rename made here: the path the box gives it is below
// `to` now, and a later rename of it, left out here, names it by that path.
void recordsGivenUpFollow(int64_t boxId, const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, std::string>> noted;
  const std::string records = numText(boxId) + "|f|";
  if (sqlQuery("select key, value from settings where section = ?1 and substr(key, 1, length(?2)) = ?2 and "
               "substr(value, 1, length(?3) + 1) = ?3 || '/'",
               {GIVEN_UP_FOLDER_PATHS, records, from}, 0, 1) == 0)
    while (sqlNext()) noted.emplace_back(sqlText(0), sqlText(1));
  (void)sqlFinish();
  for (const auto& [key, folder] : noted) {
    const std::string moved = to + folder.substr(from.size());
    (void)sqlExec("update settings set value = ? where section = ? and key = ?", {moved, GIVEN_UP_FOLDER_PATHS, key});
    VLOG(LL_VERB, "The folder record " + key.substr(key.find('|') + 1) + " given up at " + folder +
                      " went with its folder's rename: " + moved);
  }
}

}  // namespace

void givenUpFoldersFollow(int64_t boxId, const std::string& from, const std::string& to, bool keepOld) {
  if (from.empty() || to.empty() || from == to) return;
  if (!keepOld) recordsGivenUpFollow(boxId, from, to);
  if (!boxMayHaveGivenUp(boxId)) return;
  std::vector<std::string> below;
  const std::string prefix = keyOf(boxId, from) + "/";
  if (sqlQuery("select key from settings where section = ? and substr(key, 1, length(?)) = ?",
               {FOLDERS_GIVEN_UP, prefix, prefix}, 0, 1) == 0)
    while (sqlNext()) below.push_back(sqlText(0));
  (void)sqlFinish();
  for (const std::string& key : below) {
    const std::string moved = to + key.substr(prefix.size() - 1);
    if (!keepOld) (void)sqlExec("delete from settings where section = ? and key = ?", {FOLDERS_GIVEN_UP, key});
    (void)sqlExec("insert or replace into settings (section, key, value) values (?, ?, '')",
                  {FOLDERS_GIVEN_UP, keyOf(boxId, moved)});
    VLOG(LL_VERB, "The folder given up at " + key.substr(key.find('|') + 1) +
                      (keepOld ? " is given up at its folder's place here too: " : " went with its folder's rename: ") +
                      moved);
    // A file whose record named a path below the new one came ahead of the
    // rename, by the path the box gave it: it lies in the folder given up,
    // as one whose record comes after the rename does, and is not kept here.
    if (!liveFolderRow(boxId, moved)) keepNothingBelow(boxId, moved);
  }
  if (!below.empty()) givenUpWrites.fetch_add(1);
}

bool folderGivenUp(int64_t boxId, const std::string& folder) {
  if (folder.empty() || !boxMayHaveGivenUp(boxId)) return false;
  const bool given = sqlQuery("select 1 from settings where section = ? and key = ?",
                              {FOLDERS_GIVEN_UP, keyOf(boxId, folder)}, 1, 1) == 0;
  (void)sqlFinish();
  return given && !liveFolderRow(boxId, folder);
}

bool belowFolderGivenUp(int64_t boxId, const std::string& path) {
  if (!boxMayHaveGivenUp(boxId)) return false;
  // Its own folder is here: the path is placed there.
  if (const size_t last = path.rfind('/'); last == std::string::npos || liveFolderRow(boxId, path.substr(0, last)))
    return false;
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    const bool given = sqlQuery("select 1 from settings where section = ? and key = ?",
                                {FOLDERS_GIVEN_UP, keyOf(boxId, folder)}, 1, 1) == 0;
    (void)sqlFinish();
    if (given && !liveFolderRow(boxId, folder)) return true;
  }
  return false;
}

void noteFolderRecordGivenUp(int64_t boxId, const std::string& subject, const std::string& folder) {
  if (folder.empty() || subject.rfind("f|", 0) != 0 || !liveFolderRow(boxId, folder)) return;
  (void)sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)",
                {GIVEN_UP_FOLDER_PATHS, numText(boxId) + "|" + subject, folder});
  VLOG(LL_VERB, "The folder record " + subject + " given up at " + folder +
                    " is noted by itself: another folder has that path here");
}

namespace {

// The folders whose records were given up here and are kept to be tried
// again, by the path the box last gave them (see noteFolderRecordGivenUp):
// at `path` itself, or with `above` at a folder on the way to it. With the
// place of their records in the provider's order.
std::vector<std::pair<std::string, ProviderOrder>> keptFoldersGivenUpAt(int64_t boxId, const std::string& path,
                                                                        bool above) {
  std::vector<std::pair<std::string, ProviderOrder>> found;
  if (path.empty()) return found;
  std::vector<std::pair<std::string, std::string>> noted;
  const std::string prefix = numText(boxId) + "|f|";
  if (sqlQuery(std::string("select key, value from settings where section = ?1 and substr(key, 1, length(?2)) = ?2 "
                           "and ") +
                   (above ? "value != '' and substr(?3, 1, length(value) + 1) = value || '/'" : "value = ?3"),
               {GIVEN_UP_FOLDER_PATHS, prefix, path}, 0, 1) == 0)
    while (sqlNext()) noted.emplace_back(sqlText(0), sqlText(1));
  (void)sqlFinish();
  for (const auto& [key, folder] : noted) {
    const std::vector<std::string> parts = splitOn(std::string_view(key).substr(prefix.size()), '|');
    if (parts.size() != 2) continue;
    // Only while its record is kept to be tried again: once made, or dropped, it is no longer in the way.
    JsonDoc kept;
    if (sqlQuery("select value from settings where section = ? and key = ?",
                 {NAMES_GIVEN_UP, numText(boxId) + "|files|" + parts[0] + "|" + parts[1]}, 1, 1) == 0)
      kept = jsonParse(sqlText(0));
    (void)sqlFinish();
    const Json* record = kept ? jsonMemberOfType(kept.get(), "record", JSON_OBJECT) : nullptr;
    if (!record) continue;
    found.emplace_back(folder, ProviderOrder{recordNumber(*record, "microTime"), std::atoll(parts[0].c_str()),
                                             std::atoll(parts[1].c_str())});
  }
  return found;
}

// Whether the live folder row at `folder` (the row `rowId` that had that
// path here, when given) lost that path in the box to the folder whose record
// at `givenUp` was given up here: its own record came before that one, and
// no rename made here brought it to the path since.
bool liveFolderLeftBefore(int64_t boxId, const std::string& folder, const ProviderOrder& givenUp, int64_t rowId = 0) {
  int64_t row = 0;
  if (sqlQuery("select id from files where boxId = ? and " + std::string(rowId != 0 ? "id = ?" : "name = ?") +
                   " and perms & " + numText(FILE_PERM_MASK_LIVE) + " = " + numText(FILE_PERM_FOLDER) +
                   " and serverId > 0 and (microTime, nodeId, serverId) < (?, ?, ?)",
               {boxId, rowId != 0 ? SqlValue(rowId) : SqlValue(folder), givenUp.microTime, givenUp.node, givenUp.id}, 1,
               1) == 0)
    row = sqlInt64(0);
  (void)sqlFinish();
  if (row == 0) return false;
  const bool cameBack = sqlQuery("select 1 from events where boxId = ? and subjectId = ? and type = " +
                                     numText(EVENT_RENAMED) + " and serverId > 0 and detail2 = ? and (microTime, "
                                     "nodeId, serverId) > (?, ?, ?)",
                                 {boxId, row, folder, givenUp.microTime, givenUp.node, givenUp.id}, 1, 1) == 0;
  (void)sqlFinish();
  return !cameBack;
}

}  // namespace

bool belowFolderRecordGivenUp(int64_t boxId, const std::string& path, const ProviderOrder& order) {
  for (const auto& [folder, givenUp] : keptFoldersGivenUpAt(boxId, path, true))
    if (givenUp < order && liveFolderLeftBefore(boxId, folder, givenUp)) {
      VLOG(LL_VERB, "The path " + path + " lies in the folder given up at " + folder +
                        ", not in the one that has that path here");
      return true;
    }
  return false;
}

bool belowFolderRecordRefused(int64_t boxId, const std::string& path) {
  const size_t last = path.rfind('/');
  if (last == std::string::npos || liveFolderRow(boxId, path.substr(0, last))) return false;
  std::vector<std::pair<std::string, std::string>> noted;
  const std::string prefix = numText(boxId) + "|f|";
  if (sqlQuery("select key, value from settings where section = ?1 and substr(key, 1, length(?2)) = ?2 and value != '' "
               "and substr(?3, 1, length(value) + 1) = value || '/'",
               {GIVEN_UP_FOLDER_PATHS, prefix, path}, 0, 1) == 0)
    while (sqlNext()) noted.emplace_back(sqlText(0), sqlText(1));
  (void)sqlFinish();
  for (const auto& [key, folder] : noted) {
    const std::vector<std::string> parts = splitOn(std::string_view(key).substr(prefix.size()), '|');
    if (parts.size() != 2) continue;
    const int64_t node = std::atoll(parts[0].c_str()), id = std::atoll(parts[1].c_str());
    // One kept to be tried again may still come (see belowFolderRecordGivenUp).
    const bool kept = sqlQuery("select 1 from settings where section = ? and key = ?",
                               {NAMES_GIVEN_UP, numText(boxId) + "|files|" + parts[0] + "|" + parts[1]}, 1, 1) == 0;
    (void)sqlFinish();
    if (kept || !isRefused(boxId, "files", node, id) || !liveFolderRow(boxId, folder)) continue;
    VLOG(LL_VERB, "The path " + path + " lies in the folder refused here at " + folder +
                      ", not in the one that has that path here");
    return true;
  }
  return false;
}

LaterRows rowsOfFolderRecordGivenUp(int64_t boxId, int64_t folderRowId, const std::string& folder) {
  LaterRows rows;
  for (const auto& [path, givenUp] : keptFoldersGivenUpAt(boxId, folder, false)) {
    if (!liveFolderLeftBefore(boxId, folder, givenUp, folderRowId)) continue;
    if (sqlQuery("select id, name from files where boxId = ? and substr(name, 1, length(?) + 1) = ? || '/' and perms & " +
                     numText(FILE_PERM_DELETED) + " = 0 and state & " + numText(FILE_SUBSCRIBED) +
                     " = 0 and serverId > 0 and (microTime, nodeId, serverId) > (?, ?, ?) and not " +
                     placedBelowTargetSql(boxId, folderRowId),
                 {boxId, folder, folder, givenUp.microTime, givenUp.node, givenUp.id}, 0, 1) == 0)
      while (sqlNext()) rows.emplace_back(sqlInt64(0), sqlText(1));
    (void)sqlFinish();
  }
  return rows;
}

bool forgetFolderRecordGivenUp(int64_t boxId, int64_t node, int64_t id, const std::string& folder) {
  const std::string key = numText(boxId) + "|f|" + numText(node) + "|" + numText(id);
  bool atFolder = false;
  if (sqlQuery("select value from settings where section = ? and key = ?", {GIVEN_UP_FOLDER_PATHS, key}, 1, 1) == 0)
    atFolder = sqlText(0) == folder;
  (void)sqlFinish();
  (void)sqlExec("delete from settings where section = ? and key = ?", {GIVEN_UP_FOLDER_PATHS, key});
  return atFolder;
}

namespace {

// The path a folder had for the members at `until` that had the path `from`
// at `since`: through the renames by members of folders above it that come
// between the two in the provider's order and were made here (they took it
// along here too, wherever it was).
std::string membersPathBetween(int64_t boxId, const std::string& from, const ProviderOrder& since,
                               const ProviderOrder& until) {
  std::string path = from;
  std::vector<std::pair<std::string, std::string>> renames;
  if (sqlQuery("select detail1, detail2 from events where boxId = ?1 and type = " + numText(EVENT_RENAMED) +
                   " and userId != 0 and serverId > 0 and (microTime, nodeId, serverId) > (?2, ?3, ?4) and "
                   "(microTime, nodeId, serverId) < (?5, ?6, ?7) order by microTime, nodeId, serverId",
               {boxId, since.microTime, since.node, since.id, until.microTime, until.node, until.id}, 0, 1) == 0)
    while (sqlNext()) renames.emplace_back(sqlText(0), sqlText(1));
  (void)sqlFinish();
  for (const auto& [above, to] : renames)
    if (!above.empty() && !to.empty() && path.size() > above.size() && path[above.size()] == '/' &&
        path.compare(0, above.size(), above) == 0)
      path = to + path.substr(above.size());
  return path;
}

// The path the box names by `named` at `order` lies below the target of a
// rename of a folder given up here, moved since by renames of folders above
// it that were made here (the target kept the path the box gave it then):
// below that folder where it stayed here. `named` when it does not.
std::string belowGivenUpTargetMoved(int64_t boxId, const std::string& named, const ProviderOrder& order,
                                    int64_t* rowBelow) {
  if (named.empty() || !boxMayHaveRenamesGivenUp(boxId)) return named;
  struct GivenUp {
    int64_t row = 0;
    ProviderOrder at;
    std::string to;
  };
  std::vector<GivenUp> givenUp;
  const std::string prefix = numText(boxId) + "|";
  if (sqlQuery("select substr(key, length(?1) + 1), value from settings where section = ?2 and substr(key, 1, "
               "length(?1)) = ?1",
               {prefix, RENAMES_GIVEN_UP}, 0, 1) == 0)
    while (sqlNext()) {
      const std::vector<std::string> parts = splitOn(sqlText(0), '|');
      if (parts.size() != 4) continue;
      GivenUp g{std::atoll(parts[0].c_str()),
                {std::atoll(parts[1].c_str()), std::atoll(parts[2].c_str()), std::atoll(parts[3].c_str())},
                sqlText(1)};
      if (g.row > 0 && !g.to.empty() && g.at < order) givenUp.push_back(std::move(g));
    }
  (void)sqlFinish();
  for (const GivenUp& g : givenUp) {
    const std::string then = membersPathBetween(boxId, g.to, g.at, order);
    if (then == g.to || named.size() <= then.size() || named[then.size()] != '/' ||
        named.compare(0, then.size(), then) != 0)
      continue;
    // That rename is still the last one of the folder when the record was made.
    if (renamedToBefore(boxId, g.row, order) != g.to || heldDeletionBefore(boxId, g.row, order)) continue;
    std::string folderHere;
    if (sqlQuery("select name from files where id = ? and boxId = ? and perms & " + numText(FILE_PERM_MASK_LIVE) +
                     " = " + numText(FILE_PERM_FOLDER),
                 {g.row, boxId}, 1, 1) == 0)
      folderHere = sqlText(0);
    (void)sqlFinish();
    if (folderHere.empty()) continue;
    if (rowBelow) *rowBelow = g.row;
    return folderHere + named.substr(then.size());
  }
  return named;
}

}  // namespace

bool belowFolderMovedByNoMember(int64_t boxId, const std::string& path, const ProviderOrder& order) {
  // The renames made without their actor before `order`: what they left, and when.
  std::vector<std::pair<std::string, ProviderOrder>> left;
  bool read = false;
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    const std::string folder = path.substr(0, slash);
    // A folder on the way is here: what is missing below it is not that folder's.
    if (liveFolderRow(boxId, folder)) return false;
    if (!read) {
      read = true;
      if (sqlQuery("select detail1, microTime, nodeId, serverId from events where boxId = ? and type = " +
                       numText(EVENT_RENAMED) + " and userId = 0 and serverId > 0 and (microTime, nodeId, serverId) "
                       "< (?, ?, ?)",
                   {boxId, order.microTime, order.node, order.id}, 0, 1) == 0)
        while (sqlNext()) left.emplace_back(sqlText(0), ProviderOrder{sqlInt64(1), sqlInt64(2), sqlInt64(3)});
      (void)sqlFinish();
      if (left.empty()) return false;
    }
    // The members name the folder by the path it left, moved along by their
    // own later renames of folders above it (made here too, they took the
    // folder along from where that rename had put it).
    for (const auto& [from, at] : left)
      if (from == folder || membersPathBetween(boxId, from, at, order) == folder) return true;
  }
  return false;
}

std::string folderPathThen(int64_t boxId, const std::string& folder, const ProviderOrder& order) {
  std::string to;
  ProviderOrder at;
  if (sqlQuery("select e.detail2, e.microTime, e.nodeId, e.serverId from files f join events e on e.subjectId = f.id "
               "where f.boxId = ?1 and f.name = ?2 and f.perms & " + numText(FILE_PERM_MASK_LIVE) + " = " +
                   numText(FILE_PERM_FOLDER) + " and e.boxId = ?1 and e.type = " + numText(EVENT_RENAMED) +
                   " and e.serverId > 0 and (e.microTime, e.nodeId, e.serverId) < (?3, ?4, ?5) order by e.microTime "
                   "desc, e.nodeId desc, e.serverId desc limit 1",
               {boxId, folder, order.microTime, order.node, order.id}, 1, 1) == 0) {
    to = sqlText(0);
    at = {sqlInt64(1), sqlInt64(2), sqlInt64(3)};
  }
  (void)sqlFinish();
  if (to.empty()) return "";
  return membersPathBetween(boxId, to, at, order);
}

bool fileRowOnTheWay(int64_t boxId, const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    // A file kept apart under the name of a live folder is not on disk: the
    // folder is, and what goes below that path goes into it.
    const bool file = sqlQuery("select 1 from files f where f.boxId = ?1 and f.name = ?2 and f.perms & " +
                                   numText(FILE_PERM_MASK_LIVE) + " = 0 and not exists (select 1 from files o where "
                                   "o.boxId = ?1 and o.name = ?2 and o.perms & " + numText(FILE_PERM_MASK_LIVE) + " = " +
                                   numText(FILE_PERM_FOLDER) + ")",
                               {boxId, path.substr(0, slash)}, 1, 1) == 0;
    (void)sqlFinish();
    if (file) return true;
  }
  return false;
}

bool fileRowOnTheWayAt(int64_t boxId, const std::string& path, const ProviderOrder& order) {
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    // A folder of that path made before: the path may have been a folder's
    // then (two members who made one name at once): not below a file there.
    const bool folderThere = sqlQuery("select 1 from files where boxId = ? and name = ? and perms & " +
                                          numText(FILE_PERM_FOLDER) + " != 0 and (serverId <= 0 or (microTime, nodeId, "
                                          "serverId) < (?, ?, ?)) limit 1",
                                      {boxId, folder, order.microTime, order.node, order.id}, 1, 1) == 0;
    (void)sqlFinish();
    if (folderThere) continue;
    // Its name then was the one it has: no rename of it came after.
    const bool file = sqlQuery("select 1 from files f where f.boxId = ?1 and f.name = ?2 and f.perms & " +
                                   numText(FILE_PERM_MASK_LIVE) + " = " + numText(FILE_PERM_DELETED) +
                                   " and f.serverId > 0 and (f.microTime, f.nodeId, f.serverId) < (?3, ?4, ?5) and exists "
                                   "(select 1 from events d where d.subjectId = f.id and d.boxId = f.boxId and d.type = " +
                                   numText(EVENT_DELETED) + " and d.serverId > 0 and (d.microTime, d.nodeId, d.serverId) "
                                   "> (?6, ?7, ?8)) and not exists (select 1 from events r where r.subjectId = f.id and "
                                   "r.boxId = f.boxId and r.type = " + numText(EVENT_RENAMED) + " and r.serverId > 0 and "
                                   "(r.microTime, r.nodeId, r.serverId) > (?6, ?7, ?8)) limit 1",
                               {boxId, folder, order.microTime, order.node, order.id, order.microTime, order.node,
                                order.id},
                               1, 1) == 0;
    (void)sqlFinish();
    if (file) return true;
  }
  return false;
}
