#include "sync/local/tFam.h"

#include <sys/stat.h>

#include <cmath>
#include <sstream>
#include <vector>

#include "box/box.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/datapaths.h"
#include "core/dates.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/movefolder.h"
#include "core/queue.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "core/wait.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/local/boxpath.h"
#include "sync/local/famLin.h"
#include "sync/local/movedetect.h"
#include "sync/local/postcommon.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/overlay.h"

namespace {

// Notice: synchronisation paused because the box root (or the disk under it) is gone.
constexpr int64_t TEXT_ROOT_PAUSED = 431;
constexpr int64_t TEXT_BOX_FOLDER_REMOVED = 109;

constexpr int64_t ROOT_RECHECK_MS = 60000;
// A due rescan held back by running folder threads is tried again this often.
constexpr int64_t HELD_SCAN_RETRY_MS = 500;

// Written by famScan and the thread only (both on the file-alteration thread
// in the program); atomic so that a test may look from its own thread.
std::atomic<bool> rootPaused{false};
std::atomic<int64_t> rootRecheckMs{0};
// The box root itself was seen missing since the last rescan that found it:
// whoever makes it again, the box folders that went with it come back.
std::atomic<bool> rootVanished{false};

// Box folders deleted while the root stood, decided once the events have been
// quiet for a while: `rm -rf` of the root deletes the box folders first, and
// only the root's own going tells the two apart. The thread's own.
struct GoneBox {
  int64_t id;
  std::string name;
};
std::vector<GoneBox> goneBoxes;
std::atomic<int64_t> lastEventMs{0};
constexpr int64_t BOX_GONE_QUIET_MS = 2000;

bool isLink(const std::string& path) {
  struct stat st {};
  return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

FamTables& tables() {
  if (!appState.famTables) appState.famTables = std::make_shared<FamTables>();
  return *appState.famTables;
}

void holdOffActivities() { (void)lockedValueSet(&appState.activityHoldOff, 20); }


// Box id of a parsed path; no lookup for a plain file directly in the box
// root (it cannot be a box folder) nor for a path that was not parsed.
int64_t boxIdOf(const parsedPath& p, int64_t size) {
  if (p.boxName.empty()) return 0;
  if (p.filePath.empty() && size >= 0) return 0;
  return getBoxId(p.boxName);
}

void restartBoxRootMonitor() {
  std::shared_ptr<FolderMonitor> old = fam_exchangeMonitor(appState.boxRootMonitor, nullptr);
  (void)fam_killMonitor(std::move(old));
  std::shared_ptr<FolderMonitor> fresh = fam_monitorFilePath(getSetting("boxRoot"), {}, famCallback, {}, &appState);
  (void)fam_exchangeMonitor(appState.boxRootMonitor, std::move(fresh));
}

bool rootIsFolder(const std::string& root) { return !root.empty() && fileSizeQuery(root) == -2; }

// Synchronisation pauses while the root is gone: nothing is removed or
// stamped, the user is told once, and the root is looked at again later.
void pauseForRoot(const std::string& root) {
  if (!rootPaused.exchange(true)) {
    VLOG(LL_WARN, "The box root [" + root + "] or every box folder in it is missing; synchronisation pauses");
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_ROOT_PAUSED, {{"ROOT", root}}));
  }
  rootRecheckMs = timerMs() + ROOT_RECHECK_MS;
}

// The root is gone after box folders were deleted in it: the tree was
// deleted. Nothing is removed; the root is made again and the rescan puts the
// boxes' folders back.
void rootDeleted() {
  goneBoxes.clear();
  rootVanished = true;
  const std::string root = getSetting("boxRoot");
  pauseForRoot(root);
  if (root.empty()) return;
  // Never forced: a plain file of that name is the user's, not ours to delete.
  if (mkDir(root, false, 1) != 0) {
    VLOG(LL_CRIT, "Cannot create the box root [" + root + "] again");
    return;
  }
  VLOG(LL_CRIT, "vantoro root folder was whacked. Initiating fam restart");
  restartBoxRootMonitor();
  (void)famScan();
  holdOffActivities();
}

