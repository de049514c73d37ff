#include "sync/local/tUpload.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/result.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "core/wait.h"
#include "crypto/hash.h"
#include "protocol/filerequests.h"
#include "protocol/proto.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/local/chunkahead.h"
#include "sync/local/postingrecord.h"
#include "sync/local/ulrequest.h"
#include "sync/workers.h"

namespace {

constexpr int64_t CYCLE_MS = 10000;
constexpr int64_t RETRY_FIRST_MS = 10000;
constexpr int64_t RETRY_MAX_MS = 3600000;
constexpr int64_t PROTO_SIZE_LIMIT = 47;
constexpr int64_t TEXT_UPLOAD_STUCK = 510;

// A parked post that the provider refused in a way that trying again at once
// cannot change: when it may be tried next, and the file's object name at the
// refusal (a new version of the file ends the pause).
struct Retry {
  std::string fileObjectName;
  int64_t delayMs = 0;
  int64_t nextTry = 0;
};
std::mutex retryMutex;
std::map<int64_t, Retry> retries;   // by file id
std::set<int64_t> toldFiles;        // files the user has heard about in this run

// Entry names of uploads/ that do not begin with ".", sorted so that the
// runs are repeatable.
std::vector<std::string> uploadEntries() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dataPaths().uploads, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.empty() && name[0] != '.') out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Only a name of digits alone is a version id: object names may begin with digits.
int64_t versionIdOf(const std::string& name) {
  if (name.empty() || name.size() > 18) return 0;
  for (char c : name)
    if (c < '0' || c > '9') return 0;
  return std::stoll(name);
}


// Finishes what a post left half done after the provider had named the
// object: the version row from the folder's "posting" record and recipe, the
// plain copy into the object store, the file row pointed at the new version.
// The version row's id, or 0 when the folder holds nothing to build it from.
int64_t completeParkedPost(const std::string& folder, const std::string& objectName) {
  PostingRecord record;
  if (readPostingRecord(folder, record) != 0) return 0;
  std::string recipe = LoadTextFile(folder + "cipher");
  while (!recipe.empty() && (recipe.back() == '\n' || recipe.back() == '\r' || recipe.back() == ' '))
    recipe.pop_back();
  if (!isValidCipherRecipe(recipe)) {
    VLOG(LL_CRIT, "no usable cipher recipe in " + folder);
    return 0;
  }
  if (sqlQuery("select boxId, state from files where id = ?", {record.fileId}) != 0) {
    (void)sqlFinish();
    VLOG(LL_CRIT, "no file row " + numText(record.fileId) + " for the parked post " + folder);
    return 0;
  }
  BoxCredentials creds;
  creds.boxId = sqlInt64(0);
  const int64_t fileState = sqlInt64(1);
  (void)sqlFinish();
  if (loadBoxCredentials(creds) != 0) return 0;
  // The file's publish request goes with its new version, as a finished post carries it.
  const int64_t state = VERSION_NEW_LOCAL | (fileState & FILE_PUBLISH_REQUEST ? VERSION_PUBLISH_REQUEST : 0);
  if (sqlExec("insert into versions (fileId, serverId, parent, objectName, size, modDate, chkSum, userId, cipher, "
              "state) values (?, -1, ?, ?, ?, ?, ?, ?, ?, ?)",
              {record.fileId, record.parent, objectName, record.size, record.modDate, record.chkSum, creds.userId,
               recipe, state},
              1) != 0)
    (void)sqlExec("update versions set state = state | " + numText(state) + " where objectName = ? and fileId = ?",
                  {objectName, record.fileId});
  int64_t versionId = 0;
  if (sqlQuery("select id from versions where objectName = ? and fileId = ?", {objectName, record.fileId}) == 0)
    versionId = sqlInt64(0);
  (void)sqlFinish();
  if (versionId == 0) return 0;
  VLOG(LL_INFO, "wrote the version row " + numText(versionId) + " of the parked post " + folder);

  const std::string copy = folder + "file";
  if (fileSizeQuery(copy) >= 0) {
    const std::string cached = getCachePath(creds.uid, objectName);
    if (cached.empty()) {
      VLOG(LL_CRIT, "no object store path for " + objectName);
    } else if (fileSizeQuery(cached) >= 0 && sameChkSum(getFileChkSum(cached, true), record.chkSum)) {
      (void)whackFile(copy);
    } else if (std::rename(copy.c_str(), cached.c_str()) != 0) {
      VLOG(LL_CRIT, "Failed to move file: " + copy + " to: " + cached);
    }
  }
  (void)sqlExec("update files set objectName = ? where id = ? and objectName = ?",
                {objectName, record.fileId, record.parent});
  return versionId;
}

