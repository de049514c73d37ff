#include "sync/pull/placement.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>

#include "box/cleanversions.h"
#include "box/restore.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/crashpoint.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/pauses.h"
#include "core/result.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "core/trash.h"
#include "crypto/hash.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/versionorder.h"
#include "sync/local/chunkcipher.h"
#include "sync/local/perms.h"
#include "sync/pull/placewrite.h"
#include "sync/pull/setaside.h"

namespace {

// Text shown when the newest version turns out to be corrupt: it stops only itself.
constexpr int64_t TEXT_SPOILED_VERSION = 546;
// Text shown when unshared local changes go to the trash before a pulled version replaces them.
constexpr int64_t TEXT_CHANGES_IN_TRASH = 547;
// Text shown when a restore or kept version turns out to be corrupt.
constexpr int64_t TEXT_CANNOT_RESTORE = 411;
// Text shown when a local file is moved out of the way of a renamed one.
// Text shown when a pulled execute bit is not set on a file of the user's.
constexpr int64_t TEXT_EXEC_NOT_SET = 542;
// Text shown once per file and run when its path in the box leads out of it.
constexpr int64_t TEXT_TARGET_REFUSED = 473;
// Text shown when a reader's unshared changes cannot go to the trash, so the pulled version waits.
constexpr int64_t TEXT_TRASH_REFUSES_CHANGES = 553;

bool firstRefusedNotice(int64_t boxId, const std::string& fileName) {
  static std::mutex m;
  static std::set<std::string> told;
  std::lock_guard<std::mutex> lock(m);
  return told.insert(std::to_string(boxId) + "/" + fileName).second;
}

// The box folder refuses the file's path (a link there or on the way leads
// out of it). Fetching again cannot change that, so the attempt ends here:
// the object stays in the store, the chunks go, and so do the download marks;
// the check of fetched versions tries again on a later pass.
int64_t endRefusedTarget(const BoxCredentials& creds, const std::string& chunkFolder, const std::string& objectName,
                         const std::string& fileName) {
  VLOG(LL_WARN, "Not placing " + creds.name + "/" + fileName + ": its path leads out of the box");
  if (!chunkFolder.empty()) (void)whackFile(chunkFolder);
  (void)sqlExec("update versions set state = state & ~ " + numText(VERSION_DOWNLOADING | VERSION_DOWNLOAD_QUEUED) +
                    " where objectName = ?",
                {objectName}, 1);
  (void)sqlExec("update files set state = state & ~ " + numText(FILE_DOWNLOADING) +
                    " where id in (select fileId from versions where objectName = ?)",
                {objectName}, 1);
  if (firstRefusedNotice(creds.boxId, fileName))
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_TARGET_REFUSED, {{"FILE", creds.name + "/" + fileName}}));
  return DL_TARGET_REFUSED;
}

// The folder refuses the file (no permission, a file where a folder should
// be, a name it cannot hold): told once with the reason and tried again on
// later passes. What waiting alone mends (no room yet, a folder not made
// yet) is only tried again.
int64_t notPlacedFor(const BoxCredentials& creds, const std::string& fileName, int err) {
  if (diskFailureHeals(creds.name, err)) {
    VLOG(LL_VERB, "Not placing " + creds.name + "/" + fileName + " for now: " + std::strerror(err));
    return DL_NOT_PLACED;
  }
  noticeNotPlaced(creds.name + "/" + fileName, std::strerror(err));
  return DL_SET_ASIDE;
}

void setPlacingPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(appState.textMutex);
  appState.placingPath = path;
}

// Placements put off because the trash cannot take the user's unshared
// changes, by box id and file. The cause is on this computer and heals only
// when someone mends the trash, so the pull's check of fetched versions,
// which queues the file again at every pass, gets one try per pause: 10 s
// (the next pass) doubling to 5 min. A try costs a look at the trash, a hash
// of the local file and one log line, so the user who mends the trash waits
// at most 5 min for the file, and a trash that stays broken costs a dozen
// lines an hour.
PauseTable putOffs(10000, 300000, 4096);

std::string putOffKey(int64_t boxId, const std::string& fileName) { return numText(boxId) + "/" + fileName; }

