#include "sync/local/famLin.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "core/appevents.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/result.h"
#include "core/strings.h"
#include "core/threadblock.h"

namespace {

// Text of the notice shown once per run when the kernel's watch limit is reached.
constexpr int64_t TEXT_WATCH_LIMIT = 430;

std::mutex slotMutex;

std::mutex famHookMutex;
std::function<void()> pauseBeforeRead;
std::atomic<int64_t> failAddAfter{-1};
std::atomic<int64_t> addsSinceHook{0};
std::atomic<bool> pollFails{false};

std::atomic<bool> limitReached{false};
std::atomic<bool> limitReported{false};

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : withoutTrailingSlash(path.substr(0, slash + 1));
}

// A watch key lies at or below `source` when it is the source itself or
// continues it with a "/": a sibling a/bc of a/b is not below a/b.
bool keyAtOrBelow(const std::string& key, const std::string& source) {
  return key == source || (key.size() > source.size() && key.compare(0, source.size(), source) == 0 &&
                           (source.back() == '/' || key[source.size()] == '/'));
}

int addWatchChecked(int fd, const std::string& path, uint32_t mask) {
  int64_t failAfter = failAddAfter.load();
  if (failAfter >= 0 && addsSinceHook.load() >= failAfter) {
    errno = ENOSPC;
    return -1;
  }
  int wd = inotify_add_watch(fd, path.c_str(), mask);
  if (wd >= 0) addsSinceHook.fetch_add(1);
  return wd;
}

std::string maxUserWatches() {
  // A /proc file shows size 0: read it as a stream.
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  std::string v;
  if (!(in >> v)) v = "?";
  return v;
}

// The kernel refused a watch or an instance for its limit: said once per run
// (one CRIT, one notice); each monitor that meets it hands on one rescan so
// the file-alteration thread switches to periodic rescans.
void noteLimit(FolderMonitor* m, const std::string& path, int err) {
  limitReached = true;
  if (!limitReported.exchange(true)) {
    std::string value = maxUserWatches();
    VLOG(LL_CRIT, "Cannot watch [" + path + "]: " + std::strerror(err) +
                      ". The limit of inotify watches (fs.inotify.max_user_watches = " + value +
                      ") or instances is reached; changes are found by periodic rescans from now on");
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_WATCH_LIMIT, {{"VALUE", value}}));
  }
  if (m && !m->limitHit) {
    m->limitHit = true;
    m->lostEvents = true;
  }
}

// Watches `path` and the real folders below it. `followLink` only for the
// root and the entries directly in it (a box folder may be placed by a link);
// below them a link is never entered, so a link to "/" or to a parent cannot
// pull the disk or a loop into the tree.
void addTree(FolderMonitor& m, const std::string& path, bool followLink, bool isRoot) {
  if (m.fd < 0) return;
  // IN_ONLYDIR refuses anything but a folder and IN_DONT_FOLLOW a link, so
  // the kernel makes the folder test itself (ENOTDIR): no stat of our own.
  uint32_t mask = FAM_WATCH_MASK | IN_ONLYDIR | (followLink ? 0 : IN_DONT_FOLLOW);
  int wd = addWatchChecked(m.fd, path, mask);
  if (wd < 0) {
    if (errno == ENOSPC || errno == EMFILE || errno == ENFILE || errno == ENOMEM)
      noteLimit(&m, path, errno);
    else if (errno != ENOTDIR && errno != ENOENT)
      VLOG(LL_VERB, "Cannot watch [" + path + "]: " + std::strerror(errno));
    return;
  }
  auto known = m.watchPaths.find(wd);
  if (known != m.watchPaths.end() && known->second != path) {
    // The same folder under a second name (a top-level link to a folder of
    // the tree, or to the root): it keeps its first name and is not walked twice.
    auto still = m.watchIds.find(known->second);
    if (still != m.watchIds.end() && still->second == wd) return;
  }
  m.watchPaths[wd] = path;
  m.watchIds[path] = wd;
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    entries.emplace_back(e->d_name, e->d_type);
  }
  closedir(dir);
  for (const auto& [name, type] : entries) {
    std::string child = fam_joinPath(path, name);
    if (type == DT_DIR || (type == DT_UNKNOWN && !isRoot))
      addTree(m, child, false, false);
    else if (isRoot && (type == DT_LNK || type == DT_UNKNOWN))
      addTree(m, child, true, false);
  }
}

void deliver(FolderMonitor& m) {
  std::vector<fevRecord> out;
  {
    std::lock_guard<std::mutex> lock(m.mapsMutex);
    out.swap(m.outbox);
  }
  for (const fevRecord& e : out)
    if (m.onEvent) (void)m.onEvent(e, m.userData);
}

