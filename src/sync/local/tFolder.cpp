#include "sync/local/tFolder.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/dates.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/threadblock.h"
#include "core/wait.h"
#include "net/pool.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/local/dbwalk.h"
#include "sync/local/fev.h"
#include "sync/local/folderscan.h"
#include "sync/local/syncactions.h"
#include "sync/local/transfercount.h"

namespace {

constexpr int64_t STATE_MAX_AGE_SECONDS = 2;
constexpr int64_t FOLDER_PLACING_WAIT_MS = 50;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct FolderRow {
  int64_t boxId = 0;
  std::string boxName;
  std::string name;
  int64_t perms = 0;
  int64_t state = 0;
  std::string digest;
};

// Reads the claimed folder's row, waiting while a download that began before
// the claim is still placing a file in it. 0, the query's code, or 98 on quit.
// A read snapshot the pass holds is let go during the wait (the download's
// end would not show in it) and taken anew after.
int64_t readFolder(int64_t id, FolderRow& row, std::optional<DbReadSnapshot>& reads) {
  for (;;) {
    int64_t rc = sqlQuery("select b.id, b.name, f.name, f.perms, f.state, f.objectName from files f join boxes b "
                          "on (b.id = f.boxId) where f.id = ? and 0 = f.perms & " +
                              std::to_string(FILE_PERM_DELETED),
                          {id}, 1, 0);
    if (rc == 0) {
      row.boxId = sqlInt64(0);
      row.boxName = sqlText(1);
      row.name = sqlText(2);
      row.perms = sqlInt64(3);
      row.state = sqlInt64(4);
      row.digest = sqlText(5);
    }
    (void)sqlFinish();
    if (rc != 0) {
      VLOG(LL_VERB, "box or folder got removed. quitting");
      return rc;
    }
    if (appState.quitFlag.load()) {
      VLOG(LL_VERB, "User abort");
      return 98;
    }
    if ((row.state & FILE_DOWNLOAD_PLACING) && (row.state & FILE_CLAIM_FILE_ACTIVITY)) {
      VLOG(LL_VERB, "Waiting for update lock to clear");
      const bool held = reads.has_value();
      reads.reset();
      const bool slept = waitSleepMs(FOLDER_PLACING_WAIT_MS);
      if (held) reads.emplace();
      if (!slept) {
        VLOG(LL_VERB, "User abort");
        return 98;
      }
      continue;
    }
    return 0;
  }
}

// The adds of one pass: moves first, then new entries. The first failure
// stops the adds and is returned.
int64_t processAdds(const FolderRow& row, SyncEntryList& adds, SyncEntryList& dels) {
  std::string where = row.name.empty() ? row.boxName : row.boxName + "/" + row.name;
  VLOG(LL_VERB, "Processing " + std::to_string(adds.size()) + " adds from " + where);
  bool haveCreds = false;
  BoxCredentials creds;
  for (syncEntry& add : adds) {
    if (doWeHandleThis((add.fs.perms & FILE_PERM_FOLDER) ? 1 : 0) != 1) continue;
    syncEntry match;
    if (syncActions().findDelete(add, dels, match) == 1) {
      VLOG(LL_VERB, "Renaming " + match.db.name + " to " + add.fs.name);
      int64_t code = asTransfer([&] { return syncActions().postRename(match, add); });
      if (code != 0) return code;
      if (networkMode() && match.deletable == 0)
        (void)sqlExec("delete from settings where section ='fileDeleted' and key = ?", {match.db.name});
      continue;
    }
    VLOG(LL_VERB, "Adding " + add.fs.name);
    if (!haveCreds) {
      creds.boxId = add.boxId;
      if (loadUsableBoxCredentials(creds) != 0) return 99;
      haveCreds = true;
    }
    int64_t code = asTransfer([&] { return syncActions().postFile(add, creds); });
    if (code != 0) return code;
    if (add.fs.perms & FILE_PERM_FOLDER) {
      VLOG(LL_VERB, "Trigger activity in " + add.fs.name);
      int64_t due = localNow() - 11;
      (void)sqlExec("update files set lastActivity = ?, folderActivity = ? where id = ?", {due, due, add.id});
      (void)lockedValueSet(&appState.activityHoldOff, 20);
    }
  }
  return 0;
}

int64_t processDels(const FolderRow& row, SyncEntryList& dels) {
  std::string where = row.name.empty() ? row.boxName : row.boxName + "/" + row.name;
  VLOG(LL_VERB, "Processing " + std::to_string(dels.size()) + " dels from " + where);
  for (syncEntry& del : dels) {
    if (doWeHandleThis((del.db.perms & FILE_PERM_FOLDER) ? 1 : 0) != 1) continue;
    if (networkMode() && del.deletable == 0) {
      VLOG(LL_VERB, "Ignoring delete of " + del.db.name);
      threadBlock().digestStorable = 0;
      continue;
    }
    int64_t ground = checkRemovalGround(del.boxName.empty() ? row.boxName : del.boxName);
    if (ground != 0) return ground;
    VLOG(LL_VERB, "Deleting " + del.db.name);
    int64_t code = asTransfer([&] { return syncActions().postRemove(del, 0); });
    if (code != 0) return code;
  }
  return 0;
}

// Releases waiting for the activity thread's next claim, and how many claim
// rounds are open (the activity thread's; a test may run another).
struct WaitingFolderReleases {
  std::mutex mutex;
  int64_t rounds = 0;
  std::vector<int64_t> ids;
};
// Never destroyed: a kept folder thread may end its pass while the program's
// statics go at exit.
WaitingFolderReleases& waitingFolderReleases() {
  static auto* waiting = new WaitingFolderReleases;
  return *waiting;
}

}  // namespace

