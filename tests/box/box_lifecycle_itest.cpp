// Creating, installing, renaming, updating, deleting and removing boxes on a real database and real folders.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "box/box.h"
#include "box/box_fixture.h"
#include "core/lang.h"
#include "core/strings.h"
#include "protocol/proto.h"
#include "store/boxuid.h"

namespace fs = std::filesystem;

namespace {

using Raw = vt::DbHome::Raw;

// The invalid-name pattern the settings compile.
std::shared_ptr<RegexPattern> invalidNames() {
  // The first alternative finds a bad character anywhere in the name, while the device names are
  // anchored at both ends: "con" and "lpt1" match, "console" does not. The last two catch a
  // trailing dot or blank and a leading blank. RX_CASELESS makes "CON" match like "con".
  return std::make_shared<RegexPattern>(compileRegex(
      "([/\\?<>\\\\:\\*\\|\"\x01-\x1f]|^((lpt|com)[1-9]|con|nul|prn)$|.*[\\. ]$|^ .*)", RX_CASELESS));
}

// An empty string is not hex here, so a missing key or access code cannot pass the check.
bool isHex(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos; }

// Fixture whose helpers flatten a database row into one string with "|" between the columns, so a
// test compares a whole row at once. An empty column leaves nothing between two bars, while a NULL
// column reads "NULL".
class BoxLife : public vt::BoxHome {
 protected:
  void SetUp() override {
    BoxHome::SetUp();
    appState.invalidNamePattern = invalidNames();
    // Starts from a known 3, so that reading 20 after newBox shows that the call changed the
    // value.
    lockedValueSet(&appState.activityHoldOff, 3);
  }
  // The name is pasted into the SQL text, so this works only for names without a single quote.
  std::string boxRow(const std::string& name) {
    return one("select microTime, providerUrl, serverId, uid, name, description, objectName, email, state from "
               "boxes where name = '" + name + "'");
  }
  // Joins both secrets as "key|code". With a 64-character key the bar is at index 64 and the
  // access code starts at index 65.
  std::string secrets(const std::string& name) { return one("select boxKey || '|' || accessCode from boxes where name = '" + name + "'"); }
  // Finds the member through users.boxId, so the result also proves that the user row is tied to
  // the box with this name.
  std::string ownerRow(const std::string& name) {
    return one("select u.microTime, u.nodeId, u.serverId, u.roleId, u.email, u.name, u.notes from users u, boxes b "
               "where u.boxId = b.id and b.name = '" + name + "'");
  }
};

// ---- newBox -----------------------------------------------------------------------

TEST_F(BoxLife, NewBoxWithoutProviderIsStoredLocallyWithFolderAndOwner) {
  // Every provider request now reports a missing connection. newBox must still return 0 and fall
  // back to a box known only locally.
  provider().answerAll(PROTO_NO_CONNECTION);
  ASSERT_EQ(newBox("  Holiday  ", "Photos"), 0);
  // The outer blanks of the name are gone. microTime and serverId are 0, and uid and objectName
  // are empty, because no provider answer supplied them.
  EXPECT_EQ(boxRow("Holiday"), "0|https://provider.test/|0||Holiday|Photos||ann@example.com|16");
  std::string keys = secrets("Holiday");
  // 64 characters of key, one bar and 16 characters of access code.
  EXPECT_EQ(keys.size(), 64u + 1 + 16);
  EXPECT_TRUE(isHex(keys.substr(0, 64)) && isHex(keys.substr(65)));
  EXPECT_EQ(ownerRow("Holiday"), "0|0|-1|5|ann@example.com|Ann|" + appText(16));
  EXPECT_TRUE(fs::is_directory(boxRoot() + "Holiday"));
  EXPECT_TRUE(appState.subscriptionsChanged);
  // Adding 0 reads the value under its lock without changing it.
  EXPECT_EQ(lockedValueAdd(&appState.activityHoldOff, 0), 20);
  EXPECT_TRUE(provider().callsOf("setBoxList").empty());
  EXPECT_EQ(threadBlock().sdkSession, nullptr);
  // Neither the key nor the access code reaches the log.
  EXPECT_EQ(log().find(keys.substr(0, 64)), std::string::npos);
  EXPECT_EQ(log().find(keys.substr(65)), std::string::npos);
  // Quotes in names and descriptions travel as values.
  ASSERT_EQ(newBox("Ann's", "it's'); drop table boxes; --"), 0);
  // The doubled quote is only SQL escaping in this query. Getting the description back unchanged
  // shows that its quote and "drop table" were stored as text and that the table still exists.
  EXPECT_EQ(one("select description from boxes where name = 'Ann''s'"), "it's'); drop table boxes; --");
}

TEST_F(BoxLife, NewBoxAcceptedByTheProvider) {
  ASSERT_EQ(newBox("Work", "Team files"), 0);
  // 4711 is the server id handed out by the fake provider. The stored uid is derived from it, so
  // the test builds the same uid to compare.
  std::string uid = makeBoxUid(4711, "", BOX_UID_ZBASE32);
  EXPECT_EQ(boxRow("Work"), std::to_string(provider().microTime) + "|https://provider.test/|4711|" + uid +
                                "|Work|Team files|" + vt::FakeProvider::objectNameFor(4711) + "|ann@example.com|16");
  EXPECT_EQ(ownerRow("Work"), "0|0|-1|5|ann@example.com|Ann|" + appText(16));
  EXPECT_TRUE(fs::is_directory(boxRoot() + "Work"));
  ASSERT_EQ(provider().boxList.size(), 1u);
  // The list entry holds the same box uid in two encodings, zbase32 under "zuid" and hex under
  // "uid". Comparing dumped text also fixes the order of the keys.
  EXPECT_EQ(provider().boxList[0].dump(),
            BoxListJson({{"zuid", uid}, {"uid", makeBoxUid(4711, "", BOX_UID_HEX)}, {"name", "Work"},
                         {"description", "Team files"}, {"data", "container of Work"}})
                .dump());
  // The session the operation logged in with is freed at its end.
  EXPECT_EQ(provider().callsOf("login").size(), 1u);
  EXPECT_EQ(threadBlock().sdkSession, nullptr);
}

TEST_F(BoxLife, NewBoxKeepsASessionItDidNotMake) {
  int64_t reused = 0;
  // Logs in before newBox runs. The 0 left in reused says that this call made the session rather
  // than finding one.
  ASSERT_EQ(getSession(reused), 0);
  ASSERT_EQ(reused, 0);
  ASSERT_EQ(newBox("Kept", ""), 0);
  EXPECT_NE(threadBlock().sdkSession, nullptr);
  // Still one login after both calls: newBox worked with the session it found, and so it must
  // leave it in place for whoever made it.
  EXPECT_EQ(provider().callsOf("login").size(), 1u);
}

TEST_F(BoxLife, NewBoxProviderAnswers) {
  struct Case {
    int64_t code;
    int64_t result;
    // Two answers refuse the box and are turned into the results 46 and 97. A missing connection
    // or another error such as 53 does not stop newBox, which then stores the box locally.
    bool stored;
  } cases[] = {{PROTO_NO_OWN_BOXES, 46, false}, {PROTO_NOT_SUPPORTED, 97, false}, {PROTO_NO_CONNECTION, 0, true},
               {53, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    provider().newBoxCode = c.code;
    std::string name = "Box" + std::to_string(c.code);
    EXPECT_EQ(newBox(name, ""), c.result);
    EXPECT_EQ(countBoxes() > 0 && one("select count(*) from boxes where name = '" + name + "'") == "1", c.stored);
    EXPECT_EQ(fs::exists(boxRoot() + name), c.stored);
    if (c.stored) {
      // In SQL a NULL operand makes the whole "||" expression NULL, so "0||" also proves that uid
      // and objectName are empty strings and not NULL.
      EXPECT_EQ(one("select serverId || '|' || uid || '|' || objectName from boxes where name = '" + name + "'"), "0||");
      EXPECT_EQ(ownerRow(name), "0|0|-1|5|ann@example.com|Ann|" + appText(16));
    }
  }
  // Two of the four cases store a box, each with one owner. A refused box must not leave an owner
  // row behind.
  EXPECT_EQ(one("select count(*) from users"), "2");
}

TEST_F(BoxLife, NewBoxRefusesBeforeAnyRequest) {
  addBox("Taken");
  // A box marked deleted still occupies its name, so "Gone" is refused just like "Taken".
  addBox("Gone", "", BOX_DELETED);
  // A plain file sits where the folder of a box called "Notes" would go. The name itself is valid,
  // hence the different result BOX_RESULT_NO_PATH.
  vt::writeFile(boxRoot() + "Notes", "my notes");
  struct Case {
    std::string name;
    int64_t result;
  } cases[] = {{"   ", 77}, {"Taken", 77}, {"Gone", 77}, {"..", 77}, {".", 77}, {"a/b", 77}, {"x.", 77},
               {"lpt1", 77}, {"tab\tname", 77}, {"con", 77}, {"Notes", BOX_RESULT_NO_PATH}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(newBox(c.name, "d"), c.result);
  }
  // The name and path checks come before any provider request, so a refused name cannot leave a
  // box on the server.
  EXPECT_TRUE(provider().calls.empty());
  EXPECT_EQ(countBoxes(), 2);
  EXPECT_EQ(vt::readFile(boxRoot() + "Notes"), "my notes");
  EXPECT_EQ(one("select count(*) from users"), "2");
}

TEST_F(BoxLife, NewBoxAdoptsAnExistingFolderUntouched) {
  // Writing the file also creates the folder "Old", which newBox then finds in place.
  vt::writeFile(boxRoot() + "Old/keep.txt", "kept");
  ASSERT_EQ(newBox("Old", ""), 0);
  EXPECT_EQ(vt::readFile(boxRoot() + "Old/keep.txt"), "kept");
  EXPECT_EQ(ownerRow("Old"), "0|0|-1|5|ann@example.com|Ann|" + appText(16));
}

TEST_F(BoxLife, NewBoxWhoseFolderCannotBeMadeKeepsTheBox) {
  // A box root below a plain file: no folder can be made there, whoever runs the test.
  vt::writeFile(homePath("plain"), "x");
  setSetting("boxRoot", homePath("plain/root/"));
  // A folder that cannot be made does not undo the box: the result is 0 and the row stays. The
  // user learns of it from message 85, which carries the full path that failed.
  EXPECT_EQ(newBox("Locked", ""), 0);
  EXPECT_EQ(one("select count(*) from boxes where name = 'Locked'"), "1");
  auto msgs = recorder().messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].code, 85);
  EXPECT_EQ(msgs[0].value1, homePath("plain/root/Locked"));
  EXPECT_FALSE(logLines("Failed to create top folder for vantoro [Locked]").empty());
}