// Puts the placement off for a pause longer than the last one; the user is
// told the first time, with the file and why. Returns DL_SET_ASIDE.
int64_t putOffPlacement(const BoxCredentials& creds, const std::string& fileName, int err) {
  const std::string shown = creds.name + "/" + fileName;
  const std::string reason = homeTrashFolder() + ": " + std::strerror(err);
  const auto [pauseMs, first] = putOffs.lengthen(putOffKey(creds.boxId, fileName), timerMs());
  VLOG(first ? LL_WARN : LL_VERB, "Not placing " + shown +
                                     " for now: its unshared changes cannot be moved to the trash (" + reason +
                                     "); tried again in " + numText(pauseMs / 1000) + " s");
  if (first)
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_TRASH_REFUSES_CHANGES, {{"FILE", shown}, {"REASON", reason}}));
  return DL_SET_ASIDE;
}

// The placement of the file is no longer put off: a later failure starts again from the first pause and is told again.
void forgetPutOff(int64_t boxId, const std::string& fileName) { putOffs.forget(putOffKey(boxId, fileName)); }

}  // namespace

bool dlPlacementPutOff(int64_t boxId, const std::string& fileName) {
  return putOffs.running(putOffKey(boxId, fileName), timerMs());
}

bool pulledExecAllowed(const std::string& fullPath) {
  struct stat st {};
  if (::lstat(fullPath.c_str(), &st) != 0) return errno == ENOENT;
  return !S_ISREG(st.st_mode) || (st.st_mode & 0111) != 0;
}

void noticeExecNotSet(const std::string& shownPath) {
  static std::mutex toldMutex;
  static std::set<std::string> told;
  {
    std::lock_guard<std::mutex> lock(toldMutex);
    if (!told.insert(shownPath).second) return;
  }
  VLOG(LL_WARN, "Not making " + shownPath + " executable: it was not executable here");
  aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_EXEC_NOT_SET, {{"FILE", shownPath}}));
}

int64_t dlMarkCorrupt(const BoxCredentials& creds, const std::string& chunkFolder, const std::string& objectPath,
                      const std::string& objectName, int64_t fileId, const std::string& fileName, uint8_t cacheOnly) {
  int64_t dropped = VERSION_DOWNLOAD_QUEUED | VERSION_CACHED | VERSION_DOWNLOADING;
  if (cacheOnly == 0) {
    // The live file stays subscribed: only this version is spoiled (never
    // placed, never fetched again), so that the author's next version is
    // fetched and placed as any other.
    if (fileId == -1) {
      if (sqlExec("update files set state = state & ~ " + numText(FILE_DOWNLOADING) +
                      " where boxId = ? and name = ? and 0 = state & 64",
                  {creds.boxId, fileName}) != 0)
        VLOG(LL_CRIT, "failed unsetting file download status");
    } else if (sqlExec("update files set state = state & ~ " + numText(FILE_DOWNLOADING) + " where id = " +
                       numText(fileId)) != 0) {
      VLOG(LL_CRIT, "failed unsetting file download stati");
    }
  } else {
    // A restore or kept version: the live file keeps its subscription; the
    // request goes, or it would be fetched in full on every pass.
    dropped |= VERSION_ACT_WHEN_DOWNLOADED | VERSION_SAVE_AS | VERSION_RESTORE | VERSION_KEPT;
    if (fileId != -1) (void)sqlExec("update files set state = state & ~ 4 where id = " + numText(fileId));
  }
  if (sqlExec("update versions set state = (state & ~ " + numText(dropped) + ") | " + numText(VERSION_CORRUPT) +
                  " where objectName = ?",
              {objectName}, 1) != 0)
    VLOG(LL_CRIT, "failed unsetting version download stati");
  const std::string name = creds.name + "/" + fileName;
  if (cacheOnly == 0)
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_SPOILED_VERSION, {{"NAME", name}}));
  else
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_CANNOT_RESTORE, {{"NAME", name}}));
  if (!chunkFolder.empty()) (void)whackFile(chunkFolder);
  if (!objectPath.empty()) (void)whackFile(objectPath);
  return DL_OBJECT_CORRUPT;
}