void writeFolderReleases(const std::vector<int64_t>& folderIds) {
  const std::string sql =
      "update files set state = state & ~ " + std::to_string(FILE_MASK_FOLDER_CLAIM) + " where id = ?";
  for (int64_t id : folderIds) (void)sqlExec(sql, {id});
}

void releaseFolderClaim(int64_t folderId) {
  {
    WaitingFolderReleases& w = waitingFolderReleases();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.rounds > 0) {
      w.ids.push_back(folderId);
      return;
    }
  }
  writeFolderReleases({folderId});
}

std::vector<int64_t> takeWaitingFolderReleases() {
  WaitingFolderReleases& w = waitingFolderReleases();
  std::lock_guard<std::mutex> lock(w.mutex);
  std::vector<int64_t> ids;
  ids.swap(w.ids);
  return ids;
}

void requeueFolderReleases(const std::vector<int64_t>& folderIds) {
  WaitingFolderReleases& w = waitingFolderReleases();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.ids.insert(w.ids.end(), folderIds.begin(), folderIds.end());
}

FolderClaimRound::FolderClaimRound() {
  WaitingFolderReleases& w = waitingFolderReleases();
  std::lock_guard<std::mutex> lock(w.mutex);
  ++w.rounds;
}

FolderClaimRound::~FolderClaimRound() {
  std::vector<int64_t> ids;
  {
    WaitingFolderReleases& w = waitingFolderReleases();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (--w.rounds > 0) return;
    ids.swap(w.ids);
  }
  if (ids.empty()) return;
  DbBatch batch;
  writeFolderReleases(ids);
}

const Waker& folderSlotWaker() {
  static Waker waker;
  return waker;
}

std::string pathInBox(const std::string& path) {
  size_t slash = path.find('/');
  return slash == std::string::npos ? "" : path.substr(slash + 1);
}

int64_t getFolderState() {
  ThreadBlock& tb = threadBlock();
  for (int attempt = 0;; ++attempt) {
    int64_t began = localNow();
    int64_t rc = sqlQuery("select state from files where id = ?", {tb.folderId}, 1, 0);
    int64_t state = rc == 0 ? sqlInt64(0) : 0;
    (void)sqlFinish();
    if (rc == 0) {
      tb.folderState = state;
      tb.folderStateDue = localNow() + STATE_MAX_AGE_SECONDS;
      return 0;
    }
    // A read that took more than a second may have lost to a lock: try again.
    if (localNow() - began > 1 && attempt < 3 && !appState.quitFlag.load()) {
      VLOG(LL_VERB, "Retry");
      continue;
    }
    VLOG(LL_VERB, "Not found");
    tb.folderState = 0;
    return 0;
  }
}

int64_t needWeQuit() {
  ThreadBlock& tb = threadBlock();
  if (localNow() > tb.folderStateDue) (void)getFolderState();
  bool quit = (tb.folderState & (FILE_CLAIM_FILE_ACTIVITY | FILE_CLAIM_FOLDER_ACTIVITY)) == 0;
  VLOG(LL_VERB, quit ? "Yes" : "No");
  return quit ? 1 : 0;
}

int64_t doWeHandleThis(uint8_t isFolder) {
  ThreadBlock& tb = threadBlock();
  if (localNow() > tb.folderStateDue) (void)getFolderState();
  int64_t bit = isFolder ? FILE_CLAIM_FOLDER_ACTIVITY : FILE_CLAIM_FILE_ACTIVITY;
  bool yes = (tb.folderState & bit) != 0;
  VLOG(LL_VERB, yes ? "Yes" : "No");
  return yes ? 1 : 0;
}

int64_t checkRemovalGround(const std::string& boxName) {
  std::string root = getSetting("boxRoot");
  if (isDirectory(root) && !boxName.empty() && isDirectory(root + boxName)) return 0;
  VLOG(LL_WARN, "The box root [" + root + "] or the folder of box " + boxName +
                    " is missing; no removal is posted, asking for a rescan");
  (void)famEvPush(appState.famQueue.get(), FEV_RESCAN, 0, "", "");
  return 98;
}

