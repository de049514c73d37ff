#include "sync/local/compare.h"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/dates.h"
#include "core/files.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "box/cleanversions.h"
#include "crypto/hash.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/versionorder.h"
#include "sync/local/boxpath.h"
#include "sync/local/perms.h"
#include "sync/local/syncactions.h"
#include "sync/local/transfercount.h"
#include "sync/local/tFolder.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/keptplace.h"
#include "sync/pull/overlay.h"
#include "sync/pull/placement.h"
#include "sync/pull/setaside.h"

namespace {

constexpr int64_t MIN_AGE_SECONDS = 30;

// In network mode an entry that was touched within the last 30 s is left for
// a later pass (another member's copy may still be arriving). True: go on.
bool oldEnough(const syncEntry& e) {
  if (!networkMode()) return true;
  int64_t minage = localNow() - MIN_AGE_SECONDS;
  int64_t age = newestFileDate(e.fs.name, 0);
  VLOG(LL_VERB, "minage: " + std::to_string(minage) + " fileage: " + std::to_string(age));
  if (age > minage) {
    VLOG(LL_VERB, "Ignoring: " + e.fs.name + " for now.");
    threadBlock().digestStorable = 0;
    return false;
  }
  return true;
}

// Whether what the pass saw of the entry is, for now, the pull's doing and not
// the user's: a step the pull wrote down and has not finished names its path
// (the disk changed, its rows not yet), or its rows moved on since the walk
// read them (such a step ended meanwhile). Both are read after the disk was
// looked at, the notes first and the rows then in one snapshot: a note goes
// only once its step's rows are committed, so one or the other shows. The entry is left to the folder's
// next pass, which sees the step whole.
bool pullMidStep(const syncEntry& e) {
  const std::string& shown = e.db.name.empty() ? e.fs.name : e.db.name;
  const std::string path = pathInBox(shown);
  bool rowsMoved = false;
  bool named = false;
  {
    DbReadSnapshot reads;
    // The notes first: one goes only after its step's rows are committed,
    // which the rows read next then show.
    named = diskStepNames(e.boxId, path);
    const bool live =
        e.id > 0 ? sqlQuery("select 1 from files where id = ? and name = ? and 0 = perms & " +
                                std::to_string(FILE_PERM_DELETED),
                            {e.id, path}, 1, 1) == 0
                 : sqlQuery("select 1 from files where boxId = ? and name = ? and 0 = perms & " +
                                std::to_string(FILE_PERM_DELETED) + " limit 1",
                            {e.boxId, path}, 1, 1) == 0;
    (void)sqlFinish();
    // The row the walk read is no longer at its path, or a row came for an
    // entry the walk found none for.
    rowsMoved = e.id > 0 ? !live : live;
  }
  if (!rowsMoved && !named) return false;
  VLOG(LL_VERB, "Leaving [" + shown + "] to the next pass: a change the pull makes there is under way");
  threadBlock().runAgain = 1;
  threadBlock().digestStorable = 0;
  return true;
}

// Whether a folder with no row is one the box deleted and the pull keeps on
// disk for what the box still has live in it: the pull's, not the user's new
// folder, while nothing in it is the user's. It goes once that has left. One
// that holds an entry of the user's is theirs: posted as their new folder at
// its place, their entries in it after it, what the box has live in it
// staying there. A folder made where the pull knows its kept folder is not
// on disk is the user's too.
bool keptByThePull(const syncEntry& e) {
  if (e.fs.size != -2) return false;
  const std::string path = pathInBox(e.fs.name);
  return keptOnDiskStoredAt(e.boxId, path) && !holdsUsersEntry(e.boxId, e.boxName, path, true);
}

// Whether the bytes at a file row's path are another's: the row's file has
// versions, none of them was ever on this disk or made here, and the bytes are
// none of them (a file of the user's, or the old bytes of another entry left
// where the box put this one while this computer could not follow). Posted
// as its content they would replace that file for every member.
bool bytesOfAnother(syncEntry& e) {
  std::vector<std::string> sums;
  bool here = false;
  if (sqlQuery("select chkSum, state & ? from versions where fileId = ?",
               {VERSION_CACHED | VERSION_MADE_HERE | VERSION_KEPT, e.id}, 0, 1) == 0)
    while (sqlNext()) {
      sums.push_back(sqlText(0));
      here = here || sqlInt64(1) != 0;
    }
  (void)sqlFinish();
  if (sums.empty() || here) return false;
  if (e.fs.chkSum.empty()) e.fs.chkSum = getFileChkSum(e.fs.name, false);
  return std::none_of(sums.begin(), sums.end(), [&](const std::string& s) { return sameChkSum(e.fs.chkSum, s); });
}

// Such bytes are the user's: set aside under a conflict name, which the
// folder's next pass posts as the user's new file.
int64_t setAsideAsUsers(const syncEntry& e) {
  VLOG(LL_WARN, "The bytes at " + e.fs.name + " were never its file's on this computer: setting them aside");
  (void)setAsideLocal(e.boxName, pathInBox(e.fs.name), TEXT_NAME_IN_WAY);
  threadBlock().runAgain = 1;
  threadBlock().digestStorable = 0;
  return 0;
}

// A removal reaches the provider only while the ground under the box is there.
int64_t removeNow(syncEntry& e) {
  int64_t ground = checkRemovalGround(e.boxName);
  if (ground != 0) return ground;
  return asTransfer([&] { return syncActions().postRemove(e, 0); });
}

int64_t removalSteps(syncEntry& e, bool zap, SyncEntryList& dels) {
  e.deletable = 1;
  if (networkMode() && !zap) {
    int64_t now = localNow();
    int64_t rc = sqlQuery("select value from settings where section = 'fileDeleted' and key = ?", {e.db.name}, 1, 0);
    std::string first = rc == 0 ? sqlText(0) : "";
    (void)sqlFinish();
    if (rc != 0) {
      (void)sqlExec("insert into settings (section, key, value) values ('fileDeleted', ?, ?)",
                    {e.db.name, std::to_string(now)});
      VLOG(LL_VERB, "Marking and adding to settings: " + e.db.name + ": " + std::to_string(now));
      e.deletable = 0;
    } else {
      int64_t minage = now - MIN_AGE_SECONDS;
      int64_t seen = std::atoll(first.c_str());
      VLOG(LL_VERB, "minage: " + std::to_string(minage) + " fileage: " + first);
      if (seen > minage) {
        VLOG(LL_VERB, "Marking to ignoring: " + e.db.name + " for now.");
        e.deletable = 0;
      } else {
        (void)sqlExec("delete from settings where section ='fileDeleted' and key = ?", {e.db.name});
      }
    }
  }
  VLOG(LL_VERB, "Adding file [" + e.db.name + "] to dels");
  dels.push_back(e);
  return 0;
}

int64_t permissionStep(syncEntry& e, int64_t code) {
  if (code != 0) return code;
  if (samePermClass(e.db.perms, e.fs.perms)) return 0;
  if (!oldEnough(e)) return 0;
  VLOG(LL_VERB, "updating perms from \\db\\perms:" + hexText(e.db.perms) + " to \\fs\\perms:" + hexText(e.fs.perms));
  return asTransfer([&] { return syncActions().postPerm(e); });
}

int64_t postNewVersion(syncEntry& e) {
  return asTransfer([&] { return syncActions().postVersion(e); });
}

// A file on disk that holds its file's newest version at the provider while
// its row still names an older one: a placement cut short between moving the
// file into place and recording it leaves exactly this. Posting it would give
// every member a second version of one change, so it is recorded as the
// placement would have done (row, stored bit, other versions' objects, date).
// True when recorded; fs.chkSum must be filled.
bool recordNewestIfSame(syncEntry& e) {
  if (e.id <= 0 || e.fs.size < 0 || e.fs.chkSum.empty()) return false;
  // An own post whose reply was lost (the program ended while the provider
  // took it) is the newest version too, but the provider may hold only its
  // first chunk: the post itself must go on, and only the posting path
  // finishes it. Recording it here would leave that version incomplete for
  // every member.
  const std::string parked = dataPaths().post + std::to_string(e.id) + "/";
  if (fileSizeQuery(parked + "posting") >= 0 || fileSizeQuery(parked + "objectName") >= 0) return false;
  int64_t versionId = 0, serverId = 0, size = -1;
  std::string chkSum, objectName, modDate;
  if (sqlQuery(sqlNewestWork("v.id, v.serverId, v.size, v.chkSum, v.objectName, v.modDate", "?"), {e.id}, 1, 1) == 0) {
    versionId = sqlInt64(0);
    serverId = sqlInt64(1);
    size = sqlInt64(2);
    chkSum = sqlText(3);
    objectName = sqlText(4);
    modDate = sqlText(5);
  }
  (void)sqlFinish();
  // Not yet at the provider (serverId 0): its own posting is still under way.
  if (versionId == 0 || serverId == 0 || objectName.empty() || size != e.fs.size ||
      !sameChkSum(chkSum, e.fs.chkSum))
    return false;
  VLOG(LL_VERB, "file " + e.fs.name + " holds its newest version " + objectName + " already: recording it");
  // The stored bit promises the object in the store (restores read it from
  // there): a version that never came down gets the disk's copy.
  std::string uid;
  if (sqlQuery("select uid from boxes where id = ?", {e.boxId}, 1, 1) == 0) uid = sqlText(0);
  (void)sqlFinish();
  const std::string stored = uid.empty() ? "" : getCachePath(uid, objectName);
  struct stat st {};
  if (stored.empty() || (lstat(stored.c_str(), &st) != 0 &&
                         copyFileToNew(getSetting("boxRoot") + e.fs.name, stored) != 0 &&
                         lstat(stored.c_str(), &st) != 0))  // a download may have put it there meanwhile
    return false;  // not recorded: the caller posts as before
  if (sqlExec("update files set objectName = ? where id = ? and perms & " + std::to_string(FILE_PERM_DELETED) + " = 0",
              {objectName, e.id}) != 0 ||
      sqlExec("update versions set state = state | " + std::to_string(VERSION_CACHED) + " where id = ?",
              {versionId}) != 0)
    return false;  // not recorded: the caller posts as before
  (void)cleanFileVersions(e.boxId, e.id, objectName, 0);
  (void)setFileDate(modDate, e.fs.name, false);
  e.objectName = objectName;
  return true;
}

// Rows 7 and 8 once the content is known to differ from the row's version.
int64_t postChangedContent(syncEntry& e) {
  if (recordNewestIfSame(e)) return 0;
  if (bytesOfAnother(e)) return setAsideAsUsers(e);
  return postNewVersion(e);
}

// The newest version of the file failed its checks after download: only the
// user's "Local" switch may ask for it again.
bool newestVersionCorrupt(int64_t fileId) {
  bool corrupt = false;
  if (sqlQuery(sqlNewestWork("v.state", "?"), {fileId}, 1, 1) == 0)
    corrupt = (sqlInt64(0) & VERSION_CORRUPT) != 0;
  (void)sqlFinish();
  return corrupt;
}

// A file on disk and its row, both there: its content, then its mode.
int64_t compareContent(syncEntry& e) {
  // 7: size or date differs.
  if (e.db.size != e.fs.size || e.db.date != e.fs.date) {
    int64_t code = 0;
    e.fs.chkSum = getFileChkSum(e.fs.name, false);
    if (!sameChkSum(e.fs.chkSum, e.db.chkSum)) {
      VLOG(LL_VERB, "file meta data changed \\db\\size:" + std::to_string(e.db.size) + " \\fs\\size:" +
                        std::to_string(e.fs.size) + " \\db\\date:" + e.db.date + " \\fs\\date:" + e.fs.date);
      code = postChangedContent(e);
    } else {
      VLOG(LL_VERB, "ignoring file meta data change of unchanged file");
    }
    return permissionStep(e, code);
  }
  // 8: unchanged-looking; hashed only when the user asked for it.
  int64_t code = 0;
  if (std::atoll(getSetting("chkSum").c_str()) == 1) {
    e.fs.chkSum = getFileChkSum(e.fs.name, false);
    if (!sameChkSum(e.fs.chkSum, e.db.chkSum)) {
      VLOG(LL_VERB, "file contents changed \\fs\\chkSum: " + e.fs.chkSum + " \\db\\chkSum:" + e.db.chkSum);
      code = postChangedContent(e);
    }
  }
  return permissionStep(e, code);
}

}  // namespace