void emit(FolderMonitor& m, int64_t kind, const std::string& file) {
  m.outbox.push_back(fevRecord{kind, file, "", timerMs()});
}

void dropWatch(FolderMonitor& m, int wd, bool remove) {
  auto it = m.watchPaths.find(wd);
  if (it == m.watchPaths.end()) return;
  auto id = m.watchIds.find(it->second);
  if (id != m.watchIds.end() && id->second == wd) m.watchIds.erase(id);
  m.watchPaths.erase(it);
  if (remove) inotify_rm_watch(m.fd, wd);
}

bool isRootWatch(FolderMonitor& m, int wd) {
  auto it = m.watchIds.find(m.rootPath);
  return it != m.watchIds.end() && it->second == wd;
}

// Expires the moved-from halves older than the pairing window: they left the tree.
void expireMoves(FolderMonitor& m) {
  int64_t limit = fam_nowMs() - FAM_MOVE_PAIRING_MS;
  for (;;) {
    auto it = m.pendingMoves.begin();
    while (it != m.pendingMoves.end() && it->second.time >= limit) ++it;
    if (it == m.pendingMoves.end()) break;
    (void)fam_movedTo(m, it->first, "", nullptr);
  }
}

void handleRecord(FolderMonitor& m, const inotify_event* ev) {
  uint32_t mask = ev->mask;
  if (mask == 0) return;
  if (mask & IN_Q_OVERFLOW) {
    VLOG(LL_WARN, "The kernel dropped inotify events of [" + m.rootPath + "]; the tree is walked again");
    m.lostEvents = true;
    return;
  }
  if (mask & IN_UNMOUNT) {
    VLOG(LL_WARN, "A file system below [" + m.rootPath + "] was unmounted");
    m.lostEvents = true;
  }
  if (mask & IN_IGNORED) {
    // The kernel dropped the watch (folder deleted, unmounted, or removed by us).
    dropWatch(m, ev->wd, false);
    return;
  }
  auto where = m.watchPaths.find(ev->wd);
  if (where == m.watchPaths.end()) return;  // a watch already let go: nothing to name the path by
  if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && isRootWatch(m, ev->wd)) {
    // The root itself went away: every watch below it now names the wrong
    // place, so all go, and the thread behind the monitor looks again.
    VLOG(LL_WARN, "The watched root [" + m.rootPath + "] was deleted or moved");
    (void)fam_removeWatches(m, m.rootPath);
    m.lostEvents = true;
    return;
  }
  std::string path = fam_joinPath(where->second, fam_eventName(ev));
  bool isDir = (mask & IN_ISDIR) != 0;
  if (mask & IN_CREATE) {
    emit(m, FEV_CREATED, path);
    // A link to a folder made directly in the root may be the placement of a box.
    if (isDir || parentOf(path) == withoutTrailingSlash(m.rootPath)) (void)fam_addWatches(m, path);
  } else if (mask & IN_ATTRIB) {
    emit(m, FEV_ATTRIB, path);
    if (isDir) (void)fam_addWatches(m, path);
  } else if (mask & IN_DELETE) {
    emit(m, FEV_DELETED, path);
  } else if (mask & IN_DELETE_SELF) {
    dropWatch(m, ev->wd, true);
  } else if (mask & IN_MOVED_FROM) {
    m.pendingMoves[ev->cookie] = FamPendingMove{path, fam_nowMs()};
  } else if (mask & IN_MOVED_TO) {
    (void)fam_movedTo(m, ev->cookie, path, ev);
  } else if ((mask & IN_MODIFY) && !isDir) {
    emit(m, FEV_MODIFIED, path);
  }
}

void setEnded(FolderMonitor& m, int64_t result) {
  std::lock_guard<std::mutex> lock(m.stateMutex);
  m.running = true;  // a starter still waiting is released as well
  m.ended = true;
  m.result = result;
  m.stateCv.notify_all();
}

}  // namespace

FolderMonitor::~FolderMonitor() {
  if (thread.joinable()) thread.detach();
  if (fd >= 0) close(fd);
  if (wakeFd >= 0) close(wakeFd);
}

std::string fam_joinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string fam_eventName(const inotify_event* record) {
  if (!record || record->len == 0) return "";
  return std::string(record->name, strnlen(record->name, record->len));
}

int64_t fam_nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t fam_addWatches(FolderMonitor& m, const std::string& path) {
  bool isRoot = withoutTrailingSlash(path) == withoutTrailingSlash(m.rootPath);
  bool topLevel = isRoot || parentOf(path) == withoutTrailingSlash(m.rootPath);
  addTree(m, path, topLevel, isRoot);
  return 0;
}

