/*
 * Finds out whether an entry that is new on disk is a missing one that was moved, by comparing the
 * disk with the rows. findDelete searches the missing entries of the current pass first and then
 * the noted pairs of old and new path, which cover moves out of other folders. Files are matched
 * by size, date and checksum, folders by the tree below them, which fLister collects and
 * sameFolderTree compares with the rows. The pairs are shared by the whole process behind
 * pairMutex and expire with age.
 */
#include "sync/local/movedetect.h"
#include "store/dbconst.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <cctype>

#include "core/appstate.h"
#include "core/clock.h"
#include "core/dates.h"
#include "core/files.h"
#include "core/log.h"
#include "crypto/hash.h"
#include "store/db.h"
#include "sync/local/perms.h"
#include "sync/local/postcommon.h"

namespace {

// The limit itself still counts as alive: a pair noted at second 1000 is found at 1120 and dropped
// at 1121.
constexpr int64_t PAIR_LIFE_SECONDS = 120;

std::mutex pairMutex;
std::vector<MovePair> pairs;  // guarded by pairMutex

// The caller must hold pairMutex. Noting a pair and both lookups come through here first, so an
// expired pair is never returned.
void dropOld(int64_t now) {
  pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                             [now](const MovePair& p) { return now - p.second > PAIR_LIFE_SECONDS; }),
              pairs.end());
}

std::string leaf(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// `disk` is the moved folder's tree below `top` (its full path), without
// checksums: a file's content is read only once its name, kind, size and
// date have matched a row, and kept for the next candidate.
bool sameFolderTree(std::vector<SyncSide>& disk, const std::string& top, const syncEntry& del) {
  VLOG(LL_VERB, "Getting sorted list from db");
  std::vector<SyncSide> rows;
  // Escaped so that "%" and "_" in a folder name match only themselves: without it, the pattern
  // for "a_b" would also take in rows below "axb".
  const std::string pattern = sqlLikeEscape(postPathInBox(del.db.name)) + "/%";
  // The left join keeps rows that have no matching version, so they count in the size comparison.
  // The order by name is needed because the loop pairs rows and disk entries by index.
  if (sqlQuery("select f.name, f.perms, v.size, v.modDate, v.chkSum FROM files f LEFT JOIN versions v ON f.id = "
               "v.fileId and f.objectName = v.objectName WHERE f.boxId = ? and 0 = f.perms & 8388608 and (0 != "
               "f.state & 16 or 0 != f.perms & 16384) and f.name like ? escape '\\' order by name",
               {del.boxId, pattern}, 0) == 0) {
    while (sqlNext()) {
      SyncSide s;
      s.name = sqlText(0);
      s.perms = sqlInt64(1);
      s.size = sqlInt64(2);
      s.date = sqlText(3);
      s.chkSum = sqlText(4);
      rows.push_back(std::move(s));
    }
  }
  (void)sqlFinish();
  // Equal lengths also keep disk[i] within bounds in the loop, which runs over the rows.
  if (rows.size() != disk.size()) {
    VLOG(LL_VERB, "List size of files:" + std::to_string(disk.size()) + " differs from db:" + std::to_string(rows.size()));
    return false;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const SyncSide& r = rows[i];
    SyncSide& d = disk[i];
    VLOG(LL_VERB, "comparing rm(" + leaf(r.name) + ") to add(" + leaf(d.name) + ")");
    if (leaf(r.name) != leaf(d.name)) {
      VLOG(LL_VERB, "names don't match");
      return false;
    }
    const bool rowFolder = (r.perms & PERM_FOLDER) != 0;
    // A size of -2 is the mark that fLister sets for a folder; the row carries its kind in the
    // perms.
    if (rowFolder != (d.size == -2)) {
      VLOG(LL_VERB, "kinds don't match");
      return false;
    }
    // d.name must already be relative to `top`, which listTree sees to before this function is
    // called.
    if (!rowFolder && r.size == d.size && r.date == d.date && d.chkSum.empty())
      d.chkSum = getFileChkSum(top + "/" + d.name, true);
    if (!rowFolder && (r.size != d.size || r.date != d.date || !sameChkSum(r.chkSum, d.chkSum))) {
      VLOG(LL_VERB, "size rm:" + std::to_string(r.size) + " add:" + std::to_string(d.size) + " date rm:" + r.date +
                        " add:" + d.date + " chkSum rm:" + r.chkSum + " add:" + d.chkSum + " doesn't match");
      return false;
    }
  }
  return true;
}

// The row at the old end of a move from another folder, as a missing entry.
bool oldRowOf(const syncEntry& add, const MovePair& pair, syncEntry& out) {
  bool found = false;
  // The columns are read without a call to sqlNext: a result of 0 is taken to mean that a row is
  // ready. ifnull gives a row without a version the size 0 and empty texts.
  if (sqlQuery("select f.id, f.nodeId, f.serverId, f.objectName, f.perms, f.state, ifnull(v.size, 0), "
               "ifnull(v.modDate, ''), ifnull(v.chkSum, '') from files f left join versions v on v.fileId = f.id "
               "and v.objectName = f.objectName where f.boxId = ? and f.name = ? and f.perms & 8388608 = 0",
               {add.boxId, pair.oldPath}) == 0) {
    found = true;
    out = syncEntry();
    out.id = sqlInt64(0);
    out.nodeId = sqlInt64(1);
    out.serverId = sqlInt64(2);
    out.objectName = sqlText(3);
    out.db.perms = sqlInt64(4);
    out.db.state = sqlInt64(5);
    out.db.size = sqlInt64(6);
    out.db.date = sqlText(7);
    out.db.chkSum = sqlText(8);
  }
  (void)sqlFinish();
  if (!found) return false;
  out.boxId = add.boxId;
  out.boxName = add.boxName;
  out.readOnly = add.readOnly;
  // The pair holds the path in the box, while entries carry the box name in front: box "Docs" and
  // "a/b.txt" give "Docs/a/b.txt". findDelete and sameFolderTree convert it back from that form.
  out.db.name = add.boxName + "/" + pair.oldPath;
  out.fs.size = -1;
  return true;
}

// Asks for a pass of the folder that held `path`.
void stampFolderOf(int64_t boxId, const std::string& path) {
  size_t slash = path.rfind('/');
  // "a/b.txt" stamps the row "a"; an entry at the top of the box has no slash and stamps the
  // folder row with the empty name.
  const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  (void)sqlExec("update files set lastActivity = ?, state = state & ~ 16777216 where boxId = ? and name = ? and "
                "perms & 16384 != 0",
                {UTCToLocal(unixSeconds()) - 11, boxId, parent});
}

}  // namespace

