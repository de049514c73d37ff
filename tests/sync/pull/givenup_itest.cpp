// Changes given up here at the hold bound because of this computer's condition: still tried, on the longest pause, and made once the condition goes, with no new record to bring them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/appstate.h"
#include "core/clock.h"
#include "crypto/settings.h"
#include "sync/local/famLin.h"
#include "sync/local/tFam.h"
#include "support/nooverride.h"
#include "sync/pull/events_fixture.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/pullmigrate.h"

namespace {

using SJson = vt::Standin::Json;

class GivenUpHere : public vt::EventsHome {
 protected:
  int64_t heldNow() const { return count("select count(*) from settings where section = 'heldRecords'"); }
  int64_t givenUpNow() const {
    return count("select count(*) from settings where section = 'pullOverlay' and key not like '%|row|%' and "
                 "key not like '%|kept|%'");
  }
  SJson change(int64_t type, const std::string& name, const std::string& d1 = "", const std::string& d2 = "") {
    return stamped(rawFileEvent(++nextId_, type, name, d1, d2));
  }
  // The file `folder`/a.txt placed here.
  void fileInFolder(const std::string& folder) {
    post(folder, 0x4000 | 0755);
    post(folder + "/a.txt", 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    postedCopy(folder + "/a.txt", "a");
  }
  // The same, the folder then made read-only.
  void fileInReadOnlyFolder(const std::string& folder) {
    fileInFolder(folder);
    ::chmod(local(folder).c_str(), 0555);
  }
  // `ro` and `ro`/q writable again, passes on the longest pause until
  // nothing waits (a few at most).
  void writableAgainAndSettled(vt::FakeClock& clock, const std::string& ro) {
    ::chmod(local(ro).c_str(), 0755);
    ::chmod(local(ro + "/q").c_str(), 0755);
    for (int round = 0; round < 4 && givenUpNow() + heldNow() > 0; ++round) {
      clock.advanceMs((HELD_LONGEST_PAUSE_S + HELD_TICK_S) * 1000);
      ASSERT_EQ(pull(), 0);
    }
  }
  int64_t nextId_ = 700;
};

// A rename or a deletion in a folder the user made read-only waits, is given
// up at the bound and told; once the folder is writable again it is made at
// the first pass after its pause, without a record that brings anything, and
// not before (a pass right after the folder heals finds it waiting out its
// pause). After a restart it is tried at the first pass.
TEST_F(GivenUpHere, AChangeGivenUpBehindAReadOnlyFolderIsMadeOnceTheFolderIsWritableAgain) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  struct Case {
    const char* folder;
    bool rename;
    bool restart;
  };
  const Case cases[] = {{"ro1", true, false}, {"ro2", false, false}, {"ro3", true, true}, {"ro4", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = c.folder, from = folder + "/a.txt", to = folder + "/b.txt";
    ASSERT_NO_FATAL_FAILURE(fileInReadOnlyFolder(folder));
    const int64_t row = rowId(from);
    raw(SJson::array({c.rename ? change(EVENT_RENAMED, from, from, to) : change(EVENT_DELETED, from)}));
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(heldNow(), 1);

    clock.advanceMs(HELD_BOUND_S * 1000);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(heldNow(), 0);
    EXPECT_EQ(givenUpNow(), 1) << "given up, and kept to be tried again";
    EXPECT_EQ(vt::readFile(local(from)), "a") << "the file keeps its place meanwhile";
    EXPECT_EQ(one("select name from files where id = " + std::to_string(row)), from);

    if (c.restart) {
      ASSERT_NO_FATAL_FAILURE(startAgain());
    }
    ::chmod(local(folder).c_str(), 0755);
    if (!c.restart) {
      ASSERT_EQ(pull(), 0);
      EXPECT_TRUE(exists(from)) << "tried again only once its pause is over";
      clock.advanceMs((HELD_LONGEST_PAUSE_S + HELD_TICK_S) * 1000);
    }
    ASSERT_EQ(pull(), 0);
    EXPECT_FALSE(exists(from));
    EXPECT_EQ(givenUpNow(), 0);
    if (c.rename) {
      EXPECT_EQ(vt::readFile(local(to)), "a");
      EXPECT_EQ(one("select name from files where id = " + std::to_string(row)), to);
    } else {
      EXPECT_EQ(count("select perms & 8388608 from files where id = " + std::to_string(row)), 8388608);
    }
    EXPECT_EQ(count("select count(*) from settings where section = 'refusedRecords' and key = '" + box() +
                    "|events|3|" + std::to_string(nextId_) + "'"),
              0)
        << "its numbers count as refused no more";
    EXPECT_TRUE(diskAndRowsDisagree().empty());
  }
}

// A change that only waited behind another when it reached the bound (it was
// never tried itself: a late change before it in the box's order came and
// held it back) is not given up while that one is within its own bound: it
// waits with it, and is made once what held it back went, after a restart
// too. Here a folder's move into a folder renamed in a read-only folder waits
// behind that rename and then behind a deletion in the moved folder, which
// came late and is read-only too.
TEST_F(GivenUpHere, AChangeGivenUpWhileItWaitedBehindAnotherIsStillMadeOnceThatOneWent) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restart" : "no restart");
    const std::string ro = restart ? "rb" : "ra";
    post(ro, 0x4000 | 0755);
    post(ro + "/s", 0x4000 | 0755);
    post(ro + "/q", 0x4000 | 0755);
    post(ro + "/q/f.txt", 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    postedCopy(ro + "/q/f.txt", "f");
    const int64_t moved = rowId(ro + "/q");
    ::chmod(local(ro + "/q").c_str(), 0555);
    ::chmod(local(ro).c_str(), 0555);
    const SJson rename = change(EVENT_RENAMED, ro + "/s", ro + "/s", ro + "/t");
    const SJson before = stamped(SJson::object());  // the late deletion's place: before the move
    const SJson move = change(EVENT_RENAMED, ro + "/q", ro + "/q", ro + "/t/q");
    raw(SJson::array({rename, move}));
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(heldNow(), 2) << "the rename for the read-only folder, the move behind it";

    clock.advanceMs(60 * 1000);
    SJson deletion = rawFileEvent(++nextId_, EVENT_DELETED, ro + "/q/f.txt");
    deletion["microTime"] = before["microTime"];
    raw(SJson::array({deletion}));
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(heldNow(), 3) << "the late deletion waits for the read-only folder too";
    clock.advanceMs((HELD_BOUND_S - 60) * 1000);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(givenUpNow(), 1) << "the rename, given up; the move waits with the late deletion it is behind";
    EXPECT_EQ(heldNow(), 2);

    if (restart) {
      ASSERT_NO_FATAL_FAILURE(startAgain());
    }
    ASSERT_NO_FATAL_FAILURE(writableAgainAndSettled(clock, ro));
    EXPECT_EQ(givenUpNow(), 0);
    EXPECT_EQ(heldNow(), 0);
    EXPECT_TRUE(exists(ro + "/t/q")) << "the move waited behind the others and is made";
    EXPECT_FALSE(exists(ro + "/q"));
    EXPECT_EQ(one("select name from files where id = " + std::to_string(moved)), ro + "/t/q");
    EXPECT_TRUE(diskAndRowsDisagree().empty());
  }
}

// A hostile member keeps the move of the test above waiting: a new late
// change before it in the box's order, which cannot be made either, comes
// every half bound, each within its own bound when the move is looked at.
// The move waits only for what held it back when it reached its bound: once
// that has gone it is given up, however many came since, and it is still
// made once the folder is writable again.
TEST_F(GivenUpHere, AStreamOfLateChangesBeforeAWaitingOneKeepsItFromBeingGivenUpNoLongerThanOneBound) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  const std::string ro = "rs";
  const int lateOnes = 5;
  post(ro, 0x4000 | 0755);
  post(ro + "/s", 0x4000 | 0755);
  post(ro + "/q", 0x4000 | 0755);
  for (int n = 0; n < lateOnes; ++n) post(ro + "/q/f" + std::to_string(n) + ".txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  for (int n = 0; n < lateOnes; ++n) postedCopy(ro + "/q/f" + std::to_string(n) + ".txt", "f");
  const int64_t moved = rowId(ro + "/q");
  ::chmod(local(ro + "/q").c_str(), 0555);
  ::chmod(local(ro).c_str(), 0555);
  const SJson rename = change(EVENT_RENAMED, ro + "/s", ro + "/s", ro + "/t");
  const SJson before = stamped(SJson::object());  // the late changes' place: before the move
  const SJson move = change(EVENT_RENAMED, ro + "/q", ro + "/q", ro + "/t/q");
  const std::string moveHeld = "select count(*) from settings where section = 'heldRecords' and key like '%|events|3|" +
                               std::to_string(nextId_) + "'";
  raw(SJson::array({rename, move}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(heldNow(), 2);
  ASSERT_EQ(count(moveHeld), 1);

  // From a minute on, until three bounds have passed since the move came.
  clock.advanceMs(60 * 1000);
  for (int n = 0; n < lateOnes; ++n) {
    SJson deletion = rawFileEvent(++nextId_, EVENT_DELETED, ro + "/q/f" + std::to_string(n) + ".txt");
    deletion["microTime"] = before["microTime"];
    raw(SJson::array({deletion}));
    ASSERT_EQ(pull(), 0);
    clock.advanceMs(HELD_BOUND_S / 2 * 1000);
    ASSERT_EQ(pull(), 0);
  }
  EXPECT_EQ(count(moveHeld), 0) << "given up once what held it back at its bound went";

  ASSERT_NO_FATAL_FAILURE(writableAgainAndSettled(clock, ro));
  EXPECT_EQ(givenUpNow(), 0);
  EXPECT_EQ(heldNow(), 0);
  EXPECT_TRUE(exists(ro + "/t/q"));
  EXPECT_EQ(one("select name from files where id = " + std::to_string(moved)), ro + "/t/q");
  EXPECT_TRUE(diskAndRowsDisagree().empty());
}

// A folder's deletion comes while a folder in it waits for its own deletion
// (late here) and a file in that one had its deletion given up (the folder
// read-only): the removal leaves the waiting folder in place whole, and the
// file keeps its place in it, its row live there, so that a folder pass
// finds nothing of the pull's without a row. Once the folder's own deletion
// comes and the folder is writable again, both go, and so does the deleted
// folder kept for them.
TEST_F(GivenUpHere, AFileGivenUpKeepsItsPlaceAndRowInAFolderADeletionLeavesInPlace) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  post("kd", 0x4000 | 0755);
  post("kd/q", 0x4000 | 0755);
  post("kd/q/f.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy("kd/q/f.txt", "f");
  const int64_t file = rowId("kd/q/f.txt");
  ::chmod(local("kd/q").c_str(), 0555);
  raw(SJson::array({change(EVENT_DELETED, "kd/q/f.txt")}));
  ASSERT_EQ(pull(), 0);
  clock.advanceMs(HELD_BOUND_S * 1000);
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(givenUpNow(), 1);

  const SJson before = stamped(SJson::object());  // the late deletion's place: before the folder's
  raw(SJson::array({change(EVENT_DELETED, "kd")}));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(vt::readFile(local("kd/q/f.txt")), "f");
  EXPECT_EQ(one("select name || '|' || (perms & 8388608) from files where id = " + std::to_string(file)),
            "kd/q/f.txt|0")
      << "its row stays live where it is";
  EXPECT_EQ(count("select perms & 8388608 from files where id = " + std::to_string(rowId("kd/q"))), 0);
  EXPECT_TRUE(diskAndRowsDisagree().empty()) << diskAndRowsDisagree().front();

  ::chmod(local("kd/q").c_str(), 0755);
  SJson folderGoes = rawFileEvent(++nextId_, EVENT_DELETED, "kd/q");
  folderGoes["microTime"] = before["microTime"];
  raw(SJson::array({folderGoes}));
  for (int round = 0; round < 4 && (givenUpNow() > 0 || exists("kd")); ++round) {
    clock.advanceMs((HELD_LONGEST_PAUSE_S + HELD_TICK_S) * 1000);
    ASSERT_EQ(pull(), 0);
  }
  EXPECT_FALSE(exists("kd")) << "the folder kept for them goes with them";
  EXPECT_EQ(count("select perms & 8388608 from files where id = " + std::to_string(file)), 8388608);
  EXPECT_EQ(givenUpNow(), 0);
  EXPECT_EQ(heldNow(), 0);
  EXPECT_TRUE(diskAndRowsDisagree().empty());
}

// What the folder watcher hands on, kept for the test to take.
struct Watched {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<fevRecord> events;
  // Waits (5 s at most) for an attribute change of `path` and takes every
  // event handed on so far.
  std::vector<fevRecord> takeUpTo(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex);
    (void)cv.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::any_of(events.begin(), events.end(),
                         [&](const fevRecord& e) { return e.type == FEV_ATTRIB && e.file == path; });
    });
    return std::move(events);
  }
};

