#include "core/trash.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "core/crashpoint.h"
#include "core/files.h"
#include "core/heldfolder.h"
#include "core/log.h"
#include "core/owners.h"
#include "core/strings.h"

namespace {

constexpr int kMaxNameTries = 10000;

void stripTrailingSlashes(std::string& s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
}

// A trash folder held open with its two sub-folders: what goes in is moved
// and named through them, so that a trash folder swapped for a link after
// it was made ready cannot take a file out of it.
struct HeldTrash {
  std::string path;
  UniqueFd files, info;
};

// The sub-folders of the trash folder `leaf` of the held folder `parent`,
// made private where they are new; never through a link. 0, or an errno value
// when it cannot be used (`owned`: EPERM when another user owns it).
int holdTrashIn(int parent, const std::string& leaf, const std::string& path, bool owned, HeldTrash* out) {
  UniqueFd trash;
  if (int err = holdFolderAt(parent, leaf, true, 0700, &trash); err != 0) return err;
  struct stat st {};
  if (owned && (::fstat(trash.get(), &st) != 0 || st.st_uid != ::getuid())) return EPERM;
  HeldTrash held;
  held.path = path;
  int err = holdFolderAt(trash.get(), "files", true, 0700, &held.files);
  if (err == 0) err = holdFolderAt(trash.get(), "info", true, 0700, &held.info);
  if (err == 0) *out = std::move(held);
  return err;
}

// The trash folder at `path` (its parents are the user's own and may be
// links). 0 or an errno value.
int readyTrash(const std::string& path, HeldTrash* out) {
  UniqueFd parent(::open(PathParent(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return errno;
  return holdTrashIn(parent.get(), PathLeaf(path), path, false, out);
}

std::string deletionDate() {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  return buf;
}

// "name", then "name 2.ext", "name 3.ext", ...
std::string candidateName(const std::string& leaf, int n) {
  if (n == 1) return leaf;
  size_t dot = leaf.rfind('.');
  if (dot == std::string::npos || dot == 0) return leaf + " " + std::to_string(n);
  return leaf.substr(0, dot) + " " + std::to_string(n) + leaf.substr(dot);
}

// Claims a free name in the trash by creating its info file (O_EXCL makes the
// claim atomic against another program trashing at the same time) and writes
// the original path and the date into it. The claimed name, "" on failure.
std::string claimName(const HeldTrash& trash, const std::string& leaf, const std::string& shownPath, int* err) {
  const std::string text =
      "[Trash Info]\nPath=" + percentEscaped(shownPath, "/") + "\nDeletionDate=" + deletionDate() + "\n";
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const std::string name = candidateName(leaf, n);
    const std::string info = name + ".trashinfo";
    UniqueFd fd(::openat(trash.info.get(), info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      *err = errno;
      return "";
    }
    struct stat st {};
    if (::fstatat(trash.files.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      fd.reset();
      (void)::unlinkat(trash.info.get(), info.c_str(), 0);
      continue;
    }
    size_t done = 0;
    while (done < text.size()) {
      ssize_t w = ::write(fd.get(), text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    if (done != text.size() || ::close(fd.release()) != 0) {
      *err = errno ? errno : EIO;
      (void)::unlinkat(trash.info.get(), info.c_str(), 0);
      return "";
    }
    return name;
  }
  *err = EEXIST;
  return "";
}

// The top folder of the mount that holds `path`: the highest ancestor on the
// same device.
std::string mountTop(const std::string& path, dev_t device) {
  std::string top = PathParent(path);
  while (top != "/") {
    std::string up = PathParent(top);
    struct stat st {};
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != device) break;
    top = up;
  }
  return top;
}

// The trash folder of a mount: "<top>/.Trash/<uid>" when "<top>/.Trash" is a
// sticky folder (not a link), else "<top>/.Trash-<uid>". false when neither
// can be used.
bool mountTrash(const std::string& top, HeldTrash* out) {
  const std::string base = top == "/" ? "" : top;
  const std::string uid = std::to_string(::getuid());
  UniqueFd topFd(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!topFd) return false;
  UniqueFd shared;
  struct stat st {};
  if (holdFolderAt(topFd.get(), ".Trash", false, 0700, &shared) == 0 && ::fstat(shared.get(), &st) == 0 &&
      (st.st_mode & S_ISVTX) && holdTrashIn(shared.get(), uid, base + "/.Trash/" + uid, false, out) == 0)
    return true;
  return holdTrashIn(topFd.get(), ".Trash-" + uid, base + "/.Trash-" + uid, true, out) == 0;
}

// Puts the entry `leaf` of the held folder `dir` into `trash` under a
// claimed name. 0, or an errno value.
int renameInto(const HeldTrash& trash, int dir, const std::string& leaf, const std::string& shownPath,
               std::string* trashedAs) {
  racePoint("trash.rename");
  int err = 0;
  const std::string name = claimName(trash, leaf, shownPath, &err);
  if (name.empty()) return err ? err : EIO;
  if (::renameat(dir, leaf.c_str(), trash.files.get(), name.c_str()) == 0) {
    if (trashedAs) *trashedAs = trash.path + "/files/" + name;
    return 0;
  }
  err = errno;
  (void)::unlinkat(trash.info.get(), (name + ".trashinfo").c_str(), 0);
  return err;
}

// Copies the file into the home trash and unlinks it afterwards; the copy
// goes again when the original cannot be unlinked.
int copyInto(const HeldTrash& trash, int dir, const std::string& leaf, const std::string& path,
             std::string* trashedAs) {
  racePoint("trash.copy");
  int err = 0;
  const std::string name = claimName(trash, leaf, path, &err);
  if (name.empty()) return err ? err : EIO;
  UniqueFd in(::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  err = !in ? (errno ? errno : EIO) : copyFdToNewAt(in.get(), trash.files.get(), name);
  if (err == 0 && ::unlinkat(dir, leaf.c_str(), 0) != 0) {
    err = errno;
    (void)::unlinkat(trash.files.get(), name.c_str(), 0);
  }
  if (err != 0) {
    (void)::unlinkat(trash.info.get(), (name + ".trashinfo").c_str(), 0);
    return err;
  }
  if (trashedAs) *trashedAs = trash.path + "/files/" + name;
  return 0;
}

}  // namespace

std::string homeTrashFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') {
      base = home;
    } else {
      struct passwd pw {};
      struct passwd* found = nullptr;
      char buf[4096];
      if (getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) base = found->pw_dir;
    }
    stripTrailingSlashes(base);
    base += "/.local/share";
  }
  stripTrailingSlashes(base);
  return base + "/Trash";
}

int moveToTrash(const std::string& given, std::string* trashedAs) {
  std::string path = given;
  stripTrailingSlashes(path);
  if (path.empty() || path[0] != '/' || path == "/") return EINVAL;
  UniqueFd dir(::open(PathParent(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;  // ENOENT: the folder is gone, and the file with it
  return moveToTrashAt(dir.get(), PathLeaf(path), path, trashedAs);
}

namespace {

// The result of a move that failed with `err`: ENOENT only when the entry
// itself is gone (a trash folder removed meanwhile fails with ENOENT too,
// while the file is still there).
int whyNotMoved(int dir, const std::string& leaf, int err) {
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return ENOENT;
  return err == ENOENT ? ESTALE : err;
}

}  // namespace

int moveToTrashAt(int dir, const std::string& leaf, const std::string& path, std::string* trashedAs) {
  struct stat st {};
  if (leaf.empty() || path.empty() || path[0] != '/') return EINVAL;
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;

  const std::string home = homeTrashFolder();
  const std::string homeParent = PathParent(home);
  if (fileSizeQuery(homeParent) != -2 && mkDir(homeParent, false, 1) != 0) return EACCES;
  HeldTrash homeTrash;
  const int homeErr = readyTrash(home, &homeTrash);
  const bool homeReady = homeErr == 0;
  // The device the home trash lies on (or would): its nearest existing folder's.
  struct stat trashStat {};
  std::string probe = home;
  while (::stat(probe.c_str(), &trashStat) != 0 && probe != "/") probe = PathParent(probe);
  const bool sameDevice = trashStat.st_dev == st.st_dev;
  if (sameDevice && !homeReady) return homeErr;

  int err = EXDEV;
  if (sameDevice) {
    err = renameInto(homeTrash, dir, leaf, path, trashedAs);
  } else {
    // Another file system: its own trash keeps the move a rename; the
    // original path is written relative to the mount's top folder there.
    const std::string top = mountTop(path, st.st_dev);
    HeldTrash trash;
    if (mountTrash(top, &trash)) {
      const std::string shown = top == "/" ? path.substr(1) : path.substr(top.size() + 1);
      err = renameInto(trash, dir, leaf, shown, trashedAs);
    }
  }
  if (err == EXDEV && homeReady && S_ISREG(st.st_mode)) err = copyInto(homeTrash, dir, leaf, path, trashedAs);
  if (err != 0) return whyNotMoved(dir, leaf, err);
  VLOG(LL_VERB, "moved " + path + " to the trash" + (trashedAs ? " as " + *trashedAs : std::string()));
  return 0;
}
