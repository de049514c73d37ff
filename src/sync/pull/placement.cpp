#include "sync/pull/placement.h"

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

// Text shown when a restore or kept version turns out to be corrupt.
constexpr int64_t TEXT_CANNOT_RESTORE = 411;
// Text shown when a local file is moved out of the way of a renamed one.
constexpr int64_t TEXT_NAME_IN_WAY = 472;
// Text shown when a pulled execute bit is not set on a file of the user's.
constexpr int64_t TEXT_EXEC_NOT_SET = 542;
// Text shown once per file and run when its path in the box leads out of it.
constexpr int64_t TEXT_TARGET_REFUSED = 473;
// The reason given when a file's folder has no row (its record never came).
constexpr int64_t TEXT_FOLDER_NOT_THERE = 545;

bool firstRefusedNotice(int64_t boxId, const std::string& fileName) {
  static std::mutex m;
  static std::set<std::string> told;
  std::lock_guard<std::mutex> lock(m);
  return told.insert(std::to_string(boxId) + "/" + fileName).second;
}

// The box folder refuses the file's path (a link there or on the way leads
// out of it). Fetching again cannot change that, so the attempt ends here:
// the object stays in the store, the chunks go, and so do the download marks;
// the check of fetched versions tries again on a later pass.
int64_t endRefusedTarget(const BoxCredentials& creds, const std::string& chunkFolder, const std::string& objectName,
                         const std::string& fileName) {
  VLOG(LL_WARN, "Not placing " + creds.name + "/" + fileName + ": its path leads out of the box");
  if (!chunkFolder.empty()) (void)whackFile(chunkFolder);
  (void)sqlExec("update versions set state = state & ~ " + numText(VERSION_DOWNLOADING | VERSION_DOWNLOAD_QUEUED) +
                    " where objectName = ?",
                {objectName}, 1);
  (void)sqlExec("update files set state = state & ~ " + numText(FILE_DOWNLOADING) +
                    " where id in (select fileId from versions where objectName = ?)",
                {objectName}, 1);
  if (firstRefusedNotice(creds.boxId, fileName))
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_TARGET_REFUSED, {{"FILE", creds.name + "/" + fileName}}));
  return DL_TARGET_REFUSED;
}

// The folder refuses the file (no permission, a file where a folder should
// be, a name it cannot hold): told once with the reason and tried again on
// later passes. What waiting alone mends (no room yet, a folder not made
// yet) is only tried again.
int64_t notPlacedFor(const BoxCredentials& creds, const std::string& fileName, int err) {
  if (diskFailureHeals(creds.name, err)) {
    VLOG(LL_VERB, "Not placing " + creds.name + "/" + fileName + " for now: " + std::strerror(err));
    return DL_NOT_PLACED;
  }
  noticeNotPlaced(creds.name + "/" + fileName, std::strerror(err));
  return DL_SET_ASIDE;
}

void setPlacingPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(appState.textMutex);
  appState.placingPath = path;
}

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

void removePlacingNote() {
  const std::string note = placingNotePath();
  if (!note.empty()) ::unlink(note.c_str());
}

// The process's umask without changing it (changing it would race with other threads).
mode_t currentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  return 022;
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

}  // namespace

bool pulledExecAllowed(const std::string& fullPath) {
  struct stat st {};
  if (::lstat(fullPath.c_str(), &st) != 0) return errno == ENOENT;
  return !S_ISREG(st.st_mode) || (st.st_mode & 0111) != 0;
}

void noticeExecNotSet(const std::string& shownPath) {
  static std::mutex toldMutex;
  static std::set<std::string> told;
  {
    std::lock_guard<std::mutex> lock(toldMutex);
    if (!told.insert(shownPath).second) return;
  }
  VLOG(LL_WARN, "Not making " + shownPath + " executable: it was not executable here");
  aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_EXEC_NOT_SET, {{"FILE", shownPath}}));
}