// ---- installBox ---------------------------------------------------------------------

InvitationRecord invitation(const std::string& name, int64_t state, uint8_t fromFile) {
  InvitationRecord inv;
  inv.container = "<container text>";
  inv.recipient = "ann@example.com";
  inv.boxServerId = 900;
  inv.boxName = name;
  inv.boxDescription = "shared";
  inv.objectName = "objectname900";
  inv.boxKey = std::string(64, 'A');
  // The doubled slash at the end is deliberate: the stored URL is expected to end in a single one.
  inv.providerUrl = "https://other.test//";
  inv.accessCode = "fedcba9876543210";
  inv.hexUid = "AABBCC";
  inv.zUid = "zuid900";
  inv.state = state;
  inv.fromFile = fromFile;
  return inv;
}

TEST_F(BoxLife, InstallBoxFromFileAndFromTheBoxList) {
  struct Case {
    int64_t state;
    uint8_t fromFile;
    std::string stored;
    // Installing adds 2 to the state of the invitation: 16 becomes 18 and 0 becomes 2. An
    // invitation from a file is also entered in the provider's box list, while one that came from
    // that list needs no new entry and causes no request.
    size_t listEntries;
  } cases[] = {{16, 1, "18", 1}, {0, 0, "2", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Both cases use server id 900. Without this the second installBox would find the box already
    // installed and change nothing.
    Raw(dbFile()).exec("delete from boxes");
    provider().boxList = BoxListJson::array();
    provider().calls.clear();
    appState.subscriptionsChanged = false;
    InvitationRecord inv = invitation("  Shared  ", c.state, c.fromFile);
    ASSERT_EQ(installBox(inv), 0);
    // The trimmed name is written back into the caller's record, not just into the database.
    EXPECT_EQ(inv.boxName, "Shared");
    EXPECT_EQ(boxRow("Shared"), "NULL|https://other.test/|900|zuid900|Shared|shared|objectname900|ann@example.com|" +
                                    c.stored);
    EXPECT_EQ(secrets("Shared"), std::string(64, 'A') + "|fedcba9876543210");
    EXPECT_TRUE(appState.subscriptionsChanged);
    // Unlike newBox, installBox leaves the folder uncreated.
    EXPECT_FALSE(fs::exists(boxRoot() + "Shared"));
    ASSERT_EQ(provider().boxList.size(), c.listEntries);
    if (c.listEntries)
      EXPECT_EQ(provider().boxList[0].dump(),
                R"({"zuid":"zuid900","uid":"AABBCC","name":"Shared","description":"shared","data":"<container text>"})");
    else
      EXPECT_TRUE(provider().calls.empty());
  }
}

TEST_F(BoxLife, InstallBoxTwiceChangesNothing) {
  InvitationRecord inv = invitation("Twice", 0, 1);
  ASSERT_EQ(installBox(inv), 0);
  Raw(dbFile()).exec("update boxes set state = 66");  // even a box marked deleted counts as installed
  provider().calls.clear();
  // Only name and state differ from the first invitation, so the installed box is recognised by
  // its identity and not by its name.
  InvitationRecord again = invitation("Other name", 16, 1);
  EXPECT_EQ(installBox(again), 0);
  EXPECT_TRUE(provider().calls.empty());
  EXPECT_EQ(rows("select name, state from boxes"), std::vector<std::string>{"Twice|66"});
}

TEST_F(BoxLife, InstallBoxRefusals) {
  struct Case {
    std::string name;
    int64_t getListCode;
    // Unusable names give 77. "Fine" passes the name check but fails with 58 when the box list is
    // fetched; that code is handed through and no row is stored.
    int64_t result;
  } cases[] = {{"  ", 0, 77}, {"..", 0, 77}, {"a/b", 0, 77}, {"x.", 0, 77}, {"nul", 0, 77}, {"Fine", 58, 58}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider().getListCode = c.getListCode;
    InvitationRecord inv = invitation(c.name, 0, 1);
    EXPECT_EQ(installBox(inv), c.result);
  }
  EXPECT_EQ(countBoxes(), 0);
  EXPECT_TRUE(provider().boxList.empty());
  EXPECT_FALSE(logLines("Failed to add vantoro top boxlist").empty());
}

TEST_F(BoxLife, InstallBoxWithATakenNameKeepsTheListEntry) {
  addBox("Shared");
  InvitationRecord inv = invitation("Shared", 0, 1);
  EXPECT_EQ(installBox(inv), DB_ERROR);
  // The list is updated before the row is inserted. When the insert fails on the taken name, the
  // entry already written stays in the list.
  EXPECT_EQ(provider().boxList.size(), 1u);
  EXPECT_FALSE(logLines("Failed to add vantoro").empty());
}

// ---- renameBox and updateBox -------------------------------------------------------------

TEST_F(BoxLife, RenameBox) {
  int64_t id = addBox("Old");
  addBox("Busy");
  // Slashes around either name are stripped before use, so the stored name is plain "New".
  ASSERT_EQ(renameBox(id, "/Old/", "New//"), 0);
  EXPECT_EQ(one("select name from boxes where id = " + std::to_string(id)), "New");
  auto renames = recorder().events(AEV_BOX_RENAME);
  ASSERT_EQ(renames.size(), 1u);
  ASSERT_TRUE(renames[0].fileInfo);
  EXPECT_EQ(renames[0].fileInfo->boxId, id);
  EXPECT_EQ(renames[0].fileInfo->boxName, "New");
  // The event describes the box folder itself, hence an empty path inside the box together with
  // the folder permission.
  EXPECT_EQ(renames[0].fileInfo->filePath, "");
  EXPECT_EQ(renames[0].fileInfo->perms, FILE_PERM_FOLDER);
  EXPECT_EQ(renames[0].fileInfo->isFolder, 1);

  recorder().clear();
  struct Case {
    int64_t boxId;
    std::string oldName, newName;
    int64_t result;
    // Expected notification text, empty when the failure is silent. A missing id or a name that is
    // empty after stripping gives 77 without a notice, "x." and ".." give 77 with text 124, and a
    // taken name fails in the database with text 73.
    std::string notice;
  } cases[] = {
      {0, "New", "Other", 77, ""},
      {id, "///", "Other", 77, ""},
      {id, "New", "/", 77, ""},
      {id, "New", "x.", 77, appTextFmt(124, {{"FILE", "x."}})},
      {id, "New", "Busy", DB_ERROR, appTextFmt(73, {{"NAME", "Busy"}})},
      {id, "New", "..", 77, appTextFmt(124, {{"FILE", ".."}})},
      {id + 100, "New", "Other", DB_NO_ROW, ""},  // no such box: no rename event
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newName);
    recorder().clear();
    EXPECT_EQ(renameBox(c.boxId, c.oldName, c.newName), c.result);
    EXPECT_TRUE(recorder().events(AEV_BOX_RENAME).empty());
    auto notices = recorder().events(AEV_NOTIFICATION);
    if (c.notice.empty()) {
      EXPECT_TRUE(notices.empty());
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].file, c.notice);
    }
    // Each refused rename must leave the name as it was, which also lets the next case start from
    // "New".
    EXPECT_EQ(one("select name from boxes where id = " + std::to_string(id)), "New");
  }
}

