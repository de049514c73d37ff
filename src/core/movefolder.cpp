#include "core/movefolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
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

int copyEntries(const std::string& from, const std::string& to, CopyRun& run) {
  std::unique_ptr<DIR, DirClose> dir(opendir(from.c_str()));
  if (!dir) return errno;
  // The names first: the folder is not held open while the tree below it is copied.
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) return errno;
  dir.reset();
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

int syncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int rc = syncfs(fd) == 0 ? 0 : errno;
  (void)close(fd);
  return rc;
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
  std::string base = baseOf(to);
  constexpr size_t kTempAffixes = 1 + 11;  // "." and ".tmp-XXXXXX"
  if (base.size() + kTempAffixes > NAME_MAX) base.resize(NAME_MAX - kTempAffixes);
  std::string templ = parentOf(to) + "/." + base + ".tmp-XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) return errno;
  const std::string temp = name.data();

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
  if (rc == 0) rc = syncFolder(parentOf(to));
  if (rc != 0) {
    // Read-only folders of the copy must become writable to be removed.
    for (const auto& folder : run.folders) (void)chmod(folder.first.c_str(), 0700);
    if (whackFile(temp) == 0) VLOG(LL_WARN, "The partial copy " + temp + " could not be removed");
    return rc == ENOTEMPTY ? EEXIST : rc;
  }
  VLOG(LL_VERB, "copied " + std::to_string(run.files) + " files from " + from + " to " + to);
  // The copy is whole under its name: only now does the source go.
  if (whackFile(from) == 0) VLOG(LL_WARN, "The folder " + from + " was copied to " + to + " but not fully removed");
  return 0;
}
