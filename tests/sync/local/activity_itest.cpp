// The activity thread on a fake clock: when quiet folders are claimed, how many folder threads run, what holds a folder back, and the thread's own rhythm.
#include "sync/local/tActivity.h"

#include <atomic>

#include "sync/local/folderscan_fixture.h"

namespace fs = std::filesystem;

namespace {

class Activity : public vt::FolderHome {
 protected:
  void SetUp() override {
    FolderHome::SetUp();
    setFolderLauncher([this](std::unique_ptr<folderParam> p, const std::string& name) {
      std::lock_guard<std::mutex> lock(mutex_);
      launches_.push_back({p->folderId, name});
      held_.push_back(std::move(p));
      if (onLaunch_) onLaunch_(name);
      return !failLaunch_;
    });
  }
  void TearDown() override {
    setFolderLauncher({});
    FolderHome::TearDown();
  }
  struct Launch {
    int64_t folderId;
    std::string name;
  };
  std::vector<Launch> launches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return launches_;
  }
  // A held "thread" ends: its slot frees as a real folder thread frees it.
  void endOne() {
    (void)lockedValueAdd(&appState.folderThreadCount, -1);
    folderSlotWaker().wake();
  }
  // `count` folders of box `b` named prefix + 0, 1, ..., quiet long enough,
  // due in that order.
  std::vector<int64_t> dueFolders(int64_t b, const std::string& prefix, int count) {
    std::vector<int64_t> rows;
    for (int i = 0; i < count; ++i) {
      rows.push_back(folder(b, prefix + std::to_string(i)));
      stamp(rows.back(), "lastActivity", fakeNow() - 20 + i);
    }
    return rows;
  }
  // The claim bits of a folder row, as text.
  std::string claimBits(int64_t row) {
    return one("select state & " + std::to_string(FILE_MASK_FOLDER_CLAIM) + " from files where id = " +
               std::to_string(row));
  }
  void stamp(int64_t row, const char* column, int64_t value) {
    Raw(dbFile()).exec(std::string("update files set ") + column + " = " + std::to_string(value) +
                       " where id = " + std::to_string(row));
  }

  std::mutex mutex_;
  std::vector<Launch> launches_;
  std::vector<std::unique_ptr<folderParam>> held_;
  std::function<void(const std::string&)> onLaunch_;
  bool failLaunch_ = false;
};

TEST_F(Activity, OneChangeStartsOneThreadTenToTwelveSecondsLater) {
  vt::FakeClock clock;
  clock.advanceMs(400);  // the change comes within a second, not on its edge
  int64_t b = box("B");
  int64_t d = folder(b, "d");
  int64_t changedAtMs = clock.micros() / 1000;
  stamp(d, "lastActivity", fakeNow());
  int64_t startedAfterMs = -1;
  for (int step = 0; step < 20; ++step) {
    clock.advanceMs(1000 - (clock.micros() / 1000) % 1000);  // passes on the second tick
    ASSERT_EQ(activityProcessor(), 0);
    if (startedAfterMs < 0 && !launches().empty()) startedAfterMs = clock.micros() / 1000 - changedAtMs;
  }
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].folderId, d);
  EXPECT_EQ(launches()[0].name, "tFolder-id-" + std::to_string(d));
  EXPECT_GE(startedAfterMs, 10000);
  EXPECT_LE(startedAfterMs, 12000);
  EXPECT_EQ(held_[0]->started.load(), 1);
  EXPECT_EQ(one("select lastActivity from files where id = " + std::to_string(d)), "NULL");
  EXPECT_EQ(one("select state & 0x7000000 from files where id = " + std::to_string(d)),
            std::to_string(0x5000000));
}

TEST_F(Activity, ChangesEveryThreeSecondsKeepTheFolderPending) {
  vt::FakeClock clock;
  int64_t b = box("B");
  int64_t d = folder(b, "d");
  for (int step = 0; step < 30; ++step) {
    if (step % 3 == 0) stamp(d, "lastActivity", fakeNow());
    clock.advanceMs(1000);
    ASSERT_EQ(activityProcessor(), 0);
  }
  EXPECT_TRUE(launches().empty());
  for (int step = 0; step < 12; ++step) {
    clock.advanceMs(1000);
    ASSERT_EQ(activityProcessor(), 0);
  }
  EXPECT_EQ(launches().size(), 1u);
}

