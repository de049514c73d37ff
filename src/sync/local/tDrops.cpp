#include "sync/local/tDrops.h"
#include "sync/local/perms.h"
#include "core/strings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "box/history.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/datapaths.h"
#include "core/dates.h"
#include "core/files.h"
#include "core/heldfolder.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/safepath.h"
#include "core/threadblock.h"
#include "core/wait.h"
#include "protocol/container.h"
#include "protocol/proto.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/local/famLin.h"

std::atomic<int64_t> nextEventCheck{0};

namespace {

constexpr int64_t EVENT_CHECK_INTERVAL_MS = 10000;
// A monitor event is acted on this long after it was seen, so that a file
// being written has settled.
constexpr int64_t MONITOR_EVENT_HOLD_MS = 1000;
constexpr int64_t NETWORK_SCAN_SECONDS = 3;
// New files and folders, new versions, accepted invitations, deleted files.
constexpr int64_t NOTICE_EVENT_MASK = EVENT_PSEUDO_NEW_VERSION | EVENT_PSEUDO_NEW_FILE | 0x400 | 0x1;
constexpr int64_t EV_ACTIVATED = 0x400;
constexpr int64_t EV_DELETED = 0x1;
// A row made by this computer: the user saw it happen.
constexpr int64_t MADE_HERE = 0x100000;
constexpr const char* TEMP_SUFFIX = ".tvnz~";

// The drops thread's view of the database's changes (its own connection).
int64_t seenDataVersion = -1;
// The time of the oldest row the last look left for later: younger than the
// looks' bound (eventsTopTime), just stored or stamped ahead of this
// computer's clock by the provider; 0 for none. Without a change stored by
// another connection, only such a row can become news, and only once the
// bound has passed it: until then a look (a scan of every file and version
// row) would find nothing.
int64_t nextHiddenTime = 0;
// The next check looks whatever the database says (after a failed look).
bool lookAgain = true;

// The time of the oldest file, version or event row at or after `top`; 0 for none.
int64_t oldestRowFrom(int64_t top) {
  int64_t oldest = 0;
  if (sqlQuery("select min(t) from (select min(microTime) as t from files where microTime >= ?1 union all select "
               "min(microTime) from versions where microTime >= ?1 union all select min(microTime) from events "
               "where microTime >= ?1)",
               {top}, 1, 1) == 0)
    oldest = sqlInt64(0);
  (void)sqlFinish();
  return oldest;
}

std::mutex dropsHookMutex;
std::function<bool(const std::string&)> deleteHook;
std::atomic<int64_t> failingBoxQueries{0};

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool isInvitationName(const std::string& name) { return endsWith(name, ".vnx") || endsWith(name, ".vnxo"); }

std::string lastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// lstat: a link, FIFO or device is never taken for what it points at.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool settingOn(const char* key, const char* fallback) {
  std::string v = getSetting(key);
  if (v.empty()) v = fallback;
  return std::atoll(v.c_str()) == 1;
}

bool eventInfoOn() { return settingOn("enableEventInfo", "1"); }

// true when the path is gone afterwards.
bool deleteDropped(const std::string& path) {
  std::function<bool(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(dropsHookMutex);
    hook = deleteHook;
  }
  if (hook && !hook(path)) return false;
  return whackFile(path) == 1;
}

// ---------------------------------------------------------------- copy requests

void copyFailed(bool folder, const std::string& file, const std::string& dest) {
  // Written as they stand, without the procedure prefix.
  logMsg(LL_WARN, std::string(folder ? "Failed to copy directory [" : "Failed to copy file [") + file + "] to [" +
                      dest + "]");
}

// The path with its folder resolved but its last component kept as it is: a
// link is compared as the link, not as what it points at.
std::string canonicalKeepLeaf(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p(path);
  fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) return "";
  return (parent / p.filename()).lexically_normal().string();
}

bool isSameOrBelow(const std::string& inner, const std::string& outer) {
  if (inner.empty() || outer.empty()) return false;
  if (inner == outer) return true;
  std::string prefix = outer.back() == '/' ? outer : outer + "/";
  return inner.compare(0, prefix.size(), prefix) == 0;
}

// The copy writes into folders held open from the box folder down (see
// core/heldfolder.h): a folder of the box swapped for a link while a large
// tree is copied cannot send the rest of it elsewhere.