// A box folder that went with the root is made again with its folders. Its
// files' rows name no placed object from now on: the downloads put them back
// (from the object store, else from the provider), and no folder pass takes
// a file that is not back yet for one the user removed.
void refillBox(int64_t boxId, const std::string& boxName, const std::string& root) {
  if (!isSinglePathComponent(boxName) || mkDir(root + boxName, false, 1) != 0) {
    VLOG(LL_CRIT, "Cannot make the folder of box " + boxName + " again");
    return;
  }
  VLOG(LL_WARN, "The folder of box " + boxName + " went with the box root; it is made again and filled");
  std::vector<std::string> folders;
  if (sqlQuery("select name from files where boxId = ? and name != '' and perms & " +
                   std::to_string(FILE_PERM_MASK_LIVE) + " = " + std::to_string(FILE_PERM_FOLDER) + " order by name",
               {boxId}, 0, 0) == 0)
    while (sqlNext()) folders.push_back(sqlText(0));
  (void)sqlFinish();
  for (const std::string& f : folders) {
    std::string path;
    if (postLocalPath(boxName + "/" + f, &path)) (void)mkDir(path, false, 1);
  }
  (void)sqlExec("update files set objectName = '' where boxId = ? and perms & " + std::to_string(FILE_PERM_DELETED) +
                    " = 0 and (perms & " + std::to_string(FILE_PERM_FOLDER) + " != 0 or state & " +
                    std::to_string(FILE_SUBSCRIBED) + " != 0)",
                {boxId});
}

// Stamps the live folder row `parent` for a change of an entry in it of
// `size` (-1 unknown, -2 a folder); how many rows it stamped.
int64_t writeStamp(int64_t boxId, const std::string& parent, int64_t size, int64_t now) {
  const std::string where = " where boxId = ? and name = ? and 0 = perms & " + std::to_string(FILE_PERM_DELETED);
  int64_t err = 0;
  if (size == -1)
    err = sqlExec("update files set folderActivity = ?, lastActivity = ?, state = state & ~ " +
                      std::to_string(FILE_CLAIM_FILE_ACTIVITY | FILE_CLAIM_FOLDER_ACTIVITY) + where,
                  {now, now, boxId, parent});
  else if (size == -2)
    err = sqlExec("update files set folderActivity = ?, state = state & ~ " +
                      std::to_string(FILE_CLAIM_FILE_ACTIVITY | FILE_CLAIM_FOLDER_ACTIVITY) + where,
                  {now, boxId, parent});
  else
    err = sqlExec("update files set lastActivity = ?, state = state & ~ " + std::to_string(FILE_CLAIM_FILE_ACTIVITY) +
                      where,
                  {now, boxId, parent});
  return err == 0 ? sqlChanges() : -1;
}

// Stamps the row of the folder holding `filePath` in the box.
void stamp(int64_t boxId, const std::string& boxName, const std::string& filePath, int64_t size, int64_t now,
           int64_t slot) {
  std::string parent;
  size_t slash = filePath.rfind('/');
  if (slash != std::string::npos) parent = filePath.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  std::string key = boxName + "/" + parent;
  FamTables& t = tables();
  // Each column has its own memory: a folder stamped this second must not
  // hide a file changed in it in the same second.
  bool files = size != -2;
  bool folders = size < 0;
  bool due = false;
  if (files && t.lastActivityStamped[slot].insert(key).second) due = true;
  if (folders && t.folderActivityStamped[slot].insert(key).second) due = true;
  if (!due) {
    VLOG(LL_VERB, "Skipping update of " + key);
    return;
  }
  if (writeStamp(boxId, parent, size, now) == 0) {
    // A folder the pull keeps on disk for the box (deleted there, with no row
    // of its own): the change in it is a change of that folder for the pass
    // over the folder above it, which posts it as the user's folder once it
    // holds an entry of theirs.
    for (std::string folder = parent; !folder.empty() && keptOnDiskStoredAt(boxId, folder);) {
      const size_t up = folder.rfind('/');
      folder.resize(up == std::string::npos ? 0 : up);
      if (writeStamp(boxId, folder, -2, now) != 0) break;
    }
  }
  holdOffActivities();
}