int64_t fam_removeWatches(FolderMonitor& m, const std::string& path) {
  std::vector<std::string> keys;
  for (const auto& [key, wd] : m.watchIds)
    if (keyAtOrBelow(key, path)) keys.push_back(key);
  for (const std::string& key : keys) {
    int wd = m.watchIds[key];
    inotify_rm_watch(m.fd, wd);
    m.watchPaths.erase(wd);
    m.watchIds.erase(key);
  }
  return 0;
}

int64_t fam_renameWatches(FolderMonitor& m, const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, int>> keys;
  for (const auto& [key, wd] : m.watchIds)
    if (keyAtOrBelow(key, from)) keys.emplace_back(key, wd);
  for (const auto& [key, wd] : keys) m.watchIds.erase(key);
  for (const auto& [key, wd] : keys) {
    std::string renamed = to + key.substr(from.size());
    m.watchPaths[wd] = renamed;
    m.watchIds[renamed] = wd;
  }
  return 0;
}

int64_t fam_movedTo(FolderMonitor& m, uint32_t cookie, const std::string& target, const inotify_event* record) {
  fevRecord ev{FEV_MOVED, "", target, timerMs()};
  auto it = m.pendingMoves.find(cookie);
  if (it == m.pendingMoves.end()) {
    // It came in from outside the tree: its folders need watches first.
    if (record && ((record->mask & IN_ISDIR) || parentOf(target) == withoutTrailingSlash(m.rootPath)))
      (void)fam_addWatches(m, target);
    m.outbox.push_back(std::move(ev));
    return 0;
  }
  ev.file = it->second.path;
  if (m.watchIds.count(ev.file)) {
    if (target.empty())
      (void)fam_removeWatches(m, ev.file);
    else
      (void)fam_renameWatches(m, ev.file, target);
  }
  m.pendingMoves.erase(it);
  m.outbox.push_back(std::move(ev));
  return 0;
}