TEST_F(BoxLife, UpdateBox) {
  int64_t id = addBox("Props", "", 18);
  // State 18 is 16 plus 2. Passing false clears the 16 and leaves 2; the call with true below sets
  // it again, giving 18. The 2 must survive both.
  ASSERT_EQ(updateBox(id, "it's mine", false), 0);
  EXPECT_EQ(one("select description || '|' || state from boxes where id = " + std::to_string(id)), "it's mine|2");
  ASSERT_EQ(updateBox(id, "", true), 0);
  EXPECT_EQ(one("select description || '|' || state from boxes where id = " + std::to_string(id)), "|18");
}

// ---- removeBox ----------------------------------------------------------------------------

class RemoveBox : public BoxLife {
 protected:
  // A box with a folder tree, cached objects, restored files and rows in every table.
  int64_t makeBox(const std::string& name, const std::string& uid) {
    int64_t id = addBox(name, uid);
    std::string sid = std::to_string(id);
    Raw raw(dbFile());
    // Permissions are stored in decimal: 420 is octal 0644.
    raw.exec("insert into files (boxId, name, perms) values (" + sid + ", 'sub/file.txt', 420)");
    raw.exec("insert into versions (fileId, size, modDate, chkSum, userId) select id, 1, 1, 'x', 1 from files where boxId = " + sid);
    raw.exec("insert into events (boxId, type, userId, subjectId) values (" + sid + ", 1, 1, 1)");
    vt::writeFile(boxRoot() + name + "/sub/file.txt", "content");
    // With an empty uid these paths would lie directly in the cache and restore roots, so a box
    // without uid gets no such files.
    if (!uid.empty()) {
      vt::writeFile(dataDir() + "/cache/" + uid + "/ob/object", "cipher");
      vt::writeFile(dataDir() + "/tmp/restored/" + uid + "/file.txt", "restored");
    }
    provider().boxList.push_back({{"zuid", uid}, {"uid", "HEX" + uid}, {"name", name}, {"description", ""}, {"data", ""}});
    return id;
  }
  void clearTables() {
    for (const char* t : {"boxes", "users", "files", "versions", "events"}) Raw(dbFile()).exec(std::string("delete from ") + t);
  }
  // Returns one digit per table in the order boxes, users, files, versions, events; a full box
  // gives "11111". Versions are counted without a box filter, so the fourth digit includes the
  // versions of other boxes.
  std::string rowCounts(int64_t id) {
    std::string sid = std::to_string(id);
    return one("select (select count(*) from boxes where id = " + sid + ") || (select count(*) from users where boxId = " +
               sid + ") || (select count(*) from files where boxId = " + sid +
               ") || (select count(*) from versions) || (select count(*) from events where boxId = " + sid + ")");
  }
};