// A rename in a folder the user made read-only waits on a pause for the
// folder, held or given up at the bound. The user makes the folder writable
// again: the folder watcher sees it, and the pass it asks for makes the
// rename at once, its pause not over.
TEST_F(GivenUpHere, AFolderMadeWritableAgainLetsWhatWaitsForItGoAtOnce) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  // The names the program never synchronises, as it starts with them: the
  // folder thread reads no path without them.
  struct Patterns {
    std::shared_ptr<RegexPattern> ignored = appState.ignorePattern, invalid = appState.invalidNamePattern;
    Patterns() { compileNamePatterns(); }
    ~Patterns() {
      appState.ignorePattern = ignored;
      appState.invalidNamePattern = invalid;
    }
  } patterns;
  Watched watched;
  std::shared_ptr<FolderMonitor> monitor = fam_monitorFilePath(
      boxRoot(), {},
      [&](const fevRecord& e, void*) -> int64_t {
        std::lock_guard<std::mutex> lock(watched.mutex);
        watched.events.push_back(e);
        watched.cv.notify_all();
        return 0;
      },
      {}, nullptr);
  ASSERT_TRUE(monitor);
  struct Stop {
    std::shared_ptr<FolderMonitor>& monitor;
    ~Stop() { (void)fam_killMonitor(std::move(monitor)); }
  } stop{monitor};
  for (const bool givenUp : {false, true}) {
    SCOPED_TRACE(givenUp ? "given up" : "held");
    const std::string folder = givenUp ? "wg" : "wh", from = folder + "/a.txt", to = folder + "/b.txt";
    ASSERT_NO_FATAL_FAILURE(fileInReadOnlyFolder(folder));
    raw(SJson::array({change(EVENT_RENAMED, from, from, to)}));
    ASSERT_EQ(pull(), 0);
    ASSERT_EQ(heldNow(), 1);
    if (givenUp) {
      clock.advanceMs(HELD_BOUND_S * 1000);
      ASSERT_EQ(pull(), 0);
      ASSERT_EQ(givenUpNow(), 1);
    }
    clock.advanceMs(HELD_TICK_S * 1000);
    ASSERT_EQ(pull(), 0);
    EXPECT_TRUE(exists(from)) << "its pause is not over";

    {
      std::lock_guard<std::mutex> lock(watched.mutex);
      watched.events.clear();
    }
    ::chmod(local(folder).c_str(), 0755);
    for (const fevRecord& e : watched.takeUpTo(local(folder))) (void)famProcessor(e);
    ASSERT_EQ(pull(), 0);
    EXPECT_FALSE(exists(from));
    EXPECT_EQ(vt::readFile(local(to)), "a");
    EXPECT_EQ(heldNow() + givenUpNow(), 0);
    EXPECT_TRUE(diskAndRowsDisagree().empty());
  }
}

