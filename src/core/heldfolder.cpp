#include "core/heldfolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/files.h"
#include "core/safepath.h"

namespace {

constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One step down: the folder `name` of `dir`, made first when missing and
// `make`. O_PATH with O_NOFOLLOW gives ENOTDIR for a link and for a file
// alike: a look tells them apart, and an entry that changed between the open
// and the look (a folder again, or gone) is opened once more.
int stepInto(int dir, const std::string& name, bool make, mode_t mode, UniqueFd* out) {
  bool made = false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    UniqueFd next(::openat(dir, name.c_str(), kWalkFlags));
    if (next) {
      *out = std::move(next);
      return 0;
    }
    int err = errno;
    if (err == ENOTDIR) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return ELOOP;
        if (S_ISDIR(st.st_mode)) continue;
        return ENOTDIR;
      }
      err = errno;
    }
    if (err != ENOENT || !make || made) return err;
    // Another thread may make it meanwhile; a link put there is refused by the open.
    if (::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) return errno;
    made = true;
  }
  // A folder and a link by turns, under this very walk.
  return ELOOP;
}

}  // namespace

int holdFolderAt(int dir, const std::string& name, bool make, mode_t mode, UniqueFd* out) {
  if (name.find('/') != std::string::npos || !isValidBoxPath(name)) return EINVAL;
  return stepInto(dir, name, make, mode, out);
}

namespace {

// The walk of `rel` from the folder `root` held open (not taken over): a
// descriptor of its own for the folder it ends at.
int walkFrom(int root, std::string_view rel, bool make, UniqueFd* out) {
  if (rel.empty()) {
    UniqueFd same(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!same) return errno;
    *out = std::move(same);
    return 0;
  }
  UniqueFd current;
  size_t start = 0;
  while (start < rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    UniqueFd next;
    if (int err = stepInto(current ? current.get() : root, std::string(rel.substr(start, slash - start)), make, 0777,
                           &next);
        err != 0)
      return err;
    current = std::move(next);
    start = slash + 1;
  }
  *out = std::move(current);
  return 0;
}

// The entry's folder below `root` (a name, or a folder held open when `fd`
// is not -1) and the entry's own name.
int holdEntryOf(const std::string& root, int fd, std::string_view rel, bool makeFolders, HeldEntry* out) {
  if (!isValidBoxPath(rel)) return EINVAL;
  const size_t slash = rel.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  HeldEntry held;
  const int err =
      fd >= 0 ? walkFrom(fd, folder, makeFolders, &held.folder) : holdFolder(root, folder, makeFolders, &held.folder);
  if (err != 0) return err;
  held.leaf = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  *out = std::move(held);
  return 0;
}

}  // namespace

int holdFolder(const std::string& root, std::string_view rel, bool make, UniqueFd* out) {
  if (root.empty() || (!rel.empty() && !isValidBoxPath(rel))) return EINVAL;
  UniqueFd current(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return errno;
  if (rel.empty()) {
    *out = std::move(current);
    return 0;
  }
  return walkFrom(current.get(), rel, make, out);
}

int holdEntry(const std::string& root, std::string_view rel, bool makeFolders, HeldEntry* out) {
  return holdEntryOf(root, -1, rel, makeFolders, out);
}

int holdEntryFrom(int root, std::string_view rel, bool makeFolders, HeldEntry* out) {
  return root < 0 ? EBADF : holdEntryOf(std::string(), root, rel, makeFolders, out);
}

int moveEntryAt(int fromDir, const std::string& fromLeaf, int toDir, const std::string& toLeaf) {
  if (::renameat2(fromDir, fromLeaf.c_str(), toDir, toLeaf.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  struct stat st {};
  if (err == EINVAL || err == ENOSYS) {
    // A file system without RENAME_NOREPLACE (or a folder moved into itself,
    // which the plain rename refuses the same way).
    if (::fstatat(toDir, toLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    if (::renameat(fromDir, fromLeaf.c_str(), toDir, toLeaf.c_str()) == 0) return 0;
    err = errno;
  }
  if (err != EXDEV) return err;
  UniqueFd in(::openat(fromDir, fromLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return EXDEV;
  if (int copied = copyFdToNewAt(in.get(), toDir, toLeaf); copied != 0) return copied;
  if (::unlinkat(fromDir, fromLeaf.c_str(), 0) != 0) {
    err = errno;
    (void)::unlinkat(toDir, toLeaf.c_str(), 0);
    return err;
  }
  return 0;
}

void syncHeldFolder(int folder) {
  // An O_PATH descriptor cannot be synced itself; the folder opened through it can.
  UniqueFd readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (readable) (void)::fsync(readable.get());
}