// Notes a refusal that cannot heal by itself, and tells the user once per file and run.
void noteStuck(int64_t fileId, const std::string& fileObjectName, int64_t boxId, const std::string& boxName,
               const std::string& fileName, int64_t code) {
  bool tell = false;
  int64_t delay = 0;
  {
    std::lock_guard<std::mutex> lock(retryMutex);
    Retry& r = retries[fileId];
    r.delayMs = r.delayMs == 0 || r.fileObjectName != fileObjectName ? RETRY_FIRST_MS
                                                                     : std::min(r.delayMs * 2, RETRY_MAX_MS);
    r.fileObjectName = fileObjectName;
    r.nextTry = timerMs() + r.delayMs;
    delay = r.delayMs;
    tell = toldFiles.insert(fileId).second;
  }
  VLOG(LL_WARN, "the parked post of " + fileName + " in box " + numText(boxId) + " was refused with " + numText(code) +
                    ", next try in " + numText(delay) + " ms");
  if (tell)
    (void)aevPush(AEV_NOTIFICATION, 0,
                  appTextFmt(TEXT_UPLOAD_STUCK, {{"FILENAME", fileName}, {"BOXNAME", boxName}, {"CODE", numText(code)}}));
}

// True while the file's parked post waits out its pause.
bool pausing(int64_t fileId, const std::string& fileObjectName) {
  std::lock_guard<std::mutex> lock(retryMutex);
  auto it = retries.find(fileId);
  if (it == retries.end()) return false;
  if (it->second.fileObjectName != fileObjectName) {
    retries.erase(it);  // a new version of the file
    return false;
  }
  return timerMs() < it->second.nextTry;
}

void clearPause(int64_t fileId) {
  std::lock_guard<std::mutex> lock(retryMutex);
  retries.erase(fileId);
}

}  // namespace

void ulForgetRetries() {
  std::lock_guard<std::mutex> lock(retryMutex);
  retries.clear();
  toldFiles.clear();
}

int64_t ulPrepareResume() {
  const std::string uploads = dataPaths().uploads;
  if (uploads.empty()) return 0;
  for (const std::string& name : uploadEntries()) {
    VLOG(LL_VERB, "Looking at incomplete upload folder " + name);
    // Version ids are already resumable; names that are no object names are
    // left to ulDoResume (junk or ignored).
    if (versionIdOf(name) > 0 || !isValidObjectName(name)) continue;
    int64_t versionId = 0;
    if (sqlQuery("select id from versions where objectName = ?", {name}) == 0) versionId = sqlInt64(0);
    (void)sqlFinish();
    if (versionId == 0) versionId = completeParkedPost(uploads + name + "/", name);
    if (versionId == 0) {
      VLOG(LL_VERB, "Not able to get the version id for objectName [" + name + "].");
      continue;
    }
    const std::string from = uploads + name;
    const std::string to = uploads + numText(versionId);
    if (std::rename(from.c_str(), to.c_str()) != 0)
      VLOG(LL_CRIT, "failed moving " + from + " to " + to);
    else
      VLOG(LL_VERB, "moved " + from + " to " + to);
  }
  return 0;
}

int64_t ulDoResume() {
  const std::string uploads = dataPaths().uploads;
  if (uploads.empty()) return 0;
  bool raised = false;
  for (const std::string& name : uploadEntries()) {
    if (appState.quitFlag.load()) break;
    VLOG(LL_VERB, "Looking at incomplete upload folder " + name);
    const std::string folder = uploads + name + "/";
    const int64_t versionId = versionIdOf(name);
    if (versionId == 0) {
      if (name.size() < 12 && !isValidObjectName(name)) {
        VLOG(LL_WARN, "there's junk in the upload directory. [" + name + "]. It'll be deleted");
        (void)whackFile(uploads + name);
      } else {
        VLOG(LL_VERB, "Ignoring [" + name + "].");
      }
      continue;
    }
    if (sqlQuery("select f.boxId, f.id, f.name, v.objectName, v.size, f.objectName from files f, versions v where "
                 "f.id = v.fileId And v.id = ?",
                 {versionId}) != 0) {
      (void)sqlFinish();
      VLOG(LL_CRIT, "not able to get the objectName for version " + name + "]. Deleting upload folder");
      (void)whackFile(uploads + name);
      continue;
    }
    const int64_t boxId = sqlInt64(0);
    const int64_t fileId = sqlInt64(1);
    const std::string fileName = sqlText(2);
    const std::string objectName = sqlText(3);
    const int64_t size = sqlInt64(4);
    const std::string fileObjectName = sqlText(5);
    (void)sqlFinish();
    VLOG(LL_FLOW, "id:" + numText(fileId) + " filePath:" + fileName + " boxId:" + numText(boxId) +
                      " objectName:" + objectName);
    if (pausing(fileId, fileObjectName)) {
      VLOG(LL_VERB, "the parked post of version " + name + " waits for its next try");
      continue;
    }
    BoxCredentials creds;
    creds.boxId = boxId;
    if (loadUsableBoxCredentials(creds) != 0) {
      VLOG(LL_CRIT, "not able to get the box credentials for version " + name + "]. Sipping for now");
      continue;
    }
    if (!raised) {
      raised = true;
      (void)aevPush(AEV_TRANSFERRING, lockedValueAdd(&appState.transferCount, 1), "");
    }
    (void)sqlExec("update files set state = state | " + numText(FILE_POSTING_VERSION) + " where id = " + numText(fileId));
    (void)aevPush(AEV_MODIFIED, aevNewFileInfo(boxId, creds.name, fileName, 0), "");
    // A post cut off while its chunks were still being made gets the rest first.
    int64_t rc = completeCutChunks(folder, creds, objectName);
    if (rc == 0) rc = postChunks(creds, objectName, folder, size);
    if (rc == 0) {
      clearPause(fileId);
      (void)sqlExec("update files set state = state & ~ " + numText(FILE_POSTING_VERSION | FILE_PUBLISH_REQUEST) +
                    " where id = " + numText(fileId));
    } else {
      (void)sqlExec("update files set state = state & ~ " + numText(FILE_POSTING_VERSION) + " where id = " +
                    numText(fileId));
      if (rc == PROTO_SIZE_LIMIT || rc == RC_CANNOT_READ)
        noteStuck(fileId, fileObjectName, boxId, creds.name, fileName, rc);
    }
    (void)aevPush(AEV_MODIFIED, aevNewFileInfo(boxId, creds.name, fileName, 0), "");
  }
  if (raised) (void)aevPush(AEV_TRANSFERRING, lockedValueAdd(&appState.transferCount, -1), "");
  return 0;
}

