#include "sync/pull/dlrequests.h"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "core/appstate.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "core/wait.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/versionorder.h"

namespace {

// The columns every selector reads, in this order; the perms column follows
// for all but pullContent.
const char* const kColumns =
    "select f.boxId, v.size, v.objectName, v.chkSum, f.state, f.name, b.name, v.modDate, v.state, v.id";
const char* const kJoin = " from boxes b, files f, versions v where f.id = v.fileId and b.id = f.boxId";

struct Selector {
  std::string sql;
  uint8_t cacheOnly = 0;
  bool readPerms = true;
  bool quiet = false;
  int64_t logLevel = LL_VERB;
};

int64_t runSelector(const Selector& s) {
  std::vector<std::unique_ptr<dlRequest>> list;
  if (sqlQuery(s.sql, {}, 1, s.quiet ? 1 : 0) == 0) {
    do {
      auto r = std::make_unique<dlRequest>();
      r->boxId = sqlInt64(0);
      r->size = sqlInt64(1);
      r->objName = sqlText(2);
      r->chkSum = sqlText(3);
      r->fileState = sqlInt64(4);
      r->fileName = sqlText(5);
      r->boxName = sqlText(6);
      r->modDate = sqlText(7);
      r->versionState = sqlInt64(8);
      r->versionId = sqlInt64(9);
      if (s.readPerms) r->perms = sqlInt64(10);
      r->cacheOnly = s.cacheOnly;
      list.push_back(std::move(r));
    } while (sqlNext());
  }
  (void)sqlFinish();
  for (auto& r : list) {
    if (s.logLevel == LL_FLOW)
      VLOG(LL_FLOW, "Adding request " + dlRequestText(*r));
    else
      VLOG(LL_VERB, "Adding request " + dlRequestText(*r));
    // A failed mark is reported like any statement; the request goes on the queue all the same.
    (void)sqlExec("update versions set state = state | " + numText(VERSION_DOWNLOAD_QUEUED) + " where id = " +
                  numText(r->versionId));
    if (auto back = queuePush(appState.downloadQueue.get(), std::move(r)); back) (void)dlFree(std::move(back));
  }
  return 0;
}

}  // namespace

std::string dlRequestText(const dlRequest& r) {
  return "boxId:" + numText(r.boxId) + " boxName:" + r.boxName + " fileName:" + r.fileName + " objName:" + r.objName +
         " size:" + numText(r.size) + " fileState:0x" + hexText(r.fileState) + " versionState:0x" + hexText(r.versionState) +
         " versionId:" + numText(r.versionId) + " cacheOnly:" + numText(r.cacheOnly) + " chkSum:" + r.chkSum;
}

int64_t dlFree(std::unique_ptr<dlRequest> request) {
  if (!request) return 0;
  VLOG(LL_VERB, "Deleting request " + dlRequestText(*request));
  request.reset();
  return 0;
}

void dlFreeQueued(QueueItem item) { (void)dlFree(item.take<dlRequest>()); }

int64_t pullContent() {
  // Versions younger than 8 s wait: their poster may still be sending chunks.
  const int64_t cutoff = unixSeconds() - 8;
  // Only the file's newest numbered version is wanted: when it is queued,
  // fetched or failed, the file yields nothing, even if an older one would
  // qualify. An own version still on its way does not count here: what
  // keeps the local file is the placement's to judge.
  Selector s;
  s.sql = std::string(kColumns) + kJoin + " and f.perms & " + numText(FILE_PERM_MASK_LIVE) + " = 0 and f.state & " +
          numText(FILE_SUBSCRIBED) + " != 0 and v.serverId > 0 and v.microTime < " + numText(cutoff) +
          "000000 and v.state & " +
          numText(VERSION_DOWNLOAD_QUEUED | VERSION_CACHED | VERSION_DOWNLOADING | VERSION_CORRUPT) + " = 0 and " +
          sqlNoLaterVersion("v");
  s.readPerms = false;
  s.quiet = true;
  return runSelector(s);
}

