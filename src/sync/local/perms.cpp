#include "sync/local/perms.h"
#include "core/strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/appstate.h"
#include "core/crashpoint.h"
#include "core/heldfolder.h"
#include "core/log.h"
#include "core/safepath.h"

namespace {

// The entry below the box root; a last component that is a link is let
// through (it is looked at, never followed), anything that leads out is not.
bool boxEntryPath(const std::string& path, std::string* full) {
  return joinInsideRoot(getSetting("boxRoot"), path, full, true) == SP_OK;
}

}  // namespace

int64_t getFilePerms(const std::string& path, int64_t perms) {
  std::string full;
  struct stat st {};
  if (!boxEntryPath(path, &full) || ::lstat(full.c_str(), &st) != 0) st.st_mode = 0;
  const int64_t mode = st.st_mode & 07777;
  VLOG(LL_VERB, "file:" + full + " attrs:" + hexText(mode) + " dbPerms:" + hexText(perms));
  perms = filePermsOfMode(st.st_mode, perms);
  VLOG(LL_VERB, "filePath:" + path + " dbPerms:" + hexText(perms));
  return perms;
}

int64_t filePermsOfMode(uint32_t mode, int64_t perms) {
  if (S_ISDIR(mode)) {
    perms = (perms | PERM_FOLDER) & ~PERM_FILE;
  } else {
    perms = (perms | PERM_FILE) & ~PERM_FOLDER;
    perms = (mode & S_IXUSR) ? (perms | PERM_EXECUTABLE) : (perms & ~PERM_EXECUTABLE);
  }
  return perms | PERM_EXEC_KNOWN;
}

int64_t setFilePerms(const std::string& path, int64_t perms) {
  VLOG(LL_VERB, "filePath:" + path + " dbPerms:" + hexText(perms));
  std::string full;
  if (!boxEntryPath(path, &full)) return 85;
  // The entry itself, pinned in its folder held open from the box root down
  // (a folder swapped for a link after the check cannot lead elsewhere),
  // without opening its content and without following a link, so that what
  // is checked is what gets changed.
  HeldEntry at;
  if (holdEntry(getSetting("boxRoot"), path, false, &at) != 0) {
    VLOG(LL_WARN, "cannot open the folder of " + full);
    return 85;
  }
  racePoint("perms.open");
  const int fd = ::openat(at.folder.get(), at.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    VLOG(LL_WARN, "cannot open " + full);
    return 85;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    VLOG(LL_WARN, "cannot read the mode of " + full);
    return 85;
  }
  if (S_ISLNK(st.st_mode)) {
    // A pulled change must not reach whatever the link points at.
    VLOG(LL_INFO, "leaving the symbolic link " + full + " as it is");
    return 0;
  }
  if (S_ISDIR(st.st_mode)) return 0;
  const mode_t old = st.st_mode & 07777;
  const mode_t now = (perms & PERM_EXECUTABLE) ? (old | 0111) : (old & ~static_cast<mode_t>(0111));
  if (now == old) return 0;
  VLOG(LL_VERB, "oldAttrs:" + hexText(old) + " attrs:" + hexText(now));
  // fchmod refuses a descriptor opened with O_PATH; its /proc name reaches the
  // same inode without a new look-up of the path.
  const std::string pinned = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(pinned.c_str(), now) != 0) {
    VLOG(LL_WARN, "cannot change the mode of " + full);
    return 85;
  }
  return 0;
}

int64_t samePermClass(int64_t a, int64_t b) {
  const bool knownA = (a & PERM_EXEC_KNOWN) != 0, knownB = (b & PERM_EXEC_KNOWN) != 0;
  if (knownA != knownB) return 0;
  if (!knownA) return 1;
  return ((a & PERM_EXECUTABLE) == (b & PERM_EXECUTABLE)) ? 1 : 0;
}