int64_t ulPublish(const ulRequest& request) {
  VLOG(LL_FLOW, uploadRequestText(request));
  if (request.boxId == 0 || request.file.empty()) return RC_INVALID;
  BoxCredentials creds;
  creds.boxId = request.boxId;
  if (int64_t rc = loadUsableBoxCredentials(creds); rc != 0) return rc;
  const std::string fileId = numText(request.fileId);
  if (postNewEvent(creds, EVENT_PUBLISHED, request.nodeId, request.serverVersionId, request.file,
                   request.objectName) == 0) {
    // No version of the file keeps a request; the published one alone keeps the mark.
    (void)sqlExec("update versions set state = state & ~ " + numText(VERSION_PUBLISH_REQUEST) + " where fileId = " +
                  fileId);
    return sqlExec("update versions set state = state & ~ " + numText(VERSION_PUBLISH_HANDED) + " where fileId = " +
                   fileId + " and not (serverId = " + numText(request.serverVersionId) +
                   " and nodeId = " + numText(request.nodeId) + ")");
  }
  // The request stands again for the next push pass. The file id keeps a
  // version of another file with the same numbers out of it.
  const int64_t rc = sqlExec("update versions set state = state & ~ " + numText(VERSION_PUBLISH_HANDED) +
                             " where nodeId = " + numText(request.nodeId) + " and serverId = " +
                             numText(request.serverVersionId) + " and fileId = " + fileId);
  (void)aevPush(AEV_MODIFIED, aevNewFileInfo(request.boxId, creds.name, request.file, 0), "");
  return rc;
}

void ulThread(AppState* state) {
  setThreadName("tUpload");
  ThreadBlock& tb = threadBlock();
  (void)openDb(tb.db, "");
  char handle[32];
  std::snprintf(handle, sizeof handle, "%p", static_cast<void*>(tb.db));
  VLOG(LL_VERB, std::string("Opened db with handle: ") + handle);
  for (;;) {
    const int64_t cycleEnd = timerMs() + CYCLE_MS;
    VLOG(LL_VERB, "Polling " + numText(std::max<int64_t>(0, cycleEnd - timerMs())) + " ms for next request");
    std::unique_ptr<ulRequest> request;
    // Woken early without a request (a stray wake-up): the cycle's end stays.
    while (!request && !state->quitFlag.load() && timerMs() < cycleEnd) {
      WorkQueue* queue = state->uploadQueue.get();
      if (queue && !queue->closed.load())
        request = waitPopAs<ulRequest>(queue, cycleEnd);
      else
        (void)waitDeadline(cycleEnd);  // no queue to wait on: the resumption still runs every cycle
    }
    if (state->quitFlag.load()) {
      // Taken in the same moment as the quit: not served, but not left without an owner either.
      (void)ulFree(std::move(request));
      break;
    }
    std::snprintf(handle, sizeof handle, "%p", static_cast<void*>(request.get()));
    VLOG(LL_VERB, std::string("publish req: ") + (request ? handle : "0"));
    if (request) {
      (void)ulPublish(*request);
      (void)ulFree(std::move(request));
    }
    (void)ulPrepareResume();
    (void)ulDoResume();
  }
  VLOG(LL_VERB, "Quit requested");
  (void)closeDb(tb.db);
  tb.db = nullptr;
  VLOG(LL_VERB, "Closed db handle");
}