void noteMovePair(int64_t boxId, const std::string& oldPath, const std::string& newPath) {
  std::lock_guard<std::mutex> lock(pairMutex);
  const int64_t now = unixSeconds();
  dropOld(now);
  // Appended without a search for duplicates. The lookups run from the back, so the newest pair
  // wins: after a to c and b to c, movePairTo for c yields b.
  pairs.push_back(MovePair{boxId, oldPath, newPath, now});
}

bool movePairTo(int64_t boxId, const std::string& newPath, MovePair* out) {
  std::lock_guard<std::mutex> lock(pairMutex);
  dropOld(unixSeconds());
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
    if (it->boxId == boxId && it->newPath == newPath) {
      *out = *it;
      return true;
    }
  return false;
}

bool movePairFrom(int64_t boxId, const std::string& oldPath, MovePair* out) {
  std::lock_guard<std::mutex> lock(pairMutex);
  dropOld(unixSeconds());
  // One old path may have several pairs: after a to b and a to c, this yields c. *out is left as
  // it was when nothing matches.
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
    if (it->boxId == boxId && it->oldPath == oldPath) {
      *out = *it;
      return true;
    }
  return false;
}

void dropMovePair(int64_t boxId, const std::string& oldPath) {
  std::lock_guard<std::mutex> lock(pairMutex);
  // Removes each pair with this old path, not just the newest, or movePairFrom would go on to find
  // an older one.
  pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                             [&](const MovePair& p) { return p.boxId == boxId && p.oldPath == oldPath; }),
              pairs.end());
}

int64_t fLister(const FindEntry& entry, const std::string& folder, const std::string& name, void* userData) {
  // userData must point to a vector of SyncSide; findDelete passes its disk list.
  auto* tree = static_cast<std::vector<SyncSide>*>(userData);
  const std::string full = folder + "/" + name;
  // A link is left out of the tree, so it adds nothing to the count that sameFolderTree compares
  // with the rows.
  if (entry.isLink) {
    VLOG(LL_VERB, "Leaving out the link " + full);
    return 0;
  }
  VLOG(LL_VERB, "Adding " + full);
  const std::string root = getSetting("boxRoot");
  SyncSide s;
  // Cutting off the root leaves the box name in front: with root "/home/u/", "/home/u/Docs/a"
  // becomes "Docs/a". listTree relies on this form when it strips the folder's prefix.
  s.name = full.compare(0, root.size(), root) == 0 ? full.substr(root.size()) : full;
  const bool isFolder = S_ISDIR(entry.status.st_mode);
  s.size = isFolder ? -2 : static_cast<int64_t>(entry.status.st_size);
  s.date = FormatLocalDate(entry.status.st_mtime);
  tree->push_back(std::move(s));
  return 0;
}

