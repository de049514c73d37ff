#include "sync/pull/pullmoves.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/appstate.h"
#include "core/heldfolder.h"
#include "core/json.h"
#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/sqltext.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/renametargets.h"

namespace {

std::string moveKey(int64_t boxId, int64_t rowId) { return numText(boxId) + "|" + numText(rowId); }
std::string folderKey(int64_t boxId, const std::string& path) { return numText(boxId) + "|folder|" + path; }

bool noted(const std::string& key, const std::string& value) {
  bool same = false;
  if (sqlQuery("select value from settings where section = ? and key = ?", {PULL_MOVES, key}, 1, 1) == 0)
    same = sqlText(0) == value;
  (void)sqlFinish();
  return same;
}

bool noteFirst(const std::vector<std::pair<std::string, std::string>>& intents) {
  bool all = true;
  for (const auto& [key, value] : intents) all = all && noted(key, value);
  if (all) return true;
  // Committed before the disk changes: in a record's step the step is undone,
  // the intents written on their own, and the step runs again (false now).
  return pauseOutsideTransaction([intents] {
    for (const auto& [key, value] : intents)
      if (sqlExec("insert or replace into settings (section, key, value) values (?, ?, ?)",
                  {PULL_MOVES, key, value}) != 0)
        return false;
    return true;
  });
}

bool noteFirst(const std::string& key, const std::string& value) { return noteFirst({{key, value}}); }

std::string folderIntent(const std::string& boxName, const std::string& path) {
  return Json{{"box", boxName}, {"folder", path}}.dump();
}

// The entry at `path` of the box's folder, without following a link at its end.
bool present(const std::string& boxName, const std::string& path, bool* folder = nullptr,
             std::string* entry = nullptr) {
  std::string full;
  struct stat st {};
  if (!boxLocalPath(boxName, path, &full, &st) || st.st_mode == 0) return false;
  if (folder) *folder = S_ISDIR(st.st_mode);
  if (entry) *entry = numText(static_cast<int64_t>(st.st_dev)) + ":" + numText(static_cast<int64_t>(st.st_ino));
  return true;
}

}  // namespace

int moveInBox(const std::string& boxName, const std::string& from, const std::string& to) {
  const std::string root = getSetting("boxRoot") + boxName;
  HeldEntry source, target;
  int err = holdEntry(root, from, false, &source);
  if (err == 0) err = holdEntry(root, to, false, &target);
  if (err == 0) err = moveEntryAt(source.folder.get(), source.leaf, target.folder.get(), target.leaf);
  if (err != 0) VLOG(LL_WARN, "rename of " + from + " to " + to + " failed: " + std::strerror(err));
  return err;
}

bool pullMoveNoted(int64_t boxId, const std::string& boxName, int64_t rowId, const std::string& from,
                   const std::string& to, const ProviderOrder* order) {
  Json intent{{"box", boxName}, {"from", from}, {"to", to}};
  // Entries written without the rename's place move every row below the
  // folder, as they always did.
  if (order) intent["order"] = Json{{"microTime", order->microTime}, {"nodeId", order->node}, {"id", order->id}};
  // The entry that moves, so that the move is known as made at the next
  // start even when another entry took the name it left meanwhile.
  if (std::string entry; present(boxName, from, nullptr, &entry)) intent["entry"] = entry;
  return noteFirst(moveKey(boxId, rowId), intent.dump());
}

bool pullMoveOnNoted(int64_t boxId, const std::string& boxName, int64_t rowId, const std::string& from,
                     const std::string& via, const std::string& to) {
  return noteFirst(moveKey(boxId, rowId), Json{{"box", boxName}, {"from", from}, {"to", to}, {"via", via}}.dump());
}

bool pullRemovalNoted(int64_t boxId, const std::string& boxName, int64_t rowId, const std::string& from,
                      const std::string& to) {
  return noteFirst(moveKey(boxId, rowId), Json{{"box", boxName}, {"from", from}, {"to", to}, {"gone", 1}}.dump());
}

bool pullFolderNoted(int64_t boxId, const std::string& boxName, const std::string& path) {
  return noteFirst(folderKey(boxId, path), folderIntent(boxName, path));
}

bool pullFoldersNoted(int64_t boxId, const std::string& boxName, const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::string>> intents;
  for (const std::string& path : paths) intents.emplace_back(folderKey(boxId, path), folderIntent(boxName, path));
  return intents.empty() || noteFirst(intents);
}

void pullMoveDone(int64_t boxId, int64_t rowId) {
  (void)sqlExec("delete from settings where section = ? and key = ?", {PULL_MOVES, moveKey(boxId, rowId)});
}

void pullFolderDone(int64_t boxId, const std::string& path) {
  (void)sqlExec("delete from settings where section = ? and key = ?", {PULL_MOVES, folderKey(boxId, path)});
}