// A box folder copied across file systems (the new folder appears, the old
// one is emptied and deleted) is followed like a rename: the box takes the
// new folder's name `newName`, so that neither the entries leaving the old
// folder nor the new one are taken for changes made by the user. `from` is
// the old folder's path as the copy noted it ("" when none was noted).
bool followCopyAcross(const std::string& from, const std::string& newName) {
  const size_t slash = from.find_last_of('/');
  if (slash == std::string::npos || newName.empty()) return false;
  // Only a folder of the box root is a box's folder.
  const std::string root = withoutTrailingSlash(getSetting("boxRoot"));
  if (from.compare(0, slash, root) != 0 || slash != root.size()) return false;
  const std::string oldName = from.substr(slash + 1);
  const int64_t boxId = getBoxId(oldName);
  if (boxId < 1 || getBoxId(newName) != 0) return false;
  VLOG(LL_INFO, "The folder of box " + oldName + " was copied to [" + newName + "]; the box follows it");
  return renameBox(boxId, oldName, newName) == 0;
}

// The old folder of a box is missing: when a copy across file systems put it
// under a new name whose arrival went unseen (events dropped), the box
// follows it rather than being left.
bool followMissedCopyAcross(const std::string& root, const std::string& name) {
  const std::string to = takeFolderMovedAcrossFrom(root + name);
  if (to.empty() || fileSizeQuery(to) != -2) return false;
  parsedPath moved;
  moved.path = to;
  (void)parseFilePath(moved, 0);
  return moved.filePath.empty() && followCopyAcross(root + name, moved.boxName);
}

void boxLevelChange(const fevRecord& event, const parsedPath& src, const parsedPath& dst, int64_t srcBox,
                    int64_t dstBox, int64_t size) {
  if (event.type == FEV_DELETED) {
    holdOffActivities();
    if (srcBox >= 1) {
      bool known = false;
      for (const GoneBox& g : goneBoxes) known = known || g.id == srcBox;
      if (!known) goneBoxes.push_back({srcBox, src.boxName});
    }
    if (!rootIsFolder(getSetting("boxRoot"))) rootDeleted();
    return;
  }
  if (size != -2) return;
  holdOffActivities();
  if (event.type == FEV_MOVED && srcBox >= 1 && dstBox == 0 && dst.filePath.empty()) {
    if (dst.boxName.empty()) {
      VLOG(LL_WARN, "The folder of box " + src.boxName + " was renamed to [" + event.dest +
                        "], a name that cannot be a box folder; the box keeps its name");
      return;
    }
    (void)renameBox(srcBox, src.boxName, dst.boxName);
  }
}

}  // namespace

