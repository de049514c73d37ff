// The pull pass against the provider stand-in: the request it sends, the records a second member posts with the client's own requests, the status line and the check for overwritten changes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "crypto/hash.h"
#include "protocol/filerequests.h"
#include "sync/pull_fixture.h"
#include "sync/pull/heldrecords.h"

namespace {

using SJson = vt::Standin::Json;

class Pull : public vt::PullHome {
 protected:
  // The member "Friend" of the box, made on the first call; its users row id.
  std::string friendOfBox() {
    const std::string box = std::to_string(creds_.boxId);
    if (one("select count(*) from users where email = 'friend@vantoro.test'") == "0")
      exec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (1, " + box +
           ", 1, 40, 4, 'friend@vantoro.test', 'Friend', '')");
    return one("select id from users where email = 'friend@vantoro.test'");
  }
  // A file of the box; its files row id.
  std::string fileOfBox(const std::string& name) {
    exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) values (1, " +
         std::to_string(creds_.boxId) + ", 1, 50, '" + name + "', 8192, 'obj', 0)");
    return one("select id from files where name = '" + name + "'");
  }
  // A version of the file by `user`, taken by the provider at `micro` and
  // numbered `serverId` on `node`; its date names the day `micro`.
  void versionOf(const std::string& fileId, int64_t micro, int64_t node, int64_t serverId, const std::string& user,
                 const std::string& object, const std::string& parent) {
    exec("insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, parent, "
         "objectName, cipher, state) values (" + std::to_string(micro) + ", " + fileId + ", " + std::to_string(node) +
         ", " + std::to_string(serverId) + ", 1, '2026-05-0" + std::to_string(micro) + " 10:00:00', '', " + user +
         ", '" + parent + "', '" + object + "', '', 0)");
  }
};

std::vector<std::string> keysOf(const SJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST_F(Pull, RequestNamesTheHighestNumberHeldPerNodeAndAsksForTheBoxTimeOnce) {
  const std::string box = std::to_string(creds_.boxId);
  exec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values "
       "(1, " + box + ", 1, 17, 4, 'a@vantoro.test', '', ''), (1, " + box + ", 3, 5, 4, 'c@vantoro.test', '', ''), "
       "(1, " + box + ", 2, -1, 4, 'b@vantoro.test', '', '')");
  EXPECT_EQ(pull(), 0);
  auto pulls = standin_.log("box", "pull");
  ASSERT_EQ(pulls.size(), 1u);
  const SJson& data = pulls[0]["data"];
  EXPECT_EQ(keysOf(data), (std::vector<std::string>{"clientOs", "clientVersion", "op", "email", "accessCode", "boxId",
                                                    "boxTime", "files", "users", "versions", "events"}));
  EXPECT_EQ(data["users"], SJson::array({17, 0, 5}));
  EXPECT_EQ(data["files"], SJson::array({0}));
  EXPECT_EQ(data["events"], SJson::array({0}));
  EXPECT_EQ(data["boxTime"], 1);
  EXPECT_NE(one("select microTime from boxes where id = " + box), "0");
  EXPECT_EQ(log().find(creds_.accessCode), std::string::npos) << "the request's log line masks the access code";

  EXPECT_EQ(pull(), 0);
  pulls = standin_.log("box", "pull");
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_FALSE(pulls[1]["data"].contains("boxTime")) << "the box time is stored after the first reply";
  EXPECT_EQ(appState.statusText, "ONLINE");
}

TEST_F(Pull, NoBoxOfThatIdentifierSendsNothingAndClearsTheStatus) {
  appState.statusText = "ONLINE";
  EXPECT_EQ(pullProcessor("no-such-uid"), 0);
  EXPECT_TRUE(standin_.log("box", "pull").empty());
  EXPECT_EQ(appState.statusText, "");
}