// An earlier program gave a rename in a read-only folder up for nothing that
// can come ("-"), as it did with a change that only waited behind another.
// The first start of this one tries it once more: made when it can be now,
// given up again for what it meets now when it cannot. Given up so by this
// program, a change is not tried again at a start.
TEST_F(GivenUpHere, AChangeAnEarlierProgramGaveUpForNothingIsTriedOnceMoreAtTheFirstStart) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  struct Case {
    const char* folder;
    bool writable;       // the folder is writable again by the start
    bool markedHere;     // "-" written by this program
  };
  const Case cases[] = {{"ea", true, false}, {"eb", false, false}, {"ec", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = c.folder, from = folder + "/a.txt", to = folder + "/b.txt";
    ASSERT_NO_FATAL_FAILURE(fileInReadOnlyFolder(folder));
    raw(SJson::array({change(EVENT_RENAMED, from, from, to)}));
    ASSERT_EQ(pull(), 0);
    clock.advanceMs(HELD_BOUND_S * 1000);
    ASSERT_EQ(pull(), 0);
    ASSERT_EQ(givenUpNow(), 1);
    const std::string key = one("select key from settings where section = 'pullOverlay' and key like '%|events|%'");
    exec("update settings set value = json_set(value, '$.waits', '-'" +
         std::string(c.markedHere ? ", '$.checked', json('true')" : "") + ") where section = 'pullOverlay' and key = '" +
         key + "'");
    if (c.writable) ::chmod(local(folder).c_str(), 0755);
    ASSERT_NO_FATAL_FAILURE(startAgain());
    migratePullSections();
    ASSERT_EQ(pull(), 0);
    const std::string waits = one("select json_extract(value, '$.waits') from settings where section = "
                                  "'pullOverlay' and key = '" + key + "'");
    if (c.writable && !c.markedHere) {
      EXPECT_EQ(givenUpNow(), 0);
      EXPECT_EQ(vt::readFile(local(to)), "a");
      EXPECT_FALSE(exists(from));
    } else {
      EXPECT_EQ(vt::readFile(local(from)), "a");
      EXPECT_EQ(waits, c.markedHere ? "-" : "here") << "given up again for what it meets now";
    }
    // Once: a later start leaves it as it is.
    const std::string value = one("select value from settings where section = 'pullOverlay' and key = '" + key + "'");
    ASSERT_NO_FATAL_FAILURE(startAgain());
    migratePullSections();
    EXPECT_EQ(one("select value from settings where section = 'pullOverlay' and key = '" + key + "'"), value);
    ::chmod(local(folder).c_str(), 0755);
    exec("delete from settings where section = 'pullOverlay'");
    EXPECT_TRUE(diskAndRowsDisagree().empty());
  }
}

