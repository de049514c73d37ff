#include "core/movefolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/log.h"
#include "core/owners.h"
#include "core/strings.h"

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

void copyTimes(const std::string& path, const struct stat& st, int flags) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)utimensat(AT_FDCWD, path.c_str(), times, flags);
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

// How many threads copy files at once. Creating a file and copying a small
// one mostly waits (on the folder's lock, on allocating blocks, on starting
// its writeback), so a few files in flight keep both the processor and the
// disk busy; more only queue up behind the same locks.
constexpr int kCopyThreads = 4;

// A folder of the tree being copied: its path below the root ("" for the root
// itself) and the status it gets once everything in it is copied.
struct TreeFolder {
  std::string rel;
  struct stat st {};
};

// A file to copy: the index of its folder and its name there.
struct TreeFile {
  size_t folder = 0;
  std::string name;
};

// The state of one copy, shared by the threads that copy its files.
struct TreeCopy {
  MoveFolderSeam seam;
  const std::atomic<bool>* cancel = nullptr;
  UniqueFd from, temp;  // the source folder and the hidden copy
  // Parents before the folders inside them.
  std::vector<TreeFolder> folders;
  // Grouped by folder, so that a thread mostly stays in one.
  std::vector<TreeFile> files;
  std::atomic<size_t> next{0};    // the next file to take
  std::atomic<bool> stop{false};  // a thread failed, or the copy was cancelled
  std::mutex errorMutex;
  int error = 0;  // the first failure
  std::mutex seamMutex;
  int64_t reported = 0;  // files reported to the seam

  bool cancelled() const { return cancel && cancel->load(); }
  // Records the first failure and stops every thread after its current file.
  void fail(int rc) {
    {
      std::lock_guard<std::mutex> lock(errorMutex);
      if (error == 0) error = rc;
    }
    stop = true;
  }
};