int64_t pullOpenRequests() {
  Selector s;
  s.sql = std::string(kColumns) + ", f.perms" + kJoin + " and v.serverId > 0 and v.state & " +
          numText(VERSION_ACT_WHEN_DOWNLOADED | VERSION_DOWNLOADING | VERSION_DOWNLOAD_QUEUED | VERSION_CORRUPT) +
          " = " + numText(VERSION_ACT_WHEN_DOWNLOADED) + " and f.perms & " + numText(FILE_PERM_FOLDER) + " = 0";
  s.cacheOnly = 1;
  return runSelector(s);
}

int64_t pullCheckVersions() {
  // Marked queued like the others: unmarked, the same version would be queued
  // again by every pass while it waits. A version posted from here is placed
  // only into a row that names no placed object (its folder was made again).
  // The file's newest version decides, by the provider's order, not by when
  // it arrived here: a version that came late may be the older one. While
  // an own version made on top of it is on its way, the file waits for it.
  Selector s;
  s.sql = std::string(kColumns) + ", f.perms" + kJoin + " and f.perms & " + numText(FILE_PERM_MASK_LIVE) +
          " = 0 and f.state & " + numText(FILE_SUBSCRIBED) + " != 0 and v.serverId > 0 and v.state & " +
          numText(VERSION_CACHED | VERSION_PLACED | VERSION_DOWNLOAD_QUEUED | VERSION_CORRUPT) + " = " +
          numText(VERSION_CACHED) + " and (v.state & " + numText(VERSION_MADE_HERE) +
          " = 0 or f.objectName = '') and v.objectName != f.objectName and " + sqlNoLaterWork("v");
  s.logLevel = LL_FLOW;
  return runSelector(s);
}

int64_t pullPastVersion() {
  Selector s;
  s.sql = std::string(kColumns) + ", f.perms" + kJoin + " and v.serverId > 0 and v.state & " +
          numText(VERSION_KEPT | VERSION_DOWNLOADING | VERSION_CACHED | VERSION_DOWNLOAD_QUEUED | VERSION_CORRUPT) +
          " = " + numText(VERSION_KEPT) + " and f.perms & " + numText(FILE_PERM_MASK_LIVE) + " = 0 limit 1";
  s.cacheOnly = 1;
  s.logLevel = LL_FLOW;
  return runSelector(s);
}

bool selectorsDue(SelectorGate& gate) {
  int64_t dataVersion = -1;
  if (sqlQuery("pragma data_version", {}, 1, 1) == 0) dataVersion = sqlInt64(0);
  (void)sqlFinish();
  sqlite3* db = threadBlock().db;
  const int64_t own = db ? static_cast<int64_t>(sqlite3_total_changes64(db)) : -1;
  const bool changed = dataVersion < 0 || own < 0 || dataVersion != gate.dataVersion || own != gate.ownChanges;
  if (changed) {
    gate.dataVersion = dataVersion;
    gate.ownChanges = own;
    // The age limit of pullContent is the one thing that moves without a
    // write: while the newest version is under 8 s old, and once more after,
    // every pass stays due.
    int64_t newest = 0;
    if (sqlQuery("select max(microTime) from versions", {}, 1, 1) == 0) newest = sqlInt64(0);
    (void)sqlFinish();
    gate.youngUntil = newest / 1000000 + 8;
    if (unixSeconds() > gate.youngUntil) gate.youngUntil = 0;
    return true;
  }
  if (gate.youngUntil == 0) return false;
  // This run is the first to see the newest version old enough: the last one due for its age.
  if (unixSeconds() > gate.youngUntil) gate.youngUntil = 0;
  return true;
}

int64_t contentDueAt(const SelectorGate& gate) {
  if (gate.youngUntil == 0) return 0;
  const int64_t cutoff = (unixSeconds() - 8) * 1000000;
  int64_t oldest = 0;
  if (sqlQuery("select min(microTime) from versions where serverId > 0 and microTime >= ?", {cutoff}, 1, 1) == 0)
    oldest = sqlInt64(0);
  (void)sqlFinish();
  if (oldest <= 0) return 0;
  // pullContent takes a version once the clock's whole seconds are more than
  // 8 above the version's: from the start of its whole second + 9.
  const int64_t dueMicros = (oldest / 1000000 + 9) * 1000000;
  return waitDeadlineIn(std::max<int64_t>((dueMicros - unixMicros()) / 1000 + 1, 0));
}
