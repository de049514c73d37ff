#include "sync/pull/placewrite.h"


#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>

#include "box/cleanversions.h"
#include "box/restore.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/crashpoint.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/result.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "crypto/hash.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/local/chunkcipher.h"
#include "sync/local/perms.h"
#include "sync/pull/setaside.h"

namespace {

std::string placingNotePath() {
  const std::string d = dataPaths().downloads;
  return d.empty() ? "" : d + ".placing";
}

// Writes the note durably before the temporary file exists, so that a kill at
// any later point leaves a name the next start can remove.
void writePlacingNote(const std::string& tmp) {
  const std::string note = placingNotePath();
  if (note.empty()) return;
  int fd = ::open(note.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t w = ::write(fd, tmp.data(), tmp.size());
  (void)w;
  (void)::fsync(fd);
  ::close(fd);
}

// The process's umask without changing it (changing it would race with other threads).
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  return 022;
}

}  // namespace

void removePlacingNote() {
  const std::string note = placingNotePath();
  if (!note.empty()) ::unlink(note.c_str());
}

// The mode of the placed file: the read/write bits of the file it replaces
// (else what the umask allows), and execute bits where it may be read when
// the row says executable; without them the folder scan would see the bit
// missing and post that change back to every member.
mode_t placedMode(const HeldEntry& at, int64_t rowPerms) {
  struct stat st {};
  mode_t mode;
  if (::fstatat(at.folder.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    mode = st.st_mode & 0666;
  else
    mode = 0666 & ~currentUmask();
  if (rowPerms & PERM_EXECUTABLE) mode |= (mode & 0444) >> 2;
  return mode;
}

namespace {

constexpr int64_t kRenameFailed = 71;

int64_t finishTemp(int out, bool ok, int err, const HeldEntry& at, const std::string& tmpLeaf, int64_t seconds,
                   int* why);


}  // namespace

int64_t writeAndRename(const std::string& objectPath, const HeldEntry& at, const std::string& tmpLeaf,
                       const std::string& tmpShown, mode_t mode, int64_t seconds, int* why) {
  writePlacingNote(tmpShown);
  // unlinkat never follows a link: a planted link at the temporary name goes, its target stays.
  ::unlinkat(at.folder.get(), tmpLeaf.c_str(), 0);
  int err = 0;
  int in = ::open(objectPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  int out = in < 0 ? -1
                   : ::openat(at.folder.get(), tmpLeaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600);
  if (in >= 0 && out < 0) err = errno;
  bool ok = in >= 0 && out >= 0 && ::fchmod(out, mode) == 0;
  struct stat inStat {};
  int64_t copied = 0;
  bool byKernel = ok && ::fstat(in, &inStat) == 0;
  // The download wrote the plain bytes once, into the store. A file system
  // that shares blocks copy-on-write (btrfs, XFS) gives the placed file the
  // object's blocks without writing them again; it is still a file of its
  // own, so an edit of the placed file never reaches the stored object (a
  // hard link would share the inode: the user's next save would corrupt the
  // store). Elsewhere the copy below.
  const bool cloned = byKernel && ::ioctl(out, FICLONE, in) == 0;
  if (cloned) byKernel = false;
  // In the kernel where it can (no trip through this process's memory), in
  // two halves at least, so that a kill can meet a half-written file.
  const int64_t step = std::max<int64_t>(inStat.st_size / 2 + 1, 1 << 20);
  while (ok && byKernel) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(step), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && copied == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      byKernel = false;  // not between these files: the plain loop below
      break;
    }
    if (n < 0) {
      ok = false;
      err = errno;
    }
    if (n <= 0) break;
    copied += n;
    if (copied == n) crashPoint("placement.half");  // the temporary file holds its first part
  }
  std::vector<char> buf(ok && !byKernel && !cloned ? 1 << 20 : 0);
  while (ok && !byKernel && !cloned) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t off = 0; ok && off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        err = w < 0 ? errno : EIO;
      } else {
        off += w;
      }
    }
    copied += n;
    if (copied == n) crashPoint("placement.half");  // the temporary file holds its first part
  }
  if (in >= 0) ::close(in);
  return finishTemp(out, ok, err, at, tmpLeaf, seconds, why);
}