namespace {

// Copies the object into a new temporary file beside the final name, in the
// held folder, and renames it over the final name there. 0, 70 when the copy
// fails, 71 when the rename fails; *err tells why the folder refused (0 when
// the object could not be read).
constexpr int64_t kRenameFailed = 71;

int64_t finishTemp(int out, bool ok, int err, const HeldEntry& at, const std::string& tmpLeaf, int64_t seconds,
                   int* why);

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

// Whether the entry is this version as a placement would leave it.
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

bool noticeShown(const std::string& text) {
  std::lock_guard<std::mutex> lock(appState.textMutex);
  return appState.currentNotice == text || appState.pendingNotices.count(text) != 0;
}

}  // namespace

namespace {

// How long before the hash began the file's times must lie for the hash to be
// trusted later. A file's time stamps come from a clock that moves once per
// kernel tick (at most 10 ms), so a change made while the hash ran could carry
// the very stamp the file had when the hash began; a stamp older than a few
// ticks cannot. File systems that keep whole seconds (or two) get their own
// granularity on top.
constexpr int64_t kFineStampMarginUs = 50'000;
constexpr int64_t kCoarseStampMarginUs = 3'000'000;

int64_t stampMicros(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000; }
bool sameFileStamp(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

LocalSumAhead::~LocalSumAhead() {
  stop_ = true;
  join();
}

void LocalSumAhead::join() {
  if (thread_.joinable()) thread_.join();
}

void LocalSumAhead::start(const BoxCredentials& creds, const std::string& fileName, uint8_t cacheOnly) {
  if (thread_.joinable() || cacheOnly != 0 || !(creds.perms & PERM_WRITE)) return;
  std::string path;
  if (!boxLocalPath(creds.name, fileName, &path)) return;
  path_ = path;
  try {
    thread_ = std::thread([this, path] {
      // The time first: any change after it gets a stamp no older than it, less a tick.
      startMicros_ = unixMicros();
      // The descriptor that was looked at is the one that is read; never through a link.
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
      if (fd < 0) return;
      struct stat before {}, after {};
      if (::fstat(fd, &before) == 0 && S_ISREG(before.st_mode)) {
        std::string sum = fdChkSum(fd, before.st_size, path, &stop_);
        // Changed while it was read: nothing to trust.
        if (!sum.empty() && ::fstat(fd, &after) == 0 && after.st_size == before.st_size &&
            sameFileStamp(after.st_mtim, before.st_mtim) && sameFileStamp(after.st_ctim, before.st_ctim)) {
          sha1_ = std::move(sum);
          dev_ = before.st_dev;
          ino_ = before.st_ino;
          size_ = before.st_size;
          mtime_ = before.st_mtim;
          ctime_ = before.st_ctim;
        }
      }
      ::close(fd);
    });
  } catch (const std::exception&) {
    path_.clear();
  }
}

std::string LocalSumAhead::trusted(const std::string& path) {
  join();
  if (sha1_.empty() || path != path_) return "";
  const bool coarse = mtime_.tv_nsec == 0 && ctime_.tv_nsec == 0;
  const int64_t settled = startMicros_ - (coarse ? kCoarseStampMarginUs : kFineStampMarginUs);
  if (stampMicros(mtime_) >= settled || stampMicros(ctime_) >= settled) return "";
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != dev_ || now.st_ino != ino_ ||
      now.st_size != size_ || !sameFileStamp(now.st_mtim, mtime_) || !sameFileStamp(now.st_ctim, ctime_))
    return "";
  return sha1_;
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
  std::string full = path;
  if (!absolute) {
    if (!isValidBoxPath(path)) return 0;
    full = getSetting("boxRoot") + path;
  }
  int64_t seconds = parseUtcDate(date);
  if (seconds < 0 || setFileTime(full, seconds) != 0) VLOG(LL_VERB, "Failed to set date " + date + " on " + full);
  return 0;
}

int64_t renamePath(const std::string& oldPath, const std::string& newPath) {
  return ::rename(oldPath.c_str(), newPath.c_str()) == 0 ? 1 : 0;
}

std::string placementTempPath(const std::string& finalPath) {
  const size_t slash = finalPath.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : finalPath.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
  if (base.size() + 6 <= NAME_MAX) return finalPath + ".tvnz~";
  return folder + "." + HashOfString(base, "sha-1").substr(0, 16) + ".tvnz~";
}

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

int64_t dlMarkCorrupt(const BoxCredentials& creds, const std::string& chunkFolder, const std::string& objectPath,
                      const std::string& objectName, int64_t fileId, const std::string& fileName, uint8_t cacheOnly) {
  int64_t dropped = VERSION_DOWNLOAD_QUEUED | VERSION_CACHED | VERSION_DOWNLOADING;
  if (cacheOnly == 0) {
    // The live file stays subscribed: only this version is spoiled (never
    // placed, never fetched again), so that the author's next version is
    // fetched and placed as any other.
    if (fileId == -1) {
      if (sqlExec("update files set state = state & ~ " + numText(FILE_DOWNLOADING) +
                      " where boxId = ? and name = ? and 0 = state & 64",
                  {creds.boxId, fileName}) != 0)
        VLOG(LL_CRIT, "failed unsetting file download status");
    } else if (sqlExec("update files set state = state & ~ " + numText(FILE_DOWNLOADING) + " where id = " +
                       numText(fileId)) != 0) {
      VLOG(LL_CRIT, "failed unsetting file download stati");
    }
  } else {
    // A restore or kept version: the live file keeps its subscription; the
    // request goes, or it would be fetched in full on every pass.
    dropped |= VERSION_ACT_WHEN_DOWNLOADED | VERSION_SAVE_AS | VERSION_RESTORE | VERSION_KEPT;
    if (fileId != -1) (void)sqlExec("update files set state = state & ~ 4 where id = " + numText(fileId));
  }
  if (sqlExec("update versions set state = (state & ~ " + numText(dropped) + ") | " + numText(VERSION_CORRUPT) +
                  " where objectName = ?",
              {objectName}, 1) != 0)
    VLOG(LL_CRIT, "failed unsetting version download stati");
  const std::string name = creds.name + "/" + fileName;
  if (cacheOnly == 0)
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(230, {{"NAME", name}}));
  else
    aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_CANNOT_RESTORE, {{"NAME", name}}));
  if (!chunkFolder.empty()) (void)whackFile(chunkFolder);
  if (!objectPath.empty()) (void)whackFile(objectPath);
  return DL_OBJECT_CORRUPT;
}

