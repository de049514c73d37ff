// Connections, statements, the lock retry, timing lines and database creation against real SQLite files.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/clock.h"
#include "store/dbconst.h"
#include "store/dbtestutil.h"
#include "store/dbupdates.h"
#include "store/schema.h"

namespace fs = std::filesystem;

namespace {

using Raw = vt::DbHome::Raw;

// Tests the store through three layers. The sql calls work on the current thread's connection in
// threadBlock().db, the db calls take a handle, and openMain() opens the thread's connection under
// the name that allows updates. Raw is a second, independent connection to the same file: it
// checks what was really written and plays the other process in the lock tests.
class Db : public vt::DbHome {};

int modeOf(const std::string& path) {
  struct stat st {};
  // A missing file gives -1, which equals no mode, so the comparison fails. The mask drops the
  // file type: 0100600 becomes 0600.
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// ---- creation ------------------------------------------------------------------

struct ColumnSpec {
  const char* table;
  const char* columns;  // name:type:notnull:default, ";"-separated, in order
};

// The tables as pragma table_info reports them.
const ColumnSpec expectedTables[] = {
    {"boxes",
     "id:integer:1:NULL;microTime:integer:0:NULL;providerUrl:text:1:NULL;serverId:integer:0:0;uid:text:0:'';"
     "name:text:1:NULL;description:text:0:'';objectName:text:0:'';boxKey:text:1:NULL;email:text:1:NULL;"
     "accessCode:text:1:NULL;state:integer:0:0;invTemplate:text:1:''"},
    {"roles",
     "id:integer:0:NULL;microTime:integer:0:NULL;boxLangId:integer:1:NULL;nodeId:integer:0:NULL;"
     "serverId:integer:0:NULL;perms:integer:1:NULL;name:text:0:NULL"},
    {"users",
     "id:integer:1:NULL;microTime:integer:0:NULL;boxId:integer:1:NULL;nodeId:integer:0:0;serverId:integer:0:0;"
     "roleId:integer:1:NULL;email:text:1:NULL;name:text:0:'';notes:text:0:'';state:integer:0:0"},
    {"files",
     "id:integer:1:NULL;microTime:integer:0:NULL;boxId:integer:1:NULL;nodeId:integer:0:0;serverId:integer:0:0;"
     "name:text:1:NULL;perms:integer:1:NULL;objectName:text:0:'';state:integer:0:0;lastActivity:integer:0:NULL;"
     "folderActivity:integer:0:NULL"},
    {"versions",
     "id:integer:1:NULL;microTime:integer:0:NULL;fileId:integer:1:NULL;nodeId:integer:0:0;serverId:integer:0:0;"
     "size:integer:1:NULL;modDate:integer:1:NULL;chkSum:text:1:NULL;userId:integer:1:NULL;parent:text:0:'';"
     "objectName:text:0:'';cipher:text:0:'';state:integer:0:0"},
    {"events",
     "id:integer:1:NULL;microTime:integer:0:NULL;boxId:integer:1:NULL;nodeId:integer:0:0;serverId:integer:0:0;"
     "type:integer:1:NULL;userId:integer:1:NULL;subjectId:integer:1:NULL;detail1:text:0:'';detail2:text:0:'';"
     "state:integer:0:0"},
    {"recordPaths", "fileId:integer:1:NULL;name:text:1:NULL"},
    {"settings", "section:text:1:NULL;key:text:1:NULL;value:text:0:''"},
};

std::string describeColumns(const Raw& raw, const std::string& table) {
  std::string out;
  // The type is lowered so that the spelling in the schema does not matter. "notnull" needs its
  // quotes because SQLite knows it as a keyword.
  for (const std::string& row : raw.rows("select name, lower(type), \"notnull\", dflt_value from pragma_table_info('" +
                                         table + "')")) {
    std::string r = row;
    for (char& c : r)
      if (c == '|') c = ':';
    out += (out.empty() ? "" : ";") + r;
  }
  return out;
}

TEST_F(Db, FreshDataFolderOnMainCreatesTheSchemaAtVersion14) {
  ASSERT_FALSE(fs::exists(dbFile()));
  openMain();
  ASSERT_NE(threadBlock().db, nullptr);
  EXPECT_EQ(getDbVersion(), 14);

  Raw raw(dbFile());
  for (const ColumnSpec& t : expectedTables) EXPECT_EQ(describeColumns(raw, t.table), t.columns) << t.table;
  // The loop above finds a missing or changed table; this list also finds one too many. SQLite's
  // own tables are left out.
  EXPECT_EQ(raw.rows("select name from sqlite_master where type='table' and name not like 'sqlite%' order by name"),
            (std::vector<std::string>{"boxes", "events", "files", "recordPaths", "roles", "settings", "users",
                                      "versions"}));
  // The indexes SQLite makes by itself for unique constraints have no sql text and are left out.
  // The order is by bytes, so iobjectName comes after iVersionsNode: small letters sort behind
  // capitals.
  EXPECT_EQ(raw.rows("select tbl_name || '.' || name from sqlite_master where type='index' and sql is not null "
                     "order by name"),
            (std::vector<std::string>{"events.iEventsNoClientMakes", "events.iEventsNode", "events.iEventsOrder",
                                      "events.iEventsRenameFrom",
                                      "events.iEventsRenameTo", "events.iEventsRenames", "events.iEventsServerId",
                                      "versions.iFileId", "files.iFilesNode", "files.iLiveFolders",
                                      "versions.iPublishRequests", "files.iServerId", "files.iUnpublishRequests",
                                      "versions.iVersionOrder", "versions.iVersionsNode", "files.iobjectName",
                                      "files.nameBoxId", "versions.uniqueObjectNameFileId"}));
  EXPECT_EQ(raw.one("select sql from sqlite_master where name='uniqueObjectNameFileId'"),
            "CREATE UNIQUE INDEX `uniqueObjectNameFileId` on versions (objectName, fileId)");
  // The built-in roles carry a text number in boxLangId and no name of their own.
  EXPECT_EQ(raw.rows("select id, microTime, boxLangId, nodeId, serverId, perms, name from roles order by id"),
            (std::vector<std::string>{"1|1417616297100000|56|NULL|NULL|65535|NULL",
                                      "2|1417616297200000|57|NULL|NULL|19|NULL",
                                      "3|1417616297300000|58|NULL|NULL|1|NULL",
                                      "4|1417616297400000|81|NULL|NULL|3|NULL",
                                      "5|1417616297500000|82|NULL|NULL|16777215|NULL"}));
  EXPECT_EQ(raw.rows("select * from settings"), (std::vector<std::string>{"db|version|14"}));
  EXPECT_EQ(raw.one("pragma journal_mode"), "wal");

  // A row's record path leaves with its row.
  raw.exec("insert into files (id, boxId, name, perms) values (7, 1, 'a', 0), (8, 1, 'b', 0)");
  raw.exec("insert into recordPaths (fileId, name) values (7, 'x'), (8, 'y')");
  // Only the file row is deleted here. The schema's trigger has to take the path "x" along and
  // leave "y".
  raw.exec("delete from files where id = 7");
  EXPECT_EQ(raw.rows("select fileId, name from recordPaths"), (std::vector<std::string>{"8|y"}));
  raw.exec("delete from files");

  // The next custom role gets 101; the unique constraints hold.
  raw.exec("insert into roles (boxLangId, perms) values (7, 1)");
  // The five roles end at id 5, yet the next is 101 and not 6. The schema inserts a role 100 and
  // deletes it again, which moves the automatic numbering on.
  EXPECT_EQ(raw.one("select max(id) from roles"), "101");
  raw.exec("insert into boxes (providerUrl, name, boxKey, email, accessCode) values ('u', 'Box', 'k', 'e', 'a')");
  raw.exec("insert into users (boxId, roleId, email) values (1, 5, 'a@b.c')");
  raw.exec("insert into versions (fileId, size, modDate, chkSum, userId, objectName) values (1, 1, 1, 'c', 1, 'o')");
  // The rows repeat the unique values and differ elsewhere: the user has another role but the same
  // box and address, the version another size but the same object name and file. So it is the
  // constraint on those columns that must refuse them.
  for (const char* dup : {
           "insert into boxes (providerUrl, name, boxKey, email, accessCode) values ('v', 'Box', 'k', 'e', 'a')",
           "insert into users (boxId, roleId, email) values (1, 3, 'a@b.c')",
           "insert into settings (section, key, value) values ('db', 'version', '1')",
           "insert into versions (fileId, size, modDate, chkSum, userId, objectName) values (1, 2, 2, 'd', 1, 'o')",
       }) {
    EXPECT_NE(sqlite3_exec(raw.db, dup, nullptr, nullptr, nullptr), SQLITE_OK) << dup;
    EXPECT_NE(std::string(sqlite3_errmsg(raw.db)).find("UNIQUE constraint failed"), std::string::npos) << dup;
  }

  // The file holds box keys: only the owner may read it, and SQLite gives its
  // journal files the same mode.
  EXPECT_EQ(modeOf(dbFile()), 0600);
  EXPECT_EQ(modeOf(dbFile() + "-wal"), 0600);
  EXPECT_EQ(modeOf(dbFile() + "-shm"), 0600);
  // Nothing of the creation is left beside it.
  std::vector<std::string> names;
  // A directory is listed in no fixed order, hence the sort. The two extra files belong to the
  // write-ahead log and exist while connections are open.
  for (const auto& e : fs::directory_iterator(dataDir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"vantoro.sqlite", "vantoro.sqlite-shm", "vantoro.sqlite-wal"}));
  EXPECT_EQ(logLines("Checking for updates on db " + dbFile()).size(), 1u);
  // A new database starts at version 14 from the schema alone, so no update step may run on it.
  EXPECT_TRUE(logLines("Running func").empty());
}

TEST_F(Db, SchemaTextSplitsIntoTrimmedStatements) {
  std::vector<std::string> st = schemaStatements();
  ASSERT_EQ(st.size(), 17u);
  for (const std::string& s : st) {
    EXPECT_FALSE(s.empty());
    EXPECT_NE(s.front(), '\n');
    EXPECT_NE(s.back(), ' ');
  }
  // Role 100 is inserted by one statement and removed by the next. This pair makes custom roles
  // start at 101, so the order of the two matters.
  EXPECT_TRUE(st[2].ends_with("\ninsert into roles (id, boxLangId, perms) values (100, 0, 0)")) << st[2];
  EXPECT_TRUE(st[3].ends_with("delete from roles where id = 100")) << st[3];
  // A comment in the schema stays attached to the statement after it. The version written here is
  // the one getDbVersion() gives for a new database.
  EXPECT_EQ(st.back(), "-- Must match the version that the last schema update step reaches.\n"
                       "insert into settings (section, key, value) values ('db', 'version', '14')");
  // The trigger's body is not cut at its own ";".
  EXPECT_TRUE(st[st.size() - 3].ends_with("where fileId = old.id; end")) << st[st.size() - 3];
  EXPECT_EQ(defaultRoleStatements()[0],
            "insert into roles (id, microtime, boxLangId, perms) values (1, 1417616297100000, 56,65535)");
}

TEST_F(Db, NewConnectionsMatchPathsCaseSensitively) {
  openMain();
  Raw raw(dbFile());
  sqlite3* other = nullptr;
  // SQLite's LIKE ignores the case of ASCII letters unless a connection is told otherwise, and the
  // setting belongs to the connection. So a second thread's new connection is asked as well as the
  // main one; 0 means no match.
  onThread("tPull", [&] {
    ASSERT_EQ(openDb(threadBlock().db, ""), 0);
    // The handle is kept only to ask after the thread's end whether it is still open.
    other = threadBlock().db;
    EXPECT_EQ(sqlQuery("select 'a' like 'A'"), 0);
    EXPECT_EQ(sqlInt(0), 0);
    (void)sqlFinish();
  });
  EXPECT_EQ(sqlQuery("select 'a' like 'A'"), 0);
  EXPECT_EQ(sqlInt(0), 0);
  (void)sqlFinish();
  // The thread's connection was closed when the thread ended.
  EXPECT_FALSE(dbIsOpen(other));
}

TEST_F(Db, ZeroByteFileIsCreatedAnew) {
  // SQLite takes an empty file for a valid database without tables. Merely opening it would
  // succeed and leave the program without its schema, so the version and the five roles are
  // checked.
  vt::writeFile(dbFile(), "");
  openMain();
  EXPECT_EQ(getDbVersion(), 14);
  Raw raw(dbFile());
  EXPECT_EQ(raw.one("select count(*) from roles"), "5");
}

TEST_F(Db, FailedCreationLeavesNoFile) {
  // The folder does not exist, so the file cannot be made. openDb must not create the folder
  // either, and the handle stays null.
  setDbPath(homePath("missing-folder/vantoro.sqlite"));
  sqlite3* h = nullptr;
  EXPECT_EQ(openDb(h, ""), DB_CANNOT_CREATE);
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(fs::exists(homePath("missing-folder")));
}

// The disk fills up while the new database is written (a file-size limit in a
// child process stands in for a full disk): nothing half-made is left behind
// for the next start to open.
TEST_F(Db, CreationThatRunsOutOfSpaceLeavesNoFile) {
  // The limit holds for the rest of a process's life, so it is set in a child. The parent learns
  // the result from the exit code: 0 for the expected failure, 1 for anything else and 77 when the
  // limit could not be set.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    (void)setLogLevel(0);
    // By default this signal kills the process when a write passes the limit. Ignored, it lets the
    // write fail with an error, as a full disk would.
    signal(SIGXFSZ, SIG_IGN);
    // The limit of 8192 bytes applies to each file and is less than the schema needs, so creation
    // starts and then breaks off.
    struct rlimit lim {8192, 8192};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(77);
    sqlite3* h = nullptr;
    int64_t rc = openDb(h, "");
    // The child leaves by _exit, so it does not run the exit handlers and flush the buffers it
    // shares with the parent.
    _exit(rc == DB_CANNOT_CREATE && h == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 77) << "cannot limit the file size here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dataDir())) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
  // The next start creates it whole.
  openMain();
  EXPECT_EQ(getDbVersion(), 14);
}

// A schema statement that fails would leave a database without that table:
// nothing is kept, and the next start builds it whole.
TEST_F(Db, AFailingSchemaStatementLeavesNoFile) {
  // The first statement is valid and the second is not, so the failure comes when one table
  // already exists.
  setSchemaTextForTest(std::string("create table a (x integer);\ncreate tabel broken (y);\n"));
  sqlite3* h = nullptr;
  EXPECT_EQ(openDb(h, ""), DB_CANNOT_CREATE);
  // The real schema must be back before openMain() below, which would otherwise fail in the same
  // way.
  setSchemaTextForTest(std::nullopt);
  EXPECT_EQ(h, nullptr);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dataDir())) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
  openMain();
  EXPECT_EQ(getDbVersion(), 14);
}