// What a second member posts with the client's own requests comes home as
// rows, folders and events; the client's own posts are completed in place.
TEST_F(Pull, RecordsOfASecondMemberAndOwnPostsAreStoredAndCompleted) {
  const std::string box = std::to_string(creds_.boxId);
  std::string code;
  ASSERT_EQ(postBoxInvite(creds_, 0, 4, "friend@vantoro.test", "Friend", "from work", code), 0);
  BoxCredentials other = creds_;
  other.email = "friend@vantoro.test";
  other.accessCode = code;
  // The invitation as this client recorded it: waiting for its ids.
  exec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (0, " + box +
       ", 0, -1, 4, 'friend@vantoro.test', '', '')");
  auto [spacedName, spacedRecipe] = enc("  Spaced Out ");
  seed(SJson::array({SJson{{"table", "users"}, {"email", "  spaced@vantoro.test "}, {"roleId", "3"},
                         {"name", spacedName}, {"notes", ""}, {"cipher", spacedRecipe}}}));

  int64_t err = -1;
  EXPECT_FALSE(postNewFile(other, "Shared", 0x4000 | 0755, err).empty());
  EXPECT_FALSE(postNewFile(other, "Old", 0x4000 | 0x800000, err).empty());
  // An own new file, posted and not yet confirmed, whose row still holds its own name.
  std::string ownObject = postNewFile(creds_, "Shared/own.txt", 0x2000 | 0644, err);
  ASSERT_EQ(err, 0);
  exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) values (0, " + box +
       ", 0, -1, 'Shared/own.txt', 8192, 'Shared/own.txt', 1048576)");
  std::string ownRowId = one("select id from files where name = 'Shared/own.txt'");
  // A file the provider knows already under the name another member now uses.
  exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) values (1, " + box +
       ", 9, 99, 'dup.txt', 8192, 'abcdefabcdefabcdef', 0)");
  EXPECT_FALSE(postNewFile(other, "dup.txt", 0x2000 | 0644, err).empty());
  EXPECT_FALSE(postNewFile(other, "Shared/cached.txt", 0x2000 | 0644, err).empty());
  EXPECT_FALSE(postNewFile(other, "Shared/missing.txt", 0x2000 | 0644, err).empty());

  auto fileOf = [&](const std::string& object) {
    for (const auto& r : pulled(creds_, "files"))
      if (r.value("objectName", "") == object) return r;
    return SJson();
  };
  auto versionOf = [&](const BoxCredentials& who, const SJson& file, const std::string& plain, const std::string& dir) {
    std::string iv = GenerateRandomHEX(128);
    makeChunks(dir, plain, creds_.boxKey, iv);
    int64_t e = -1;
    std::string object = postUpdateFile(who, std::stoll(file["nodeId"].get<std::string>()),
                                        std::stoll(file["id"].get<std::string>()), "", static_cast<int64_t>(plain.size()),
                                        "2026-03-04 05:06:07", HashOfString(plain, "sha-1"), dir, "cbc-aes-256|" + iv, e);
    EXPECT_EQ(e, 0) << lastBoxErrorText();
    return object;
  };
  SJson cachedFile, missingFile;
  for (const auto& r : pulled(creds_, "files")) {
    std::string name = independentDecrypt(creds_.boxKey, r["cipher"].get<std::string>().substr(12), r["name"]);
    if (name == "Shared/cached.txt") cachedFile = r;
    if (name == "Shared/missing.txt") missingFile = r;
  }
  ASSERT_FALSE(cachedFile.is_null());
  ASSERT_FALSE(missingFile.is_null());
  std::string cachedObject = versionOf(other, cachedFile, "cached content", dataPath("uploads/c/"));
  std::string missingObject = versionOf(other, missingFile, "missing content", dataPath("uploads/m/"));
  std::string ownVersion = versionOf(creds_, fileOf(ownObject), "own content", dataPath("uploads/o/"));
  // The cached object is in the store already; the own version has its unconfirmed row.
  vt::writeFile(getCachePath(creds_.uid, cachedObject), "cached content");
  exec("insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, parent, "
       "objectName, cipher, state) values (0, " + ownRowId + ", 0, -1, 11, '2026-03-04 05:06:07', 'x', " +
       std::to_string(creds_.userId) + ", '', '" + ownVersion + "', '', 1048576)");
  exec("update boxes set state = state | 2 where id = " + box);

  EXPECT_EQ(pull(), 0);

  // Members: names decrypted and trimmed, the invitation completed in place.
  EXPECT_EQ(one("select count(*) || '|' || min(serverId > 0) from users where email = 'friend@vantoro.test'"), "1|1");
  EXPECT_EQ(one("select name from users where email = 'friend@vantoro.test'"), "Friend");
  EXPECT_EQ(one("select name from users where email = 'spaced@vantoro.test'"), "Spaced Out");
  // Folders: made on disk; only the live one announced.
  EXPECT_TRUE(std::filesystem::is_directory(boxDir() + "Shared"));
  EXPECT_TRUE(std::filesystem::is_directory(boxDir() + "Old"));
  std::vector<std::string> created;
  for (const auto& e : recorder().events(AEV_CREATED)) created.push_back(e.fileInfo ? e.fileInfo->filePath : "");
  EXPECT_NE(std::find(created.begin(), created.end(), "Shared"), created.end());
  EXPECT_EQ(std::find(created.begin(), created.end(), "Old"), created.end());
  // The own file row confirmed (same id), its parent stamped.
  EXPECT_EQ(one("select id || '|' || (serverId > 0) || '|' || objectName from files where name = 'Shared/own.txt'"),
            ownRowId + "|1|" + ownObject);
  EXPECT_NE(one("select lastActivity from files where name = 'Shared'"), "NULL");
  // The name held by a provider-known row: the row's own rename or deletion
  // may be late, so the new record waits for it a while (below).
  EXPECT_EQ(one("select count(*) from files where name = 'dup.txt'"), "1");
  // Versions: the cached object counts as stored, the missing one not; the own row is completed.
  EXPECT_EQ(one("select state from versions where objectName = '" + cachedObject + "'"), "8");
  EXPECT_EQ(one("select objectName from files where name = 'Shared/cached.txt'"), cachedObject);
  EXPECT_EQ(one("select state from versions where objectName = '" + missingObject + "'"), "0");
  // Looking for an object in the store makes no folder for it there.
  if (missingObject.compare(0, 2, cachedObject, 0, 2) != 0) {
    EXPECT_FALSE(std::filesystem::exists(dataPath("cache/" + creds_.uid + "/" + missingObject.substr(0, 2))));
  }
  EXPECT_NE(one("select objectName from files where name = 'Shared/missing.txt'"), missingObject);
  EXPECT_EQ(one("select count(*) || '|' || min(serverId > 0) || '|' || min(state) from versions where objectName = '" +
                ownVersion + "'"),
            "1|1|1048576");
  EXPECT_TRUE(logLines("Did not update 1 row").empty());
  // The box's invitation bit went with the first file record, once.
  EXPECT_EQ(one("select state & 2 from boxes where id = " + box), "0");
  EXPECT_EQ(logLines("state = state & ~2").size(), 1u);
  // The reply was shown busy while applied: up, then down.
  std::vector<int64_t> counts;
  for (const auto& e : recorder().events(AEV_TRANSFERRING)) counts.push_back(e.stuff);
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 0}));
  EXPECT_TRUE(recorder().events(AEV_ERROR).empty());
  // Nothing moved the name away: after the bound the record gets a second row of that name.
  vt::FakeClock clock(unixMicros());
  clock.advanceMs((HELD_BOUND_S + HELD_TICK_S) * 1000);
  EXPECT_EQ(pull(), 0);
  EXPECT_EQ(one("select count(*) from files where name = 'dup.txt'"), "2");
}

