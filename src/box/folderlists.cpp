#include "box/folderlists.h"

#include "store/db.h"
#include "store/dbconst.h"
#include "store/sqltext.h"
#include "store/versionorder.h"

int64_t listOwnBoxRoles(std::vector<OwnBoxRole>& boxes) {
  boxes.clear();
  // The boxes alone: joined to every folder row, the box, member and role
  // would be looked up again for each folder.
  const int64_t rc = sqlQuery(
      "select b.id, b.name, u.roleId, r.perms from boxes b, users u, roles r "
      "where b.email = u.email and b.id = u.boxId and u.roleId = r.id and b.state & ? = 0",
      {BOX_DELETED}, 1, 0);
  for (bool more = rc == 0; more; more = sqlNext()) boxes.push_back({sqlInt64(0), sqlText(1), sqlInt64(2), sqlInt64(3)});
  return sqlFinishList(rc);
}

int64_t highestFileId() {
  int64_t id = 0;
  if (sqlQuery("select max(id) from files", {}, 1, 0) == 0) id = sqlInt64(0);
  (void)sqlFinish();
  return id;
}

int64_t forEachLiveFolder(
    const std::function<void(int64_t boxId, std::string_view name, int64_t state, int64_t perms)>& each) {
  // In the table's order: the caller orders the paths in memory, where that
  // costs a fraction of the database's sort by a computed key.
  const int64_t rc = sqlQuery("select boxId, name, state, perms from files where perms & ? = ?",
                              {FILE_PERM_MASK_LIVE, FILE_PERM_FOLDER}, 1, 0);
  for (bool more = rc == 0; more; more = sqlNext()) each(sqlInt64(0), sqlTextView(1), sqlInt64(2), sqlInt64(3));
  return sqlFinishList(rc);
}

int64_t storeFoldersExpanded(std::vector<FolderExpanded>& folders) {
  // One transaction, and only rows whose bit differs: closing the program
  // with many folders must not write each of them.
  if (int64_t rc = sqlExec("begin"); rc != 0) return rc;
  for (FolderExpanded& f : folders) {
    const int64_t bit = f.expanded ? FILE_TREE_EXPANDED : 0;
    f.written = sqlExec("update files set state = (state & ~?1) | ?2 where boxId = ?3 and name = ?4 and perms & ?5 = 0 "
                        "and state & ?1 <> ?2",
                        {FILE_TREE_EXPANDED, bit, f.boxId, f.path, FILE_PERM_DELETED}) == 0;
  }
  if (int64_t rc = sqlExec("commit"); rc != 0) {
    (void)sqlExec("rollback");
    for (FolderExpanded& f : folders) f.written = false;
    return rc;
  }
  return 0;
}

int64_t countFolderChildren(int64_t boxId, const std::string& folder) {
  const std::string prefix = folder.empty() ? std::string() : folder + "/";
  const std::string like = sqlLikeEscape(prefix, '\\') + "%";
  // Reads only the name index, so deleted files are counted too.
  const int64_t rc = sqlQuery(
      "select count(*) from files f where f.boxId = ? and f.name like ? escape '\\' and substr(f.name, length(?) + "
      "1) not like '%/%' and substr(f.name, length(?) + 1) != ''",
      {boxId, like, prefix, prefix}, 0, 0);
  int64_t n = 0;
  if (rc == 0 && sqlNext()) n = sqlInt64(0);
  (void)sqlFinish();
  return n < 0 ? 0 : n;
}