int64_t newestFileDate(const std::string& path, uint8_t absolute) {
  std::string full = absolute ? path : getSetting("boxRoot") + path;
  struct stat st {};
  if (lstat(full.c_str(), &st) != 0) return 0;
  return UTCToLocal(std::max<int64_t>(st.st_mtime, st.st_atime));
}

int64_t dbFsRelation(syncEntry* entry, SyncEntryList& adds, SyncEntryList& dels) {
  syncEntry& e = *entry;
  VLOG(LL_VERB, " \\boxId:" + std::to_string(e.boxId) + " \\boxName:" + e.boxName + " \\id:" + std::to_string(e.id) +
                    " \\readOnly:" + std::to_string(e.readOnly) + " \\nodeId:" + std::to_string(e.nodeId) +
                    " \\serverId:" + std::to_string(e.serverId) + " \\db\\name:" + e.db.name +
                    " \\fs\\name:" + e.fs.name + " \\db\\perms:" + hexText(e.db.perms) + " \\fs\\perms:" +
                    hexText(e.fs.perms) + " \\fs\\size:" + std::to_string(e.fs.size) + " \\db\\size:" +
                    std::to_string(e.db.size) + " \\fs\\date:" + e.fs.date + " \\db\\date:" + e.db.date +
                    " \\db\\state:" + std::to_string(e.db.state) + " \\db\\vState:" + std::to_string(e.db.vState) +
                    " \\fs\\chkSum:" + e.fs.chkSum + " \\db\\chkSum:" + e.db.chkSum);
  // Names never synchronised are never compared, whichever side brought them.
  const std::string& named = e.db.name.empty() ? e.fs.name : e.db.name;
  if (named.size() > e.boxName.size() + 1 && isExcludedBoxPath(named.substr(e.boxName.size() + 1))) {
    VLOG(LL_VERB, "Leaving [" + named + "] alone: a name that is never synchronised");
    return 0;
  }
  bool isFolder = (e.db.perms & FILE_PERM_FOLDER) != 0;
  bool subscribed = (e.db.state & FILE_SUBSCRIBED) != 0;
  bool zap = (e.db.state & FILE_ZAP_REQUEST) != 0;
  bool onDisk = (e.db.vState & VERSION_CACHED) != 0;
  bool postedHere = (e.db.vState & VERSION_MADE_HERE) != 0;

  // 1: on disk, no row.
  if (!e.fs.name.empty() && e.db.name.empty()) {
    if (!oldEnough(e) || pullMidStep(e)) return 0;
    if (keptByThePull(e)) {
      VLOG(LL_VERB, "Leaving [" + e.fs.name + "] to the pull: a folder the box deleted, kept for what is live in it");
      return 0;
    }
    if (e.fs.size == -2) {
      VLOG(LL_VERB, "Adding folder [" + e.fs.name + "] to adds");
    } else {
      e.fs.chkSum = getFileChkSum(e.fs.name, false);
      VLOG(LL_VERB, "Adding file [" + e.fs.name + "] with chkSum " + e.fs.chkSum + " to adds");
    }
    adds.push_back(e);
    return 0;
  }
  // 2: removal asked for, or a row whose entry is gone from disk.
  if (zap || (!e.db.name.empty() && e.fs.name.empty())) {
    // A file that never reached this disk is not missing from it.
    if (!(isFolder || postedHere || (subscribed && onDisk)) || pullMidStep(e)) return 0;
    return removalSteps(e, zap, dels);
  }
  if (e.db.name.empty()) return 0;  // neither side: nothing to decide

  // Both sides: an absence seen earlier is over. Its first sighting must not
  // confirm a later, unrelated absence of the same name (whatever the mode is
  // now: it may be switched on again within the run).
  (void)sqlExec("delete from settings where section = 'fileDeleted' and key = ?", {e.db.name}, 1);

  // 3: too young in network mode.
  if (!oldEnough(e)) return 0;
  // 4: a folder row.
  if (isFolder) {
    int64_t code = 0;
    if (!(e.fs.perms & FILE_PERM_FOLDER)) {
      VLOG(LL_VERB, "folder became file, remove folder " + e.db.name);
      code = removeNow(e);
    }
    return permissionStep(e, code);
  }
  // 5: a file on disk whose row lost its subscription.
  if (!subscribed) {
    if (newestVersionCorrupt(e.id)) {
      VLOG(LL_VERB, "not subscribing " + e.db.name + " again: its newest version failed its checks");
      return 0;
    }
    // Bytes that were never this row's do not make it wanted here.
    if (e.fs.size >= 0 && bytesOfAnother(e)) return setAsideAsUsers(e);
    VLOG(LL_VERB, "update subscribe");
    if (syncActions().setSubscribe(1, e.boxId, e.boxName, pathInBox(e.db.name), 1, "", 0) == 0) return 99;
  }
  // 6: a file became a folder.
  if (e.db.size != e.fs.size && e.fs.size == -2) {
    VLOG(LL_VERB, "file became folder, remove file " + e.db.name);
    return permissionStep(e, removeNow(e));
  }
  return compareContent(e);
}