// Puts a new entry in place of whatever `leaf` of the held folder `dir` is,
// without writing through a link there: the new entry is made under a
// temporary name beside it and renamed over it.
bool replaceWithLink(const std::string& source, int dir, const std::string& leaf) {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = readlink(source.c_str(), buf.data(), buf.size() - 1);
  if (n < 0) return false;
  std::string pointsTo(buf.data(), static_cast<size_t>(n));
  std::string tmp = leaf + TEMP_SUFFIX;
  (void)unlinkat(dir, tmp.c_str(), 0);
  if (symlinkat(pointsTo.c_str(), dir, tmp.c_str()) != 0) return false;
  if (renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0) {
    (void)unlinkat(dir, tmp.c_str(), 0);
    return false;
  }
  return true;
}

bool replaceWithFile(const std::string& source, int dir, const std::string& leaf) {
  std::string tmp = leaf + TEMP_SUFFIX;
  (void)unlinkat(dir, tmp.c_str(), 0);  // a leftover (or a link) of that name goes, never followed
  UniqueFd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in || copyFdToNewAt(in.get(), dir, tmp) != 0) return false;
  if (renameat(dir, tmp.c_str(), dir, leaf.c_str()) != 0) {
    (void)unlinkat(dir, tmp.c_str(), 0);
    return false;
  }
  return true;
}

