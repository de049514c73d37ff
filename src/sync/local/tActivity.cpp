#include "sync/local/tActivity.h"
#include "core/strings.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/crashpoint.h"
#include "core/dates.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/keptthread.h"
#include "core/threadblock.h"
#include "core/wait.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/local/syncactions.h"
#include "sync/workers.h"

namespace {

constexpr int64_t QUIET_SECONDS = 10;
constexpr int64_t MAX_FOLDER_THREADS = 5;
constexpr int64_t ACTIVITY_PASS_MS = 1000;
constexpr int64_t MINUTE_SECONDS = 60;
constexpr int64_t HOLD_OFF_PASSES = 20;
// Notice: a box's folder cannot be made because something else is in its way.
constexpr int64_t TEXT_BOX_FOLDER_BLOCKED = 490;

std::string stripSlashesAtEnd(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Folder passes run on threads kept between passes. A rescan hands out a
// pass per folder by the thousand, and for a folder whose digest is unchanged
// starting and ending a thread cost more than the pass itself. A kept thread
// waits for the next pass; one that has had none for a few seconds (longer
// than the one-second tick of the passes while changes come) ends, so that
// an idle program keeps no thread that waits for nothing.
struct FolderWorkers {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::unique_ptr<folderParam>> passes;
  int64_t threads = 0;  // alive
  int64_t idle = 0;     // waiting for a pass
};
// One more than the slots: a thread that has ended its pass (its slot is
// free) may still be clearing its block when the next pass is handed out.
constexpr int64_t MAX_FOLDER_WORKERS = MAX_FOLDER_THREADS + 1;
constexpr auto FOLDER_WORKER_IDLE_END = std::chrono::seconds(5);

// Never destroyed: a kept thread may still wait on it while the program's
// statics go at exit.
FolderWorkers& folderWorkers() {
  static auto* workers = new FolderWorkers;
  return *workers;
}

void folderWorkerLoop() {
  FolderWorkers& w = folderWorkers();
  std::unique_lock<std::mutex> lock(w.mutex);
  for (;;) {
    ++w.idle;
    bool got = w.wake.wait_for(lock, FOLDER_WORKER_IDLE_END, [&w] { return !w.passes.empty(); });
    --w.idle;
    if (!got) {
      --w.threads;
      return;
    }
    std::unique_ptr<folderParam> pass = std::move(w.passes.front());
    w.passes.pop_front();
    lock.unlock();
    folderThread(std::move(pass));
    // Nothing of one pass reaches the next.
    endKeptJob();
    lock.lock();
  }
}

bool launchThread(std::unique_ptr<folderParam> param, const std::string& name) {
  FolderWorkers& w = folderWorkers();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.passes.push_back(std::move(param));
  if (w.idle >= static_cast<int64_t>(w.passes.size())) {
    w.wake.notify_one();
    return true;
  }
  if (w.threads >= MAX_FOLDER_WORKERS) return true;  // a thread ending its pass takes it
  try {
    std::thread t(folderWorkerLoop);
    t.detach();
    ++w.threads;
    return true;
  } catch (const std::exception& e) {
    VLOG(LL_CRIT, "Cannot start thread " + name + ": " + e.what());
    w.passes.pop_back();
    return false;
  }
}

std::mutex launcherMutex;
FolderLauncher launcher;

FolderLauncher currentLauncher() {
  std::lock_guard<std::mutex> lock(launcherMutex);
  return launcher ? launcher : FolderLauncher(launchThread);
}

// Boxes whose folder was in the way, told once a run.
std::mutex toldMutex;
std::set<int64_t> toldBlocked;

// The claim of a folder whose thread did not start is handed back: the bits
// go, the claimed stamps come back (due again in 10 s), the slot is freed.
void releaseUnstartedClaim(const activityEntry& e) {
  int64_t now = localNow();
  std::string sql = "update files set state = state & ~ " + std::to_string(FILE_MASK_FOLDER_CLAIM);
  SqlArgs args;
  if (e.state & FILE_CLAIM_FILE_ACTIVITY) {
    sql += ", lastActivity = ?";
    args.push_back(now);
  }
  if (e.state & FILE_CLAIM_FOLDER_ACTIVITY) {
    sql += ", folderActivity = ?";
    args.push_back(now);
  }
  sql += " where id = ?";
  args.push_back(e.id);
  (void)sqlExec(sql, args);
  (void)lockedValueAdd(&appState.folderThreadCount, -1);
  folderSlotWaker().wake();
}

// Waits for a free folder-thread slot; false when the program quits first.
bool waitForSlot() {
  bool logged = false;
  while (lockedValueAdd(&appState.folderThreadCount, 0) >= MAX_FOLDER_THREADS) {
    if (!logged) {
      VLOG(LL_VERB, "Waiting for a folder thread to finish");
      logged = true;
    }
    WaitOn on;
    on.waker = &folderSlotWaker();
    (void)waitUntil(on, waitDeadlineIn(ACTIVITY_PASS_MS));
    if (appState.quitFlag.load()) return false;
  }
  return !appState.quitFlag.load();
}

}  // namespace

void setFolderLauncher(FolderLauncher fn) {
  std::lock_guard<std::mutex> lock(launcherMutex);
  launcher = std::move(fn);
}

int64_t isInTops(const std::vector<std::string>& tops, const std::string& path) {
  for (const std::string& top : tops) {
    // By whole components: Box/ab covers Box/ab/c, never Box/abc.
    if (path.size() > top.size() + 1 && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/') return 1;
  }
  return 0;
}

int64_t getFolderActivties(std::vector<std::string>& tops) {
  std::vector<std::string> paths;
  if (sqlQuery("select b.name || '/' || f.name as path from files f join boxes b on b.id = f.boxId where f.perms & " +
                   std::to_string(FILE_PERM_MASK_LIVE) + " = " + std::to_string(FILE_PERM_FOLDER) +
                   " and (f.folderActivity is not null or 0 != f.state & " +
                   std::to_string(FILE_FOLDER_THREAD_OWNS) + ") order by length(path)",
               {}, 0, 0) == 0) {
    while (sqlNext()) paths.push_back(stripSlashesAtEnd(sqlText(0)));
  }
  (void)sqlFinish();
  for (const std::string& p : paths) {
    if (isInTops(tops, p)) {
      VLOG(LL_VERB, "skipping [" + p + "] it's in tops");
      continue;
    }
    VLOG(LL_VERB, "adding [" + p + "] to tops");
    tops.push_back(p);
  }
  return 0;
}

int64_t getDueActivities(std::vector<activityEntry>& list) {
  std::vector<std::string> tops;
  (void)getFolderActivties(tops);
  int64_t threshold = localNow() - QUIET_SECONDS;
  struct Row {
    int64_t id;
    std::string path;
    int64_t last;
    int64_t folder;
  };
  std::vector<Row> rows;
  if (sqlQuery("select f.id, b.name || '/' || f.name as path, ifnull(f.lastActivity, -1), "
               "ifnull(f.folderActivity, -1), case when f.lastActivity is null then f.folderActivity when "
               "f.folderActivity is null then f.lastActivity else min(f.lastActivity, f.folderActivity) end as "
               "activity from files f join boxes b on b.id = f.boxId where b.serverId > 0 and (f.lastActivity < ? "
               "or f.folderActivity < ?) and f.perms & " +
                   std::to_string(FILE_PERM_MASK_LIVE) + " = " + std::to_string(FILE_PERM_FOLDER) +
                   " and 0 = f.state & " + std::to_string(FILE_FOLDER_THREAD_OWNS) + " order by activity",
               {threshold, threshold}, 0, 0) == 0) {
    while (sqlNext()) rows.push_back({sqlInt64(0), stripSlashesAtEnd(sqlText(1)), sqlInt64(2), sqlInt64(3)});
  }
  (void)sqlFinish();
  for (const Row& r : rows) {
    if (isInTops(tops, r.path)) {
      VLOG(LL_VERB, "skipping [" + r.path + "] it's in tops");
      continue;
    }
    activityEntry e;
    e.id = r.id;
    e.name = r.path;
    e.lastActivity = r.last;
    e.folderActivity = r.folder;
    if (r.last != -1 && r.last < threshold) e.state |= FILE_CLAIM_FILE_ACTIVITY;
    if (r.folder != -1 && r.folder < threshold) e.state |= FILE_CLAIM_FOLDER_ACTIVITY;
    VLOG(LL_VERB, "Adding name:" + e.name + " state:0x" + hexText(e.state) + " lastActivity:" +
                      std::to_string(e.lastActivity) + " folderActivity:" + std::to_string(e.folderActivity));
    list.push_back(std::move(e));
  }
  appState.activitiesPending = !rows.empty();
  return 0;
}

int64_t postBoxFolders() {
  struct Box {
    int64_t id;
    std::string name;
  };
  std::vector<Box> boxes;
  // Boxes without a live row for their top folder: new boxes, and boxes
  // whose row went (an older database, a crash). Every claim and post at the
  // box's top level goes through that row, so it is posted again. An
  // existence test: a count per box joined over every file row built a
  // temporary index of the whole table each pass.
  if (sqlQuery("select b.id, b.name from boxes b where b.serverId > 0 and 0 = b.state & " +
                   std::to_string(BOX_MASK_NO_FOLDER_POST) +
                   " and not exists (select 1 from files f where f.boxId = b.id and f.name = '' and 0 = f.perms & " +
                   std::to_string(FILE_PERM_DELETED) + ")",
               {}, 0, 0) == 0) {
    while (sqlNext()) boxes.push_back({sqlInt64(0), sqlText(1)});
  }
  (void)sqlFinish();
  if (boxes.empty()) return 0;
  std::string root = getSetting("boxRoot");
  struct stat st {};
  // Without the box root (an unmounted disk) nothing is made or posted; the
  // file-alteration thread reports the missing root.
  if (root.empty() || stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  for (const Box& b : boxes) {
    std::string folder = root + b.name;
    if (fileSizeQuery(folder) != -2) {
      // Never forced: whatever is in the way is the user's.
      if (mkDir(folder, false, 0) != 0) {
        VLOG(LL_WARN, "Cannot create the folder of box " + b.name + " at [" + folder + "]; skipping the box");
        std::lock_guard<std::mutex> lock(toldMutex);
        if (toldBlocked.insert(b.id).second)
          aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_BOX_FOLDER_BLOCKED, {{"NAME", b.name}, {"PATH", folder}}));
        continue;
      }
    }
    syncEntry entry;
    entry.boxId = b.id;
    entry.boxName = b.name;
    entry.fs.name = b.name;
    entry.fs.perms = FILE_PERM_FOLDER;
    BoxCredentials creds;
    creds.boxId = b.id;
    int64_t rc = loadUsableBoxCredentials(creds);
    if (rc != 0) return rc;
    int64_t n = lockedValueAdd(&appState.transferCount, 1);
    aevPush(AEV_TRANSFERRING, n, "");
    rc = syncActions().postFile(entry, creds);
    n = lockedValueAdd(&appState.transferCount, -1);
    aevPush(AEV_TRANSFERRING, n, "");
    if (rc == 0 && entry.id >= 1)
      (void)sqlExec("update files set lastActivity = 0, folderActivity = 0 where boxId = ? and id = ?",
                    {b.id, entry.id});
  }
  return 0;
}

int64_t activityProcessor() {
  (void)postBoxFolders();
  std::vector<activityEntry> list;
  (void)getDueActivities(list);
  if (list.empty()) {
    int64_t left = lockedValueAdd(&appState.activityHoldOff, -1);
    VLOG(LL_VERB, "Reducing emptyActivitiesLeft to " + std::to_string(left));
    return 0;
  }
  if (lockedValueAdd(&appState.activityHoldOff, 0) < 1)
    VLOG(LL_WARN, "running activityProcessor as a fallback found activities");
  (void)lockedValueSet(&appState.activityHoldOff, HOLD_OFF_PASSES);
  VLOG(LL_VERB, "Resetting emptyActivitiesLeft to " + std::to_string(HOLD_OFF_PASSES));

  FolderClaimRound round;
  for (const activityEntry& e : list) {
    if (!waitForSlot()) return 0;
    VLOG(LL_VERB, "getting ready to launch folder thread in [" + e.name + "]");
    std::string sql = "update files set";
    SqlArgs args;
    if (e.state & FILE_CLAIM_FILE_ACTIVITY) sql += " lastActivity = null,";
    if (e.state & FILE_CLAIM_FOLDER_ACTIVITY) sql += " folderActivity = null,";
    sql += " state = state | ? where id = ?";
    args.push_back(e.state | FILE_FOLDER_THREAD_OWNS);
    args.push_back(e.id);
    if (e.lastActivity == -1) {
      sql += " and lastActivity is null";
    } else {
      sql += " and lastActivity = ?";
      args.push_back(e.lastActivity);
    }
    if (e.folderActivity == -1) {
      sql += " and folderActivity is null";
    } else {
      sql += " and folderActivity = ?";
      args.push_back(e.folderActivity);
    }
    // The releases of passes that ended since the last claim share its
    // commit. Should that commit fail, neither is made: the releases wait
    // for the next one and this folder is not started.
    const std::vector<int64_t> released = takeWaitingFolderReleases();
    int64_t changed = 0;
    bool committed = true;
    {
      std::optional<DbBatch> withReleases;
      if (!released.empty()) withReleases.emplace();
      writeFolderReleases(released);
      if (sqlExec(sql, args) == 0) changed = sqlChanges();
      if (withReleases && dbBatchCommit() != 0) {
        requeueFolderReleases(released);
        committed = false;
      }
    }
    if (!committed) continue;
    if (changed == 0) {
      VLOG(LL_VERB, "not launching folder thread in [" + e.name + "] id:" + std::to_string(e.id) +
                        " because more changes happened");
      continue;
    }
    std::string mode = std::string((e.state & FILE_CLAIM_FILE_ACTIVITY) ? "file" : "") + "|" +
                       ((e.state & FILE_CLAIM_FOLDER_ACTIVITY) ? "folder" : "");
    int64_t sign = 1;
    if (e.id == e.lastActivity && e.id == e.folderActivity) {
      VLOG(LL_VERB, "Thread should check folder digest");
      sign = -1;
    }
    int64_t count = lockedValueAdd(&appState.folderThreadCount, 1);
    VLOG(LL_VERB, "launching folder thread in [" + e.name + "] id:" + std::to_string(e.id) + " mode [" + mode +
                      "] count:" + std::to_string(count));
    auto param = std::make_unique<folderParam>();
    param->folderId = e.id * sign;
    folderParam* started = param.get();
    std::string name = "tFolder-id-" + std::to_string(e.id);
    if (!currentLauncher()(std::move(param), name)) {
      releaseUnstartedClaim(e);
      continue;
    }
    started->started = 1;
  }
  return 0;
}

void activityThread(AppState*) {
  setThreadName("tActivity");
  ThreadBlock& tb = threadBlock();
  if (openDb(tb.db, "") != 0) VLOG(LL_CRIT, "Cannot open the database");
  std::ostringstream handle;
  handle << std::hex << reinterpret_cast<uintptr_t>(tb.db);
  VLOG(LL_VERB, "Opened db with handle: " + handle.str());
  appState.activitiesPending = false;
  // Whatever raises the hold-off (a change stamped, a folder re-armed, a new
  // box) wakes the wait below.
  static const Waker holdOffRaised;
  appState.activityHoldOff.onRise.store(&holdOffRaised);
  int64_t nextMinuteRun = 0;
  while (!appState.quitFlag.load()) {
    int64_t deadline = waitDeadlineIn(ACTIVITY_PASS_MS);
    if (lockedValueAdd(&appState.activityHoldOff, 0) > 0 || nextMinuteRun < localNow()) {
      VLOG(LL_VERB, "running activityProcessor");
      (void)activityProcessor();
      nextMinuteRun = localNow() + MINUTE_SECONDS;
    } else {
      VLOG(LL_VERB, "skipping activityProcessor");
    }
    if (lockedValueAdd(&appState.activityHoldOff, 0) <= 0) {
      // Nothing recent: a pass on every tick would only be skipped. The
      // thread sleeps until the minute run is due, or until the hold-off
      // rises again (then the ticks go on at once); a rise between the look
      // above and the wait leaves the waker ready, so it is never missed.
      const int64_t untilMinute = (nextMinuteRun + 1 - localNow()) * 1000;
      VLOG(LL_VERB, "Waiting up to " + std::to_string(untilMinute) + " ms for a change or the minute run");
      WaitOn on;
      on.waker = &holdOffRaised;
      (void)waitUntil(on, waitDeadlineIn(std::max<int64_t>(untilMinute, 0)));
      continue;
    }
    int64_t remaining = deadline - timerMs();
    if (remaining > 0) {
      VLOG(LL_VERB, "Waiting " + std::to_string(remaining) + " ms for next run");
      (void)waitDeadline(deadline);
    }
  }
  appState.activityHoldOff.onRise.store(nullptr);
  holdPoint("activity.ending");
  (void)closeDb(tb.db);
  tb.db = nullptr;
  VLOG(LL_VERB, "Closed db handle");
}