TEST_F(Activity, SixthFolderWaitsForAFreeSlot) {
  vt::FakeClock clock;
  std::vector<int64_t> rows = dueFolders(box("B"), "f", 6);
  std::thread pass([] {
    setThreadName("tActivity");
    ASSERT_EQ(openDb(threadBlock().db, ""), 0);
    (void)activityProcessor();
    (void)closeDb(threadBlock().db);
  });
  ASSERT_TRUE(vt::waitUntil([&] { return !logLines("Waiting for a folder thread to finish").empty(); }, 10000));
  EXPECT_EQ(launches().size(), 5u);
  EXPECT_EQ(lockedValueAdd(&appState.folderThreadCount, 0), 5);
  endOne();
  ASSERT_TRUE(vt::waitUntil([&] { return launches().size() == 6; }, 10000));
  pass.join();
  EXPECT_EQ(launches().back().folderId, rows.back());
  EXPECT_EQ(logLines("Waiting for a folder thread to finish").size(), 1u);
}

// Passes that end while the activity thread hands out more leave their
// release to its next claim: one commit holds the claim and every release
// that waited. Once the thread is done, a pass's release is written at once.
TEST_F(Activity, ReleasesOfPassesEndedDuringTheRoundShareTheNextClaimsCommit) {
  vt::FakeClock clock;
  std::vector<int64_t> rows = dueFolders(box("B"), "r", 7);
  const std::string claimed = std::to_string(FILE_CLAIM_FILE_ACTIVITY | FILE_FOLDER_THREAD_OWNS);
  int64_t commits = -1;
  std::thread pass([&commits] {
    setThreadName("tActivity");
    ASSERT_EQ(openDb(threadBlock().db, ""), 0);
    int64_t before = dbBatchCommits();
    (void)activityProcessor();
    commits = dbBatchCommits() - before;
    (void)closeDb(threadBlock().db);
  });
  ASSERT_TRUE(vt::waitUntil([&] { return launches().size() == 5; }, 10000));
  // The first pass ends: its claim stays until the sixth folder is claimed.
  releaseFolderClaim(rows[0]);
  EXPECT_EQ(claimBits(rows[0]), claimed);
  endOne();
  ASSERT_TRUE(vt::waitUntil([&] { return launches().size() == 6; }, 10000));
  EXPECT_EQ(claimBits(rows[0]), "0");
  EXPECT_EQ(claimBits(rows[5]), claimed);
  // Two more end before the seventh is claimed; both go with its claim.
  releaseFolderClaim(rows[1]);
  releaseFolderClaim(rows[2]);
  EXPECT_EQ(claimBits(rows[1]), claimed);
  endOne();
  pass.join();
  ASSERT_EQ(launches().size(), 7u);
  EXPECT_EQ(claimBits(rows[1]), "0");
  EXPECT_EQ(claimBits(rows[2]), "0");
  EXPECT_EQ(claimBits(rows[6]), claimed);
  EXPECT_EQ(commits, 2) << "each claim that carried releases was one commit";
  // With no round open the release is written by the pass itself.
  releaseFolderClaim(rows[3]);
  EXPECT_EQ(claimBits(rows[3]), "0");
  EXPECT_EQ(claimBits(rows[4]), claimed);
}

