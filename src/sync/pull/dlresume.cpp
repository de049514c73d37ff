#include "sync/pull/dlresume.h"
#include "core/strings.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/log.h"
#include "core/safepath.h"
#include "protocol/filerequests.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/versionorder.h"
#include "sync/local/chunkcipher.h"
#include "sync/pull/dlprocessor.h"
#include "sync/pull/placement.h"

namespace {

struct ResumeRow {
  int64_t boxId = 0, size = 0, versionState = 0, fileId = 0, versionId = 0, perms = 0, fileState = 0;
  std::string chkSum, fileName, modDate, cipher, boxName;
};

// The chunk folders of downloads/; dot entries and links are not among them.
std::vector<std::string> chunkFolders(const std::string& downloads) {
  std::vector<std::string> names;
  (void)findFile(
      downloads,
      [&](const FindEntry& e, const std::string&, const std::string& name, void*) -> int64_t {
        if (!name.empty() && name[0] != '.' && S_ISDIR(e.status.st_mode) && !e.isLink) names.push_back(name);
        return 0;
      },
      nullptr, nullptr, false);
  return names;
}

// The row of the version whose object the folder is named after; false when no version has it.
bool readResumeRow(const std::string& name, ResumeRow& row) {
  int64_t rc = sqlQuery(
      "select f.boxId, v.size, v.chkSum, v.state, f.id, v.id, f.perms, f.name, v.modDate, v.cipher, f.state, "
      "b.name from files f, versions v, boxes b where v.fileId = f.id and v.objectName = ? and f.boxId = b.id",
      {name}, 1, 1);
  if (rc == 0) {
    row = {sqlInt64(0), sqlInt64(1), sqlInt64(3), sqlInt64(4), sqlInt64(5), sqlInt64(6), sqlInt64(10),
           sqlText(2),  sqlText(7),  sqlText(8),  sqlText(9),  sqlText(11)};
  }
  (void)sqlFinish();
  return rc == 0;
}

// A folder is resumed only for a version this computer knows whose file is not in the trash; any other goes.
bool resumeFolderWanted(const std::string& name, const std::string& dir, ResumeRow& row) {
  if (!isValidObjectName(name)) {
    (void)whackFile(dir);
    return false;
  }
  if (!readResumeRow(name, row)) {
    VLOG(LL_VERB, "failed getting cipher");
    (void)whackFile(dir);
    return false;
  }
  VLOG(LL_FLOW, "versionId:" + numText(row.versionId) + " fileId:" + numText(row.fileId) +
                    " boxId:" + numText(row.boxId) + " boxName:" + row.boxName + " fileName:" + row.fileName +
                    " perms:0x" + hexText(row.perms) + " fstate:0x" + hexText(row.fileState) +
                    " modDate:" + row.modDate + " size:" + numText(row.size) + " chkSum:" + row.chkSum +
                    " vstate:0x" + hexText(row.versionState) + " cipher:" + row.cipher);
  if (row.perms & FILE_PERM_DELETED) {
    VLOG(LL_VERB, "no need to download deleted file " + row.fileName);
    (void)whackFile(dir);
    return false;
  }
  return true;
}

// A download that did not end in its placement leaves no download mark on its file row.
void clearResumeMark(int64_t fileId) {
  (void)sqlExec("update files set state = state & ~ " + numText(FILE_DOWNLOADING) + " where id = " + numText(fileId));
}

// The folder's missing chunks fetched, the object decrypted into the store and placed: 1 when all of it went through.
int64_t resumeFolder(const BoxCredentials& creds, const std::string& dir, const std::string& name,
                     const ResumeRow& row) {
  const std::string objectPath = getCachePath(creds.uid, name);
  const uint8_t cacheOnly = (row.versionState & VERSION_KEPT) ? 1 : 0;
  int64_t perms = row.perms;
  int64_t code = objectPath.empty() ? 64
                                    : dlFetchChunks(creds, dir, name, chunkCountOf(row.size), cacheOnly, &perms);
  if (code != 0) {
    if (row.fileId != -1) clearResumeMark(row.fileId);
    return 0;
  }
  PlainDigest digest;
  LocalSumAhead localSum;
  const bool gone = cacheOnly == 0 && (perms & FILE_PERM_DELETED);
  if (!gone) {
    localSum.start(creds, row.fileName, cacheOnly);
    code = dlDecryptObject(dir, objectPath, creds.boxKey, row.cipher, &digest);
    if (code != 0) {
      VLOG(LL_CRIT, "Failed to decrypt objectName:" + name + " ec: " + numText(code));
      if (code == DL_OBJECT_CORRUPT)
        (void)dlMarkCorrupt(creds, dir, "", name, row.fileId, row.fileName, cacheOnly);
      clearResumeMark(row.fileId);
      return 0;
    }
  }
  code = dlPostProc(creds, dir, objectPath, name, row.fileId, row.fileName, perms, row.fileState, row.versionId,
                    row.size, row.chkSum, row.versionState, cacheOnly, row.modDate, gone ? nullptr : &digest,
                    &localSum);
  if (code != 0) {
    if (dlPostProcFailureIsNews(code)) VLOG(LL_CRIT, "failed postproc with ec: " + numText(code));
    clearResumeMark(row.fileId);
    // Not placed: no progress. Were the folder still there, reporting work
    // would have the thread take it up again at once, and fail again.
    return 0;
  }
  return 1;
}

}  // namespace

int64_t dlResumer() {
  const std::string downloads = dataPaths().downloads;
  if (downloads.empty()) return 0;
  const std::vector<std::string> names = chunkFolders(downloads);

  int64_t resultFlag = 0;
  bool raised = false;
  for (const std::string& name : names) {
    const std::string dir = downloads + name + "/";
    ResumeRow row;
    if (!resumeFolderWanted(name, dir, row)) continue;
    const int64_t newestFile = fileWhoseNewestIs(name);
    if (newestFile != -1)
      (void)sqlExec("update files set state = state | " + numText(FILE_DOWNLOADING) + " where id = " +
                    numText(newestFile));

    aevPush(AEV_MODIFIED, aevNewFileInfo(row.boxId, row.boxName, row.fileName, 0), "");
    if (!raised) {
      raised = true;
      aevPush(AEV_TRANSFERRING, lockedValueAdd(&appState.transferCount, 1), "");
    }
    BoxCredentials creds;
    creds.boxId = row.boxId;
    if (loadUsableBoxCredentials(creds) != 0) break;  // the rest waits for a later call
    resultFlag = resumeFolder(creds, dir, name, row);
  }
  if (raised) aevPush(AEV_TRANSFERRING, lockedValueAdd(&appState.transferCount, -1), "");
  return resultFlag;
}