// Returns 1 with `match` filled, or 0. The first candidate that fits wins, in the order of `dels`.
// For a file, add.fs must already hold size, date and checksum, since an empty checksum never
// matches.
int64_t findDelete(syncEntry& add, SyncEntryList& dels, syncEntry& match) {
  const bool addFolder = (add.fs.perms & PERM_FOLDER) != 0;
  std::vector<SyncSide> disk;
  std::string top;
  bool listed = false;
  // The new folder's tree is listed only when some folder could have moved
  // to it: a first index adds thousands of folders and has nothing to match.
  auto listTree = [&] {
    // Several candidates may ask for the tree. A second listing would append the same entries
    // again and lose the checksums already read.
    if (listed) return;
    listed = true;
    VLOG(LL_VERB, "Getting file list of " + add.fs.name);
    if (postLocalPath(add.fs.name, &top)) {
      std::shared_ptr<RegexPattern> ignore = appState.ignorePattern;
      (void)findFile(
          top,
          [](const FindEntry& e, const std::string& folder, const std::string& name, void* data) {
            return fLister(e, folder, name, data);
          },
          &disk, ignore.get(), true);
    }
    VLOG(LL_VERB, "Sorting file list of " + add.fs.name);
    // The database tree names rows by their path in the box; the disk tree by
    // box name and path. Only the part below each folder is compared.
    const std::string prefix = add.fs.name + "/";
    // For the new folder "Docs/new", "Docs/new/x/y.txt" becomes "x/y.txt", the part that can be
    // the same on both sides of a move.
    for (SyncSide& s : disk)
      if (s.name.compare(0, prefix.size(), prefix) == 0) s.name = s.name.substr(prefix.size());
    std::sort(disk.begin(), disk.end(), [](const SyncSide& a, const SyncSide& b) { return a.name < b.name; });
  };
  for (auto it = dels.begin(); it != dels.end(); ++it) {
    syncEntry& del = *it;
    VLOG(LL_VERB, "Looking at delete " + del.db.name);
    const bool delFolder = (del.db.perms & PERM_FOLDER) != 0;
    bool matched = false;
    if (!addFolder) {
      VLOG(LL_VERB, "checking size del:" + std::to_string(del.db.size) + " add:" + std::to_string(add.fs.size) +
                        " date del:" + del.db.date + " add:" + add.fs.date + " chkSum del:" + del.db.chkSum +
                        " add:" + add.fs.chkSum);
      // Size, date and checksum must all agree, so a file with the same content but another date
      // is no move. A row with FILE_ZAP_REQUEST set is never taken as the source.
      matched = !delFolder && (del.db.state & FILE_ZAP_REQUEST) == 0 && del.db.size == add.fs.size && del.db.date == add.fs.date &&
                !add.fs.chkSum.empty() && sameChkSum(del.db.chkSum, add.fs.chkSum);
      if (matched) VLOG(LL_VERB, "Matched the deleted file");
    } else if (delFolder && (del.db.state & FILE_ZAP_REQUEST) == 0) {
      listTree();
      matched = sameFolderTree(disk, top, del);
      if (matched) VLOG(LL_VERB, "Matched the deleted folder");
    }
    if (matched) {
      // Copied before the erase, which ends the life of `del`. Taking it out of `dels` keeps one
      // missing entry from being matched to two new ones.
      match = del;
      dels.erase(it);
      return 1;
    }
  }
  // A move from another folder of the box: its old row is not among this
  // pass's missing entries.
  MovePair pair;
  syncEntry old;
  if (movePairTo(add.boxId, postPathInBox(add.fs.name), &pair) && oldRowOf(add, pair, old)) {
    std::string oldDisk;
    // The old path must be absent from the disk by now; if something still lies there, the new
    // entry isn't treated as its move.
    const bool oldGone = postLocalPath(old.db.name, &oldDisk) && fileSizeQuery(oldDisk) == -1;
    const bool sameKind = ((old.db.perms & PERM_FOLDER) != 0) == addFolder;
    bool matched = false;
    if (oldGone && sameKind && (old.db.state & FILE_ZAP_REQUEST) == 0) {
      if (!addFolder)
        matched = old.db.size == add.fs.size && old.db.date == add.fs.date && !add.fs.chkSum.empty() &&
                  sameChkSum(old.db.chkSum, add.fs.chkSum);
      else {
        listTree();
        matched = sameFolderTree(disk, top, old);
      }
    }
    if (matched) {
      VLOG(LL_VERB, "Matched the entry moved from " + old.db.name);
      // This row came from the database and not from `dels`, so nothing is erased there. The pair
      // stays noted until dropMovePair removes it or it expires.
      match = old;
      return 1;
    }
    // Reached when the pair and its row were found but the comparison failed. The old folder then
    // gets a pass of its own, as this one doesn't settle what became of the old row.
    stampFolderOf(add.boxId, pair.oldPath);
  }
  VLOG(LL_VERB, "no match found");
  return 0;
}
