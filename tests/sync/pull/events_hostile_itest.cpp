// Event records no correct provider sends, put into pull replies by the stand-in: renames out of the box or into themselves, deletions of what was never shared, foreign numbers, odd permission bits and links; none reaches outside the box.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "core/clock.h"
#include "sync/pull/events_fixture.h"
#include "sync/pull/heldrecords.h"

namespace {

using SJson = vt::Standin::Json;

class EventsHostile : public vt::EventsHome {
 protected:
  mode_t modeOf(const std::string& path) const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  int64_t nextId_ = 100;
};

TEST_F(EventsHostile, NothingLeavesTheBoxAndWhatWasNeverSharedStays) {
  for (const char* folder : {"a", "h", "dl"}) post(folder, 0x4000 | 0755);
  for (const char* file : {"src.txt", "ok.txt", "h/synced.txt", "h/edit.txt", "lnk", "perm.sh"})
    post(file, 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) values (1, " + box() +
       ", 6, 600, '', 16384, 'toptoptoptoptop', 0)");
  vt::writeFile(local("src.txt"), "src");
  postedCopy("h/synced.txt", "synced");
  postedCopy("h/edit.txt", "as posted");
  vt::writeFile(local("h/edit.txt"), "changed here");
  vt::writeFile(local("h/new.txt"), "never synced");
  vt::writeFile(local("h/.git/config"), "[core]");
  vt::writeFile(local("perm.sh"), "#!/bin/sh\n");
  ::chmod(local("perm.sh").c_str(), 0644);
  exec("update files set perms = 33562624 where name = 'perm.sh'");
  const std::string outside = homePath("outside");
  vt::writeFile(outside + "/target", "T");
  ::chmod((outside + "/target").c_str(), 0644);
  std::filesystem::remove_all(local("dl"));
  std::filesystem::create_symlink(outside + "/target", local("lnk"));
  std::filesystem::create_directory_symlink(outside, local("dl"));
  const std::vector<std::string> outsideBefore = vt::treeOf(outside);
  const std::string srcRow = std::to_string(rowId("src.txt"));

  struct Case {
    std::string label;
    SJson record;
    bool stored;
  };
  auto rename = [&](const std::string& name, const std::string& from, const std::string& to) {
    return rawFileEvent(++nextId_, EVENT_RENAMED, name, from, to);
  };
  SJson undecryptable = rename("src.txt", "src.txt", "y.txt");
  undecryptable["detail2"] = "ABCD";
  SJson badRecipe = rename("src.txt", "src.txt", "y.txt");
  badRecipe["cipher"] = "cbc-aes-256|XYZ";
  const std::vector<Case> cases = {
      {"rename to ../../x", rename("src.txt", "src.txt", "../../x"), false},
      {"rename to an absolute path", rename("src.txt", "src.txt", outside + "/x"), false},
      {"rename to nothing", rename("src.txt", "src.txt", ""), false},
      {"rename into itself", rename("a", "a", "a/b"), false},
      {"rename to itself", rename("a", "a", "a"), false},
      {"rename of the top folder", rawEvent(++nextId_, EVENT_RENAMED, 6, "600", "src.txt", "top"), false},
      {"rename from an invalid path", rename("src.txt", "../src.txt", "y.txt"), false},
      {"rename details that do not decrypt", undecryptable, false},
      {"rename with an unusable recipe", badRecipe, false},
      {"deletion of the top folder", rawEvent(++nextId_, EVENT_DELETED, 6, "600"), false},
      {"purge of the top folder", rawEvent(++nextId_, EVENT_SERVER_DELETED, 6, "600"), false},
      {"attributes 16384", rawFileEvent(++nextId_, EVENT_ATTRIBUTES, "perm.sh", "", "16384"), false},
      {"attributes 8388608", rawFileEvent(++nextId_, EVENT_ATTRIBUTES, "perm.sh", "", "8388608"), false},
      {"attributes abc", rawFileEvent(++nextId_, EVENT_ATTRIBUTES, "perm.sh", "", "abc"), false},
      {"attributes 0x2800100", rawFileEvent(++nextId_, EVENT_ATTRIBUTES, "perm.sh", "", "41943296"), true},
      {"attributes of a link", rawFileEvent(++nextId_, EVENT_ATTRIBUTES, "lnk", "", "33554688"), true},
      {"deletion of a link", rawFileEvent(++nextId_, EVENT_DELETED, "lnk"), true},
      {"deletion of a folder link", rawFileEvent(++nextId_, EVENT_DELETED, "dl"), true},
      // A member's client deletes what a folder holds before the folder.
      {"deletion of a synced file", rawFileEvent(++nextId_, EVENT_DELETED, "h/synced.txt"), true},
      {"deletion of a file changed here", rawFileEvent(++nextId_, EVENT_DELETED, "h/edit.txt"), true},
      {"deletion of a folder with unshared entries", rawFileEvent(++nextId_, EVENT_DELETED, "h"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    recorder().clear();
    const int64_t events = count("select count(*) from events");
    const int64_t unpublished = count("select count(*) from events where type = 512");
    // A correct event follows in the same reply: the pull goes on. Numbered
    // now, as the provider numbers its records in the order they come.
    SJson record = c.record;
    record["id"] = std::to_string(++nextId_);
    raw(SJson::array({record, rawFileEvent(++nextId_, EVENT_UNPUBLISHED, "ok.txt")}));
    EXPECT_EQ(pull(), 0);
    EXPECT_EQ(count("select count(*) from events where type = 512"), unpublished + 1);
    EXPECT_EQ(count("select count(*) from events") - events, c.stored ? 2 : 1);
    EXPECT_EQ(one("select name from files where id = " + srcRow), "src.txt");
    EXPECT_EQ(vt::readFile(local("src.txt")), "src");
    EXPECT_TRUE(std::filesystem::is_directory(local("a")));
    EXPECT_EQ(count("select count(*) from files where name = ''"), 1);
    EXPECT_TRUE(sentinelIntact());
    EXPECT_EQ(vt::treeOf(outside), outsideBefore);
    EXPECT_EQ(vt::readFile(outside + "/target"), "T");
    EXPECT_EQ(modeOf(outside + "/target"), 0644u);
    EXPECT_FALSE(std::filesystem::exists(homePath("x")));
  }
  // Neither the trash bit came through nor, onto the user's file that had
  // none, the executable bit: the row stays as the disk is, the user is told.
  EXPECT_EQ(count("select perms from files where name = 'perm.sh'"), 0x2000 | 0x2000000);
  EXPECT_EQ(modeOf(local("perm.sh")), 0644u);
  // What was never shared, or changed here, stays; the user is told once.
  EXPECT_FALSE(exists("h/synced.txt"));
  EXPECT_EQ(vt::readFile(homePath(".local/share/Trash/files/synced.txt")), "synced");
  EXPECT_EQ(vt::readFile(local("h/edit.txt")), "changed here");
  EXPECT_EQ(vt::readFile(local("h/new.txt")), "never synced");
  EXPECT_EQ(vt::readFile(local("h/.git/config")), "[core]");
  std::vector<std::string> kept;
  for (const auto& e : recorder().events(AEV_NOTIFICATION))
    if (e.file.find("stay on this computer") != std::string::npos) kept.push_back(e.file);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(kept[0].find("Team/h"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_symlink(local("lnk")));
}

// A pulled execute bit lands on a file that is new here or already has one,
// never on the user's file without one.
TEST_F(EventsHostile, AnExecuteBitIsOnlyEverKeptNeverAdded) {
  for (const char* file : {"plain.sh", "exec.sh", "absent.sh"}) post(file, 0x2000 | 0x2000000);
  ASSERT_EQ(pull(), 0);
  postedCopy("plain.sh", "#!/bin/sh\n");
  postedCopy("exec.sh", "#!/bin/sh\n");
  ::chmod(local("plain.sh").c_str(), 0644);
  ::chmod(local("exec.sh").c_str(), 0744);
  recorder().clear();
  for (const char* file : {"plain.sh", "exec.sh", "absent.sh"}) event(EVENT_ATTRIBUTES, file, "", "33554688");
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(modeOf(local("plain.sh")), 0644u);
  EXPECT_NE(modeOf(local("exec.sh")) & 0111, 0u);
  EXPECT_FALSE(exists("absent.sh"));
  EXPECT_EQ(count("select perms & 256 from files where name = 'plain.sh'"), 0);
  EXPECT_EQ(count("select perms & 256 from files where name = 'exec.sh'"), 256);
  EXPECT_EQ(count("select perms & 256 from files where name = 'absent.sh'"), 256);
  EXPECT_EQ(count("select count(*) from events where type = 4"), 3);
  size_t told = 0;
  for (const auto& e : recorder().events(AEV_NOTIFICATION))
    if (e.file.find("marked executable") != std::string::npos) ++told;
  EXPECT_EQ(told, 1u);
}

// Each path of a reply is checked against the disk as it is when that record
// is applied: a folder walked by one record and swapped for a link to
// outside before the next record of the same reply leads nowhere.
TEST_F(EventsHostile, AFolderSwappedForALinkDuringAReplyLeadsNowhere) {
  post("d", 0x4000 | 0755);
  for (const char* file : {"d/a.txt", "d/b.txt"}) post(file, 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy("d/a.txt", "a");
  postedCopy("d/b.txt", "b");
  const std::string outside = homePath("elsewhere");
  vt::writeFile(outside + "/b.txt", "not the box's");
  const std::vector<std::string> outsideBefore = vt::treeOf(outside);
  // Placed in the provider's order after the records of the files they move.
  auto now = [](SJson e) {
    e["microTime"] = std::to_string(unixMicros());
    return e;
  };
  raw(SJson::array({now(rawFileEvent(++nextId_, EVENT_RENAMED, "d/a.txt", "d/a.txt", "d/a2.txt")),
                    now(rawFileEvent(++nextId_, EVENT_RENAMED, "d/b.txt", "d/b.txt", "d/c.txt"))}));
  {
    std::lock_guard<std::mutex> lock(appState.textMutex);
    appState.placingPath = "Team/d/b.txt";
  }
  bool swapped = false;
  std::thread swapper([&] {
    // The second record waits for the placement, after the first walked "d".
    if (!waitUntil([&] { return !logLines("Waiting for download thread to ge done with Team/d/b.txt").empty(); },
                   20000))
      return;
    std::error_code ec;
    std::filesystem::rename(local("d"), local("d-moved"), ec);
    std::filesystem::create_directory_symlink(outside, local("d"), ec);
    swapped = !ec;
    std::lock_guard<std::mutex> lock(appState.textMutex);
    appState.placingPath.clear();
  });
  (void)pull();
  swapper.join();
  ASSERT_TRUE(swapped);
  EXPECT_EQ(vt::treeOf(outside), outsideBefore);
  EXPECT_EQ(vt::readFile(outside + "/b.txt"), "not the box's");
  EXPECT_EQ(vt::readFile(local("d-moved/a2.txt")), "a");
  EXPECT_EQ(vt::readFile(local("d-moved/b.txt")), "b");
  EXPECT_EQ(count("select count(*) from files where name = 'd/c.txt'"), 0);
  EXPECT_TRUE(sentinelIntact());
}

// Two providers number their records alike: an event is about a file of the
// box that was pulled, never about a file of another box with the same numbers.
TEST_F(EventsHostile, AnEventNeverReachesABoxOfAnotherProvider) {
  vt::Standin second({"--tls-dir", standin_.stateDir() + "/tls", "--quiet"});
  ASSERT_TRUE(second.ok()) << second.output();
  SJson conf = second.configuration();
  const std::string firstUrl = getSetting("providerUrl"), firstData = getSetting("providerData"),
                    firstSum = getSetting("confChkSum");
  setSetting("providerUrl", second.providerUrl());
  setSetting("providerData", conf["providerData"].get<std::string>());
  setSetting("confChkSum", conf["confChkSum"].get<std::string>());
  freeThreadSession();
  BoxCredentials other = makeBox("Other");
  freeThreadSession();
  setSetting("providerUrl", firstUrl);
  setSetting("providerData", firstData);
  setSetting("confChkSum", firstSum);
  standin_.routeClient();
  ASSERT_GT(other.serverId, 0);
  exec("update boxes set uid = 'other-box' where id = " + std::to_string(other.boxId));

  const std::string iv = GenerateRandomHEX(128);
  int64_t err = 0;
  const std::string hex = EncryptString("cbc-aes-256", "foreign.txt", other.boxKey, &err, iv);
  const std::string recipe = "cbc-aes-256|" + iv;
  second.control("POST", "records",
                 SJson{{"boxId", other.serverId},
                      {"records", SJson::array({SJson{{"table", "files"}, {"nodeId", "7"}, {"id", "4242"},
                                                    {"name", hex}, {"perms", "8192"},
                                                    {"objectName", newObjectName()}, {"cipher", recipe}}})}});
  (void)pullProcessor("other-box");
  ASSERT_EQ(one("select name from files where nodeId = 7 and serverId = 4242"), "foreign.txt");
  vt::writeFile(boxRoot() + "Other/foreign.txt", "foreign");
  const std::string before = one("select boxId || perms || name from files where nodeId = 7 and serverId = 4242");

  for (int64_t type : {EVENT_DELETED, EVENT_RENAMED, EVENT_SERVER_DELETED, EVENT_ATTRIBUTES}) {
    SCOPED_TRACE(type);
    raw(SJson::array({rawEvent(++nextId_, type, 7, "4242", type == EVENT_RENAMED ? "foreign.txt" : "",
                              type == EVENT_RENAMED ? "moved.txt" : type == EVENT_ATTRIBUTES ? "33554688" : "")}));
    (void)pull();
    EXPECT_EQ(one("select boxId || perms || name from files where nodeId = 7 and serverId = 4242"), before);
    EXPECT_EQ(vt::readFile(boxRoot() + "Other/foreign.txt"), "foreign");
    EXPECT_TRUE(sentinelIntact());
  }
  EXPECT_TRUE(second.violations().empty());
}

}  // namespace

namespace {

// No record stops the pull of its box: one whose file, version or author has
// no row here is held at once (kept whole and asked past) and the records
// after it are applied; sent again, it stays held once.
TEST_F(EventsHostile, NoRecordStopsThePull) {
  post("ok.txt", 0x2000 | 0644);
  post("other.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  const auto [node, serverId] = numbers("ok.txt");
  const std::string cipher = "cbc-aes-256|" + GenerateRandomHEX(128);
  struct Case {
    const char* label;
    SJson record;
    const char* table;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"an event of a stranger",
       rawEvent(++nextId_, EVENT_UNPUBLISHED, node, std::to_string(serverId), "", "", "stranger@vantoro.test"),
       "events", "the member who made it has not come yet"},
      {"a publish of a version never seen", rawEvent(++nextId_, EVENT_PUBLISHED, 1, "999999"), "events",
       "its version has not come yet"},
      {"a version of a file that never came",
       SJson{{"table", "versions"}, {"nodeId", "3"}, {"id", std::to_string(++nextId_)}, {"fileNodeId", "1"},
             {"fileId", "999999"}, {"size", "1"}, {"chkSum", ""}, {"email", "friend@vantoro.test"},
             {"objectName", newObjectName()}, {"cipher", cipher}},
       "versions", "its file has not come yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t unpublished = count("select count(*) from events where type = 512");
    // Numbered now, as the provider numbers its records in the order they come.
    SJson record = c.record;
    record["id"] = std::to_string(++nextId_);
    const std::string id = record.value("id", "");
    // The provider sends the record ahead of the rest in two replies.
    raw(SJson::array({record, rawFileEvent(++nextId_, EVENT_UNPUBLISHED, "other.txt")}), 2);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(count("select count(*) from events where type = 512"), unpublished + 1) << "the rest is applied";
    ASSERT_EQ(pull(), 0);
    const auto held = logLines("Holding " + box() + "|" + c.table + "|3|" + id + ":");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(held[0].find(c.why), std::string::npos) << held[0];
    EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords' and key = '" + box() + "|" +
                    c.table + "|3|" + id + "'"),
              1);
    // Asked past: the last request names its number for node 3.
    const SJson asked = standin_.log("box", "pull").back()["data"][c.table];
    ASSERT_GE(asked.size(), 3u);
    EXPECT_GE(asked[2].get<int64_t>(), std::stoll(id));
  }
  EXPECT_TRUE(logLines("Aborting due to").empty());
}

// An event whose member never comes (no member made it) holds the later
// events of its file up for a while only: then it is applied without a
// member, and the later ones after it, in order. A later rename of the file
// does not wait: it supersedes a held rename and moves the file from where
// it is here.
TEST_F(EventsHostile, AnEventOfAMemberThatNeverComesHoldsItsFileUpForAWhileOnly) {
  vt::FakeClock clock(unixMicros());
  post("f.txt", 0x2000 | 0644);
  post("s.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  vt::writeFile(local("f.txt"), "f");
  vt::writeFile(local("s.txt"), "s");
  ::chmod(local("f.txt").c_str(), 0644);
  const auto [node, id] = numbers("f.txt");
  const std::string executable = std::to_string(0x2000000 | 0x100), plain = std::to_string(0x2000000);
  raw(SJson::array({rawEvent(++nextId_, EVENT_ATTRIBUTES, node, std::to_string(id), "", executable,
                             "stranger@vantoro.test"),
                    rawEvent(++nextId_, EVENT_ATTRIBUTES, node, std::to_string(id), "", plain)}));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 2);

  clock.advanceMs((HELD_ACTOR_WAIT_S + 1) * 1000);
  ASSERT_EQ(pull(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(local("f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0100, 0u) << "the later change came last";
  EXPECT_EQ(one("select group_concat(userId = 0, ',') from (select userId from events where type = 4 order by id)"),
            "1,0");
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);

  const auto [sNode, sId] = numbers("s.txt");
  raw(SJson::array({rawEvent(++nextId_, EVENT_RENAMED, sNode, std::to_string(sId), "s.txt", "t.txt",
                             "stranger@vantoro.test"),
                    rawEvent(++nextId_, EVENT_RENAMED, sNode, std::to_string(sId), "t.txt", "u.txt")}));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(vt::readFile(local("u.txt")), "s");
  EXPECT_FALSE(exists("s.txt"));
  EXPECT_FALSE(exists("t.txt"));
  const std::string u = std::to_string(rowId("u.txt"));
  EXPECT_EQ(one("select name from files where id = " + u), "u.txt");
  // Superseded: the stranger's rename waits only to go into the history, and
  // holds nothing back meanwhile.
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 1);
  clock.advanceMs((HELD_ACTOR_WAIT_S + HELD_TICK_S) * 1000);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
  EXPECT_EQ(one("select group_concat(userId = 0, ',') from (select userId from events where type = 2 and subjectId = " +
                u + " order by serverId)"),
            "1,0");
  EXPECT_EQ(vt::readFile(local("u.txt")), "s") << "the history changed nothing";
}

// A change whose member has not come, held behind an earlier change of its
// file until the bound, is first tried there: it lacks only its member, so it
// is applied without one, as one tried earlier would be after its wait, and
// not given up. (A deletion given up here left the file where the box has
// none, and the member's record coming later did not bring it back.)
TEST_F(EventsHostile, AChangeHeldBehindAnotherUntilTheBoundIsAppliedWithoutItsMember) {
  vt::FakeClock clock(unixMicros());
  post("f.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  vt::writeFile(local("f.txt"), "f");
  const auto [node, id] = numbers("f.txt");
  const int64_t fileRow = rowId("f.txt");
  // A rename to its name of a file whose record has not come, then the stranger's deletion.
  raw(SJson::array({rawEvent(++nextId_, EVENT_RENAMED, 7, "4242", "a.txt", "f.txt"),
                    rawEvent(++nextId_, EVENT_DELETED, node, std::to_string(id), "", "", "stranger@vantoro.test")}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(count("select count(*) from settings where section = 'heldRecords' and value like '%\"behind\":true%'"), 1);

  clock.advanceMs((HELD_BOUND_S + HELD_TICK_S) * 1000);
  ASSERT_EQ(pull(), 0);
  EXPECT_TRUE(logLines("Giving " + box() + "|events|3|" + std::to_string(nextId_) + " up").empty());
  EXPECT_EQ(count("select count(*) from settings where section = 'pullOverlay'"), 1) << "only the rename is given up";
  EXPECT_EQ(count("select count(*) from files where id = " + std::to_string(fileRow) + " and perms & 8388608 = 0"), 0)
      << "the deletion is made";
  EXPECT_EQ(one("select count(*) from events where type = " + std::to_string(EVENT_DELETED) + " and userId = 0"),
            "1");
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
}

}  // namespace

namespace {

// A member revokes the user (an event, a member record, or a role this
// client does not know): the box stops working here, and the user is told
// once which box, not on every record or pull that follows.
TEST_F(EventsHostile, ARevokedUserIsToldOnceNamingTheBox) {
  const std::string own = one("select roleId from users where email = '" + creds_.email + "'");
  ASSERT_NE(own, "0");
  struct Case {
    const char* label;
    SJson record;
  };
  const std::vector<Case> cases = {
      {"a revoke event", rawEvent(++nextId_, EVENT_MEMBER_REVOKED, 0, creds_.email)},
      {"a role event to no known role", rawEvent(++nextId_, EVENT_MEMBER_ROLE, 0, creds_.email, own, "77")},
      {"a member record", SJson{{"table", "users"}, {"nodeId", "3"}, {"id", std::to_string(++nextId_)},
                                {"roleId", "0"}, {"email", creds_.email}}},
  };
  const std::string told = appTextFmt(548, {{"BOX", "Team"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    exec("update users set roleId = " + own + " where email = '" + creds_.email + "'");
    resetRefusedNotices();
    recorder().clear();
    raw(SJson::array({c.record}), 2);
    ASSERT_EQ(pull(), 0);
    ASSERT_EQ(pull(), 0);
    // (A member record moves the row to its numbers: the provider then sends
    // the row's own record again, which puts the role back.)
    if (c.record.value("table", "") == "events") {
      EXPECT_EQ(one("select count(*) from roles where id = (select roleId from users where email = '" +
                    creds_.email + "')"),
                "0");
    }
    std::vector<std::string> notices;
    for (const auto& e : recorder().events(AEV_NOTIFICATION)) notices.push_back(e.file);
    EXPECT_EQ(notices, std::vector<std::string>{told});
  }
  // Another member's revocation is no news to the user.
  recorder().clear();
  exec("update users set roleId = " + own + " where email = '" + creds_.email + "'");
  resetRefusedNotices();
  raw(SJson::array({rawEvent(++nextId_, EVENT_MEMBER_REVOKED, 0, "friend@vantoro.test")}));
  ASSERT_EQ(pull(), 0);
  EXPECT_TRUE(recorder().events(AEV_NOTIFICATION).empty());
}

}  // namespace

namespace {

// A rename of a folder into itself whose record names the folder by a path
// it never had: held as a rename that changes still to come may make
// possible, it is given up at the bound, and its new path never stands for
// the folder. A folder a member then makes by that path keeps what the box
// puts into it.
TEST_F(EventsHostile, ARenameIntoItselfByAnotherPathLeavesWhatComesBelowItsNewPathThere) {
  vt::FakeClock clock(unixMicros());
  post("a", 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  ASSERT_TRUE(std::filesystem::is_directory(local("a")));
  const auto [node, id] = numbers("a");
  SJson forged = rawEvent(++nextId_, EVENT_RENAMED, node, std::to_string(id), "z", "a/b");
  forged["microTime"] = std::to_string(unixMicros());
  raw(SJson::array({forged}));
  ASSERT_EQ(pull(), 0);
  post("a/b", 0x4000 | 0755);
  post("a/b/f.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  clock.advanceMs((HELD_BOUND_S + HELD_TICK_S) * 1000);
  ASSERT_EQ(pull(), 0);
  post("a/b/g.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(local("a/b")));
  EXPECT_EQ(count("select count(*) from files where boxId = " + box() + " and name in ('a/b/f.txt', 'a/b/g.txt')"), 2);
  EXPECT_EQ(count("select count(*) from files where boxId = " + box() + " and name in ('a/f.txt', 'a/g.txt')"), 0);
  const std::string folderRow = std::to_string(rowId("a"));
  EXPECT_EQ(one("select nodeId || '|' || serverId from files where id = " + folderRow),
            std::to_string(node) + "|" + std::to_string(id));
}

// The user's file holds a name a member renames a file to, and the box
// gives live entries not fetched here conflict names of it: the first one a
// long name is cut to, or a member's flood of the first thousand. The user's
// bytes go aside to the next free name, never to one the box gives a live
// entry (a folder pass would post them as that file's content), and the
// box's names use up none of the names the user's entries may go to.
TEST_F(EventsHostile, TheUsersBytesGoAsideToANameTheBoxGivesNoEntry) {
  struct Case {
    std::string label, target;
    int boxNamed;  // variants the box names: 1 up to this one
    std::string aside;
  };
  const std::string longName(250, 'n');
  const std::vector<Case> cases = {
      {"a long name cut short", longName, 1, longName.substr(0, 255 - 13) + " (conflict 2)"},
      {"a thousand of them", "full.txt", 1000, "full.txt (conflict 1001)"},
  };
  const auto variant = [](const std::string& name, int n) {
    const std::string suffix = n == 1 ? " (conflict)" : " (conflict " + std::to_string(n) + ")";
    return name.substr(0, std::min(name.size(), 255 - suffix.size())) + suffix;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string from = "from-" + std::to_string(&c - cases.data());
    post(from, 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    std::string rowsOfTheBox;
    for (int n = 1; n <= c.boxNamed; ++n) {
      const std::string id = std::to_string(++nextId_);
      rowsOfTheBox += std::string(n == 1 ? "" : ", ") + "(1, " + box() + ", 4, " + id + ", '" + variant(c.target, n) +
                      "', " + std::to_string(0x2000 | 0644) + ", 'namedbythebox" + id + "', 0)";
    }
    exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) values " +
         rowsOfTheBox);
    vt::writeFile(local(c.target), "mine");
    const int64_t renamed = rowId(from);
    event(EVENT_RENAMED, from, from, c.target);
    recorder().clear();
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(one("select name from files where id = " + std::to_string(renamed)), c.target);
    EXPECT_FALSE(exists(variant(c.target, 1))) << "the box's entry, not fetched here";
    EXPECT_EQ(vt::readFile(local(c.aside)), "mine");
    bool told = false;
    for (const auto& e : recorder().events(AEV_NOTIFICATION)) told = told || e.file.find(c.aside) != std::string::npos;
    EXPECT_TRUE(told) << "the user hears where their file went";
  }
}

}  // namespace