TEST_F(RemoveBox, EachModeOnARealTree) {
  struct Case {
    bool fromList, keepFolder;
  } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fromList) + std::to_string(c.keepFolder));
    recorder().clear();
    provider().boxList = BoxListJson::array();
    // A second complete box stands beside the one removed, so that a deletion reaching too far
    // shows up in its rows, folder or cache.
    int64_t other = makeBox("Other", "uidother");
    int64_t id = makeBox("Box", "uidbox");
    appState.subscriptionsChanged = false;
    ASSERT_EQ(removeBox(id, c.fromList, c.keepFolder), 0);
    // keepFolder spares only the box folder. The cached objects and restored files go in all four
    // modes.
    EXPECT_EQ(fs::exists(boxRoot() + "Box/sub/file.txt"), c.keepFolder);
    EXPECT_FALSE(fs::exists(dataDir() + "/cache/uidbox"));
    EXPECT_FALSE(fs::exists(dataDir() + "/tmp/restored/uidbox"));
    EXPECT_EQ(rowCounts(id), "00010");  // the other box's version remains
    // The list starts with two entries, and only fromList takes out the one of the removed box.
    EXPECT_EQ(provider().boxList.size(), c.fromList ? 1u : 2u);
    EXPECT_EQ(provider().boxList[0]["zuid"], "uidother");
    auto deleted = recorder().events(AEV_DELETED);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0].fileInfo->boxName, "Box");
    EXPECT_EQ(deleted[0].fileInfo->perms, FILE_PERM_FOLDER);
    EXPECT_TRUE(appState.subscriptionsChanged);
    // The other box is untouched.
    EXPECT_EQ(rowCounts(other), "11111");
    EXPECT_EQ(vt::readFile(boxRoot() + "Other/sub/file.txt"), "content");
    EXPECT_EQ(vt::readFile(dataDir() + "/cache/uidother/ob/object"), "cipher");
    // Leaves the tables and folders empty for the next mode. The folder "Box" has to go
    // separately, because the modes with keepFolder leave it on disk.
    ASSERT_EQ(removeBox(other, true, false), 0);
    fs::remove_all(boxRoot() + "Box");
  }
}