// Releases still waiting when the activity thread ends its round (no further
// claim to carry them) are written then, so no folder stays claimed.
TEST_F(Activity, ReleasesStillWaitingAtTheRoundsEndAreWrittenThen) {
  int64_t b = box("B");
  int64_t d = folder(b, "d");
  int64_t e = folder(b, "e");
  for (int64_t row : {d, e})
    Raw(dbFile()).exec("update files set state = state | " + std::to_string(FILE_MASK_FOLDER_CLAIM) +
                       " where id = " + std::to_string(row));
  {
    FolderClaimRound round;
    releaseFolderClaim(d);
    releaseFolderClaim(e);
    EXPECT_EQ(claimBits(d), std::to_string(FILE_MASK_FOLDER_CLAIM));
    EXPECT_EQ(claimBits(e), std::to_string(FILE_MASK_FOLDER_CLAIM));
  }
  EXPECT_EQ(claimBits(d), "0");
  EXPECT_EQ(claimBits(e), "0");
}

TEST_F(Activity, StampsMovedBeforeTheClaimLeaveTheFolderForLater) {
  vt::FakeClock clock;
  int64_t b = box("B");
  int64_t first = folder(b, "first");
  int64_t second = folder(b, "second");
  stamp(first, "lastActivity", fakeNow() - 30);
  stamp(second, "lastActivity", fakeNow() - 20);
  // A change in `second` arrives while `first` is being launched.
  onLaunch_ = [&](const std::string&) { stamp(second, "lastActivity", fakeNow()); };
  ASSERT_EQ(activityProcessor(), 0);
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].folderId, first);
  EXPECT_EQ(logLines("not launching folder thread in [B/second] id:" + std::to_string(second) +
                     " because more changes happened")
                .size(),
            1u);
  onLaunch_ = nullptr;
  clock.advanceMs(11000);
  ASSERT_EQ(activityProcessor(), 0);
  EXPECT_EQ(launches().size(), 2u);
}

TEST_F(Activity, TopsHoldBackWholeComponentsOnly) {
  struct Case {
    std::vector<std::string> tops;
    std::string path;
    int64_t in;
  } cases[] = {
      {{"Box/ab"}, "Box/ab/c", 1}, {{"Box/ab"}, "Box/abc", 0}, {{"Box/ab"}, "Box/ab", 0},
      {{"Box"}, "Box/x/y", 1},     {{"Box"}, "Boxer/x", 0},    {{}, "Box/x", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(isInTops(c.tops, c.path), c.in) << c.path;

  vt::FakeClock clock;
  int64_t b = box("Box");
  int64_t ab = folder(b, "ab");
  int64_t inner = folder(b, "ab/c");
  int64_t abc = folder(b, "abc");
  Raw(dbFile()).exec("update files set state = state | 0x4000000 where id = " + std::to_string(ab));
  stamp(inner, "lastActivity", fakeNow() - 20);
  stamp(abc, "lastActivity", fakeNow() - 20);
  ASSERT_EQ(activityProcessor(), 0);
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].folderId, abc);
}

TEST_F(Activity, StampsEqualToTheRowIdAskForADigestCheck) {
  vt::FakeClock clock;
  int64_t b = box("B");
  int64_t d = folder(b, "d");
  stamp(d, "lastActivity", d);
  stamp(d, "folderActivity", d);
  ASSERT_EQ(activityProcessor(), 0);
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].folderId, -d);
  EXPECT_EQ(logLines("Thread should check folder digest").size(), 1u);
}

// A box the provider knows with no rows yet: its top folder is posted and
// due in the same pass. A file in the way of a box folder is left alone.
TEST_F(Activity, NewBoxTopFolderIsPostedAndDue) {
  vt::FakeClock clock;
  int64_t b = addBox("Fresh");
  int64_t blocked = addBox("Blocked");
  vt::writeFile(boxRoot() + "Blocked", "the user's file");
  ASSERT_EQ(activityProcessor(), 0);
  EXPECT_EQ(posts(), std::vector<std::string>{"file Fresh"});
  EXPECT_TRUE(fs::is_directory(boxRoot() + "Fresh"));
  std::string top = one("select id from files where boxId = " + std::to_string(b) + " and name = ''");
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(std::to_string(launches()[0].folderId), top);
  EXPECT_EQ(vt::readFile(boxRoot() + "Blocked"), "the user's file");
  EXPECT_EQ(one("select count(*) from files where boxId = " + std::to_string(blocked)), "0");
  auto notices = recorder().events(AEV_NOTIFICATION);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].file.find("Blocked"), std::string::npos);
  ASSERT_EQ(activityProcessor(), 0);
  EXPECT_EQ(recorder().events(AEV_NOTIFICATION).size(), 1u);  // told once
}

