// Events of a second member pulled from the provider stand-in: renames, deletions, permission changes, purges, publishing and member changes on rows and disk; the client's own events confirmed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <string_view>
#include <thread>

#include "box/restore.h"
#include "core/crashpoint.h"
#include "core/threadblock.h"
#include "net/pool.h"
#include "sync/local/postfile.h"
#include "sync/local/tFolder.h"
#include "sync/pull/events_fixture.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/diskstep.h"

namespace {

using SJson = vt::Standin::Json;

int64_t number(const SJson& v) { return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<int64_t>(); }

class Events : public vt::EventsHome {};

TEST_F(Events, FileEventsOfASecondMemberChangeRowsAndDisk) {
  for (const char* folder : {"a", "d", "a_b", "axb"}) post(folder, 0x4000 | 0755);
  for (const char* file : {"a/x.txt", "a_b/x", "axb/x", "del.txt", "zap.txt", "exe.sh", "same.sh"})
    post(file, 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  ASSERT_TRUE(std::filesystem::is_directory(local("a_b")));
  vt::writeFile(local("a/x.txt"), "x");
  vt::writeFile(local("a_b/x"), "ab");
  vt::writeFile(local("axb/x"), "axb");
  postedCopy("del.txt", "delete me");
  postedCopy("zap.txt", "zapped");
  exec("update files set state = state | 4194304 where id = " + std::to_string(rowId("zap.txt")));
  vt::writeFile(local("exe.sh"), "#!/bin/sh\n");
  vt::writeFile(local("same.sh"), "#!/bin/sh\n");
  ::chmod(local("exe.sh").c_str(), 0644);
  ::chmod(local("same.sh").c_str(), 0755);
  exec("update files set perms = 33562624 where name = 'exe.sh'");   // 0x2000 | 0x2000000
  exec("update files set perms = 33562880 where name = 'same.sh'");  // ... | 0x100
  const int64_t aId = rowId("a/x.txt"), abId = rowId("a_b/x"), axbId = rowId("axb/x"), delId = rowId("del.txt");
  const int64_t eventsBefore = count("select count(*) from events");

  event(EVENT_RENAMED, "a/x.txt", "a/x.txt", "d/x.txt");
  event(EVENT_RENAMED, "a_b", "a_b", "c");
  event(EVENT_DELETED, "del.txt");
  event(EVENT_DELETED, "zap.txt");
  event(EVENT_ATTRIBUTES, "exe.sh", "33562624", "33554688");  // 0x2000100
  event(EVENT_ATTRIBUTES, "same.sh", "33562880", "33554688");
  recorder().clear();
  ASSERT_EQ(pull(), 0);

  // Renames: rows, disk, and "deleted" before "created".
  EXPECT_EQ(one("select name from files where id = " + std::to_string(aId)), "d/x.txt");
  EXPECT_EQ(vt::readFile(local("d/x.txt")), "x");
  EXPECT_FALSE(exists("a/x.txt"));
  EXPECT_EQ(one("select name from files where id = " + std::to_string(abId)), "c/x");
  EXPECT_EQ(one("select name from files where id = " + std::to_string(axbId)), "axb/x");
  EXPECT_EQ(vt::readFile(local("c/x")), "ab");
  EXPECT_EQ(vt::readFile(local("axb/x")), "axb");
  auto deleted = eventTexts(AEV_DELETED), created = eventTexts(AEV_CREATED);
  EXPECT_NE(std::find(deleted.begin(), deleted.end(), "a/x.txt"), deleted.end());
  EXPECT_NE(std::find(created.begin(), created.end(), "d/x.txt"), created.end());
  auto all = recorder().events();
  auto at = [&](int64_t type, const std::string& path) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].type == type && all[i].fileInfo && all[i].fileInfo->filePath == path) return i;
    return all.size();
  };
  EXPECT_LT(at(AEV_DELETED, "a/x.txt"), at(AEV_CREATED, "d/x.txt"));

  // Deletions: trash bit, file gone; the zap-marked one stays on disk.
  EXPECT_EQ(count("select perms & 8388608 from files where id = " + std::to_string(delId)), 8388608);
  EXPECT_FALSE(exists("del.txt"));
  EXPECT_NE(std::find(deleted.begin(), deleted.end(), "del.txt"), deleted.end());
  EXPECT_EQ(count("select perms & 8388608 from files where name = 'zap.txt'"), 8388608);
  EXPECT_EQ(vt::readFile(local("zap.txt")), "zapped");

  // Permissions: the executable bit never lands on the user's file that had
  // none (row and disk stay, the event is stored); an equal class only
  // stores the event.
  EXPECT_EQ(vt::EventsHome::count("select perms from files where name = 'exe.sh'"), 0x2000 | 0x2000000);
  struct stat st {};
  ASSERT_EQ(::stat(local("exe.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(count("select perms from files where name = 'same.sh'"), 33562880);
  EXPECT_EQ(count("select count(*) from events where type = 4"), 2);

  EXPECT_EQ(count("select count(*) from events") - eventsBefore, 6);
  EXPECT_TRUE(sentinelIntact());
  EXPECT_TRUE(standin_.violations().empty());
}

// A deletion clears the download bits of the file's versions and removes its
// objects from the store, whether the store folder is missing (the bits still
// go) or there (the object goes, though no bit claimed it).
TEST_F(Events, ADeletionClearsVersionBitsAndStoredObjectsWithOrWithoutAStoreFolder) {
  post("bits.txt", 0x2000 | 0644);
  post("stored.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  const std::string bitsVersion = std::to_string(postedCopy("bits.txt", "b"));
  const int64_t storedVersion = postedCopy("stored.txt", "s");
  exec("update versions set state = " + std::to_string(VERSION_CACHED | VERSION_DOWNLOADING) + " where id = " +
       bitsVersion);
  std::filesystem::remove_all(storeFolderOf(creds_.uid));
  event(EVENT_DELETED, "bits.txt");
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(count("select state from versions where id = " + bitsVersion), 0);

  const std::string object = getCachePath(
      creds_.uid, one("select objectName from versions where id = " + std::to_string(storedVersion)));
  vt::writeFile(object, "object");
  event(EVENT_DELETED, "stored.txt");
  ASSERT_EQ(pull(), 0);
  EXPECT_FALSE(std::filesystem::exists(object));
  EXPECT_EQ(count("select perms & " + std::to_string(FILE_PERM_DELETED) + " from files where name = 'stored.txt'"),
            FILE_PERM_DELETED);
}

#ifdef VANTORO_CRASH_POINTS
// Files another member deleted go to the trash, and the user is told how many
// did. A file the user removed just as it was being moved is done with, but
// it is not in the trash: the pull goes on, and a deletion that moved
// nothing tells nothing.
TEST_F(Events, OnlyFilesThatWentToTheTrashAreToldAsThere) {
  const std::string trashed =
      appTextFmt(540, {{"COUNT", "1"}, {"BOX", creds_.name}, {"MEMBER", "friend@vantoro.test"}});
  struct Case {
    const char* name;
    bool goneAtTheMove;
    std::vector<std::string> told;
  } cases[] = {{"gone.txt", true, {}}, {"moved.txt", false, {trashed}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    post(c.name, 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    postedCopy(c.name, "content of " + std::string(c.name));
    event(EVENT_DELETED, c.name);
    recorder().clear();
    if (c.goneAtTheMove)
      setRacePointHook([&](std::string_view point) {
        if (point == "trash.rename") std::filesystem::remove(local(c.name));
      });
    EXPECT_EQ(pull(), 0);
    setRacePointHook(nullptr);
    EXPECT_FALSE(exists(c.name));
    EXPECT_EQ(count("select perms & 8388608 from files where id = " + std::to_string(rowId(c.name))), 8388608);
    EXPECT_TRUE(recorder().events(AEV_ALERT).empty());
    EXPECT_EQ(eventTexts(AEV_NOTIFICATION), c.told);
    EXPECT_EQ(std::filesystem::exists(homePath(".local/share/Trash/files/" + std::string(c.name))), !c.goneAtTheMove);
  }
}
#endif

TEST_F(Events, PurgeRemovesEveryTraceButEarlierPurgeEvents) {
  post("p.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  const int64_t fileId = rowId("p.txt");
  std::vector<int64_t> versions;
  std::vector<std::string> objects, restored;
  for (int i = 0; i < 3; ++i) {
    int64_t v = postedCopy("p.txt", "content " + std::to_string(i));
    versions.push_back(v);
    objects.push_back(one("select objectName from versions where id = " + std::to_string(v)));
    vt::writeFile(getCachePath(creds_.uid, objects.back()), "object");
    restored.push_back(getRestorePath(creds_.uid, v, "p.txt", 1));
    vt::writeFile(restored.back(), "restored");
  }
  exec("insert into events (microTime, boxId, nodeId, serverId, type, userId, subjectId) values (1, " + box() +
       ", 5, 1, 8, 0, " + std::to_string(fileId) + "), (1, " + box() + ", 5, 2, 128, 0, " +
       std::to_string(versions[0]) + "), (1, " + box() + ", 5, 3, 2, 0, " + std::to_string(fileId) + ")");
  clearLog();
  event(EVENT_SERVER_DELETED, "p.txt");
  ASSERT_EQ(pull(), 0);

  EXPECT_EQ(logLines("removing cached object: ").size(), 3u);
  EXPECT_EQ(logLines("removing potential restored copy: ").size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(std::filesystem::exists(getCachePath(creds_.uid, objects[i])));
    EXPECT_FALSE(std::filesystem::exists(restored[i]));
  }
  EXPECT_EQ(count("select count(*) from files where id = " + std::to_string(fileId)), 0);
  EXPECT_EQ(count("select count(*) from versions where fileId = " + std::to_string(fileId)), 0);
  EXPECT_FALSE(exists("p.txt"));
  EXPECT_EQ(rows("select type from events where subjectId = " + std::to_string(fileId) + " or subjectId = " +
                 std::to_string(versions[0]) + " and type = 128"),
            std::vector<std::string>{"8"});
}

TEST_F(Events, PublishMarksOnlyThatVersionAndUnpublishEndsIt) {
  post("pub.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  auto [node, fileServerId] = numbers("pub.txt");
  SJson stored = seed(SJson::array({SJson{{"table", "versions"}, {"fileNodeId", std::to_string(node)},
                                       {"fileId", std::to_string(fileServerId)}, {"size", "3"},
                                       {"modDate", "2026-01-01 00:00:00"}, {"chkSum", ""},
                                       {"email", "friend@vantoro.test"}, {"parent", ""},
                                       {"objectName", newObjectName()},
                                       {"cipher", "cbc-aes-256|" + GenerateRandomHEX(128)}}}));
  ASSERT_EQ(pull(), 0);
  const int64_t fileId = rowId("pub.txt");
  const int64_t other = postedCopy("pub.txt", "old");
  exec("update versions set state = 1536 where fileId = " + std::to_string(fileId));
  std::string published = one("select id from versions where fileId = " + std::to_string(fileId) +
                              " and serverId = " + std::to_string(number(stored["records"][0]["id"])));
  std::string object = one("select objectName from versions where id = " + published);
  vt::writeFile(getCachePath(creds_.uid, object), "pub");
  ASSERT_EQ(postNewEvent(friend_, EVENT_PUBLISHED, number(stored["records"][0]["nodeId"]),
                         number(stored["records"][0]["id"]), "link-1", object),
            0)
      << lastBoxErrorText();
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(count("select state & 1536 from versions where id = " + published), 1024);
  EXPECT_EQ(count("select state & 1536 from versions where id = " + std::to_string(other)), 0);
  EXPECT_EQ(one("select detail1 from events where type = 128 and subjectId = " + published), "link-1");

  exec("update files set state = state | 2048 where id = " + std::to_string(fileId));
  event(EVENT_UNPUBLISHED, "pub.txt");
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(count("select count(*) from versions where state & 1024 != 0 and fileId = " + std::to_string(fileId)), 0);
  EXPECT_EQ(count("select state & 2048 from files where id = " + std::to_string(fileId)), 0);
  EXPECT_EQ(count("select count(*) from events where type = 512 and subjectId = " + std::to_string(fileId)), 1);
}

TEST_F(Events, MemberEventsChangeTheMembersRow) {
  std::string code;
  ASSERT_EQ(postBoxInvite(creds_, 0, ROLE_READ_WRITE, "third@vantoro.test", "Third", "notes", code), 0);
  ASSERT_EQ(pull(), 0);
  const std::string third = one("select id from users where email = 'third@vantoro.test'");
  auto node = [&] { return std::stoll(one("select nodeId from users where id = " + third)); };
  auto serverId = [&] { return std::stoll(one("select serverId from users where id = " + third)); };
  ASSERT_EQ(postNewEvent(friend_, EVENT_MEMBER_ROLE, node(), serverId(), "4", "3"), 0);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one("select roleId from users where id = " + third), "3");
  ASSERT_EQ(postNewEvent(friend_, EVENT_MEMBER_NAME, node(), serverId(), "Third", "Third O'Brien"), 0);
  ASSERT_EQ(postNewEvent(friend_, EVENT_MEMBER_NOTES, node(), serverId(), "notes", "new notes"), 0);
  ASSERT_EQ(postNewEvent(friend_, EVENT_MEMBER_ACTIVATED, node(), serverId(), "", ""), 0);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one("select name from users where id = " + third), "Third O'Brien");
  EXPECT_EQ(one("select notes from users where id = " + third), "new notes");
  EXPECT_EQ(count("select state & 524288 from users where id = " + third), USER_ACTIVATED);
  EXPECT_EQ(one("select detail2 from events where type = 32 and subjectId = " + third), "Third O'Brien");
  ASSERT_EQ(postNewEvent(friend_, EVENT_MEMBER_REVOKED, node(), serverId(), "", ""), 0);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one("select roleId from users where id = " + third), "0");
  EXPECT_EQ(count("select count(*) from events where subjectId = " + third + " and type in (16, 32, 64, 256, 1024)"),
            5);
}

TEST_F(Events, OwnEventsAreConfirmedNotRepeated) {
  std::string code;
  ASSERT_EQ(postBoxInvite(creds_, 0, ROLE_READ_WRITE, "third@vantoro.test", "Third", "notes", code), 0);
  ASSERT_EQ(pull(), 0);
  const std::string third = one("select id from users where email = 'third@vantoro.test'");
  const std::string me = std::to_string(creds_.userId);
  const int64_t node = std::stoll(one("select nodeId from users where id = " + third));
  const int64_t serverId = std::stoll(one("select serverId from users where id = " + third));
  // As this client records them: the name already changed here, the event posted (-1) or being posted (0).
  exec("update users set name = 'Local' where id = " + third);
  exec("insert into events (microTime, boxId, nodeId, serverId, type, userId, subjectId, detail1, detail2, state) "
       "values (1, " + box() + ", 0, -1, 32, " + me + ", " + third + ", 'Third', 'Local', 1048576), (1, " + box() +
       ", 0, 0, 64, " + me + ", " + third + ", 'notes', 'n2', 1048576)");
  ASSERT_EQ(postNewEvent(creds_, EVENT_MEMBER_NAME, node, serverId, "Third", "Local"), 0);
  ASSERT_EQ(postNewEvent(creds_, EVENT_MEMBER_NOTES, node, serverId, "notes", "n2"), 0);
  exec("update users set name = 'Later' where id = " + third);
  clearLog();
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one("select name from users where id = " + third), "Later") << "a confirmation writes nothing else";
  EXPECT_EQ(count("select count(*) from events where type in (32, 64)"), 2);
  EXPECT_EQ(count("select count(*) from events where type in (32, 64) and serverId > 0 and nodeId > 0"), 2);
  EXPECT_EQ(logLines("waiting for potential race condition to end").size(), 1u);

  // An unknown type, and an actor whose address holds an apostrophe.
  seed(SJson::array({SJson{{"table", "users"}, {"email", "o'neil@vantoro.test"}, {"roleId", "4"}, {"name", ""},
                         {"notes", ""}, {"cipher", ""}}}));
  post("u.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  raw(SJson::array({rawFileEvent(1, 0x800, "u.txt"),
                   rawEvent(2, EVENT_UNPUBLISHED, numbers("u.txt").first, std::to_string(numbers("u.txt").second), "",
                            "", "o'neil@vantoro.test")}));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(count("select count(*) from events where type = 2048"), 0);
  EXPECT_EQ(one("select u.email from events e join users u on u.id = e.userId where e.type = 512"),
            "o'neil@vantoro.test");

  // An event about a duplicate row applies to the older live row of its name.
  post("dup.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  const int64_t older = rowId("dup.txt");
  exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) values (1, " + box() +
       ", 4, 77, 'dup.txt', " + std::to_string(0x2000 | 0x800000) + ", 'dupdupdupdupdup', 32768)");
  raw(SJson::array({rawEvent(3, EVENT_UNPUBLISHED, 4, "77")}));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one("select subjectId from events where nodeId = 3 and serverId = 3"), std::to_string(older));
}

