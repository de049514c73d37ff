// The steps of a pulled file event: a file or folder deleted, renamed, given other permissions, purged from the provider or no longer published; the rows change first, the box folder after.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "box/cleanversions.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/crashpoint.h"
#include "core/datapaths.h"
#include "core/dates.h"
#include "core/files.h"
#include "core/heldfolder.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "core/wait.h"
#include "crypto/kelvox.h"
#include "protocol/proto.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/writemark.h"
#include "sync/local/boxpath.h"
#include "sync/local/perms.h"
#include "sync/pull/filepurge.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/placement.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/pulledevent.h"
#include "sync/pull/pullmoves.h"
#include "sync/pull/setaside.h"
#include "sync/pull/renametargets.h"

using namespace pulledevent;

namespace {

constexpr int64_t TEXT_BLOCKED = 186;
constexpr int64_t TEXT_RENAME_IN_WAY = 472;
constexpr int64_t PLACING_WAIT_MS = 100;

std::set<int64_t> trashRowsBelow(int64_t boxId, const std::string& path);
std::vector<std::pair<int64_t, std::string>> trashRowsBelow(int64_t boxId, const std::string& path,
                                                            const std::set<int64_t>* except);

std::string placingPath() {
  std::lock_guard<std::mutex> lock(appState.textMutex);
  return appState.placingPath;
}

// The download thread places `path` of the box, or something below it.
bool placingAtOrBelow(const std::string& prefix) {
  std::string p = placingPath();
  return p == prefix || (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 && p[prefix.size()] == '/');
}

std::string blockedText(const std::string& path) { return appTextFmt(TEXT_BLOCKED, {{"FILE", path}}); }

// ------------------------------------------------------------- file events

ProviderOrder orderOf(const Event& e) { return {e.microTime, e.nodeId, e.id}; }

// Whether a rename of the event's file that comes after `since` and before
// the event in the provider's order was made here.
bool renameMadeBetween(const Event& e, const ProviderOrder& since) {
  const bool made = sqlQuery("select 1 from events where subjectId = ?2 and type = " + numText(EVENT_RENAMED) +
                                 " and (microTime, nodeId, serverId) > (?3, ?4, ?5) and (microTime, nodeId, serverId) < "
                                 "(?6, ?7, ?8) and +boxId = ?1 and +serverId > 0 limit 1",
                             {e.boxId, e.subjectId, since.microTime, since.node, since.id, e.microTime, e.nodeId, e.id},
                             1, 1) == 0;
  (void)sqlFinish();
  return made;
}

// The event is kept in the box's history and changes nothing else.
int64_t historyOnly(Event& e) {
  VLOG(LL_VERB, "A later change of the file was made already: event " + numText(e.nodeId) + "/" + numText(e.id) +
                    " goes into the history only");
  (void)storeEvent(e);
  return PULL_APPLIED;
}

// Where the subject file of a file event stands on disk.
struct FileSpot {
  std::string full;  // its path ("" when the row's path is not usable)
  bool folder = false;
  bool present = false;  // there, and of the row's kind (folder or file)
  bool leadsOut = false;  // its path leads out of the box's folder (a link on the way)
};

// The subject file's row, unless the event's own look-up read it already.
bool readFileRow(Event& e) {
  if (e.rowRead) return true;
  if (sqlQuery("select b.name, f.name, f.perms, f.state from boxes b, files f where b.id = f.boxId and f.id = ? and "
               "b.id = ?",
               {e.subjectId, e.boxId}, 1, 1) != 0) {
    (void)sqlFinish();
    VLOG(LL_VERB, "Failed to get filename for file id");
    (void)holdRecord(rowHold("its file has no row here yet", e.boxName, "files", e.subjectNodeId, e.subjectNumber));
    return false;
  }
  e.rowBoxName = sqlText(0);
  e.rowName = sqlText(1);
  e.rowPerms = sqlInt64(2);
  e.fileState = sqlInt64(3);
  (void)sqlFinish();
  return true;
}

FileSpot lookAtFile(const Event& e) {
  FileSpot spot;
  spot.folder = (e.rowPerms & FILE_PERM_FOLDER) != 0;
  struct stat st {};  // the check's own look at the entry: st_mode 0 when it is not there
  // Most events of a first pull are about files never placed here: one look
  // finds nothing there, and only what is there gets the full check.
  bool usable = !e.rowName.empty() && (boxEntryAbsent(e.rowBoxName, e.rowName, &spot.full) ||
                                       boxLocalPath(e.rowBoxName, e.rowName, &spot.full, &st));
  spot.leadsOut = !e.rowName.empty() && !usable;
  bool exists = usable && st.st_mode != 0;
  spot.present = exists && (spot.folder ? S_ISDIR(st.st_mode) : !S_ISDIR(st.st_mode));
  int64_t size = !exists ? -1 : S_ISDIR(st.st_mode) ? -2 : static_cast<int64_t>(st.st_size);
  VLOG(LL_VERB, "size of:" + spot.full + " is:" + numText(size) + " fperms are: " + hexText(e.rowPerms) +
                    " present:" + (spot.present ? "1" : "0"));
  return spot;
}

// Waits while the download thread places this file or one below this
// folder, with no transaction of the pull open. false when the program is
// ending meanwhile, or when the record's step must be undone to wait.
bool waitForPlacement(const Event& e) {
  const std::string placing = e.rowBoxName + (e.rowName.empty() ? "" : "/" + e.rowName);
  if (!placingAtOrBelow(placing)) return true;
  return pauseOutsideTransaction([placing] {
    while (placingAtOrBelow(placing)) {
      VLOG(LL_VERB, "Waiting for download thread to ge done with " + placingPath());
      if (!waitSleepMs(PLACING_WAIT_MS)) return false;  // quitting: the next run pulls it again
    }
    return true;
  });
}

// Whether the folder holding `full` lets this process add or remove entries
// in it: asked with the rights the process acts with, as a write there is
// (a process that gave up root's right to write anywhere is refused).
bool parentWritable(const std::string& full) {
  const size_t slash = full.rfind('/');
  return slash == std::string::npos ||
         ::faccessat(AT_FDCWD, full.substr(0, slash).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// Whether the folder `full` holds something and refuses to let it go (read-only here).
bool refusesItsEntries(const std::string& full) {
  if (::faccessat(AT_FDCWD, full.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return false;
  std::error_code ignored;
  return !std::filesystem::is_empty(full, ignored) || ignored;
}

// Whether another live entry of the box than `fileRowId` has the path `name`.
bool boxEntryHolds(int64_t boxId, const std::string& name, int64_t fileRowId) {
  const bool held = sqlQuery("select 1 from files where boxId = ? and name = ? and id != ? and 0 = perms & " +
                                 numText(FILE_PERM_DELETED),
                             {boxId, name, fileRowId}, 1, 1) == 0;
  (void)sqlFinish();
  return held;
}

// After a pulled deletion of the folder `folder` took its content from the
// disk: a file or folder of the box still live below it whose own deletion
// or rename out was given up here (that change never comes) went to the trash
// with its folder for good, and its row goes to the trash too. A file whose own
// change may still come (ahead of this one on the deleting member's
// computer, late here) keeps its live row: a rename out that comes later
// has the download put it back where it goes (see putBackBelow). What lies
// here in a folder given up that way went with it as well: the box has it
// in that folder at the given-up rename's target, where nothing is placed
// any more, so no change of its own can bring it back here.
void trashGivenUpFilesBelow(int64_t boxId, const std::string& boxName, const std::string& folder) {
  struct Row {
    int64_t id;
    std::string name, subject;
    bool folder;
  };
  std::vector<Row> rows;
  if (sqlQuery("select id, name, 'f|' || nodeId || '|' || serverId, perms & " + numText(FILE_PERM_FOLDER) +
                   " from files where boxId = ?1 and "
               "substr(name, 1, length(?2) + 1) = ?2 || '/' and serverId > 0 and ((objectName != '' and perms & " +
                   numText(FILE_PERM_MASK_LIVE) + " = 0) or perms & " + numText(FILE_PERM_MASK_LIVE) + " = " +
                   numText(FILE_PERM_FOLDER) + ")",
               {boxId, folder}, 0, 1) == 0)
    while (sqlNext()) rows.push_back({sqlInt64(0), sqlText(1), sqlText(2), sqlInt64(3) != 0});
  (void)sqlFinish();
  // Folders before what lies in them.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.name.size() < b.name.size(); });
  const std::string prefix = numText(boxId) + "|events|";
  std::vector<std::string> givenUpFolders;
  for (const Row& r : rows) {
    if (!boxEntryAbsent(boxName, r.name)) continue;
    bool inGivenUp = false;
    for (const std::string& f : givenUpFolders)
      if (r.name.size() > f.size() && r.name.compare(0, f.size(), f) == 0 && r.name[f.size()] == '/') inGivenUp = true;
    bool givenUp = inGivenUp;
    if (!givenUp) {
      givenUp = sqlQuery("select 1 from settings where section = ? and value = ? and substr(key, 1, length(?)) = ?",
                         {REFUSED_SECTION, r.subject, prefix, prefix}, 1, 1) == 0;
      (void)sqlFinish();
    }
    if (!givenUp) continue;
    if (r.folder) givenUpFolders.push_back(r.name);
    if (inGivenUp)
      VLOG(LL_VERB, "The entry " + boxName + "/" + r.name + " went with a folder whose own change was given up here");
    else
      VLOG(LL_VERB, "The entry " + boxName + "/" + r.name + " went with its folder, its own change given up here");
    (void)cleanFileVersions(boxId, r.id, "", 1);
    (void)sqlExec("update files set perms = perms | " + numText(FILE_PERM_DELETED) + " where id = ?", {r.id});
    (void)sqlExec("delete from versions where serverId = 0 and fileId = ?", {r.id});
    // A folder whose rename out was given up: the box has it at that
    // rename's target, where what comes into it can never be placed now.
    if (r.folder) giveUpTargetsOf(boxId, r.id);
    forgetTargetsOf(boxId, r.id);
  }
}

// The live files at `path` and below it that went to the trash with a
// folder deleted before their rename out came, now renamed to `path`:
// their rows name no placed object from then on, so that the download puts
// them back where they go.
void putBackBelow(int64_t boxId, const std::string& boxName, const std::string& path) {
  std::vector<std::pair<int64_t, std::string>> rows;
  if (sqlQuery("select id, name from files where boxId = ?1 and (name = ?2 or substr(name, 1, length(?2) + 1) = ?2 || "
               "'/') and serverId > 0 and objectName != '' and perms & " + numText(FILE_PERM_MASK_LIVE) + " = 0",
               {boxId, path}, 0, 1) == 0)
    while (sqlNext()) rows.emplace_back(sqlInt64(0), sqlText(1));
  (void)sqlFinish();
  for (const auto& [id, name] : rows) {
    if (!boxEntryAbsent(boxName, name)) continue;
    VLOG(LL_VERB, "The file " + boxName + "/" + name + " went with a folder before its rename out came: put back");
    (void)sqlExec("update files set objectName = '' where id = ?", {id});
  }
}

// The folders that remakeRenamedFolders makes for a rename of the live
// folder `from` to `to` and are not on disk now: the live folder rows at
// `from` and below it under their new path, and those at `to` and below it.
std::vector<std::string> foldersToRemake(int64_t boxId, const std::string& boxName, const std::string& from,
                                         const std::string& to) {
  std::vector<std::string> names;
  for (const bool atTo : {false, true}) {
    const std::string& at = atTo ? to : from;
    if (sqlQuery("select name from files where boxId = ?1 and (name = ?2 or substr(name, 1, length(?2) + 1) = ?2 || "
                 "'/') and perms & " + numText(FILE_PERM_MASK_LIVE) + " = " + numText(FILE_PERM_FOLDER),
                 {boxId, at}, 0, 1) == 0)
      while (sqlNext()) {
        const std::string name = sqlText(0);
        // Below `to` lie the moving folder's own rows when it went to the
        // trash below the name it now takes: they are counted under their
        // new path already.
        if (atTo && (name == from || name.compare(0, from.size() + 1, from + "/") == 0)) continue;
        names.push_back(to + name.substr(at.size()));
      }
    (void)sqlFinish();
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string> absent;
  for (const std::string& name : names) {
    std::string full;
    struct stat there {};
    if (boxLocalPath(boxName, name, &full, &there) && there.st_mode == 0) absent.push_back(name);
  }
  return absent;
}

// The folder on disk that would refuse to hold the first of `names` (sorted,
// those above first) to be made in it; "" when each can be made.
std::string folderRefusing(const std::string& boxName, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const size_t slash = name.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : name.substr(0, slash);
    if (std::binary_search(names.begin(), names.end(), parent)) continue;
    std::string full;
    if (!boxLocalPath(boxName, name, &full)) continue;
    if (!parentWritable(full)) return parent.empty() ? boxName : boxName + "/" + parent;
  }
  return "";
}

// Makes the folders of the live folder rows at `to` and below it, the rows
// of a folder that went to the trash with a folder above it before its
// rename out came: the rename puts them back where they go now. The files
// below them the download puts back (see putBackBelow).
void remakeRenamedFolders(int64_t boxId, const std::string& boxName, const std::string& to) {
  std::vector<std::string> names;
  if (sqlQuery("select name from files where boxId = ?1 and (name = ?2 or substr(name, 1, length(?2) + 1) = ?2 || "
               "'/') and perms & " + numText(FILE_PERM_MASK_LIVE) + " = " + numText(FILE_PERM_FOLDER) +
               " order by name",
               {boxId, to}, 0, 1) == 0)
    while (sqlNext()) names.push_back(sqlText(0));
  (void)sqlFinish();
  const std::string root = getSetting("boxRoot") + boxName;
  for (const std::string& name : names) {
    UniqueFd made;
    if (const int err = holdFolder(root, name, true, &made); err != 0)
      VLOG(LL_WARN, "Cannot make the folder " + boxName + "/" + name + " again: " + std::strerror(err));
  }
}

// Two live rows of one name (kept apart): the file there is this row's only
// when it was fetched and holds one of its versions; the other's stays where
// it is, whatever a rename or deletion of this one.
bool ownsEntryThere(const Event& e, const FileSpot& spot) {
  if (spot.folder || !boxEntryHolds(e.boxId, e.rowName, e.subjectId)) return true;
  return (e.fileState & FILE_SUBSCRIBED) != 0 && localCopyIsPostedVersion(e.subjectId, spot.full);
}

// The fetched file row `leftRow` left the name `name` (deleted, or renamed
// away): a file kept apart under that name, not fetched because the name was
// the other's here, has it to itself now and is fetched as every new file of
// a box that keeps local copies, or it would never be on this computer.
void fetchKeptApartAt(int64_t boxId, const std::string& boxName, int64_t leftRow, const std::string& name) {
  if (name.empty()) return;
  (void)sqlExec("update files set state = state | ?1 where boxId = ?2 and name = ?3 and id != ?4 and serverId > 0 "
                "and perms & ?5 = 0 and state & ?1 = 0 and exists (select 1 from boxes b where b.id = ?2 and b.state "
                "& ?6 != 0) and (select count(*) from files o where o.boxId = ?2 and o.name = ?3 and o.perms & ?5 = "
                "0 and o.id != ?4) = 1",
                {FILE_SUBSCRIBED, boxId, name, leftRow, FILE_PERM_MASK_LIVE, BOX_LOCAL_COPIES});
  if (sqlChanges() > 0) VLOG(LL_VERB, "The file kept apart as " + boxName + "/" + name + " has its name to itself now");
}
void fetchKeptApart(const Event& e, int64_t leftRow, const std::string& name) {
  if (e.fileState & FILE_SUBSCRIBED) fetchKeptApartAt(e.boxId, e.boxName, leftRow, name);
}

// Takes the entry `path` of the box off the disk as a pulled deletion does,
// after `noteFirst` (when given) wrote it down; PULL_APPLIED when it is gone,
// otherwise what the record gets: the pull stops, it is set aside, or it waits.
int64_t removeAsDeleted(const Event& e, const Json& record, const FileSpot& spot, const std::string& boxName,
                        const std::string& path, bool* kept, const std::function<bool()>& noteFirst,
                        const std::vector<std::string>& leave = {}) {
  const std::string shown = boxName + "/" + path;
  if (spot.folder && (!parentWritable(spot.full) || refusesItsEntries(spot.full))) {
    // Its folder refuses the removal, or it refuses that of what it holds
    // (read-only here, not empty): nothing of what it holds is taken first,
    // the record waits whole. Taken first, what lay deeper would be gone
    // from the disk with its rows still live, and a rename out of the folder
    // that comes before the deletion, late here, would take an empty folder
    // along.
    VLOG(LL_WARN, "Failed to delete file: " + spot.full + ": " + std::strerror(EACCES));
    return holdRecord(diskHold(std::string("it cannot be removed here: ") + std::strerror(EACCES), shown, path));
  }
  if (noteFirst && !noteFirst()) return PULL_ABORT;
  const std::string text = blockedText(spot.full);
  VLOG(LL_VERB, "removing:" + spot.full);
  if (removeSyncedEntry(e.boxId, boxName, path, kept, leave) == 0) {
    const int err = errno;
    switch (recordFaultOf(boxName, err)) {
      case RecordFault::Machine:
        return abortPull("Failed to delete file: " + spot.full + ". Aborting pull", text);
      case RecordFault::Never:
        return setAside(e, record, shown, err);
      case RecordFault::Heals:
        VLOG(LL_WARN, "Failed to delete file: " + spot.full + ": " + std::strerror(err));
        return holdRecord(diskHold(std::string("it cannot be removed here: ") + std::strerror(err), shown, path));
    }
  }
  crashPoint("event.removed");  // gone from disk, the rows not yet
  withdrawAlert(text);
  if (spot.folder) trashGivenUpFilesBelow(e.boxId, boxName, path);
  return PULL_APPLIED;
}

// A row below the folder `folder` that went along with its late rename (see
// noteWentAlong): the path the box names it by, and the folders of it and
// below it to make there once the deletion of that folder took them off the disk.
struct WentAlong {
  int64_t id = 0;
  std::string here, named;
  std::vector<std::string> folders;  // empty when its folder there is not on disk
};

std::vector<WentAlong> wentAlongOf(int64_t boxId, const std::string& boxName, const std::string& folder) {
  std::vector<WentAlong> out;
  for (const auto& [id, named] : wentAlongBelow(boxId, folder)) {
    WentAlong w{id, "", named, {}};
    if (sqlQuery("select name from files where id = ?", {id}, 1, 1) == 0) w.here = sqlText(0);
    (void)sqlFinish();
    // One below another that goes back goes back with it.
    const bool withAnother = std::any_of(out.begin(), out.end(), [&](const WentAlong& o) {
      return w.here.compare(0, o.here.size() + 1, o.here + "/") == 0;
    });
    if (withAnother || w.here == named || !isValidBoxPath(named)) {
      if (withAnother) w.id = -id;
      out.push_back(std::move(w));
      continue;
    }
    const bool taken = sqlQuery("select 1 from files where boxId = ? and name = ? and 0 = perms & " +
                                    numText(FILE_PERM_DELETED),
                                {boxId, named}, 1, 1) == 0;
    (void)sqlFinish();
    if (taken || !boxEntryAbsent(boxName, named)) {
      w.id = -id;
      out.push_back(std::move(w));
      continue;
    }
    const size_t slash = named.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : named.substr(0, slash);
    std::string full;
    struct stat there {};
    const bool parentHere = parent.empty() || (liveFolderRow(boxId, parent) && boxLocalPath(boxName, parent, &full, &there) &&
                                               S_ISDIR(there.st_mode));
    if (parentHere && sqlQuery("select name from files where boxId = ?1 and (name = ?2 or substr(name, 1, length(?2) + "
                               "1) = ?2 || '/') and perms & " + numText(FILE_PERM_MASK_LIVE) + " = " +
                               numText(FILE_PERM_FOLDER) + " order by name",
                               {boxId, w.here}, 0, 1) == 0)
      while (sqlNext()) w.folders.push_back(named + sqlText(0).substr(w.here.size()));
    (void)sqlFinish();
    out.push_back(std::move(w));
  }
  return out;
}

// After the deletion of a folder took it off the disk: the rows below it that
// went along with its late rename go back to the paths the box names them
// by, and where their folder is on disk, are put back there (the download
// places their files).
void putBackWentAlong(int64_t boxId, const std::string& boxName, const std::vector<WentAlong>& rows) {
  const std::string root = getSetting("boxRoot") + boxName;
  for (const WentAlong& w : rows) {
    if (w.id <= 0) continue;
    forgetWentAlong(boxId, w.id);
    if (w.here.empty() || w.here == w.named || !boxEntryAbsent(boxName, w.here)) {
      for (const std::string& name : w.folders) pullFolderDone(boxId, name);
      continue;
    }
    VLOG(LL_VERB, "The entry " + boxName + "/" + w.here + " went along with its folder's rename: back to " + w.named);
    const SqlCondition rest = sqlAfterPrefix(w.here);
    (void)sqlExec("update files set name = ? || " + rest.sql + " where boxId = ? and (id = ? or substr(name, 1, length(?) "
                  "+ 1) = ? || '/') and 0 = perms & " + numText(FILE_PERM_DELETED),
                  {w.named, rest.args[0], boxId, w.id, w.here, w.here});
    for (const std::string& name : w.folders) {
      UniqueFd made;
      if (const int err = holdFolder(root, name, true, &made); err != 0)
        VLOG(LL_WARN, "Cannot make the folder " + boxName + "/" + name + " again: " + std::strerror(err));
      pullFolderDone(boxId, name);
    }
    if (!w.folders.empty()) putBackBelow(boxId, boxName, w.named);
  }
  for (const WentAlong& w : rows)
    if (w.id < 0) forgetWentAlong(boxId, -w.id);
}

// A row that went along with a folder's late rename (see noteWentAlong),
// the box naming it by a path that an entry here is about to leave: from
// where it is on disk to that path.
struct BackInPlace {
  int64_t id = 0;
  std::string from, to;
  std::string here;  // its path now, before the step moves it to `from`
};

// The row to put back at `path` once the entry `leaving` has left it: one
// that went along on disk, named `path` by the box, where the folder of that
// path is here and on disk, and no other entry has it. Found before the disk
// changes, so that its move is written down first (see pullMoveNoted).
std::vector<BackInPlace> wentAlongBackAt(int64_t boxId, const std::string& boxName, const std::string& path,
                                         int64_t leaving) {
  std::vector<BackInPlace> plan;
  if (!isValidBoxPath(path)) return plan;
  const auto rows = wentAlongNamedAt(boxId, path);
  if (rows.empty() || otherLiveRowAt(boxId, path, leaving)) return plan;
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
  std::string full;
  struct stat there {};
  if (!parent.empty() && !(liveFolderRow(boxId, parent) && boxLocalPath(boxName, parent, &full, &there) &&
                           S_ISDIR(there.st_mode)))
    return plan;
  for (const auto& [id, here] : rows) {
    const auto below = [](const std::string& a, const std::string& b) { return a.compare(0, b.size() + 1, b + "/") == 0; };
    if (here == path || below(here, path) || below(path, here) || boxEntryAbsent(boxName, here)) continue;
    plan.push_back({id, here, path, here});
    break;  // one entry has the path
  }
  return plan;
}

// The rows below the folder `from` here that went along with an earlier late
// rename, the box naming them by a path below `to` that its rename to `to`
// makes here: where the folder of that path lies in this one on disk and
// nothing has the path, they go there once the folder has moved (from where
// the rename takes them). Found before the disk changes.
std::vector<BackInPlace> wentAlongBackBelow(int64_t boxId, const std::string& boxName, const std::string& from,
                                            const std::string& to) {
  std::vector<BackInPlace> plan;
  const auto below = [](const std::string& a, const std::string& b) { return a.compare(0, b.size() + 1, b + "/") == 0; };
  for (const auto& [id, noted] : wentAlongBelow(boxId, from)) {
    const std::string named = noted;
    if (!below(named, to) || !isValidBoxPath(named)) continue;
    std::string here;
    if (sqlQuery("select name from files where id = ? and boxId = ?", {id, boxId}, 1, 1) == 0) here = sqlText(0);
    (void)sqlFinish();
    if (!below(here, from)) continue;
    const std::string moved = to + here.substr(from.size());
    // The path the box names it by, as it is here before the rename.
    const std::string before = from + named.substr(to.size());
    if (moved == named || here == before || below(here, before) || below(before, here)) continue;
    const std::string parent = before.substr(0, before.rfind('/'));
    std::string full;
    struct stat there {};
    if (parent != from && !(liveFolderRow(boxId, parent) && boxLocalPath(boxName, parent, &full, &there) &&
                            S_ISDIR(there.st_mode)))
      continue;
    if (otherLiveRowAt(boxId, before, 0) || !boxEntryAbsent(boxName, before) || boxEntryAbsent(boxName, here)) continue;
    if (std::any_of(plan.begin(), plan.end(), [&](const BackInPlace& b) {
          return b.to == named || below(b.to, named) || below(named, b.to) || below(b.from, moved) || below(moved, b.from);
        }))
      continue;
    plan.push_back({id, moved, named, here});
  }
  return plan;
}

// After the entry left the path: each row of `plan` goes there on disk, the
// rows below it following, where nothing has the path now.
void putWentAlongBack(int64_t boxId, const std::string& boxName, const std::vector<BackInPlace>& plan) {
  for (const BackInPlace& b : plan) putWentAlongAt(boxId, boxName, b.id, b.from, b.to, "left free now");
}

// Whether another live entry of the box than `fileRowId` has the path `name`
// here and came from a record after `order` in the provider's order: the box
// gave it that name only after the entry that a rename at `order` took there
// had left it again.
bool laterEntryHolds(int64_t boxId, const std::string& name, int64_t fileRowId, const ProviderOrder& order) {
  const bool later = sqlQuery("select 1 from files where boxId = ? and name = ? and id != ? and 0 = perms & " +
                                  numText(FILE_PERM_DELETED) + " and serverId > 0 and (microTime, nodeId, serverId) > "
                                  "(?, ?, ?)",
                              {boxId, name, fileRowId, order.microTime, order.node, order.id}, 1, 1) == 0;
  (void)sqlFinish();
  return later;
}

// The rename of a live folder with nothing on disk here that went into the
// history only because an entry made after it has its name here (see
// renamedEvent), when it is the last rename of the row before its deletion at
// `order`: its target as the box names it, and its place in the provider's
// order. Found again from the history, as an earlier run of the program may
// have kept that rename there.
SupersededRename renameLeftAgain(const Event& e, const ProviderOrder& order) {
  SupersededRename found;
  std::string to;
  ProviderOrder at;
  if (sqlQuery("select microTime, nodeId, serverId, detail2 from events where subjectId = ?1 and type = " +
                   numText(EVENT_RENAMED) + " and boxId = ?2 and serverId > 0 and (microTime, nodeId, serverId) < (?3, "
                   "?4, ?5) order by microTime desc, nodeId desc, serverId desc limit 1",
               {e.subjectId, e.boxId, order.microTime, order.node, order.id}, 1, 1) == 0) {
    at = ProviderOrder{sqlInt64(0), sqlInt64(1), sqlInt64(2)};
    to = sqlText(3);
  }
  (void)sqlFinish();
  if (to.empty() || !isValidBoxPath(to)) return found;
  const std::string here = pathHere(e.boxId, to, at);
  if (here == e.rowName || !laterEntryHolds(e.boxId, here, e.subjectId, at)) return found;
  found.to = to;
  found.order = at;
  return found;
}

// The live rows below the folder `folder` (its path here) that a rename
// after the deletion at `order` in the provider's order took there, to the
// very path it named: the members deleted everything that lay in the folder
// with it, so the entry was not in it then, and the rename took it into
// another folder of that name made since, whose record comes later here.
// The deletion leaves them where they are. (A row that lies there only
// because its own rename out was not made here is not one of them.)
std::vector<std::string> cameAfterDeletion(int64_t boxId, const std::string& folder, const ProviderOrder& order) {
  std::vector<std::string> names;
  if (folder.empty()) return names;
  if (sqlQuery("select f.name from files f where f.boxId = ?1 and substr(f.name, 1, length(?2) + 1) = ?2 || '/' and "
               "f.perms & " + numText(FILE_PERM_DELETED) + " = 0 and f.serverId > 0 and exists (select 1 from events "
               "r where r.subjectId = f.id and r.type = " + numText(EVENT_RENAMED) + " and +r.boxId = ?1 and "
               "+r.serverId > 0 and r.detail2 = f.name and (r.microTime, r.nodeId, r.serverId) > (?3, ?4, ?5))",
               {boxId, folder, order.microTime, order.node, order.id}, 0, 1) == 0)
    while (sqlNext()) names.push_back(sqlText(0));
  (void)sqlFinish();
  for (const std::string& name : names)
    VLOG(LL_VERB, "The entry " + name + " came into " + folder + " after its deletion: it stays");
  return names;
}

// The folders above `path` that a pulled deletion left on disk only for what
// still lay in them, the entry at `path` among them (their rows are in the
// trash, and no live row has their path): that entry left them by a rename
// or a deletion made before theirs, so it was out of them when they were
// deleted, and once it has left them here and nothing else lies in them they
// go as their deletion would have taken them. So too when a record made
// before their deletion but come after it made them again for what it put
// below them.
void removeFoldersLeftEmpty(int64_t boxId, const std::string& boxName, const std::string& path) {
  std::string folder = path;
  for (size_t slash = folder.rfind('/'); slash != std::string::npos; slash = folder.rfind('/')) {
    folder.resize(slash);
    bool live = false, trashed = false;
    if (sqlQuery("select perms from files where boxId = ? and name = ?", {boxId, folder}, 0, 1) == 0)
      while (sqlNext()) {
        const int64_t perms = sqlInt64(0);
        if (!(perms & FILE_PERM_DELETED))
          live = true;
        else if (perms & FILE_PERM_FOLDER)
          trashed = true;
      }
    (void)sqlFinish();
    std::string full;
    if (live || !trashed || !boxLocalPath(boxName, folder, &full) || ::rmdir(full.c_str()) != 0) return;
    VLOG(LL_INFO, "Removed the folder " + boxName + "/" + folder + ", deleted and kept for what has left it since");
  }
}

int64_t deletedEvent(Event& e, const Json& record, const FileSpot& spot) {
  const std::string& fileName = e.rowName;
  if (fileName.empty()) {
    VLOG(LL_WARN, "Refusing to delete top vantoro folder. Event ignored");
    return leaveOut(e, record, "deletion of the top folder");
  }
  const bool zap = (e.fileState & FILE_ZAP_REQUEST) != 0;
  // The disk first: a removal that fails leaves the row live with the file
  // where it is (no pass here takes it for a new file and gives it back to
  // every member), and the record waits. The rows follow in the same
  // transaction, which the folder threads see only as a whole.
  bool kept = false;
  // A row in the trash has nothing on disk: what has its name there is another entry's.
  const bool present = spot.present && !(e.rowPerms & FILE_PERM_DELETED) && ownsEntryThere(e, spot);
  // What went along with the folder's late rename goes back where the box
  // has it: the folders made there are written down before the disk changes.
  // So too when the folder is off the disk already (a kill after it went).
  std::vector<WentAlong> wentAlong;
  if (spot.folder && !zap && !(e.rowPerms & FILE_PERM_DELETED)) {
    wentAlong = wentAlongOf(e.boxId, e.rowBoxName, fileName);
    std::vector<std::string> folders;
    for (const WentAlong& w : wentAlong)
      if (w.id > 0) folders.insert(folders.end(), w.folders.begin(), w.folders.end());
    if (!folders.empty() && !pullFoldersNoted(e.boxId, e.rowBoxName, folders)) return PULL_ABORT;
  }
  // A row that went along with a folder's late rename goes to the path the
  // box names it by once this entry has left that path.
  std::vector<BackInPlace> back;
  if (!zap && !(e.rowPerms & FILE_PERM_DELETED)) {
    back = wentAlongBackAt(e.boxId, e.rowBoxName, fileName, e.subjectId);
    for (const BackInPlace& b : back)
      if (!pullMoveNoted(e.boxId, e.rowBoxName, b.id, b.here, b.to)) return PULL_ABORT;
  }
  if (present && !zap) {
    const std::vector<std::string> leave =
        spot.folder ? cameAfterDeletion(e.boxId, fileName, orderOf(e)) : std::vector<std::string>();
    if (const int64_t removed = removeAsDeleted(e, record, spot, e.rowBoxName, fileName, &kept, {}, leave);
        removed != PULL_APPLIED)
      return removed;
  }
  putBackWentAlong(e.boxId, e.rowBoxName, wentAlong);
  // A folder above it deleted before this record came, and kept on disk for
  // the entry alone, goes with it (also when a kill came after the entry went).
  if (!zap && !(e.rowPerms & FILE_PERM_DELETED)) removeFoldersLeftEmpty(e.boxId, e.rowBoxName, fileName);
  // The local copy went to the trash above: only the versions' marks and objects go here.
  (void)cleanFileVersions(e.boxId, e.subjectId, "", 1);
  if (!(e.rowPerms & FILE_PERM_DELETED)) {
    (void)sqlExec("update files set perms = perms | " + numText(FILE_PERM_DELETED) + " where id = ?", {e.subjectId});
    if (!spot.folder) fetchKeptApart(e, e.subjectId, fileName);
  }
  (void)sqlExec("delete from versions where serverId = 0 and fileId = ?", {e.subjectId});
  (void)storeEvent(e);
  forgetTargetsOf(e.boxId, e.subjectId);
  // A rename of the file this deletion took the place of: the deleted row
  // takes the name that rename gave the file, as every member's does, where
  // that name lies here (a later rename of a folder on its way, made here
  // first, took the folder elsewhere).
  // What lay in a folder named after that rename, before this deletion, lay
  // in another folder of the old name: the rename's own order bounds the rows
  // that go with it.
  SupersededRename superseded =
      takeSupersededTarget("f|" + numText(e.subjectNodeId) + "|" + numText(e.subjectNumber));
  // A rename of the file after that one was made here (it came after the
  // deletion was held, and its file with it): the row has the later name
  // the box gave the file already.
  if (superseded.order && renameMadeBetween(e, *superseded.order)) superseded = {};
  // A folder that left the name a rename gave it before a later entry took
  // that name here, and had nothing on disk to move: that rename went into
  // the history only, and the row takes its name now.
  if (superseded.to.empty() && spot.folder && !spot.present && !(e.rowPerms & FILE_PERM_DELETED))
    superseded = renameLeftAgain(e, orderOf(e));
  // The name is the one that rename gave: a folder on its way renamed after
  // it, before this deletion or after it, took the file along.
  // Without one, the row keeps its name but where a rename of a folder on its
  // way that comes after the deletion was made here first and left the file
  // behind (the folder it lay in, deleted before that rename, was still here):
  // that rename took the row along for every member, in the trash already.
  // A rename of a live folder the row lies in here moved the row along when
  // it was made, or the row came after it and went where it had taken the
  // folder: the row's path has it already.
  // Nor where the folder it lies in here came from a record after the
  // deletion: the row's record came after those renames were made here and
  // went where they had taken its folder, so its name is the one they give.
  const ProviderOrder namedAt = superseded.order ? *superseded.order : orderOf(e);
  const size_t slash = fileName.rfind('/');
  const bool namedSince = slash != std::string::npos && madeAfter(e.boxId, fileName.substr(0, slash), orderOf(e));
  std::string named = !superseded.to.empty() ? pathHere(e.boxId, superseded.to, namedAt)
                      : namedSince           ? fileName
                      : (e.rowPerms & FILE_PERM_DELETED)
                          ? pathAfterLaterRenames(e.boxId, fileName, orderOf(e))
                          : rowPathAfterLaterRenames(e.boxId, fileName, orderOf(e));
  // That name lies here below a folder of this one whose own rename out of
  // it was not made here (a target kept for it): for every member that
  // folder had left it before, so the row cannot lie inside what it holds,
  // and it takes the name the rename gave.
  if (!superseded.to.empty() && named.compare(0, fileName.size() + 1, fileName + "/") == 0)
    named = pathAfterLaterRenames(e.boxId, superseded.to, namedAt);
  // It stayed live below a folder whose deletion came first and named its row
  // after a rename that never moved anything here: it lay in that folder
  // when the rename came, and goes to the trash below the name it gave.
  if (superseded.to.empty() && !namedSince && named == fileName)
    if (std::string left = trashNameLeftBehind(e.boxId, e.subjectId, fileName); !left.empty()) named = left;
  nameDeletedRow(e.boxId, e.subjectId, named, superseded.order);
  putWentAlongBack(e.boxId, e.rowBoxName, back);
  aevPush(AEV_DELETED, aevNewFileInfo(e.boxId, e.rowBoxName, fileName, e.rowPerms), "");
  if (kept) noticeKeptEntries(e.rowBoxName + "/" + fileName);
  return PULL_APPLIED;
}

// The rename waits for the folder it goes into, which is not on disk (its
// record may come late): held, and tried again once the folder is there.
// Nothing changes meanwhile: the rows keep the name the file has on disk.
int64_t waitForFolder(const Event& e, const std::string& diskFrom, const std::string& folder) {
  HoldNote note = diskHold(appText(TEXT_FOLDER_NOT_THERE), e.boxName + "/" + diskFrom, diskFrom);
  note.waitFolder = folder;
  VLOG(LL_VERB, "Renaming to " + e.detail2 + " waits for its folder");
  return holdRecord(note);
}

// Moves the renamed entry on disk from `diskFrom` (the path the file has
// here) to `to` (the path it gets here). PULL_APPLIED when the rows may follow.
int64_t moveRenamedEntry(Event& e, const Json& record, const std::string& diskFrom, const std::string& to) {
  std::string source, target;
  if (!boxLocalPath(e.boxName, diskFrom, &source) || !boxLocalPath(e.boxName, to, &target))
    return leaveOut(e, record, "a path that leads out of the box");
  const size_t slash = to.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : to.substr(0, slash);
  if (folderMissing(e.boxName, folder)) return waitForFolder(e, diskFrom, folder);
  // Written down before the disk changes, so that a kill before the rows
  // follow is finished at the next start before any folder pass.
  const ProviderOrder order = orderOf(e);
  if (!pullMoveNoted(e.boxId, e.boxName, e.subjectId, diskFrom, to, &order)) return PULL_ABORT;
  VLOG(LL_VERB, "renaming src:" + source + " to dest:" + target);
  const std::string text = blockedText(source);
  std::string from = diskFrom;
  struct stat taken {};
  if (lstat(target.c_str(), &taken) == 0) {
    // Another file of the box still has the name: its own rename or deletion
    // comes before this one and has not come yet. The rename waits for it,
    // and once given up at the bound (that change may itself wait behind
    // this rename), it is tried again when a change frees the name.
    if (boxEntryHolds(e.boxId, to, e.subjectId)) {
      HoldNote note = diskHold("another entry of the box still has the name \"" + to + "\"",
                               e.boxName + "/" + diskFrom, diskFrom);
      note.nameHeld = true;
      return holdRecord(note);
    }
    // A local entry holds the new name: it keeps its bytes under a
    // conflict name, or this event would come back first on every pull
    // and nothing after it would ever be applied.
    const std::string moved = setAsideLocal(e.boxName, to, TEXT_RENAME_IN_WAY);
    // Renaming "a/b" to "a" takes the source along with "a".
    if (!moved.empty() && diskFrom.compare(0, to.size() + 1, to + "/") == 0) {
      from = moved + diskFrom.substr(to.size());
      if (!boxLocalPath(e.boxName, from, &source)) return leaveOut(e, record, "a path that leads out of the box");
    }
  }
  if (const int err = moveInBox(e.boxName, from, to); err != 0) {
    if (err == ELOOP) return leaveOut(e, record, "a path that leads out of the box");
    switch (recordFaultOf(e.boxName, err)) {
      case RecordFault::Machine:
        return abortPull("Failed to move file from: " + source + " to:" + target + ". Aborting pull", text);
      case RecordFault::Never:
        return setAside(e, record, e.boxName + "/" + to, err);
      case RecordFault::Heals:
        // A name still held (nothing could be moved aside), a folder that
        // refuses, a file where a folder of the new path should be: the user
        // or a later record can mend it, and the rename is made then.
        VLOG(LL_WARN, "Failed to move file from: " + source + " to:" + target + ": " + std::strerror(err));
        return holdRecord(diskHold(std::string("it cannot be renamed to \"") + to + "\" here: " + std::strerror(err),
                                   e.boxName + "/" + diskFrom, diskFrom));
    }
  }
  removeFoldersLeftEmpty(e.boxId, e.boxName, from);
  crashPoint("event.moved");  // on disk, the rows not yet
  withdrawAlert(text);
  return PULL_APPLIED;
}

// Whether a deletion of the row `id` itself was made here.
bool ownDeletionStored(int64_t boxId, int64_t id) {
  const bool stored = sqlQuery("select 1 from events where subjectId = ? and boxId = ? and type = " +
                                   numText(EVENT_DELETED),
                               {id, boxId}, 1, 1) == 0;
  (void)sqlFinish();
  return stored;
}

// Whether the folder that `to` lies in is not on disk because a folder on its
// way was deleted after this rename (that deletion came first here): the
// entry went into it and was deleted with it. The folder it went into may
// have been renamed here since, before that deletion: the rename named it by
// the path it had then.
bool goneWithFolderDeletedAfter(const Event& e, const std::string& to) {
  const size_t slash = to.rfind('/');
  if (slash == std::string::npos || !folderMissing(e.boxName, to.substr(0, slash))) return false;
  const ProviderOrder order = orderOf(e);
  const size_t namedSlash = e.detail2.rfind('/');
  const std::string named = namedSlash == std::string::npos ? "" : e.detail2.substr(0, namedSlash);
  for (size_t cut = slash; cut != std::string::npos && cut > 0; cut = to.rfind('/', cut - 1))
    if (trashedFolderHeldPathAt(e.boxId, to.substr(0, cut), order, cut == slash ? named : "", true)) return true;
  return false;
}

// Removes the renamed entry `from` from disk as the deletion of the folder it
// went into would have removed it there. PULL_APPLIED when the rows may follow.
int64_t removeWithDeletedFolder(Event& e, const Json& record, const FileSpot& spot, const std::string& from,
                                const std::string& to) {
  const std::string shown = e.boxName + "/" + from;
  bool kept = false;
  // Written down before the disk changes, so that a kill before the rows
  // follow is finished at the next start before any folder pass.
  const auto noteFirst = [&] {
    if (!pullRemovalNoted(e.boxId, e.boxName, e.subjectId, from, to)) return false;
    VLOG(LL_VERB, "The folder of " + to + " was deleted after the rename, that deletion first: " + from + " went with it");
    return true;
  };
  if (const int64_t removed = removeAsDeleted(e, record, spot, e.boxName, from, &kept, noteFirst); removed != PULL_APPLIED)
    return removed;
  if (kept) noticeKeptEntries(shown);
  return PULL_APPLIED;
}

// Whether another folder row (live or in the trash) has the path the rename
// `e` says it leaves by a rename of its own that comes after `e` and was made
// here first: what lies below that path here went there with that folder, and
// is not the renamed folder's.
bool pathTakenByLaterRename(const Event& e) {
  const bool taken = sqlQuery("select 1 from events r join files f on f.id = r.subjectId where r.boxId = ?1 and r.type = " +
                                  numText(EVENT_RENAMED) + " and r.serverId > 0 and r.detail2 = ?2 and f.boxId = ?1 and "
                                  "f.name = ?2 and f.id != ?3 and f.perms & " + numText(FILE_PERM_FOLDER) + " != 0 and "
                                  "(r.microTime, r.nodeId, r.serverId) > (?4, ?5, ?6) limit 1",
                              {e.boxId, e.detail1, e.subjectId, e.microTime, e.nodeId, e.id}, 1, 1) == 0;
  (void)sqlFinish();
  if (taken)
    VLOG(LL_VERB, "Another folder took the name " + e.boxName + "/" + e.detail1 + " by a later rename: what lies below it stays");
  return taken;
}

// The folder renamed by `e` is at `here` (another path than the one the
// record says it leaves: that path is not the folder's here): every member
// renamed the rows in the trash below the path the record names, deleted
// before this rename, with it, and they go where the folder goes here, `to`.
void deletedRowsLeftBehind(const Event& e, const std::string& here, const std::string& to) {
  if (e.detail1.empty() || e.detail1 == here || !isValidBoxPath(e.detail1) || !isValidBoxPath(to) ||
      pathTakenByLaterRename(e))
    return;
  const SqlCondition left = sqlAfterPrefix(e.detail1);
  (void)sqlExec("update files set name = ? || " + left.sql + " where boxId = ? and perms & " +
                    numText(FILE_PERM_DELETED) + " != 0 and substr(name, 1, length(?) + 1) = ? || '/' and "
                    "exists (select 1 from events d where d.subjectId = files.id and d.type = " +
                    numText(EVENT_DELETED) + " and d.serverId > 0 and (d.microTime, d.nodeId, d.serverId) < (?, ?, ?))",
                {to, left.args[0], e.boxId, e.detail1, e.detail1, e.microTime, e.nodeId, e.id});
  if (sqlChanges() > 0)
    VLOG(LL_VERB, "The rows in the trash below " + e.detail1 + " went with its rename: below " + to + " here");
  // So did those whose records came before this rename and whose deletion
  // after it: they lay in the folder, live, when it was renamed, went along
  // with it and were deleted there, as the live ones go (see
  // liveRowsLeftBehind). Here their deletion came first and named them by the
  // path their records gave. Not when a live folder has that path here (made
  // before this rename: they lay in it), nor one that a rename after this one
  // took below the path, its own or that of a folder it lies in: that rename
  // put it in a folder that had the path then, made since.
  if (liveFolderRow(e.boxId, e.detail1) && !madeAfter(e.boxId, e.detail1, orderOf(e))) return;
  (void)sqlExec("update files set name = ?6 || substr(name, length(?2) + 1) where boxId = ?1 and perms & " +
                    numText(FILE_PERM_DELETED) + " != 0 and serverId > 0 and substr(name, 1, length(?2) + 1) = ?2 || '/' "
                    "and (microTime, nodeId, serverId) < (?3, ?4, ?5) and exists (select 1 from events d where "
                    "d.subjectId = files.id and d.type = " + numText(EVENT_DELETED) + " and d.serverId > 0 and (d.microTime, "
                    "d.nodeId, d.serverId) > (?3, ?4, ?5)) and "
                    "not exists (select 1 from files g join events r on r.subjectId = g.id where g.boxId = ?1 and "
                    "(g.id = files.id or substr(files.name, 1, length(g.name) + 1) = g.name || '/') and "
                    "substr(g.name, 1, length(?2) + 1) = ?2 || '/' and r.type = " + numText(EVENT_RENAMED) +
                    " and +r.boxId = ?1 and +r.serverId > 0 and r.detail2 = g.name and (r.microTime, r.nodeId, "
                    "r.serverId) > (?3, ?4, ?5))",
                {e.boxId, e.detail1, e.microTime, e.nodeId, e.id, to});
  if (sqlChanges() > 0)
    VLOG(LL_VERB, "The rows in the trash below " + e.detail1 + " made before its rename went with it: below " + to +
                      " here");
}

// The live rows below the folder's path `from` here that went to the trash
// with another folder of that path before their own deletion came (see
// takeLiveRowsAlong), that folder having taken the path only by a rename
// after this one: they lie in it, not in this folder, and keep the paths
// they have when this one goes to `to`. Only those whose own deletion waits
// here, and none on disk where this folder goes.
LaterRows liveRowsOfFolderNamedLater(const Event& e, const std::string& from, const std::string& to) {
  LaterRows rows;
  std::vector<std::string> subjects;
  if (sqlQuery("select f.id, f.name, 'f|' || f.nodeId || '|' || f.serverId from files f where f.boxId = ?1 and "
               "substr(f.name, 1, length(?2) + 1) = ?2 || '/' and 0 = f.perms & " + numText(FILE_PERM_DELETED) +
                   " and f.serverId > 0 and exists (select 1 from "
               "files t join events r on r.subjectId = t.id where t.boxId = ?1 and t.name = ?2 and t.perms & " +
                   numText(FILE_PERM_MASK_LIVE) + " = " + numText(FILE_PERM_MASK_LIVE) + " and r.type = " +
                   numText(EVENT_RENAMED) + " and r.serverId > 0 and r.detail2 = ?2 and (r.microTime, r.nodeId, "
                   "r.serverId) > (?3, ?4, ?5) and (f.microTime, f.nodeId, f.serverId) < (r.microTime, r.nodeId, "
                   "r.serverId))",
               {e.boxId, from, e.microTime, e.nodeId, e.id}, 0, 1) == 0)
    while (sqlNext()) {
      rows.emplace_back(sqlInt64(0), sqlText(1));
      subjects.push_back(sqlText(2));
    }
  (void)sqlFinish();
  LaterRows kept;
  for (size_t i = 0; i < rows.size(); ++i)
    if (heldDeletionAfter(e.boxId, subjects[i], orderOf(e)) &&
        boxEntryAbsent(e.boxName, to + rows[i].second.substr(from.size())))
      kept.push_back(rows[i]);
  return kept;
}

// The same for the live files below the path the record names, when no
// folder has that path here: their records came before this rename and named
// this folder by the path the box gave it (that rename of it not made here
// yet), so they lie in it for every member, and go where it goes here, as
// one whose record comes after the rename does (see pathHere). Not one on
// disk there, nor one whose new path something here has already. The same
// when the folder is at `to` here already (the rename that gave it the path
// it leaves went into the history only), and when a folder has that path here
// that came after this rename in the provider's order: none of those rows was
// made in it.
void liveRowsLeftBehind(const Event& e, const std::string& here, const std::string& to) {
  if (e.detail1.empty() || e.detail1 == here || !isValidBoxPath(e.detail1) || !isValidBoxPath(to) ||
      (liveFolderRow(e.boxId, e.detail1) && !madeAfter(e.boxId, e.detail1, orderOf(e))) ||
      pathTakenByLaterRename(e))
    return;
  std::vector<std::pair<int64_t, std::string>> rows;
  // Not one that a rename after this one took there by its path, its own
  // or that of a folder it lies in below the path: that rename put it in
  // the folder that had the path then, made since.
  if (sqlQuery("select f.id, f.name from files f where f.boxId = ?1 and substr(f.name, 1, length(?2) + 1) = ?2 || '/' "
               "and f.perms & " + numText(FILE_PERM_MASK_LIVE) + " = 0 and f.serverId > 0 and (f.microTime, f.nodeId, "
               "f.serverId) < (?3, ?4, ?5) and not exists (select 1 from files g join events r on r.subjectId = g.id "
               "where g.boxId = ?1 and (g.id = f.id or substr(f.name, 1, length(g.name) + 1) = g.name || '/') and "
               "substr(g.name, 1, length(?2) + 1) = ?2 || '/' and g.perms & " + numText(FILE_PERM_DELETED) + " = 0 and "
               "r.type = " + numText(EVENT_RENAMED) + " and +r.boxId = ?1 and +r.serverId > 0 and r.detail2 = g.name and "
               "(r.microTime, r.nodeId, r.serverId) > (?3, ?4, ?5))",
               {e.boxId, e.detail1, e.microTime, e.nodeId, e.id}, 0, 1) == 0)
    while (sqlNext()) rows.emplace_back(sqlInt64(0), sqlText(1));
  (void)sqlFinish();
  for (const auto& [id, name] : rows) {
    const std::string moved = to + name.substr(e.detail1.size());
    if (!boxEntryAbsent(e.boxName, name) || !boxEntryAbsent(e.boxName, moved) || boxEntryHolds(e.boxId, moved, id))
      continue;
    VLOG(LL_VERB, "The file " + e.boxName + "/" + name + " lies in the folder renamed from " + e.detail1 + ": at " +
                      moved + " here");
    (void)sqlExec("update files set name = ? where id = ?", {moved, id});
  }
}

// Whether a folder row of the box other than `rowId`, live or in the trash, has the path `path`.
bool otherFolderNamed(int64_t boxId, const std::string& path, int64_t rowId) {
  const bool named = sqlQuery("select 1 from files where boxId = ? and name = ? and id != ? and perms & " +
                                  numText(FILE_PERM_FOLDER) + " != 0 limit 1",
                              {boxId, path, rowId}, 1, 1) == 0;
  (void)sqlFinish();
  return named;
}
// The ids of the rows below `path`, live or in the trash.
std::set<int64_t> rowsBelow(int64_t boxId, const std::string& path) {
  std::set<int64_t> ids;
  if (sqlQuery("select id from files where boxId = ?1 and substr(name, 1, length(?2) + 1) = ?2 || '/'", {boxId, path}, 0,
               1) == 0)
    while (sqlNext()) ids.insert(sqlInt64(0));
  (void)sqlFinish();
  return ids;
}
int64_t renamedEvent(Event& e, const Json& record, const FileSpot& spot) {
  const std::string& fileName = e.rowName;
  if (fileName.empty()) return leaveOut(e, record, "rename of the top folder");
  if (spot.leadsOut) return leaveOut(e, record, "a path that leads out of the box");
  // A later rename or the deletion of the file was made here already (the
  // records came out of order): this one is history only.
  if (laterChangeMade(e, {EVENT_RENAMED, EVENT_DELETED})) {
    // Its deletion was made first and no later rename: the deleted row takes
    // the name this rename gave the file, as every member's does.
    if ((e.rowPerms & FILE_PERM_DELETED) && !laterChangeMade(e, {EVENT_RENAMED}))
      nameDeletedRow(e.boxId, e.subjectId, pathHere(e.boxId, e.detail2, orderOf(e)), orderOf(e));
    // A live folder never had the path here: what records made while the
    // box had it there name below that path lies below where it is.
    else if (spot.folder && !(e.rowPerms & FILE_PERM_DELETED)) {
      const ProviderOrder since = orderOf(e);
      noteTargetNotMade(e.boxId, e.subjectId, e.detail2, &since);
      // Nor the path it left: the rows in the trash that the rename took
      // along for every member stayed there, and lie where the folder's
      // later changes made here took it.
      deletedRowsLeftBehind(e, fileName, fileName);
      // So do the live rows below that path whose records came before this
      // rename and that have nothing on disk: they were made in this folder
      // by the name the box gave it then, and a folder that has the path
      // here now came after the rename.
      liveRowsLeftBehind(e, fileName, fileName);
    }
    return historyOnly(e);
  }
  // The file moves from where it is here, whatever path the record says it
  // leaves (a rename that was not made here, one that came late); its new
  // path below a folder that is elsewhere here lies where that folder is.
  const std::string to = pathHere(e.boxId, e.detail2, orderOf(e));
  const auto inside = [&](const std::string& path) { return path.compare(0, fileName.size() + 1, fileName + "/") == 0; };
  // The folder the record names went to the trash after this rename (that
  // deletion came first here), and later renames of it, made before that
  // deletion and put into the history only, gave it the entry's own name
  // here: the new path lies inside the entry only through them. The entry
  // went into that folder and was deleted with it, below the name the folder
  // has in the trash.
  const bool goneInsideItself = inside(to) && !inside(e.detail2) && goneWithFolderDeletedAfter(e, e.detail2);
  if (goneInsideItself)
    VLOG(LL_VERB, "The folder of " + e.detail2 + " went to the trash as the folder of " + to + " after the rename");
  const auto goneWithFolder = [&] { return goneInsideItself || goneWithFolderDeletedAfter(e, to); };
  if (inside(to) && !goneInsideItself) {
    // The new path lies inside the entry here only because a folder on its
    // way is still inside it, its own rename out (made before this one for
    // every member) not made here yet: it waits for that folder to leave.
    if (!inside(e.detail2))
      return holdRecord(diskHold("it cannot be renamed to \"" + e.detail2 + "\" here: a folder on its way is still inside it",
                                 e.boxName + "/" + fileName, fileName));
    // The record names the entry by another path than it has here, and its
    // new path does not lie inside that one: the folder the new path lies in
    // is another, given that name by changes that have not come here yet (a
    // rename of this entry before this one, made there, is not made here).
    // It waits for them as for anything still to come.
    if (!e.detail1.empty() && e.detail1 != fileName && e.detail2 != e.detail1 &&
        e.detail2.compare(0, e.detail1.size() + 1, e.detail1 + "/") != 0)
      return holdRecord(diskHold("it cannot be renamed to \"" + to + "\" here: that path lies inside it here",
                                 e.boxName + "/" + fileName, fileName));
    return leaveOut(e, record, "rename a path inside itself");
  }
  // The record moves the entry out of one folder into another, and it lies
  // here at the new path already: the folder it lies in here is the one it
  // left, which had for every member the path the record names it by (a
  // rename of that folder, made before this one, has not come here), and
  // the new path is another folder's, made by that name since. It waits for
  // the folder it left to come to that path, and then goes where it goes.
  if (to == fileName && !e.detail1.empty() && e.detail1 != fileName && !(e.rowPerms & FILE_PERM_DELETED)) {
    const auto parentOf = [](const std::string& path) {
      const size_t slash = path.rfind('/');
      return slash == std::string::npos ? std::string() : path.substr(0, slash);
    };
    const std::string left = parentOf(e.detail1);
    if (!left.empty() && left != parentOf(e.detail2) && !parentOf(fileName).empty() &&
        !liveFolderRow(e.boxId, left) && liveFolderRow(e.boxId, parentOf(fileName))) {
      VLOG(LL_VERB, "The entry " + e.boxName + "/" + fileName + " lies in the folder it leaves, named " + left +
                        " by a rename still to come");
      return waitForFolder(e, fileName, left);
    }
  }
  // A file of the box where a folder of the new path should be: it waits
  // (a record still to come may move that file away), holding nothing of
  // its own file's content back.
  if (to != fileName && fileRowOnTheWay(e.boxId, to))
    return holdRecord(diskHold("it cannot be renamed to \"" + to + "\" here: a file of the box is on its way",
                               e.boxName + "/" + fileName, fileName));
  // That file was there when the rename was made and left only after it (its
  // deletion came here first): the rename went below a regular file and can
  // never be made. The file keeps its place, and the user is told once. So
  // it is when that file lay on the path the record names, which lies
  // elsewhere here now: a folder made by the file's name after it left has
  // been renamed since, and the path leads through that folder here, but
  // the rename was made while the file had the name, and went below it.
  if (to != fileName && fileRowOnTheWayAt(e.boxId, to, orderOf(e)))
    return setAside(e, record, e.boxName + "/" + to, ENOTDIR);
  if (to != fileName && e.detail2 != to && fileRowOnTheWayAt(e.boxId, e.detail2, orderOf(e)))
    return setAside(e, record, e.boxName + "/" + e.detail2, ENOTDIR);
  // Another entry has the new name here, and the file's own later deletion
  // waits in the held list: that entry may have been made after the
  // deletion, and the deletion takes this rename's place, giving the
  // deleted row its name. So it does for a row that went to the trash
  // already because that deletion came ahead of its record: nothing of it is
  // on disk, and what has its name there is another entry's (made after it
  // left the name), which this rename must not take along.
  const std::string subject = "f|" + numText(e.subjectNodeId) + "|" + numText(e.subjectNumber);
  // The folder of the new path here came from a record after this rename,
  // and a later rename of an entry away from that path is still to be made
  // here: another folder, made by that name after the one this rename went
  // into left it. A live entry does not go into it.
  const size_t toSlash = to.rfind('/');
  const std::string toFolder = toSlash == std::string::npos ? "" : to.substr(0, toSlash);
  const bool intoLaterFolder = to != fileName && !(e.rowPerms & FILE_PERM_DELETED) && !toFolder.empty() &&
                               madeAfter(e.boxId, toFolder, orderOf(e)) &&
                               renameAwayWaitsAfter(e.boxId, toFolder, orderOf(e));
  // A live folder with nothing on disk here (it went with a folder above it,
  // deleted first here) renamed to a name that an entry made after this
  // rename has here: the folder left that name again by a change still to
  // come, its deletion or a rename away, before the box gave it to the other.
  // The folder there is the other's: the rows do not take its name, and the
  // rename goes into the history only, its deletion giving the row the name
  // when it comes (a rename away moves the row from where it is here).
  const bool leftAgain = to != fileName && spot.folder && !spot.present && !(e.rowPerms & FILE_PERM_DELETED) &&
                         laterEntryHolds(e.boxId, to, e.subjectId, orderOf(e));
  // Its own later deletion, waiting or given up and kept, takes this
  // rename's place then too, and so it does for a row in the trash: a
  // rename given up here and tried again once the row came (it went to the
  // trash by that deletion, given up too) must not take along the folder
  // made by the old name after this one left it.
  if (leftAgain ||
      (to != fileName &&
       ((((e.rowPerms & FILE_PERM_DELETED) || intoLaterFolder || boxEntryHolds(e.boxId, to, e.subjectId)) &&
         heldDeletionAfter(e.boxId, subject, orderOf(e))) ||
        (((e.rowPerms & FILE_PERM_DELETED) || intoLaterFolder) && keptDeletionAfter(e.boxId, subject, orderOf(e)))))) {
    if (leftAgain)
      VLOG(LL_VERB, "The folder " + e.boxName + "/" + fileName + " left " + to + " again before a later entry took it");
    noteSupersededTarget(e.boxId, subject, e.detail2, orderOf(e));
    return historyOnly(e);
  }
  // It waits as for a folder not here, and is tried again once a change at
  // that path comes: the later rename that took the folder it went into
  // away names where it lies then.
  if (intoLaterFolder) {
    VLOG(LL_VERB, "The folder " + e.boxName + "/" + toFolder + " was made after the rename to " + to);
    return waitForFolder(e, fileName, toFolder);
  }
  // A file whose record came after the deletion of its folder went straight
  // to the trash with that folder; this rename, made before that deletion,
  // had taken it out of the folder already: it is live where the rename puts
  // it, as with every member, unless its own deletion came here or another
  // entry has that name.
  const size_t fromSlash = fileName.rfind('/');
  const bool outOfTrash = !spot.folder && (e.rowPerms & FILE_PERM_DELETED) && to != fileName &&
                          fromSlash != std::string::npos && !ownDeletionStored(e.boxId, e.subjectId) &&
                          trashedFolderHeldPathAt(e.boxId, fileName.substr(0, fromSlash), orderOf(e)) &&
                          (toFolder.empty() || liveFolderRow(e.boxId, toFolder)) &&
                          !boxEntryHolds(e.boxId, to, e.subjectId) && !goneWithFolder();
  const bool shared = !spot.folder && to != fileName && boxEntryHolds(e.boxId, fileName, e.subjectId);
  const bool present = spot.present && (to == fileName || ownsEntryThere(e, spot));
  // Rows that went along with an earlier late rename into this folder, the
  // box naming them by a path that this rename makes here, go there once the
  // folder has moved: each is written down from where it is now, before the
  // folder's own move, so that a kill before the rows follow finishes it
  // first, its rows no longer below the path the folder leaves.
  std::vector<BackInPlace> back;
  if (spot.folder && present && to != fileName && !goneWithFolder()) {
    back = wentAlongBackBelow(e.boxId, e.boxName, fileName, to);
    for (const BackInPlace& b : back)
      if (!pullMoveOnNoted(e.boxId, e.boxName, b.id, b.here, b.from, b.to)) return PULL_ABORT;
  }
  bool remake = false;
  if (present && to != fileName && goneWithFolder()) {
    if (const int64_t gone = removeWithDeletedFolder(e, record, spot, fileName, to); gone != PULL_APPLIED) return gone;
  } else if (present && to != fileName) {
    if (const int64_t moved = moveRenamedEntry(e, record, fileName, to); moved != PULL_APPLIED) return moved;
  } else if (to != fileName) {
    // Not on disk here (yet): the rows follow, unless a file stands where a
    // folder of the new path should be, which the file could never be put
    // into. Then it waits like a rename on disk would.
    UniqueFd folder;
    const size_t slash = to.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : to.substr(0, slash);
    const int err = parent.empty() ? 0 : holdFolder(getSetting("boxRoot") + e.boxName, parent, false, &folder);
    if (err == ELOOP) return leaveOut(e, record, "a path that leads out of the box");
    if (err == ENOTDIR)
      return holdRecord(diskHold(std::string("it cannot be renamed to \"") + to + "\" here: " + std::strerror(err),
                                 e.boxName + "/" + fileName, fileName));
    // The folder it goes into is not here at all (its record may come late,
    // a rename still to come may bring it there, or a file of the box may
    // take its place): it waits for that folder as a rename on disk does. So
    // does a live folder with nothing on disk (it went with a folder above
    // it, deleted first here). Rows that went ahead into a path with no
    // folder would stay behind when the folder that has that path for every
    // member comes by a rename, and could never be placed once a file of the
    // box took the folder's name.
    if (err == ENOENT && !(e.rowPerms & FILE_PERM_DELETED) && !liveFolderRow(e.boxId, parent) &&
        !belowFolderGivenUp(e.boxId, to) && !goneWithFolder())
      return waitForFolder(e, fileName, parent);
    // Another live entry of the box has the new name here: its own rename
    // or deletion came before this one for every member and has not come
    // yet. The rows wait for it as a move on disk does (see
    // moveRenamedEntry): taken at once, two live rows would have one path,
    // both fetched to one place, and the one placed last would stay on disk
    // without a row once the other's deletion came. Once given up at the
    // bound (that change may itself wait behind this rename), it is tried
    // again when a change frees the name, as a move on disk is.
    if (!spot.folder && !(e.rowPerms & FILE_PERM_DELETED) && boxEntryHolds(e.boxId, to, e.subjectId)) {
      HoldNote note = diskHold("another entry of the box still has the name \"" + to + "\"",
                               e.boxName + "/" + fileName, fileName);
      note.nameHeld = true;
      return holdRecord(note);
    }
    // A live entry that went to the trash with a folder above it (deleted
    // there before its rename out came here): put back where it goes.
    remake = err == 0 && !(e.rowPerms & FILE_PERM_DELETED) && !belowFolderGivenUp(e.boxId, to) &&
             wentWithDeletedFolder(e.boxId, fileName);
    // The folder it goes into gets a pass: a file the user removed here
    // meanwhile is then posted as removed from where the box has it now.
    (void)sqlExec("update files set lastActivity = ? where boxId = ? and name = ? and 0 = perms & " +
                      numText(FILE_PERM_DELETED),
                  {UTCToLocal(0), e.boxId, parent});
  }
  // The folders made again are written down first, so that a kill before
  // the rows follow takes them away again at the next start, before any
  // folder pass could take them for the user's own.
  std::vector<std::string> remade;
  if (remake && spot.folder) {
    // Something that is no folder has the new name on disk: a file of the
    // box that still has it waits as for a rename on disk, and one of the
    // user's keeps its bytes under a conflict name, so that the folder is
    // made there. Otherwise the rows would name a folder that is not there.
    std::string target;
    struct stat taken {};
    if (boxLocalPath(e.boxName, to, &target) && lstat(target.c_str(), &taken) == 0 && !S_ISDIR(taken.st_mode)) {
      if (boxEntryHolds(e.boxId, to, e.subjectId)) {
        HoldNote note = diskHold("another entry of the box still has the name \"" + to + "\"",
                                 e.boxName + "/" + fileName, fileName);
        note.nameHeld = true;
        return holdRecord(note);
      }
      if (setAsideLocal(e.boxName, to, TEXT_RENAME_IN_WAY).empty())
        return holdRecord(diskHold(std::string("it cannot be renamed to \"") + to + "\" here: " + std::strerror(EEXIST),
                                   e.boxName + "/" + fileName, fileName));
    }
    remade = foldersToRemake(e.boxId, e.boxName, fileName, to);
    // A folder that refuses them (read-only here): the rename waits as one on
    // disk would, the rows keeping the name they have, rather than naming a
    // folder that is not there.
    if (const std::string refusing = folderRefusing(e.boxName, remade); !refusing.empty()) {
      VLOG(LL_WARN, "Cannot make the folder " + e.boxName + "/" + to + " again: " + refusing + " refuses it");
      return holdRecord(diskHold(std::string("it cannot be renamed to \"") + to + "\" here: " + std::strerror(EACCES),
                                 e.boxName + "/" + fileName, fileName));
    }
    if (!pullFoldersNoted(e.boxId, e.boxName, remade)) return PULL_ABORT;
  }
  // The rows follow the disk in one step: either all of them carry the
  // new name with the event stored, or none does. Inside the reply's
  // transaction that step is the transaction itself.
  sqlite3* db = threadBlock().db;
  const bool ownStep = db == nullptr || sqlite3_get_autocommit(db) != 0;
  if (ownStep) (void)sqlExec("savepoint pulledRename");
  // Folders below it that rows were put below by a target: those rows go
  // where their folder goes, whatever bound leaves other rows behind.
  const PlacedFolders placed = spot.folder && to != fileName ? placedFoldersBelow(e.boxId, fileName) : PlacedFolders{};
  // A file below a folder given up here was never fetched (it could not be
  // put in place there); taken out to where it can be, it is.
  const bool outOfGivenUp = !spot.folder && !(e.fileState & FILE_SUBSCRIBED) && to != fileName &&
                            !(e.rowPerms & FILE_PERM_DELETED) && belowFolderGivenUp(e.boxId, fileName) &&
                            !belowFolderGivenUp(e.boxId, to);
  (void)sqlExec("update files set name = ? where id = ?", {to, e.subjectId});
  if (outOfTrash) {
    VLOG(LL_VERB, "The file " + e.boxName + "/" + to + " left its folder before the folder's deletion: out of the trash");
    (void)sqlExec("update files set perms = perms & ~ " + numText(FILE_PERM_DELETED) + " where id = ?", {e.subjectId});
    // Fetched as every new file of a box that keeps local copies.
    (void)sqlExec("update files set state = state | " + numText(FILE_SUBSCRIBED) + " where id = ? and exists (select 1 "
                  "from boxes b where b.id = ? and b.state & " + numText(BOX_LOCAL_COPIES) + " != 0)",
                  {e.subjectId, e.boxId});
    e.rowPerms &= ~FILE_PERM_DELETED;
  }
  if (!spot.folder && to != fileName && !(e.rowPerms & FILE_PERM_DELETED)) fetchKeptApart(e, e.subjectId, fileName);
  // A file kept apart under the name another file has here was not fetched
  // (it could not be put there): under a name of its own it is, as every
  // new file of a box that keeps local copies.
  if (shared && !(e.fileState & FILE_SUBSCRIBED))
    (void)sqlExec("update files set state = state | " + numText(FILE_SUBSCRIBED) + " where id = ? and exists (select 1 "
                  "from boxes b where b.id = ? and b.state & " + numText(BOX_LOCAL_COPIES) + " != 0)",
                  {e.subjectId, e.boxId});
  if (outOfGivenUp) {
    VLOG(LL_VERB, "The file " + e.boxName + "/" + to + " left a folder given up here: fetched now");
    (void)sqlExec("update files set state = state | " + numText(FILE_SUBSCRIBED) + " where id = ? and exists (select 1 "
                  "from boxes b where b.id = ? and b.state & " + numText(BOX_LOCAL_COPIES) + " != 0)",
                  {e.subjectId, e.boxId});
  }
  // Into a folder given up here: the file could never be put in place there.
  if (!spot.folder && (e.fileState & FILE_SUBSCRIBED) && to != fileName && belowFolderGivenUp(e.boxId, to))
    (void)sqlExec("update files set state = state & ~ " + numText(FILE_SUBSCRIBED) + " where id = ?", {e.subjectId});
  if (spot.folder) {
    // A row in the trash that came after this rename in the provider's
    // order was never in this folder: it lay in another of the old name
    // (that took the name after this one left it, the rename coming late).
    // One put below it because its record named a path below a target of
    // it not made here (this rename's, waiting till now) is this folder's.
    const ProviderOrder order = orderOf(e);
    // A live row below it whose record came after this rename and that has
    // nothing on disk here (not fetched yet) never lay in this folder either:
    // it names a path in another folder of the old name, made after this one
    // left it, and keeps that path. One on disk went along with the folder.
    const LaterRows later = liveRowsAfterRename(e.boxId, e.subjectId, fileName, order);
    const LaterRows trashedFolders = liveRowsOfFolderNamedLater(e, fileName, to);
    // Rows that another folder's deletion named below this path by a rename
    // of that folder to it that comes after this one (this folder still had
    // the path here): they lay in that folder, not in this one, and keep
    // the paths they have.
    const LaterRows namedLater = to != fileName ? rowsNamedBelowAfter(e.boxId, fileName, order) : LaterRows{};
    // Rows whose records named a path below a folder given up while this one
    // still had its path here (its rename away waiting till now) lay in that
    // folder, not kept here: they keep their paths for it.
    const LaterRows ofGivenUp = to != fileName ? rowsOfFolderRecordGivenUp(e.boxId, e.subjectId, fileName) : LaterRows{};
    // Another folder has the new path here still (in the trash, its own
    // rename away late): the rows that come below the path now lie in this
    // folder, and that rename, when it comes, does not take them along.
    const bool nameStillHeld = to != fileName && otherFolderNamed(e.boxId, to, e.subjectId);
    const std::set<int64_t> belowTo = nameStillHeld ? rowsBelow(e.boxId, to) : std::set<int64_t>{};
    // The rows in the trash below the new path already: those this rename
    // brings there are told apart from them.
    const std::set<int64_t> trashBelowTo = to != fileName ? trashRowsBelow(e.boxId, to) : std::set<int64_t>{};
    const SqlCondition rest = sqlAfterPrefix(fileName);
    (void)sqlExec("update files set name = ? || " + rest.sql + " where boxId = ? and "
                  "substr(name, 1, length(?) + 1) = ? || '/' and (perms & " + numText(FILE_PERM_DELETED) +
                  " = 0 or serverId <= 0 or (microTime, nodeId, serverId) < (?, ?, ?) or " +
                  placedBelowTargetSql(e.boxId, e.subjectId) + ")",
                  {to, rest.args[0], e.boxId, fileName, fileName, order.microTime, order.node, order.id});
    // The folder has another path here than the one the record says it
    // leaves (a rename of it before this one went into the history only).
    deletedRowsLeftBehind(e, fileName, to);
    liveRowsLeftBehind(e, fileName, to);
    laterRowsKeepPaths(e.boxId, e.boxName, fileName, to, later);
    for (const auto& [id, name] : trashedFolders) (void)sqlExec("update files set name = ? where id = ?", {name, id});
    for (const auto& [id, name] : namedLater) {
      VLOG(LL_VERB, "The row " + name + " came below " + fileName + " after this folder left it: it keeps its path");
      (void)sqlExec("update files set name = ? where id = ?", {name, id});
    }
    forgetNamedBelow(e.boxId, namedLater);
    for (const auto& [id, name] : ofGivenUp) {
      VLOG(LL_VERB, "The row " + name + " lies in a folder given up at " + fileName + ": it keeps its path");
      (void)sqlExec("update files set name = ? where id = ?", {name, id});
    }
    placedRowsFollow(e.boxId, placed);
    // The rows in the trash it brings below the new path lay there for every
    // member from this rename on: a later rename of a folder on their way,
    // made here already (another folder that took the path since, its record
    // first), took them along as it did every row in the trash below its
    // path, though here they were still below the old name then.
    if (to != fileName)
      for (const auto& [id, name] : trashRowsBelow(e.boxId, to, &trashBelowTo))
        if (const std::string later = pathAfterLaterRenames(e.boxId, name, order);
            later != name && isValidBoxPath(later)) {
          VLOG(LL_VERB, "The row " + name + " in the trash was taken along by a later rename: " + later);
          (void)sqlExec("update files set name = ? where id = ?", {later, id});
        }
    if (to != fileName && !(e.rowPerms & FILE_PERM_DELETED)) givenUpFoldersFollow(e.boxId, fileName, to);
    putWentAlongBack(e.boxId, e.boxName, back);
    if (nameStillHeld)
      for (const int64_t id : rowsBelow(e.boxId, to))
        if (!belowTo.count(id)) noteNamedBelowHeldName(e.boxId, id, to, order);
  }
  if (remake) {
    if (spot.folder) {
      remakeRenamedFolders(e.boxId, e.boxName, to);
      crashPoint("event.remade");  // on disk again, the rows not yet
      for (const std::string& name : remade) pullFolderDone(e.boxId, name);
    }
    putBackBelow(e.boxId, e.boxName, to);
  }
  (void)storeEvent(e);
  forgetTargetsOf(e.boxId, e.subjectId);
  // The folder left a path here other than the one the record says it
  // leaves (a rename of it before this one was not made here, or comes
  // late): the box named it by that path too, and a record that comes late
  // naming a path below it goes where the folder is now.
  if (spot.folder && to != fileName && !e.detail1.empty() && e.detail1 != fileName)
    noteTargetNotMade(e.boxId, e.subjectId, fileName);
  pullMoveDone(e.boxId, e.subjectId);
  if (ownStep) (void)sqlExec("release pulledRename");
  aevPush(AEV_DELETED, aevNewFileInfo(e.boxId, e.boxName, e.detail1, e.rowPerms), "");
  aevPush(AEV_CREATED, aevNewFileInfo(e.boxId, e.boxName, to, e.rowPerms), "");
  return PULL_APPLIED;
}

int64_t attributesEvent(Event& e, const Json& record, const FileSpot& spot) {
  const int64_t perms = e.rowPerms;
  const std::string shown = e.rowBoxName + "/" + e.rowName;
  int64_t given = 0;
  if (!isDecimal(e.detail2, &given) || !(given & PERM_EXEC_KNOWN))
    return leaveOut(e, record, "permission bits that no client sends");
  // A later change of the bits was made here already: this one is history only.
  if (laterChangeMade(e, {EVENT_ATTRIBUTES})) return historyOnly(e);
  // Only the executable bit travels: folder and trash bits stay the row's own.
  const int64_t newPerms = (perms & ~PERM_EXECUTABLE) | (given & PERM_EXECUTABLE) | PERM_EXEC_KNOWN;
  if (samePermClass(perms, newPerms) != 1) {
    // A file the user holds without an execute bit does not get one from
    // elsewhere: the user is told instead. The row says what the disk
    // holds (known, not executable), so that no folder pass posts the
    // difference back to every member.
    if (spot.present && !spot.folder && (newPerms & PERM_EXECUTABLE) && !pulledExecAllowed(spot.full)) {
      noticeExecNotSet(shown);
      (void)sqlExec("update files set perms = ? where id = ?",
                    {(perms & ~PERM_EXECUTABLE) | PERM_EXEC_KNOWN, e.subjectId});
      (void)storeEvent(e);
      return PULL_APPLIED;
    }
    if (spot.present) {
      const std::string text = blockedText(spot.full);
      errno = 0;
      if (setFilePerms(shown, newPerms) != 0) {
        const int err = errno != 0 ? errno : EPERM;
        if (recordFaultOf(e.rowBoxName, err) == RecordFault::Machine)
          return abortPull("Failed to set permissions. Aborting pull", text);
        VLOG(LL_WARN, "Failed to set permissions of " + spot.full + ": " + std::strerror(err));
        return holdRecord(diskHold(std::string("its permissions cannot be set here: ") + std::strerror(err), shown,
                                   e.rowName));
      }
      withdrawAlert(text);
    }
    (void)sqlExec("update files set perms = ? where id = ?", {newPerms, e.subjectId});
  }
  (void)storeEvent(e);
  return PULL_APPLIED;
}

int64_t unpublishedEvent(Event& e) {
  (void)sqlExec("update versions set state = state & ~ " + numText(VERSION_PUBLISHED) + " where fileId = ?",
                {e.subjectId});
  (void)sqlExec("update files set state = state & ~ " + numText(FILE_UNPUBLISH_REQUEST) + " where id = ?",
                {e.subjectId});
  (void)storeEvent(e);
  aevPush(AEV_MODIFIED, aevNewFileInfo(e.boxId, e.rowBoxName, e.rowName, e.rowPerms), "");
  return PULL_APPLIED;
}

int64_t purgedEvent(Event& e, const Json& record) {
  // The top folder's row carries every claim and post at the box's top
  // level: purged, nothing new there would ever be posted again.
  if (e.rowName.empty()) {
    VLOG(LL_WARN, "Refusing to purge top vantoro folder. Event ignored");
    return leaveOut(e, record, "purge of the top folder");
  }
  forgetTargetsOf(e.boxId, e.subjectId);
  (void)doPurge(e.subjectId);
  return PULL_APPLIED;
}

// The live rows below the deleted folder's path `from` that went to the
// trash with it before their own deletion or rename out came here: they lay
// in it when the rename to `to` that comes after their name was given
// (`renamedAt`, bounded by the deletion), and every member's rows moved
// with it. A row named later lies in another folder of that path, made after
// this one left it; one whose file is on disk here is that folder's too. A
// row put below the folder `folderRowId` because its record named a path
// below a target of it not made here lay in it, named later or not.
void takeLiveRowsAlong(int64_t boxId, int64_t folderRowId, const std::string& from, const std::string& to,
                       const ProviderOrder& renamedAt) {
  std::string boxName;
  if (sqlQuery("select name from boxes where id = ?", {boxId}, 1, 1) == 0) boxName = sqlText(0);
  (void)sqlFinish();
  if (boxName.empty()) return;
  struct LiveRow {
    int64_t id;
    std::string name;
    int64_t state;
  };
  std::vector<LiveRow> rows;
  if (sqlQuery("select f.id, f.name, f.state from files f where f.boxId = ?1 and substr(f.name, 1, length(?2) + 1) = "
               "?2 || '/' and 0 = f.perms & " + numText(FILE_PERM_DELETED) + " and f.serverId > 0 and "
               "((f.microTime, f.nodeId, f.serverId) < (?3, ?4, ?5) or " + placedBelowTargetSql(boxId, folderRowId, "f") +
                   ") and not exists (select 1 from events e where e.subjectId = f.id and e.type = " +
                   numText(EVENT_RENAMED) + " and e.serverId > 0 and (e.microTime, e.nodeId, e.serverId) >= (?3, ?4, ?5))",
               {boxId, from, renamedAt.microTime, renamedAt.node, renamedAt.id}, 0, 1) == 0)
    while (sqlNext()) rows.push_back({sqlInt64(0), sqlText(1), sqlInt64(2)});
  (void)sqlFinish();
  // A row lying in a live folder below `from` that stays by its name here
  // (its own change still to come) goes where that folder goes: its rename
  // out takes what lies in it along.
  std::set<std::string> staying;
  if (sqlQuery("select name from files where boxId = ?1 and substr(name, 1, length(?2) + 1) = ?2 || '/' and perms & " +
                   numText(FILE_PERM_MASK_LIVE) + " = " + numText(FILE_PERM_FOLDER) + " and serverId > 0",
               {boxId, from}, 0, 1) == 0)
    while (sqlNext()) staying.insert(sqlText(0));
  (void)sqlFinish();
  std::sort(rows.begin(), rows.end(), [](const LiveRow& a, const LiveRow& b) { return a.name.size() < b.name.size(); });
  std::set<std::string> taken;
  for (const auto& [id, name, state] : rows) {
    if (!boxEntryAbsent(boxName, name)) continue;
    bool inStaying = false;
    for (size_t slash = name.rfind('/'); slash != std::string::npos && slash > from.size();
         slash = name.rfind('/', slash - 1)) {
      const std::string above = name.substr(0, slash);
      if (staying.count(above) && !taken.count(above)) inStaying = true;
    }
    if (inStaying) {
      VLOG(LL_VERB, "The file " + boxName + "/" + name + " lies in a folder still to move on: it stays with it");
      continue;
    }
    taken.insert(name);
    const std::string moved = to + name.substr(from.size());
    VLOG(LL_VERB, "The file " + boxName + "/" + name + " went to the trash with its folder: named " + moved);
    (void)sqlExec("update files set name = ? where id = ?", {moved, id});
    // It left the name: a file of the new folder kept apart there while
    // this row still had it has the name to itself now.
    if (state & FILE_SUBSCRIBED) fetchKeptApartAt(boxId, boxName, id, name);
  }
}

// The deleted folder `folderRowId` went by other names before the rename at
// `renamedAt` that gives it `boxPath` (renames of it that went into the history
// only, their folder's record coming late). A file the box moved into it by
// such a name while it had it, its last rename, or made in it by that name
// then and never renamed, lies in the trash here under that name: it went
// along with the folder's later renames for every member, in the trash or
// live and deleted after, and lies below `boxPath`, with what the box put
// below it before the folder left that name. A rename into
// that name outside the time the folder had it went into another folder.
void trashRowsOfFormerNames(int64_t boxId, int64_t folderRowId, const std::string& boxPath,
                            const ProviderOrder& renamedAt) {
  std::vector<std::pair<std::string, ProviderOrder>> names;  // the names the folder took, and when
  if (sqlQuery("select detail2, microTime, nodeId, serverId from events where subjectId = ? and boxId = ? and type = " +
                   numText(EVENT_RENAMED) + " and serverId > 0 and (microTime, nodeId, serverId) < (?, ?, ?) "
                   "order by microTime, nodeId, serverId",
               {folderRowId, boxId, renamedAt.microTime, renamedAt.node, renamedAt.id}, 0, 1) == 0)
    while (sqlNext()) names.emplace_back(sqlText(0), ProviderOrder{sqlInt64(1), sqlInt64(2), sqlInt64(3)});
  (void)sqlFinish();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i].first;
    if (name.empty() || name == boxPath || !isValidBoxPath(name)) continue;
    const ProviderOrder since = names[i].second;
    const ProviderOrder until = i + 1 < names.size() ? names[i + 1].second : renamedAt;
    std::vector<std::pair<int64_t, std::string>> moved;
    if (sqlQuery("select f.id, f.name from files f where f.boxId = ?1 and substr(f.name, 1, length(?2) + 1) = ?2 || '/' "
                 "and f.perms & " + numText(FILE_PERM_DELETED) + " != 0 and f.serverId > 0 and (exists (select 1 from "
                 "events r where r.subjectId = f.id and r.type = " + numText(EVENT_RENAMED) + " and r.serverId > 0 and "
                 "r.detail2 = f.name and (r.microTime, r.nodeId, r.serverId) > (?3, ?4, ?5) and (r.microTime, r.nodeId, "
                 "r.serverId) < (?6, ?7, ?8) and not exists (select 1 from events l where l.subjectId = f.id and l.type = " +
                     numText(EVENT_RENAMED) + " and l.serverId > 0 and (l.microTime, l.nodeId, l.serverId) > "
                     "(r.microTime, r.nodeId, r.serverId))) or ((f.microTime, f.nodeId, f.serverId) > (?3, ?4, ?5) and "
                     "(f.microTime, f.nodeId, f.serverId) < (?6, ?7, ?8) and not exists (select 1 from events n where "
                     "n.subjectId = f.id and n.type = " + numText(EVENT_RENAMED) + " and n.serverId > 0)))",
                 {boxId, name, since.microTime, since.node, since.id, until.microTime, until.node, until.id}, 0, 1) == 0)
      while (sqlNext()) moved.emplace_back(sqlInt64(0), sqlText(1));
    (void)sqlFinish();
    for (const auto& [id, was] : moved) {
      const std::string to = boxPath + was.substr(name.size());
      if (!isValidBoxPath(to)) continue;
      VLOG(LL_VERB, "The row " + was + " in the trash lay in the folder by a name it left: named " + to);
      const SqlCondition rest = sqlAfterPrefix(was);
      (void)sqlExec("update files set name = ? || " + rest.sql + " where boxId = ? and substr(name, 1, length(?) + 1) = "
                    "? || '/' and perms & " + numText(FILE_PERM_DELETED) + " != 0 and serverId > 0 and (microTime, "
                    "nodeId, serverId) < (?, ?, ?)",
                    {to, rest.args[0], boxId, was, was, until.microTime, until.node, until.id});
      (void)sqlExec("update files set name = ? where id = ?", {to, id});
    }
  }
}

// The ids of the rows in the trash below `path`.
std::set<int64_t> trashRowsBelow(int64_t boxId, const std::string& path) {
  std::set<int64_t> ids;
  if (sqlQuery("select id from files where boxId = ?1 and substr(name, 1, length(?2) + 1) = ?2 || '/' and perms & " +
                   numText(FILE_PERM_DELETED) + " != 0",
               {boxId, path}, 0, 1) == 0)
    while (sqlNext()) ids.insert(sqlInt64(0));
  (void)sqlFinish();
  return ids;
}
// The rows of the box's records in the trash below `path` (ids and names) but those in `except`.
std::vector<std::pair<int64_t, std::string>> trashRowsBelow(int64_t boxId, const std::string& path,
                                                            const std::set<int64_t>* except) {
  std::vector<std::pair<int64_t, std::string>> rows;
  if (sqlQuery("select id, name from files where boxId = ?1 and substr(name, 1, length(?2) + 1) = ?2 || '/' and "
               "perms & " + numText(FILE_PERM_DELETED) + " != 0 and serverId > 0 order by length(name), name",
               {boxId, path}, 0, 1) == 0)
    while (sqlNext())
      if (!except || !except->count(sqlInt64(0))) rows.emplace_back(sqlInt64(0), sqlText(1));
  (void)sqlFinish();
  return rows;
}

}  // namespace

void pulledevent::trashFollowsHistoryRename(const Event& e) {
  if (e.type != EVENT_RENAMED || !e.rowRead || (e.rowPerms & FILE_PERM_MASK_LIVE) != FILE_PERM_FOLDER) return;
  deletedRowsLeftBehind(e, e.rowName, e.rowName);
  liveRowsLeftBehind(e, e.rowName, e.rowName);
}

void pulledevent::nameDeletedRow(int64_t boxId, int64_t rowId, const std::string& boxPath,
                                 const std::optional<ProviderOrder>& renamedAt) {
  std::string rowName;
  int64_t perms = 0;
  if (sqlQuery("select name, perms from files where id = ? and boxId = ?", {rowId, boxId}, 1, 1) == 0) {
    rowName = sqlText(0);
    perms = sqlInt64(1);
  }
  (void)sqlFinish();
  if (!(perms & FILE_PERM_DELETED) || rowName.empty() || boxPath.empty() || boxPath == rowName ||
      !isValidBoxPath(boxPath))
    return;
  // Folders below it that rows were put below by a target: those rows go
  // where their folder goes, whatever bound leaves other rows behind.
  const PlacedFolders placed = (perms & FILE_PERM_FOLDER) ? placedFoldersBelow(boxId, rowName) : PlacedFolders{};
  // The rows in the trash below the name already: those that go there now are told apart from them.
  std::set<int64_t> below;
  if (renamedAt && (perms & FILE_PERM_FOLDER)) below = trashRowsBelow(boxId, boxPath);
  // Every row below the name already, live or in the trash: those that
  // come there now are the ones this folder's rename would have taken along.
  const std::set<int64_t> allBelow =
      renamedAt && (perms & FILE_PERM_FOLDER) ? rowsBelow(boxId, boxPath) : std::set<int64_t>{};
  // Rows that another folder's deletion named below this folder's path by a
  // rename to it after the one that gives this folder its name (this folder
  // still had the path here then): they lay in that folder, and stay.
  const LaterRows namedLater = renamedAt && (perms & FILE_PERM_FOLDER)
                                   ? rowsNamedBelowAfter(boxId, rowName, *renamedAt)
                                   : LaterRows{};
  (void)sqlExec("update files set name = ? where id = ?", {boxPath, rowId});
  // What the box made in it before that rename and names by the path it left
  // may come yet: it goes below the name the folder has in the trash.
  if (renamedAt && (perms & FILE_PERM_FOLDER)) noteTrashedFolderLeft(boxId, rowName, rowId, *renamedAt);
  if (perms & FILE_PERM_FOLDER) {
    // What lay in the folder went to the trash before it (a member's client
    // deletes it first): a row in the trash below its name that came after
    // its deletion in the provider's order, or after the rename that gives
    // the name when that is known, lies in another folder of that name, made
    // after this one went (or left the name).
    ProviderOrder gone{INT64_MAX, INT64_MAX, INT64_MAX};
    if (sqlQuery("select microTime, nodeId, serverId from events where subjectId = ? and type = " +
                     numText(EVENT_DELETED) + " and boxId = ? and serverId > 0 order by microTime desc, nodeId desc, "
                     "serverId desc limit 1",
                 {rowId, boxId}, 1, 1) == 0)
      gone = ProviderOrder{sqlInt64(0), sqlInt64(1), sqlInt64(2)};
    (void)sqlFinish();
    // A row put below it because its record named a path below a target of
    // it not made here came while the box had it there: it is this folder's
    // whatever its place in the order.
    const ProviderOrder bound = renamedAt ? std::min(*renamedAt, gone) : gone;
    // Not the row itself: the name it takes may lie below the one it had.
    const SqlCondition rest = sqlAfterPrefix(rowName);
    (void)sqlExec("update files set name = ? || " + rest.sql +
                      " where boxId = ? and id != ? and substr(name, 1, length(?) + 1) = ? || '/' and perms & " +
                      numText(FILE_PERM_DELETED) + " != 0 and (serverId <= 0 or (microTime, nodeId, serverId) < (?, ?, ?) "
                      "or " + placedBelowTargetSql(boxId, rowId) + ")",
                  {boxPath, rest.args[0], boxId, rowId, rowName, rowName, bound.microTime, bound.node, bound.id});
    // A file made after that rename, whose last rename put it into the folder
    // by the name it gave, before the deletion: it lay in this folder, and
    // lies below the old name here only because that rename had not come.
    // One whose row has the rename's path already lies below the name the
    // folder takes, and stays.
    if (renamedAt && *renamedAt < gone)
      (void)sqlExec("update files set name = ? || " + rest.sql +
                        " where boxId = ? and id != ? and substr(name, 1, length(?) + 1) = ? || '/' and perms & " +
                        numText(FILE_PERM_DELETED) + " != 0 and serverId > 0 and exists (select 1 from events r where "
                        "r.subjectId = files.id and r.type = " + numText(EVENT_RENAMED) + " and r.serverId > 0 and "
                        "substr(r.detail2, 1, length(?) + 1) = ? || '/' and files.name = ? || substr(r.detail2, length(?) + 1) "
                        "and (r.microTime, r.nodeId, r.serverId) > (?, ?, ?) "
                        "and (r.microTime, r.nodeId, r.serverId) < (?, ?, ?) and not exists (select 1 from events l where "
                        "l.subjectId = files.id and l.type = " + numText(EVENT_RENAMED) + " and l.serverId > 0 and "
                        "(l.microTime, l.nodeId, l.serverId) > (r.microTime, r.nodeId, r.serverId)))",
                    {boxPath, rest.args[0], boxId, rowId, rowName, rowName, boxPath, boxPath, rowName, boxPath, renamedAt->microTime,
                     renamedAt->node, renamedAt->id, gone.microTime, gone.node, gone.id});
    if (renamedAt) trashRowsOfFormerNames(boxId, rowId, boxPath, *renamedAt);
    // A live row below its name is another folder's, unless it went to the
    // trash with this one before its own change came (see takeLiveRowsAlong).
    if (renamedAt) takeLiveRowsAlong(boxId, rowId, rowName, boxPath, bound);
    for (const auto& [id, name] : namedLater) {
      VLOG(LL_VERB, "The row " + name + " came below " + rowName + " after this folder left it: it keeps its path");
      (void)sqlExec("update files set name = ? where id = ?", {name, id});
    }
    forgetNamedBelow(boxId, namedLater);
    placedRowsFollow(boxId, placed);
    // The rows that went to the trash below the name lay there for every
    // member from that rename on: a later rename of a folder on their way,
    // made here already (another folder that took the name since, its record
    // first), took them along as it did every row in the trash below its
    // path, though here they were still below the old name then.
    if (renamedAt)
      for (const auto& [id, name] : trashRowsBelow(boxId, boxPath, &below))
        if (const std::string later = pathAfterLaterRenames(boxId, name, *renamedAt);
            later != name && isValidBoxPath(later)) {
          VLOG(LL_VERB, "The row " + name + " in the trash was taken along by a later rename: " + later);
          (void)sqlExec("update files set name = ? where id = ?", {later, id});
        }
    // Another folder has the name here still, live or in the trash, its
    // rename away late: the rows that came below the name now lay in this
    // folder, and when that rename comes, they do not go along with it.
    if (renamedAt && otherFolderNamed(boxId, boxPath, rowId))
      for (const int64_t id : rowsBelow(boxId, boxPath))
        if (!allBelow.count(id)) noteNamedBelowHeldName(boxId, id, boxPath, *renamedAt);
  }
}

int64_t pulledevent::fileEvent(Event& e, const Json& record) {
  if (!readFileRow(e)) return PULL_HELD;
  // Without the box's folder (or the box root) nothing on disk can follow
  // the rows: the machine's stop, not the record's, and the pass comes again.
  if (diskFailureIsMachines(e.rowBoxName, 0))
    return abortPull("The folder of box " + e.rowBoxName + " is not there. Aborting pull");
  const FileSpot spot = lookAtFile(e);
  if (!waitForPlacement(e)) return PULL_ABORT;
  switch (e.type) {
    case EVENT_DELETED:
      return deletedEvent(e, record, spot);
    case EVENT_RENAMED:
      return renamedEvent(e, record, spot);
    case EVENT_ATTRIBUTES:
      return attributesEvent(e, record, spot);
    case EVENT_UNPUBLISHED:
      return unpublishedEvent(e);
    case EVENT_SERVER_DELETED:
      return purgedEvent(e, record);
    default:
      return PULL_APPLIED;
  }
}
