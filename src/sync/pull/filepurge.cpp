#include "sync/pull/filepurge.h"
#include "core/strings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "box/cleanversions.h"
#include "box/restore.h"
#include "core/appevents.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/heldfolder.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/result.h"
#include "core/trash.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/pulledrecords.h"
#include "sync/pull/boxmodel.h"
#include "sync/pull/overlay.h"

std::vector<std::string> namesInHeldFolder(int dir, bool* ok) {
  std::vector<std::string> names;
  *ok = false;
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!listing) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    errno = err;
    return names;
  }
  *ok = true;
  while (dirent* e = readdir(listing)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  return names;
}

namespace {

constexpr int64_t TEXT_KEPT_ENTRIES = 480;
constexpr int64_t TEXT_TRASHED = 540;
constexpr int64_t TEXT_THE_PROVIDER = 541;

// Files moved to the trash per box since its last notice, and by whom.
struct TrashTally {
  int64_t count = 0;
  std::set<std::string> actors;
};
std::mutex tallyMutex;
std::map<int64_t, TrashTally> tallies;
thread_local std::string removalActor;

struct RowOf {
  int64_t id = 0;
  int64_t perms = 0;
};

// The row of the box with that path, a live one first, else that of a
// folder the box deleted and kept on disk there (its row in the trash goes
// by the name the box gives it); id 0 when none.
RowOf rowOf(int64_t boxId, const std::string& path) {
  RowOf row;
  if (sqlQuery("select id, perms from files where boxId = ? and name = ? order by perms & " + numText(FILE_PERM_DELETED) +
                   ", id limit 1",
               {boxId, path}, 1, 1) == 0) {
    row.id = sqlInt64(0);
    row.perms = sqlInt64(1);
  }
  (void)sqlFinish();
  if (row.id == 0 && (row.id = keptOnDiskAt(boxId, path)) != 0) row.perms = FILE_PERM_FOLDER | FILE_PERM_DELETED;
  return row;
}

// Whether one of the paths `leave` lies below the folder `path`.
bool leavesBelow(const std::vector<std::string>& leave, const std::string& path) {
  return std::any_of(leave.begin(), leave.end(),
                     [&](const std::string& l) { return l.compare(0, path.size() + 1, path + "/") == 0; });
}

// removeSyncedEntry for the entry `leaf` of the held folder `dir`; `path` is
// its path in the box, `full` its path on disk (for rows, logs and the trash).
int64_t removeHeldEntry(int64_t boxId, int dir, const std::string& leaf, const std::string& path,
                        const std::string& full, bool* kept, const std::vector<std::string>& leave) {
  if (std::find(leave.begin(), leave.end(), path) != leave.end()) {
    VLOG(LL_VERB, "leaving in place what the removal is not about: " + full);
    return 1;
  }
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 1 : 0;
  RowOf row = rowOf(boxId, path);
  if (S_ISDIR(st.st_mode)) {
    // A folder nobody shared (".git/", a folder made here and not posted yet)
    // is not looked into at all.
    if (row.id == 0 || !(row.perms & FILE_PERM_FOLDER)) {
      VLOG(LL_WARN, "keeping folder without a row: " + full);
      *kept = true;
      return 1;
    }
    bool listed = false;
    UniqueFd sub(::openat(dir, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> names = sub ? namesInHeldFolder(sub.get(), &listed) : std::vector<std::string>();
    // On failure errno tells the caller why (kept across the logging).
    if (!listed) {
      const int err = errno;
      VLOG(LL_CRIT, "Cannot list " + full + ": " + std::strerror(err));
      errno = err;
      return 0;
    }
    int64_t result = 1;
    int firstErr = 0;
    for (const std::string& name : names)
      if (removeHeldEntry(boxId, sub.get(), name, path + "/" + name, full + "/" + name, kept, leave) == 0) {
        if (firstErr == 0) firstErr = errno;
        result = 0;
      }
    if (result == 0) {
      errno = firstErr;
      return 0;
    }
    if (::unlinkat(dir, leaf.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 1;
    if (errno == ENOTEMPTY || errno == EEXIST) {
      // Held on disk by what the removal leaves in place, it is not kept for
      // the user's sake (what else stays in it said so already).
      if (!leavesBelow(leave, path)) *kept = true;
      return 1;
    }
    const int err = errno;
    VLOG(LL_CRIT, "Failed to remove folder " + full + ": " + std::strerror(err));
    errno = err;
    return 0;
  }
  // Links are never synchronised: neither they nor their targets are touched.
  if (!S_ISREG(st.st_mode) || row.id == 0 || (row.perms & FILE_PERM_FOLDER) ||
      !localCopyIsPostedVersion(row.id, full)) {
    VLOG(LL_WARN, "keeping entry that the provider does not hold: " + full);
    *kept = true;
    return 1;
  }
  // Into the user's trash, never unlinked: the deletion came from someone
  // else (and nothing in it is signed), so the user must be able to undo it.
  VLOG(LL_VERB, "moving to the trash:" + full);
  if (const int err = moveToTrashAt(dir, leaf, full); err == ENOENT) {
    return 1;  // gone meanwhile: done, but nothing went to the trash
  } else if (err != 0) {
    VLOG(LL_CRIT, "Cannot move " + full + " to the trash (" + homeTrashFolder() + "): " + std::strerror(err));
    errno = err;
    return 0;
  }
  std::lock_guard<std::mutex> lock(tallyMutex);
  TrashTally& tally = tallies[boxId];
  ++tally.count;
  tally.actors.insert(removalActor);
  return 1;
}

}  // namespace

int64_t removeSyncedEntry(int64_t boxId, const std::string& boxName, const std::string& path, bool* kept) {
  return removeSyncedEntry(boxId, boxName, path, kept, {});
}

int64_t removeSyncedEntry(int64_t boxId, const std::string& boxName, const std::string& path, bool* kept,
                          const std::vector<std::string>& leave) {
  if (path.empty() || !isSinglePathComponent(boxName) || !isValidBoxPath(path)) {
    *kept = true;
    return 1;
  }
  const std::string full = getSetting("boxRoot") + boxName + "/" + path;
  // Walked and moved through folders held open from the box folder down: a
  // folder swapped for a link cannot lead the removal elsewhere. A link on
  // the way fails it (ELOOP), nothing removed: what lies beyond the link is
  // not the box's, and the entry may be back once the link goes.
  HeldEntry at;
  if (const int err = holdEntry(getSetting("boxRoot") + boxName, path, false, &at); err != 0) {
    if (err == ENOENT) return 1;  // a folder on the way is gone, and the entry with it
    VLOG(LL_WARN, "Cannot reach " + full + " to remove it: " + std::strerror(err));
    errno = err;
    return 0;
  }
  return removeHeldEntry(boxId, at.folder.get(), at.leaf, path, full, kept, leave);
}

void setRemovalActor(const std::string& actor) { removalActor = actor; }

void noticeTrashedFiles(int64_t boxId, const std::string& boxName) {
  TrashTally tally;
  {
    std::lock_guard<std::mutex> lock(tallyMutex);
    auto it = tallies.find(boxId);
    if (it == tallies.end()) return;
    tally = std::move(it->second);
    tallies.erase(it);
  }
  if (tally.count == 0) return;
  std::string who;
  for (const std::string& actor : tally.actors)
    who += (who.empty() ? "" : ", ") + (actor.empty() ? appText(TEXT_THE_PROVIDER) : actor);
  aevPush(AEV_NOTIFICATION, 0,
          appTextFmt(TEXT_TRASHED, {{"COUNT", numText(tally.count)}, {"BOX", boxName}, {"MEMBER", who}}));
}

void noticeKeptEntries(const std::string& shownPath) {
  aevPush(AEV_NOTIFICATION, 0, appTextFmt(TEXT_KEPT_ENTRIES, {{"FILE", shownPath}}));
}

int64_t doPurge(int64_t fileId) {
  if (sqlQuery("select f.perms, f.state, b.name, f.name, b.id from boxes b join files f on b.id = f.boxId where f.id "
               "= ?",
               {fileId}, 1, 0) != 0) {
    (void)sqlFinish();
    VLOG(LL_CRIT, "could not purge file id " + numText(fileId));
    return RC_NO_ROW;
  }
  const int64_t perms = sqlInt64(0);
  const int64_t state = sqlInt64(1);
  const std::string boxName = sqlText(2);
  const std::string name = sqlText(3);
  const int64_t boxId = sqlInt64(4);
  (void)sqlFinish();
  VLOG(LL_VERB, "fileId: " + numText(fileId) + " perms: 0x" + hexText(perms) + " state: 0x" + hexText(state));
  if (name.empty()) {
    // The box's top folder: its row holds every claim and post at the top level.
    VLOG(LL_WARN, "Refusing to purge the top folder of box " + boxName);
    return RC_INVALID;
  }

  bool localSafe = true;
  if (!(perms & FILE_PERM_DELETED) && !(state & FILE_ZAP_REQUEST)) {
    bool kept = false;
    // A removal that fails is logged; the purge goes on, as the rows must go,
    // but the cached objects then stay: they may be the only other copy.
    localSafe = removeSyncedEntry(boxId, boxName, name, &kept) != 0;
    if (kept) noticeKeptEntries(boxName + "/" + name);
  }
  keepPurgedNumbers(fileId);

  struct Cached {
    std::string uid;
    int64_t versionId;
  };
  std::vector<Cached> cached;
  if (sqlQuery("select b.uid, v.objectName, v.id from boxes b, files f, versions v where f.id = ? and f.id = "
               "v.fileId and b.id = f.boxId order by v.id",
               {fileId}, 0, 0) == 0) {
    while (sqlNext()) {
      std::string uid = sqlText(0);
      std::string objectName = sqlText(1);
      int64_t versionId = sqlInt64(2);
      std::string path = getCachePath(uid, objectName);
      if (!path.empty() && localSafe) {
        VLOG(LL_VERB, "removing cached object: " + path);
        (void)whackFile(path);
      }
      cached.push_back({uid, versionId});
    }
  }
  (void)sqlFinish();
  for (const Cached& c : cached) {
    std::string path = getRestorePath(c.uid, c.versionId, name, 0);
    if (path.empty()) continue;
    VLOG(LL_VERB, "removing potential restored copy: " + path);
    (void)whackFile(path);
  }

  (void)sqlExec("delete from events where type = " + numText(EVENT_PUBLISHED) +
                    " and subjectId in ( select id from versions where fileId = ?)",
                {fileId});
  (void)sqlExec("delete from events where 0 != type & " + numText(EVENT_MASK_FILE_PURGE) + " and subjectId = ?", {fileId});
  (void)sqlExec("delete from versions where fileId = ?", {fileId});
  (void)sqlExec("delete from files where id = ?", {fileId});
  forgetElsewhere(boxId, fileId);
  return 0;
}
