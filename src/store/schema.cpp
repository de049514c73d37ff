#include "store/schema.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "core/log.h"
#include "core/resources.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "store/dberrors.h"

namespace {

// Trims runs of one character from both ends.
std::string trimChar(std::string s, char c) {
  size_t b = s.find_first_not_of(c);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(c);
  return s.substr(b, e - b + 1);
}

struct StaticRole {
  int64_t id;
  int64_t microTime;
  int64_t nameId;
  int64_t perms;
};
constexpr StaticRole staticRoles[] = {
    {ROLE_ADMINISTRATOR, 1417616297100000, ROLE_NAME_ADMINISTRATOR, PERMS_ADMINISTRATOR},
    {ROLE_READ_WRITE_PUBLISH, 1417616297200000, ROLE_NAME_READ_WRITE_PUBLISH, PERMS_READ_WRITE_PUBLISH},
    {ROLE_READ, 1417616297300000, ROLE_NAME_READ, PERMS_READ},
    {ROLE_READ_WRITE, 1417616297400000, ROLE_NAME_READ_WRITE, PERMS_READ_WRITE},
    {ROLE_OWNER, 1417616297500000, ROLE_NAME_OWNER, PERMS_OWNER},
};

int64_t failCreate(const std::string& path) {
  std::string text = dbErrorText(12, "FILE", path);
  VLOG(LL_CRIT, text);
  showDbError(text);
  return DB_CANNOT_CREATE;
}

}  // namespace

namespace {
std::optional<std::string>& schemaOverride() {
  static std::optional<std::string> text;
  return text;
}
}  // namespace

void setSchemaTextForTest(std::optional<std::string> text) { schemaOverride() = std::move(text); }

std::vector<std::string> schemaStatements() {
  std::vector<std::string> out;
  std::string all;
  if (schemaOverride()) {
    all = *schemaOverride();
  } else {
    auto text = findResource("schema/vantoro.sql");
    if (!text) return out;
    all = std::string(*text);
  }
  size_t start = 0;
  while (start <= all.size()) {
    size_t semi = all.find(';', start);
    // A trigger's body holds statements of its own: a piece ends at the ";"
    // that completes a statement.
    while (semi != std::string::npos && sqlite3_complete(all.substr(start, semi + 1 - start).c_str()) == 0)
      semi = all.find(';', semi + 1);
    std::string piece = all.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    piece = trimChar(trimChar(trimChar(piece, '\n'), '\r'), ' ');
    if (!piece.empty()) out.push_back(piece);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

std::vector<std::string> defaultRoleStatements() {
  std::vector<std::string> out;
  for (const StaticRole& r : staticRoles)
    out.push_back("insert into roles (id, microtime, boxLangId, perms) values (" + std::to_string(r.id) + ", " +
                  std::to_string(r.microTime) + ", " + std::to_string(r.nameId) + "," + std::to_string(r.perms) +
                  ")");
  return out;
}

int64_t initDb(sqlite3*& handle) {
  const std::string path = dbPath();
  // mkstemp makes the file 0600: the database holds box keys and access codes,
  // and SQLite gives its -wal and -shm files the database file's mode.
  std::string templ = path + ".new-XXXXXX";
  int fd = mkstemp(templ.data());
  if (fd < 0) return failCreate(path);
  close(fd);
  const std::string tmp = templ;

  sqlite3* db = nullptr;
  if (dbOpenConnection(db, tmp) != 0) {
    VLOG(LL_CRIT, "Failed to open db " + path);
    showDbError(dbErrorText(13));
    unlink(tmp.c_str());
    return DB_CANNOT_OPEN;
  }
  dbApplyPragmas(db);

  // A statement that fails is reported by the layer; the database would then
  // lack a table or a role, so nothing of it is kept.
  bool ok = sqlExecOn(db, "BEGIN TRANSACTION") == 0;
  std::vector<std::string> statements = schemaStatements();
  for (std::string& role : defaultRoleStatements()) statements.push_back(std::move(role));
  for (const std::string& piece : statements) {
    if (!ok) break;
    ok = sqlExecOn(db, piece) == 0;
  }
  ok = ok && sqlExecOn(db, "COMMIT") == 0;
  if (!ok) (void)sqlExecOn(db, "ROLLBACK");
  (void)closeDb(db);

  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((tmp + suffix).c_str());
    return failCreate(path);
  }
  return openDb(handle, path);
}