TEST_F(Db, OpenOnAnOpenHandleKeepsIt) {
  openMain();
  sqlite3* before = threadBlock().db;
  clearLog();
  EXPECT_EQ(openDb(threadBlock().db, ""), 0);
  EXPECT_EQ(threadBlock().db, before);
  EXPECT_TRUE(logLines("PRAGMA").empty());
}

TEST_F(Db, ExistingFileThatIsNoDatabaseCannotBeOpened) {
  // The content has no SQLite header. Unlike an empty file, it might be somebody's data, so it
  // must be refused and left byte for byte as it was.
  vt::writeFile(dbFile(), std::string(4096, 'x'));
  sqlite3* h = nullptr;
  EXPECT_EQ(openDb(h, ""), DB_CANNOT_OPEN);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(logLines("Failed to open db " + dbFile()).size(), 1u);
  EXPECT_EQ(vt::readFile(dbFile()), std::string(4096, 'x'));
}

TEST_F(Db, UpdatesRunOnlyOnTheThreadNamedMain) {
  openMain();
  // Only the version number is set back, while the tables stay as they are. The connection is then
  // closed, because openDb on an open handle returns at once and would run no update.
  ASSERT_EQ(sqlExec("update settings set value = '12' where section = 'db'"), 0);
  (void)closeDb(threadBlock().db);
  onThread("tPush", [&] {
    ASSERT_EQ(openDb(threadBlock().db, ""), 0);
    EXPECT_EQ(getDbVersion(), 12);
  });
  EXPECT_TRUE(logLines("Running func").empty());
  openMain();
  EXPECT_EQ(getDbVersion(), 14);
  // From 12 the steps go one version at a time, so step 13 reports version 13 before the database
  // reaches 14.
  EXPECT_EQ(logLines("Running func 13 returned version 13").size(), 1u);
}