// Opens the folder `rel` below the open folder `root`, one component at a
// time and never through a symbolic link (a folder replaced by a link while
// it is copied must not carry the copy outside the tree). -1 with errno set.
int openFolderBelow(int root, const std::string& rel) {
  UniqueFd at(fcntl(root, F_DUPFD_CLOEXEC, 0));
  for (size_t start = 0; at && start < rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(start, end - start);
    at = UniqueFd(openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    start = end + 1;
  }
  return at.release();
}

// Copies one regular file `name` of the open folder `from` into the open
// folder `to` (a folder of ours that holds nothing of that name yet), with
// its permission bits and times, and starts its writeback so that the one
// sync at the end has little left to wait for. 0 or the errno value; a file
// left half-written goes with the whole copy.
int copyTreeFile(int from, int to, const char* name) {
  // Not following a link that replaced the file, and not waiting on a pipe.
  UniqueFd in(openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return errno;
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return errno;
  // Pipes, sockets and devices cannot be carried over: the move is refused
  // rather than the source deleted without them.
  if (!S_ISREG(st.st_mode)) return EINVAL;
  UniqueFd out(openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return errno;
  if (int rc = copyFileBytes(in.get(), out.get(), st.st_size); rc != 0) return rc;
  if (fchmod(out.get(), st.st_mode & 0777) != 0) return errno;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(out.get(), times) != 0) return errno;
  (void)sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return close(out.release()) == 0 ? 0 : errno;
}

std::string belowRoot(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// Reads the source tree folder by folder, making each folder (writable while
// it fills) and each symbolic link (as a link, never followed) in the copy and
// listing the files. 0 or the errno value.
int copyTreeShape(TreeCopy& c) {
  for (size_t i = 0; i < c.folders.size(); ++i) {
    if (c.cancelled()) return ECANCELED;
    const std::string rel = c.folders[i].rel;
    UniqueFd to(openFolderBelow(c.temp.get(), rel));
    if (!to) return errno;
    const int fromFd = openFolderBelow(c.from.get(), rel);
    if (fromFd < 0) return errno;
    std::unique_ptr<DIR, DirClose> dir(fdopendir(fromFd));
    if (!dir) {
      const int rc = errno;
      (void)close(fromFd);
      return rc;
    }
    errno = 0;
    while (const dirent* e = readdir(dir.get())) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (e->d_type == DT_REG) {
        c.files.push_back({i, name});
        errno = 0;
        continue;
      }
      struct stat st {};
      if (fstatat(dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
      if (S_ISREG(st.st_mode)) {
        c.files.push_back({i, name});
      } else if (S_ISDIR(st.st_mode)) {
        if (mkdirat(to.get(), name.c_str(), 0700) != 0) return errno;
        c.folders.push_back({belowRoot(rel, name), st});
      } else if (S_ISLNK(st.st_mode)) {
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = readlinkat(dirfd(dir.get()), name.c_str(), target.data(), target.size());
        if (n < 0) return errno;
        if (static_cast<size_t>(n) >= target.size()) return ENAMETOOLONG;  // changed meanwhile
        target[static_cast<size_t>(n)] = '\0';
        if (symlinkat(target.data(), to.get(), name.c_str()) != 0) return errno;
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        (void)utimensat(to.get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW);
      } else {
        // Pipes, sockets and devices cannot be carried over.
        return EINVAL;
      }
      errno = 0;
    }
    if (errno != 0) return errno;
  }
  return 0;
}

// One of the threads copying files: takes the next file until none is left,
// the copy is cancelled (looked at before each file) or a thread failed.
void copyTreeFiles(TreeCopy& c) {
  size_t openFolder = SIZE_MAX;
  UniqueFd from, to;
  while (!c.stop.load()) {
    const size_t i = c.next.fetch_add(1);
    if (i >= c.files.size()) return;
    if (c.cancelled()) return c.fail(ECANCELED);
    const TreeFile& file = c.files[i];
    if (file.folder != openFolder) {
      from.reset(openFolderBelow(c.from.get(), c.folders[file.folder].rel));
      if (!from) return c.fail(errno);
      to.reset(openFolderBelow(c.temp.get(), c.folders[file.folder].rel));
      if (!to) return c.fail(errno);
      openFolder = file.folder;
    }
    const int rc = c.seam.failAtFile == static_cast<int64_t>(i) + 1
                       ? EIO
                       : copyTreeFile(from.get(), to.get(), file.name.c_str());
    if (rc != 0) return c.fail(rc);
    if (c.seam.afterFile) {
      // One call at a time, counting up.
      std::lock_guard<std::mutex> lock(c.seamMutex);
      c.seam.afterFile(++c.reported);
    }
  }
}

// Copies the listed files on a few threads (the caller's among them). 0 or
// the first failure.
int copyTreeFilesOnThreads(TreeCopy& c) {
  const int64_t wanted = c.seam.copyThreads > 0 ? c.seam.copyThreads : kCopyThreads;
  const size_t threads = static_cast<size_t>(std::min<int64_t>(wanted, static_cast<int64_t>(c.files.size())));
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&c] { copyTreeFiles(c); });
    } catch (const std::system_error&) {
      break;  // fewer threads then
    }
  }
  copyTreeFiles(c);
  for (std::thread& t : helpers) t.join();
  std::lock_guard<std::mutex> lock(c.errorMutex);
  return c.error;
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
  std::string base = PathLeaf(path);
  const size_t affixes = 1 + infix.size() + 6;
  if (base.size() + affixes > NAME_MAX) base.resize(NAME_MAX - affixes);
  return PathParent(path) + "/." + base + infix + "XXXXXX";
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
// copy itself grows in a hidden folder of the same shape beside the target.
// Both hold a marker file naming them ours to delete, so that a start after
// an interrupted copy or deletion removes them and never takes a folder of
// the user's that merely has a similar name.
constexpr const char* kAsideInfix = ".gone-";
constexpr const char* kCopyInfix = ".tmp-";
constexpr const char* kAsideMarker = ".vantoro-aside";
constexpr const char* kAsideTree = "tree";

// Makes a marked hidden folder ".<name of path><infix>XXXXXX" beside `path`
// with its empty "tree" folder, the marker first: an interrupted run leaves
// either an empty folder (nothing to take back) or one that is marked. Its
// path, or "" with errno set.
std::string makeMarkedFolder(const std::string& path, const std::string& infix) {
  const std::string folder = makeTempFolder(hiddenSibling(path, infix));
  if (folder.empty()) return "";
  const int fd = open((folder + "/" + kAsideMarker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 && close(fd) == 0 && mkdir((folder + "/" + kAsideTree).c_str(), 0700) == 0) return folder;
  const int err = errno ? errno : EIO;
  (void)whackFile(folder);
  errno = err;
  return "";
}

// Gives the folder held by the path handle `at` and every folder below it
// write and search permission for its owner, walking only real folders,
// never a link (each is reached by a handle taken without following one, and
// changed through it; one handle open per level). false when a folder could
// not be reached or changed.
bool openUpFolders(const UniqueFd& at) {
  struct stat st {};
  if (!at || fstat(at.get(), &st) != 0) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(at.get());
  bool all = (st.st_mode & 0700) == 0700 || chmod(self.c_str(), (st.st_mode & 07777) | 0700) == 0;
  std::vector<std::string> names;
  if (namesInFolder(self, names) != 0) all = false;
  for (const std::string& name : names) {
    struct stat entry {};
    if (fstatat(at.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode)) continue;
    const UniqueFd below(openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!openUpFolders(below)) all = false;
  }
  return all;
}

bool openUpFolders(const std::string& root) {
  return openUpFolders(UniqueFd(open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

// Deletes a set-aside folder: its entries first, the marker last, so that an
// interrupted deletion still shows the folder as ours.
bool removeAsideFolder(const std::string& aside, const std::atomic<bool>& stop) {
  const std::string tree = aside + "/" + kAsideTree;
  // A folder without write permission (the user's own, or one of a copy cut
  // short after its folders got their modes) holds its entries: such folders
  // are opened up, never through a link, and the deletion tried once more.
  if (whackFile(tree, &stop) != 1 && (stop.load() || !openUpFolders(tree) || whackFile(tree, &stop) != 1))
    return false;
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
  const std::string aside = makeMarkedFolder(from, kAsideInfix);
  if (aside.empty()) return whackFile(from) == 1;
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

// The folders put under a new name by a copy across, for the watchers.
struct MovedAcrossNote {
  std::string from, to;
};
constexpr size_t kMovedAcrossNotes = 32;
std::mutex movedAcrossMutex;
std::deque<MovedAcrossNote>& movedAcrossNotes() {
  static std::deque<MovedAcrossNote> notes;
  return notes;
}

// "/" doubled or at the end dropped: the watcher builds its paths its own way.
std::string movedAcrossKey(const std::string& path) {
  std::string out;
  for (char ch : path)
    if (ch != '/' || out.empty() || out.back() != '/') out += ch;
  return withoutTrailingSlash(std::move(out));
}

void noteMovedAcross(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(movedAcrossMutex);
  std::deque<MovedAcrossNote>& notes = movedAcrossNotes();
  notes.push_back({movedAcrossKey(from), movedAcrossKey(to)});
  if (notes.size() > kMovedAcrossNotes) notes.pop_front();
}

// Takes the newest note whose source (or target) is `path`; the other end,
// or "" when there is none.
std::string takeMovedAcross(const std::string& path, bool bySource) {
  const std::string key = movedAcrossKey(path);
  std::lock_guard<std::mutex> lock(movedAcrossMutex);
  std::deque<MovedAcrossNote>& notes = movedAcrossNotes();
  for (auto it = notes.rbegin(); it != notes.rend(); ++it) {
    if ((bySource ? it->from : it->to) != key) continue;
    std::string other = bySource ? it->to : it->from;
    notes.erase(std::next(it).base());
    return other;
  }
  return "";
}

void forgetMovedAcross(const std::string& to) { (void)takeMovedAcross(to, false); }

}  // namespace

std::string takeFolderMovedAcrossTo(const std::string& to) { return takeMovedAcross(to, false); }
std::string takeFolderMovedAcrossFrom(const std::string& from) { return takeMovedAcross(from, true); }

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

  // The tree grows in a marked hidden folder beside the target (skipped by
  // the synchronisation), so the target's name appears only once it is
  // whole, and a copy cut short by a crash is removed by the next start.
  const std::string holder = makeMarkedFolder(to, kCopyInfix);
  if (holder.empty()) return errno ? errno : EIO;
  const std::string temp = holder + "/" + kAsideTree;

  TreeCopy c;
  c.seam = currentSeam();
  c.cancel = cancel;
  c.folders.push_back({"", source});
  c.from = UniqueFd(open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  c.temp = UniqueFd(open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  int rc = !c.from || !c.temp ? (errno ? errno : EIO) : copyTreeShape(c);
  if (rc == 0) rc = copyTreeFilesOnThreads(c);
  // Each folder gets its mode and times once everything in it is copied,
  // the folders inside it first (a folder made read-only early would stop
  // the rest, and its time would move with each entry made in it).
  for (auto it = c.folders.rbegin(); rc == 0 && it != c.folders.rend(); ++it) {
    const std::string path = it->rel.empty() ? temp : temp + "/" + it->rel;
    if (chmod(path.c_str(), it->st.st_mode & 07777) != 0) rc = errno;
    if (rc == 0) copyTimes(path, it->st, 0);
  }
  c.from.reset();
  c.temp.reset();
  // The last point at which a cancel still leaves everything as it was.
  if (rc == 0 && c.cancelled()) rc = ECANCELED;
  // The copy must be on disk before its name appears and the source goes: one
  // sync of the file system instead of one per file. It also writes what
  // other programs left unwritten on that file system, yet an fsync of each
  // file and folder (from many threads, after waiting for the files' data)
  // came out slower, and no faster with another program writing steadily
  // beside the copy: each one writes its file's inode by itself and flushes
  // the disk's cache, where the one sync writes the inodes together and
  // flushes once.
  if (rc == 0) rc = syncFolder(temp);
  // Noted before the name appears, so that a watcher meeting the new folder
  // finds the note.
  if (rc == 0) {
    noteMovedAcross(from, to);
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      rc = errno;
      forgetMovedAcross(to);
    }
  }
  // The move has happened once the name is there: a folder whose new entry
  // could not be synced is still moved (the tree itself is on disk).
  if (rc == 0 && syncFolder(PathParent(to), true) != 0)
    VLOG(LL_WARN, "The folder " + PathParent(to) + " could not be synced after " + to + " was made");
  if (rc != 0) {
    // Read-only folders of the copy must become writable to be removed.
    (void)openUpFolders(temp);
    if (whackFile(holder) == 0) VLOG(LL_WARN, "The partial copy " + holder + " could not be removed");
    return rc == ENOTEMPTY ? EEXIST : rc;
  }
  // What is left of the holder is its marker.
  if (unlink((holder + "/" + kAsideMarker).c_str()) != 0 || rmdir(holder.c_str()) != 0)
    VLOG(LL_WARN, "The empty folder " + holder + " could not be removed");
  VLOG(LL_VERB, "copied " + std::to_string(c.files.size()) + " files from " + from + " to " + to);
  // The copy is whole and on disk under its name: only now does the source go.
  if (!setSourceAside(from, c.seam.leaveAside)) VLOG(LL_WARN, "The folder " + from + " was copied to " + to + " but not fully removed");
  return 0;
}

void finishLeftoverFolders(const std::string& folder, const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> names;
  (void)namesInFolder(folder, names);
  for (const std::string& name : names) {
    // ".<name>.gone-XXXXXX" (a source moved away) or ".<name>.tmp-XXXXXX"
    // (a copy cut short), the last six as mkdtemp makes them.
    const char* infix = nullptr;
    for (const char* candidate : {kAsideInfix, kCopyInfix}) {
      const size_t at = name.rfind(candidate);
      if (name[0] == '.' && at != std::string::npos && at != 0 &&
          name.size() == at + std::char_traits<char>::length(candidate) + 6)
        infix = candidate;
    }
    if (!infix || !std::all_of(name.end() - 6, name.end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); }))
      continue;
    if (keep && keep(name)) continue;
    const std::string leftover = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + name;
    struct stat st {}, marker {};
    // lstat: a link of that name is not ours, nor is what it points to.
    if (lstat(leftover.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Without the marker it is not ours (or empty: ended before the marker).
    if (lstat((leftover + "/" + kAsideMarker).c_str(), &marker) == 0 && S_ISREG(marker.st_mode)) {
      VLOG(LL_INFO, "Removing " + leftover +
                        (infix == kAsideInfix ? ", moved away by an earlier run" : ", a copy an earlier run left unfinished"));
      asideRemover().add(leftover);
    }
  }
}

bool waitForSetAsideFolders(int64_t ms) { return asideRemover().waitIdle(ms); }