TEST_F(RemoveBox, Refusals) {
  EXPECT_EQ(removeBox(0, true, false), 77);
  EXPECT_EQ(removeBox(999, true, false), BOX_RESULT_NOT_FOUND);
  EXPECT_TRUE(recorder().events().empty());
  EXPECT_TRUE(provider().calls.empty());
}

TEST_F(RemoveBox, WithoutUidNoCacheIsTouched) {
  int64_t id = makeBox("NoUid", "");
  // An empty uid would make the cache path point at the cache root, where this unrelated object
  // lies.
  vt::writeFile(dataDir() + "/cache/keep/object", "x");
  ASSERT_EQ(removeBox(id, false, false), 0);
  EXPECT_EQ(logLines("not deleting box cache because it's unset").size(), 2u);
  EXPECT_EQ(vt::readFile(dataDir() + "/cache/keep/object"), "x");
  EXPECT_TRUE(fs::is_directory(dataDir() + "/tmp/restored"));
}

// A folder name that is empty or does not name a folder of its own in the box
// root deletes nothing at all; the box keeps its rows, marked deleted.
TEST_F(RemoveBox, NamesOutsideTheBoxRootDeleteNothing) {
  vt::writeFile(homePath("keep.txt"), "home file");
  vt::writeFile(boxRoot() + "Neighbour/file.txt", "neighbour");
  vt::writeFile(dataDir() + "/cache/evil/object", "x");
  for (std::string name : {"", "..", ".", "Neighbour/..", "a/../.."}) {
    SCOPED_TRACE(name);
    recorder().clear();
    // The uid is hostile too: taken below the cache folder, "../cache" leads back to the cache
    // folder itself, which holds evil/object.
    int64_t id = addBox(name, "../cache");
    EXPECT_EQ(removeBox(id, false, false), 77);
    // The refusal comes after the box has been marked, so the row and its user stay but the state
    // is BOX_DELETED.
    EXPECT_EQ(one("select state from boxes where id = " + std::to_string(id)), std::to_string(BOX_DELETED));
    EXPECT_EQ(one("select count(*) from users where boxId = " + std::to_string(id)), "1");
    EXPECT_TRUE(recorder().events(AEV_DELETED).empty());
    clearTables();
  }
  EXPECT_EQ(vt::readFile(homePath("keep.txt")), "home file");
  EXPECT_EQ(vt::readFile(boxRoot() + "Neighbour/file.txt"), "neighbour");
  EXPECT_EQ(vt::readFile(dataDir() + "/cache/evil/object"), "x");
  // Of the five names only the empty one is reported as unset.
  EXPECT_EQ(logLines("not deleting box because name is unset").size(), 1u);
}