// The overlay as a damaged database or another program left it: values of
// the wrong shape, fields missing or of another type. A start and its passes
// read past each one; the box goes on syncing, and an entry that cannot be
// tried does not come back at every start.
TEST_F(GivenUpHere, AnOverlayEntryOfTheWrongShapeStopsNoStartAndNoPass) {
  const std::string b = box() + "|";
  const char* const values[] = {
      "[]",
      "1",
      "\"x\"",
      "null",
      "not json",
      "{\"waits\": \"-\", \"record\": {}, \"unmade\": \"yes\", \"table\": \"events\"}",
      "{\"waits\": 5, \"record\": [], \"kind\": \"x\", \"paths\": \"a\", \"order\": [1], \"row\": \"x\"}",
      "{\"waits\": \"-\", \"record\": {\"id\": \"x\"}, \"table\": \"events\", \"kind\": 4, \"paths\": [1, null]}",
      "{\"waits\": \"here\", \"record\": {\"id\": 1}, \"table\": 7, \"kind\": 99999999999, \"subject\": []}",
      "{\"waits\": \"folder|\", \"record\": {}, \"table\": \"files\", \"kind\": 1, \"to\": {}}",
      "{\"row\": 1e300, \"to\": 5}",
  };
  int n = 0;
  for (const char* value : values) {
    SCOPED_TRACE(value);
    const std::string at = std::to_string(++n);
    for (const std::string& key : {b + "events|3|99" + at, b + "files|3|99" + at, b + "row|99" + at, b + "kept|99" + at})
      exec("insert into settings (section, key, value) values ('pullOverlay', '" + key + "', '" + value + "')");
    ASSERT_NO_FATAL_FAILURE(startAgain());
    migratePullSections();
    post("w" + at + ".txt", 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    EXPECT_NE(rowId("w" + at + ".txt"), 0) << "the box goes on syncing";
    // A second start finds nothing new to try from it.
    const std::vector<std::string> after =
        rows("select key || ' ' || value from settings where section = 'pullOverlay' order by key");
    ASSERT_NO_FATAL_FAILURE(startAgain());
    migratePullSections();
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(rows("select key || ' ' || value from settings where section = 'pullOverlay' order by key"), after);
    exec("delete from settings where section = 'pullOverlay'");
  }
  EXPECT_TRUE(diskAndRowsDisagree().empty());
}

// A held record whose entry a damaged database left with fields of another
// type: its tries, its marks, what it waits for. It is tried after a start
// and given up at the bound as any other, and the passes stop nowhere.
TEST_F(GivenUpHere, AHeldEntryWithFieldsOfAnotherTypeIsTriedAndGivenUpAsAnyOther) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  struct Case {
    const char* folder;
    const char* field;
    const char* value;  // as SQL
  };
  const Case cases[] = {{"da", "$.tries", "'x'"},
                        {"db", "$.nameHeld", "'x'"},
                        {"dc", "$.actorOnly", "json('[1]')"},
                        {"dd", "$.wait", "json('{\"table\": \"files\", \"node\": \"x\", \"id\": []}')"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string folder = c.folder, from = folder + "/a.txt", to = folder + "/b.txt";
    ASSERT_NO_FATAL_FAILURE(fileInReadOnlyFolder(folder));
    raw(SJson::array({change(EVENT_RENAMED, from, from, to)}));
    ASSERT_EQ(pull(), 0);
    ASSERT_EQ(heldNow(), 1);
    exec(std::string("update settings set value = json_set(value, '") + c.field + "', " + c.value +
         ") where section = 'heldRecords'");
    ASSERT_NO_FATAL_FAILURE(startAgain());
    ASSERT_EQ(pull(), 0);
    clock.advanceMs(HELD_BOUND_S * 1000);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(heldNow(), 0);
    post(folder + "/w.txt", 0x2000 | 0644);
    ::chmod(local(folder).c_str(), 0755);
    ASSERT_EQ(pull(), 0);
    EXPECT_NE(rowId(folder + "/w.txt"), 0) << "the box goes on syncing";
    exec("delete from settings where section = 'pullOverlay'");
  }
  EXPECT_TRUE(diskAndRowsDisagree().empty());
}

// A rename given up here behind a read-only folder is still a change the box
// made: when a later change of its entry comes (its deletion, or another
// rename) and is made first, the given-up one goes into the history, its
// numbers count as refused no more, and a row in the trash has the name the
// box gave it at its deletion, the given-up rename's.
TEST_F(GivenUpHere, ARenameGivenUpGoesIntoTheHistoryWhenALaterChangeOfItsEntryIsMade) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  struct Case {
    const char* folder;
    bool isFolder;       // the renamed entry is a folder with a file in it
    bool laterDeletion;  // the later change deletes it; else it renames it to "<folder>c"
  };
  const Case cases[] = {{"rh1", false, true}, {"rh2", true, true}, {"rh3", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string ro = c.folder, from = ro + "/a", to = ro + "/b", last = ro + "c";
    post(ro, 0x4000 | 0755);
    post(from, c.isFolder ? 0x4000 | 0755 : 0x2000 | 0644);
    if (c.isFolder) post(from + "/x.txt", 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    postedCopy(c.isFolder ? from + "/x.txt" : from, "a");
    const int64_t row = rowId(from);
    const int64_t inside = c.isFolder ? rowId(from + "/x.txt") : 0;
    ::chmod(local(ro).c_str(), 0555);
    raw(SJson::array({change(EVENT_RENAMED, from, from, to)}));
    const std::string renameNumbers = "3|" + std::to_string(nextId_);
    ASSERT_EQ(pull(), 0);
    clock.advanceMs(HELD_BOUND_S * 1000);
    ASSERT_EQ(pull(), 0);
    ASSERT_EQ(givenUpNow(), 1);

    // Writable again, the given-up rename waits out its pause: the later
    // change comes first.
    ::chmod(local(ro).c_str(), 0755);
    SJson later = SJson::array();
    if (c.isFolder) later.push_back(change(EVENT_DELETED, from + "/x.txt"));
    later.push_back(c.laterDeletion ? change(EVENT_DELETED, from) : change(EVENT_RENAMED, from, to, last));
    raw(later);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(givenUpNow(), 0);
    EXPECT_EQ(count("select count(*) from events where nodeId || '|' || serverId = '" + renameNumbers + "'"), 1)
        << "the given-up rename is in the history";
    EXPECT_EQ(count("select count(*) from settings where section = 'refusedRecords' and key = '" + box() +
                    "|events|" + renameNumbers + "'"),
              0);
    EXPECT_FALSE(exists(from));
    if (c.laterDeletion) {
      EXPECT_EQ(one("select name || '|' || (perms & 8388608) from files where id = " + std::to_string(row)),
                to + "|8388608")
          << "in the trash by the name the box gave it";
      if (c.isFolder) {
        EXPECT_EQ(one("select name from files where id = " + std::to_string(inside)), to + "/x.txt");
      }
    } else {
      EXPECT_EQ(vt::readFile(local(last)), "a");
      EXPECT_EQ(one("select name from files where id = " + std::to_string(row)), last);
    }
    EXPECT_TRUE(diskAndRowsDisagree().empty());
  }
}

// A folder record that came while a file still had its name (the file's
// deletion lags) is given up at the bound. The folder above is renamed
// meanwhile, so the name lies elsewhere here than the record named it: the
// file's deletion, freeing the name where it lies here, has the folder made
// there, and nothing stays refused.
TEST_F(GivenUpHere, AFolderGivenUpForANameIsMadeWhenTheNameIsFreedUnderARenamedFolder) {
  vt::FakeClock clock(unixMicros());
  ASSERT_NO_FATAL_FAILURE(fileInFolder("nf"));
  const auto [node, file] = numbers("nf/a.txt");
  post("nf/a.txt", 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(heldNow(), 1);
  clock.advanceMs(HELD_BOUND_S * 1000);
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(givenUpNow(), 1);

  raw(SJson::array({change(EVENT_RENAMED, "nf", "nf", "ng")}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(givenUpNow(), 1) << "the file still has the name, now at ng/a.txt";
  raw(SJson::array({stamped(rawEvent(++nextId_, EVENT_DELETED, node, std::to_string(file)))}));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(givenUpNow(), 0);
  EXPECT_EQ(count("select count(*) from settings where section = 'refusedRecords'"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(local("ng/a.txt")));
  EXPECT_EQ(one("select perms & " + std::to_string(0x4000 | FILE_PERM_DELETED) + " from files where boxId = " + box() +
                " and name = 'ng/a.txt' and perms & " + std::to_string(FILE_PERM_DELETED) + " = 0"),
            std::to_string(0x4000));
  EXPECT_TRUE(diskAndRowsDisagree().empty());
}

// A file the box puts into a folder given up here is kept as a row only;
// once the box renames it into a folder that is here, it is fetched as every
// new file is.
TEST_F(GivenUpHere, AFileRenamedOutOfAFolderGivenUpHereIsFetchedWhereItGoes) {
  vt::FakeClock clock(unixMicros());
  ASSERT_NO_FATAL_FAILURE(fileInFolder("nf"));
  post("nf/a.txt", 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  clock.advanceMs(HELD_BOUND_S * 1000);
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(givenUpNow(), 1);
  ASSERT_NE(one("select state & " + std::to_string(BOX_LOCAL_COPIES) + " from boxes where id = " + box()), "0");
  const std::string fetched = "select state & " + std::to_string(FILE_SUBSCRIBED) + " from files where boxId = " +
                              box() + " and 0 = perms & " + std::to_string(FILE_PERM_DELETED) + " and name = ";

  post("nf/a.txt/b.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(one(fetched + "'nf/a.txt/b.txt'"), "0") << "kept as a row only";
  ASSERT_NO_FATAL_FAILURE(event(EVENT_RENAMED, "nf/a.txt/b.txt", "nf/a.txt/b.txt", "b.txt"));
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one(fetched + "'b.txt'"), std::to_string(FILE_SUBSCRIBED));
  EXPECT_TRUE(diskAndRowsDisagree().empty());
}

}  // namespace