int64_t famScan() {
  std::string root = getSetting("boxRoot");
  struct BoxRow {
    int64_t id;
    std::string name;
  };
  std::vector<BoxRow> rows;
  if (sqlQuery("select b.id, b.name from boxes b join files f on b.id = f.boxId where f.name = '' and 0 = "
               "b.state & " + std::to_string(BOX_DELETED),
               {}, 0, 0) == 0) {
    while (sqlNext()) rows.push_back({sqlInt64(0), sqlText(1)});
  }
  (void)sqlFinish();
  std::vector<const BoxRow*> missing;
  for (const BoxRow& r : rows) {
    std::string p = root + r.name;
    int64_t size = fileSizeQuery(p);
    VLOG(LL_VERB, "Size of " + p + " is " + std::to_string(size));
    if (size != -2) missing.push_back(&r);
  }
  if (!rootIsFolder(root)) {
    rootVanished = true;
    // Box folders deleted just before: the tree was deleted, not unmounted.
    if (!goneBoxes.empty()) {
      rootDeleted();
      return 0;
    }
    // An unmounted disk or a root moved away looks like every box deleted:
    // remove nothing, stamp nothing, and look again later.
    if (!rows.empty()) {
      pauseForRoot(root);
      return 0;
    }
  } else if (rootVanished.exchange(false)) {
    // The root is back after it was gone: what went with it is no box the
    // user left.
    goneBoxes.clear();
    for (const BoxRow* r : missing) refillBox(r->id, r->name, root);
    missing.clear();
  } else if (!rows.empty() && missing.size() == rows.size()) {
    // An empty mount point: the root is there, no box folder is.
    pauseForRoot(root);
    return 0;
  }
  rootPaused = false;
  for (const BoxRow* r : missing) {
    if (followMissedCopyAcross(root, r->name)) continue;
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_BOX_FOLDER_REMOVED, {{"NAME", r->name}}));
    (void)removeBox(r->id, false, false);
  }
  int64_t changed = 0;
  if (sqlExec("update files set lastActivity = id, folderActivity = id where perms & " +
              std::to_string(FILE_PERM_FOLDER | FILE_PERM_DELETED) + " = " + std::to_string(FILE_PERM_FOLDER) +
              " and boxId in (select id from boxes where 0 = state & " + std::to_string(BOX_DELETED) + ")") ==
      0)
    changed = sqlChanges();
  int64_t factor = famScanFactor();
  ThreadBlock& tb = threadBlock();
  if (factor < 1) {
    tb.famNextScan = 0;
  } else {
    int64_t count = 0;
    if (sqlQuery("select count(f.id) from files f join boxes b on f.boxId = b.id where 0 = b.state & " +
                     std::to_string(BOX_DELETED) + " and 0 != f.state & " + std::to_string(FILE_SUBSCRIBED) +
                     " and 0 = f.perms & " + std::to_string(FILE_PERM_DELETED),
                 {}, 1, 0) == 0)
      count = sqlInt64(0);
    (void)sqlFinish();
    int64_t c = count + 1;
    tb.famNextScan = localNow() + factor * static_cast<int64_t>(std::ceil(static_cast<double>(c) / 10000.0));
    VLOG(LL_VERB, "Next scan for " + std::to_string(c) + " files with scanFactor " + std::to_string(factor) +
                      " is at " + clockText(tb.famNextScan));
  }
  if (changed >= 1) holdOffActivities();
  return 0;
}

namespace {

// The vanished root is looked at again: once it is back, a new monitor
// watches it and the rescan finds what changed meanwhile.
void recheckPausedRoot() {
  if (!rootPaused.load() || timerMs() < rootRecheckMs.load()) return;
  std::string root = getSetting("boxRoot");
  bool back = !root.empty() && fileSizeQuery(root) == -2;
  if (back) {
    bool anyFolder = false;
    bool anyBox = false;
    if (sqlQuery("select b.name from boxes b join files f on b.id = f.boxId where f.name = '' and 0 = b.state & " +
                     std::to_string(BOX_DELETED),
                 {}, 0, 0) == 0) {
      while (sqlNext()) {
        anyBox = true;
        if (fileSizeQuery(root + sqlText(0)) == -2) anyFolder = true;
      }
    }
    (void)sqlFinish();
    back = !anyBox || anyFolder || rootVanished.load();
  }
  if (!back) {
    rootRecheckMs = timerMs() + ROOT_RECHECK_MS;
    return;
  }
  VLOG(LL_INFO, "The box root [" + root + "] is back; synchronisation resumes");
  restartBoxRootMonitor();
  (void)famScan();
}

}  // namespace

int64_t famScanFactor() {
  int64_t factor = 0;
  std::string enabled = getSetting("enableNetworkMode");
  if (!enabled.empty() && enabled != "0") {
    std::string mode = getSetting("networkMode");
    factor = mode == "242" ? 30 : mode == "240" ? 120 : 60;
  }
  // Without all its watches the monitor misses changes: rescans find them.
  if (fam_watchLimitReached() && (factor == 0 || factor > 60)) factor = 60;
  return factor;
}

bool famRootPaused() { return rootPaused.load(); }