// A version whose file has not come yet (its node lags) stops nothing: it is
// held, the reply goes on and the next page is asked for at once; the
// version is stored as soon as its file comes.
TEST_F(Pull, AVersionOfAFileStillToComeIsHeldUntilTheFileComes) {
  standin_.setConfig({{"pageSize", 1}});
  seed(SJson::array({fileRecord("A"), fileRecord("B")}));  // with the owner: three records, one per reply
  const std::string object = newObjectName();
  raw(SJson::array({SJson{{"table", "versions"}, {"nodeId", "1"}, {"id", "77"}, {"fileNodeId", "1"},
                        {"fileId", "999999"}, {"size", "1"}, {"chkSum", ""}, {"email", creds_.email},
                        {"objectName", object}, {"cipher", "cbc-aes-256|" + GenerateRandomHEX(128)}}}));
  EXPECT_EQ(pull(), 1) << "a page that was kept is followed by the next at once";
  for (int i = 0; i < 10 && pull() == 1; ++i) {
  }
  EXPECT_EQ(one("select count(*) from files where name in ('A', 'B')"), "2");
  EXPECT_EQ(one("select count(*) from versions"), "0");
  EXPECT_TRUE(logLines("Aborting due to").empty());
  EXPECT_EQ(logLines("Holding " + std::to_string(creds_.boxId) + "|versions|1|77:").size(), 1u);

  SJson late = fileRecord("late.txt", 0x2000);
  late["nodeId"] = "1";
  late["id"] = "999999";
  seed(SJson::array({late}));
  for (int i = 0; i < 10 && pull() == 1; ++i) {
  }
  EXPECT_EQ(one("select f.name from versions v join files f on f.id = v.fileId where v.objectName = '" + object + "'"),
            "late.txt");
  EXPECT_EQ(one("select count(*) from settings where section = 'heldRecords'"), "0");
}