// A box whose top folder row went (an older database, a crash) while rows
// below it stay gets the top folder posted again, as a new box does: every
// claim and post at the box's top level goes through that row. A box that
// has it posts nothing.
TEST_F(Activity, ABoxWithoutItsTopFolderRowGetsItBack) {
  vt::FakeClock clock;
  const int64_t lost = box("Lost");
  folder(lost, "sub");
  const int64_t kept = box("Kept");
  folder(kept, "sub");
  Raw(dbFile()).exec("delete from files where id = " + std::to_string(topRow(lost)));
  ASSERT_EQ(activityProcessor(), 0);
  EXPECT_EQ(posts(), std::vector<std::string>{"file Lost"});
  EXPECT_EQ(one("select count(*) from files where boxId = " + std::to_string(lost) + " and name = ''"), "1");
  ASSERT_EQ(activityProcessor(), 0);
  EXPECT_EQ(posts().size(), 1u) << "posted once";
}

TEST_F(Activity, AFolderThreadThatCannotStartGivesItsClaimBack) {
  vt::FakeClock clock;
  int64_t b = box("B");
  int64_t d = folder(b, "d");
  stamp(d, "lastActivity", fakeNow() - 20);
  failLaunch_ = true;
  ASSERT_EQ(activityProcessor(), 0);
  EXPECT_EQ(lockedValueAdd(&appState.folderThreadCount, 0), 0);
  EXPECT_EQ(one("select (state & 0x7000000) || '|' || lastActivity from files where id = " + std::to_string(d)),
            "0|" + std::to_string(fakeNow()));
}