// A real folder at `leaf` of `dir`, held open in *out: an existing folder is
// kept, a file or link in its place is removed first (a link to a folder is
// never entered).
bool ensureFolder(int dir, const std::string& leaf, UniqueFd* out) {
  struct stat st {};
  if (fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
      unlinkat(dir, leaf.c_str(), 0) != 0)
    return false;
  if (mkdirat(dir, leaf.c_str(), 0777) != 0 && errno != EEXIST) return false;
  out->reset(openat(dir, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return static_cast<bool>(*out);
}

// Copies one entry of the source tree to `leaf` of the held folder `dir`.
// Links are copied as links and never followed; FIFOs, sockets and devices
// are left out (opening a FIFO would block). true when everything below it
// was copied.
bool copyEntry(const std::string& source, int dir, const std::string& leaf, bool top) {
  struct stat st {};
  if (lstat(source.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return replaceWithLink(source, dir, leaf);
  if (S_ISREG(st.st_mode)) return replaceWithFile(source, dir, leaf);
  if (!S_ISDIR(st.st_mode)) {
    VLOG(LL_VERB, "Not copying the special file [" + source + "]");
    return !top;
  }
  UniqueFd folder;
  if (!ensureFolder(dir, leaf, &folder)) return false;
  DIR* listing = opendir(source.c_str());
  if (!listing) return false;
  std::vector<std::string> names;
  while (dirent* e = readdir(listing)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  bool ok = true;
  for (const std::string& name : names) {
    // A large tree must not hold up the end of the program.
    if (appState.quitFlag.load()) return false;
    ok = copyEntry(source + "/" + name, folder.get(), name, false) && ok;
  }
  return ok;
}

int64_t copyRequest(const fevRecord& event) {
  std::string file = event.file;
  std::string dest = event.dest;
  while (file.size() > 1 && file.back() == '/') file.pop_back();
  while (dest.size() > 1 && dest.back() == '/') dest.pop_back();
  struct stat st {};
  if (file.empty() || lstat(file.c_str(), &st) != 0) {
    copyFailed(false, event.file, event.dest);
    return 0;
  }
  const bool folder = S_ISDIR(st.st_mode);
  // Only into the box root: the target is a box folder's entry.
  std::string root = getSetting("boxRoot");
  std::string inside;
  if (root.empty() || dest.size() <= root.size() || dest.compare(0, root.size(), root) != 0 ||
      joinInsideRoot(root, dest.substr(root.size()), &inside, true) != SP_OK) {
    VLOG(LL_VERB, "The target [" + event.dest + "] is not inside the box root [" + root + "]");
    copyFailed(folder, event.file, event.dest);
    return 0;
  }
  // A folder copied into itself would grow until the disk is full.
  std::string src = canonicalKeepLeaf(file);
  std::string dst = canonicalKeepLeaf(inside);
  if (src.empty() || dst.empty() || isSameOrBelow(dst, src)) {
    VLOG(LL_VERB, "The target [" + event.dest + "] lies inside the source [" + event.file + "]");
    copyFailed(folder, event.file, event.dest);
    return 0;
  }
  // Held from the box's folder (which may be a link the user made) down.
  const std::string rel = inside.substr(root.size() + (root.back() == '/' ? 0 : 1));
  const size_t slash = rel.find('/');
  HeldEntry at;
  const int held = slash == std::string::npos
                       ? holdEntry(root, rel, false, &at)
                       : holdEntry(AddTrailingSlash(root) + rel.substr(0, slash), rel.substr(slash + 1), false, &at);
  if (held != 0 || !copyEntry(file, at.folder.get(), at.leaf, true)) copyFailed(folder, event.file, event.dest);
  return 0;
}

// ---------------------------------------------------------------- drops files

void handleDroppedFile(const fevRecord& event, const std::string& file) {
  const std::string name = lastComponent(file);
  struct stat st {};
  if (file.empty() || lstat(file.c_str(), &st) != 0) {
    VLOG(LL_VERB, "Ignoring non existant " + file);
    return;
  }
  if (name == "quit") {
    VLOG(LL_VERB, "Initiating shutdown");
    if (!deleteDropped(file)) VLOG(LL_CRIT, "Failed to delete " + file);
    appState.quitFlag = true;
    return;
  }
  if (name == "restart") {
    VLOG(LL_VERB, "Initiating restart");
    if (!deleteDropped(file)) {
      // A restart whose trigger stays would restart the new instance again, and again.
      VLOG(LL_CRIT, "Failed to delete " + file);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(appState.textMutex);
      appState.restartArgs = appState.startedMinimized.load() ? "-d -m" : "-d";
    }
    appState.quitFlag = true;
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    // Only a plain file is ever opened: a FIFO would block this thread, and
    // with it "quit" and "restart", for good.
    VLOG(LL_VERB, "deleting " + name);
    if (!deleteDropped(file)) VLOG(LL_CRIT, "Failed to delete " + file);
    return;
  }
  if (event.type == FEV_CREATED) return;  // its modified event follows
  VLOG(LL_VERB, "Handling new invitation " + file);
  int64_t error = 0;
  std::unique_ptr<InvitationRecord> record = readVantoro(file, "", error);
  if (record) {
    record->fromFile = 1;
    (void)aevPush(AEV_INVITATION, std::move(record), "");
  }
  if (!deleteDropped(file)) VLOG(LL_CRIT, "Failed to delete invite " + file);
}

}  // namespace

// ---------------------------------------------------------------- public

void setDropsDeleteHook(std::function<bool(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(dropsHookMutex);
  deleteHook = std::move(hook);
}

void failDropsBoxQueries(int64_t n) { failingBoxQueries = n; }

int64_t scanDrops(AppState*) {
  const std::string drops = dataPaths().drops;
  std::vector<std::string> names;
  if (DIR* dir = opendir(drops.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  } else {
    VLOG(LL_WARN, "Can not open [" + drops + "].");
  }
  for (const std::string& name : names) {
    VLOG(LL_VERB, "handling " + name);
    const std::string path = drops + name;
    if (isInvitationName(name) && isRegularFile(path)) {
      (void)famEvPush(appState.dropsQueue.get(), FEV_MODIFIED, 0, path, "");
      continue;
    }
    VLOG(LL_VERB, "deleting " + name);
    if (!deleteDropped(path)) VLOG(LL_CRIT, "Failed to delete " + path);
  }
  appState.dropsNextScan = networkMode() ? localNow() + NETWORK_SCAN_SECONDS : 0;
  return 0;
}

int64_t dropProcessor(const fevRecord& event) {
  VLOG(LL_VERB, "ts:" + std::to_string(timerMs()) + " " + fevText(event));
  const DataPaths paths = dataPaths();
  if (event.file == paths.restoreTrigger && event.type != FEV_COPY) {
    VLOG(LL_VERB, "Handling restore trigger");
    if (event.type == FEV_CREATED || event.type == FEV_MODIFIED) {
      if (!deleteDropped(event.file)) VLOG(LL_CRIT, "Failed to delete restore trigger file " + event.file);
      (void)aevPush(AEV_RESTORE, 0, "");
    }
    return 0;
  }
  switch (event.type) {
    case FEV_CREATED:
      VLOG(LL_VERB, "Handling new file " + event.file);
      handleDroppedFile(event, event.file);
      break;
    case FEV_MODIFIED:
      VLOG(LL_VERB, "Handling modified/moved file " + event.file);
      handleDroppedFile(event, event.file);
      break;
    case FEV_MOVED:
      VLOG(LL_VERB, "Handling modified/moved file " + event.dest);
      handleDroppedFile(event, event.dest);
      break;
    case FEV_COPY:
      (void)copyRequest(event);
      break;
    case FEV_RESCAN:
      // The monitor lost events: what is in the folder now is looked at afresh.
      (void)scanDrops(&appState);
      break;
    default:
      break;
  }
  return 0;
}

int64_t checkEvents() {
  const int64_t now = timerMs();
  if (nextEventCheck.load() > now) return 0;
  nextEventCheck = now + EVENT_CHECK_INTERVAL_MS;

  if (appState.lastEventSeen.load() == 0) {
    seenDataVersion = -1;
    nextHiddenTime = 0;
    lookAgain = true;
    // The first look only sets the mark: what happened before the start is not news.
    int64_t mark = 0;
    if (sqlQuery("select max(microTime) as tm from boxes union all select max(microTime) from users union all "
                 "select max(microTime) from files union all select max(microTime) from versions union all "
                 "select max(microTime) from events order by tm desc limit 1") == 0)
      mark = sqlInt64(0);
    (void)sqlFinish();
    int64_t present = unixSeconds() * 1000000;
    if (present > mark) mark = present;
    appState.lastEventSeen = mark;
    VLOG(LL_VERB, "Set initial lastMicroTime to " + std::to_string(mark) + " which is " +
                      FormatLocalDate(UTCToLocal(mark / 1000000)));
    return 0;
  }

  // Another connection's commit changes the data version of ours. Without
  // one, only a row the last look left for later can be news, once the
  // looks' bound has passed its time.
  int64_t version = -1;
  if (sqlQuery("PRAGMA data_version") == 0) version = sqlInt64(0);
  (void)sqlFinish();
  const bool changed = version < 0 || version != seenDataVersion;
  seenDataVersion = version;
  const int64_t top = eventsTopTime();
  if (!changed && !lookAgain && (nextHiddenTime == 0 || top <= nextHiddenTime)) return 0;
  lookAgain = false;

  // Box name -> this client's own address in it. Deleted and refused boxes
  // are left out, so that their rows are never taken for our own.
  std::map<std::string, std::string> boxMap;
  int64_t rc = 0;
  if (failingBoxQueries.load() > 0) {
    failingBoxQueries.fetch_sub(1);
    rc = RC_FAILURE;
  } else {
    rc = sqlQuery("select name, email from boxes where 0 = state & " + std::to_string(BOX_DELETED | BOX_GONE), {},
                  0, 0);
    if (rc == 0)
      while (sqlNext()) boxMap[sqlText(0)] = sqlText(1);
    (void)sqlFinish();
  }
  if (rc != 0) {
    VLOG(LL_CRIT, "Failed to get boxname / email map query");
    lookAgain = true;
    return 0;
  }
  // Taken before the look, whose own bound is the same or later: a row it
  // shows after all only brings one look more.
  nextHiddenTime = oldestRowFrom(top);

  std::vector<historyEntry> list;
  (void)getEvents(list, appState.lastEventSeen.load(), 0, NOTICE_EVENT_MASK, "", "");
  for (const historyEntry& e : list) {
    VLOG(LL_VERB, "\xC2\xB5Time:" + std::to_string(e.createTime) + " event:0x" + hexText(e.ev) + " type:0x" +
                      hexText(e.type) + " subject:" + e.subject + " actor:" + e.actor + " boxName:" + e.box +
                      " state:0x" + hexText(e.state));
    appState.lastEventSeen = e.createTime;
    auto own = boxMap.find(e.box);
    if (!e.actor.empty() && own != boxMap.end() && own->second == e.actor) {
      VLOG(LL_VERB, "Filtering own event out");
      continue;
    }
    std::string text;
    const bool isFolder = (e.type & PERM_FOLDER) != 0;
    if (e.ev == EVENT_PSEUDO_NEW_FILE) {
      text = isFolder ? appTextFmt(222, {{"BOX", e.box}, {"FILE", e.subject}})
                      : appTextFmt(221, {{"BOX", e.box}, {"FILE", e.subject}, {"USER", e.actor}});
    } else if (e.ev == EV_DELETED) {
      text = appTextFmt(isFolder ? 231 : 232, {{"BOX", e.box}, {"FILE", e.subject}, {"USER", e.actor}});
    } else if (e.ev == EVENT_PSEUDO_NEW_VERSION) {
      text = appTextFmt(223, {{"BOX", e.box}, {"FILE", e.subject}, {"USER", e.actor}});
    } else if (e.ev == EV_ACTIVATED) {
      if (e.type == ROLE_OWNER) continue;  // the owner taking up the own box is no news
      text = appTextFmt(225, {{"BOX", e.box}, {"USER", e.actor}});
    } else {
      continue;
    }
    if (!(e.state & MADE_HERE)) (void)aevPush(AEV_EVENT_INFO, 0, text);
  }
  return 0;
}

void dropThread(AppState*) {
  setThreadName("tDrops");
  ThreadBlock& tb = threadBlock();
  if (openDb(tb.db, "") != 0) VLOG(LL_CRIT, "Cannot open the database");
  seenDataVersion = -1;  // a new connection counts its own data versions
  VLOG(LL_VERB, "Opened db with handle: " + hexText(static_cast<int64_t>(reinterpret_cast<uintptr_t>(tb.db))));
  // While notices are off the setting is looked at again this often.
  int64_t settingLook = timerMs() + EVENT_CHECK_INTERVAL_MS;
  while (!appState.quitFlag.load()) {
    // The one wait: an event, the quit flag, the next scan or the next notice check.
    int64_t deadline = WAIT_FOREVER;
    const int64_t scan = appState.dropsNextScan.load();
    if (scan >= 1) {
      const int64_t nowLocal = localNow();
      deadline = scan > nowLocal ? timerMs() + (scan - nowLocal) * 1000 : timerMs();
    }
    const int64_t check = eventInfoOn() ? nextEventCheck.load() : settingLook;
    deadline = deadline == WAIT_FOREVER ? check : std::min(deadline, check);
    WorkQueue* queue = appState.dropsQueue.get();
    std::unique_ptr<fevRecord> event = waitPopAs<fevRecord>(queue, deadline);
    // Without an open queue the pop returns at once: sleep on the rest.
    if (!event && (!queue || queue->closed.load())) (void)waitDeadline(deadline);
    if (appState.quitFlag.load()) {
      if (event) (void)fevFree(std::move(event));
      break;
    }
    if (event) {
      const int64_t n = timerMs();
      VLOG(LL_VERB, "ts:" + std::to_string(n) + " got event: " + fevText(*event));
      if (event->time > 0) {
        const int64_t rest = event->time + MONITOR_EVENT_HOLD_MS - n;
        if (rest > 0) {
          VLOG(LL_VERB, "will wait " + std::to_string(rest) + " milliseconds");
          (void)waitDeadline(event->time + MONITOR_EVENT_HOLD_MS);
        }
      }
      (void)dropProcessor(*event);
      (void)fevFree(std::move(event));
    } else {
      const int64_t due = appState.dropsNextScan.load();
      if (due >= 1 && localNow() >= due) {
        VLOG(LL_VERB, "Time to scan:" + clockText(due));
        (void)scanDrops(&appState);
      }
    }
    if (eventInfoOn()) {
      (void)checkEvents();
    } else if (timerMs() >= settingLook) {
      settingLook = timerMs() + EVENT_CHECK_INTERVAL_MS;
    }
  }
  (void)closeDb(tb.db);
  tb.db = nullptr;
  VLOG(LL_VERB, "Closed db handle");
}

int64_t startDropsMonitor() {
  std::shared_ptr<FolderMonitor> monitor =
      fam_monitorFilePath(dataPaths().drops, {}, dropsCallback, {}, &appState);
  (void)fam_killMonitor(fam_exchangeMonitor(appState.dropsMonitor, std::move(monitor)));
  return 0;
}

bool stopDropsMonitor() {
  std::shared_ptr<FolderMonitor> monitor = fam_exchangeMonitor(appState.dropsMonitor, nullptr);
  if (!monitor) return true;
  (void)fam_killMonitor(monitor);
  std::lock_guard<std::mutex> lock(monitor->stateMutex);
  return monitor->ended;
}