int64_t famSettleGoneBoxes(bool now) {
  if (goneBoxes.empty() || (!now && timerMs() - lastEventMs.load() < BOX_GONE_QUIET_MS)) return 0;
  if (!rootIsFolder(getSetting("boxRoot"))) {
    rootDeleted();
    return 0;
  }
  const std::string root = getSetting("boxRoot");
  std::vector<GoneBox> gone;
  gone.swap(goneBoxes);
  for (const GoneBox& g : gone) {
    // Made again meanwhile, or left already: nothing to do.
    if (fileSizeQuery(root + g.name) == -2 || getBoxId(g.name) != g.id) continue;
    if (followMissedCopyAcross(root, g.name)) continue;
    (void)removeBox(g.id, false, false);
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_BOX_FOLDER_REMOVED, {{"NAME", g.name}}));
  }
  return 0;
}

namespace {

// The permissions of the folder `folder` of the box changed: what the pull
// holds for this computer's condition there is tried at a pass asked for now.
void heldMayGoAt(int64_t boxId, const std::string& folder) {
  if (!heldFolderChanged(boxId, folder)) return;
  if (const std::string uid = getUidFromBoxId(boxId); !uid.empty())
    (void)queuePushString(appState.pullQueue.get(), uid);
}

}  // namespace

int64_t famProcessor(const fevRecord& event) {
  VLOG(LL_VERB, "ts:" + std::to_string(timerMs()) + " " + fevText(event));
  lastEventMs = timerMs();
  if (event.type == FEV_RESCAN) return famScan();
  parsedPath src;
  src.path = event.file;
  (void)parseFilePath(src, event.type == FEV_MOVED ? 0 : 1);
  // Links below a box folder are never followed, dangling ones included; a
  // box folder itself may be a link (the user placed the box elsewhere).
  if (!src.filePath.empty() && isLink(event.file)) {
    VLOG(LL_VERB, "Ignoring symlink " + event.file);
    return 0;
  }
  int64_t srcSize = fileSizeQuery(event.file);
  int64_t srcBox = boxIdOf(src, srcSize);
  VLOG(LL_VERB, "boxId:" + std::to_string(srcBox) + " srcSz: " + std::to_string(srcSize) + " file:" + event.file);
  int64_t size = srcSize;
  parsedPath dst;
  int64_t dstBox = 0;
  if (event.type == FEV_MOVED) {
    dst.path = event.dest;
    (void)parseFilePath(dst, 1);
    if (!dst.filePath.empty() && isLink(event.dest)) {
      VLOG(LL_VERB, "Ignoring symlink " + event.dest);
      return 0;
    }
    int64_t dstSize = fileSizeQuery(event.dest);
    dstBox = boxIdOf(dst, dstSize);
    VLOG(LL_VERB, "destSz: " + std::to_string(dstSize) + " file:" + event.dest);
    size = dstSize;
  }
  // A new folder moved into the root from the hidden folder of a copy across
  // file systems: the box whose folder was copied follows it, before the
  // events of the old folder being emptied, which then name no box.
  if (event.type == FEV_MOVED && dstBox == 0 && size == -2 && !dst.boxName.empty() && dst.filePath.empty())
    (void)followCopyAcross(takeFolderMovedAcrossTo(event.dest), dst.boxName);
  if (srcBox == 0 && dstBox == 0) return 0;
  VLOG(LL_VERB, "sz: " + std::to_string(size));
  int64_t now = localNow();
  int64_t slot = now % 2;
  FamTables& t = tables();
  if (slot != t.stampParity || t.slotSecond[slot] != now) {
    t.lastActivityStamped[slot].clear();
    t.folderActivityStamped[slot].clear();
    t.stampParity = slot;
    t.slotSecond[slot] = now;
  }
  if (src.filePath.empty() && dst.filePath.empty()) {
    boxLevelChange(event, src, dst, srcBox, dstBox, size);
    return 0;
  }
  if (size == -1 && srcBox >= 1) {
    if (sqlQuery("select perms from files where boxId = ? and name = ? and 0 = perms & " +
                     std::to_string(FILE_PERM_DELETED),
                 {srcBox, src.filePath}, 1, 0) == 0)
      size = (sqlInt64(0) & FILE_PERM_FOLDER) ? -2 : 0;
    (void)sqlFinish();
  }
  // A move between two folders of one box: each folder's pass sees only its
  // own half, so the pair is kept for them.
  if (event.type == FEV_MOVED && srcBox >= 1 && srcBox == dstBox && !src.filePath.empty() &&
      !dst.filePath.empty())
    noteMovePair(srcBox, src.filePath, dst.filePath);
  if (event.type == FEV_ATTRIB && srcBox >= 1 && srcSize == -2 && !src.filePath.empty())
    heldMayGoAt(srcBox, src.filePath);
  if (srcBox >= 1) stamp(srcBox, src.boxName, src.filePath, size, now, slot);
  if (event.type == FEV_MOVED && dstBox >= 1) stamp(dstBox, dst.boxName, dst.filePath, size, now, slot);
  return 0;
}

