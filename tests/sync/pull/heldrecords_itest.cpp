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

namespace {

using SJson = vt::Standin::Json;

class Held : public vt::EventsHome {
 protected:
  // What lives on after a restart is what the database holds.
  void restart() {
    resetRefusedNotices();
    ThreadBlock& tb = threadBlock();
    (void)closeDb(tb.db);
    tb.db = nullptr;
    ASSERT_EQ(openDb(tb.db, ""), 0);
  }
  int64_t held() const { return count("select count(*) from settings where section = 'heldRecords'"); }
  // Records made here carry times in the order they are made, as the provider gives them.
  SJson stamped(SJson record) {
    record["microTime"] = std::to_string(1767225600000000 + ++nextId_);
    return record;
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

// Each case holds a record and a later record that must come after it (of
// the same file, or a new file at the path the first one frees), survives a
// restart, then lifts the cause: both are applied, in order.
TEST_F(Held, WhatWaitsIsAppliedOnceItsCauseGoesAlsoAfterARestart) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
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