// A version as another client may write it: blanks around the author's
// address and its checksum in upper case. It is stored under its author, its
// checksum in the one case every comparison of this client meets, and the
// object already in the store counts.
TEST_F(Pull, AVersionWithABlankPaddedAuthorAndAnUpperCaseSumIsStored) {
  seed(SJson::array({fileRecord("f.txt", 0x2000)}));
  ASSERT_EQ(pull(), 0);
  const std::string node = one("select nodeId from files where name = 'f.txt'");
  const std::string id = one("select serverId from files where name = 'f.txt'");
  const std::string object = newObjectName();
  vt::writeFile(getCachePath(creds_.uid, object), "hello");
  std::string sum = HashOfString("hello", "sha-1");
  for (char& c : sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  raw(SJson::array({SJson{{"table", "versions"}, {"nodeId", "2"}, {"id", "7001"}, {"microTime", "1"},
                        {"fileNodeId", node}, {"fileId", id}, {"size", "5"}, {"modDate", "2026-01-01 00:00:00"},
                        {"chkSum", sum}, {"email", "  " + creds_.email + " "}, {"parent", ""},
                        {"objectName", object}, {"cipher", "cbc-aes-256|" + GenerateRandomHEX(128)}}}));
  EXPECT_EQ(pull(), 0);
  EXPECT_TRUE(logLines("Aborting due to").empty());
  EXPECT_EQ(one("select userId || '|' || chkSum || '|' || state from versions where objectName = '" + object + "'"),
            std::to_string(creds_.userId) + "|" + getFileChkSum(getCachePath(creds_.uid, object), true) + "|8");
}

// A version whose object the store holds already is what the file's disk
// copy holds only when it is the file's newest: one that comes late (an older
// one, in the provider's order) leaves the row naming the newer one.
TEST_F(Pull, AStoredVersionThatComesLateLeavesTheFilesObjectAlone) {
  seed(SJson::array({fileRecord("f.txt", 0x2000)}));
  ASSERT_EQ(pull(), 0);
  const std::string node = one("select nodeId from files where name = 'f.txt'");
  const std::string id = one("select serverId from files where name = 'f.txt'");
  auto version = [&](const std::string& number, const std::string& microTime, const std::string& content) {
    const std::string object = newObjectName();
    vt::writeFile(getCachePath(creds_.uid, object), content);
    raw(SJson::array({SJson{{"table", "versions"}, {"nodeId", "2"}, {"id", number}, {"microTime", microTime},
                            {"fileNodeId", node}, {"fileId", id}, {"size", std::to_string(content.size())},
                            {"modDate", "2026-01-01 00:00:00"}, {"chkSum", HashOfString(content, "sha-1")},
                            {"email", creds_.email}, {"parent", ""}, {"objectName", object},
                            {"cipher", "cbc-aes-256|" + GenerateRandomHEX(128)}}}));
    EXPECT_EQ(pull(), 0);
    return object;
  };
  const std::string newer = version("7301", "2000", "newer");
  EXPECT_EQ(one("select objectName from files where name = 'f.txt'"), newer);
  const std::string older = version("7302", "1000", "older");
  EXPECT_EQ(one("select state & 8 from versions where objectName = '" + older + "'"), "8");
  EXPECT_EQ(one("select objectName from files where name = 'f.txt'"), newer);
}

// Another thread commits while a reply is being applied, right after the
// pull's first read: the pull's transaction holds the write lock from its
// start, so its own writes neither wait for ever nor fail, and the other
// writer simply waits its turn.
struct Intruder {
  std::string dbFile;
  bool began = false;  // the application's transaction began
  bool read = false;   // its first read of the files table ran
  bool done = false;
  int rc = -1;
};
// Commits from another connection just before the statement that follows
// the application's first read of the files table, whatever that read is.
int intrude(unsigned type, void* ctx, void* p, void*) {
  auto* in = static_cast<Intruder*>(ctx);
  const char* sql = type == SQLITE_TRACE_STMT ? sqlite3_sql(static_cast<sqlite3_stmt*>(p)) : nullptr;
  if (in->done || !sql) return 0;
  const std::string text(sql);
  if (!in->began) {
    in->began = text.rfind("begin", 0) == 0;
    return 0;
  }
  if (!in->read) {
    in->read = text.rfind("select", 0) == 0 && text.find(" from files") != std::string::npos;
    return 0;
  }
  in->done = true;
  sqlite3* other = nullptr;
  if (sqlite3_open_v2(in->dbFile.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(other, 100);  // the pull runs on this very thread: never wait for it long
    in->rc = sqlite3_exec(other, "insert into settings (section, key, value) values ('intruder', 'k', 'v')", nullptr,
                          nullptr, nullptr);
  }
  sqlite3_close_v2(other);
  return 0;
}

TEST_F(Pull, AWriterThatCommitsDuringTheApplicationNeitherBlocksNorBreaksIt) {
  seed(SJson::array({fileRecord("A"), fileRecord("B")}));
  Intruder in{dbFile()};
  ASSERT_EQ(sqlite3_trace_v2(threadBlock().db, SQLITE_TRACE_STMT, intrude, &in), SQLITE_OK);
  EXPECT_EQ(pull(), 0);
  (void)sqlite3_trace_v2(threadBlock().db, 0, nullptr, nullptr);
  ASSERT_TRUE(in.done);
  EXPECT_EQ(in.rc, SQLITE_BUSY) << "the pull's transaction did not hold the write lock";
  EXPECT_EQ(one("select count(*) from files where name in ('A', 'B')"), "2");
  EXPECT_TRUE(logLines("Waiting for db lock").empty());
  EXPECT_TRUE(logLines("Aborting due to").empty());
}

// A window that refills its list on "created" or "deleted" reads the rows
// from its own connection: no such event may be posted before the rows it
// names are committed, or the list shows what they replaced.
struct CommitWatch {
  vt::AppEventRecorder* recorder;
  int64_t commits = 0;
  size_t toldBeforeFirstCommit = 0;
};
int watchCommits(unsigned type, void* ctx, void* p, void*) {
  auto* w = static_cast<CommitWatch*>(ctx);
  const char* sql = type == SQLITE_TRACE_STMT ? sqlite3_sql(static_cast<sqlite3_stmt*>(p)) : nullptr;
  if (!sql || std::string(sql) != "commit") return 0;
  if (w->commits++ == 0)
    w->toldBeforeFirstCommit = w->recorder->events(AEV_CREATED).size() + w->recorder->events(AEV_DELETED).size();
  return 0;
}

TEST_F(Pull, FilesAreToldToTheWindowsOnlyOnceTheirRowsAreCommitted) {
  seed(SJson::array({fileRecord("A", 0), fileRecord("B", 0)}));
  CommitWatch watch{&recorder()};
  ASSERT_EQ(sqlite3_trace_v2(threadBlock().db, SQLITE_TRACE_STMT, watchCommits, &watch), SQLITE_OK);
  EXPECT_EQ(pull(), 0);
  (void)sqlite3_trace_v2(threadBlock().db, 0, nullptr, nullptr);
  ASSERT_GE(watch.commits, 1);
  EXPECT_EQ(watch.toldBeforeFirstCommit, 0u);
  EXPECT_EQ(recorder().events(AEV_CREATED).size(), 2u);
}

TEST_F(Pull, StatusLineFollowsTheOutcomeAndTheGuisState) {
  struct Case {
    const char* fault;  // "" none, else a fault kind on the pull
    int64_t code;
    bool busy;
    const char* notice;
    const char* expected;
  } cases[] = {
      {"code", 53, false, "", "MAINTENANCE MODE"},
      {"empty", 0, false, "", "OFFLINE"},
      {"", 0, false, "", "ONLINE"},
      {"", 0, true, "", "ONLINE → SYNC DATA"},
      {"code", 53, true, "disk full", "MAINTENANCE MODE → ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    if (*c.fault) {
      SJson fault = {{"kind", c.fault}, {"op", "pull"}};
      if (c.code) fault["code"] = c.code;
      standin_.fault(fault);
    }
    appState.syncIndicator = c.busy;
    {
      std::lock_guard<std::mutex> lock(appState.textMutex);
      appState.currentNotice = c.notice;
    }
    (void)pull();
    // The pass itself shows the reply as busy only while applying it.
    EXPECT_EQ(appState.statusText, c.expected);
  }
  appState.syncIndicator = false;
  std::lock_guard<std::mutex> lock(appState.textMutex);
  appState.currentNotice.clear();
}

// Two versions made on the same parent: this user's later one overwrote the
// other member's, which the user hears of once.
TEST_F(Pull, OverwrittenChangesAreToldOnceThenMarked) {
  const std::string friendId = friendOfBox();
  const std::string fileId = fileOfBox("plan.txt");
  versionOf(fileId, 1, 1, 1, friendId, "base000000001", "");
  versionOf(fileId, 2, 1, 2, friendId, "theirs0000001", "base000000001");
  versionOf(fileId, 3, 1, 3, std::to_string(creds_.userId), "mine000000001", "base000000001");
  checkConflicts();
  auto notes = recorder().events(AEV_NOTIFICATION);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].file, "Your changes to the file \"Team/plan.txt\" have overwritten the changes made by Friend "
                           "<friend@vantoro.test> on 2026-05-02 10:00:00.");
  EXPECT_EQ(one("select state from versions where objectName = 'mine000000001'"), "32768");
  recorder().clear();
  checkConflicts();
  EXPECT_TRUE(recorder().events(AEV_NOTIFICATION).empty());
}

