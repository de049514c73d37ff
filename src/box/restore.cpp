#include "box/restore.h"
#include "box/boxrows.h"
#include "core/strings.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "core/appevents.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/heldfolder.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/programs.h"
#include "core/safepath.h"
#include "core/saveto.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/versionorder.h"

namespace {


// The text of a live file of the box with the same name as the version's (or
// file's) row: "<box name>/<path>", or "" when there is none.
std::string liveNamesake(const std::string& sql, int64_t id) {
  std::string found;
  if (sqlQuery(sql, {id}, 0, 0) == 0 && sqlNext()) found = sqlText(0);
  (void)sqlFinish();
  return found;
}

void reportNamesake(const std::string& text) {
  aevPush(AEV_NOTIFICATION, 0, appTextFmt(248, {{"FILE", text}}));
}

void restoreIntoBox(const BoxCredentials& creds, int64_t versionId, const std::string& fileName,
                    const std::string& cachePath) {
  std::string namesake = liveNamesake(
      "select b.name || '/' || g.name from files f join files g on f.boxId = g.boxId and f.name = g.name join "
      "versions v on v.fileId = f.id join boxes b on b.id = f.boxId where 0 = g.perms & " +
          kDeleted + " and v.id = ?",
      versionId);
  if (!namesake.empty()) {
    reportNamesake(namesake);
    whackFile(cachePath);
    return;
  }
  std::string target;
  if (!boxLocalPath(creds.name, fileName, &target)) {
    whackFile(cachePath);
    return;
  }
  // Into the file's folder held open from the box folder down (made where
  // missing): a folder swapped for a link meanwhile cannot take it elsewhere.
  HeldEntry at;
  int err = mkDir(getSetting("boxRoot") + creds.name, false, 1) == 0
                ? holdEntry(getSetting("boxRoot") + creds.name, fileName, true, &at)
                : ENOTDIR;
  // The database knows no live file of that name, but the disk may hold one
  // that is not recorded yet: it is never overwritten.
  struct stat st {};
  if (err == 0 && ::fstatat(at.folder.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    VLOG(LL_WARN, "not restoring over the unrecorded file " + target);
    reportNamesake(creds.name + "/" + fileName);
    whackFile(cachePath);
    return;
  }
  if (err == 0) {
    UniqueFd store(::open(PathParent(cachePath).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    err = store ? moveEntryAt(store.get(), PathLeaf(cachePath), at.folder.get(), at.leaf) : errno;
  }
  if (err != 0) {
    VLOG(LL_CRIT, "Failed to move " + cachePath + " to " + target + " (" + std::strerror(err) + ")");
    whackFile(cachePath);
    return;
  }
  aevPush(AEV_EVENT_INFO, 0, appTextFmt(250, {{"FILE", creds.name + "/" + fileName}}));
}

void openCopy(const BoxCredentials& creds, int64_t versionId, const std::string& fileName,
              const std::string& cachePath) {
  std::string restorePath = getRestorePath(creds.uid, versionId, fileName, 1);
  // An older copy of the same version is ours (below tmp/restored/) and is replaced.
  if (!restorePath.empty()) (void)unlink(restorePath.c_str());
  int err = restorePath.empty() ? EINVAL : copyFileToNew(cachePath, restorePath);
  if (err != 0) {
    VLOG(LL_CRIT, "Failed to copy " + cachePath + " to " + restorePath + " (" + std::strerror(err) + ")");
    return;
  }
  // The plain path as one argument: a name with blanks, "#" or "%" opens as it is.
  openUrlOrFile(restorePath);
}

// The leading bytes of `text`, at most `limit`, never ending inside a UTF-8 sequence.
std::string utf8Prefix(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// stem + suffix ("_<n>[.<extension>]") within one name's 255 bytes: a name
// that already used them up otherwise could never be restored. The stem gives
// way first, so the copy keeps its number and the extension that picks the
// program it opens with; an extension too long to leave a stem is cut as well.
std::string fitRestoreName(const std::string& stem, std::string suffix) {
  constexpr size_t kNameMax = NAME_MAX;
  constexpr size_t kMinStem = 16;
  if (stem.size() + suffix.size() <= kNameMax) return stem + suffix;
  if (suffix.size() > kNameMax - kMinStem) suffix = utf8Prefix(suffix, kNameMax - kMinStem);
  return utf8Prefix(stem, kNameMax - suffix.size()) + suffix;
}

}  // namespace

uint8_t recoverVersion(int64_t fileId, int64_t versionId, int64_t flags) {
  VLOG(LL_VERB, "fileId:" + std::to_string(fileId) + " versionId:" + std::to_string(versionId));
  if (fileId == 0) return 0;

  std::string name;
  if (sqlQuery("select name from files where id = ?", {fileId}, 1, 0) == 0) name = sqlText(0);
  (void)sqlFinish();
  if (!isValidBoxPath(name)) {
    VLOG(LL_CRIT, "refusing file [" + name + "] of fileId:" + std::to_string(fileId));
    return 0;
  }

  if (flags & VERSION_RESTORE) {
    std::string namesake = liveNamesake(
        "select b.name || '/' || g.name from files f join files g on f.boxId = g.boxId and f.name = g.name join "
        "boxes b on b.id = f.boxId where 0 = g.perms & " +
            kDeleted + " and f.id = ?",
        fileId);
    if (!namesake.empty()) {
      reportNamesake(namesake);
      return 0;
    }
  }

  if (versionId == 0) {
    // The newest confirmed version; a file that has none yet takes its newest own row.
    if (sqlQuery("select v.id from versions v where v.fileId = ? and " + sqlNoLaterVersion("v") +
                     " order by v.serverId > 0 desc, v.id desc limit 1",
                 {fileId}, 0, 0) == 0 &&
        sqlNext())
      versionId = sqlInt64(0);
    (void)sqlFinish();
    if (versionId == 0) {
      VLOG(LL_CRIT, "no version id for fileId:" + std::to_string(fileId));
      return 0;
    }
  }

  int64_t bits = flags | VERSION_ACT_WHEN_DOWNLOADED | VERSION_KEPT;
  if (sqlExec("update versions set state = state  | " + std::to_string(bits) + " where id = ?", {versionId}, 0) !=
      0) {
    VLOG(LL_CRIT, "there was an error setting the subscribe state");
    return 0;
  }
  return 1;
}

void restoreVersion(int64_t boxId, int64_t versionId, int64_t versionState) {
  VLOG(LL_VERB, "boxId: " + std::to_string(boxId) + " versionId:" + std::to_string(versionId) +
                    " vState:" + hexText(versionState));
  if (boxId == 0 || versionId == 0) {
    VLOG(LL_CRIT, "parameter missing");
    return;
  }
  BoxCredentials creds;
  creds.boxId = boxId;
  if (loadBoxCredentials(creds) != 0) return;

  std::string fileName, objectName;
  if (sqlQuery("select f.name, v.objectName from files f, versions v where v.fileId = f.id and f.boxId = ? and "
               "v.id = ?",
               {boxId, versionId}, 0, 0) == 0 &&
      sqlNext()) {
    fileName = sqlText(0);
    objectName = sqlText(1);
  }
  (void)sqlFinish();
  VLOG(LL_VERB, "fileName:" + fileName + " objName:" + objectName);
  if (fileName.empty() || objectName.empty()) {
    VLOG(LL_CRIT, "file or object name missing");
    return;
  }
  if (!isValidBoxPath(fileName)) {
    VLOG(LL_CRIT, "refusing file [" + fileName + "]");
    return;
  }

  std::string cachePath = getCachePath(creds.uid, objectName);
  struct stat st {};
  if (cachePath.empty() || stat(cachePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    VLOG(LL_CRIT, "File " + cachePath + " not a file");
    return;
  }

  if (versionState & VERSION_RESTORE) {
    restoreIntoBox(creds, versionId, fileName, cachePath);
  } else if (!(versionState & VERSION_SAVE_AS)) {
    openCopy(creds, versionId, fileName, cachePath);
  } else if (threadBlock().threadName == "main") {
    (void)saveTo(cachePath, fileName);
  } else {
    auto pair = std::make_unique<saveToPair>();
    pair->source = cachePath;
    pair->target = fileName;
    aevPush(AEV_SAVE_TO, std::move(pair), "");
  }
}

std::string getRestorePath(const std::string& boxUid, int64_t versionId, const std::string& fileName,
                           int64_t create) {
  if (!isSinglePathComponent(boxUid) || (!fileName.empty() && !isValidBoxPath(fileName))) {
    VLOG(LL_CRIT, "refusing restore path for uid [" + boxUid + "] and file [" + fileName + "]");
    return "";
  }
  std::string folder = localDataPaths().restored + boxUid;

  int64_t n = 0;
  if (sqlQuery("select v.id from versions v, versions t where t.fileId = v.fileId and t.id = ? order by " +
                   sqlVersionOrder("v"),
               {versionId}, 0, 0) == 0) {
    while (sqlNext()) {
      ++n;
      if (sqlInt64(0) == versionId) break;
    }
    // A version without a row counts 0, not the number of rows walked.
    if (sqlInt64(0) != versionId) n = 0;
    (void)sqlFinish();
  }

  if (create == 1) (void)mkDir(folder, false, 0);
  folder += "/" + std::to_string(versionId);
  if (create == 1) (void)mkDir(folder, false, 0);

  size_t slash = fileName.rfind('/');
  std::string component = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  std::string stem = component;
  std::string extension;
  size_t dot = component.rfind('.');
  if (dot != std::string::npos && dot != 0 && component.find(' ', dot) == std::string::npos) {
    stem = component.substr(0, dot);
    extension = component.substr(dot + 1);
  }
  std::string suffix = "_" + std::to_string(n);
  if (dot != std::string::npos && dot != 0 && component.find(' ', dot) == std::string::npos) suffix += "." + extension;
  return folder + "/" + fitRestoreName(stem, suffix);
}
