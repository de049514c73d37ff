// The pull's disk steps act through folders held open from the box folder down: a folder on the way swapped for a link to a folder outside the box right between the step's look and its act leaves everything outside as it was, and the member's record waits for the link to go; and start-up recovery that cannot look at a written-down move keeps what it needs to finish it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/lang.h"
#include "store/dbconst.h"
#include "support/nooverride.h"
#include "support/raceswap.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/events_fixture.h"
#include "sync/pull/holdnote.h"
#include "sync/pull/placement.h"

namespace {

class DiskRaces : public vt::EventsHome {
 protected:
  // The folder outside the box that the swapped folder points to, holding
  // what the step would act on if it followed the link.
  std::string outside() const { return boxRoot() + "outside-" + std::to_string(n_); }
  // Every entry below `folder` with its content (files) or "/" (folders)
  // and its modification time.
  static std::map<std::string, std::string> stateOf(const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
      struct stat st {};
      (void)::lstat(e.path().c_str(), &st);
      const std::string rel = e.path().string().substr(folder.size());
      out[rel] = (S_ISDIR(st.st_mode) ? std::string("/") : vt::readFile(e.path().string())) + "@" +
                 std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
  }
  int64_t held() const { return count("select count(*) from settings where section = 'heldRecords'"); }
  int64_t refused() const { return count("select count(*) from settings where section = 'refusedRecords'"); }
  int64_t liveRows(const std::string& name) const {
    return count("select count(*) from files where boxId = " + box() + " and name = '" + name +
                 "' and 0 = perms & 8388608");
  }
  // The folder `p` of the box put aside and a link to the outside folder in its place, and back.
  void linkInPlaceOf(const std::string& p) {
    std::filesystem::rename(local(p), local(p) + ".real");
    std::filesystem::create_directory_symlink(outside(), local(p));
  }
  void linkGoes(const std::string& p) {
    std::filesystem::remove(local(p));
    std::filesystem::rename(local(p) + ".real", local(p));
  }
  // The outside folder holds what a step there would change if it followed the link.
  void outsideHoldsTheNames() {
    std::filesystem::create_directories(outside() + "/n");
    for (const char* f : {"a.txt", "d.txt"}) vt::writeFile(outside() + "/" + f, std::string("outside's ") + f);
  }
  std::vector<std::string> notices() { return eventTexts(AEV_NOTIFICATION); }
  int n_ = 0;
};

#ifdef VANTORO_CRASH_POINTS
// Each step of the pull, with the folder "p<n>" of the box swapped for a link
// to a folder outside right before it acts: the outside folder, which holds
// what the step would change there, stays exactly as it was.
TEST_F(DiskRaces, AFolderSwappedForALinkBeforeAStepLeavesTheOutsideAsItWas) {
  struct Case {
    const char* label;
    const char* point;
    std::function<void(const std::string& p)> before;  // the box and the outside folder made ready
    std::function<void(const std::string& p)> act;     // what passes the point
  };
  const auto outsideHas = [&](const std::vector<std::string>& folders, const std::vector<std::string>& files) {
    for (const std::string& f : folders) std::filesystem::create_directories(outside() + "/" + f);
    for (const std::string& f : files) vt::writeFile(outside() + "/" + f, "outside's " + f);
  };
  const std::vector<Case> cases = {
      {"a folder made", "pull.diskStep",
       [&](const std::string& p) {
         post(p, 0x4000 | 0755);
         ASSERT_EQ(pull(), 0);
         outsideHas({}, {"keep"});
         post(p + "/n", 0x4000 | 0755);
       },
       [&](const std::string&) { EXPECT_EQ(pull(), 0); }},
      {"a move", "pull.diskStep",
       [&](const std::string& p) {
         post(p, 0x4000 | 0755);
         post(p + "/a.txt", 0x2000 | 0644);
         ASSERT_EQ(pull(), 0);
         postedCopy(p + "/a.txt", "a");
         outsideHas({}, {"a.txt"});
         event(EVENT_RENAMED, p + "/a.txt", p + "/a.txt", p + "/b.txt");
       },
       [&](const std::string&) { EXPECT_EQ(pull(), 0); }},
      {"an entry removed", "pull.diskStep",
       [&](const std::string& p) {
         post(p, 0x4000 | 0755);
         post(p + "/a.txt", 0x2000 | 0644);
         ASSERT_EQ(pull(), 0);
         postedCopy(p + "/a.txt", "a");
         outsideHas({}, {"a.txt"});
         event(EVENT_DELETED, p + "/a.txt");
       },
       [&](const std::string&) { EXPECT_EQ(pull(), 0); }},
      {"a folder the box deleted, removed once what kept it left", "pull.removeFolder",
       [&](const std::string& p) {
         post(p, 0x4000 | 0755);
         post(p + "/k", 0x4000 | 0755);
         post(p + "/k/f.txt", 0x2000 | 0644);
         ASSERT_EQ(pull(), 0);
         postedCopy(p + "/k/f.txt", "f");
         event(EVENT_DELETED, p + "/k");
         ASSERT_EQ(pull(), 0);
         ASSERT_TRUE(exists(p + "/k/f.txt")) << "kept for what the box still has live in it";
         outsideHas({"k"}, {});
         event(EVENT_RENAMED, p + "/k/f.txt", p + "/k/f.txt", p + "/f.txt");
       },
       [&](const std::string&) { EXPECT_EQ(pull(), 0); }},
      {"a folder made without its row, settled at the start", "pull.removeFolder",
       [&](const std::string& p) {
         post(p, 0x4000 | 0755);
         ASSERT_EQ(pull(), 0);
         post(p + "/n", 0x4000 | 0755);
         ASSERT_NO_FATAL_FAILURE(pullKilledAt("pull.folderMade"));
         ASSERT_TRUE(std::filesystem::is_directory(local(p + "/n")));
         outsideHas({"n"}, {});
       },
       [&](const std::string&) { startAgain(); }},
      {"a file's date", "place.date",
       [&](const std::string& p) {
         std::filesystem::create_directories(local(p));
         vt::writeFile(local(p + "/f.txt"), "f");
         outsideHas({}, {"f.txt"});
       },
       [&](const std::string& p) { (void)setFileDate("2001-02-03 04:05:06", "Team/" + p + "/f.txt", false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string p = "p" + std::to_string(++n_);
    std::filesystem::create_directories(outside());
    ASSERT_NO_FATAL_FAILURE(c.before(p));
    const std::map<std::string, std::string> before = stateOf(outside());
    {
      RaceSwap swap(c.point, local(p), outside());
      c.act(p);
      EXPECT_TRUE(swap.swapped()) << "the step passed " << c.point;
    }
    EXPECT_EQ(stateOf(outside()), before);
    EXPECT_TRUE(std::filesystem::is_directory(local(p))) << "the box's folder is back";
  }
  EXPECT_TRUE(sentinelIntact());
}

// A folder of the box that is a link for a moment, when a member's folder
// record, rename or deletion below it comes (while the pull looks at it, or
// only between its step's look and its act): the record is neither made
// through the link nor refused for good. It waits, nothing outside the box
// changes, and once the link is gone it is made as the member made it, also
// after a restart.
TEST_F(DiskRaces, AMembersRecordBehindALinkForAMomentWaitsAndIsMadeOnceTheLinkGoes) {
  vt::FakeClock clock(unixMicros());
  struct Case {
    const char* label;
    std::function<void(const std::string& p)> record;  // the member's record, not pulled yet
    std::function<void(const std::string& p)> made;    // what it makes, once made
  };
  const auto withFiles = [&](const std::string& p) {
    post(p, 0x4000 | 0755);
    post(p + "/a.txt", 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    postedCopy(p + "/a.txt", "a");
  };
  const std::vector<Case> cases = {
      {"a folder record",
       [&](const std::string& p) {
         post(p, 0x4000 | 0755);
         ASSERT_EQ(pull(), 0);
         post(p + "/n", 0x4000 | 0755);
       },
       [&](const std::string& p) {
         EXPECT_TRUE(std::filesystem::is_directory(local(p + "/n")));
         EXPECT_EQ(liveRows(p + "/n"), 1);
       }},
      {"a rename",
       [&](const std::string& p) {
         withFiles(p);
         event(EVENT_RENAMED, p + "/a.txt", p + "/a.txt", p + "/b.txt");
       },
       [&](const std::string& p) {
         EXPECT_EQ(vt::readFile(local(p + "/b.txt")), "a");
         EXPECT_FALSE(exists(p + "/a.txt"));
         EXPECT_EQ(liveRows(p + "/b.txt"), 1);
         EXPECT_EQ(liveRows(p + "/a.txt"), 0);
       }},
      {"a deletion",
       [&](const std::string& p) {
         withFiles(p);
         event(EVENT_DELETED, p + "/a.txt");
       },
       [&](const std::string& p) {
         EXPECT_FALSE(exists(p + "/a.txt"));
         EXPECT_EQ(liveRows(p + "/a.txt"), 0);
         EXPECT_EQ(count("select count(*) from events where type = 1 and subjectId = " +
                         std::to_string(rowId(p + "/a.txt"))),
                   1);
       }},
  };
  for (const Case& c : cases)
    for (const bool whileItLooks : {true, false})
      for (const bool outsideHasTheNames : {true, false}) {
        SCOPED_TRACE(std::string(c.label) + (whileItLooks ? ", a link while the pull looks" : ", a link between the look and the act") +
                     (outsideHasTheNames ? ", to a folder with its names" : ", to an empty folder"));
        const std::string p = "p" + std::to_string(++n_);
        std::filesystem::create_directories(outside());
        if (outsideHasTheNames) outsideHoldsTheNames();
        ASSERT_NO_FATAL_FAILURE(c.record(p));
        const std::map<std::string, std::string> before = stateOf(outside());
        if (whileItLooks) {
          linkInPlaceOf(p);
          EXPECT_EQ(pull(), 0);
          linkGoes(p);
        } else {
          RaceSwap swap("pull.diskStep", local(p), outside());
          EXPECT_EQ(pull(), 0);
          EXPECT_TRUE(swap.swapped());
        }
        EXPECT_EQ(stateOf(outside()), before);
        EXPECT_EQ(held(), 1) << "the record waits";
        EXPECT_EQ(refused(), 0);
        ASSERT_NO_FATAL_FAILURE(startAgain());
        clock.advanceMs((HELD_LONGEST_PAUSE_S + 1) * 1000);
        ASSERT_EQ(pull(), 0);
        c.made(p);
        EXPECT_EQ(held(), 0);
        EXPECT_EQ(refused(), 0);
        EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
      }
  // The deletions made tell of what went to the trash; no record was refused or left out.
  for (const std::string& told : notices()) EXPECT_NE(told.find("in your trash"), std::string::npos) << told;
  EXPECT_TRUE(sentinelIntact());
}

// A link a user keeps in place of a folder of the box holds what the members
// change below it (a folder, a rename, a deletion, an execute bit) as a
// read-only folder does: never made through the link (nothing outside
// changes), told once after a long wait, given up here at the hold bound (not
// refused as unusable, nor held for good against its member's bound), and
// the rest of the box goes on meanwhile and after.
TEST_F(DiskRaces, ALinkThatStaysHoldsItsRecordsUntilTheBoundAndTheRestOfTheBoxGoesOn) {
  vt::FakeClock clock(unixMicros());
  post("s", 0x4000 | 0755);
  for (const char* f : {"s/a.txt", "s/d.txt", "s/x.sh"}) post(f, 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy("s/a.txt", "a");
  postedCopy("s/d.txt", "d");
  postedCopy("s/x.sh", "#!/bin/sh\n");
  std::filesystem::create_directories(outside());
  outsideHoldsTheNames();
  const std::map<std::string, std::string> before = stateOf(outside());
  linkInPlaceOf("s");
  post("s/n", 0x4000 | 0755);
  event(EVENT_RENAMED, "s/a.txt", "s/a.txt", "s/b.txt");
  event(EVENT_DELETED, "s/d.txt");
  event(EVENT_ATTRIBUTES, "s/x.sh", "", "33554688");  // the execute bit, known
  post("t", 0x4000 | 0755);
  post("t/f.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 4);
  EXPECT_EQ(liveRows("t/f.txt"), 1) << "the rest of the box goes on";
  EXPECT_TRUE(std::filesystem::is_directory(local("t")));

  clock.advanceMs((HELD_TELL_AFTER_S + HELD_LONGEST_PAUSE_S) * 1000);
  ASSERT_EQ(pull(), 0);
  std::vector<std::string> alerts;
  for (const auto& e : recorder().events(AEV_ALERT))
    if (e.stuff == 3) alerts.push_back(e.file);
  ASSERT_EQ(alerts.size(), 1u) << "told once";
  EXPECT_NE(alerts[0].find("Team/s/"), std::string::npos) << alerts[0];

  clock.advanceMs(HELD_BOUND_S * 1000);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 0) << "every hold ends";
  EXPECT_EQ(count("select count(*) from settings where section = 'pullOverlay' and key not like '%|row|%' and key not "
                  "like '%|kept|%'"),
            4)
      << "given up here, kept to be tried again";
  const std::vector<std::string> told = notices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("4 changes"), std::string::npos) << told[0];
  EXPECT_EQ(std::count(told.begin(), told.end(), appTextFmt(470, {{"BOX", "Team"}})), 0) << "not refused as unusable";
  EXPECT_EQ(one("select name from files where id = " + std::to_string(rowId("s/a.txt"))), "s/a.txt");
  EXPECT_EQ(liveRows("s/d.txt"), 1);
  EXPECT_EQ(liveRows("s/n"), 0);

  post("t/g.txt", 0x2000 | 0644);
  event(EVENT_RENAMED, "t/f.txt", "t/f.txt", "t/h.txt");
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(liveRows("t/g.txt"), 1);
  EXPECT_EQ(liveRows("t/h.txt"), 1);
  EXPECT_EQ(held(), 0);
  EXPECT_EQ(stateOf(outside()), before);
  linkGoes("s");
  EXPECT_TRUE(sentinelIntact());
}

// A move written down and cut by a kill, then a start that cannot look at
// either of its paths (their folder refuses even a look): the start does not
// drop the note as a move not made. Once the folder can be looked at again,
// the next start and pull end with the rows where the disk has the entry.
TEST_F(DiskRaces, AStartThatCannotLookAtAWrittenDownMoveLeavesDiskAndRowsAgreeing) {
  post("q", 0x4000 | 0755);
  post("q/m", 0x4000 | 0755);
  post("q/m/f.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy("q/m/f.txt", "f");
  const std::string m = std::to_string(rowId("q/m"));
  event(EVENT_RENAMED, "q/m", "q/m", "q/m2");
  ASSERT_NO_FATAL_FAILURE(pullKilledAt("event.moved"));
  ASSERT_TRUE(exists("q/m2/f.txt"));
  {
    vt::NoOverride noLook(true);
    ASSERT_TRUE(noLook.ok());
    ::chmod(local("q").c_str(), 0);
    startAgain();
    ::chmod(local("q").c_str(), 0755);
  }
  startAgain();
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one("select name from files where id = " + m), "q/m2");
  EXPECT_EQ(vt::readFile(local("q/m2/f.txt")), "f");
  EXPECT_EQ(count("select count(*) from files where boxId = " + box() + " and name = 'q/m2/f.txt' and 0 = perms & 8388608"), 1);
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  EXPECT_EQ(stepNotes() + count("select count(*) from settings where section = 'heldRecords'"), 0);
}

// A folder made, or an entry removed and then put back by the user, written
// down and cut by a kill, then a start that cannot look at its path (its
// folder refuses even a look): the start keeps the note rather than take the
// folder for not made (it would stay with no row) or the removal for made
// (the rows of a file still there would go to the trash). Until it is
// settled, each entry on disk with no live row is one a written-down step
// names, which a folder pass leaves alone; once the folder can be looked at
// again, the next start and pull end with disk and rows agreeing.
TEST_F(DiskRaces, AStartThatCannotLookAtAWrittenDownFolderOrRemovalKeepsItForLater) {
  struct Case {
    const char* label;
    const char* point;
    std::function<void(const std::string& q)> records;
    std::function<void(const std::string& q)> afterKill;
  };
  const std::vector<Case> cases = {
      {"a folder made", "pull.folderMade", [&](const std::string& q) { post(q + "/n", 0x4000 | 0755); },
       [](const std::string&) {}},
      {"a removal the user undid", "event.removed",
       [&](const std::string& q) {
         post(q + "/r.txt", 0x2000 | 0644);
         ASSERT_EQ(pull(), 0);
         postedCopy(q + "/r.txt", "r");
         event(EVENT_DELETED, q + "/r.txt");
       },
       [&](const std::string& q) {
         ASSERT_FALSE(exists(q + "/r.txt"));
         vt::writeFile(local(q + "/r.txt"), "r");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string q = "q" + std::to_string(++n);
    post(q, 0x4000 | 0755);
    ASSERT_EQ(pull(), 0);
    ASSERT_NO_FATAL_FAILURE(c.records(q));
    ASSERT_NO_FATAL_FAILURE(pullKilledAt(c.point));
    ASSERT_NO_FATAL_FAILURE(c.afterKill(q));
    {
      vt::NoOverride noLook(true);
      ASSERT_TRUE(noLook.ok());
      ::chmod(local(q).c_str(), 0);
      startAgain();
      ::chmod(local(q).c_str(), 0755);
    }
    for (const std::string& d : diskAndRowsDisagree())
      EXPECT_TRUE(diskStepNames(creds_.boxId, d.substr(0, d.find(" ("))))
          << d << ": a folder pass would take it for the user's";

    startAgain();
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
    EXPECT_EQ(stepNotes() + count("select count(*) from settings where section = 'heldRecords'"), 0);
  }
  EXPECT_TRUE(std::filesystem::is_directory(local("q1/n")));
  EXPECT_FALSE(exists("q2/r.txt"));
  EXPECT_EQ(one("select perms & 8388608 != 0 from files where boxId = " + box() + " and name = 'q2/r.txt'"), "1");
}
#endif

}  // namespace