namespace {

// One placement as it goes: the request, what the steps learn on the way,
// and the folder lock to give back. Each step returns false when the
// placement ends there, with `result` set.
struct Placement {
  Placement(const BoxCredentials& c, const dlRequest& r) : creds(c), req(r) {}
  const BoxCredentials& creds;
  const dlRequest& req;
  std::string chunkFolder;
  std::string objectPath;
  int64_t fileId = -1;
  const PlainDigest* digest = nullptr;
  LocalSumAhead* localAhead = nullptr;

  int64_t result = 0;
  std::string target;       // the path the request named
  std::string currentName;  // the file's name now, after renames the pull applied
  std::string finalPath;    // the path it goes to
  int64_t rowId = -1;
  int64_t rowPerms = 0;
  int64_t rowState = 0;
  std::string releaseSql;
  SqlArgs releaseArgs;
  bool lockHeld = false;
  HeldEntry at;  // the file's folder, held open, and its name there
};

// Size and SHA-1 of the object against the version's rows; a mismatch spoils the version.
bool verifyObject(Placement& p) {
  const dlRequest& r = p.req;
  int64_t actualSize = p.digest ? p.digest->size : fileSizeQuery(p.objectPath);
  std::string actualSum = p.digest ? p.digest->sha1 : getFileChkSum(p.objectPath, true);
  if (actualSize == r.size && sameChkSum(actualSum, r.chkSum)) return true;
  VLOG(LL_VERB, "Download corrupt? Size:" + numText(r.size) + " should be:" + numText(actualSize) + " chkSum:" +
                    r.chkSum + " should be:" + actualSum);
  p.result = dlMarkCorrupt(p.creds, p.chunkFolder, p.objectPath, r.objName, p.fileId, r.fileName, r.cacheOnly);
  return false;
}

// The version is in the store (and being placed unless cacheOnly); the
// download and publish marks move from the file to the version.
bool recordDownload(Placement& p) {
  const dlRequest& r = p.req;
  int64_t flags = VERSION_CACHED;
  if (r.cacheOnly == 0) {
    flags |= VERSION_PLACED;
    if (r.fileState & FILE_PUBLISH_REQUEST) flags |= VERSION_PUBLISH_REQUEST;
  }
  if (int64_t rc = sqlExec("update versions set state = state | " + numText(flags) + " where objectName = ?",
                           {r.objName}, 1);
      rc != 0) {
    VLOG(LL_CRIT, "failed setting downloaded status");
    p.result = rc;
    return false;
  }
  if (p.fileId != -1 && sqlExec("update files set state = state & ~ 260 where id = " + numText(p.fileId)) != 0)
    VLOG(LL_CRIT, "failed unsetting file download stati");
  return true;
}

void carryOutRestore(const Placement& p) {
  const dlRequest& r = p.req;
  if (!(r.versionState & VERSION_ACT_WHEN_DOWNLOADED)) return;
  restoreVersion(p.creds.boxId, r.versionId, r.versionState);
  int64_t mask = 0x243000 | ((r.perms & FILE_PERM_DELETED) ? 0x28 : 0);
  (void)sqlExec("update versions set state = state & ~ " + numText(mask) + " where id = " + numText(r.versionId));
}

// Local changes that no version holds, of a member whose role does not let
// them be posted (a role that may have been changed by anyone: nothing signs
// it), go to the desktop trash before the pulled version takes their place,
// and the user is told once, naming the file. While the trash cannot take
// them, the file keeps them and is not replaced: the placement is put off
// (told once) and tried again after a growing pause. A file gone meanwhile
// holds nothing to keep.
bool trashLocalWork(Placement& p) {
  const int64_t B = p.creds.boxId;
  if (dlPlacementPutOff(B, p.req.fileName)) {
    p.result = DL_SET_ASIDE;
    return false;
  }
  HeldEntry at;
  std::string trashedAs;
  int err = holdEntry(getSetting("boxRoot") + p.creds.name, p.req.fileName, false, &at);
  if (err != 0) {
    // The file's folder, not the trash, is in the way: told as such.
    p.result = err == ELOOP ? endRefusedTarget(p.creds, p.chunkFolder, p.req.objName, p.req.fileName)
                            : notPlacedFor(p.creds, p.req.fileName, err);
    return false;
  }
  err = moveToTrashAt(at.folder.get(), at.leaf, p.target, &trashedAs);
  if (err == ENOENT) return true;
  if (err != 0) {
    p.result = putOffPlacement(p.creds, p.req.fileName, err);
    return false;
  }
  forgetPutOff(B, p.req.fileName);
  VLOG(LL_WARN, "File " + p.target + " held changes no version has: moved to " + trashedAs);
  aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_CHANGES_IN_TRASH, {{"FILE", p.creds.name + "/" + p.req.fileName}}));
  return true;
}

