#include "sync/pull/boxfolders.h"

#include <fcntl.h>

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
constexpr size_t kFoldersHeld = 16;

struct HeldFolder {
  std::string path;
  UniqueFd fd;
};

struct HeldBox {
  WriteMark mark;
  std::string root;
  UniqueFd folder;
  int64_t since = 0;
  uint64_t changes = 0;  // treeChanges() when they were held
  std::vector<HeldFolder> below;  // the oldest first
};
thread_local HeldBox heldBox;

// The folder `path` below the box folder held: held by the walk from it when it is not yet.
int heldBelow(const std::string& path, int* out) {
  for (const HeldFolder& f : heldBox.below)
    if (f.path == path) {
      *out = f.fd.get();
      return 0;
    }
  UniqueFd fd;
  if (const int err = holdFolderFrom(heldBox.folder.get(), path, &fd); err != 0) return err;
  if (heldBox.below.size() >= kFoldersHeld) heldBox.below.erase(heldBox.below.begin());
  heldBox.below.push_back({path, std::move(fd)});
  *out = heldBox.below.back().fd.get();
  return 0;
}

}  // namespace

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
  const int64_t now = steadyMicros();
  if (!(heldBox.folder && heldBox.mark == mark && heldBox.root == root && now - heldBox.since < kBoxHeldMicros &&
        heldBox.changes == treeChanges())) {
    heldBox = {};
    const uint64_t changes = treeChanges();
    UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return errno;
    heldBox = {mark, root, std::move(folder), now, changes, {}};
  }
  const size_t slash = path.rfind('/');
  out->own = UniqueFd();
  out->folder = heldBox.folder.get();
  if (slash != std::string::npos)
    if (const int err = heldBelow(path.substr(0, slash), &out->folder); err != 0) return err;
  out->leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  return 0;
}

void letGoBoxFolders() { heldBox = {}; }