// A uid that would lead out of the object cache removes no cached objects of
// anything else; the rest of the removal goes on.
TEST_F(RemoveBox, UidsOutsideTheStoresDeleteNothing) {
  vt::writeFile(dataDir() + "/cache/other/object", "x");
  int64_t id = makeBox("Box", "..");
  // The folder is kept so that the test is about the uid alone. Below the cache, ".." names the
  // data folder, and following it would delete the other cache entries and everything else there.
  ASSERT_EQ(removeBox(id, false, true), 0);
  EXPECT_EQ(vt::readFile(dataDir() + "/cache/other/object"), "x");
  EXPECT_TRUE(fs::exists(dbFile()));
  EXPECT_EQ(rowCounts(id), "00000");
}

// A box folder that is a link to a folder elsewhere loses the link only.
TEST_F(RemoveBox, ALinkedBoxFolderLosesOnlyTheLink) {
  vt::writeFile(homePath("elsewhere/file.txt"), "precious");
  int64_t id = addBox("Linked", "uidlinked");
  fs::create_directory_symlink(homePath("elsewhere"), boxRoot() + "Linked");
  ASSERT_EQ(removeBox(id, false, false), 0);
  // symlink_status looks at the link itself. A check that follows links would ask about the target
  // folder, which must still exist.
  EXPECT_FALSE(fs::exists(fs::symlink_status(boxRoot() + "Linked")));
  EXPECT_EQ(vt::readFile(homePath("elsewhere/file.txt")), "precious");
}