// A rename into a folder that is not there waits for it like a file whose
// folder never came: the pull goes on past it (no alert, the event after it
// applied), the user is told once, and the rename is carried out when the
// folder comes, whether its record comes late from a node that lags (made
// before the rename) or the folder is made here and posted (after it). A
// later rename or deletion of the file supersedes it.
TEST_F(Events, ARenameIntoAMissingFolderWaitsForItAndThePullGoesOn) {
  struct Case {
    const char* label;
    const char* then;  // "record", "made here", "renamed", "deleted"
    const char* endsAs;  // the file's row name at the end ("" when it went to the trash)
  };
  const Case cases[] = {{"its record comes late", "record", "new1/r.txt"},
                        {"it is made here and posted", "made here", "new2/r.txt"},
                        {"a later rename", "renamed", "s.txt"},
                        {"a later deletion", "deleted", ""}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string folder = "new" + std::to_string(++n);
    const std::string file = "r" + std::to_string(n) + ".txt";
    post(file, 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    vt::writeFile(local(file), "r");
    const int64_t id = rowId(file);
    const int64_t unpublished = count("select count(*) from events where type = 512");
    const int64_t held = count("select count(*) from settings where section = 'heldRecords'");
    event(EVENT_RENAMED, file, file, folder + "/r.txt");
    event(EVENT_UNPUBLISHED, file);
    recorder().clear();
    ASSERT_EQ(pull(), 0);
    EXPECT_TRUE(recorder().events(AEV_ALERT).empty());
    EXPECT_EQ(count("select count(*) from events where type = 512"), unpublished + 1) << "the pull went on";
    EXPECT_EQ(one("select name from files where id = " + std::to_string(id)), file);
    EXPECT_EQ(vt::readFile(local(file)), "r");
    const std::string told = appTextFmt(544, {{"FILE", "Team/" + folder + "/r.txt"}, {"REASON", appText(545)}});
    auto notices = [&] {
      int64_t k = 0;
      for (const auto& e : recorder().events(AEV_NOTIFICATION)) k += e.file == told;
      return k;
    };
    EXPECT_EQ(notices(), 1);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(notices(), 1) << "told once";
    EXPECT_EQ(one("select name from files where id = " + std::to_string(id)), file);

    const std::string then = c.then;
    if (then == "record") postLagging(folder, madeAt(file) + 1);
    if (then == "made here") {
      // As a folder pass posts a folder the user made: its row, then the post.
      std::filesystem::create_directories(local(folder));
      syncEntry made;
      made.boxId = creds_.boxId;
      made.boxName = "Team";
      made.fs.name = "Team/" + folder;
      made.fs.perms = 0x4000 | 0755;
      ASSERT_EQ(postFile(made, creds_), 0);
    }
    if (then == "renamed") event(EVENT_RENAMED, file, folder + "/r.txt", "s.txt");
    if (then == "deleted") event(EVENT_DELETED, file);
    ASSERT_EQ(pull(), 0);
    if (then == "renamed" || then == "deleted") {
      // The folder coming later no longer moves the file.
      std::filesystem::create_directories(local(folder));
      ASSERT_EQ(pull(), 0);
      EXPECT_FALSE(exists(folder + "/r.txt"));
    }
    // (A deletion keeps a file that holds no version of the box where it is.)
    EXPECT_EQ(exists(file), then == "deleted");
    if (*c.endsAs != 0) {
      EXPECT_EQ(one("select name from files where id = " + std::to_string(id)), c.endsAs);
      EXPECT_EQ(vt::readFile(local(c.endsAs)), "r");
    } else {
      EXPECT_NE(count("select perms & 8388608 from files where id = " + std::to_string(id)), 0);
    }
    EXPECT_TRUE(recorder().events(AEV_ALERT).empty());
    EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), held) << "nothing of it waits";
    if (then == "renamed") std::filesystem::remove(local("s.txt"));
  }
}

