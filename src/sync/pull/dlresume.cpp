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

}  // namespace

int64_t dlResumer() {
  const std::string downloads = dataPaths().downloads;
  if (downloads.empty()) return 0;
  std::vector<std::string> names;
  (void)findFile(
      downloads,
      [&](const FindEntry& e, const std::string&, const std::string& name, void*) -> int64_t {
        if (!name.empty() && name[0] != '.' && S_ISDIR(e.status.st_mode) && !e.isLink) names.push_back(name);
        return 0;
      },
      nullptr, nullptr, false);

  int64_t resultFlag = 0;
  bool raised = false;
  for (const std::string& name : names) {
    const std::string dir = downloads + name + "/";
    if (!isValidObjectName(name)) {
      (void)whackFile(dir);
      continue;
    }
    ResumeRow row;
    int64_t rc = sqlQuery(
        "select f.boxId, v.size, v.chkSum, v.state, f.id, v.id, f.perms, f.name, v.modDate, v.cipher, f.state, "
        "b.name from files f, versions v, boxes b where v.fileId = f.id and v.objectName = ? and f.boxId = b.id",
        {name}, 1, 1);
    if (rc == 0) {
      row = {sqlInt64(0), sqlInt64(1), sqlInt64(3), sqlInt64(4), sqlInt64(5), sqlInt64(6), sqlInt64(10),
             sqlText(2),  sqlText(7),  sqlText(8),  sqlText(9),  sqlText(11)};
    }
    (void)sqlFinish();
    if (rc != 0) {
      VLOG(LL_VERB, "failed getting cipher");
      (void)whackFile(dir);
      continue;
    }
    VLOG(LL_FLOW, "versionId:" + numText(row.versionId) + " fileId:" + numText(row.fileId) + " boxId:" + numText(row.boxId) +
                      " boxName:" + row.boxName + " fileName:" + row.fileName + " perms:0x" + hexText(row.perms) +
                      " fstate:0x" + hexText(row.fileState) + " modDate:" + row.modDate + " size:" + numText(row.size) +
                      " chkSum:" + row.chkSum + " vstate:0x" + hexText(row.versionState) + " cipher:" + row.cipher);
    if (row.perms & FILE_PERM_DELETED) {
      VLOG(LL_VERB, "no need to download deleted file " + row.fileName);
      (void)whackFile(dir);
      continue;
    }
    const int64_t newestFile = fileWhoseNewestIs(name);
    if (newestFile != -1) (void)sqlExec("update files set state = state | 4 where id = " + numText(newestFile));

    aevPush(AEV_MODIFIED, aevNewFileInfo(row.boxId, row.boxName, row.fileName, 0), "");
    if (!raised) {
      raised = true;
      aevPush(AEV_TRANSFERRING, lockedValueAdd(&appState.transferCount, 1), "");
    }
    BoxCredentials creds;
    creds.boxId = row.boxId;
    if (loadUsableBoxCredentials(creds) != 0) break;  // the rest waits for a later call
    const std::string objectPath = getCachePath(creds.uid, name);
    resultFlag = 1;
    const uint8_t cacheOnly = (row.versionState & VERSION_KEPT) ? 1 : 0;
    int64_t perms = row.perms;
    int64_t code = objectPath.empty() ? 64
                                      : dlFetchChunks(creds, dir, name, chunkCountOf(row.size), cacheOnly, &perms);
    if (code != 0) {
      resultFlag = 0;
      if (row.fileId != -1) (void)sqlExec("update files set state = state & ~ 4 where id = " + numText(row.fileId));
      continue;
    }
    PlainDigest digest;
    LocalSumAhead localSum;
    const bool gone = cacheOnly == 0 && (perms & FILE_PERM_DELETED);
    if (!gone) {
      localSum.start(creds, row.fileName, cacheOnly);
      code = dlDecryptObject(dir, objectPath, creds.boxKey, row.cipher, &digest);
      if (code != 0) {
        VLOG(LL_CRIT, "Failed to decrypt objectName:" + name + " ec: " + numText(code));
        resultFlag = 0;
        if (code == DL_OBJECT_CORRUPT)
          (void)dlMarkCorrupt(creds, dir, "", name, row.fileId, row.fileName, cacheOnly);
        (void)sqlExec("update files set state = state & ~ 4 where id = " + numText(row.fileId));
        continue;
      }
    }
    code = dlPostProc(creds, dir, objectPath, name, row.fileId, row.fileName, perms, row.fileState, row.versionId,
                      row.size, row.chkSum, row.versionState, cacheOnly, row.modDate, gone ? nullptr : &digest,
                      &localSum);
    if (code != 0) {
      if (dlPostProcFailureIsNews(code)) VLOG(LL_CRIT, "failed postproc with ec: " + numText(code));
      (void)sqlExec("update files set state = state & ~ 4 where id = " + numText(row.fileId));
      // Not placed: no progress. Were the folder still there, reporting work
      // would have the thread take it up again at once, and fail again.
      resultFlag = 0;
    }
  }
  if (raised) aevPush(AEV_TRANSFERRING, lockedValueAdd(&appState.transferCount, -1), "");
  return resultFlag;
}