// ---- deleteBox --------------------------------------------------------------------------

TEST_F(RemoveBox, DeleteBoxByTheProvidersAnswer) {
  struct Case {
    int64_t code;
    // Success removes the box. Without a connection it is only marked with 64 and its files stay,
    // while a refusal such as an invalid login or 33 leaves it in state 0 as before.
    std::string state;       // what stays of the box ("" gone)
    bool folderStays;
  } cases[] = {{0, "", false}, {PROTO_NO_CONNECTION, "64", true}, {PROTO_INVALID_LOGIN, "0", true}, {33, "0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    provider().boxList = BoxListJson::array();
    provider().calls.clear();
    provider().deleteBoxCode = c.code;
    int64_t id = makeBox("Doomed", "uiddoomed");
    EXPECT_EQ(deleteBox(id), c.code);
    auto requests = provider().callsOf("deleteBox");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].name, "Doomed");
    EXPECT_EQ(requests[0].serverId, 77);
    EXPECT_EQ(one("select state from boxes where id = " + std::to_string(id)), c.state.empty() ? "<none>" : c.state);
    EXPECT_EQ(fs::exists(boxRoot() + "Doomed/sub/file.txt"), c.folderStays);
    EXPECT_EQ(provider().boxList.size(), c.code == 0 ? 0u : 1u);
    // A box marked 64 still has its row but is no longer found by name, so getBoxId gives 0 for it
    // as for a removed box.
    EXPECT_EQ(getBoxId("Doomed") != 0, c.state == "0");
    clearTables();
    fs::remove_all(boxRoot() + "Doomed");
  }
}

TEST_F(RemoveBox, DeleteBoxWithoutUsableCredentials) {
  EXPECT_EQ(deleteBox(0), 77);
  EXPECT_EQ(deleteBox(4242), DB_NO_ROW);
  int64_t broken = makeBox("Broken", "uidbroken");
  // An empty access code makes the stored credentials unusable. deleteBox notices this before
  // sending a request, marks the box BOX_CREDS_BROKEN and leaves its files alone.
  Raw(dbFile()).exec("update boxes set accessCode = '' where id = " + std::to_string(broken));
  EXPECT_EQ(deleteBox(broken), PROTO_BROKEN_CREDENTIALS);
  EXPECT_TRUE(provider().callsOf("deleteBox").empty());
  EXPECT_EQ(one("select state from boxes where id = " + std::to_string(broken)), std::to_string(BOX_CREDS_BROKEN));
  EXPECT_TRUE(fs::exists(boxRoot() + "Broken/sub/file.txt"));
}

}  // namespace