void finishInterruptedPullMoves() {
  std::vector<std::pair<std::string, std::string>> intents;
  if (sqlQuery("select key, value from settings where section = ? order by rowid", {PULL_MOVES}, 0, 1) == 0)
    while (sqlNext()) intents.emplace_back(sqlText(0), sqlText(1));
  (void)sqlFinish();
  // Renames first, as they were written down (a row that a folder's rename
  // takes along and that then moves on is written down before that folder,
  // and its rows no longer lie below the path the folder leaves when the
  // folder's rows follow); then the folders, a folder below another
  // before it, so that an empty folder made with the folders below it goes
  // whole.
  const auto rank = [](const std::pair<std::string, std::string>& intent) {
    const bool folder = splitOn(intent.first, '|').size() >= 3;
    return std::make_pair(folder ? 1 : 0, folder ? -static_cast<int64_t>(intent.first.size()) : 0);
  };
  std::stable_sort(intents.begin(), intents.end(),
                   [&rank](const auto& a, const auto& b) { return rank(a) < rank(b); });
  for (const auto& [key, value] : intents) {
    const JsonDoc v = jsonParse(value);
    const std::vector<std::string> parts = splitOn(key, '|');
    const int64_t boxId = parts.empty() ? 0 : std::atoll(parts[0].c_str());
    const std::string boxName = v ? jsonGetString(v.get(), "box", "") : "";
    if (v && parts.size() == 2) {
      const int64_t row = std::atoll(parts[1].c_str());
      const std::string from = jsonGetString(v.get(), "from", ""), to = jsonGetString(v.get(), "to", "");
      bool folder = false;
      std::string rowName;
      if (sqlQuery("select name from files where id = ? and boxId = ?", {row, boxId}, 1, 1) == 0) rowName = sqlText(0);
      (void)sqlFinish();
      // Moved on disk (or gone with the folder it goes into), the rows not:
      // they follow now, for a folder the rows below too.
      const bool gone = jsonGetNumber(v.get(), "gone", 0) != 0;
      // Taken along by a folder's move, not moved on yet: it goes on now.
      const std::string via = jsonGetString(v.get(), "via", "");
      if (!via.empty() && !from.empty() && !to.empty() && rowName == from && !present(boxName, from) &&
          !present(boxName, to) && present(boxName, via) && moveInBox(boxName, via, to) == 0)
        VLOG(LL_INFO, "Finishing a move the pull was to make after a folder's: " + via + " -> " + to);
      // Still where the folder's move took it (something else has the path it
      // was to go on to, a file the user made while the client was down): it
      // has not moved, and the folder's own move takes its row along.
      const bool leftAtVia = !via.empty() && present(boxName, via);
      // Back where the box names it: the note that it went along goes.
      if (!via.empty() && !leftAtVia && rowName == from && !present(boxName, from) && present(boxName, to))
        forgetWentAlong(boxId, row);
      // An entry at the old name is another one when the moved entry is at
      // the new name and not there: a file the user made by the name the
      // move left while the client was down. Entries written without the
      // moved entry's identity look at the old name alone, as they always did.
      const std::string moved = jsonGetString(v.get(), "entry", "");
      std::string atFrom, atTo;
      const bool fromPresent = present(boxName, from, nullptr, &atFrom);
      const bool toPresent = present(boxName, to, &folder, &atTo);
      const bool movedAway = !fromPresent || (!gone && !moved.empty() && atTo == moved && atFrom != moved);
      if (!from.empty() && !to.empty() && rowName == from && !leftAtVia && movedAway && (gone || toPresent)) {
        VLOG(LL_INFO, "Finishing a rename the pull made on disk before it ended: " + from + " -> " + to);
        // The live rows below it whose records came after the rename and
        // that have nothing below the moved folder keep their paths, as the
        // rename keeps them when it ends.
        // So do those another folder's deletion named below the path by a
        // rename to it after this one (see rowsNamedBelowAfter).
        // And those in a folder given up while this one still had the path
        // (see rowsOfFolderRecordGivenUp).
        LaterRows later, namedLater;
        const LaterRows ofGivenUp = folder && !gone ? rowsOfFolderRecordGivenUp(boxId, row, from) : LaterRows{};
        if (const Json* order = jsonMemberOfType(v.get(), "order", JSON_OBJECT); order && folder && !gone) {
          const ProviderOrder at{jsonGetNumber(order, "microTime", 0), jsonGetNumber(order, "nodeId", 0),
                                 jsonGetNumber(order, "id", 0)};
          if (at.id > 0) {
            later = liveRowsAfterRename(boxId, row, from, at);
            namedLater = rowsNamedBelowAfter(boxId, from, at);
          }
        }
        (void)sqlExec("update files set name = ? where id = ?", {to, row});
        const SqlCondition rest = sqlAfterPrefix(from);
        (void)sqlExec("update files set name = ? || " + rest.sql +
                          " where boxId = ? and substr(name, 1, length(?) + 1) = ? || '/'",
                      {to, rest.args[0], boxId, from, from});
        laterRowsKeepPaths(boxId, boxName, from, to, later);
        for (const auto& [id, name] : namedLater) (void)sqlExec("update files set name = ? where id = ?", {name, id});
        forgetNamedBelow(boxId, namedLater);
        for (const auto& [id, name] : ofGivenUp) (void)sqlExec("update files set name = ? where id = ?", {name, id});
        if (folder && !gone) givenUpFoldersFollow(boxId, from, to);
      }
    } else if (v && parts.size() >= 3) {
      const std::string path = jsonGetString(v.get(), "folder", "");
      bool live = false;
      if (sqlQuery("select 1 from files where boxId = ? and name = ? and 0 = perms & ?", {boxId, path, FILE_PERM_DELETED},
                   1, 1) == 0)
        live = true;
      (void)sqlFinish();
      std::string full;
      // Made on disk, its row not kept: the record comes again and makes it then.
      if (!live && !path.empty() && boxLocalPath(boxName, path, &full) && ::rmdir(full.c_str()) == 0)
        VLOG(LL_INFO, "Removed the empty folder " + path + " a pull made before it ended");
    }
    (void)sqlExec("delete from settings where section = ? and key = ?", {PULL_MOVES, key});
  }
}
