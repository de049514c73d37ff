#include "sync/pull/dlprocessor.h"
#include "core/strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/crashpoint.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/pauses.h"
#include "core/programs.h"
#include "core/result.h"
#include "crypto/hash.h"
#include "protocol/boxrequest.h"
#include "protocol/filerequests.h"
#include "protocol/proto.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/versionorder.h"
#include "sync/local/chunkcipher.h"
#include "sync/pull/dlrequests.h"
#include "sync/pull/placement.h"

namespace {

// Text shown once per version and run when the box root lacks room for it.
constexpr int64_t TEXT_NO_ROOM = 410;
constexpr int64_t kReserve = 10485760;

std::mutex downloadHookMutex;
std::function<int64_t(const std::string&, int64_t*)> spaceHook;

int64_t freeSpace(const std::string& folder, int64_t* freeBytes) {
  std::function<int64_t(const std::string&, int64_t*)> hook;
  {
    std::lock_guard<std::mutex> lock(downloadHookMutex);
    hook = spaceHook;
  }
  if (hook) return hook(folder, freeBytes);
  return getDiskSpace(folder, freeBytes, nullptr);
}

// Once per version and run: a large file must neither end the program nor
// fill the notices at every pass.
bool firstNoRoomNotice(int64_t versionId) {
  static std::mutex m;
  static std::set<int64_t> told;
  std::lock_guard<std::mutex> lock(m);
  return told.insert(versionId).second;
}

bool isIoError(int64_t rc) {
  return rc == CC_NO_MEMORY || rc == CC_CANNOT_READ || rc == CC_SHORT_IO || rc == CC_INVALID ||
         rc == CC_CANNOT_WRITE;
}

// Chunks the provider refused (it does not have them, or will not give
// them), by object and number. Such a chunk is asked for again only after a
// pause that doubles with each refusal up to its bound: a flood of pull
// passes, each queueing the version again, then costs no request at all.
PauseTable chunkPauses(10000, 600000, 4096);

std::string pauseKey(const std::string& objectName, int64_t n) { return objectName + "#" + numText(n); }

// The code of the refusal whose pause still runs for this chunk; 0 when it may be asked for.
int64_t chunkPaused(const std::string& objectName, int64_t n) {
  int64_t code = 0;
  return chunkPauses.running(pauseKey(objectName, n), timerMs(), &code) ? code : 0;
}

// Takes the answer to a chunk request into account. Only a refusal in the
// provider's own words, its non-zero code, starts or lengthens a pause: a
// failure here (a rename, a request not sent), a lost connection, a reply
// that failed its check or one whose code is 0 or missing is no word from the
// provider on the chunk, and asking again at the next pass is right.
void chunkAnswered(const std::string& objectName, int64_t n, int64_t rc, bool providerRefused) {
  if (rc != 0 && !providerRefused) return;
  const std::string key = pauseKey(objectName, n);
  if (rc == 0) {
    chunkPauses.forget(key);
    return;
  }
  const int64_t pauseMs = chunkPauses.lengthen(key, timerMs(), rc).pauseMs;
  VLOG(LL_WARN, "The provider refused chunk " + numText(n) + " of " + objectName + " (code " + numText(rc) +
                    "); it is asked for again in " + numText(pauseMs / 1000) + " s");
}

void syncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

void setDownloadSpaceHook(std::function<int64_t(const std::string&, int64_t*)> hook) {
  std::lock_guard<std::mutex> lock(downloadHookMutex);
  spaceHook = std::move(hook);
}

int64_t dlFetchChunks(const BoxCredentials& creds, const std::string& dir, const std::string& objectName,
                      int64_t count, uint8_t cacheOnly, int64_t* perms) {
  std::string prev;
  for (int64_t n = 1; n <= count; ++n) {
    const std::string found = findChunkFile(dir, n);
    VLOG(LL_VERB, "Looking for:" + dir + numText(n) + "_* produces:" + found);
    if (!found.empty()) {
      VLOG(LL_VERB, "Skipping request for already downloaded " + found);
      prev = found;
      continue;
    }
    // A chunk cut off while it was received has only its number: fetched again.
    ::unlink((dir + numText(n) + "_").c_str());
    if (!prev.empty()) {
      const std::string expected = prev.substr(prev.find('_') + 1);
      const std::string actual = HashOfFile(dir + prev, "sha-1");
      const std::string name = prev;
      prev.clear();
      if (!sameChkSum(actual, expected)) {
        VLOG(LL_VERB, "actual chkSum: " + actual + " of file " + name + " doesn't match the specified chkSum: " +
                          expected);
        ::unlink((dir + name).c_str());
        n -= 2;  // fetch the previous number again
        continue;
      }
    }
    if (cacheOnly == 0 && n % 3 == 1) {
      int64_t rc = sqlQuery("select f.perms, f.state from files f, versions v where f.id = v.fileId and "
                            "v.objectName = ?",
                            {objectName}, 1);
      int64_t p = rc == 0 ? sqlInt64(0) : 0;
      int64_t s = rc == 0 ? sqlInt64(1) : 0;
      (void)sqlFinish();
      if (rc != 0 || (p & FILE_PERM_DELETED)) {
        VLOG(LL_VERB, "file was deleted, no need to finish downloading");
        *perms |= FILE_PERM_DELETED;
        (void)whackFile(dir);
        return 0;
      }
      if (!(s & FILE_SUBSCRIBED)) {
        VLOG(LL_VERB, "file was set Local off, no need to finish downloading");
        (void)whackFile(dir);
        return DL_NOT_WANTED;
      }
    }
    // Stopping between chunks keeps the shutdown within its wait; what came stays.
    if (appState.quitFlag.load()) return RC_STOPPED;
    if (const int64_t code = chunkPaused(objectName, n); code != 0) {
      VLOG(LL_VERB, "Not asking for chunk " + numText(n) + " of " + objectName + " yet: refused with code " +
                        numText(code));
      return code;
    }
    bool refused = false;
    const int64_t rc = postFileRequest(creds, objectName, n, &refused);
    chunkAnswered(objectName, n, rc, refused);
    if (rc != 0) return rc;
    // Encrypted, but still the member's content: for the owner's eyes only.
    if (const std::string got = findChunkFile(dir, n); !got.empty()) ::chmod((dir + got).c_str(), 0600);
  }
  return 0;
}

int64_t dlDecryptObject(const std::string& dir, const std::string& objectPath, const std::string& keyHex,
                        const std::string& recipe, PlainDigest* digest) {
  const size_t bar = recipe.find('|');
  const std::string algo = recipe.substr(0, bar);
  const std::string iv = bar == std::string::npos ? "" : recipe.substr(bar + 1);
  // A dot name is never taken for a chunk.
  const std::string part = dir + ".object";
  int64_t rc = decryptFromChunks(dir, part, keyHex, algo, iv, digest);
  if (rc != 0) {
    // The chunks matched the provider's Check-Sum, so fetching them again
    // cannot help: a cipher error is a corrupt object. I/O errors keep the chunks.
    return isIoError(rc) ? rc : DL_OBJECT_CORRUPT;
  }
  crashPoint("download.decrypted");  // whole, not yet in the store
  syncFile(part);
  if (renamePath(part, objectPath) == 0) {
    VLOG(LL_CRIT, "Failed to rename " + part + " to " + objectPath);
    (void)whackFile(part);
    return DL_NOT_PLACED;
  }
  return 0;
}

namespace {

// A version the object store holds whole goes straight to placement, without traffic; empty when it is not there.
std::optional<int64_t> placeFromStore(const BoxCredentials& creds, const dlRequest& r, const std::string& objectPath) {
  if (fileSizeQuery(objectPath) != r.size) return std::nullopt;
  PlainDigest present{r.size, getFileChkSum(objectPath, true)};
  if (!sameChkSum(present.sha1, r.chkSum)) return std::nullopt;
  int64_t rc = dlPostProc(creds, r, "", objectPath, -1, &present);
  if (dlPostProcFailureIsNews(rc)) VLOG(LL_CRIT, "failed postproc with ec: " + numText(rc));
  return rc;
}

// A version is fetched only while the box root keeps the reserve free beyond twice its size; else the user hears once.
bool noRoomFor(const dlRequest& r) {
  const std::string root = getSetting("boxRoot");
  int64_t freeBytes = -10;
  if (freeSpace(root, &freeBytes) != 0 || freeBytes == -10) return false;
  VLOG(LL_VERB, "space for " + root + " is:" + numText(freeBytes) + " bytes");
  if (freeBytes - 2 * r.size >= kReserve) return false;
  // Skipped, not the end of the program: one large file of any member
  // would otherwise stop it at every start.
  if (firstNoRoomNotice(r.versionId))
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_NO_ROOM, {{"NAME", r.boxName + "/" + r.fileName}}));
  return true;
}

