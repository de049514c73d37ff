#include "core/movefolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/log.h"

namespace {

std::mutex seamMutex;
MoveFolderSeam& seamSlot() {
  static MoveFolderSeam seam;
  return seam;
}
MoveFolderSeam currentSeam() {
  std::lock_guard<std::mutex> lock(seamMutex);
  return seamSlot();
}

struct DirClose {
  void operator()(DIR* d) const { (void)closedir(d); }
};

struct CopyRun {
  MoveFolderSeam seam;
  const std::atomic<bool>* cancel = nullptr;
  int64_t files = 0;
  // Folders copied, each after the folders inside it: their modes and times
  // are set once everything is copied, so a failed copy can always be removed.
  std::vector<std::pair<std::string, struct stat>> folders;
};

void copyTimes(const std::string& path, const struct stat& st, int flags) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)utimensat(AT_FDCWD, path.c_str(), times, flags);
}

int copyEntries(const std::string& from, const std::string& to, CopyRun& run);

int copyEntry(const std::string& src, const std::string& dst, CopyRun& run) {
  struct stat st {};
  if (lstat(src.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    // Writable while it fills; its own mode once full.
    if (mkdir(dst.c_str(), 0700) != 0) return errno;
    if (int rc = copyEntries(src, dst, run); rc != 0) return rc;
    run.folders.emplace_back(dst, st);
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = readlink(src.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) >= target.size()) return ENAMETOOLONG;  // changed meanwhile
    if (symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), dst.c_str()) != 0) return errno;
    copyTimes(dst, st, AT_SYMLINK_NOFOLLOW);
    return 0;
  }
  // Pipes, sockets and devices cannot be carried over: the move is refused
  // rather than the source deleted without them.
  if (!S_ISREG(st.st_mode)) return EINVAL;
  ++run.files;
  if (run.seam.failAtFile > 0 && run.files == run.seam.failAtFile) return EIO;
  // Synced once for the whole tree, before the source goes.
  if (int rc = copyFileToNew(src, dst, -1, false); rc != 0) return rc;
  copyTimes(dst, st, 0);
  if (run.seam.afterFile) run.seam.afterFile(run.files);
  if (run.cancel && run.cancel->load()) return ECANCELED;
  return 0;
}