// ---- statements ----------------------------------------------------------------

TEST_F(Db, NoConnectionGives77) {
  EXPECT_EQ(dbexecute(nullptr, "select 1", 0), DB_NOT_OPEN);
  EXPECT_EQ(dbquery(nullptr, "select 1", 1, 0), DB_NOT_OPEN);
  EXPECT_EQ(logLines("Database access is not initialized!").size(), 2u);
}

TEST_F(Db, QueryRowsAndEmptyResults) {
  openMain();
  sqlite3* db = threadBlock().db;
  ASSERT_EQ(sqlExec("create table t (a integer, b text)"), 0);
  // Four values fill two rows. The second row has a number above 32 bits and a null, which a null
  // pointer stands for.
  ASSERT_EQ(sqlExec("insert into t values (?, ?), (?, ?)", {1, "one", int64_t(1) << 40, nullptr}), 0);
  EXPECT_EQ(dbChanges(db), 2);

  // With the third argument 1 the call already steps to the first row, so its columns can be read
  // at once and dbNextRow goes to the second. No row is then DB_NO_ROW.
  EXPECT_EQ(dbquery(db, "select a, b from t order by a", 1, 0), 0);
  EXPECT_EQ(dbColumnInt(db, 0), 1);
  EXPECT_EQ(dbColumnText(db, 1), "one");
  ASSERT_TRUE(dbNextRow(db));
  EXPECT_EQ(dbColumnInt64(db, 0), int64_t(1) << 40);
  EXPECT_EQ(dbColumnInt(db, 0), 0);  // the low 32 bits
  EXPECT_TRUE(dbColumnIsNull(db, 1));
  EXPECT_FALSE(dbNextRow(db));
  EXPECT_EQ(dbFinish(db), 0);

  EXPECT_EQ(dbquery(db, "select a from t where a = 5", 1, 0), DB_NO_ROW);
  EXPECT_FALSE(dbNextRow(db));  // finished
  EXPECT_EQ(logLines("Query [select a from t where a = 5] did not return any records").size(), 1u);
  // With 0 the call does not step, so an empty result is no error and the caller's first dbNextRow
  // fetches the first row. Loops of the form "while (sqlNext())" need this form, or they would
  // miss that row.
  EXPECT_EQ(dbquery(db, "select a from t where a = 5", 0, 0), 0);
  EXPECT_FALSE(dbNextRow(db));
  (void)dbFinish(db);

  // A value bound as a parameter is data, whatever it holds.
  ASSERT_EQ(sqlExec("insert into t values (3, ?)", {"x'); drop table t; --"}), 0);
  EXPECT_EQ(sqlQuery("select b from t where a = 3"), 0);
  EXPECT_EQ(sqlText(0), "x'); drop table t; --");
  (void)sqlFinish();
  // Two statements in one call are refused and neither runs.
  EXPECT_EQ(sqlExec("insert into t values (4, 'a'); drop table t", {}, 1), DB_ERROR);
  EXPECT_EQ(sqlQuery("select count(*) from t"), 0);
  // The rows are 1, 2 to the power of 40 and 3. The count shows that the table is still there and
  // that row 4 was not added.
  EXPECT_EQ(sqlInt(0), 3);
  (void)sqlFinish();
  // A wrong number of values is an error, not a silent null.
  EXPECT_EQ(sqlExec("insert into t values (?, ?)", {5}, 1), DB_ERROR);
}

