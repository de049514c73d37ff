#include "sync/local/postrename.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/crashpoint.h"
#include "core/files.h"
#include "core/heldfolder.h"
#include "core/log.h"
#include "protocol/proto.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "sync/local/movedetect.h"
#include "sync/local/perms.h"
#include "sync/local/postcommon.h"
#include "sync/local/renameflight.h"
#include "sync/pull/heldrecords.h"

namespace {

// Moves the entry back to its old name without replacing anything there.
void undoMove(const std::string& newName, const std::string& oldName) {
  std::string from;
  std::string to;
  if (!postLocalPath(newName, &from) || !postLocalPath(oldName, &to) || postBoxOf(newName) != postBoxOf(oldName)) {
    VLOG(LL_WARN, "Not moving " + newName + " back to " + oldName + ": not both in one box");
    return;
  }
  // A folder never goes below itself.
  if (to.compare(0, from.size() + 1, from + "/") == 0) {
    VLOG(LL_WARN, "Not moving " + newName + " back into itself");
    return;
  }
  // Both names in their folders held open from the box folder down: a folder
  // swapped for a link after the check cannot send the entry out of the box.
  const std::string boxFolder = getSetting("boxRoot") + postBoxOf(newName);
  HeldEntry source, target;
  int err = holdEntry(boxFolder, postPathInBox(newName), false, &source);
  if (err == 0) err = holdEntry(boxFolder, postPathInBox(oldName), false, &target);
  if (err == 0) {
    racePoint("rename.undo");
    err = moveEntryAt(source.folder.get(), source.leaf, target.folder.get(), target.leaf);
  }
  if (err == 0) {
    VLOG(LL_VERB, "Moved " + from + " back to " + to);
  } else if (err == EEXIST || err == ENOTEMPTY) {
    VLOG(LL_WARN, "Keeping " + from + ": its old name " + to + " is taken again");
  } else {
    VLOG(LL_WARN, "Cannot move " + from + " back to " + to + ": " + std::strerror(err));
  }
}

struct FileInfoRow {
  std::string name;
  int64_t perms;
};

// Gives the row its new name and, for a folder, the live rows below it their
// new paths (`below` gets them as they were named): the rows the move
// detection compared with the disk. A row in the trash keeps the path the box
// named it by when it was deleted, before this move; the pull's renames
// leave it so too.
int64_t renameRows(const syncEntry& source, const std::string& oldPath, const std::string& newPath,
                   std::vector<FileInfoRow>* below) {
  int64_t rc = sqlExec("update files set name = ? where id = ?", {newPath, source.id});
  if (rc != 0 || !(source.db.perms & PERM_FOLDER)) return rc;
  const std::string pattern = sqlLikeEscape(oldPath) + "/%";
  if (sqlQuery("select name, perms from files where perms & 8388608 = 0 and name like ? escape '\\' and boxId = ? "
               "order by name desc",
               {pattern, source.boxId}, 0) == 0)
    while (sqlNext()) below->push_back({sqlText(0), sqlInt64(1)});
  (void)sqlFinish();
  const SqlCondition rest = sqlAfterPrefix(oldPath);
  return sqlExec("update files set name = ? || " + rest.sql +
                     " where perms & 8388608 = 0 and name like ? escape '\\' and boxId = ?",
                 {newPath, rest.args[0], pattern, source.boxId});
}

// The pull renamed the row since the pass read it, and the disk has the entry
// at the user's new name only: the user's move now starts from the row's
// name. Kept as a move for the next passes, which then post a name change,
// never a removal of the row's entry and a new one on disk. A row in the
// trash, or one whose name still has an entry on disk, starts no move.
void moveStartsWhereTheRowIs(const syncEntry& source, const std::string& newPath) {
  std::string now;
  if (sqlQuery("select name from files where id = ? and perms & 8388608 = 0", {source.id}) == 0) now = sqlText(0);
  (void)sqlFinish();
  std::string nowDisk;
  if (now.empty() || now == newPath || !postLocalPath(source.boxName + "/" + now, &nowDisk) ||
      fileSizeQuery(nowDisk) != -1)
    return;
  VLOG(LL_VERB, "The move to " + newPath + " starts from " + now + ", where the pull renamed the row");
  noteMovePair(source.boxId, now, newPath);
}

}  // namespace

int64_t postRename(syncEntry& source, syncEntry& target) {
  VLOG(LL_VERB, "boxId:" + std::to_string(source.boxId) + " boxName:" + source.boxName + " srcPath:" + source.db.name +
                    " destPath:" + target.fs.name);
  const std::string oldPath = postPathInBox(source.db.name);
  const std::string newPath = postPathInBox(target.fs.name);
  if (source.readOnly) {
    undoMove(target.fs.name, source.db.name);
    postNotifyReadOnly(source.boxName, source.db.name);
    return 0;
  }
  if (source.id == 0 || source.nodeId <= 0) {
    VLOG(LL_VERB, "File record not yet posted");
    return 64;
  }
  // The pass compared the disk with the rows as last committed; a pull that
  // renamed or deleted this entry changes the disk before it commits. Then
  // the move on disk was the pull's, not this client's.
  if (!postRowStillAt(source.id, oldPath)) {
    moveStartsWhereTheRowIs(source, newPath);
    return 0;
  }
  BoxCredentials creds;
  creds.boxId = source.boxId;
  int64_t rc = loadBoxCredentials(creds);
  if (rc != 0) return rc;
  // On its way until its rows are written: the pull that meets its record
  // first waits for them, and never takes the entry at the new name for one
  // of the user's in the way of its own rename.
  const RenameInFlight flight(source.boxId, source.id, oldPath, newPath);
  rc = postNewEvent(creds, 2, source.nodeId, source.serverId, oldPath, newPath);
  if (rc != 0) return rc;
  // The request committed the pass's batch: the pull may have renamed the
  // entry or put it in the trash since the check above. The rows change in
  // one transaction that looks at the row again; the provider holds the name
  // change, so they do not wait for the rest of the pass's batch either (a
  // kill before them would post the move a second time).
  racePoint("post.rename");
  // Pulled renames of it that still wait would move it from where it was.
  dropHeldRenamesAt(source.boxId, oldPath);
  std::vector<FileInfoRow> below;
  bool wrote = false;
  rc = postWriteWhileRowIsAt(source.id, oldPath, [&] { return renameRows(source, oldPath, newPath, &below); },
                             &wrote);
  dropMovePair(source.boxId, oldPath);
  if (rc == 0 && !wrote) moveStartsWhereTheRowIs(source, newPath);
  if (!wrote || rc != 0) return rc;
  aevPush(AEV_CREATED, aevNewFileInfo(source.boxId, source.boxName, newPath, source.db.perms), target.fs.name);
  for (const FileInfoRow& b : below) {
    const std::string moved = newPath + b.name.substr(oldPath.size());
    VLOG(LL_VERB, "from:" + b.name + " to:" + moved);
    aevPush(AEV_CREATED, aevNewFileInfo(source.boxId, source.boxName, moved, b.perms), source.boxName + "/" + moved);
    aevPush(AEV_DELETED, aevNewFileInfo(source.boxId, source.boxName, b.name, b.perms), source.boxName + "/" + b.name);
  }
  aevPush(AEV_DELETED, aevNewFileInfo(source.boxId, source.boxName, oldPath, source.db.perms), source.db.name);
  return rc;
}