// The version's chunks fetched, decrypted into the object store and placed: 0, or the code of the failing step.
int64_t fetchAndPlace(const BoxCredentials& creds, dlRequest& r, const std::string& objectPath, int64_t fileId) {
  std::string recipe;
  if (int64_t rc = sqlQuery("select cipher from versions where objectName = ?", {r.objName}, 1, 1); rc != 0) {
    (void)sqlFinish();
    VLOG(LL_CRIT, "failed getting cipher");
    return rc;
  }
  recipe = sqlText(0);
  (void)sqlFinish();
  const int64_t count = chunkCountOf(r.size);
  VLOG(LL_VERB, "size: " + numText(r.size) + " chunkCount: " + numText(count) + " recipe:" + recipe);

  const std::string dir = dataPaths().downloads + r.objName + "/";
  ::mkdir(dir.c_str(), 0700);
  if (int64_t rc = dlFetchChunks(creds, dir, r.objName, count, r.cacheOnly, &r.perms); rc != 0) return rc;

  PlainDigest digest;
  LocalSumAhead localSum;
  const bool gone = r.cacheOnly == 0 && (r.perms & FILE_PERM_DELETED);
  if (!gone) {
    // The placement's look at the local file, made while the chunks are decrypted.
    localSum.start(creds, r.fileName, r.cacheOnly);
    const int64_t rc = dlDecryptObject(dir, objectPath, creds.boxKey, recipe, &digest);
    if (rc == DL_OBJECT_CORRUPT) {
      VLOG(LL_CRIT, "Failed to decrypt " + r.objName);
      (void)dlMarkCorrupt(creds, dir, "", r.objName, fileId, r.fileName, r.cacheOnly);
      return rc;
    }
    if (rc != 0) {
      VLOG(LL_CRIT, "Failed to decrypt " + r.objName);
      return rc;
    }
  }
  const int64_t result = dlPostProc(creds, r, dir, objectPath, fileId, gone ? nullptr : &digest, &localSum);
  if (dlPostProcFailureIsNews(result)) VLOG(LL_CRIT, "failed postproc with ec: " + numText(result));
  return result;
}

}  // namespace