TEST_F(Db, LastInsertIdIs64Bit) {
  openMain();
  ASSERT_EQ(sqlExec("create table t (id integer primary key, v text)"), 0);
  // The id does not fit in 32 bits: cut down, 5000000000 would come back as 705032704. The next id
  // is the largest one plus 1.
  ASSERT_EQ(sqlExec("insert into t (id, v) values (5000000000, 'a')"), 0);
  EXPECT_EQ(getLastInsertId(), 5000000000);
  ASSERT_EQ(sqlExec("insert into t (v) values ('b')"), 0);
  EXPECT_EQ(getLastInsertId(), 5000000001);
}

// A row of the escaping table: text, escape character, result.
struct EscapeCase {
  const char* text;
  const char* esc;
  const char* expected;
};

TEST(SqlEscape, QuotesAndLikePatterns) {
  const EscapeCase cases[] = {
      {"it's", "", "it''s"},
      {"50%_a\\b", "", "50%_a\\b"},
      {"it's", "\\", "it''s"},
      {"50%", "\\", "50\\%"},
      {"a_b", "\\", "a\\_b"},
      {"a\\b", "\\", "a\\\\b"},
      {"\\_%'", "\\", "\\\\\\_\\%''"},
      {"", "\\", ""},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(sqlEscape(c.text, c.esc), c.expected) << c.text << " / " << c.esc;
  // This form leaves the quote alone, so its result is meant to be bound as a value and not pasted
  // into SQL text.
  EXPECT_EQ(sqlLikeEscape("a\\b_c%d'e"), "a\\\\b\\_c\\%d'e");
}

// ---- selections by path --------------------------------------------------------

struct SelectionCase {
  // A path and the names its selection must return, in byte order: the path itself and what lies
  // below it.
  const char* path;
  std::vector<std::string> rows;
};

TEST_F(Db, PathSelectionsAreCaseSensitiveAndLiteral) {
  openMain();
  ASSERT_EQ(sqlExec("create table f (name text)"), 0);
  // The names are close misses of each other. "a/bc" begins with "a/b" but does not lie below it,
  // and a pattern with an unescaped "_" or "%" in "a_b" or "a%b" would also catch "ab" or "a/b".
  for (const char* n : {"a", "a/b", "a/bc", "a/b/c", "A/B", "a_b", "a%b", "ab", "a\\b", "a\\b/x"})
    ASSERT_EQ(sqlExec("insert into f values (?)", {n}), 0);

  const SelectionCase cases[] = {
      {"a", {"a", "a/b", "a/b/c", "a/bc"}},
      {"A", {"A/B"}},
      {"a/b", {"a/b", "a/b/c"}},
      {"A/B", {"A/B"}},
      {"a_b", {"a_b"}},
      {"a%b", {"a%b"}},
      {"a\\b", {"a\\b", "a\\b/x"}},
      {"x", {}},
      {"", {"A/B", "a", "a%b", "a/b", "a/b/c", "a/bc", "a\\b", "a\\b/x", "a_b", "ab"}},
  };
  for (const SelectionCase& c : cases) {
    // Path "A" finds "A/B" although there is no row "A", and the empty path selects every row.
    SqlCondition cond = sqlPathSelection(c.path);
    // Form 0 binds the values and form 1 has them written into the text. Both must select the same
    // rows, so a change to one has to be made to the other.
    for (int form = 0; form < 2; ++form) {
      std::vector<std::string> got;
      int64_t r = form == 0 ? sqlQuery("select name from f where " + cond.sql + " order by name", cond.args, 0)
                            : sqlQuery("select name from f where " + sqlPathSelectionText(c.path) + " order by name",
                                       {}, 0);
      ASSERT_EQ(r, 0);
      while (sqlNext()) got.push_back(sqlText(0));
      (void)sqlFinish();
      EXPECT_EQ(got, c.rows) << "path [" << c.path << "] form " << form;
    }
  }
}

// The index range stands for a case-sensitive prefix LIKE: it must select the
// same names, literal "%" and "_", names outside ASCII and 0xFF bytes
// included, and nothing past the prefix's last name.
TEST_F(Db, PrefixRangesSelectExactlyTheNamesWithThePrefix) {
  openMain();
  ASSERT_EQ(sqlExec("create table f (name text)"), 0);
  ASSERT_EQ(sqlExec("create index fName on f (name)"), 0);
  // Several names sit right at the ends of a range. For "a/" the first name past it is "a0", since
  // "0" follows "/" in ASCII, and "a." lies just before it. For the two bytes C3 A9 the name C3 AA
  // is the first one outside. A prefix of FF bytes has no next value to end at.
  const std::vector<std::string> names = {"a",   "a/",    "a/b",   "a/b/c", "a0",   "a.",         "A/b",
                                          "a_b/x", "a%b/x", "ab/x",  "b",     "a/\xff", "",           "\xff",
                                          "\xff\xff/z", "\xc3\xa9\xff/y", "\xc3\xaa", "\xc3\xa9/x"};
  for (const std::string& n : names) ASSERT_EQ(sqlExec("insert into f values (?)", {n}), 0);
  const std::vector<std::string> prefixes = {"a/", "A/", "a", "a_b/", "a%b/", "\xc3\xa9", "\xc3\xa9\xff",
                                             "\xff", "\xff\xff/", "", "z"};
  for (const std::string& prefix : prefixes) {
    // The expected names come from a plain byte comparison, independent of the range under test.
    // std::sort orders strings by unsigned bytes, as SQLite's default collation does, so both
    // lists can be compared directly.
    std::vector<std::string> want;
    for (const std::string& n : names)
      if (n.compare(0, prefix.size(), prefix) == 0) want.push_back(n);
    std::sort(want.begin(), want.end());
    SqlCondition range = sqlPrefixRange(prefix);
    std::vector<std::string> got;
    ASSERT_EQ(sqlQuery("select name from f where " + range.sql + " order by name", range.args, 0), 0);
    while (sqlNext()) got.push_back(sqlText(0));
    (void)sqlFinish();
    EXPECT_EQ(got, want) << "prefix [" << prefix << "]";
  }
}

// ---- timing --------------------------------------------------------------------

// Advances the fake clock by its argument while the statement runs.
void advanceClock(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The clock is the pointer given when the function was registered. SQLite calls the function
  // while it steps the statement, so the time passes between the two readings of the timer.
  auto* clock = static_cast<vt::FakeClock*>(sqlite3_user_data(ctx));
  clock->advanceMs(sqlite3_value_int64(argv[0]));
  sqlite3_result_int(ctx, 1);
}

TEST_F(Db, EveryStatementIsTimedAndLoggedWithItsCaller) {
  openMain();
  vt::FakeClock clock;
  ASSERT_EQ(sqlite3_create_function(threadBlock().db, "advance_ms", 1, SQLITE_UTF8, &clock, advanceClock, nullptr,
                                    nullptr),
            SQLITE_OK);
  clearLog();
  // The log names the source line of the call, and the line after the call works it out as
  // __LINE__ - 1. The two lines must stay together, here and in the next pair, or the expected
  // number is wrong.
  EXPECT_EQ(sqlQuery("select advance_ms(100)"), 0);
  int verbLine = __LINE__ - 1;
  (void)sqlFinish();
  EXPECT_EQ(sqlExec("select advance_ms(101)"), 0);
  int warnLine = __LINE__ - 1;
  // The function returns 1, so the condition is false and no row comes. The log shows this result
  // as 98.
  EXPECT_EQ(sqlQuery("select 1 where advance_ms(0) = 0"), DB_NO_ROW);

  // A duration of 100 ms is still logged as normal, while 101 ms is marked SLOW and raised to a
  // warning. The two statements stand on either side of that limit.
  auto fast = logLines("ms SQL select advance_ms(100)");
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_NE(fast[0].find(": VERB: TestBody(db_itest.cpp:" + std::to_string(verbLine) +
                         "): ret:0 100ms SQL select advance_ms(100)"),
            std::string::npos)
      << fast[0];
  auto slow = logLines("ms SQL select advance_ms(101)");
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_NE(slow[0].find(": WARN: TestBody(db_itest.cpp:" + std::to_string(warnLine) +
                         "): ret:0 SLOW 101ms SQL select advance_ms(101)"),
            std::string::npos)
      << slow[0];
  EXPECT_EQ(logLines("ret:98 0ms SQL select 1 where advance_ms(0) = 0").size(), 1u);
  // The thread's statement timer holds the duration afterwards.
  EXPECT_EQ(sqlExec("select advance_ms(7)"), 0);
  EXPECT_EQ(threadBlock().sqlStart, 7);
}

TEST_F(Db, BoundValuesAppearInTheLogLineWithSecretsMasked) {
  openMain();
  clearLog();
  const std::string key = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
  // Bound values are hidden because sqlSecret marks them. The name is not marked and appears in
  // the line with its quote doubled, as it would be written in SQL.
  ASSERT_EQ(sqlExec("insert into boxes (providerUrl, name, boxKey, email, accessCode) values (?, ?, ?, ?, ?)",
                    {"https://p.example/", "It's mine", sqlSecret(key, SqlSecret::BoxKey), "a@b.c",
                     sqlSecret("C0DE", SqlSecret::AccessCode)}),
            0);
  // Here the secrets stand in the SQL text itself, with nothing to mark them. They have to be
  // found by the column name, with or without spaces around the "=".
  ASSERT_EQ(sqlExec("update boxes set boxKey = '" + key + "', accessCode='C0DE' where name = 'It''s mine'"), 0);
  std::string all = log();
  EXPECT_EQ(all.find(key), std::string::npos) << all;
  EXPECT_EQ(all.find("C0DE"), std::string::npos) << all;
  EXPECT_EQ(logLines("values ('https://p.example/', 'It''s mine', '---BOXKEY---', 'a@b.c', '---ACCESSCODE---')")
                .size(),
            1u)
      << all;
  EXPECT_EQ(logLines("set boxKey = '---BOXKEY---', accessCode='---ACCESSCODE---' where name = 'It''s mine'").size(),
            1u)
      << all;
}

// ---- locks ---------------------------------------------------------------------

TEST_F(Db, LockedWriterWaitsUntilTheOtherWriterIsDone) {
  openMain();
  ASSERT_EQ(sqlExec("create table t (a integer)"), 0);
  // SQLite itself waits this long before it reports a lock. At 20 ms against the 400 ms of the
  // other writer it gives up early, so the retry above it has to do the waiting.
  setDbBusyTimeoutMs(20);
  (void)closeDb(threadBlock().db);
  openMain();  // with the short busy timeout

  Raw other(dbFile());
  // The write lock is taken at once and not at the first write, so the other connection holds it
  // before the test's own insert begins.
  other.exec("begin immediate");
  other.exec("insert into t values (1)");
  std::atomic<bool> released{false};
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Marked before the commit: the waiting writer may get the lock the
    // moment it is free, before this thread runs its next line.
    released = true;
    other.exec("commit");
  });
  clearLog();
  EXPECT_EQ(sqlExec("insert into t values (2)"), 0);
  // The insert can succeed only after the commit, and the flag is set before that. A false value
  // would mean the insert got past the lock.
  EXPECT_TRUE(released.load());
  holder.join();
  EXPECT_FALSE(logLines("Waiting for db lock iteration:1").empty());
  EXPECT_EQ(Raw(dbFile()).rows("select a from t order by a"), (std::vector<std::string>{"1", "2"}));
}

