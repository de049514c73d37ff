#include "core/trash.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/files.h"
#include "core/log.h"
#include "core/owners.h"
#include "core/strings.h"

namespace {

constexpr int kMaxNameTries = 10000;

void stripTrailingSlashes(std::string& s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
}

// The trash folder and its two sub-folders, made private where they are
// new. false when it cannot be used.
bool readyTrash(const std::string& trash) {
  for (const std::string& p : {trash, trash + "/files", trash + "/info"}) {
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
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
std::string claimName(const std::string& trash, const std::string& leaf, const std::string& shownPath, int* err) {
  const std::string text =
      "[Trash Info]\nPath=" + percentEscaped(shownPath, "/") + "\nDeletionDate=" + deletionDate() + "\n";
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const std::string name = candidateName(leaf, n);
    const std::string info = trash + "/info/" + name + ".trashinfo";
    UniqueFd fd(::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      *err = errno;
      return "";
    }
    struct stat st {};
    if (::lstat((trash + "/files/" + name).c_str(), &st) == 0) {
      fd.reset();
      (void)::unlink(info.c_str());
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
      (void)::unlink(info.c_str());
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
// sticky folder (not a link), else "<top>/.Trash-<uid>". "" when neither can
// be used.
std::string mountTrash(const std::string& top) {
  const std::string base = top == "/" ? "" : top;
  const std::string uid = std::to_string(::getuid());
  struct stat st {};
  const std::string shared = base + "/.Trash";
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    const std::string mine = shared + "/" + uid;
    if (readyTrash(mine)) return mine;
  }
  const std::string own = base + "/.Trash-" + uid;
  if (readyTrash(own) && ::lstat(own.c_str(), &st) == 0 && st.st_uid == ::getuid()) return own;
  return "";
}

// Puts the entry `leaf` of the held folder `dir` into `trash` under a
// claimed name. 0, or an errno value.
int renameInto(const std::string& trash, int dir, const std::string& leaf, const std::string& shownPath,
               std::string* trashedAs) {
  int err = 0;
  const std::string name = claimName(trash, leaf, shownPath, &err);
  if (name.empty()) return err ? err : EIO;
  const std::string target = trash + "/files/" + name;
  if (::renameat(dir, leaf.c_str(), AT_FDCWD, target.c_str()) == 0) {
    if (trashedAs) *trashedAs = target;
    return 0;
  }
  err = errno;
  (void)::unlink((trash + "/info/" + name + ".trashinfo").c_str());
  return err;
}

// Copies the file into the home trash and unlinks it afterwards; the copy
// goes again when the original cannot be unlinked.
int copyInto(const std::string& trash, int dir, const std::string& leaf, const std::string& path,
             std::string* trashedAs) {
  int err = 0;
  const std::string name = claimName(trash, leaf, path, &err);
  if (name.empty()) return err ? err : EIO;
  const std::string target = trash + "/files/" + name;
  const std::string info = trash + "/info/" + name + ".trashinfo";
  UniqueFd in(::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  UniqueFd files(::open((trash + "/files").c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  err = !in || !files ? (errno ? errno : EIO) : copyFdToNewAt(in.get(), files.get(), name);
  if (err == 0 && ::unlinkat(dir, leaf.c_str(), 0) != 0) {
    err = errno;
    (void)::unlink(target.c_str());
  }
  if (err != 0) {
    (void)::unlink(info.c_str());
    return err;
  }
  if (trashedAs) *trashedAs = target;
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
  if (!dir) return errno == ENOENT ? 0 : errno;
  return moveToTrashAt(dir.get(), PathLeaf(path), path, trashedAs);
}

int moveToTrashAt(int dir, const std::string& leaf, const std::string& path, std::string* trashedAs) {
  struct stat st {};
  if (leaf.empty() || path.empty() || path[0] != '/') return EINVAL;
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;

  const std::string home = homeTrashFolder();
  const std::string homeParent = PathParent(home);
  if (fileSizeQuery(homeParent) != -2 && mkDir(homeParent, false, 1) != 0) {
    VLOG(LL_CRIT, "Cannot make the trash folder " + home);
    return EACCES;
  }
  const bool homeReady = readyTrash(home);
  // The device the home trash lies on (or would): its nearest existing folder's.
  struct stat trashStat {};
  std::string probe = home;
  while (::stat(probe.c_str(), &trashStat) != 0 && probe != "/") probe = PathParent(probe);
  const bool sameDevice = trashStat.st_dev == st.st_dev;
  if (sameDevice && !homeReady) {
    VLOG(LL_CRIT, "Cannot use the trash folder " + home);
    return ENOTDIR;
  }

  int err = EXDEV;
  if (sameDevice) {
    err = renameInto(home, dir, leaf, path, trashedAs);
  } else {
    // Another file system: its own trash keeps the move a rename; the
    // original path is written relative to the mount's top folder there.
    const std::string top = mountTop(path, st.st_dev);
    const std::string trash = mountTrash(top);
    if (!trash.empty()) {
      const std::string shown = top == "/" ? path.substr(1) : path.substr(top.size() + 1);
      err = renameInto(trash, dir, leaf, shown, trashedAs);
    }
  }
  if (err == EXDEV && homeReady && S_ISREG(st.st_mode)) err = copyInto(home, dir, leaf, path, trashedAs);
  if (err != 0) VLOG(LL_CRIT, "Cannot move " + path + " to the trash: " + std::strerror(err));
  else VLOG(LL_VERB, "moved " + path + " to the trash" + (trashedAs ? " as " + *trashedAs : std::string()));
  return err;
}