// The thread itself: a pass a second while changes are recent, then 20
// empty passes; then it sleeps without a tick until the minute run, or until
// the hold-off rises again, which wakes it at once; the first minute run
// that finds work warns.
TEST_F(Activity, ThreadFallsBackToMinuteRuns) {
  vt::FakeClock clock;
  int64_t b = box("B");
  int64_t d = folder(b, "d");
  (void)lockedValueSet(&appState.activityHoldOff, 20);
  auto runs = [&] {
    size_t n = 0;
    for (const std::string& l : logLines("running activityProcessor"))
      if (l.find("fallback") == std::string::npos) ++n;
    return n;
  };
  const char* kAtRest = "for a change or the minute run";
  std::thread t([] { activityThread(&appState); });
  // Passes a second apart until the thread comes to rest (bounded).
  auto ticksUntilRest = [&](size_t rests) {
    for (int i = 0; i < 30 && logLines(kAtRest).size() < rests; ++i) {
      const size_t before = runs();
      clock.advanceMs(1000);
      ASSERT_TRUE(vt::waitUntil([&] { return runs() > before || logLines(kAtRest).size() >= rests; }, 10000)) << i;
    }
    ASSERT_EQ(logLines(kAtRest).size(), rests);
  };
  ASSERT_TRUE(vt::waitUntil([&] { return runs() >= 1; }, 10000));
  ticksUntilRest(1);
  EXPECT_EQ(runs(), 20u) << "the hold-off's 20 passes";
  // At rest: 58 seconds pass without a pass, a skipped one or another wait.
  for (int i = 0; i < 58; ++i) clock.advanceMs(1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(runs(), 20u);
  EXPECT_TRUE(logLines("skipping activityProcessor").empty());
  EXPECT_EQ(logLines(kAtRest).size(), 1u);
  // A rise of the hold-off (a change stamped) wakes it without the clock moving.
  (void)lockedValueSet(&appState.activityHoldOff, 20);
  ASSERT_TRUE(vt::waitUntil([&] { return runs() == 21; }, 10000));
  ticksUntilRest(2);
  EXPECT_EQ(runs(), 40u);
  // A folder stamped without the hold-off is found by the minute run, which warns.
  stamp(d, "lastActivity", fakeNow() - 20);
  clock.advanceMs(62000);
  ASSERT_TRUE(vt::waitUntil(
      [&] { return logLines("running activityProcessor as a fallback found activities").size() == 1; }, 10000));
  appState.quitFlag = true;
  t.join();
  EXPECT_EQ(runs(), 41u);
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_FALSE(logLines("Closed db handle").empty());
}

// Once with the real folder threads: a new file becomes one posted entry and
// the claim is released.
TEST_F(Activity, RealThreadsPostANewFileOnce) {
  setFolderLauncher({});
  vt::FakeClock clock;
  int64_t b = box("B");
  int64_t d = folder(b, "d");
  vt::writeFile(boxRoot() + "B/d/new.txt", "new");
  stamp(d, "lastActivity", fakeNow());
  std::thread t([] { activityThread(&appState); });
  bool done = false;
  for (int i = 0; i < 40 && !done; ++i) {
    clock.advanceMs(1000);
    done = vt::waitUntil([&] { return !posts().empty() && lockedValueAdd(&appState.folderThreadCount, 0) == 0; },
                         200);
  }
  appState.quitFlag = true;
  t.join();
  // The folder thread ends on its own; wait for its slot (bounded).
  ASSERT_TRUE(vt::waitUntil([] { return lockedValueAdd(&appState.folderThreadCount, 0) == 0; }, 10000));
  EXPECT_EQ(posts(), std::vector<std::string>{"file B/d/new.txt"});
  EXPECT_EQ(state(d), "0");
}

// A rescan over more folders than slots, on the kept threads: each folder is
// passed once per rescan under its own thread name, the unchanged ones end at
// their digest, a new file behind a run of unchanged folders is posted once,
// and every claim and stamp is gone at the end.
TEST_F(Activity, KeptThreadsPassEachStampedFolderOnceAndPostTheChangedOne) {
  setFolderLauncher({});
  vt::FakeClock clock;
  int64_t b = box("B");
  std::vector<int64_t> rows;
  for (int i = 0; i < 12; ++i) {
    std::string name = "d" + std::to_string(10 + i);
    rows.push_back(folder(b, name));
    for (int f = 0; f < 3; ++f) (void)file(b, name + "/f" + std::to_string(f), "content " + std::to_string(f));
  }
  auto rescan = [&] {
    for (int64_t r : rows) {
      stamp(r, "lastActivity", r);
      stamp(r, "folderActivity", r);
    }
    for (int pass = 0; pass < 5; ++pass) {
      clock.advanceMs(11000);
      ASSERT_EQ(activityProcessor(), 0);
      ASSERT_TRUE(vt::waitUntil([] { return lockedValueAdd(&appState.folderThreadCount, 0) == 0; }, 20000));
      if (one("select count(*) from files where lastActivity is not null or folderActivity is not null or state & "
              "0x7000000 != 0") == "0")
        return;
    }
    FAIL() << "the rescan did not settle";
  };
  // The first rescan compares every folder in full and stores its digest.
  rescan();
  ASSERT_TRUE(posts().empty());
  clearLog();
  const size_t changed = 9;
  vt::writeFile(boxRoot() + "B/d" + std::to_string(10 + changed) + "/new.txt", "new");
  rescan();
  EXPECT_EQ(posts(), std::vector<std::string>{"file B/d19/new.txt"});
  for (size_t i = 0; i < rows.size(); ++i) {
    std::string thread = "tFolder-id-" + std::to_string(rows[i]);
    std::vector<std::string> skipped = logLines("Skipping B/d" + std::to_string(10 + i));
    if (i == changed) {
      EXPECT_TRUE(skipped.empty());
      continue;
    }
    ASSERT_EQ(skipped.size(), 1u) << i;
    EXPECT_NE(skipped[0].find(thread), std::string::npos) << skipped[0];
  }
  for (int64_t r : rows) EXPECT_EQ(state(r), "0") << r;
}

}  // namespace