// A read still open on the thread's connection holds the state of the
// database as it was; once another connection commits, a write on this one
// can never go through by waiting. The writer must not wait for ever: outside
// a transaction the open read is finished and the write goes on; inside one
// the statement fails at once.
TEST_F(Db, AWriteBehindAnOldReadOfItsOwnConnectionNeverWaitsForEver) {
  openMain();
  ASSERT_EQ(sqlExec("create table t (a integer)"), 0);
  ASSERT_EQ(sqlExec("insert into t values (1)"), 0);
  setDbLockStepMs(1);
  Raw other(dbFile());
  struct Case {
    const char* begin;  // "" for none
    int64_t expected;
  };
  // Outside a transaction the write succeeds after the open read has been finished. Inside one the
  // read cannot be given up without ending the transaction, so the error must come at once.
  const Case cases[] = {{"", 0}, {"begin", DB_ERROR}};
  int64_t value = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.begin);
    if (*c.begin) {
      ASSERT_EQ(sqlExec(c.begin), 0);
    }
    ASSERT_EQ(sqlQuery("select a from t"), 0);  // left open: its read goes on
    // This commit makes the snapshot of the open read outdated. In write-ahead mode a connection
    // cannot write from an old snapshot, however long it waits.
    other.exec("insert into t values (" + std::to_string(value + 1) + ")");
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      if (!vt::waitUntil([&] { return done.load(); }, 20000, 5)) {
        std::fprintf(stderr, "the write waited for ever\n");
        std::_Exit(1);  // the waiting thread cannot be ended any other way
      }
    });
    // The first round writes 10 behind the other connection's 11. In the second round 20 fails and
    // only the other connection's 21 remains, which gives the list at the end.
    int64_t result = sqlExec("insert into t values (?)", {value}, 1);
    // Set before the join: the other thread looks for this flag and would otherwise wait out its
    // 20 seconds and end the process.
    done = true;
    watchdog.join();
    EXPECT_EQ(result, c.expected);
    if (*c.begin) {
      // The failed write leaves the transaction open, and it has to be ended before the connection
      // is used again.
      ASSERT_EQ(sqlExec("rollback"), 0);
    }
    value += 10;
  }
  setDbLockStepMs(50);
  EXPECT_EQ(Raw(dbFile()).rows("select a from t order by a"), (std::vector<std::string>{"1", "10", "11", "21"}));
}