// A local file that holds changes not posted yet is not replaced: the folder
// threads post it instead; a member who may not post keeps them in the trash.
// Nor is one replaced that holds a newer version posted from here: newer by
// the provider's order, or not confirmed yet (once its record is pulled, the
// placement is tried again and the order decides). A file that cannot be
// hashed matches no version: it counts as holding changes.
bool keepLocalWork(Placement& p) {
  const dlRequest& r = p.req;
  if (!boxLocalPath(p.creds.name, r.fileName, &p.target)) {
    p.result = endRefusedTarget(p.creds, p.chunkFolder, r.objName, r.fileName);
    return false;
  }
  struct stat st {};
  if (::lstat(p.target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  const bool mayWrite = (p.creds.perms & PERM_WRITE) != 0;
  // Taken during the decryption when the file has not changed since; lower case, as stored.
  std::string localSum = p.localAhead ? p.localAhead->trusted(p.target) : "";
  if (localSum.empty()) localSum = getFileChkSum(p.target, true);
  VLOG(LL_VERB, "See if chkSum:" + localSum + " for file:" + p.target + " is checked in");
  const std::string base =
      "select v.serverId from versions v, versions w where v.fileId = w.fileId and w.objectName = ? and "
      "lower(v.chkSum) = ?";
  int64_t rc = RC_NO_ROW;
  if (!localSum.empty()) {
    rc = sqlQuery(base + " and (v.serverId = -1 or v.serverId > 0)", {r.objName, localSum}, 1, 1);
    (void)sqlFinish();
  }
  if (rc != 0 && !mayWrite) return trashLocalWork(p);
  if (rc != 0) {
    VLOG(LL_VERB, "File " + p.target + " is being worked on");
    return false;
  }
  VLOG(LL_VERB, "File " + p.target + " is checked in");
  if (!mayWrite) return true;
  rc = sqlQuery(base + " and (v.serverId = -1 or " + sqlVersionAfter("v", "w") + ") and 0 != v.state & " +
                    numText(VERSION_MADE_HERE),
                {r.objName, localSum}, 1, 1);
  (void)sqlFinish();
  if (rc == 0) {
    VLOG(LL_VERB, "File " + p.target + " already has a newer version");
    return false;
  }
  VLOG(LL_VERB, "File " + p.target + " is not modified");
  return true;
}

// Follows the renames that the pull applied while the download ran, then
// looks whether the file is still wanted: not deleted, still "Local".
bool followRename(Placement& p) {
  const std::string& O = p.req.objName;
  p.currentName = p.req.fileName;
  bool nameOk = false;
  for (int i = 0; i < 100; ++i) {
    setPlacingPath(p.creds.name + "/" + p.currentName);
    if (sqlQuery("select f.name from versions v, files f where v.fileId = f.id and v.objectName = ?", {O}, 1) != 0) {
      (void)sqlFinish();
      break;
    }
    std::string now = sqlText(0);
    (void)sqlFinish();
    if (now == p.currentName) {
      nameOk = true;
      break;
    }
    p.currentName = now;
  }
  if (!nameOk) {
    VLOG(LL_CRIT, "Failed to get new file name");
    p.result = 99;
    return false;
  }
  if (!boxLocalPath(p.creds.name, p.currentName, &p.finalPath)) {
    p.result = endRefusedTarget(p.creds, p.chunkFolder, O, p.currentName);
    return false;
  }
  p.rowId = p.fileId;
  int64_t rc = sqlQuery(
      "select f.perms, f.id, f.state from files f, versions v where f.id = v.fileId and v.objectName = ?", {O}, 1);
  if (rc == 0) {
    p.rowPerms = sqlInt64(0);
    p.rowId = sqlInt64(1);
    p.rowState = sqlInt64(2);
  }
  (void)sqlFinish();
  if (rc != 0 || (p.rowPerms & FILE_PERM_DELETED)) {
    VLOG(LL_VERB, "File " + p.target + " has been deleted");
    (void)whackFile(p.objectPath);
    if (rc == 0) {
      if (sqlExec("update versions set state = state & ~ 12 where objectName = ?", {O}, 1) != 0)
        VLOG(LL_CRIT, "failed unsetting version download stati");
      if (sqlExec("update files set state = state & ~ 4 where id = " + numText(p.rowId)) != 0)
        VLOG(LL_CRIT, "failed unsetting file download status");
    }
    return false;
  }
  if (!(p.rowState & FILE_SUBSCRIBED)) {
    // Set "Local off" while the download ran: the object stays in the store only.
    VLOG(LL_VERB, "File " + p.finalPath + " is set Local off: not placed");
    if (sqlExec("update files set state = state & ~ " + numText(FILE_DOWNLOADING) + " where id = " +
                numText(p.rowId)) != 0)
      VLOG(LL_CRIT, "failed unsetting file download status");
    return false;
  }
  return true;
}

// Takes the folder lock (the folder threads keep out while the file
// changes), moves a local file of the user's out of the way of a renamed
// one, and holds the file's folder open from the box folder down: what is
// written and renamed lands in the folder checked, even when someone swaps
// it (or a folder above it) for a link meanwhile.
bool holdTheFolder(Placement& p) {
  const int64_t B = p.creds.boxId;
  const size_t slash = p.currentName.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : p.currentName.substr(0, slash);
  const std::string W = " where boxId = ? and name = ? and 0 = perms & " + numText(FILE_PERM_DELETED);
  p.releaseSql = "update files set state = state & ~ " + numText(FILE_DOWNLOAD_PLACING) + W;
  p.releaseArgs = {B, folder};
  p.lockHeld = true;
  (void)sqlExec("update files set state = state | " + numText(FILE_DOWNLOAD_PLACING) + W, {B, folder});
  int64_t rc = sqlQuery("select state from files" + W, {B, folder}, 1);
  int64_t folderState = rc == 0 ? sqlInt64(0) : 0;
  (void)sqlFinish();
  if (rc == RC_NO_ROW) {
    // The folder's record has not come (or its row went to the trash):
    // the file waits, told once, and is placed once the folder is there.
    noticeNotPlaced(p.creds.name + "/" + p.currentName, appText(TEXT_FOLDER_NOT_THERE));
    p.result = DL_SET_ASIDE;
    return false;
  }
  if (rc != 0) {
    VLOG(LL_CRIT, "failed getting folder state for folder");
    p.result = rc;
    return false;
  }
  if (folderState & FILE_CLAIM_FILE_ACTIVITY) return false;  // a folder thread has it: a later pass places the file

  // Renamed while it downloaded: the name it goes to now was never checked.
  // A local file there that is not a posted version of this file (the
  // user's own, unposted work) keeps its bytes under a conflict name.
  struct stat st {};
  if (p.finalPath != p.target && ::lstat(p.finalPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
      !localCopyIsPostedVersion(p.rowId, p.finalPath) &&
      setAsideLocal(p.creds.name, p.currentName, TEXT_NAME_IN_WAY).empty()) {
    VLOG(LL_CRIT, "Not placing " + p.finalPath + ": a local file there cannot be moved aside");
    p.result = DL_NOT_PLACED;
    return false;
  }
  if (int err = holdEntry(getSetting("boxRoot") + p.creds.name, p.currentName, false, &p.at); err != 0) {
    p.result = err == ELOOP ? endRefusedTarget(p.creds, p.chunkFolder, p.req.objName, p.currentName)
                            : notPlacedFor(p.creds, p.currentName, err);
    return false;
  }
  return true;
}

// A folder the box deleted that stayed here only for a file of the user's in
// it, emptied since, still has the name the file goes to: the deletion made
// here already completes now, or no file of that name could ever be placed.
// Only an empty folder goes, and only where the box has no live folder of
// that name but has the deleted one's row.
void completeKeptDeletion(Placement& p) {
  struct stat st {};
  if (::fstatat(p.at.folder.get(), p.at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
  const std::string M = numText(FILE_PERM_MASK_LIVE);
  const int64_t rc = sqlQuery("select 1 from files where boxId = ?1 and name = ?2 and perms & " + M + " = " +
                                  numText(FILE_PERM_DELETED | FILE_PERM_FOLDER) +
                                  " and not exists (select 1 from files o where o.boxId = ?1 and o.name = ?2 and "
                                  "o.perms & " + M + " = " + numText(FILE_PERM_FOLDER) + ") limit 1",
                              {p.creds.boxId, p.currentName}, 1, 1);
  (void)sqlFinish();
  if (rc != 0) return;
  if (::unlinkat(p.at.folder.get(), p.at.leaf.c_str(), AT_REMOVEDIR) == 0)
    VLOG(LL_VERB, "The deleted folder kept for a file of the user's is empty now and goes: " + p.finalPath);
}

// Writes the object beside the final name in the held folder and renames it
// over that name, then records which version the file holds.
bool writeTheFile(Placement& p) {
  const dlRequest& r = p.req;
  const int64_t B = p.creds.boxId;
  // An execute bit from elsewhere never lands on a file of the user's that
  // did not have one: the row follows the disk, and the user is told. Only
  // the execute bits change: the pull may have written the row since it was
  // read (its trash bit among them), and what it wrote stands.
  if ((p.rowPerms & PERM_EXECUTABLE) && !pulledExecAllowed(p.finalPath)) {
    p.rowPerms = (p.rowPerms & ~PERM_EXECUTABLE) | PERM_EXEC_KNOWN;
    racePoint("place.execBit");
    (void)sqlExec("update files set perms = (perms & ~?) | ? where id = ?",
                  {PERM_EXECUTABLE, PERM_EXEC_KNOWN, p.rowId});
    noticeExecNotSet(p.creds.name + "/" + p.currentName);
  }
  // A second request for a version already placed (queued while the first
  // placement ran) would write the same bytes again through a temporary
  // file the user sees: when the file holds exactly what would be written
  // (bytes, mode and date) and the row already names this version, it stays.
  const mode_t mode = placedMode(p.at, p.rowPerms);
  if (alreadyPlaced(p.at, p.rowId, r.objName, r.size, r.chkSum, mode, parseUtcDate(r.modDate), p.finalPath)) {
    VLOG(LL_VERB, "File " + p.finalPath + " already holds this version");
    return false;
  }
  completeKeptDeletion(p);
  const std::string tmp = placementTempPath(p.finalPath);
  const std::string tmpLeaf = tmp.substr(tmp.rfind('/') + 1);
  const std::string text194 = appTextFmt(194, {{"FILE", p.target}});
  int why = 0;
  int64_t rc = writeAndRename(p.objectPath, p.at, tmpLeaf, tmp, mode, parseUtcDate(r.modDate), &why);
  if (rc == DL_NOT_PLACED) {
    VLOG(LL_VERB, "Failed to copy " + p.objectPath + " to " + tmp);
    p.result = why != 0 ? notPlacedFor(p.creds, p.currentName, why) : DL_NOT_PLACED;
    return false;
  }
  VLOG(LL_FLOW, "Updating: " + p.finalPath);
  if (rc != 0) {
    VLOG(LL_CRIT, "Failed to rename " + tmp + " to " + p.finalPath + ": " + std::strerror(why));
    aevPush(AEV_ALERT, 3, text194);
    ::unlinkat(p.at.folder.get(), tmpLeaf.c_str(), 0);
    removePlacingNote();
    p.result = DL_NOT_PLACED;
    return false;
  }
  forgetNotPlaced(p.creds.name + "/" + p.currentName);
  forgetPutOff(B, r.fileName);
  withdrawAlert(text194);
  VLOG(LL_INFO, "Received " + p.creds.name + "/" + p.currentName);
  rc = sqlExec("update files set objectName = ? where name = ? and perms & " + numText(FILE_PERM_DELETED) +
                   " = 0 and boxId = ?",
               {r.objName, p.currentName, B}, 1);
  crashPoint("placement.recorded");
  if (sqlExec(p.releaseSql, p.releaseArgs) != 0) VLOG(LL_CRIT, "failed releasing the folder lock");
  p.lockHeld = false;
  if (rc != 0) {
    VLOG(LL_CRIT, "failed updating objectName in files");
    p.result = rc;
    return false;
  }
  setPlacingPath("");
  (void)cleanFileVersions(B, p.rowId, r.objName, 0);
  return true;
}

// Every path ends here: the placing marks go, the windows hear of a
// success, and a folder lock still held is given back.
int64_t releasePlacement(Placement& p) {
  const dlRequest& r = p.req;
  if (r.cacheOnly == 0) (void)sqlExec("update versions set state = state & ~ 2 where objectName = ?", {r.objName}, 1);
  setPlacingPath("");
  if (p.result == 0) {
    aevPush(AEV_MODIFIED, aevNewFileInfo(p.creds.boxId, p.creds.name, p.currentName, 0), "");
    if (!p.chunkFolder.empty()) (void)whackFile(p.chunkFolder);
  }
  if (p.lockHeld && sqlExec(p.releaseSql, p.releaseArgs) != 0) VLOG(LL_CRIT, "failed releasing the folder lock");
  return p.result;
}

bool placeSteps(Placement& p) {
  const dlRequest& r = p.req;
  // A file that went to the trash meanwhile is neither checked nor recorded.
  const bool goneMeanwhile = r.cacheOnly == 0 && (r.perms & FILE_PERM_DELETED) != 0;
  if (!goneMeanwhile && (!verifyObject(p) || !recordDownload(p))) return false;
  carryOutRestore(p);
  if (r.cacheOnly == 1) return false;
  // The object is checked and recorded in the store: a try that does not
  // place the file now starts again from there. Chunks left behind would be
  // taken up at once by the resume, decrypted again and fail again, pass
  // after pass without a pause.
  if (!p.chunkFolder.empty()) (void)whackFile(p.chunkFolder);
  return keepLocalWork(p) && followRename(p) && holdTheFolder(p) && writeTheFile(p);
}

}  // namespace

int64_t dlPostProc(const BoxCredentials& creds, const dlRequest& request, const std::string& chunkFolder,
                   const std::string& objectPath, int64_t fileId, const PlainDigest* digest,
                   LocalSumAhead* localSum) {
  const dlRequest& r = request;
  VLOG(LL_FLOW, " boxId:" + numText(creds.boxId) + " inDir:" + chunkFolder + " objPath:" + objectPath +
                    " objName:" + r.objName + " fileId:" + numText(fileId) + " fileName:" + r.fileName +
                    " perms:0x" + hexText(r.perms) + " fState:0x" + hexText(r.fileState) + " versionId:" +
                    numText(r.versionId) + " size:" + numText(r.size) + " chkSum:" + r.chkSum + " vState:0x" +
                    hexText(r.versionState) + " cacheOnly:" + numText(r.cacheOnly) + " modDate:" + r.modDate);
  Placement p{creds, request};
  p.chunkFolder = chunkFolder;
  p.objectPath = objectPath;
  p.fileId = fileId;
  p.digest = digest;
  p.localAhead = localSum;
  p.currentName = r.fileName;
  (void)placeSteps(p);
  return releasePlacement(p);
}

int64_t dlPostProc(const BoxCredentials& creds, const std::string& chunkFolder, const std::string& objectPath,
                   const std::string& objectName, int64_t fileId, const std::string& fileName, int64_t perms,
                   int64_t fileState, int64_t versionId, int64_t size, const std::string& chkSum,
                   int64_t versionState, uint8_t cacheOnly, const std::string& modDate, const PlainDigest* digest,
                   LocalSumAhead* localAhead) {
  dlRequest r;
  r.boxId = creds.boxId;
  r.boxName = creds.name;
  r.objName = objectName;
  r.fileName = fileName;
  r.perms = perms;
  r.fileState = fileState;
  r.versionId = versionId;
  r.size = size;
  r.chkSum = chkSum;
  r.versionState = versionState;
  r.cacheOnly = cacheOnly;
  r.modDate = modDate;
  return dlPostProc(creds, r, chunkFolder, objectPath, fileId, digest, localAhead);
}