int64_t dlPostProc(const BoxCredentials& creds, const std::string& chunkFolder, const std::string& objectPath,
                   const std::string& objectName, int64_t fileId, const std::string& fileName, int64_t perms,
                   int64_t fileState, int64_t versionId, int64_t size, const std::string& chkSum,
                   int64_t versionState, uint8_t cacheOnly, const std::string& modDate, const PlainDigest* digest,
                   LocalSumAhead* localAhead) {
  const int64_t B = creds.boxId;
  const std::string& O = objectName;
  VLOG(LL_FLOW, " boxId:" + numText(B) + " inDir:" + chunkFolder + " objPath:" + objectPath + " objName:" + O +
                    " fileId:" + numText(fileId) + " fileName:" + fileName + " perms:0x" + hexText(perms) + " fState:0x" +
                    hexText(fileState) + " versionId:" + numText(versionId) + " size:" + numText(size) + " chkSum:" + chkSum +
                    " vState:0x" + hexText(versionState) + " cacheOnly:" + numText(cacheOnly) + " modDate:" + modDate);
  int64_t result = 0;
  std::string currentName = fileName;
  std::string releaseSql;
  SqlArgs releaseArgs;
  bool lockHeld = false;

  const bool goneMeanwhile = cacheOnly == 0 && (perms & FILE_PERM_DELETED) != 0;
  do {
    if (!goneMeanwhile) {
      int64_t actualSize = digest ? digest->size : fileSizeQuery(objectPath);
      std::string actualSum = digest ? digest->sha1 : getFileChkSum(objectPath, true);
      if (actualSize != size || !sameChkSum(actualSum, chkSum)) {
        VLOG(LL_VERB, "Download corrupt? Size:" + numText(size) + " should be:" + numText(actualSize) + " chkSum:" + chkSum +
                          " should be:" + actualSum);
        result = dlMarkCorrupt(creds, chunkFolder, objectPath, O, fileId, fileName, cacheOnly);
        break;
      }
      int64_t flags = VERSION_CACHED;
      if (cacheOnly == 0) {
        flags |= VERSION_PLACED;
        if (fileState & FILE_PUBLISH_REQUEST) flags |= VERSION_PUBLISH_REQUEST;
      }
      if (int64_t rc = sqlExec("update versions set state = state | " + numText(flags) + " where objectName = ?", {O}, 1);
          rc != 0) {
        VLOG(LL_CRIT, "failed setting downloaded status");
        result = rc;
        break;
      }
      if (fileId != -1 && sqlExec("update files set state = state & ~ 260 where id = " + numText(fileId)) != 0)
        VLOG(LL_CRIT, "failed unsetting file download stati");
    }
    if (versionState & VERSION_ACT_WHEN_DOWNLOADED) {
      restoreVersion(B, versionId, versionState);
      int64_t mask = 0x243000 | ((perms & FILE_PERM_DELETED) ? 0x28 : 0);
      (void)sqlExec("update versions set state = state & ~ " + numText(mask) + " where id = " + numText(versionId));
    }
    if (cacheOnly == 1) break;

    std::string target;
    if (!boxLocalPath(creds.name, fileName, &target)) {
      result = endRefusedTarget(creds, chunkFolder, O, fileName);
      break;
    }
    struct stat st {};
    if ((creds.perms & PERM_WRITE) && ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Taken during the decryption when the file has not changed since; lower case, as stored.
      std::string localSum = localAhead ? localAhead->trusted(target) : "";
      if (localSum.empty()) localSum = getFileChkSum(target, true);
      VLOG(LL_VERB, "See if chkSum:" + localSum + " for file:" + target + " is checked in");
      const std::string base =
          "select v.serverId from versions v, versions w where v.fileId = w.fileId and w.objectName = ? and "
          "lower(v.chkSum) = ?";
      int64_t rc = sqlQuery(base + " and (v.serverId = -1 or v.serverId > 0)", {O, localSum}, 1, 1);
      (void)sqlFinish();
      if (rc != 0) {
        // Changes not posted yet: the folder threads post the local file instead.
        VLOG(LL_VERB, "File " + target + " is being worked on");
        break;
      }
      VLOG(LL_VERB, "File " + target + " is checked in");
      rc = sqlQuery(base + " and (v.serverId = -1 or v.serverId > w.serverId) and 0 != v.state & " +
                        numText(VERSION_MADE_HERE),
                    {O, localSum}, 1, 1);
      (void)sqlFinish();
      if (rc == 0) {
        VLOG(LL_VERB, "File " + target + " already has a newer version");
        break;
      }
      VLOG(LL_VERB, "File " + target + " is not modified");
    }
    if (!chunkFolder.empty()) (void)whackFile(chunkFolder);

    // Follow renames that the pull applied while the download ran.
    bool nameOk = false;
    for (int i = 0; i < 100; ++i) {
      setPlacingPath(creds.name + "/" + currentName);
      if (int64_t rc = sqlQuery("select f.name from versions v, files f where v.fileId = f.id and v.objectName = ?",
                                {O}, 1);
          rc != 0) {
        (void)sqlFinish();
        break;
      }
      std::string now = sqlText(0);
      (void)sqlFinish();
      if (now == currentName) {
        nameOk = true;
        break;
      }
      currentName = now;
    }
    if (!nameOk) {
      VLOG(LL_CRIT, "Failed to get new file name");
      result = 99;
      break;
    }
    std::string finalPath;
    if (!boxLocalPath(creds.name, currentName, &finalPath)) {
      result = endRefusedTarget(creds, chunkFolder, O, currentName);
      break;
    }

    int64_t rowPerms = 0;
    int64_t rowState = 0;
    int64_t rowId = fileId;
    int64_t rc = sqlQuery(
        "select f.perms, f.id, f.state from files f, versions v where f.id = v.fileId and v.objectName = ?", {O}, 1);
    if (rc == 0) {
      rowPerms = sqlInt64(0);
      rowId = sqlInt64(1);
      rowState = sqlInt64(2);
    }
    (void)sqlFinish();
    if (rc != 0 || (rowPerms & FILE_PERM_DELETED)) {
      VLOG(LL_VERB, "File " + target + " has been deleted");
      (void)whackFile(objectPath);
      if (rc == 0) {
        if (sqlExec("update versions set state = state & ~ 12 where objectName = ?", {O}, 1) != 0)
          VLOG(LL_CRIT, "failed unsetting version download stati");
        if (sqlExec("update files set state = state & ~ 4 where id = " + numText(rowId)) != 0)
          VLOG(LL_CRIT, "failed unsetting file download status");
      }
      break;
    }
    if (!(rowState & FILE_SUBSCRIBED)) {
      // Set "Local off" while the download ran: the object stays in the store only.
      VLOG(LL_VERB, "File " + finalPath + " is set Local off: not placed");
      if (sqlExec("update files set state = state & ~ " + numText(FILE_DOWNLOADING) + " where id = " + numText(rowId)) != 0)
        VLOG(LL_CRIT, "failed unsetting file download status");
      break;
    }

    // The folder lock keeps the folder threads out while the file changes.
    const size_t slash = currentName.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : currentName.substr(0, slash);
    const std::string W = " where boxId = ? and name = ? and 0 = perms & " + numText(FILE_PERM_DELETED);
    releaseSql = "update files set state = state & ~ " + numText(FILE_DOWNLOAD_PLACING) + W;
    releaseArgs = {B, folder};
    lockHeld = true;
    (void)sqlExec("update files set state = state | " + numText(FILE_DOWNLOAD_PLACING) + W, {B, folder});
    rc = sqlQuery("select state from files" + W, {B, folder}, 1);
    int64_t folderState = rc == 0 ? sqlInt64(0) : 0;
    (void)sqlFinish();
    if (rc == RC_NO_ROW) {
      // The folder's record has not come (or its row went to the trash):
      // the file waits, told once, and is placed once the folder is there.
      noticeNotPlaced(creds.name + "/" + currentName, appText(TEXT_FOLDER_NOT_THERE));
      result = DL_SET_ASIDE;
      break;
    }
    if (rc != 0) {
      VLOG(LL_CRIT, "failed getting folder state for folder");
      result = rc;
      break;
    }
    if (folderState & FILE_CLAIM_FILE_ACTIVITY) break;  // a folder thread has it: a later pass places the file

    // Renamed while it downloaded: the name it goes to now was never checked.
    // A local file there that is not a posted version of this file (the
    // user's own, unposted work) keeps its bytes under a conflict name.
    if (finalPath != target && ::lstat(finalPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        !localCopyIsPostedVersion(rowId, finalPath) &&
        setAsideLocal(creds.name, currentName, TEXT_NAME_IN_WAY).empty()) {
      VLOG(LL_CRIT, "Not placing " + finalPath + ": a local file there cannot be moved aside");
      result = DL_NOT_PLACED;
      break;
    }
    // From here on the file's folder is held open: what is written and
    // renamed lands in the folder checked, even when someone swaps it (or a
    // folder above it) for a link meanwhile.
    HeldEntry at;
    if (int err = holdEntry(getSetting("boxRoot") + creds.name, currentName, false, &at); err != 0) {
      result = err == ELOOP ? endRefusedTarget(creds, chunkFolder, O, currentName)
                            : notPlacedFor(creds, currentName, err);
      break;
    }
    // An execute bit from elsewhere never lands on a file of the user's that
    // did not have one: the row follows the disk, and the user is told.
    if ((rowPerms & PERM_EXECUTABLE) && !pulledExecAllowed(finalPath)) {
      rowPerms = (rowPerms & ~PERM_EXECUTABLE) | PERM_EXEC_KNOWN;
      (void)sqlExec("update files set perms = ? where id = ?", {rowPerms, rowId});
      noticeExecNotSet(creds.name + "/" + currentName);
    }
    // A second request for a version already placed (queued while the first
    // placement ran) would write the same bytes again through a temporary
    // file the user sees: when the file holds exactly what would be written
    // (bytes, mode and date) and the row already names this version, it stays.
    const mode_t mode = placedMode(at, rowPerms);
    if (alreadyPlaced(at, rowId, O, size, chkSum, mode, parseUtcDate(modDate), finalPath)) {
      VLOG(LL_VERB, "File " + finalPath + " already holds this version");
      break;
    }
    const std::string tmp = placementTempPath(finalPath);
    const std::string tmpLeaf = tmp.substr(tmp.rfind('/') + 1);
    const std::string text194 = appTextFmt(194, {{"FILE", target}});
    int why = 0;
    rc = writeAndRename(objectPath, at, tmpLeaf, tmp, mode, parseUtcDate(modDate), &why);
    if (rc == DL_NOT_PLACED) {
      VLOG(LL_VERB, "Failed to copy " + objectPath + " to " + tmp);
      result = why != 0 ? notPlacedFor(creds, currentName, why) : DL_NOT_PLACED;
      break;
    }
    VLOG(LL_FLOW, "Updating: " + finalPath);
    if (rc != 0) {
      VLOG(LL_CRIT, "Failed to rename " + tmp + " to " + finalPath + ": " + std::strerror(why));
      aevPush(AEV_ALERT, 3, text194);
      ::unlinkat(at.folder.get(), tmpLeaf.c_str(), 0);
      removePlacingNote();
      result = DL_NOT_PLACED;
      break;
    }
    forgetNotPlaced(creds.name + "/" + currentName);
    if (noticeShown(text194)) aevPush(AEV_ALERT, 2, text194);
    VLOG(LL_INFO, "Received " + creds.name + "/" + currentName);
    rc = sqlExec("update files set objectName = ? where name = ? and perms & " + numText(FILE_PERM_DELETED) +
                     " = 0 and boxId = ?",
                 {O, currentName, B}, 1);
    crashPoint("placement.recorded");
    if (sqlExec(releaseSql, releaseArgs) != 0) VLOG(LL_CRIT, "failed releasing the folder lock");
    lockHeld = false;
    if (rc != 0) {
      VLOG(LL_CRIT, "failed updating objectName in files");
      result = rc;
      break;
    }
    setPlacingPath("");
    (void)cleanFileVersions(B, rowId, O, 0);
  } while (false);

  if (cacheOnly == 0) (void)sqlExec("update versions set state = state & ~ 2 where objectName = ?", {O}, 1);
  setPlacingPath("");
  if (result == 0) {
    aevPush(AEV_MODIFIED, aevNewFileInfo(B, creds.name, currentName, 0), "");
    if (!chunkFolder.empty()) (void)whackFile(chunkFolder);
  }
  if (lockHeld && sqlExec(releaseSql, releaseArgs) != 0) VLOG(LL_CRIT, "failed releasing the folder lock");
  return result;
}
