// Records no correct provider sends, put into pull replies by the stand-in: none becomes a row or reaches outside the box's folder, and the records after them are applied.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/datapaths.h"
#include "crypto/hash.h"
#include "crypto/settings.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull_fixture.h"

namespace {

using SJson = vt::Standin::Json;

// AES-256-CBC with PKCS#7 padding over every byte of `plain` (NULs too), as upper-case hex.
std::string encryptBytes(const std::string& keyHex, const std::string& ivHex, const std::string& plain) {
  const std::string out = vt::aesCbcPkcs7(true, keyHex, ivHex, plain).value_or("");
  static const char* digits = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : out) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

SJson with(SJson r, const char* key, SJson value) {
  r[key] = std::move(value);
  return r;
}

class PullHostile : public vt::PullHome {
 protected:
  // A file or folder record with every member as a correct provider sends it,
  // numbered `id` on node 2 (the stand-in numbers what it stores on node 1).
  SJson file(const std::string& plainName, int64_t id, int64_t perms = 0x4000) const {
    std::string iv = GenerateRandomHEX(128);
    return SJson{{"table", "files"},     {"nodeId", "2"}, {"id", std::to_string(id)},
                {"microTime", "1"},     {"name", encryptBytes(creds_.boxKey, iv, plainName)},
                {"perms", std::to_string(perms)}, {"objectName", newObjectName()},
                {"cipher", "cbc-aes-256|" + iv}};
  }
  SJson version(int64_t id, int64_t fileId) const {
    return SJson{{"table", "versions"}, {"nodeId", "2"},          {"id", std::to_string(id)},
                {"microTime", "1"},     {"fileNodeId", "2"},      {"fileId", std::to_string(fileId)},
                {"size", "5"},          {"modDate", "2026-01-01 00:00:00"}, {"chkSum", ""},
                {"email", creds_.email}, {"parent", ""},          {"objectName", newObjectName()},
                {"cipher", "cbc-aes-256|" + GenerateRandomHEX(128)}};
  }
  int64_t rowCount() const {
    return std::stoll(one("select (select count(*) from files) + (select count(*) from versions) + "
                          "(select count(*) from users)"));
  }
  // What lies in the test's HOME outside the data folder and the box's folder.
  std::vector<std::string> outsideTheBox() const {
    std::vector<std::string> out;
    for (auto& e : vt::outsideDataFolder(homePath("")))
      if (e.rfind("Vantoro/Team", 0) != 0) out.push_back(e);
    return out;
  }
};

TEST_F(PullHostile, UnusableRecordsAreRefusedAndThePullGoesOn) {
  standin_.setConfig({{"node", 1}});
  ASSERT_EQ(pull(), 0);  // the owner's own record first
  std::filesystem::create_directories(boxRoot() + "sentinel");
  vt::writeFile(boxRoot() + "sentinel/keep", "keep");
  const std::vector<std::string> before = outsideTheBox();

  const std::string key = creds_.boxKey;
  const std::string iv = GenerateRandomHEX(128);
  struct Case {
    std::string label;
    SJson record;
  };
  std::vector<Case> cases = {
      {"../x", file("../x", 5001)},
      {"/etc/x", file("/etc/x", 5002)},
      {"a/../../x", file("a/../../x", 5003)},
      {"a//b", file("a//b", 5004)},
      {"x NUL y", file(std::string("x\0y", 3), 5005)},
      {"256-byte component", file("a/" + std::string(256, 'n'), 5006)},
      {"undecryptable", with(file("x", 5007), "name", "ABCD")},
      {"wrong key", with(file("x", 5008), "name", encryptBytes(GenerateRandomHEX(256), iv, "abc"))},
      {"empty file name", file("", 5009, 0x2000)},
      {"object ..", with(file("o1", 5010), "objectName", "..")},
      {"object a/b", with(file("o2", 5011), "objectName", "a/b")},
      {"object digits", with(file("o3", 5012), "objectName", "123456789012")},
      {"ecb recipe", with(file("r1", 5013), "cipher", "ecb-aes-256|" + iv)},
      {"short IV", with(file("r2", 5014), "cipher", "cbc-aes-256|XYZ")},
      {"node 4000000000", with(file("n1", 5015), "nodeId", "4000000000")},
      {"node 0", with(file("n2", 5016), "nodeId", "0")},
      {"node as a number", with(file("n3", 5017), "nodeId", 3)},
      {"id -1", with(file("i1", 0), "id", "-1")},
      {"id 0", with(file("i2", 0), "id", "0")},
      {"member at node 0", SJson{{"table", "users"}, {"nodeId", "0"}, {"id", "9"}, {"email", "zero@vantoro.test"}}},
      {"size -5", with(version(6001, 1), "size", "-5")},
      {"size of 20 digits", with(version(6002, 1), "size", "12345678901234567890")},
      {"version of a refused file", version(6003, 5001)},
      {"table as a number", SJson{{"table", 7}, {"nodeId", "1"}, {"id", "1"}}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int64_t rowsBefore = rowCount();
    raw(SJson::array({c.record}));
    std::string ok = "ok" + std::to_string(++i);
    seed(SJson::array({fileRecord(ok)}));
    EXPECT_EQ(pull(), 0);
    EXPECT_EQ(rowCount(), rowsBefore + 1) << "only the record after it is stored";
    EXPECT_EQ(one("select count(*) from files where name = '" + ok + "'"), "1");
    EXPECT_TRUE(std::filesystem::is_directory(boxDir() + ok));
    EXPECT_EQ(outsideTheBox(), before);
    EXPECT_EQ(vt::readFile(boxRoot() + "sentinel/keep"), "keep");
  }
  EXPECT_TRUE(logLines("Aborting due to").empty());
  // The user hears of it once for the box; the refused numbers are not asked for again.
  size_t notices = 0;
  for (const auto& e : recorder().events(AEV_NOTIFICATION))
    if (e.file.find("were not accepted") != std::string::npos) ++notices;
  EXPECT_EQ(notices, 1u);
  auto pulls = standin_.log("box", "pull");
  ASSERT_FALSE(pulls.empty());
  const SJson& last = pulls.back()["data"];
  EXPECT_EQ(last["files"][1].get<int64_t>(), 5014);
  EXPECT_EQ(last["versions"][1].get<int64_t>(), 6003);
}

TEST_F(PullHostile, AFileInAPulledFoldersWayKeepsItsBytesUnderAConflictName) {
  vt::writeFile(boxDir() + "Docs", "my notes");
  vt::writeFile(boxDir() + "Docs (conflict)", "older conflict");
  seed(SJson::array({fileRecord("Docs"), fileRecord("Docs/Inner")}));
  EXPECT_EQ(pull(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(boxDir() + "Docs/Inner"));
  EXPECT_EQ(vt::readFile(boxDir() + "Docs (conflict 2)"), "my notes");
  EXPECT_EQ(vt::readFile(boxDir() + "Docs (conflict)"), "older conflict");
  EXPECT_EQ(one("select count(*) from files where name in ('Docs', 'Docs/Inner')"), "2");
  bool told = false;
  for (const auto& e : recorder().events(AEV_NOTIFICATION))
    told = told || e.file.find("Docs (conflict 2)") != std::string::npos;
  EXPECT_TRUE(told);
}

// Reply members of the wrong type or form, put in by the stand-in's reply fault.
TEST_F(PullHostile, RepliesOfTheWrongShapeChangeNothing) {
  standin_.setConfig({{"pageSize", 1}});
  seed(SJson::array({fileRecord("one"), fileRecord("two"), fileRecord("three"), fileRecord("four"),
                    fileRecord("five")}));
  ASSERT_EQ(pull(), 1) << "a correct reply with more waiting";
  const std::string box = std::to_string(creds_.boxId);
  const std::string boxTime = one("select microTime from boxes where id = " + box);
  struct Case {
    const char* label;
    SJson set;
  } cases[] = {
      {"hasMore as a text", {{"hasMore", "1"}}},
      {"hasMore true", {{"hasMore", true}}},
      {"records an object", {{"records", SJson{{"table", "files"}}}}},
      {"boxMicroTime with SQL", {{"boxMicroTime", "1; delete from files"}}},
      {"a 40 MiB reply", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string files = one("select count(*) from files");
    // The long reply is composed by the stand-in: sent through its control
    // request, 40 MiB took longer than that request may on a loaded machine.
    if (c.set.empty())
      standin_.fault(SJson{{"kind", "reply"}, {"op", "pull"}, {"pad", {{"member", "padding"}, {"bytes", 40 << 20}}}});
    else
      standin_.fault(SJson{{"kind", "reply"}, {"op", "pull"}, {"set", c.set}});
    int64_t more = pull();
    const std::string label = c.label;
    if (label.rfind("hasMore", 0) == 0 || label.rfind("boxMicroTime", 0) == 0) {
      EXPECT_EQ(more, label == "boxMicroTime with SQL" ? 1 : 0);
      EXPECT_EQ(one("select count(*) from files"), std::to_string(std::stoll(files) + 1)) << "its record is applied";
    } else {
      EXPECT_EQ(one("select count(*) from files"), files) << "nothing of the reply is applied";
    }
    EXPECT_EQ(one("select microTime from boxes where id = " + box), boxTime);
  }
  EXPECT_EQ(logLines("Server didn't return records").size(), 1u);
  standin_.setConfig({{"pageSize", 200}});
  EXPECT_EQ(pull(), 0) << "later replies are applied as usual";
  EXPECT_EQ(one("select count(*) from files where name in ('one', 'two', 'three', 'four', 'five')"), "5");
}

// A box with nothing refused when a reply begins may refuse a record in the
// middle of it: the records after it see that. A version by a refused member
// is refused too, not taken for one whose author is still to come (which
// would stop the pull at it, on every pass).
TEST_F(PullHostile, ARecordRefusedDuringAReplyIsSeenByTheRecordsAfterIt) {
  standin_.setConfig({{"node", 1}});
  ASSERT_EQ(pull(), 0);  // the owner's own record first
  ASSERT_EQ(one("select count(*) from settings where section = 'refusedRecords'"), "0");
  const SJson first = version(7101, 7001);
  const SJson nobody{{"table", "users"}, {"nodeId", "2"}, {"id", "7201"}, {"email", ""}};
  raw(SJson::array({file("kept.txt", 7001, 0x2000 | 0644), first, nobody, with(version(7102, 7001), "email", ""),
                    with(version(7103, 7001), "parent", first["objectName"])}));
  EXPECT_EQ(pull(), 0);
  EXPECT_TRUE(logLines("Aborting due to").empty());
  EXPECT_EQ(one("select group_concat(serverId) from (select v.serverId from versions v join files f on f.id = "
                "v.fileId where f.name = 'kept.txt' order by v.serverId)"),
            "7101,7103");
  EXPECT_EQ(one("select count(*) from settings where section = 'refusedRecords' and key = '" +
                std::to_string(creds_.boxId) + "|versions|2|7102'"),
            "1");
}

// "hasMore" with a page of which nothing could be kept would bring the same
// page back for ever: such a reply counts as having no more.
TEST_F(PullHostile, APageOfNothingKeptIsNotAskedForAgainAtOnce) {
  raw(SJson::array({SJson{{"table", "boxes"}}, with(fileRecord("x"), "nodeId", "0")}));
  standin_.fault(SJson{{"kind", "reply"}, {"op", "pull"}, {"set", {{"hasMore", 1}}}});
  EXPECT_EQ(pull(), 0);
  standin_.fault(SJson{{"kind", "reply"}, {"op", "pull"}, {"set", {{"hasMore", 1}}}});
  seed(SJson::array({fileRecord("kept")}));
  EXPECT_EQ(pull(), 1) << "a page that kept something may be followed by more";
}

// A folder that cannot be made because a file lies on its path (the user
// put one where the box's folder was) waits until the user moves the file:
// its row goes again by its own id (another row that carries the same object
// name stays), the record is held and the records after it are applied; once
// the path is free, the folder is made.
TEST_F(PullHostile, AFolderThatCannotBeMadeWaitsAndThePullGoesOn) {
  vt::FakeClock clock(unixMicros());
  exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) values (1, " +
       std::to_string(creds_.boxId) + ", 5, 4, 'blocker', 16877, 'blockerfolderobject', 0)");
  vt::writeFile(boxDir() + "blocker", "a plain file");
  SJson folder = fileRecord("blocker/sub");
  exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) values (1, " +
       std::to_string(creds_.boxId) + ", 5, 5, 'other.txt', 8192, '" + folder["objectName"].get<std::string>() +
       "', 0)");
  seed(SJson::array({folder, fileRecord("after")}));
  EXPECT_EQ(pull(), 0);
  EXPECT_TRUE(logLines("Aborting due to").empty());
  EXPECT_EQ(one("select count(*) from files where name = 'blocker/sub'"), "0");
  EXPECT_EQ(one("select count(*) from files where name = 'other.txt'"), "1");
  EXPECT_EQ(one("select count(*) from files where name = 'after'"), "1");
  EXPECT_EQ(vt::readFile(boxDir() + "blocker"), "a plain file");
  EXPECT_EQ(logLines("Holding " + std::to_string(creds_.boxId) + "|files|").size(), 1u);
  EXPECT_EQ(pull(), 0);
  EXPECT_EQ(one("select count(*) from files where name = 'blocker/sub'"), "0") << "tried again only after a pause";

  ASSERT_EQ(::rename((boxDir() + "blocker").c_str(), (boxDir() + "blocker.txt").c_str()), 0);
  clock.advanceMs((HELD_FIRST_PAUSE_S + HELD_TICK_S) * 1000);
  EXPECT_EQ(pull(), 0);
  EXPECT_EQ(one("select count(*) from files where name = 'blocker/sub'"), "1");
  EXPECT_TRUE(std::filesystem::is_directory(boxDir() + "blocker/sub"));
  EXPECT_EQ(one("select count(*) from settings where section = 'heldRecords'"), "0");
}

// The patterns as the settings loader compiles them, for one test.
class NamePatterns {
 public:
  NamePatterns() : ignore_(appState.ignorePattern), invalid_(appState.invalidNamePattern) { compileNamePatterns(); }
  ~NamePatterns() {
    appState.ignorePattern = ignore_;
    appState.invalidNamePattern = invalid_;
  }

 private:
  std::shared_ptr<RegexPattern> ignore_, invalid_;
};

// Names this client never synchronises are refused like invalid ones, in any
// component: no row, nothing made on disk, the record after them applied.
TEST_F(PullHostile, NamesNeverSynchronisedAreRefused) {
  NamePatterns patterns;
  standin_.setConfig({{"node", 1}});
  ASSERT_EQ(pull(), 0);
  vt::writeFile(boxDir() + "proj/.env", "API_KEY=mine");
  const char* names[] = {".env", "proj/.env", ".git", ".git/hooks/pre-commit", "a/desktop.ini", "notes.txt~",
                         "~lock.doc", "x/con", "trailing."};
  int64_t id = 7100;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const bool folder = std::string(name) == ".git";
    raw(SJson::array({file(name, ++id, folder ? 0x4000 : 0x2000 | 0x2000000 | 0x100)}));
    seed(SJson::array({fileRecord("ok" + std::to_string(id))}));
    EXPECT_EQ(pull(), 0);
    EXPECT_EQ(one("select count(*) from files where name = '" + std::string(name) + "'"), "0");
    EXPECT_EQ(one("select count(*) from files where name = 'ok" + std::to_string(id) + "'"), "1");
  }
  EXPECT_FALSE(std::filesystem::exists(boxDir() + ".git"));
  EXPECT_EQ(vt::readFile(boxDir() + "proj/.env"), "API_KEY=mine");
  EXPECT_TRUE(logLines("Aborting due to").empty());
  // Asked past, not again.
  EXPECT_EQ(pull(), 0);
  EXPECT_EQ(standin_.log("box", "pull").back()["data"]["files"][1].get<int64_t>(), id);
}

// A purge deletes the file's rows, but not how far the box has pulled: the
// purged version is not asked for again, a version or event of the purged
// file that still comes is set aside, and later records arrive. The local
// copy goes to the trash first; the cached object only after it.
TEST_F(PullHostile, APurgeStallsNoLaterPullAndKeepsItsCopyInTheTrash) {
  standin_.setConfig({{"node", 1}});
  ASSERT_EQ(pull(), 0);
  const std::string content = "gone!";
  auto versionOf = [&](int64_t versionId, int64_t fileId) {
    SJson v = version(versionId, fileId);
    v["chkSum"] = HashOfString(content, "sha-1");
    return v;
  };
  auto stored = [&](const std::string& name, int64_t id) {
    return with(with(fileRecord(name, 0x2000), "nodeId", "2"), "id", std::to_string(id));
  };
  seed(SJson::array({stored("keep.txt", 7001), stored("gone.txt", 7002), stored("twice.txt", 7003),
                    versionOf(8001, 7001), versionOf(8002, 7002), versionOf(8003, 7003)}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(one("select count(*) from versions"), "3");
  auto cached = [&](const std::string& name) {
    return getCachePath(creds_.uid, one("select v.objectName from versions v join files f on f.id = v.fileId where "
                                        "f.name = '" + name + "'"));
  };
  const std::string goneObject = cached("gone.txt"), twiceObject = cached("twice.txt");
  for (const std::string& o : {goneObject, twiceObject}) vt::writeFile(o, content);
  vt::writeFile(boxDir() + "gone.txt", content);
  vt::writeFile(boxDir() + "twice.txt", content);
  auto purge = [&](int64_t eventId, int64_t fileId) {
    return SJson{{"table", "events"}, {"nodeId", "2"},        {"id", std::to_string(eventId)},
                {"microTime", "1"},  {"type", "8"},          {"email", creds_.email},
                {"subject", std::to_string(fileId)},          {"subjectNodeId", "2"}};
  };

  // The trash cannot take twice.txt: its copy stays, and so does its object.
  const std::string trash = homePath(".local/share/Trash");
  std::filesystem::create_directories(homePath(".local/share"));
  vt::writeFile(trash, "not a folder");
  seed(SJson::array({purge(9001, 7003)}));
  EXPECT_EQ(pull(), 0);
  EXPECT_EQ(vt::readFile(boxDir() + "twice.txt"), content);
  EXPECT_TRUE(std::filesystem::exists(twiceObject));
  std::filesystem::remove(trash);

  recorder().clear();
  seed(SJson::array({purge(9002, 7002)}));
  EXPECT_EQ(pull(), 0);
  EXPECT_EQ(one("select count(*) from files where name = 'gone.txt'"), "0");
  EXPECT_FALSE(std::filesystem::exists(boxDir() + "gone.txt"));
  EXPECT_EQ(vt::readFile(trash + "/files/gone.txt"), content);
  EXPECT_NE(vt::readFile(trash + "/info/gone.txt.trashinfo").find("Path=" + boxDir() + "gone.txt\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(goneObject));
  size_t told = 0;
  for (const auto& e : recorder().events(AEV_NOTIFICATION))
    if (e.file.find("in your trash") != std::string::npos) ++told;
  EXPECT_EQ(told, 1u);

  // Later records, and a forged version and event of the purged file, all in one reply.
  SJson late = versionOf(8010, 7002);
  SJson lateEvent = SJson{{"table", "events"}, {"nodeId", "2"},  {"id", "9010"},     {"microTime", "1"},
                        {"type", "1"},       {"email", creds_.email}, {"subject", "7002"}, {"subjectNodeId", "2"}};
  seed(SJson::array({late, lateEvent, stored("later.txt", 7004), versionOf(8011, 7004)}));
  EXPECT_EQ(pull(), 0);
  EXPECT_EQ(pull(), 0);
  EXPECT_EQ(one("select count(*) from versions v join files f on f.id = v.fileId where f.name = 'later.txt'"), "1");
  EXPECT_TRUE(logLines("Aborting due to").empty());
  const SJson asked = standin_.log("box", "pull").back()["data"];
  EXPECT_GE(asked["versions"][1].get<int64_t>(), 8010);
  EXPECT_GE(asked["files"][1].get<int64_t>(), 7004);
}

// A provider replays a version record the file holds under new numbers:
// the unique (object, file) pair refuses the row, so it would come back with
// every pull. It is skipped once with a log line and asked past; a record
// that comes twice under the same numbers changes nothing.
TEST_F(PullHostile, AReplayedVersionRecordIsSkippedOnceAndAskedPast) {
  auto stored = [&](const std::string& name, int64_t id) {
    return with(with(fileRecord(name, 0x2000), "nodeId", "2"), "id", std::to_string(id));
  };
  const SJson first = version(8101, 7101);
  seed(SJson::array({stored("v.txt", 7101), first}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(one("select count(*) from versions"), "1");
  clearLog();
  recorder().clear();
  seed(SJson::array({with(first, "id", "8102"), stored("after.txt", 7102), version(8103, 7102)}));
  raw(SJson::array({first}));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one("select count(*) from versions"), "2");
  EXPECT_EQ(one("select count(*) from versions v join files f on f.id = v.fileId where f.name = 'after.txt'"), "1");
  EXPECT_EQ(logLines("Skipping version record 2/8102").size(), 1u) << log();
  EXPECT_TRUE(logLines("Skipping version record 2/8101").empty());
  EXPECT_TRUE(recorder().events(AEV_ERROR).empty());
  EXPECT_GE(standin_.log("box", "pull").back()["data"]["versions"][1].get<int64_t>(), 8103);
}

// A second record for the box's top folder (a member's client that lost its
// row posts one again) leaves the one live top folder row alone and is asked
// past: two live rows would start two folder threads on one folder.
TEST_F(PullHostile, ASecondTopFolderRecordLeavesOneTopFolderRow) {
  seed(SJson::array({file("", 7201)}));
  ASSERT_EQ(pull(), 0);
  const std::string top = one("select id from files where name = ''");
  ASSERT_FALSE(top.empty());
  seed(SJson::array({file("", 7202), file("later", 7203)}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one("select group_concat(id) from files where name = '' and 0 = perms & 8388608"), top);
  EXPECT_EQ(one("select count(*) from files where name = 'later'"), "1");
  EXPECT_GE(standin_.log("box", "pull").back()["data"]["files"][1].get<int64_t>(), 7203);
}

// The list of set-aside records is bounded; what it drops still counts as
// seen, so the known-highest lists do not fall back.
TEST_F(PullHostile, TheSetAsideListIsBoundedWithoutAskingForOldRecordsAgain) {
  const std::string box = std::to_string(creds_.boxId);
  for (int node = 1; node <= 3; ++node)
    for (int id = 1; id <= 40; ++id)
      exec("insert into settings (section, key, value) values ('refusedRecords', '" + box + "|versions|" +
           std::to_string(node) + "|" + std::to_string(node * 1000 + id) + "', '')");
  std::vector<int64_t> before;
  raiseToRefused(creds_.boxId, "versions", before);
  capSetAside(50);
  EXPECT_LE(std::stoll(one("select count(*) from settings where section = 'refusedRecords'")), 50);
  std::vector<int64_t> after;
  raiseToRefused(creds_.boxId, "versions", after);
  EXPECT_EQ(after, before);
  EXPECT_EQ(before, (std::vector<int64_t>{1040, 2040, 3040}));
}

}  // namespace