int64_t _fam_runThread(FolderMonitor& m) {
  setThreadName("famLin");
  // Read into 8-byte words so that every record lies aligned.
  std::vector<uint64_t> buffer(FAM_READ_BUFFER / sizeof(uint64_t));
  char* bytes = reinterpret_cast<char*>(buffer.data());
  if (m.onStart) m.onStart(m.userData);
  {
    std::lock_guard<std::mutex> lock(m.mapsMutex);
    (void)fam_addWatches(m, m.rootPath);
  }
  {
    std::lock_guard<std::mutex> lock(m.stateMutex);
    m.running = true;
    m.stateCv.notify_all();
  }
  deliver(m);
  for (;;) {
    if (m.lostEvents) {
      // Lost events: the folders made meanwhile get their watches now, and
      // one rescan event hands the rest to the thread behind the monitor.
      {
        std::lock_guard<std::mutex> lock(m.mapsMutex);
        (void)fam_addWatches(m, m.rootPath);
        m.outbox.push_back(fevRecord{FEV_RESCAN, m.rootPath, "", timerMs()});
        m.lostEvents = false;
      }
      deliver(m);
    }
    if (m.quit.load()) break;
    int timeout = -1;  // nothing but an event or a stop request can need the reader
    {
      std::lock_guard<std::mutex> lock(m.mapsMutex);
      if (!m.pendingMoves.empty()) {
        int64_t oldest = INT64_MAX;
        for (const auto& [cookie, half] : m.pendingMoves) oldest = std::min(oldest, half.time);
        timeout = static_cast<int>(std::max<int64_t>(1, oldest + FAM_MOVE_PAIRING_MS + 1 - fam_nowMs()));
      }
    }
    pollfd fds[2] = {{m.fd, POLLIN | POLLPRI, 0}, {m.wakeFd, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    if (pollFails.exchange(false)) {
      n = -1;
      errno = EINVAL;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      VLOG(LL_CRIT, std::string("Poll failed: ") + std::strerror(errno));
      setEnded(m, FAM_POLL_FAILED);
      return FAM_POLL_FAILED;
    }
    {
      std::lock_guard<std::mutex> lock(m.mapsMutex);
      expireMoves(m);
    }
    deliver(m);
    if (m.quit.load()) break;
    if (m.fd >= 0 && (fds[0].revents & (POLLIN | POLLPRI))) {
      std::function<void()> hook;
      {
        std::lock_guard<std::mutex> lock(famHookMutex);
        hook = pauseBeforeRead;
      }
      if (hook) hook();
      ssize_t got = read(m.fd, bytes, FAM_READ_BUFFER);
      if (got < 0) {
        if (errno != EAGAIN && errno != EINTR)
          VLOG(LL_CRIT, std::string("Failed to read inotify file handle: ") + std::strerror(errno));
      } else {
        std::lock_guard<std::mutex> lock(m.mapsMutex);
        ssize_t at = 0;
        while (at + static_cast<ssize_t>(sizeof(inotify_event)) <= got) {
          const auto* ev = reinterpret_cast<const inotify_event*>(bytes + at);
          handleRecord(m, ev);
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
      deliver(m);
    }
  }
  if (m.onEnd) m.onEnd(m.userData);
  VLOG(LL_INFO, "Fam thread quitting.");
  setEnded(m, 0);
  return 0;
}

std::shared_ptr<FolderMonitor> fam_monitorFilePath(const std::string& path, FamHook onStart, FamEventFn onEvent,
                                                   FamHook onEnd, void* userData) {
  auto m = std::make_shared<FolderMonitor>();
  m->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m->wakeFd < 0) {
    VLOG(LL_CRIT, std::string("Failed to spawn fam thread: no eventfd: ") + std::strerror(errno));
    return nullptr;
  }
  m->fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (m->fd < 0) {
    int err = errno;
    if (err == EMFILE || err == ENFILE || err == ENOMEM)
      noteLimit(m.get(), path, err);
    else
      VLOG(LL_CRIT, std::string("inotify_init failed: ") + std::strerror(err));
  }
  m->onStart = std::move(onStart);
  m->onEvent = std::move(onEvent);
  m->onEnd = std::move(onEnd);
  m->userData = userData;
  m->rootPath = path;
  try {
    m->thread = std::thread([m] { (void)_fam_runThread(*m); });
  } catch (const std::exception&) {
    VLOG(LL_CRIT, "Failed to spawn fam thread");
    return nullptr;
  }
  std::unique_lock<std::mutex> lock(m->stateMutex);
  m->stateCv.wait(lock, [&] { return m->running; });
  return m;
}

int64_t fam_killMonitor(std::shared_ptr<FolderMonitor> m) {
  if (!m) return 0;
  VLOG(LL_INFO, "Request to kill the fam thread of " + m->rootPath);
  bool alive;
  {
    std::lock_guard<std::mutex> lock(m->stateMutex);
    alive = !m->ended;
  }
  if (alive) {
    m->quit = true;
    uint64_t one = 1;
    if (write(m->wakeFd, &one, sizeof one) < 0) VLOG(LL_WARN, "Cannot wake the fam thread");
    bool ended;
    {
      std::unique_lock<std::mutex> lock(m->stateMutex);
      ended = m->stateCv.wait_for(lock, std::chrono::milliseconds(1000), [&] { return m->ended; });
    }
    if (!ended) {
      // Never forced down: it may hold a queue's or the logger's lock. It
      // keeps its own share of the monitor and ends on the stop flag.
      VLOG(LL_WARN, "Killing the fam thread of " + m->rootPath + " due to timeout");
      if (m->thread.joinable()) m->thread.detach();
      return 0;
    }
    VLOG(LL_INFO, "The fam thread of " + m->rootPath + " has been shut down");
  } else {
    int64_t result;
    {
      std::lock_guard<std::mutex> lock(m->stateMutex);
      result = m->result;
    }
    if (result != 0) VLOG(LL_WARN, "The fam thread of " + m->rootPath + " is invalid");
  }
  if (m->thread.joinable() && m->thread.get_id() != std::this_thread::get_id()) m->thread.join();
  return 0;
}

std::vector<std::string> fam_watchedPaths(FolderMonitor& m) {
  std::lock_guard<std::mutex> lock(m.mapsMutex);
  std::vector<std::string> out;
  for (const auto& [path, wd] : m.watchIds) out.push_back(path);
  return out;
}

std::shared_ptr<FolderMonitor> fam_loadMonitor(const std::shared_ptr<FolderMonitor>& slot) {
  std::lock_guard<std::mutex> lock(slotMutex);
  return slot;
}

std::shared_ptr<FolderMonitor> fam_exchangeMonitor(std::shared_ptr<FolderMonitor>& slot,
                                                   std::shared_ptr<FolderMonitor> next) {
  std::lock_guard<std::mutex> lock(slotMutex);
  std::swap(slot, next);
  return next;
}

bool fam_watchLimitReached() { return limitReached.load(); }

void fam_setPauseBeforeReadHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(famHookMutex);
  pauseBeforeRead = std::move(hook);
}

void fam_setFailAddWatchAfter(int64_t n) {
  addsSinceHook = 0;
  failAddAfter = n;
}

void fam_resetWatchLimit() {
  limitReached = false;
  limitReported = false;
}

void fam_failNextPoll() { pollFails = true; }