int64_t dlProcessor(dlRequest& r) {
  VLOG(LL_FLOW, dlRequestText(r));
  // Put off until its pause is over: the pull queues the file at every pass,
  // and not even the stored object is hashed again meanwhile.
  if (r.cacheOnly == 0 && dlPlacementPutOff(r.boxId, r.fileName)) return DL_SET_ASIDE;
  BoxCredentials creds;
  creds.boxId = r.boxId;
  if (int64_t rc = loadUsableBoxCredentials(creds); rc != 0) return rc;
  if (creds.state & BOX_DELETED) return 0;
  const std::string objectPath = getCachePath(creds.uid, r.objName);
  if (objectPath.empty()) return 64;

  // Already in the object store: straight to placement, no traffic.
  if (const std::optional<int64_t> placed = placeFromStore(creds, r, objectPath)) return *placed;
  if (noRoomFor(r)) return DL_NO_ROOM;

  if (int64_t rc = sqlExec("update versions set state = (state & ~ " + numText(VERSION_DOWNLOAD_QUEUED) + ") | " +
                               numText(VERSION_DOWNLOADING) + " where objectName = ?",
                           {r.objName});
      rc != 0) {
    VLOG(LL_CRIT, "failed setting downloading status");
    return rc;
  }
  const int64_t fileId = fileWhoseNewestIs(r.objName);
  if (fileId != -1)
    (void)sqlExec("update files set state = state | " + numText(FILE_DOWNLOADING) + " where id = " + numText(fileId));
  aevPush(AEV_MODIFIED, aevNewFileInfo(r.boxId, r.boxName, r.fileName, 0), "");

  const int64_t result = fetchAndPlace(creds, r, objectPath, fileId);
  // The file row's download mark must not outlive a failed download.
  if (result != 0 && fileId != -1)
    (void)sqlExec("update files set state = state & ~ " + numText(FILE_DOWNLOADING) + " where id = " + numText(fileId));
  return result;
}