namespace {

// The last steps of a temporary file, however it was written: its date, the
// sync, then the rename over the final name. Takes `out` (closed on every
// path). 0, 70 when the file cannot be finished, 71 when the rename fails.
int64_t finishTemp(int out, bool ok, int err, const HeldEntry& at, const std::string& tmpLeaf, int64_t seconds,
                   int* why) {
  if (ok && seconds >= 0) {
    struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    (void)::futimens(out, times);
  }
  if (ok && ::fsync(out) != 0) {
    ok = false;
    err = errno;
  }
  if (out >= 0 && ::close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok) crashPoint("placement.synced");
  if (!ok) {
    if (out >= 0) ::unlinkat(at.folder.get(), tmpLeaf.c_str(), 0);
    removePlacingNote();
    *why = err;
    return DL_NOT_PLACED;
  }
  if (::renameat(at.folder.get(), tmpLeaf.c_str(), at.folder.get(), at.leaf.c_str()) != 0) {
    *why = errno;
    return kRenameFailed;
  }
  syncHeldFolder(at.folder.get());
  crashPoint("placement.renamed");
  removePlacingNote();
  return 0;
}

}  // namespace

bool alreadyPlaced(const HeldEntry& at, int64_t fileId, const std::string& objectName, int64_t size,
                   const std::string& chkSum, mode_t mode, int64_t seconds, const std::string& shownPath) {
  struct stat st {};
  if (::fstatat(at.folder.get(), at.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != size || (st.st_mode & 07777) != mode || seconds < 0 || st.st_mtime != seconds)
    return false;
  int64_t rc = sqlQuery("select objectName from files where id = ?", {fileId}, 1);
  const bool named = rc == 0 && sqlText(0) == objectName;
  (void)sqlFinish();
  if (!named) return false;
  UniqueFd fd(::openat(at.folder.get(), at.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd && sameChkSum(fdChkSum(fd.get(), size, shownPath), chkSum);
}

int64_t parseUtcDate(const std::string& date) {
  struct tm tm {};
  const char* end = ::strptime(date.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return -1;
  return static_cast<int64_t>(::timegm(&tm));
}

int64_t setFileTime(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int64_t setFileDate(const std::string& date, const std::string& path, bool absolute) {
  const std::string root = getSetting("boxRoot");
  std::string rel = path;  // below the box root
  if (absolute) rel = !root.empty() && path.rfind(root, 0) == 0 ? path.substr(root.size()) : "";
  else if (!isValidBoxPath(path)) return 0;
  const std::string full = absolute ? path : root + path;
  const int64_t seconds = parseUtcDate(date);
  int err = seconds < 0 ? EINVAL : 0;
  const size_t slash = rel.find('/');
  if (err == 0 && isValidBoxPath(rel) && slash != std::string::npos) {
    // A file of a box: its date is set in its folder held open from the box
    // folder down, as it was written, so that a folder swapped for a link
    // after the caller's checks cannot take the call elsewhere.
    racePoint("place.date");  // looked at, its date not set yet
    HeldEntry at;
    err = holdEntry(root + rel.substr(0, slash), rel.substr(slash + 1), false, &at);
    const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
    if (err == 0 && ::utimensat(at.folder.get(), at.leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
  } else if (err == 0) {
    err = static_cast<int>(setFileTime(full, seconds));
  }
  if (err != 0) VLOG(LL_VERB, "Failed to set date " + date + " on " + full);
  return 0;
}

int64_t renamePath(const std::string& oldPath, const std::string& newPath) {
  return ::rename(oldPath.c_str(), newPath.c_str()) == 0 ? 1 : 0;
}

std::string nameBeside(const std::string& path, const std::string& suffix) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.size() + suffix.size() <= NAME_MAX) return path + suffix;
  return folder + "." + HashOfString(base, "sha-1").substr(0, 16) + suffix;
}

std::string placementTempPath(const std::string& finalPath) { return nameBeside(finalPath, ".tvnz~"); }

void dlClearPlacingLeftover() {
  const std::string note = placingNotePath();
  if (note.empty()) return;
  std::string tmp;
  {
    std::ifstream in(note, std::ios::binary);
    std::getline(in, tmp, '\0');
  }
  const std::string root = getSetting("boxRoot");
  // Only a temporary name below a box folder is ever removed, and only in
  // that folder: the note names a path, which is walked without links.
  const std::string rel = !root.empty() && tmp.rfind(root, 0) == 0 ? tmp.substr(root.size()) : "";
  const size_t slash = rel.find('/');
  HeldEntry at;
  if (slash != std::string::npos && isValidBoxPath(rel) && tmp.size() > 6 &&
      tmp.compare(tmp.size() - 6, 6, ".tvnz~") == 0 &&
      holdEntry(root + rel.substr(0, slash), rel.substr(slash + 1), false, &at) == 0) {
    VLOG(LL_INFO, "Removing the temporary file of an interrupted placement: " + tmp);
    ::unlinkat(at.folder.get(), at.leaf.c_str(), 0);
  }
  ::unlink(note.c_str());
}