void famThread(AppState*) {
  setThreadName("tFam");
  ThreadBlock& tb = threadBlock();
  if (openDb(tb.db, "") != 0) VLOG(LL_CRIT, "Cannot open the database");
  std::ostringstream handle;
  handle << std::hex << reinterpret_cast<uintptr_t>(tb.db);
  VLOG(LL_VERB, "Opened db with handle: " + handle.str());
  (void)famScan();
  holdOffActivities();
  while (!appState.quitFlag.load()) {
    // The one wait: an event, the quit flag, or the next duty (the periodic
    // rescan, the look at a vanished root), with no polling in between.
    int64_t deadline = WAIT_FOREVER;
    if (tb.famNextScan >= 1) {
      int64_t now = localNow();
      deadline = tb.famNextScan > now ? timerMs() + (tb.famNextScan - now) * 1000 : timerMs() + HELD_SCAN_RETRY_MS;
    }
    if (rootPaused.load()) {
      int64_t recheck = rootRecheckMs.load();
      deadline = deadline == WAIT_FOREVER ? recheck : std::min(deadline, recheck);
    }
    if (!goneBoxes.empty()) {
      int64_t settle = lastEventMs.load() + BOX_GONE_QUIET_MS;
      deadline = deadline == WAIT_FOREVER ? settle : std::min(deadline, settle);
    }
    std::unique_ptr<fevRecord> event = waitPopAs<fevRecord>(appState.famQueue.get(), deadline);
    if (appState.quitFlag.load()) break;
    if (event) {
      VLOG(LL_VERB, "ts:" + std::to_string(timerMs()) + " got event: " + fevText(*event));
      (void)famProcessor(*event);
      (void)fevFree(std::move(event));
      continue;
    }
    (void)famSettleGoneBoxes(false);
    recheckPausedRoot();
    if (tb.famNextScan >= 1 && localNow() >= tb.famNextScan) {
      int64_t running = lockedValueAdd(&appState.folderThreadCount, 0);
      if (!appState.activitiesPending.load() && running == 0) {
        VLOG(LL_VERB, "Time to scan:" + clockText(tb.famNextScan));
        (void)famScan();
      } else {
        VLOG(LL_VERB, "Waiting for " + std::to_string(running) + " left over activities to finish before scanning");
      }
    }
  }
  (void)closeDb(tb.db);
  tb.db = nullptr;
  VLOG(LL_VERB, "Closed db handle");
}

int64_t startBoxRootMonitor() {
  std::string root = getSetting("boxRoot");
  if (!root.empty()) {
    std::shared_ptr<FolderMonitor> monitor = fam_monitorFilePath(root, {}, famCallback, {}, &appState);
    (void)fam_killMonitor(fam_exchangeMonitor(appState.boxRootMonitor, std::move(monitor)));
  }
  return 0;
}

bool stopBoxRootMonitor() {
  std::shared_ptr<FolderMonitor> monitor = fam_exchangeMonitor(appState.boxRootMonitor, nullptr);
  if (!monitor) return true;
  (void)fam_killMonitor(monitor);
  std::lock_guard<std::mutex> lock(monitor->stateMutex);
  return monitor->ended;
}