int64_t forEachFolderChild(int64_t boxId, const std::string& folder,
                           const std::function<void(const FolderChildRow&)>& each) {
  const std::string prefix = folder.empty() ? std::string() : folder + "/";
  const std::string like = sqlLikeEscape(prefix, '\\') + "%";
  // One pass over the shown files, each with all its versions (a file's
  // rows follow one another), in name order from the name index: a
  // statement of its own for the publish marks read every version of the
  // folder a second time, and a sort in the statement cost more than
  // reading it.
  const int64_t rc = sqlQuery(
      "select f.name, f.perms, f.state, substr(f.name, length(?) + 1) as foo, v.size, v.modDate, v.state, f.id, "
      "v.objectName, f.objectName, v.objectName = f.objectName, v.fileId is not null, "
      "case when v.microTime is null then -1 when v.microTime = 0 then 1 else 0 end, v.microTime, v.id "
      "from files f left join versions v on f.id = v.fileId "
      "where f.boxId = ? and f.perms & ? = 0 and f.name like ? escape '\\' and foo not like '%/%' and foo != '' "
      "order by f.name asc",
      {prefix, boxId, FILE_PERM_DELETED, like}, 0, 0);
  FolderChildRow r;
  while (rc == 0 && sqlNext()) {
    r.path = sqlTextView(0);
    r.perms = sqlInt64(1);
    r.fState = sqlInt64(2);
    r.leaf = sqlTextView(3);
    r.size = sqlInt64(4);
    r.modDate = sqlTextView(5);
    r.vState = sqlInt64(6);
    r.fileId = sqlInt64(7);
    r.versionObject = sqlTextView(8);
    r.fileObject = sqlTextView(9);
    r.shown = sqlInt64(10) == 1;
    r.hasVersion = sqlInt64(11) != 0;
    r.postRank = sqlInt64(12);
    r.microTime = sqlInt64(13);
    r.versionId = sqlInt64(14);
    each(r);
  }
  (void)sqlFinish();
  return rc;
}

int64_t listFileVersions(int64_t fileId, std::vector<FileVersionRow>& versions) {
  versions.clear();
  // The versions' order, ties broken as everywhere: the numbers shown are
  // the ones a restored copy is named with (getRestorePath).
  const int64_t rc = sqlQuery(
      "select v.parent, v.size, v.modDate, u.email, v.state, v.id, f.objectName, v.objectName, f.state, v.microtime "
      "from files f, versions v, users u where v.userId = u.id and f.id = v.fileId and v.fileId = ? "
      "order by " + sqlVersionOrder("v"),
      {fileId}, 0, 0);
  while (rc == 0 && sqlNext()) {
    FileVersionRow& v = versions.emplace_back();
    v.parent = sqlText(0);
    v.size = sqlInt64(1);
    v.modDate = sqlText(2);
    v.email = sqlText(3);
    v.vState = sqlInt64(4);
    v.versionId = sqlInt64(5);
    v.fileObject = sqlText(6);
    v.versionObject = sqlText(7);
    v.fState = sqlInt64(8);
    v.microTime = sqlInt64(9);
  }
  (void)sqlFinish();
  return rc;
}

const std::string& boxTrashStatement() {
  // The newest deletion of every file comes from one pass over the events:
  // events have no index by subject, and asked per file the statement read
  // the whole table once for each deleted file. The date is the newest
  // deletion and the size that of the newest version, each read on its
  // own: after delete, restore, delete a joined row would pair any deletion
  // with any version. The newest version is the provider's newest, taken as
  // wherever the program compares against the file's content: an own version
  // still on its way counts as newer, and neither arrival here nor a record's
  // number (counted per node) decides.
  static const std::string statement =
      "select f.name, (" + sqlNewestWork("v.size", "f.id") +
      "), d.deleted, f.id, f.perms from files f join (select e.subjectId as id, max(e.microTime) as deleted from "
      "events e where e.type = ? group by e.subjectId) d on d.id = f.id where f.boxId = ? and 0 != f.perms & ? and "
      "0 = f.state & ? and exists (select 1 from versions v where v.fileId = f.id) and d.deleted is not null order "
      "by f.name collate nocase";
  return statement;
}

int64_t forEachTrashFile(int64_t boxId, const std::function<void(const TrashRow&)>& each) {
  const int64_t rc =
      sqlQuery(boxTrashStatement(), {EVENT_DELETED, boxId, FILE_PERM_DELETED, FILE_SERVER_DELETE_REQUEST}, 0, 0);
  TrashRow r;
  while (rc == 0 && sqlNext()) {
    r.path = sqlTextView(0);
    r.size = sqlInt64(1);
    r.deleted = sqlInt64(2);
    r.fileId = sqlInt64(3);
    r.perms = sqlInt64(4);
    each(r);
  }
  (void)sqlFinish();
  return rc;
}
