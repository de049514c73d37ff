#include "sync/pull/boxfolders.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/appstate.h"
#include "core/heldfolder.h"
#include "core/safepath.h"
#include "store/writemark.h"
#include "sync/pull/recordstep.h"

namespace {

constexpr int64_t kBoxHeldMicros = 100000;
// Folders below the box folder held at once: the steps of a transaction mostly go on in a few.
constexpr size_t kFoldersHeld = 32;

struct HeldFolder {
  std::string path;
  UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct HeldBox {
  WriteMark mark;
  std::string root;
  UniqueFd folder;
  int64_t since = 0;
  std::vector<HeldFolder> below;
};
thread_local HeldBox heldBox;

// Whether the entry `name` of the folder `dir` is the folder `held` is: a folder, by its name, not through a link.
bool stillHeld(int dir, const std::string& name, const HeldFolder& held) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
         st.st_dev == held.dev && st.st_ino == held.ino;
}

// The folder `path` below the box folder held: from the box folder down, each folder on the way held already if it
// is still the one there, walked to and held otherwise.
int heldBelow(const std::string& path, int* out) {
  std::vector<HeldFolder>& below = heldBox.below;
  if (below.size() >= kFoldersHeld) below.clear();
  int dir = heldBox.folder.get();
  for (size_t start = 0; start <= path.size();) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string name = path.substr(start, slash - start);
    const std::string prefix = path.substr(0, slash);
    auto it = std::find_if(below.begin(), below.end(), [&](const HeldFolder& f) { return f.path == prefix; });
    if (it != below.end() && !stillHeld(dir, name, *it)) {
      // Not the folder there now: neither it nor what was held below it.
      std::erase_if(below, [&](const HeldFolder& f) {
        return f.path == prefix || f.path.compare(0, prefix.size() + 1, prefix + "/") == 0;
      });
      it = below.end();
    }
    if (it == below.end()) {
      HeldFolder f{prefix, {}, 0, 0};
      if (const int err = holdFolderAt(dir, name, false, 0, &f.fd); err != 0) return err;
      struct stat st {};
      if (::fstat(f.fd.get(), &st) != 0) return errno;
      f.dev = st.st_dev;
      f.ino = st.st_ino;
      below.push_back(std::move(f));
      it = below.end() - 1;
    }
    dir = it->fd.get();
    start = slash + 1;
  }
  *out = dir;
  return 0;
}

// The box folder `root` held for the thread's write transaction `mark`: the one held already, or opened anew.
int heldBoxFolder(const std::string& root, const WriteMark& mark) {
  const int64_t now = steadyMicros();
  if (!(heldBox.folder && heldBox.mark == mark && heldBox.root == root && now - heldBox.since < kBoxHeldMicros)) {
    heldBox = {};
    UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return errno;
    heldBox = {mark, root, std::move(folder), now, {}};
  }
  return 0;
}

// Whether the kernel has no look by name that refuses links (set once it said so).
std::atomic<bool> noLookByName{false};

}  // namespace

int lookByNameInBox(const std::string& boxName, const std::string& path, struct stat* st) {
  *st = {};
  if (noLookByName.load(std::memory_order_relaxed)) return ENOSYS;
  const WriteMark mark = dbWriteMark();
  if (mark.db == nullptr || !isValidBoxPath(path)) return ENOSYS;
  // Without the box folder the walk says what is missing.
  if (heldBoxFolder(getSetting("boxRoot") + boxName, mark) != 0) return ENOSYS;
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  UniqueFd entry(static_cast<int>(::syscall(SYS_openat2, heldBox.folder.get(), path.c_str(), &how, sizeof how)));
  if (entry) return ::fstat(entry.get(), st) == 0 ? 0 : errno;
  switch (const int err = errno) {
    case ENOENT:   // it, or a folder on its way, is missing
    case ENOTDIR:  // a file in the place of a folder on its way
      return 0;
    case ENOSYS:
      noLookByName.store(true, std::memory_order_relaxed);
      return ENOSYS;
    case EPERM:   // refused by a filter of the process's calls
    case EINVAL:  // flags this kernel does not know
    case E2BIG:
    case EAGAIN:  // a rename raced the look
    case ENAMETOOLONG:  // a path longer than one call takes (a name too long, the walk says so too)
      return ENOSYS;
    default:  // ELOOP for a link on the way, as the walk says
      return err;
  }
}

int holdInBox(const std::string& boxName, const std::string& path, InBox* out) {
  if (!isValidBoxPath(path)) return EINVAL;
  const std::string root = getSetting("boxRoot") + boxName;
  const WriteMark mark = dbWriteMark();
  if (mark.db == nullptr) {
    HeldEntry held;
    if (const int err = holdEntry(root, path, false, &held); err != 0) return err;
    out->own = std::move(held.folder);
    out->folder = out->own.get();
    out->leaf = std::move(held.leaf);
    return 0;
  }
  if (const int err = heldBoxFolder(root, mark); err != 0) return err;
  const size_t slash = path.rfind('/');
  out->own = UniqueFd();
  out->folder = heldBox.folder.get();
  if (slash != std::string::npos)
    if (const int err = heldBelow(path.substr(0, slash), &out->folder); err != 0) return err;
  out->leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  return 0;
}

void letGoBoxFolders() { heldBox = {}; }
