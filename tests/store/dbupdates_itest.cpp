// Schema updates on databases built by the test at older versions, and the box uid.
#include <openssl/sha.h>

#include <filesystem>

#include "core/appstate.h"
#include "store/boxuid.h"
#include "store/dbconst.h"
#include "store/dbtestutil.h"
#include "store/dbupdates.h"
#include "store/schema.h"

namespace fs = std::filesystem;

namespace {

using Raw = vt::DbHome::Raw;

// Digests computed here independently of the crypto library under test.
std::string sha1Bytes(const std::string& text) {
  // The digest is 20 raw bytes and may hold a zero byte, so the string is built from pointer and
  // length; building it as C text would cut it at the first zero.
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}
// Upper case matters: the result is also used as a folder name and compared as text with the uid.
// Each byte gives two digits, high half first, so 0xA7 becomes "A7". The bytes are read as
// unsigned char because a negative value would index outside the table.
std::string toHex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}
// Takes the bits from the top in groups of five. The single byte 0xFF gives index 31, "9"; the
// three bits left are filled with zeros to 11100, index 28, so the text is "9h".
std::string toZBase32(const std::string& bytes) {
  static const char* alphabet = "ybndrfg8ejkmcpqxot1uwisza345h769";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Old bits may run off the top of the buffer. At most four unused bits wait here, so twelve
    // are enough after a byte is added, and the mask with 31 hides the rest.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Not reached for a SHA-1 digest: 160 bits are exactly 32 characters.
  if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

// A database as an older version of the program left it. Each layout lacks
// what the steps above its version add.
enum class Layout { V0, V7, V12 };

// Shared by V0 and V7. The unique rule sits inside the table, so SQLite makes an automatic index
// for it, which DROP INDEX cannot remove. The index list expected after the update has none for
// versions, so the table itself has to be replaced on the way.
const char* kOldVersions =
    "create table versions (id integer primary key not null, microTime integer null, fileId integer not null, nodeId "
    "integer default 0, serverId integer default 0, size integer not null, modDate integer not null, chkSum text not "
    "null, userId integer not null, parent text default '', objectName text default '', cipher text default '', "
    "state integer default 0, unique(fileId, objectName))";

// V0 and V7 are written out here so that later changes to schemaStatements() cannot alter them.
// V12 uses those statements and only has its version turned back.
void buildOldDatabase(const std::string& path, Layout layout) {
  Raw raw(path, true);
  if (layout == Layout::V12) {
    for (const std::string& s : schemaStatements()) raw.exec(s);
    for (const std::string& s : defaultRoleStatements()) raw.exec(s);
    // There is no where clause, so this sets every settings row. It relies on the version being
    // the only row at this point.
    raw.exec("update settings set value = '12'");
    return;
  }
  raw.exec(
      "create table boxes (id integer primary key not null, microTime integer null, providerUrl text not null, "
      "serverId integer default 0, uid text default '', name text unique not null, description text default '', "
      "objectName text default '', boxKey text not null, email text not null, accessCode text not null, state "
      "integer default 0)");
  raw.exec(
      "create table roles (id integer primary key autoincrement, microTime integer null, boxLangId integer not null, "
      "nodeId integer null, serverId integer null, perms integer not null, name text null)");
  for (const std::string& s : defaultRoleStatements()) raw.exec(s);
  raw.exec(std::string("create table users (id integer primary key not null, microTime integer null, boxId integer "
                       "not null, nodeId integer default 0, serverId integer default 0, roleId integer not null, email "
                       "text not null, name text default '', notes text default ''") +
           (layout == Layout::V7 ? ", state integer default 0" : "") +
           ", constraint `uniqueBoxEmail` unique(boxId,email) on conflict fail)");
  raw.exec(std::string("create table files (id integer primary key not null, microTime integer null, boxId integer "
                       "not null, nodeId integer default 0, serverId integer default 0, name text not null, perms "
                       "integer not null, objectName text default '', state integer default 0, lastActivity integer "
                       "null") +
           (layout == Layout::V7 ? ", folderActivity integer null" : "") + ")");
  // V0 goes without this index, so there a step has to create it.
  if (layout == Layout::V7) raw.exec("create index `nameBoxId` on files (name, boxId)");
  raw.exec(kOldVersions);
  raw.exec(
      "create table events (id integer primary key not null, microTime integer null, boxId integer not null, nodeId "
      "integer default 0, serverId integer default 0, type integer not null, userId integer not null, subjectId "
      "integer not null, detail1 text default '', detail2 text default '', state integer default 0)");
  // V7 states its version in the settings table. V0 has no such table and counts as version 0, so
  // step 1 is the first to run. Its pushQueue table holds a row and must still be gone at the end.
  if (layout == Layout::V7) {
    raw.exec(
        "create table settings (section text Not null, key text Not null, value text Default '', constraint "
        "`uniqueSectionKey` unique(section, key) on conflict fail)");
    raw.exec("insert into settings values ('db', 'version', '7'), ('fileDeleted', 'x', '1')");
  } else {
    raw.exec("create table pushQueue (id integer primary key, what text)");
    raw.exec("insert into pushQueue (what) values ('old')");
  }
}

// The rows every layout gets: two boxes on a provider with hex uids (one whose
// providerUrl lost its trailing "/" after the uid was made), one box not on
// the server, members, files, versions and events.
struct Rows {
  std::string hexA, hexB;
};
// The inserts name their columns, so the same rows fit each layout, whatever further columns it
// has.
Rows fillRows(const std::string& path) {
  Rows r;
  // A box uid is the digest of the provider URL, a colon and the box's server id.
  r.hexA = toHex(sha1Bytes("https://p.example/:42"));
  r.hexB = toHex(sha1Bytes("https://q.example/:7"));
  Raw raw(path);
  // Box 2 is stored without the final "/" that its digest was made with. Hashing the stored URL
  // again would give a different uid, so the test can tell a conversion from a recomputation.
  raw.exec("insert into boxes (id, microTime, providerUrl, serverId, uid, name, description, objectName, boxKey, "
           "email, accessCode, state) values "
           "(1, 100, 'https://p.example/', 42, '" + r.hexA + "', 'Alpha', 'd1', 'oA', 'K1', 'a@x.y', 'C1', 16), "
           "(2, 200, 'https://q.example', 7, '" + r.hexB + "', 'Beta', '', 'oB', 'K2', 'a@x.y', 'C2', 0), "
           "(3, 300, 'https://p.example/', 0, '', 'Local', '', '', 'K3', 'a@x.y', 'C3', 0)");
  // In box 1, rows 1 and 2 become equal when trimmed and row 1 is already clean. Rows 3 and 4 also
  // become equal, but neither is clean, so the lower id decides. Row 6 is only trimmed, as nothing
  // in box 2 matches it.
  raw.exec("insert into users (id, boxId, serverId, roleId, email, name, notes) values "
           "(1, 1, 11, 5, 'a@x.y', 'Ann', 'n1'), (2, 1, 12, 4, ' a@x.y ', 'Ann again', ''), "
           "(3, 1, 13, 3, ' b@x.y', 'Bob', ''), (4, 1, 14, 3, 'b@x.y ', 'Bob 2', ''), "
           "(5, 2, 15, 5, 'a@x.y', 'Ann', ''), (6, 2, 16, 4, '  c@x.y', 'Cy', '')");
  raw.exec("insert into files (id, boxId, serverId, name, perms, objectName, state, lastActivity) values "
           "(1, 1, 21, 'docs', 16877, 'of1', 8, null), (2, 1, 22, 'docs/a.txt', 420, 'of2', 16, 1700000000)");
  // Both versions name users that trimming removes, 2 and 4, so their userId has to move to 1 and
  // 3.
  raw.exec("insert into versions (id, microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, parent, "
           "objectName, cipher, state) values "
           "(7, 1, 2, 3, 31, 100, 1600000000, 'c1', 2, '', 'ov1', 'cbc-aes-256|00', 8), "
           "(9, 2, 2, 3, 32, 200, 1600000001, 'c2', 4, 'ov1', 'ov2', 'cbc-aes-256|01', 1048584)");
  // Events 1 and 3 have a member as subject, event 2 a file. Event 2 uses the number 2 both as
  // user and as subject, so a change that ignores the type would wrongly turn its file id into 1.
  raw.exec("insert into events (id, microTime, boxId, serverId, type, userId, subjectId, detail1, detail2) values "
           "(1, 1, 1, 41, 16, 2, 2, '3', '4'), (2, 2, 1, 42, 1, 2, 2, '', ''), (3, 3, 1, 43, 256, 1, 4, '', ''), "
           "(4, 4, 2, 44, 32, 6, 6, 'Cy', 'Cyd')");
  return r;
}

class DbUpdates : public vt::DbHome {
 protected:
  // Ends in "/" so that a uid can be appended directly.
  std::string cache() const { return dataDir() + "/cache/"; }
};

// Every layout: reaches 14, with data intact and every change of the steps.
class DbUpdatesFromLayout : public DbUpdates, public ::testing::WithParamInterface<Layout> {};

// Builds the old file, lets openMain() update it, then reads the result through a separate
// connection, so the checks see what was really written to the file.
TEST_P(DbUpdatesFromLayout, ReachesVersion14WithEveryRowIntact) {
  buildOldDatabase(dbFile(), GetParam());
  Rows rows = fillRows(dbFile());
  // Only box 1 gets a cache folder. Box 2 has a uid but no folder, and the update has to get past
  // that too.
  fs::create_directories(cache() + rows.hexA);
  vt::writeFile(cache() + rows.hexA + "/ov1", "object one");

  openMain();
  EXPECT_EQ(getDbVersion(), 14);
  // The first step due is the one after the layout's version: 1, 8 or 13. Steps from there on must
  // be logged exactly once, earlier ones not at all.
  int first = GetParam() == Layout::V0 ? 1 : GetParam() == Layout::V7 ? 8 : 13;
  for (int k = 1; k <= 14; ++k)
    EXPECT_EQ(logLines("Running func " + std::to_string(k) + " returned version " + std::to_string(k)).size(),
              k >= first ? 1u : 0u)
        << k;

  Raw raw(dbFile());
  const std::string zA = toZBase32(sha1Bytes("https://p.example/:42"));
  const std::string zB = toZBase32(sha1Bytes("https://q.example/:7"));
  // A null is printed as NULL, as in the files rows below. The empty last field therefore means
  // that invTemplate holds an empty text.
  EXPECT_EQ(raw.rows("select id, microTime, providerUrl, serverId, uid, name, description, objectName, boxKey, "
                     "email, accessCode, state, invTemplate from boxes order by id"),
            (std::vector<std::string>{
                "1|100|https://p.example/|42|" + zA + "|Alpha|d1|oA|K1|a@x.y|C1|16|",
                // Converted from the stored digest, not from the URL as it stands now.
                "2|200|https://q.example|7|" + zB + "|Beta||oB|K2|a@x.y|C2|0|",
                "3|300|https://p.example/|0||Local|||K3|a@x.y|C3|0|"}));
  // The folder follows the uid: its object is found under the new name and the old folder is gone.
  EXPECT_EQ(vt::readFile(cache() + zA + "/ov1"), "object one");
  EXPECT_FALSE(fs::exists(cache() + rows.hexA));

  const std::vector<std::string> users = raw.rows(
      "select id, boxId, serverId, roleId, email, name, notes, state from users order by id");
  const std::vector<std::string> versions = raw.rows(
      "select id, microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, parent, objectName, cipher, "
      "state from versions order by id");
  const std::vector<std::string> events =
      raw.rows("select id, boxId, serverId, type, userId, subjectId, detail1, detail2 from events order by id");
  // Step 3 does the trimming, so only the V0 layout, which starts at step 1, goes through it.
  if (first <= 3) {
    // Members: blanks trimmed; where trimming made two rows equal, the row
    // already without blanks (else the oldest) stays and takes the references.
    EXPECT_EQ(users, (std::vector<std::string>{"1|1|11|5|a@x.y|Ann|n1|0", "3|1|13|3|b@x.y|Bob||0",
                                               "5|2|15|5|a@x.y|Ann||0", "6|2|16|4|c@x.y|Cy||0"}));
    EXPECT_EQ(versions, (std::vector<std::string>{"7|1|2|3|31|100|1600000000|c1|1||ov1|cbc-aes-256|00|8",
                                                  "9|2|2|3|32|200|1600000001|c2|3|ov1|ov2|cbc-aes-256|01|1048584"}));
    // Member events follow the kept row; a file event's subject is a file id and stays.
    EXPECT_EQ(events, (std::vector<std::string>{"1|1|41|16|1|1|3|4", "2|1|42|1|1|2||", "3|1|43|256|1|3||",
                                                "4|2|44|32|6|6|Cy|Cyd"}));
  } else {
    // V7 and V12 are already past step 3. Their padded emails stay as they are, and with them rows
    // 2 and 4 and the references to those rows.
    EXPECT_EQ(users, (std::vector<std::string>{"1|1|11|5|a@x.y|Ann|n1|0", "2|1|12|4| a@x.y |Ann again||0",
                                               "3|1|13|3| b@x.y|Bob||0", "4|1|14|3|b@x.y |Bob 2||0",
                                               "5|2|15|5|a@x.y|Ann||0", "6|2|16|4|  c@x.y|Cy||0"}));
    EXPECT_EQ(versions, (std::vector<std::string>{"7|1|2|3|31|100|1600000000|c1|2||ov1|cbc-aes-256|00|8",
                                                  "9|2|2|3|32|200|1600000001|c2|4|ov1|ov2|cbc-aes-256|01|1048584"}));
    EXPECT_EQ(events, (std::vector<std::string>{"1|1|41|16|2|2|3|4", "2|1|42|1|2|2||", "3|1|43|256|1|4||",
                                                "4|2|44|32|6|6|Cy|Cyd"}));
  }
  EXPECT_EQ(raw.rows("select id, boxId, serverId, name, perms, objectName, state, lastActivity, folderActivity from "
                     "files order by id"),
            (std::vector<std::string>{"1|1|21|docs|16877|of1|8|NULL|NULL",
                                      "2|1|22|docs/a.txt|420|of2|16|1700000000|NULL"}));
  // All layouts start with the default roles, so a step that inserted them again would show up
  // here as a higher count.
  EXPECT_EQ(raw.one("select count(*) from roles"), "5");

  // The schema is the one a new database gets.
  EXPECT_EQ(raw.rows("select name from sqlite_master where type='index' order by name"),
            (std::vector<std::string>{"iEventsNoClientMakes", "iEventsNode", "iEventsOrder", "iEventsRenameFrom",
                                      "iEventsRenameTo", "iEventsRenames", "iEventsServerId", "iFileId", "iFilesNode",
                                      "iLiveFolders",
                                      "iPublishRequests", "iServerId", "iUnpublishRequests", "iVersionOrder",
                                      "iVersionsNode", "iobjectName", "nameBoxId", "sqlite_autoindex_boxes_1",
                                      "sqlite_autoindex_settings_1", "sqlite_autoindex_users_1",
                                      "uniqueObjectNameFileId"}));
  // The name filter hides SQLite's own tables, such as the sqlite_sequence table that
  // autoincrement in roles brings along. pushQueue must be missing from the list.
  EXPECT_EQ(raw.rows("select name from sqlite_master where type='table' and name not like 'sqlite%' order by name"),
            (std::vector<std::string>{"boxes", "events", "files", "recordPaths", "roles", "settings", "users",
                                      "versions"}));
  // V7 came with a version row and V0 without one. Both must end with a single row, so the version
  // is neither left out nor added twice.
  EXPECT_EQ(raw.one("select count(*) from settings where section = 'db'"), "1");

  // A second start has nothing to do.
  (void)closeDb(threadBlock().db);
  // The log still holds the lines of the first run, so it is emptied before the second start.
  clearLog();
  openMain();
  EXPECT_TRUE(logLines("Running func").empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, DbUpdatesFromLayout, ::testing::Values(Layout::V0, Layout::V7, Layout::V12),
                         [](const auto& info) {
                           // Test names may hold only letters and digits here, and they must
                           // differ from each other.
                           return std::string(info.param == Layout::V0   ? "WithoutSettingsTable"
                                              : info.param == Layout::V7 ? "Version7"
                                                                         : "Version12");
                         });

// Steps may meet their own change again, for instance when a run stopped before the new version
// was stored. A new database has every change, so with its version set to 0 each step runs on
// tables that need nothing.
TEST_F(DbUpdates, EveryStepRunsAgainOnADatabaseThatHasItsChange) {
  openMain();
  ASSERT_EQ(sqlExec("update settings set value = '0'"), 0);
  // The padded email gives step 3 real work, which shows that it runs in full and is not skipped
  // because the schema is up to date.
  ASSERT_EQ(sqlExec("insert into users (boxId, roleId, email) values (1, 5, ' padded ')"), 0);
  EXPECT_EQ(doDbUpdates(), 0);
  for (int k = 1; k <= 14; ++k)
    EXPECT_EQ(logLines("Running func " + std::to_string(k) + " returned version " + std::to_string(k)).size(), 1u);
  EXPECT_EQ(getDbVersion(), 14);
  // Step 3 always trims.
  EXPECT_EQ(sqlQuery("select email from users"), 0);
  EXPECT_EQ(sqlText(0), "padded");
  (void)sqlFinish();
}

// With version 2 and no users table, step 3 is the first to run and cannot succeed.
TEST_F(DbUpdates, AFailedStepStopsTheRunAndTellsTheUser) {
  {
    // The inner block closes this connection before openDb() opens the same file.
    Raw raw(dbFile(), true);
    raw.exec("create table settings (section text, key text, value text)");
    raw.exec("insert into settings values ('db', 'version', '2')");
  }
  EXPECT_EQ(openDb(threadBlock().db, ""), DB_UPDATE_FAILED);
  auto messages = recorder().messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "Update script number 3 failed. Please contact vantix support.") << log();
  // The version stays at the last step that succeeded, so the next start tries step 3 again.
  EXPECT_EQ(Raw(dbFile()).one("select value from settings"), "2");
  // The "Running func" line appears only for a step that succeeded.
  EXPECT_TRUE(logLines("Running func").empty());
}

TEST_F(DbUpdates, Step13MergesIntoACacheFolderThatExistsAlready) {
  buildOldDatabase(dbFile(), Layout::V12);
  Rows rows = fillRows(dbFile());
  const std::string zA = toZBase32(sha1Bytes("https://p.example/:42"));
  const std::string zB = toZBase32(sha1Bytes("https://q.example/:7"));
  // Box A: an earlier run renamed part of the folder and stopped.
  vt::writeFile(cache() + rows.hexA + "/only-old", "1");
  // The two folders of box A have no file name in common, so the merge must keep both files.
  vt::writeFile(cache() + zA + "/only-new", "2");
  // Box B: both folders hold the same object.
  vt::writeFile(cache() + rows.hexB + "/same", "old copy");
  vt::writeFile(cache() + rows.hexB + "/other", "3");
  // Box B has "same" in both folders. The copy under the new name wins, "other" moves across, and
  // the losing copy is kept in a folder with ".old" added to the hex name.
  vt::writeFile(cache() + zB + "/same", "new copy");

  openMain();
  EXPECT_EQ(getDbVersion(), 14);
  EXPECT_EQ(vt::readFile(cache() + zA + "/only-old"), "1");
  EXPECT_EQ(vt::readFile(cache() + zA + "/only-new"), "2");
  EXPECT_FALSE(fs::exists(cache() + rows.hexA));
  EXPECT_EQ(vt::readFile(cache() + zB + "/same"), "new copy");
  EXPECT_EQ(vt::readFile(cache() + zB + "/other"), "3");
  EXPECT_FALSE(fs::exists(cache() + rows.hexB));
  EXPECT_EQ(vt::readFile(cache() + rows.hexB + ".old/same"), "old copy");
}

// Here the uid is converted but the folder is not. Both names spell the same 20 bytes, so the hex
// name can be worked out from the new uid.
TEST_F(DbUpdates, Step13RenamesALeftoverHexFolderOfAConvertedBox) {
  buildOldDatabase(dbFile(), Layout::V12);
  Rows rows = fillRows(dbFile());
  const std::string zA = toZBase32(sha1Bytes("https://p.example/:42"));
  Raw(dbFile()).exec("update boxes set uid = '" + zA + "' where id = 1");
  vt::writeFile(cache() + rows.hexA + "/obj", "x");
  openMain();
  EXPECT_EQ(vt::readFile(cache() + zA + "/obj"), "x");
  EXPECT_FALSE(fs::exists(cache() + rows.hexA));
  // A uid already in the new form must not be converted a second time.
  EXPECT_EQ(Raw(dbFile()).one("select uid from boxes where id = 1"), zA);
}

TEST_F(DbUpdates, LookUpsOfTablesIndexesAndColumns) {
  openMain();
  EXPECT_EQ(hasTable("boxes"), 1);
  // The quotes belong to the name looked up. Pasted into a statement as they stand, they would end
  // the text early and make the condition true.
  EXPECT_EQ(hasTable("Boxes' or '1'='1"), 0);
  EXPECT_EQ(hasTable("pushQueue"), 0);
  EXPECT_EQ(hasIndex("files", "nameBoxId"), 1);
  // An index counts only together with its own table.
  EXPECT_EQ(hasIndex("versions", "nameBoxId"), 0);
  EXPECT_EQ(hasColumn("boxes", "id"), 1);  // the first column too
  EXPECT_EQ(hasColumn("boxes", "invTemplate"), 1);
  // Column names are compared with case, although SQLite itself ignores case in them.
  EXPECT_EQ(hasColumn("boxes", "invtemplate"), 0);
  EXPECT_EQ(hasColumn("nosuch", "id"), 0);
}

TEST_F(DbUpdates, BoxUidInBothForms) {
  const std::string url = "https://provider.example/box/";
  setSetting("providerUrl", url);
  const std::string digest = sha1Bytes(url + ":12345");
  // An empty URL stands for the providerUrl setting, so this must equal the result for the same
  // URL passed directly.
  EXPECT_EQ(makeBoxUid(12345, "", BOX_UID_ZBASE32), toZBase32(digest));
  EXPECT_EQ(makeBoxUid(12345, "", BOX_UID_HEX), toHex(digest));
  EXPECT_EQ(makeBoxUid(12345, url, BOX_UID_ZBASE32), toZBase32(digest));
  // A URL that is passed in wins over the setting, and a negative id is hashed with its sign, as
  // "u:-3".
  EXPECT_EQ(makeBoxUid(-3, "u", BOX_UID_HEX), toHex(sha1Bytes("u:-3")));
  setSetting("providerUrl", "");
}

}  // namespace
