#include "box/cleanversions.h"
#include "box/boxrows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/crashpoint.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/heldfolder.h"
#include "core/log.h"
#include "crypto/hash.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/writemark.h"

namespace {

const std::string kDownloadState = std::to_string(VERSION_MADE_HERE | VERSION_CACHED | VERSION_DOWNLOADING);
const std::string kDownloadStateKept =
    std::to_string(VERSION_MADE_HERE | VERSION_CACHED | VERSION_DOWNLOADING | VERSION_KEPT);
const std::string kKept = std::to_string(VERSION_KEPT);
const std::string kFolder = std::to_string(FILE_PERM_FOLDER);
const std::string kCached = std::to_string(VERSION_CACHED);

SqlArgs concat(SqlArgs a, const SqlArgs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct LocalRow {
  std::string boxName;
  std::string path;
  int64_t fileId = 0;
};

// Step 3: the local copies of the chosen files that are neither folders nor deleted.
void deleteLocalCopies(int64_t boxId, const VersionCleanScope& scope) {
  std::vector<LocalRow> rows;
  if (sqlQuery("select b.name, f.name, f.id from boxes b, files f where " + scope.fileCondition + " and f.perms & " +
                   kFolderOrDeleted + " = 0 and b.id = f.boxId and b.id = ?",
               concat(scope.args, {boxId}), 0, 1) == 0) {
    while (sqlNext()) rows.push_back({sqlText(0), sqlText(1), sqlInt64(2)});
  }
  (void)sqlFinish();

  for (const LocalRow& row : rows) {
    std::string path;
    if (!boxLocalPath(row.boxName, row.path, &path)) continue;  // refused and logged; nothing touched
    // The file is compared and unlinked in the folder that was checked, held
    // open: a folder swapped for a link meanwhile cannot send the unlink out.
    HeldEntry at;
    if (holdEntry(getSetting("boxRoot") + row.boxName, row.path, false, &at) != 0) continue;
    UniqueFd file(::openat(at.folder.get(), at.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // missing, a folder or a link
    if (!localCopyIsPostedVersion(row.fileId, "/proc/self/fd/" + std::to_string(file.get()))) {
      VLOG(LL_WARN, "keeping locally changed file: " + path);
    } else {
      racePoint("clean.unlink");
      struct stat now {};
      VLOG(LL_VERB, "removing: " + path);
      if (::fstatat(at.folder.get(), at.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
          now.st_dev != st.st_dev)
        VLOG(LL_WARN, "keeping " + path + ": another file took its name while it was compared");
      else if (::unlinkat(at.folder.get(), at.leaf.c_str(), 0) != 0)
        VLOG(LL_CRIT, "failed to remove: " + path + " (" + std::strerror(errno) + ")");
    }
    aevPush(AEV_MODIFIED, aevNewFileInfo(boxId, row.boxName, row.path, 0), "");
  }
}

struct CachedRow {
  std::string uid;
  std::string objectName;
  int64_t versionId = 0;
  bool cachedBit = false;
};

// Step 4: the cached objects of the chosen versions (folders excluded, deleted
// files included). A removed object takes its cache bit with it, so that no
// row claims an object that is no longer there.
void removeCachedObjects(int64_t boxId, const VersionCleanScope& scope, const std::string& objectName) {
  std::string sql = "select b.uid, v.objectName, v.id, v.state & " + kCached +
                    " from boxes b, files f, versions v where " +
                    scope.fileCondition + " and f.perms & " + kFolder +
                    " = 0 and f.id = v.fileId and b.id = f.boxId and b.id = ?";
  SqlArgs args = concat(scope.args, {boxId});
  if (!objectName.empty()) {
    sql += " and v.state & " + kKept + " = 0 and v.objectName != ?";
    args.emplace_back(objectName);
  }
  std::vector<CachedRow> rows;
  if (sqlQuery(sql, args, 0, 0) == 0) {
    while (sqlNext()) rows.push_back({sqlText(0), sqlText(1), sqlInt64(2), sqlInt64(3) != 0});
  }
  (void)sqlFinish();

  for (const CachedRow& row : rows) {
    if (row.objectName.empty()) continue;  // never posted: nothing can be cached under it
    if (!storeMayHoldObjects(row.uid)) continue;  // no store folder: nothing to remove
    // Only a look: removing makes no folders.
    std::string cachePath = cachePathOf(row.uid, row.objectName);
    if (cachePath.empty()) continue;  // refused and logged
    VLOG(LL_VERB, "removing cached object: " + cachePath);
    if (whackFile(cachePath) == 1 && row.cachedBit)
      (void)sqlExec("update versions set state = state & ~ " + kCached + " where id = ? and state & " + kCached +
                        " != 0",
                    {row.versionId}, 0);
  }
}

}  // namespace

bool localCopyIsPostedVersion(int64_t fileId, const std::string& localPath) {
  int64_t size = fileSizeQuery(localPath);
  if (size < 0) return false;
  std::vector<std::string> sums;
  if (sqlQuery("select chkSum from versions where fileId = ? and serverId != 0 and size = ?", {fileId, size}, 0, 0) ==
      0) {
    while (sqlNext()) sums.push_back(sqlText(0));
  }
  (void)sqlFinish();
  if (sums.empty()) return false;
  std::string local = getFileChkSum(localPath, true);  // lower-case hex
  if (local.empty()) return false;
  for (const std::string& sum : sums)
    if (sameChkSum(sum, local)) return true;
  return false;
}

int64_t cleanVersions(int64_t boxId, const VersionCleanScope& scope, const std::string& objectName,
                      bool deleteLocal) {
  int64_t ret;
  if (objectName.empty()) {
    // Only rows with a bit to clear are written (most have none).
    ret = sqlExec("update versions set state = state & ~ " + kDownloadStateKept + " where state & " +
                      kDownloadStateKept + " != 0 and fileId in ( select f.id from files f where f.perms & " + kDeleted +
                      " = 0 and f.boxId = ? and " + scope.fileCondition + ")",
                  concat({boxId}, scope.args), 0);
  } else {
    ret = sqlExec("update versions set state = state & ~ " + kDownloadState + " where state & " + kDownloadState +
                      " != 0 and state & " + kKept + " = 0 and objectName != ? and fileId in ( select f.id from files f where f.perms & " + kDeleted +
                      " = 0 and f.boxId = ? and " + scope.fileCondition + ")",
                  concat({objectName, boxId}, scope.args), 0);
  }
  if (ret != 0) {
    VLOG(LL_CRIT, "there was an error resetting the download states");
    return 0;
  }
  if (objectName.empty() && deleteLocal) deleteLocalCopies(boxId, scope);
  removeCachedObjects(boxId, scope, objectName);
  return 1;
}

int64_t cleanFileVersions(int64_t boxId, int64_t fileId, const std::string& objectName, uint8_t keepLocal) {
  VLOG(LL_VERB, "fileId: " + std::to_string(fileId) + " boxId: " + std::to_string(boxId) +
                    " objectName: " + objectName);
  // Inside a write transaction (a pull applying deletions), one look tells
  // when there is nothing to do: no version of the file carries a bit to
  // clear and the box's object store folder is missing. That look replaces
  // the update, the listing and a removal per version.
  if (keepLocal != 0 && dbWriteMark().db != nullptr) {
    std::string uid;
    bool bits = true;
    if (sqlQuery("select b.uid, exists (select 1 from versions v where v.fileId = ? and v.state & " +
                     kDownloadStateKept + " != 0) from boxes b where b.id = ?",
                 {fileId, boxId}, 1, 1) == 0) {
      uid = sqlText(0);
      bits = sqlInt64(1) != 0;
    }
    (void)sqlFinish();
    if (!bits && !uid.empty() && !storeMayHoldObjects(uid)) return 1;
  }
  return cleanVersions(boxId, {"f.id = ?", {fileId}}, objectName, keepLocal == 0);
}
