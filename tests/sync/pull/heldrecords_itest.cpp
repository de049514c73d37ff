// Records held back: what a member sent that cannot be applied yet (a record it needs comes late, the disk refuses for now) waits whole and is applied once the cause goes, also after a restart, with the later records of its file after it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/clock.h"
#include "core/threadblock.h"
#include "store/db.h"
#include "support/nooverride.h"
#include "sync/pull/events_fixture.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/pullmigrate.h"

namespace {

using SJson = vt::Standin::Json;

class Held : public vt::EventsHome {
 protected:
  // What lives on after a restart is what the database holds.
  void restart() {
    resetRefusedNotices();
    ASSERT_NO_FATAL_FAILURE(startAgain());
  }
  int64_t held() const { return count("select count(*) from settings where section = 'heldRecords'"); }
  // Records given up at the hold bound and kept to be tried again (beside
  // the rows the overlay says lie elsewhere, and the folders it keeps).
  static std::string givenUpWhere() {
    return "section = 'pullOverlay' and key not like '%|row|%' and key not like '%|kept|%'";
  }
  int64_t givenUp() const { return count("select count(*) from settings where " + givenUpWhere()); }
  // A rename of ro/a.txt held by its read-only folder, then its deletion,
  // which takes the rename's place and waits too; `meanwhile` sees the held
  // deletion before a restart, after which the folder heals and the deletion
  // gives the deleted row the rename's name.
  void deletionAfterHeldRenameAcrossARestart(const std::function<void(const SJson& rename)>& meanwhile) {
    vt::NoOverride readOnlyHolds;
    ASSERT_TRUE(readOnlyHolds.ok());
    vt::FakeClock clock(unixMicros());
    post("ro", 0x4000 | 0755);
    post("ro/a.txt", 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    postedCopy("ro/a.txt", "a");
    ::chmod(local("ro").c_str(), 0555);
    const std::string a = std::to_string(rowId("ro/a.txt"));
    const SJson rename = on(EVENT_RENAMED, "ro/a.txt", "ro/a.txt", "ro/b.txt");
    raw(SJson::array({rename}));
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(held(), 1) << "the rename waits";
    raw(SJson::array({on(EVENT_DELETED, "ro/a.txt")}));
    ASSERT_EQ(pull(), 0);
    ASSERT_EQ(held(), 1) << "the deletion waits, the rename went into the history";
    meanwhile(rename);
    restart();
    ::chmod(local("ro").c_str(), 0755);
    clock.advanceMs((HELD_LONGEST_PAUSE_S + 1) * 1000);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(held(), 0);
    EXPECT_FALSE(exists("ro/a.txt"));
    EXPECT_EQ(count("select perms & 8388608 from files where id = " + a), 8388608);
    EXPECT_EQ(one("select name from files where id = " + a), "ro/b.txt");
  }
  // A record of a file on node 3 under the number `file` (not in the box yet).
  SJson lateFileRecord(int64_t file, const std::string& name) {
    SJson f = fileRecord(name, 0x2000 | 0644);
    f["nodeId"] = "3";
    f["id"] = std::to_string(file);
    return stamped(f);
  }
  SJson version(int64_t fileNode, int64_t file, const std::string& email = "friend@vantoro.test") {
    return stamped(SJson{{"table", "versions"}, {"nodeId", "3"}, {"id", std::to_string(++nextId_)},
                         {"fileNodeId", std::to_string(fileNode)}, {"fileId", std::to_string(file)},
                         {"size", "1"}, {"modDate", "2026-01-01 00:00:00"}, {"chkSum", ""}, {"email", email},
                         {"parent", ""}, {"objectName", newObjectName()},
                         {"cipher", "cbc-aes-256|" + GenerateRandomHEX(128)}});
  }
  SJson onLate(int64_t type, int64_t file, const std::string& d1 = "", const std::string& d2 = "") {
    return stamped(rawEvent(++nextId_, type, 3, std::to_string(file), d1, d2));
  }
  SJson on(int64_t type, const std::string& name, const std::string& d1 = "", const std::string& d2 = "") {
    return stamped(rawFileEvent(++nextId_, type, name, d1, d2));
  }
  // The events of a file row, oldest first, by type.
  std::string eventTypes(const std::string& name) const {
    return one("select group_concat(type, ',') from (select e.type from events e join files f on f.id = e.subjectId "
               "where f.name = '" + name + "' and e.type in (1, 2, 512) order by e.id)");
  }
  int64_t liveRows(const std::string& name) const {
    return count("select count(*) from files where name = '" + name + "' and 0 = perms & 8388608");
  }

  int64_t nextId_ = 500;
};

// A file's record waits for its name; its version and a change of it wait
// for that record, and the user is told of them by the path it names, not by
// the box alone.
TEST_F(Held, WhatWaitsForAHeldFilesRecordIsShownByThePathItNames) {
  post("taken.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  const SJson v = version(3, 9301);
  const SJson e = onLate(512, 9301);
  raw(SJson::array({lateFileRecord(9301, "taken.txt"), v, e}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(held(), 3);
  for (const auto& [table, record] : {std::pair{"versions", v}, std::pair{"events", e}}) {
    SCOPED_TRACE(table);
    const SJson entry = SJson::parse(one("select value from settings where section = 'heldRecords' and key = '" +
                                         box() + "|" + table + "|3|" + record.value("id", "") + "'"));
    const std::string shown = entry.value("shown", "");
    EXPECT_TRUE(shown.ends_with("/taken.txt")) << shown;
  }
}

// Each case holds a record and a later record that must come after it (of
// the same file, or a new file at the path the first one frees), survives a
// restart, then lifts the cause: both are applied, in order.
TEST_F(Held, WhatWaitsIsAppliedOnceItsCauseGoesAlsoAfterARestart) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  for (const char* d : {"ro", "ro2"}) post(d, 0x4000 | 0755);
  for (const char* f : {"v.txt", "ro/x.txt", "ro2/z.txt", "busy.txt"}) post(f, 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  vt::writeFile(local("ro/x.txt"), "x");
  postedCopy("ro2/z.txt", "z");
  vt::writeFile(local("busy.txt"), "busy");
  struct Case {
    const char* label;
    std::function<SJson()> hold;  // the record that waits and a later one behind it
    std::function<void()> lift;   // the cause goes
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"a version whose file comes late", [&] { return SJson::array({version(3, 9001), onLate(512, 9001)}); },
       [&] { seed(SJson::array({lateFileRecord(9001, "late.txt")})); },
       [&] {
         EXPECT_EQ(count("select count(*) from versions v join files f on f.id = v.fileId where f.name = 'late.txt'"), 1);
         EXPECT_EQ(eventTypes("late.txt"), "512");
       }},
      {"a rename whose file comes late", [&] { return SJson::array({onLate(2, 9002, "r.txt", "r2.txt"), onLate(512, 9002)}); },
       [&] {
         vt::writeFile(local("r.txt"), "r");
         seed(SJson::array({lateFileRecord(9002, "r.txt")}));
       },
       [&] {
         EXPECT_EQ(vt::readFile(local("r2.txt")), "r");
         EXPECT_FALSE(exists("r.txt"));
         EXPECT_EQ(eventTypes("r2.txt"), "2,512");
       }},
      {"a deletion whose file comes late", [&] { return SJson::array({onLate(1, 9003), onLate(512, 9003)}); },
       [&] { seed(SJson::array({lateFileRecord(9003, "d.txt")})); },
       [&] {
         EXPECT_EQ(count("select perms & 8388608 from files where name = 'd.txt'"), 8388608);
         EXPECT_EQ(eventTypes("d.txt"), "1,512");
       }},
      {"a version whose author comes late",
       [&] { return SJson::array({version(numbers("v.txt").first, numbers("v.txt").second, "third@vantoro.test"), on(1, "v.txt")}); },
       [&] {
         raw(SJson::array({SJson{{"table", "users"}, {"nodeId", "3"}, {"id", std::to_string(++nextId_)},
                                 {"roleId", "4"}, {"email", "third@vantoro.test"}}}));
       },
       [&] {
         EXPECT_EQ(count("select count(*) from versions v join users u on u.id = v.userId where u.email = "
                         "'third@vantoro.test'"),
                   1);
         EXPECT_EQ(eventTypes("v.txt"), "1");
         EXPECT_EQ(liveRows("v.txt"), 0);
       }},
      {"a rename in a read-only folder",
       [&] {
         ::chmod(local("ro").c_str(), 0555);
         return SJson::array({on(2, "ro/x.txt", "ro/x.txt", "ro/y.txt"), lateFileRecord(9004, "ro/x.txt")});
       },
       [&] { ::chmod(local("ro").c_str(), 0755); },
       [&] {
         EXPECT_EQ(vt::readFile(local("ro/y.txt")), "x");
         EXPECT_EQ(eventTypes("ro/y.txt"), "2");
         EXPECT_EQ(liveRows("ro/x.txt"), 1) << "the new file at the name the rename freed";
       }},
      {"a deletion in a read-only folder",
       [&] {
         ::chmod(local("ro2").c_str(), 0555);
         return SJson::array({on(1, "ro2/z.txt"), lateFileRecord(9005, "ro2/z.txt")});
       },
       [&] { ::chmod(local("ro2").c_str(), 0755); },
       [&] {
         EXPECT_FALSE(exists("ro2/z.txt"));
         EXPECT_EQ(count("select count(*) from files where name = 'ro2/z.txt' and perms & 8388608 != 0"), 1);
         EXPECT_EQ(liveRows("ro2/z.txt"), 1) << "the new file";
       }},
      {"a rename onto a name held by another program",
       [&] {
         // Nothing can be moved out of the way: every conflict name is taken.
         vt::writeFile(local("held.txt"), "theirs");
         for (int n = 1; n <= 1000; ++n)
           vt::writeFile(local("held.txt") + (n == 1 ? " (conflict)" : " (conflict " + std::to_string(n) + ")"), "");
         return SJson::array({on(2, "busy.txt", "busy.txt", "held.txt"), lateFileRecord(9006, "busy.txt")});
       },
       [&] { std::filesystem::remove(local("held.txt")); },
       [&] {
         EXPECT_EQ(vt::readFile(local("held.txt")), "busy");
         EXPECT_EQ(eventTypes("held.txt"), "2");
         EXPECT_EQ(liveRows("busy.txt"), 1) << "the new file at the name the rename freed";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    raw(c.hold());
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(held(), 2) << "the record and the later one behind it wait";
    restart();
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(held(), 2) << "still waiting: the cause stays";
    c.lift();
    clock.advanceMs((HELD_LONGEST_PAUSE_S + 1) * 1000);
    ASSERT_EQ(pull(), 0);
    c.check();
    EXPECT_EQ(held(), 0);
  }
  EXPECT_TRUE(logLines("Aborting due to").empty());
  EXPECT_TRUE(standin_.violations().empty());
}

// A deletion that the disk refuses for now leaves the row live and the file
// where it is, so that no pass here takes the file for a new one; the user
// hears of it once it has waited long, and the alert goes once it is made.
TEST_F(Held, ARefusedDeletionKeepsTheRowLiveAndIsToldAfterALongWait) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  post("keep", 0x4000 | 0755);
  post("keep/k.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy("keep/k.txt", "k");
  ::chmod(local("keep").c_str(), 0555);
  event(EVENT_DELETED, "keep/k.txt");
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(vt::readFile(local("keep/k.txt")), "k");
  EXPECT_EQ(count("select perms & 8388608 from files where name = 'keep/k.txt'"), 0) << "the row stays live";
  EXPECT_EQ(count("select count(*) from events where type = 1"), 0);
  EXPECT_TRUE(recorder().events(AEV_ALERT).empty()) << "not told at once";

  clock.advanceMs((HELD_TELL_AFTER_S + HELD_LONGEST_PAUSE_S) * 1000);
  ASSERT_EQ(pull(), 0);
  std::vector<std::string> alerts;
  for (const auto& e : recorder().events(AEV_ALERT))
    if (e.stuff == 3) alerts.push_back(e.file);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("\"Team/keep/k.txt\""), std::string::npos) << alerts[0];
  EXPECT_NE(alerts[0].find("Permission denied"), std::string::npos) << alerts[0];
  keepRaisedAlerts();
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(recorder().events(AEV_ALERT).size(), 1u) << "told once";

  ::chmod(local("keep").c_str(), 0755);
  clock.advanceMs((HELD_LONGEST_PAUSE_S + 1) * 1000);
  ASSERT_EQ(pull(), 0);
  EXPECT_FALSE(exists("keep/k.txt"));
  EXPECT_EQ(count("select perms & 8388608 from files where name = 'keep/k.txt'"), 8388608);
  const auto all = recorder().events(AEV_ALERT);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].stuff, 2) << "withdrawn";
  EXPECT_EQ(all[1].file, alerts[0]);
}

// A deletion that takes the place of a held rename gives the deleted row the
// name that rename gave the file, also when it waits and is applied only
// after a restart.
TEST_F(Held, ADeletionThatTookAHeldRenamesPlaceNamesTheRowAfterARestart) {
  deletionAfterHeldRenameAcrossARestart([](const SJson&) {});
}

// The rename a held deletion took the place of goes into the box's history
// at once, and the history names the deleted row: a deletion kept by an
// earlier program, which wrote the rename's target beside it without its
// place in the provider's order, still gives the deleted row the rename's
// name after a restart.
TEST_F(Held, ADeletionKeptWithoutTheRenamesPlaceStillNamesTheRowAfterARestart) {
  deletionAfterHeldRenameAcrossARestart([this](const SJson& rename) {
    EXPECT_EQ(count("select count(*) from events where type = 2 and nodeId = 3 and serverId = " +
                    rename["id"].get<std::string>()),
              1)
        << "in the history";
    const std::string key = one("select key from settings where section = 'heldRecords'");
    EXPECT_NE(key, box() + "|events|3|" + rename["id"].get<std::string>()) << "the deletion waits, not the rename";
    // As an earlier program kept it.
    SJson entry = SJson::parse(one("select value from settings where section = 'heldRecords'"));
    entry["superseded"] = "ro/b.txt";
    entry.erase("supersededOrder");
    ASSERT_EQ(sqlExec("update settings set value = ? where section = 'heldRecords' and key = ?", {entry.dump(), key}), 0);
  });
}

// A stop that is the machine's (the box's folder gone) is no record's fault:
// nothing is held, the pass stops and comes again.
TEST_F(Held, TheMachinesStopHoldsNothing) {
  post("m.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  vt::writeFile(local("m.txt"), "m");
  std::filesystem::rename(boxDir(), boxRoot() + "Team.away");
  event(EVENT_RENAMED, "m.txt", "m.txt", "n.txt");
  PullOutcome outcome;
  ASSERT_EQ(pullProcessor(creds_.uid, &outcome), 0);
  EXPECT_TRUE(outcome.stopped);
  EXPECT_EQ(held(), 0);
  std::filesystem::rename(boxRoot() + "Team.away", boxDir());
  ASSERT_EQ(pullProcessor(creds_.uid, &outcome), 0);
  EXPECT_FALSE(outcome.stopped);
  EXPECT_EQ(vt::readFile(local("n.txt")), "m");
}

}  // namespace

namespace {

using SJson = vt::Standin::Json;

class HeldOrder : public Held {
 protected:
  void advance(vt::FakeClock& clock, int64_t seconds) { clock.advanceMs(seconds * 1000); }
  std::vector<std::string> notices() { return eventTexts(AEV_NOTIFICATION); }
};

// A folder's rename that the disk refuses for now holds the later rename of
// a file inside it: the retry does not apply the child's rename ahead of its
// folder's; once the folder may be written, both are made in order and the
// disk and the rows agree.
TEST_F(HeldOrder, AChangeInsideAFolderWhoseChangeIsHeldWaitsForIt) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  post("P", 0x4000 | 0755);
  post("P/D", 0x4000 | 0755);
  post("P/D/x.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  vt::writeFile(local("P/D/x.txt"), "x");
  const int64_t x = rowId("P/D/x.txt");
  ::chmod(local("P").c_str(), 0555);
  event(EVENT_RENAMED, "P/D", "P/D", "P/E");
  event(EVENT_RENAMED, "P/D/x.txt", "P/E/x.txt", "P/E/y.txt");
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 2);
  for (int pass = 0; pass < 3; ++pass) {
    advance(clock, HELD_LONGEST_PAUSE_S / 2);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(one("select name from files where id = " + std::to_string(x)), "P/D/x.txt") << "nothing ahead of the folder";
    EXPECT_EQ(vt::readFile(local("P/D/x.txt")), "x");
  }
  ::chmod(local("P").c_str(), 0755);
  advance(clock, HELD_LONGEST_PAUSE_S);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(vt::readFile(local("P/E/y.txt")), "x");
  EXPECT_FALSE(exists("P/D"));
  EXPECT_EQ(one("select name from files where id = " + std::to_string(x)), "P/E/y.txt");
  EXPECT_EQ(held(), 0);
}

// A folder deleted and made again under its name while the deletion waits:
// the new folder and the file in it wait behind the deletion, so that the
// deletion never takes the new folder along; afterwards the new folder is on
// disk with a live row, the old file is gone.
TEST_F(HeldOrder, AFolderMadeAgainWhileItsDeletionWaitsKeepsWhatComesIntoIt) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  post("Q", 0x4000 | 0755);
  post("Q/F", 0x4000 | 0755);
  post("Q/F/old.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy("Q/F/old.txt", "old");
  const int64_t oldFolder = rowId("Q/F");
  ::chmod(local("Q").c_str(), 0555);
  event(EVENT_DELETED, "Q/F/old.txt");
  event(EVENT_DELETED, "Q/F");
  ASSERT_EQ(pull(), 0);
  EXPECT_FALSE(exists("Q/F/old.txt")) << "its folder may be written";
  EXPECT_TRUE(exists("Q/F")) << "the folder's deletion waits";
  post("Q/F", 0x4000 | 0755);
  post("Q/F/new.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 3) << "the deletion, and the new folder and file behind it";
  EXPECT_EQ(count("select count(*) from files where name = 'Q/F/new.txt'"), 0);

  ::chmod(local("Q").c_str(), 0755);
  advance(clock, HELD_LONGEST_PAUSE_S);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(local("Q/F").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(vt::treeOf(local("Q/F")), std::vector<std::string>{});
  EXPECT_EQ(count("select perms & 8388608 from files where id = " + std::to_string(oldFolder)), 8388608);
  EXPECT_EQ(liveRows("Q/F"), 1);
  EXPECT_EQ(liveRows("Q/F/new.txt"), 1);
  EXPECT_EQ(liveRows("Q/F/old.txt"), 0);
}

// Renames chained through folders that are not there yet (their records,
// made before the renames, come late from a node that lags): each waits, the
// second takes the first's place, and whichever folder comes first, the file
// moves once, from where it is on disk, to where the second says.
TEST_F(HeldOrder, ChainedRenamesIntoFoldersStillToComeEndWhereTheLastSays) {
  for (const bool secondFolderFirst : {false, true}) {
    SCOPED_TRACE(secondFolderFirst ? "G first" : "F first");
    const std::string tag = secondFolderFirst ? "2" : "1";
    const std::string a = "a" + tag + ".txt", f = "F" + tag, g = "G" + tag;
    post(a, 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    vt::writeFile(local(a), "a");
    const int64_t id = rowId(a);
    event(EVENT_RENAMED, a, a, f + "/b.txt");
    ASSERT_EQ(pull(), 0);
    event(EVENT_RENAMED, a, f + "/b.txt", g + "/c.txt");
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(held(), 1) << "the second took the first's place";
    // The folders were made before the renames; their records come late.
    const int64_t before = madeAt(a) + 1;
    for (const std::string& folder : secondFolderFirst ? std::vector<std::string>{g, f} : std::vector<std::string>{f, g}) {
      postLagging(folder, before + (folder == g ? 1 : 0));
      ASSERT_EQ(pull(), 0);
    }
    EXPECT_EQ(vt::readFile(local(g + "/c.txt")), "a");
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(f + "/b.txt"));
    EXPECT_EQ(one("select name from files where id = " + std::to_string(id)), g + "/c.txt");
    EXPECT_EQ(held(), 0);
  }
}

// Every hold ends. Each cause with the state it ends in: what only a later
// record can mend waits for it without holding the file's content back, and
// is given up here at the bound (the file keeps its place, the rows say
// where it is, the user is told, a later rename from where the box says the
// file is moves it from where it is); what the disk refuses is made if it
// heals before the bound and given up after it; a record whose row never
// comes is still tried after the bound, holding nothing back, and applied if
// the row comes at last. A restart in the middle changes none of it.
TEST_F(HeldOrder, EveryHoldEndsInTheStateItsCauseGivesIt) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  for (const char* d : {"ro", "ro2"}) post(d, 0x4000 | 0755);
  for (const char* f : {"doc.txt", "x.txt", "ro/r.txt", "ro2/s.txt", "y.txt"}) post(f, 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  for (const char* f : {"doc.txt", "x.txt", "ro/r.txt", "ro2/s.txt", "y.txt"}) vt::writeFile(local(f), f);
  const int64_t doc = rowId("doc.txt"), r = rowId("ro/r.txt"), s = rowId("ro2/s.txt");

  // Into a path under a regular file of the box; the file's later version goes past it.
  raw(SJson::array({on(EVENT_RENAMED, "doc.txt", "doc.txt", "x.txt/doc.txt"),
                    version(numbers("doc.txt").first, numbers("doc.txt").second)}));
  // In folders the disk refuses for now.
  ::chmod(local("ro").c_str(), 0555);
  ::chmod(local("ro2").c_str(), 0555);
  raw(SJson::array({on(EVENT_RENAMED, "ro/r.txt", "ro/r.txt", "ro/r2.txt"),
                    on(EVENT_RENAMED, "ro2/s.txt", "ro2/s.txt", "ro2/s2.txt")}));
  // A version whose file never comes, a role change of a member who never comes.
  raw(SJson::array({version(3, 9901), stamped(rawEvent(++nextId_, EVENT_MEMBER_ROLE, 0, "ghost@vantoro.test", "", "4"))}));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 5);
  EXPECT_EQ(count("select count(*) from versions where fileId = " + std::to_string(doc)), 1) << "content went past";
  restart();
  ASSERT_EQ(pull(), 0);

  // ro heals well before the bound.
  advance(clock, HELD_BOUND_S / 2);
  ::chmod(local("ro").c_str(), 0755);
  ASSERT_EQ(pull(), 0);
  advance(clock, HELD_LONGEST_PAUSE_S);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(vt::readFile(local("ro/r2.txt")), "ro/r.txt");
  EXPECT_EQ(one("select name from files where id = " + std::to_string(r)), "ro/r2.txt");
  EXPECT_EQ(held(), 4);
  EXPECT_TRUE(notices().empty());

  // The bound passes.
  recorder().clear();
  restart();
  advance(clock, HELD_BOUND_S);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 2) << "the version and the role change are still tried";
  EXPECT_EQ(vt::readFile(local("doc.txt")), "doc.txt");
  EXPECT_EQ(one("select name from files where id = " + std::to_string(doc)), "doc.txt");
  EXPECT_EQ(vt::readFile(local("ro2/s.txt")), "ro2/s.txt");
  EXPECT_EQ(one("select name from files where id = " + std::to_string(s)), "ro2/s.txt");
  const std::vector<std::string> told = notices();
  ASSERT_EQ(told.size(), 1u) << "one notice for the box";
  EXPECT_NE(told[0].find("2 changes"), std::string::npos) << told[0];
  // Given up: the numbers are asked past.
  EXPECT_EQ(count("select count(*) from settings where section = 'refusedRecords'"), 2);

  // Later renames from where the box says the files are move them from where they are.
  ::chmod(local("ro2").c_str(), 0755);
  event(EVENT_RENAMED, "doc.txt", "x.txt/doc.txt", "doc2.txt");
  event(EVENT_RENAMED, "ro2/s.txt", "ro2/s2.txt", "ro2/s3.txt");
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(vt::readFile(local("doc2.txt")), "doc.txt");
  EXPECT_EQ(one("select name from files where id = " + std::to_string(doc)), "doc2.txt");
  EXPECT_EQ(vt::readFile(local("ro2/s3.txt")), "ro2/s.txt");
  EXPECT_EQ(one("select name from files where id = " + std::to_string(s)), "ro2/s3.txt");

  // The rows that never came come at last.
  seed(SJson::array({lateFileRecord(9901, "late.txt"),
                     SJson{{"table", "users"}, {"nodeId", "3"}, {"id", std::to_string(++nextId_)}, {"roleId", "2"},
                           {"email", "ghost@vantoro.test"}}}));
  advance(clock, HELD_LONGEST_PAUSE_S);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(count("select count(*) from versions v join files f on f.id = v.fileId where f.name = 'late.txt'"), 1);
  EXPECT_EQ(one("select roleId from users where email = 'ghost@vantoro.test'"), "4");
  EXPECT_EQ(held(), 0);
}

// A folder made again under its name while the old one's deletion comes from
// a node that lags past the hold bound: the new folder is given up here at the
// bound (the old one still has the name) and kept aside, holding nothing back.
// Once the deletion comes, also after a restart, the new folder is made, and
// its numbers count as refused no more. A later rename of one given up waits
// for it, and takes it, once made, where the box has it.
TEST_F(HeldOrder, AFolderGivenUpForItsNameIsMadeOnceTheNameIsFreed) {
  vt::FakeClock clock(unixMicros());
  const auto refused = [&] { return count("select count(*) from settings where section = 'refusedRecords'"); };
  const auto kept = [&] { return givenUp(); };
  const auto folderOn3 = [&](const std::string& name, int64_t id) {
    SJson f = fileRecord(name, 0x4000 | 0755);
    f["nodeId"] = "3";
    f["id"] = std::to_string(id);
    return stamped(f);
  };
  post("N", 0x4000 | 0755);
  post("R", 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  const int64_t oldN = rowId("N"), oldR = rowId("R");
  raw(SJson::array({folderOn3("N", 9801), folderOn3("R", 9802)}));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 2) << "each waits for the old folder's deletion";
  advance(clock, HELD_BOUND_S);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(refused(), 2);
  EXPECT_EQ(kept(), 2);
  EXPECT_EQ(liveRows("N"), 1);
  EXPECT_EQ(liveRows("R"), 1);

  // A change elsewhere frees neither name; a later rename of the new R waits for it.
  post("other.txt", 0x2000 | 0644);
  raw(SJson::array({stamped(rawEvent(++nextId_, EVENT_RENAMED, 3, "9802", "R", "S"))}));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(kept(), 2) << "neither name is free";
  EXPECT_EQ(held(), 1) << "the rename waits for its folder's row";
  EXPECT_FALSE(exists("S"));
  restart();

  event(EVENT_DELETED, "N");
  event(EVENT_DELETED, "R");
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one("select nodeId || '|' || serverId from files where name = 'N' and 0 = perms & 8388608"), "3|9801");
  EXPECT_EQ(count("select perms & 8388608 from files where id = " + std::to_string(oldN)), 8388608);
  struct stat st {};
  ASSERT_EQ(::stat(local("N").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(count("select count(*) from settings where section = 'refusedRecords' and key like '%|files|3|9801'"), 0);
  EXPECT_EQ(count("select perms & 8388608 from files where id = " + std::to_string(oldR)), 8388608);
  EXPECT_EQ(liveRows("R"), 0);
  EXPECT_FALSE(exists("R"));
  EXPECT_EQ(one("select nodeId || '|' || serverId from files where name = 'S' and 0 = perms & 8388608"), "3|9802");
  ASSERT_EQ(::stat(local("S").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(refused(), 0);
  EXPECT_EQ(kept(), 0);
  EXPECT_EQ(held(), 0);
}

// A later rename or deletion of a file takes the place of its held rename or
// deletion at once (the later rename moves the file from where it is here);
// a later version does not wait for a held one, which still gets its history
// row once its author comes.
TEST_F(HeldOrder, ALaterChangeOfTheFileSupersedesAHeldOne) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  post("ro", 0x4000 | 0755);
  for (const char* f : {"ro/a.txt", "ro/b.txt", "v.txt"}) post(f, 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  vt::writeFile(local("ro/a.txt"), "ro/a.txt");
  postedCopy("ro/b.txt", "b");
  ::chmod(local("ro").c_str(), 0555);
  const int64_t a = rowId("ro/a.txt");
  const auto [vNode, vId] = numbers("v.txt");
  raw(SJson::array({on(EVENT_RENAMED, "ro/a.txt", "ro/a.txt", "ro/a2.txt"), on(EVENT_DELETED, "ro/b.txt"),
                    version(vNode, vId, "third@vantoro.test")}));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 3);
  ::chmod(local("ro").c_str(), 0755);
  raw(SJson::array({on(EVENT_RENAMED, "ro/a.txt", "ro/a2.txt", "a3.txt"), on(EVENT_DELETED, "ro/b.txt"),
                    version(vNode, vId)}));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(vt::readFile(local("a3.txt")), "ro/a.txt");
  EXPECT_FALSE(exists("ro/a.txt"));
  EXPECT_EQ(one("select name from files where id = " + std::to_string(a)), "a3.txt");
  EXPECT_FALSE(exists("ro/b.txt"));
  EXPECT_EQ(count("select count(*) from versions where fileId = " + std::to_string(rowId("v.txt"))), 1)
      << "the later version did not wait";
  EXPECT_EQ(held(), 1) << "the first version waits for its author";
  raw(SJson::array({stamped(SJson{{"table", "users"}, {"nodeId", "3"}, {"id", std::to_string(++nextId_)},
                                  {"roleId", "4"}, {"email", "third@vantoro.test"}})}));
  advance(clock, HELD_LONGEST_PAUSE_S);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(count("select count(*) from versions where fileId = " + std::to_string(rowId("v.txt"))), 2)
      << "every member's version list is the same";
  EXPECT_EQ(held(), 0);
}

// A folder renamed away, a new folder made under its old name and the first
// folder moved into the new one. The first rename waits for its folder's
// record, and the later rename takes its place before it is made: once the
// folder is here, still where the first rename takes it from, that rename is
// made ahead of the later one, as in the box's order. The later one then goes
// from the path it names, into the new folder, and the new folder finds its
// name free; nothing is refused.
TEST_F(HeldOrder, ASupersededRenameOfAFolderThatIsHereIsMadeBeforeTheLaterOne) {
  auto folderRecord = [&](const std::string& name, int64_t id) {
    SJson f = fileRecord(name, 0x4000 | 0755);
    f["nodeId"] = "3";
    f["id"] = std::to_string(id);
    return stamped(f);
  };
  struct Case {
    const char* label;
    std::string from, to;  // the folder's first name, and the one the first rename gives it
    int64_t folder, newFolder;
    bool laterFirst;  // the later rename comes before the folder's record
  };
  for (const Case& k : {Case{"the later rename right after the folder's record", "G", "P", 9400, 9401, false},
                        Case{"the later rename before the folder's record", "H", "Q", 9402, 9403, true}}) {
    SCOPED_TRACE(k.label);
    const SJson folder = folderRecord(k.from, k.folder);
    const SJson first = onLate(EVENT_RENAMED, k.folder, k.from, k.to);
    const SJson made = folderRecord(k.from, k.newFolder);
    const SJson later = onLate(EVENT_RENAMED, k.folder, k.to, k.from + "/" + k.to);
    raw(k.laterFirst ? SJson::array({first, later}) : SJson::array({first}));
    ASSERT_EQ(pull(), 0);
    EXPECT_GE(held(), 1);
    raw(k.laterFirst ? SJson::array({folder, made}) : SJson::array({folder, later, made}));
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(one("select name from files where nodeId = 3 and serverId = " + std::to_string(k.folder)),
              k.from + "/" + k.to);
    EXPECT_EQ(one("select name from files where nodeId = 3 and serverId = " + std::to_string(k.newFolder)), k.from);
    EXPECT_TRUE(std::filesystem::is_directory(local(k.from + "/" + k.to)));
    EXPECT_FALSE(exists(k.to));
    EXPECT_EQ(held(), 0);
    EXPECT_EQ(count("select count(*) from settings where section = 'refusedRecords'"), 0);
  }
}

// One member's flood of records that wait for files that never come pushes
// out neither another member's held record nor another box's: the flood is
// refused beyond its author's bound (told once), an unknown author's records
// share one bound, and the genuine version is applied once its file comes.
TEST_F(HeldOrder, AFloodPushesOutNoOtherMembersRecordNorAnotherBoxs) {
  vt::FakeClock clock(unixMicros());
  setHeldBoundsForTests(40, 70);
  struct Restore {
    ~Restore() { setHeldBoundsForTests(0, 0); }
  } restore;
  raw(SJson::array({version(3, 9800, "friend@vantoro.test")}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(held(), 1);
  std::string third;
  ASSERT_EQ(postBoxInvite(creds_, 0, ROLE_ADMINISTRATOR, "third@vantoro.test", "Third", "", third), 0);
  ASSERT_EQ(pull(), 0);
  recorder().clear();
  auto flood = [&](const std::string& email, int n) {
    SJson records = SJson::array();
    for (int i = 0; i < n; ++i) records.push_back(version(3, 20000 + nextId_, email));
    raw(records);
    ASSERT_EQ(pull(), 0);
  };
  flood("third@vantoro.test", 60);
  for (int i = 0; i < 30; ++i) flood("stranger" + std::to_string(i) + "@vantoro.test", 2);
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords' and json_extract(value, "
                  "'$.record.email') = 'friend@vantoro.test'"),
            1)
      << "the genuine record stays";
  EXPECT_LE(held(), 70);
  EXPECT_LE(count("select count(*) from settings where section = 'heldRecords' and json_extract(value, "
                  "'$.record.email') = 'third@vantoro.test'"),
            40);
  EXPECT_LE(count("select count(*) from settings where section = 'heldRecords' and json_extract(value, "
                  "'$.record.email') like 'stranger%'"),
            40)
      << "authors without a member row share one bound";
  std::vector<std::string> over;
  for (const std::string& n : notices())
    if (n.find("than can wait here") != std::string::npos) over.push_back(n);
  EXPECT_FALSE(over.empty());
  EXPECT_LE(over.size(), 31u) << "once per box and pass";

  // Another box's flood leaves this box's held records alone.
  const BoxCredentials other = makeBox("Other");
  SJson otherFlood = SJson::array();
  for (int i = 0; i < 150; ++i) otherFlood.push_back(version(3, 30000 + i, creds_.email));
  standin_.control("POST", "records", SJson{{"boxId", other.serverId}, {"records", otherFlood}, {"raw", true}, {"count", 1}});
  ASSERT_EQ(pullProcessor(other.uid), 0);
  seed(SJson::array({lateFileRecord(9800, "genuine.txt")}));
  advance(clock, HELD_LONGEST_PAUSE_S);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(count("select count(*) from versions v join files f on f.id = v.fileId where f.name = 'genuine.txt'"), 1);
}

// A rename or deletion whose file has not come by the bound is given up here
// (the user is told) and kept aside: when the file comes at last, also after
// a restart, the change is made then, and its numbers count as refused no
// more. A full list of such records loses the newest of the author with
// most, so that one member's records given up by the hundred push out no
// other member's.
TEST_F(HeldOrder, AChangeGivenUpBeforeItsFileCameIsMadeWhenTheFileComes) {
  vt::FakeClock clock(unixMicros());
  setHeldBoundsForTests(0, 0, 4);
  struct Restore {
    ~Restore() { setHeldBoundsForTests(0, 0); }
  } restore;
  std::string third;
  ASSERT_EQ(postBoxInvite(creds_, 0, ROLE_ADMINISTRATOR, "third@vantoro.test", "Third", "", third), 0);
  ASSERT_EQ(pull(), 0);
  SJson records = SJson::array();
  for (int i = 0; i < 5; ++i)
    records.push_back(stamped(rawEvent(++nextId_, EVENT_DELETED, 3, std::to_string(9600 + i), "", "", "third@vantoro.test")));
  const SJson deletion = onLate(EVENT_DELETED, 9610), rename = onLate(EVENT_RENAMED, 9611, "m.txt", "m2.txt");
  records.push_back(deletion);
  records.push_back(rename);
  raw(records);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 7);
  recorder().clear();
  advance(clock, HELD_BOUND_S);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(givenUp(), 4);
  EXPECT_EQ(count("select count(*) from settings where " + givenUpWhere() +
                  " and json_extract(value, '$.record.email') = 'friend@vantoro.test'"),
            2)
      << "the flood loses its newest";
  EXPECT_FALSE(notices().empty()) << "the user is told";
  const auto refused = [&](const SJson& record) {
    return count("select count(*) from settings where section = 'refusedRecords' and key like '%|events|3|" +
                 record["id"].get<std::string>() + "'");
  };
  EXPECT_EQ(refused(deletion), 1);
  restart();

  vt::writeFile(local("m.txt"), "m");
  seed(SJson::array({lateFileRecord(9610, "d.txt"), lateFileRecord(9611, "m.txt")}));
  advance(clock, HELD_LONGEST_PAUSE_S);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(count("select perms & 8388608 from files where name = 'd.txt'"), 8388608);
  EXPECT_EQ(vt::readFile(local("m2.txt")), "m");
  EXPECT_FALSE(exists("m.txt"));
  EXPECT_EQ(liveRows("m2.txt"), 1);
  EXPECT_EQ(refused(deletion), 0);
  EXPECT_EQ(refused(rename), 0);
  EXPECT_EQ(givenUp(), 0) << "the flood's files, numbered below those that came, can come no more";
}

// What the pull notes of an event it applied without its actor (whose
// member record never came) lasts while the event does: when the event goes
// with its file's purge, the next start takes its note along; an event
// still there keeps its own.
TEST_F(HeldOrder, AnEventAppliedWithoutItsActorIsNotedOnlyWhileTheEventIsThere) {
  vt::FakeClock clock(unixMicros());
  post("s.txt", 0x2000 | 0644);
  post("t.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  const std::string purged = std::to_string(rowId("s.txt"));
  const auto byStranger = [&](const std::string& name) {
    const auto [node, id] = numbers(name);
    return stamped(rawEvent(++nextId_, EVENT_RENAMED, node, std::to_string(id), name, "x" + name, "stranger@vantoro.test"));
  };
  raw(SJson::array({byStranger("s.txt"), byStranger("t.txt")}));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 2) << "each waits for its member";
  advance(clock, HELD_BOUND_S);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 0);
  const auto notes = [&] { return count("select count(*) from settings where section = 'eventsWithoutActor'"); };
  ASSERT_EQ(notes(), 2);

  event(EVENT_SERVER_DELETED, one("select name from files where id = " + purged));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(count("select count(*) from files where id = " + purged), 0) << "purged with its events";
  restart();
  migratePullSections();
  EXPECT_EQ(notes(), 1);
  EXPECT_EQ(one("select count(*) from settings s join events e on s.key = '" + box() +
                "|stranger@vantoro.test|' || e.id where s.section = 'eventsWithoutActor' and e.detail2 = 'xt.txt'"),
            "1")
      << "the note of the event still there stays";
}

// A rename by no member of the box, made once the wait for its actor is
// over, that says the file left a path in another folder: the members go on
// naming the file where it was, and it ends there here, not where the
// stranger's word would put it.
TEST_F(HeldOrder, AStrangersRenameLeavesAMembersFileWhereTheMembersNameIt) {
  vt::FakeClock clock(unixMicros());
  post("F", 0x4000 | 0755);
  post("t.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy("t.txt", "t");
  const std::string t = std::to_string(rowId("t.txt"));
  const auto [node, id] = numbers("t.txt");
  raw(SJson::array({stamped(rawEvent(++nextId_, EVENT_RENAMED, node, std::to_string(id), "F/t.txt", "u.txt",
                                     "stranger@vantoro.test"))}));
  ASSERT_EQ(pull(), 0);
  advance(clock, HELD_BOUND_S);
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(one("select name from files where id = " + t), "t.txt");
  EXPECT_EQ(vt::readFile(local("t.txt")), "t");
  EXPECT_FALSE(exists("F/t.txt"));
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
}

// A rename of a folder below a file of the box, come before the folder's own
// record: no member's client makes it, so the folder, the file's later
// deletion and a file made in the folder go where the members have them.
TEST_F(HeldOrder, ARenameBelowAFileThatWaitsForItsFolderMovesNothingThere) {
  post("x.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  SJson folder = lateFileRecord(9700, "F");
  folder["perms"] = std::to_string(0x4000 | 0755);
  raw(SJson::array({onLate(EVENT_RENAMED, 9700, "F", "x.txt/F"), on(EVENT_DELETED, "x.txt")}));
  ASSERT_EQ(pull(), 0);
  seed(SJson::array({folder, lateFileRecord(9701, "F/y.txt")}));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(liveRows("F"), 1);
  EXPECT_EQ(liveRows("F/y.txt"), 1);
  EXPECT_TRUE(exists("F"));
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords' and key like '%|files|%'"), 0);
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
}

}  // namespace

namespace {

// A record that waits for a row is tried when the row comes, and the row
// comes with a pull: the box asks for passes of its own meanwhile, further
// apart while none brings it, so that no notification is needed.
TEST_F(HeldOrder, ARecordWaitingForARowAsksForPassesOfItsBox) {
  vt::FakeClock clock(unixMicros());
  raw(SJson::array({version(3, 9700)}));
  PullOutcome outcome;
  ASSERT_EQ(pullProcessor(creds_.uid, &outcome), 0);
  ASSERT_EQ(held(), 1);
  int64_t gap = outcome.retryAt - unixSeconds();
  EXPECT_GT(gap, 0);
  EXPECT_LE(gap, HELD_FIRST_PAUSE_S + HELD_TICK_S);
  for (int pass = 0; pass < 3; ++pass) {
    clock.advanceMs((gap + 1) * 1000);
    ASSERT_EQ(pullProcessor(creds_.uid, &outcome), 0);
    const int64_t next = outcome.retryAt - unixSeconds();
    EXPECT_GT(next, gap) << "further apart while nothing comes";
    gap = next;
  }
  seed(SJson::array({lateFileRecord(9700, "waited.txt")}));
  clock.advanceMs((gap + 1) * 1000);
  ASSERT_EQ(pullProcessor(creds_.uid, &outcome), 0);
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(count("select count(*) from versions v join files f on f.id = v.fileId where f.name = 'waited.txt'"), 1);
}

// A member renames a folder onto the name of another folder that is still
// live here (its deletion, earlier in the provider's order, comes late): the
// rename waits, also across a restart, and what members put by that name
// after the rename (new entries, a file renamed into it) lies in the renamed
// folder, never in the one that has the name here. Once the
// deletion comes, the renamed folder takes the name with all of it.
TEST_F(HeldOrder, AFolderRenamedOntoATakenNameTakesLaterRecordsOfThatNameNotTheFolderThere) {
  vt::FakeClock clock(unixMicros());
  post("A", 0x4000 | 0755);
  post("A/a.txt", 0x2000 | 0644);
  post("B", 0x4000 | 0755);
  post("B/b.txt", 0x2000 | 0644);
  post("c.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy("A/a.txt", "a");
  postedCopy("B/b.txt", "b");
  postedCopy("c.txt", "c");
  const std::string c = std::to_string(rowId("c.txt"));
  const std::string a = std::to_string(rowId("A")), b = std::to_string(rowId("B"));
  const auto inode = [&](const std::string& name) {
    struct stat st {};
    return ::lstat(local(name).c_str(), &st) == 0 ? static_cast<int64_t>(st.st_ino) : int64_t{-1};
  };
  const int64_t folderA = inode("A"), folderB = inode("B");
  // The deletion of B with what it holds comes first in the provider's
  // order, from a node that lags: its numbers come after the rename's there.
  SJson deletionOfFile = on(EVENT_DELETED, "B/b.txt");
  SJson deletionOfB = on(EVENT_DELETED, "B");
  const SJson rename = on(EVENT_RENAMED, "A", "A", "B");
  const SJson intoB = on(EVENT_RENAMED, "c.txt", "c.txt", "B/c.txt");
  deletionOfFile["id"] = std::to_string(++nextId_);
  deletionOfB["id"] = std::to_string(++nextId_);
  SJson x = fileRecord("B/x", 0x4000 | 0755);
  x["nodeId"] = "3";
  x["id"] = "9901";
  SJson y = fileRecord("B/y.txt", 0x2000 | 0644);
  y["nodeId"] = "3";
  y["id"] = "9902";
  raw(SJson::array({rename}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(held(), 1) << "the rename waits for the name";
  restart();
  raw(SJson::array({stamped(x), stamped(y), intoB}));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(inode("B"), folderB) << "the folder that has the name here stays";
  EXPECT_EQ(vt::treeOf(local("B")), std::vector<std::string>{"b.txt"}) << "nothing of the later records in it";
  EXPECT_EQ(count("select count(*) from files where boxId = " + box() + " and 0 = perms & 8388608 and name like 'B/%' "
                  "and name != 'B/b.txt'"),
            0)
      << "no live row below the folder that has the name here but its own";
  EXPECT_EQ(one("select name from files where id = " + a), "A");
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});

  raw(SJson::array({deletionOfFile, deletionOfB}));
  advance(clock, HELD_LONGEST_PAUSE_S + 1);
  ASSERT_EQ(pull(), 0);
  if (held() > 0) {
    advance(clock, HELD_LONGEST_PAUSE_S + 1);
    ASSERT_EQ(pull(), 0);
  }
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(inode("B"), folderA) << "the renamed folder has the name";
  EXPECT_EQ(vt::readFile(local("B/a.txt")), "a");
  EXPECT_EQ(vt::readFile(local("B/c.txt")), "c");
  EXPECT_EQ(one("select name || '|' || (perms & 8388608 != 0) from files where id = " + c), "B/c.txt|0");
  EXPECT_TRUE(std::filesystem::is_directory(local("B/x")));
  EXPECT_FALSE(exists("A"));
  EXPECT_EQ(one("select name || '|' || (perms & 8388608 != 0) from files where id = " + a), "B|0");
  EXPECT_EQ(one("select perms & 8388608 != 0 from files where id = " + b), "1");
  EXPECT_EQ(one("select group_concat(name || '|' || (perms & 8388608 != 0), ',') from (select name, perms from files "
                "where boxId = " + box() + " and nodeId = 3 order by name)"),
            "B/x|0,B/y.txt|0");
  EXPECT_EQ(liveRows("B/b.txt"), 0);
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  EXPECT_TRUE(sentinelIntact());
}

}  // namespace