// Two versions on one parent taken at the same time, numbered on two nodes:
// the node decides which one came later, alike on every client, whatever
// their numbers or the order they arrived in, and only the later one's
// author hears of it.
TEST_F(Pull, OfTwoVersionsAtOneTimeTheOneOnTheHigherNodeIsTheLater) {
  const std::string friendId = friendOfBox();
  struct Case {
    const char* name;
    int64_t mineNode, theirsNode;
    bool told;
  } cases[] = {
      {"mine on the higher node", 2, 1, true},
      {"theirs on the higher node", 1, 2, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(i++);
    const std::string fileId = fileOfBox("same time " + n + ".txt");
    versionOf(fileId, 1, 1, 1, friendId, "base00000000" + n, "");
    versionOf(fileId, 5, c.mineNode, 900, std::to_string(creds_.userId), "mine00000000" + n, "base00000000" + n);
    versionOf(fileId, 5, c.theirsNode, 7, friendId, "theirs0000000" + n, "base00000000" + n);
    recorder().clear();
    checkConflicts();
    EXPECT_EQ(recorder().events(AEV_NOTIFICATION).size(), c.told ? 1u : 0u);
    // The later one is marked as seen; the earlier is the base of the comparison and stays as it was.
    const std::string later = c.told ? "mine00000000" + n : "theirs0000000" + n;
    const std::string earlier = c.told ? "theirs0000000" + n : "mine00000000" + n;
    EXPECT_EQ(one("select state from versions where objectName = '" + later + "'"), "32768");
    EXPECT_EQ(one("select state from versions where objectName = '" + earlier + "'"), "0");
  }
}

}  // namespace
