#include "store/dbupdates.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>

#include "core/log.h"
#include "crypto/recode.h"
#include "store/boxuid.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/dberrors.h"

namespace fs = std::filesystem;

namespace {

// A version number as the settings row and the messages write it.
std::string versionText(float v) { return std::to_string(static_cast<int64_t>(v)); }

// Runs the statements in order, stopping at the first that fails.
bool execAll(std::initializer_list<const char*> statements) {
  for (const char* sql : statements)
    if (sqlExec(sql) != 0) return false;
  return true;
}

// Runs `body` inside a transaction: committed when it succeeds, rolled back
// (whatever the rollback gives) when it fails.
template <typename Body>
bool inTransaction(Body body) {
  if (sqlExec("BEGIN TRANSACTION") != 0) return false;
  if (!body()) {
    (void)sqlExec("ROLLBACK");
    return false;
  }
  return sqlExec("COMMIT") == 0;
}

// Blanks at both ends, as SQLite's trim() removes them.
std::string trimBlanks(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// The folder of the local object store.
std::string cacheFolder() { return fs::path(dbPath()).parent_path().string() + "/cache/"; }

// A stored uid is only used as a folder name when it is a plain name.
bool isPlainName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// A hex uid as stored, then in upper and lower case: older versions wrote
// the folder under the uid's spelling of their time.
std::vector<std::string> hexSpellings(const std::string& uid) {
  std::vector<std::string> out{uid};
  std::string up = uid, low = uid;
  for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (char& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const std::string& v : {up, low})
    if (v != out[0] && (out.size() < 2 || v != out[1])) out.push_back(v);
  return out;
}

bool isHexUid(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Moves the entries of `from` that `to` lacks into `to`. What is left (objects
// both folders hold) is set aside under a name of its own, so that the next
// start does not meet the folder again.
bool mergeCacheFolder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    fs::path target = to / entry.path().filename();
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    fs::rename(entry.path(), target, ec);
    if (ec) {
      VLOG(LL_CRIT, "Failed moving [" + entry.path().string() + "] to [" + target.string() + "]: " + ec.message());
      return false;
    }
  }
  if (ec) return false;
  if (fs::is_empty(from, ec) && !ec) {
    fs::remove(from, ec);
    return !ec;
  }
  for (int n = 1; n < 1000; ++n) {
    fs::path aside = from.string() + ".old" + (n > 1 ? std::to_string(n) : "");
    if (fs::exists(fs::symlink_status(aside, ec))) continue;
    fs::rename(from, aside, ec);
    if (ec) break;
    VLOG(LL_WARN, "kept [" + from.string() + "] as [" + aside.string() + "]: both folders held the same objects");
    return true;
  }
  VLOG(LL_CRIT, "Failed to set aside [" + from.string() + "]");
  return false;
}

}  // namespace

// ---- look-ups -------------------------------------------------------------------

int64_t hasTable(const std::string& table) {
  if (sqlQuery("select name from sqlite_master where type='table' and name=?", {table}) != 0) return 0;
  (void)sqlFinish();
  return 1;
}

int64_t hasIndex(const std::string& table, const std::string& index) {
  if (sqlQuery("select name from sqlite_master where type='index' and tbl_name = ? and name=?", {table, index}) != 0)
    return 0;
  (void)sqlFinish();
  return 1;
}

int64_t hasColumn(const std::string& table, const std::string& column) {
  // A table name cannot be bound in a pragma; only the program's own names come here.
  if (sqlQuery("pragma table_info(" + table + ")") != 0) return 0;
  int64_t found = 0;
  do {
    if (sqlText(1) == column) {
      found = 1;
      break;
    }
  } while (sqlNext());
  (void)sqlFinish();
  return found;
}

int64_t getDbVersion() {
  if (hasTable("settings") == 0) return 0;
  if (sqlQuery("select value from settings where section = 'db' and key = 'version'") != 0) return 0;
  std::string value = sqlText(0);
  (void)sqlFinish();
  return static_cast<int64_t>(std::strtod(value.c_str(), nullptr));
}

// ---- the steps ------------------------------------------------------------------

float u1() {
  VLOG(LL_VERB, "insure settings table");
  if (hasTable("settings") == 1) return 1.0f;
  bool ok = execAll({
      "create table settings (section text Not null, key text Not null, value text Default '', constraint "
      "`uniqueSectionKey` unique(section, key) on conflict fail)",
      "insert into settings (section, key, value) values ('db', 'version', '0')",
  });
  return ok ? 1.0f : 0.0f;
}

// Version 2 changed nothing that is still in the schema.
float u2() { return 2.0f; }

// Member addresses are compared exactly, so stray blanks made one person two
// members. Where trimming would make two rows of one box equal, the rows are
// merged first: the references move to the row that is kept and the other
// goes, so the unique (boxId, email) constraint cannot stop the step.
float u3() {
  VLOG(LL_VERB, "trim emails");
  struct Row {
    int64_t id;
    std::string email;
  };
  std::map<std::pair<int64_t, std::string>, std::vector<Row>> groups;
  int64_t ret = sqlQuery("select id, boxId, email from users order by id", {}, 0);
  if (ret != 0) return 0.0f;
  while (sqlNext()) groups[{sqlInt64(1), trimBlanks(sqlText(2))}].push_back({sqlInt64(0), sqlText(2)});
  (void)sqlFinish();

  bool ok = inTransaction([&] {
    for (auto& [key, rows] : groups) {
      if (rows.size() < 2) continue;
      // Keep the row already written without blanks, else the oldest.
      size_t keep = 0;
      for (size_t k = 0; k < rows.size(); ++k)
        if (rows[k].email == key.second) {
          keep = k;
          break;
        }
      for (size_t k = 0; k < rows.size(); ++k) {
        if (k == keep) continue;
        SqlArgs ids{rows[keep].id, rows[k].id};
        if (sqlExec("update versions set userId = ? where userId = ?", ids) != 0) return false;
        if (sqlExec("update events set userId = ? where userId = ?", ids) != 0) return false;
        if (sqlExec("update events set subjectId = ? where subjectId = ? and type & " +
                        std::to_string(EVENT_MASK_MEMBER) + " != 0",
                    ids) != 0)
          return false;
        if (sqlExec("delete from users where id = ?", {rows[k].id}) != 0) return false;
      }
    }
    return sqlExec("update users set email = trim(email)") == 0;
  });
  return ok ? 3.0f : 0.0f;
}

float u4() {
  VLOG(LL_VERB, "add user state column");
  if (hasColumn("users", "state") == 1) return 4.0f;
  return execAll({"alter table users add column state integer default 0"}) ? 4.0f : 0.0f;
}

float u5() {
  VLOG(LL_VERB, "remove pushQueue table");
  if (hasTable("pushQueue") == 0) return 5.0f;
  return execAll({"drop table pushQueue"}) ? 5.0f : 0.0f;
}

float u6() {
  VLOG(LL_VERB, "add files folderActivity column");
  if (hasColumn("files", "folderActivity") == 1) return 6.0f;
  return execAll({"alter table files add column folderActivity integer null"}) ? 6.0f : 0.0f;
}

float u7() {
  VLOG(LL_VERB, "add files nameBoxId index");
  if (hasIndex("files", "nameBoxId") == 1) return 7.0f;
  return execAll({"create index `nameBoxId` on files (name, boxId)"}) ? 7.0f : 0.0f;
}

// The versions table's old unique constraint becomes the named unique index
// on (objectName, fileId); every row keeps its id and values.
float u8() {
  VLOG(LL_VERB, "reverse version fileId objectName constraint");
  if (hasIndex("versions", "sqlite_autoindex_versions_1") == 0) return 8.0f;
  bool ok = execAll({
      "BEGIN TRANSACTION",
      "alter table versions rename to tmp",
      "create table versions(id integer primary key not null, microTime integer null, fileId integer not null, "
      "nodeId integer default 0, serverId integer default 0, size integer not null, modDate integer not null, "
      "chkSum text not null, userId integer not null, parent text default '', objectName text default '', cipher "
      "text default '', state integer default 0)",
      "create unique index `uniqueObjectNameFileId` on versions (objectName, fileId)",
      "insert into versions(id, microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, parent, "
      "objectName, cipher, state) select id, microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, "
      "parent, objectName, cipher, state from tmp",
      "drop table tmp",
  });
  if (!ok) {
    (void)sqlExec("ROLLBACK");
    return 0.0f;
  }
  return sqlExec("COMMIT") == 0 ? 8.0f : 0.0f;
}

float u9() {
  VLOG(LL_VERB, "add files iobjectName index");
  if (hasIndex("files", "iobjectName") == 1) return 9.0f;
  return execAll({"create index `iobjectName` on files (objectName)"}) ? 9.0f : 0.0f;
}

float u10() {
  VLOG(LL_VERB, "add files iServerId index");
  if (hasIndex("files", "iServerId") == 1) return 10.0f;
  return execAll({"create index `iServerId` on files (serverId)"}) ? 10.0f : 0.0f;
}

float u11() {
  VLOG(LL_VERB, "add versions iFileId index");
  if (hasIndex("versions", "iFileId") == 1) return 11.0f;
  return execAll({"create index `iFileId` on versions (fileId)"}) ? 11.0f : 0.0f;
}

float u12() {
  VLOG(LL_VERB, "add boxes.invTemplate column");
  if (hasColumn("boxes", "invTemplate") == 1) return 12.0f;
  return execAll({"alter table boxes add column invTemplate text Not null Default ''"}) ? 12.0f : 0.0f;
}

// Box uids change from the hex form of their digest to z-base-32, and the
// boxes' folders in the object store follow. A stored hex uid is converted as
// it stands: hashing the provider URL again could give another digest when
// the URL's trailing "/" differs from the one the uid was made with.
float u13() {
  VLOG(LL_VERB, "convert uids from hex to zb32");
  struct Conversion {
    std::string oldUid;
    std::string newUid;
    bool updateRow;
  };
  struct Box {
    std::string uid;
    std::string providerUrl;
    int64_t serverId;
  };
  std::vector<Box> boxes;
  if (sqlQuery("select uid, providerUrl, serverId from boxes where serverId > 0", {}, 0) == 0) {
    while (sqlNext()) boxes.push_back({sqlText(0), sqlText(1), sqlInt64(2)});
    (void)sqlFinish();
  }

  std::vector<Conversion> conversions;
  const std::string cache = cacheFolder();
  for (const Box& b : boxes) {
    Conversion c;
    int64_t error = 0;
    if (b.uid.size() == 32) {
      // Already converted; a folder may still carry the hex name of the same digest.
      c = {ccRecodeString(b.uid, BOX_UID_ZBASE32, BOX_UID_HEX, &error), b.uid, false};
    } else if (isHexUid(b.uid)) {
      c = {b.uid, hexToZBase32(b.uid, &error), true};
    } else {
      // No digest to convert (an empty or damaged uid): make it from the row.
      c = {b.uid, makeBoxUid(b.serverId, b.providerUrl, BOX_UID_ZBASE32), true};
    }
    if (c.newUid.empty()) {
      VLOG(LL_CRIT, "Failed to compute the uid of box " + std::to_string(b.serverId) + ". Update aborted.");
      return 0.0f;
    }
    conversions.push_back(c);

    if (!isPlainName(c.oldUid)) continue;
    fs::path to = cache + c.newUid;
    std::error_code ec;
    fs::path from;
    for (const std::string& name : hexSpellings(c.oldUid))
      if (fs::is_directory(fs::symlink_status(cache + name, ec))) {
        from = cache + name;
        break;
      }
    if (from.empty()) continue;
    VLOG(LL_VERB, "renaming [" + from.string() + "] to [" + to.string() + "]");
    if (fs::exists(fs::symlink_status(to, ec))) {
      // An earlier run got this far and stopped: bring the two together
      // instead of failing at every start.
      if (fs::is_directory(fs::symlink_status(to, ec)) && mergeCacheFolder(from, to)) continue;
    } else {
      fs::rename(from, to, ec);
      if (!ec) continue;
    }
    VLOG(LL_CRIT, "Failed renaming [" + from.string() + "] to [" + to.string() + "]. Update aborted.");
    return 0.0f;
  }

  for (const Conversion& c : conversions) {
    if (!c.updateRow) continue;
    if (sqlExec("update boxes set uid = ? where uid = ?", {c.newUid, c.oldUid}) != 0) {
      VLOG(LL_CRIT, "Failed updating boxes table from [" + c.oldUid + "] to [" + c.newUid + "]");
      return 0.0f;
    }
  }
  return 13.0f;
}

// The pull keeps the path each row's record named (the row's own path here
// may have been moved since by renames that came late): a table of its own
// that leaves with the row. The paths of rows already there are filled in by
// the pull's first start (pullmigrate.cpp), which needs the box's history.
float u14() {
  VLOG(LL_VERB, "add recordPaths table");
  return execAll({"create table if not exists recordPaths (fileId integer primary key not null, name text not null)",
                  "create trigger if not exists `recordPathGoes` after delete on files begin delete from recordPaths "
                  "where fileId = old.id; end"})
             ? 14.0f
             : 0.0f;
}

// ---- the runner -------------------------------------------------------------------

const std::vector<UpdateStep>& updateSteps() {
  static const std::vector<UpdateStep> steps = {u1, u2, u3, u4, u5, u6, u7, u8, u9, u10, u11, u12, u13, u14};
  return steps;
}

int64_t doDbUpdates() {
  int64_t v = getDbVersion();
  float previous = 0.0f;
  const auto& steps = updateSteps();
  for (int64_t k = v < 0 ? 0 : v; k < static_cast<int64_t>(steps.size()); ++k) {
    float r = steps[static_cast<size_t>(k)]();
    std::string failure;
    if (r == 0.0f)
      failure = dbErrorText(185, "NUM", std::to_string(k + 1));
    else if (!(r > previous))
      failure = "update versions must increase and " + versionText(r) + " is not > " + versionText(previous);
    if (!failure.empty()) {
      VLOG(LL_CRIT, failure);
      showDbError(failure);
      return DB_UPDATE_FAILED;
    }
    VLOG(LL_VERB, "Running func " + std::to_string(k + 1) + " returned version " + versionText(r));
    (void)sqlExec("update settings set value=" + versionText(r) + " where section='db' and key='version'");
    previous = r;
  }
  return 0;
}