// A rename onto a name a local entry holds: the entry keeps its bytes under the
// first free conflict name, the rename is carried out and the events after it
// are applied in the same pull; only when nothing can be moved aside does the
// rename wait until the name is free (the file's later events that do not
// depend on its name go past it).
TEST_F(Events, ARenameOntoAnOccupiedNameMovesTheLocalEntryAsideAndGoesOn) {
  struct Case {
    const char* from;
    const char* to;
    bool folder;
    int taken;  // conflict names already in use beside the target
  };
  const Case cases[] = {{"r.txt", "taken.txt", false, 1}, {"rd", "takend", true, 0}, {"s.txt", "full.txt", false, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    post(c.from, c.folder ? 0x4000 | 0755 : 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    const std::string moved = c.folder ? std::string(c.from) + "/in.txt" : c.from;
    const std::string arrived = c.folder ? std::string(c.to) + "/in.txt" : c.to;
    const std::string occupant = c.folder ? std::string(c.to) + "/mine.txt" : c.to;
    vt::writeFile(local(moved), "renamed");
    vt::writeFile(local(occupant), "mine");
    for (int n = 1; n <= c.taken; ++n)
      vt::writeFile(local(c.to) + (n == 1 ? " (conflict)" : " (conflict " + std::to_string(n) + ")"), "older");
    const std::string aside = std::string(c.to) + (c.taken == 0 ? " (conflict)" : " (conflict 2)");
    const std::string asideOccupant = c.folder ? aside + "/mine.txt" : aside;
    const int64_t id = rowId(c.from);
    const int64_t unpublished = count("select count(*) from events where type = 512");
    event(EVENT_RENAMED, c.from, c.from, c.to);
    event(EVENT_UNPUBLISHED, c.from);
    recorder().clear();
    ASSERT_EQ(pull(), 0);

    std::vector<std::string> told;
    for (const auto& e : recorder().events(AEV_NOTIFICATION)) told.push_back(e.file);
    auto alerts = recorder().events(AEV_ALERT);
    if (c.taken == 1000) {
      // Nothing can be moved aside: the rename waits; the file's later
      // unpublishing does not depend on its name and is made; the user hears
      // of the rename only after a long wait.
      EXPECT_EQ(vt::readFile(local(c.to)), "mine");
      EXPECT_EQ(vt::readFile(local(moved)), "renamed");
      EXPECT_EQ(one("select name from files where id = " + std::to_string(id)), c.from);
      EXPECT_EQ(count("select count(*) from events where type = 512"), unpublished + 1);
      EXPECT_TRUE(alerts.empty());
      EXPECT_TRUE(told.empty());
      // The user frees the name: after the pause the rename is made.
      vt::FakeClock clock(unixMicros());
      std::filesystem::remove(local(c.to));
      clock.advanceMs((HELD_FIRST_PAUSE_S + HELD_TICK_S) * 1000);
      ASSERT_EQ(pull(), 0);
      EXPECT_EQ(vt::readFile(local(c.to)), "renamed");
      EXPECT_EQ(one("select name from files where id = " + std::to_string(id)), c.to);
      EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
      continue;
    }
    EXPECT_EQ(vt::readFile(local(asideOccupant)), "mine");
    EXPECT_EQ(vt::readFile(local(arrived)), "renamed");
    EXPECT_FALSE(exists(c.from));
    if (c.taken) {
      EXPECT_EQ(vt::readFile(local(std::string(c.to) + " (conflict)")), "older");
    }
    EXPECT_EQ(one("select name from files where id = " + std::to_string(id)), c.to);
    EXPECT_EQ(count("select count(*) from events where type = 512"), unpublished + 1) << "the next event applied";
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(told, std::vector<std::string>{appTextFmt(472, {{"FILE", "Team/" + std::string(c.to)},
                                                                  {"NAME", "Team/" + aside}})});
  }
  EXPECT_TRUE(sentinelIntact());
}

#ifdef VANTORO_CRASH_POINTS
TEST_F(Events, AKillBetweenTheMoveAndTheRowsLeavesThemConsistentAfterTheNextPull) {
  post("k", 0x4000 | 0755);
  post("k/f.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  vt::writeFile(local("k/f.txt"), "f");
  event(EVENT_RENAMED, "k", "k", "k2");
  ASSERT_NO_FATAL_FAILURE(pullKilledAt("event.moved"));
  EXPECT_EQ(vt::readFile(local("k2/f.txt")), "f");
  EXPECT_EQ(count("select count(*) from files where name = 'k'"), 1) << "the rows were not written";

  // The start after the kill, before any folder pass: the rows follow the move.
  ASSERT_NO_FATAL_FAILURE(startAgain());
  EXPECT_EQ(count("select count(*) from files where name in ('k2', 'k2/f.txt')"), 2);
  EXPECT_EQ(stepNotes(), 0);

  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(count("select count(*) from files where name in ('k', 'k/f.txt')"), 0);
  EXPECT_EQ(count("select count(*) from files where name in ('k2', 'k2/f.txt')"), 2);
  EXPECT_EQ(vt::readFile(local("k2/f.txt")), "f");
  EXPECT_EQ(vt::treeOf(boxDir()), (std::vector<std::string>{"k2", "k2/f.txt"}));
  EXPECT_EQ(count("select count(*) from events where type = 2"), 1);
}

// A folder on disk whose rows a kill cut off never stays there without them:
// the next start, before any folder pass could post it as the user's own,
// takes away a folder made for a record without its row, and gives the rows
// of a folder moved by a rename the names the move gave them; the next pull
// ends with the disk and the rows in agreement. The moved folder lay in a
// folder deleted alone, kept on disk for what is still live in it; once that
// has left, the kept folder goes too.
TEST_F(Events, AKillBetweenAFolderOnDiskAndItsRowsLeavesNoFolderWithoutARow) {
  struct Case {
    const char* label;
    std::function<void()> before;  // up to the pull that is killed
    const char* point;
    std::string onDisk;                  // the folder the killed pull put on disk
    std::function<void()> afterStart;    // checks once the start finished what the kill cut
    std::vector<std::string> live;       // live rows after the next pull
    std::vector<std::string> gone;       // not on disk after the next pull
  };
  const std::vector<Case> cases = {
      {"a folder record", [&] {
         post("n", 0x4000 | 0755);
         post("n/t", 0x4000 | 0755);
       },
       "pull.folderMade", "n",
       [&] { EXPECT_FALSE(exists("n")) << "a folder without a row is gone"; },
       {"n", "n/t"}, {}},
      {"a folder moved out of a folder deleted alone", [&] {
         post("d", 0x4000 | 0755);
         post("d/s", 0x4000 | 0755);
         post("d/s/t", 0x4000 | 0755);
         ASSERT_EQ(pull(), 0);
         event(EVENT_DELETED, "d");
         ASSERT_EQ(pull(), 0);
         EXPECT_EQ(count("select count(*) from files where name in ('d/s', 'd/s/t') and 0 = perms & 8388608"), 2)
             << "a lone folder deletion keeps the rows below it live";
         EXPECT_TRUE(exists("d/s/t")) << "and their folders on disk";
         EXPECT_EQ(count("select perms & 8388608 from files where name = 'd'"), 8388608);
         event(EVENT_RENAMED, "d/s", "d/s", "s2");
       },
       "event.moved", "s2/t",
       [&] {
         EXPECT_EQ(count("select count(*) from files where name in ('s2', 's2/t') and 0 = perms & 8388608"), 2)
             << "the rows follow the move";
       },
       {"s2", "s2/t"}, {"d", "d/s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_NO_FATAL_FAILURE(c.before());
    ASSERT_NO_FATAL_FAILURE(pullKilledAt(c.point));
    EXPECT_TRUE(exists(c.onDisk)) << "made on disk";
    EXPECT_EQ(count("select count(*) from files where name = '" + c.onDisk + "'"), 0) << "the rows were not written";
    EXPECT_EQ(stepNotes(), 1) << "written down first";

    // The start after the kill, before any folder pass.
    ASSERT_NO_FATAL_FAILURE(startAgain());
    c.afterStart();
    EXPECT_EQ(stepNotes(), 0);

    ASSERT_EQ(pull(), 0);
    for (const std::string& name : c.live) {
      EXPECT_TRUE(std::filesystem::is_directory(local(name))) << name;
      EXPECT_EQ(count("select count(*) from files where name = '" + name + "' and 0 = perms & 8388608"), 1) << name;
    }
    for (const std::string& name : c.gone) EXPECT_FALSE(exists(name)) << name;
    EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
    EXPECT_EQ(stepNotes(), 0);
    EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
  }
  EXPECT_EQ(count("select count(*) from events where type = 2"), 1);
  EXPECT_TRUE(sentinelIntact());
}

// A rename into a folder whose deletion comes after it but came here first:
// the entry went into that folder and was deleted with it. It goes from disk
// as that deletion would have taken it, and its row waits in the trash, by
// the path the rename gave it, for its own deletion; nothing waits for the
// folder. What the box still has live below it keeps its place on disk as
// below any folder deleted alone, so that the disk and the rows agree. A kill
// between the disk and the rows is finished at the next start.
TEST_F(Events, ARenameIntoAFolderDeletedAfterItButFirstHereGoesWithThatFolder) {
  post("f", 0x4000 | 0755);
  post("p", 0x4000 | 0755);
  post("p/q", 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  const int64_t made = std::stoll(one("select microTime from files where name = 'f'"));
  const std::string p = std::to_string(rowId("p"));
  event(EVENT_DELETED, "f");
  ASSERT_EQ(pull(), 0);
  ASSERT_FALSE(exists("f"));
  ASSERT_GT(std::stoll(one("select max(microTime) from events where type = 1")), made + 1);
  // The rename, made before that deletion, comes late (twice: the killed pull's
  // reply is not kept).
  SJson rename = rawFileEvent(9001, EVENT_RENAMED, "p", "p", "f/p");
  rename["microTime"] = std::to_string(made + 1);
  raw(SJson::array({rename}), 2);
  ASSERT_NO_FATAL_FAILURE(pullKilledAt("event.removed"));
  EXPECT_EQ(count("select count(*) from files where name in ('p', 'p/q') and 0 = perms & 8388608"), 2)
      << "the rows were not written";

  // The start after the kill, before any folder pass.
  ASSERT_NO_FATAL_FAILURE(startAgain());
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  EXPECT_EQ(stepNotes(), 0);

  ASSERT_EQ(pull(), 0);
  EXPECT_FALSE(exists("f"));
  EXPECT_EQ(one("select name || '|' || (perms & 8388608) from files where id = " + p), "f/p|8388608");
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  EXPECT_EQ(count("select count(*) from events where type = 2"), 1);
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0) << "nothing waits for the folder";
  EXPECT_TRUE(sentinelIntact());
}
#endif

// The records of a reply are applied in one transaction, and their disk
// changes come before its commit. A folder thread that passes over the parent
// in that window sees the disk changed while, for its connection, the rows
// are still the old ones: it must post no removal or move of its own.
struct PullWindow {
  int64_t folderId = 0;
  std::function<bool()> opens;    // the pull's disk change is done
  std::function<bool()> blocked;  // the folder thread waits for the database
  std::thread folder;
  std::atomic<bool> done{false};
  bool opened = false;
};
int openPullWindow(unsigned type, void* ctx, void*, void*) {
  auto* w = static_cast<PullWindow*>(ctx);
  if (type != SQLITE_TRACE_STMT || w->opened || !w->opens()) return 0;
  w->opened = true;
  auto param = std::make_unique<folderParam>();
  param->folderId = w->folderId;
  param->started = 1;
  (void)lockedValueAdd(&appState.folderThreadCount, 1);
  w->folder = std::thread([w, p = std::move(param)]() mutable {
    folderThread(std::move(p));
    w->done = true;
  });
  // The pull goes on (and commits) once the folder thread is through or
  // waits for the database.
  (void)vt::waitUntil([&] { return w->done.load() || w->blocked(); }, 20000);
  return 0;
}

TEST_F(Events, AFolderThreadInThePullsWindowPostsNoRemovalOrMoveOfItsOwn) {
  // The box's own folder row, as the activity thread claims it for a pass.
  exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) values (1, " + box() +
       ", 0, 0, '', 16384, '', 0)");
  const int64_t top = rowId("");
  const int64_t busyMs = dbBusyTimeoutMs();
  setDbBusyTimeoutMs(100);  // the folder thread's lock waits show at once
  struct Case {
    const char* name;
    std::function<void()> pulled;  // what another member does
    std::function<bool()> changed;  // on disk once the pull applied it
    std::vector<std::string> liveRows;
  };
  const Case cases[] = {
      // As a member's client deletes a folder: what it holds first.
      {"folder deleted",
       [&] {
         event(EVENT_DELETED, "dir/f.txt");
         event(EVENT_DELETED, "dir");
       },
       [&] { return !exists("dir"); }, {"r.txt"}},
      {"file renamed", [&] { event(EVENT_RENAMED, "r.txt", "r.txt", "s.txt"); }, [&] { return exists("s.txt"); },
       {"s.txt"}},
  };
  // Rows whose modes match the disk, so that the pass finds nothing else to post.
  post("dir", 0x2004000);
  post("dir/f.txt", 0x2002000);
  post("r.txt", 0x2002000);
  ASSERT_EQ(pull(), 0);
  postedCopy("dir/f.txt", "below");
  postedCopy("r.txt", "renamed");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.pulled();
    exec("update files set state = state | " + std::to_string(FILE_MASK_FOLDER_CLAIM) + " where id = " +
         std::to_string(top));
    standin_.clearLog();
    clearLog();
    PullWindow w;
    w.folderId = top;
    w.opens = c.changed;
    w.blocked = [this] { return !logLines("Waiting for db lock").empty(); };
    ASSERT_EQ(sqlite3_trace_v2(threadBlock().db, SQLITE_TRACE_STMT, openPullWindow, &w), SQLITE_OK);
    EXPECT_EQ(pull(), 0);
    (void)sqlite3_trace_v2(threadBlock().db, 0, nullptr, nullptr);
    ASSERT_TRUE(w.opened);
    w.folder.join();

    EXPECT_TRUE(standin_.log("box", "event").empty()) << "an event posted as this client's own";
    EXPECT_EQ(count("select count(*) from events where serverId <= 0"), 0);
    EXPECT_EQ(rows("select name from files where boxId = " + box() + " and name != '' and 0 = perms & 8388608 "
                   "order by name"),
              c.liveRows);
  }
  setDbBusyTimeoutMs(busyMs);
  EXPECT_TRUE(sentinelIntact());
}

// A folder's deletion waits while the download thread places a file below
// it, then is made. Deleted alone, the folder keeps that file on disk, live,
// until the file's own deletion comes; then both go.
TEST_F(Events, ADeletionWaitsWhileAFileBelowIsBeingPlaced) {
  post("dir", 0x4000 | 0755);
  post("dir/f.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy("dir/f.txt", "placed");
  event(EVENT_DELETED, "dir");
  {
    std::lock_guard<std::mutex> lock(appState.textMutex);
    appState.placingPath = "Team/dir/f.txt";
  }
  bool stillThere = false;
  std::thread placer([&] {
    // The placement ends only once the pull has been seen waiting for it.
    (void)waitUntil([&] { return !logLines("Waiting for download thread to ge done with Team/dir/f.txt").empty(); },
                    20000);
    stillThere = std::filesystem::exists(local("dir/f.txt"));
    std::lock_guard<std::mutex> lock(appState.textMutex);
    appState.placingPath.clear();
  });
  EXPECT_EQ(pull(), 0);
  placer.join();
  EXPECT_TRUE(stillThere);
  EXPECT_EQ(count("select perms & 8388608 from files where name = 'dir'"), 8388608);
  EXPECT_EQ(vt::readFile(local("dir/f.txt")), "placed");
  EXPECT_EQ(count("select perms & 8388608 from files where name = 'dir/f.txt'"), 0);

  event(EVENT_DELETED, "dir/f.txt");
  EXPECT_EQ(pull(), 0);
  EXPECT_FALSE(exists("dir"));
  EXPECT_EQ(count("select perms & 8388608 from files where name = 'dir/f.txt'"), 8388608);
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
}

}  // namespace
