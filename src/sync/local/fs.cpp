/*
 * Builds the disk paths for cached versions, restored copies and box files, computes checksums of
 * local files and passes save requests to an installed handler. Names are checked before they
 * become part of a path, and a refused one yields an empty string or false. Cache and restore
 * paths start at the folder of the database, so they move with it. The save handler is the only
 * state kept here, guarded by its own mutex.
 */
#include "sync/local/fs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/appstate.h"
#include "core/files.h"
#include "core/log.h"
#include "core/safepath.h"
#include "sdk/hash.h"
#include "store/db.h"

namespace {

// One path component that may become a folder name below a store.
bool isSingleComponent(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && isValidBoxPath(name);
}

// Goes through unsigned char because std::tolower is undefined for negative values, which bytes
// above 127 are where char is signed.
std::string lowerAscii(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::string localDataFolder() {
  // The database lies directly in the data folder, wherever the start-up put it.
  std::string db = dbPath();
  size_t slash = db.rfind('/');
  return slash == std::string::npos ? std::string() : db.substr(0, slash + 1);
}

std::string getCachePath(const std::string& boxUid, const std::string& objectName) {
  if (!isSingleComponent(boxUid) || !isValidObjectName(objectName)) {
    VLOG(LL_CRIT, "refusing cache path for uid [" + boxUid + "] and object [" + objectName + "]");
    return "";
  }
  std::string path = localDataFolder() + "cache/" + boxUid;
  (void)mkDir(path, false, 0);
  // The uid folder has to come first, as this level lies in it. Both results are ignored, so a
  // returned path doesn't prove that its folders exist.
  path += "/" + objectName.substr(0, 2);
  (void)mkDir(path, false, 0);
  return path + "/" + objectName;
}

std::string getRestorePath(const std::string& boxUid, int64_t versionId, const std::string& fileName,
                           int64_t create) {
  if (!isSingleComponent(boxUid) || (!fileName.empty() && !isValidBoxPath(fileName))) {
    VLOG(LL_CRIT, "refusing restore path for uid [" + boxUid + "] and file [" + fileName + "]");
    return "";
  }
  std::string folder = localDataFolder() + "tmp/restored/" + boxUid;

  int64_t n = 0;
  // t is the version asked for, v runs over the versions of the same file from oldest to newest.
  // With ids 5, 9 and 12, asking for 9 stops at n = 2.
  if (sqlQuery("select v.id from versions v, versions t where t.fileId = v.fileId and t.id = ? order by v.microtime",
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
  // A leading dot, or a last dot with a space after it, starts no extension. With n = 2,
  // "a.tar.gz" becomes "a.tar_2.gz" and ".profile" becomes ".profile_2".
  if (dot != std::string::npos && dot != 0 && component.find(' ', dot) == std::string::npos) {
    stem = component.substr(0, dot);
    extension = component.substr(dot + 1);
  }
  std::string name = stem + "_" + std::to_string(n);
  if (dot != std::string::npos && dot != 0 && component.find(' ', dot) == std::string::npos) name += "." + extension;
  return folder + "/" + name;
}

std::string getFileChkSum(const std::string& path, bool absolute) {
  std::string full = path;
  if (!absolute) {
    if (!isValidBoxPath(path)) return "";
    full = getSetting("boxRoot") + path;
  }
  struct stat st {};
  if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return lowerAscii(HashOfFile(full, "sha-1"));
}

bool boxLocalPath(const std::string& boxName, const std::string& filePath, std::string* out) {
  out->clear();
  std::string root = getSetting("boxRoot");
  // Joined apart from *out, so that a failed join leaves *out empty.
  std::string joined;
  if (root.empty() || !isSingleComponent(boxName) ||
      joinInsideRoot(root + boxName, filePath, &joined, /*leafMayBeLink=*/false) != SP_OK) {
    VLOG(LL_CRIT, "refusing path [" + filePath + "] of box [" + boxName + "]");
    return false;
  }
  *out = joined;
  return true;
}

namespace {
std::mutex saveToMutex;
SaveToHandler saveToHandler;
}  // namespace

void setSaveToHandler(SaveToHandler handler) {
  std::lock_guard<std::mutex> lock(saveToMutex);
  saveToHandler = std::move(handler);
}

int64_t saveTo(const std::string& source, const std::string& suggestedName) {
  SaveToHandler handler;
  {
    // The handler is copied under the lock and called after its release: a handler that calls
    // setSaveToHandler would otherwise deadlock.
    std::lock_guard<std::mutex> lock(saveToMutex);
    handler = saveToHandler;
  }
  if (!handler) {
    VLOG(LL_WARN, "no save requester for " + source + " (" + suggestedName + ")");
    return 0;
  }
  return handler(source, suggestedName);
}