// Fails with the given message for its first `failures` calls.
struct FlakyState {
  // SQLite holds a pointer to this object, so it must live as long as the function may be called.
  // The count goes down with each failing call; at 0 the calls succeed.
  std::string message;
  int failures;
};
void flaky(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* s = static_cast<FlakyState*>(sqlite3_user_data(ctx));
  if (s->failures > 0) {
    --s->failures;
    // An error set this way carries SQLite's general error code and not the one for a busy
    // database. Only the message can therefore decide whether the statement is tried again.
    sqlite3_result_error(ctx, s->message.c_str(), -1);
  } else {
    sqlite3_result_int(ctx, 1);
  }
}

TEST_F(Db, AnyMessageWithLockedIsRetriedAndOthersFailAtOnce) {
  openMain();
  struct Case {
    const char* message;
    bool retried;
  };
  const Case cases[] = {{"database is locked", true},
                        {"database table is locked", true},
                        {"Table LOCKED by someone", true},
                        {"no such table: x", false},
                        {"constraint failed", false}};
  for (const Case& c : cases) {
    // Two failures mean two waits and success at the third try, hence exactly two log lines.
    FlakyState state{c.message, 2};
    // The state is new in each round, so the function is registered again; the same name and
    // argument count replace the earlier registration with its old pointer.
    ASSERT_EQ(sqlite3_create_function(threadBlock().db, "flaky", 0, SQLITE_UTF8, &state, flaky, nullptr, nullptr),
              SQLITE_OK);
    clearLog();
    int64_t r = sqlExec("select flaky()", {}, 1);
    if (c.retried) {
      EXPECT_EQ(r, 0) << c.message;
      EXPECT_EQ(logLines("Waiting for db lock iteration:").size(), 2u) << c.message;
    } else {
      EXPECT_EQ(r, DB_ERROR) << c.message;
      // An error without "locked" in its message would come back at every try, so it must be
      // returned without a single wait.
      EXPECT_TRUE(logLines("Waiting for db lock").empty()) << c.message;
    }
  }
}

}  // namespace