// The names in `folder` ("." and ".." left out), read before anything in it
// changes and without holding it open afterwards. 0 or the errno value.
int namesInFolder(const std::string& folder, std::vector<std::string>& names) {
  std::unique_ptr<DIR, DirClose> dir(opendir(folder.c_str()));
  if (!dir) return errno;
  errno = 0;
  while (const dirent* e = readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return errno;
}

int copyEntries(const std::string& from, const std::string& to, CopyRun& run) {
  std::vector<std::string> names;
  if (int rc = namesInFolder(from, names); rc != 0) return rc;
  for (const std::string& name : names)
    if (int rc = copyEntry(from + "/" + name, to + "/" + name, run); rc != 0) return rc;
  return 0;
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Syncs the whole file system of `folder` (whole: every file copied into
// it), or with `onlyFolder` just the folder's own entries.
int syncFolder(const std::string& folder, bool onlyFolder = false) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = (onlyFolder ? fsync(fd) : syncfs(fd)) == 0 ? 0 : errno;
  (void)close(fd);
  return rc;
}

// A hidden name beside `path` for a folder of ours: "." + its name + `infix`
// + "XXXXXX" (for mkdtemp), the name shortened so that the whole still fits.
std::string hiddenSibling(const std::string& path, const std::string& infix) {
  std::string base = baseOf(path);
  const size_t affixes = 1 + infix.size() + 6;
  if (base.size() + affixes > NAME_MAX) base.resize(NAME_MAX - affixes);
  return parentOf(path) + "/." + base + infix + "XXXXXX";
}

std::string makeTempFolder(const std::string& templ) {
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  return mkdtemp(name.data()) ? std::string(name.data()) : std::string();
}

// A source that was copied is not deleted while the user waits: deleting
// many files can take far longer than copying them (a file system that
// discards each freed block on the spot waits for the disk on every file).
// Its entries are moved into a hidden folder beside it instead (renames on
// its own file system) and a thread deletes that folder afterwards. The
// folder holds a marker file naming it ours to delete, so that a start after
// an interrupted deletion finishes it and never takes a folder of the user's
// that merely has a similar name.
constexpr const char* kAsideInfix = ".gone-";
constexpr const char* kAsideMarker = ".vantoro-aside";
constexpr const char* kAsideTree = "tree";

// Deletes a set-aside folder: its entries first, the marker last, so that an
// interrupted deletion still shows the folder as ours.
bool removeAsideFolder(const std::string& aside, const std::atomic<bool>& stop) {
  if (whackFile(aside + "/" + kAsideTree, &stop) != 1) return false;
  if (unlink((aside + "/" + kAsideMarker).c_str()) != 0 && errno != ENOENT) return false;
  return rmdir(aside.c_str()) == 0 || errno == ENOENT;
}

// One thread deletes the set-aside folders, one after the other. At the end
// of the program it stops after the entry it is deleting; the next start
// finishes the folder.
class AsideRemover {
 public:
  ~AsideRemover() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void add(const std::string& aside) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& queued : queue_)
      if (queued == aside) return;
    queue_.push_back(aside);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_all();
  }

  bool waitIdle(int64_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return queue_.empty() && !busy_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      const std::string aside = queue_.front();
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      if (!removeAsideFolder(aside, stop_) && !stop_.load())
        VLOG(LL_WARN, "The moved-away folder " + aside + " could not be fully removed");
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::deque<std::string> queue_;
  std::atomic<bool> stop_{false};
  bool busy_ = false;
  std::thread thread_;
};

AsideRemover& asideRemover() {
  static AsideRemover remover;
  return remover;
}

// Takes the copied source `from` off its name: its entries move into a
// marked hidden folder beside it, deleted afterwards by the remover. What
// cannot be moved (a file system that refuses) is deleted in place. true when
// `from` is gone.
bool setSourceAside(const std::string& from, bool leaveAside) {
  const std::string aside = makeTempFolder(hiddenSibling(from, kAsideInfix));
  bool marked = false;
  if (!aside.empty()) {
    const int fd = open((aside + "/" + kAsideMarker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    marked = fd >= 0 && close(fd) == 0 && mkdir((aside + "/" + kAsideTree).c_str(), 0700) == 0;
    if (!marked) (void)whackFile(aside);
  }
  if (!marked) return whackFile(from) == 1;
  std::vector<std::string> names;
  (void)namesInFolder(from, names);
  for (const std::string& name : names) {
    const std::string entry = from + "/" + name;
    if (renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, (aside + "/" + kAsideTree + "/" + name).c_str(),
                  RENAME_NOREPLACE) != 0)
      (void)whackFile(entry);
  }
  // The folder itself goes last (with whatever appeared in it meanwhile):
  // watchers see the folder deleted, as if it had been deleted outright.
  const bool gone = rmdir(from.c_str()) == 0 || whackFile(from) == 1;
  if (!leaveAside) asideRemover().add(aside);
  return gone;
}

}  // namespace

void setMoveFolderSeam(MoveFolderSeam seam) {
  std::lock_guard<std::mutex> lock(seamMutex);
  seamSlot() = std::move(seam);
}

int renameFolderNoReplace(const std::string& from, const std::string& to) {
  if (currentSeam().crossDevice) return EXDEV;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the no-replace rename: look right before a plain
  // rename, which would replace an empty folder.
  struct stat st {};
  if (lstat(to.c_str(), &st) == 0) return EEXIST;
  if (lstat(from.c_str(), &st) != 0) return errno;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int copyFolderAcross(const std::string& from, const std::string& to, const std::atomic<bool>* cancel) {
  struct stat source {}, there {};
  if (lstat(from.c_str(), &source) != 0) return errno;
  if (!S_ISDIR(source.st_mode)) return ENOTDIR;
  if (lstat(to.c_str(), &there) == 0) return EEXIST;

  // The tree grows under a hidden name beside the target (skipped by the
  // synchronisation), so the target's name appears only once it is whole.
  const std::string temp = makeTempFolder(hiddenSibling(to, ".tmp-"));
  if (temp.empty()) return errno ? errno : EIO;

  CopyRun run;
  run.seam = currentSeam();
  run.cancel = cancel;
  int rc = copyEntries(from, temp, run);
  if (rc == 0) {
    run.folders.emplace_back(temp, source);
    for (const auto& [path, st] : run.folders) {
      if (chmod(path.c_str(), st.st_mode & 07777) != 0) {
        rc = errno;
        break;
      }
      copyTimes(path, st, 0);
    }
  }
  // The copy must be on disk before its name appears and the source goes: one
  // sync of the file system instead of one per file.
  if (rc == 0) rc = syncFolder(temp);
  if (rc == 0 && renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) rc = errno;
  if (rc == 0) rc = syncFolder(parentOf(to), true);
  if (rc != 0) {
    // Read-only folders of the copy must become writable to be removed.
    for (const auto& folder : run.folders) (void)chmod(folder.first.c_str(), 0700);
    if (whackFile(temp) == 0) VLOG(LL_WARN, "The partial copy " + temp + " could not be removed");
    return rc == ENOTEMPTY ? EEXIST : rc;
  }
  VLOG(LL_VERB, "copied " + std::to_string(run.files) + " files from " + from + " to " + to);
  // The copy is whole and on disk under its name: only now does the source go.
  if (!setSourceAside(from, run.seam.leaveAside)) VLOG(LL_WARN, "The folder " + from + " was copied to " + to + " but not fully removed");
  return 0;
}

void finishSetAsideFolders(const std::string& folder) {
  std::vector<std::string> names;
  (void)namesInFolder(folder, names);
  for (const std::string& name : names) {
    // ".<name>.gone-XXXXXX"
    const size_t infix = name.rfind(kAsideInfix);
    if (name[0] != '.' || infix == std::string::npos || infix == 0 ||
        name.size() != infix + std::char_traits<char>::length(kAsideInfix) + 6)
      continue;
    const std::string aside = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + name;
    struct stat st {}, marker {};
    if (lstat(aside.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Without the marker it is not ours (or empty: ended before the marker).
    if (lstat((aside + "/" + kAsideMarker).c_str(), &marker) == 0 && S_ISREG(marker.st_mode)) {
      VLOG(LL_INFO, "Removing " + aside + ", moved away by an earlier run");
      asideRemover().add(aside);
    }
  }
}

bool waitForSetAsideFolders(int64_t ms) { return asideRemover().waitIdle(ms); }