void folderThread(std::unique_ptr<folderParam> param) {
  int64_t id = param->folderId;
  std::string name = "tFolder-id-" + std::to_string(id < 0 ? -id : id);
  setThreadName(name);
  ThreadBlock& tb = threadBlock();
  tb.folderId = id;
  tb.folderState = 0;
  tb.folderStateDue = 0;
  tb.digestStorable = 1;
  tb.runAgain = 0;
  // The launcher lets go within microseconds: a kept thread that took the
  // pass at once yields first, so that a rescan's passes do not each sleep a
  // whole millisecond here.
  for (int spins = 0; param->started.load() != 1; ++spins) {
    if (spins < 1000)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  param.reset();

  // Folder threads come and go by the thousand in a rescan: the connection
  // (schema read, prepared statements) is the previous thread's.
  int64_t code = takePooledDb(tb.db);
  if (code != 0) VLOG(LL_CRIT, "Cannot open the database");
  if (isLogLevel(LL_VERB)) {
    // A rescan opens a pass per folder: the text is only made for the log.
    std::ostringstream handle;
    handle << std::hex << reinterpret_cast<uintptr_t>(tb.db);
    VLOG(LL_VERB, "Opened db with handle: " + handle.str());
  }
  bool digestCheck = false;
  if (id < 0) {
    VLOG(LL_VERB, "Checking folder digest");
    digestCheck = true;
    id = -id;
    tb.folderId = id;
  }

  bool skipped = false;
  std::string digest;
  FolderRow row;
  {
    // The row and the digest check read one snapshot: a folder whose digest
    // is unchanged then costs one read transaction (the rescan's thousands
    // of passes), ended before anything is written.
    std::optional<DbReadSnapshot> reads;
    if (digestCheck) reads.emplace();
    if (code == 0) code = readFolder(id, row, reads);
    if (code == 0 && digestCheck) {
      int64_t result = 0;
      digest = hashScan(row.boxId, row.boxName, row.name, &result);
      if (result != 0) {
        code = result;
      } else if (!digest.empty() && digest == row.digest) {
        VLOG(LL_VERB, "Skipping " + row.boxName + "/" + row.name);
        skipped = true;
      }
    }
  }
  if (code == 0 && !skipped) {
    SyncEntryList adds;
    SyncEntryList dels;
    VLOG(LL_VERB, "Starting dbFsSync on " + row.boxName + "/" + row.name);
    code = dbFsSync(row.boxId, row.boxName, row.name, adds, dels);
    if (code == 0) {
      // The rows of the adds and removals that need no provider request
      // share one commit; every request commits what came before it.
      DbBatch batch;
      code = processAdds(row, adds, dels);
      if (needWeQuit() == 1) {
        VLOG(LL_VERB, "User abort");
        code = 98;
      } else {
        int64_t delCode = processDels(row, dels);
        if (delCode != 0) code = delCode;
      }
    }
  }

  bool rearmed = false;
  if (!skipped) {
    VLOG(LL_VERB, "return code:" + std::to_string(code) + " runAgain:" + std::to_string(tb.runAgain));
    if (tb.runAgain == 1 || (code != 0 && code != 98)) {
      rearmed = true;
      int64_t state = 0;
      if (sqlQuery("select state from files where id = ?", {id}, 1, 0) == 0) state = sqlInt64(0);
      (void)sqlFinish();
      bool files = state & FILE_CLAIM_FILE_ACTIVITY;
      bool folders = state & FILE_CLAIM_FOLDER_ACTIVITY;
      if (files || folders) {
        int64_t now = localNow();
        std::string sql = "update files set";
        SqlArgs args;
        if (files) {
          sql += " lastActivity = ?";
          args.push_back(now);
        }
        if (files && folders) sql += ",";
        if (folders) {
          sql += " folderActivity = ?";
          args.push_back(now);
        }
        sql += " where id = ?";
        args.push_back(id);
        (void)sqlExec(sql, args);
      }
      (void)lockedValueSet(&appState.activityHoldOff, 20);
    }
    // A digest describes a folder that was compared to the end; a pass that
    // stopped early leaves the old one (or none) so the next check compares.
    if (!rearmed && tb.digestStorable == 1 && code == 0)
      (void)sqlExec("update files set objectName = ? where id = ? and state & ? = ?",
                    {digest, id, tb.folderState, tb.folderState});
  }
  releaseFolderClaim(id);
  givePooledDb(tb.db);
  int64_t count = lockedValueAdd(&appState.folderThreadCount, -1);
  VLOG(LL_VERB, "Closed db handle. Count:" + std::to_string(count));
  folderSlotWaker().wake();
  (void)CURL_Pool_DeleteHandleByThreadName(name);
}
