// The file-alteration thread on a real database and real folders: stamps, box folder changes, rescans, a vanished box root, the thread's life.
#include "sync/local/tFam.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "box/box_fixture.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/dates.h"
#include "core/movefolder.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "store/dbconst.h"
#include "sync/local/famLin.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kClaims = 0x3000000;

class FileAlteration : public vt::BoxHome {
 protected:
  void SetUp() override {
    BoxHome::SetUp();
    oldIgnore_ = appState.ignorePattern;
    appState.ignorePattern = std::make_shared<RegexPattern>(
        compileRegex("^(~.*|.*~|\\..*|.*\\.|desktop\\.ini|thumbs\\.db)$", RX_CASELESS));
    std::string invalid = "[/\\\\\\?<>:\\*\\|\"";
    for (char c = 1; c < 0x20; ++c) invalid += c;
    invalid += "]|^((lpt|com)[1-9]|con|nul|prn)$|.*[\\. ]$|^ .*";
    appState.invalidNamePattern = std::make_shared<RegexPattern>(compileRegex(invalid, RX_CASELESS));
    appState.famTables.reset();
    fam_resetWatchLimit();
    setSetting("enableNetworkMode", "0");
    setSetting("networkMode", "241");
  }
  void TearDown() override {
    (void)famSettleGoneBoxes(true);  // nothing a test left pending reaches the next
    (void)stopBoxRootMonitor();
    appState.ignorePattern = oldIgnore_;
    appState.famTables.reset();
    setSetting("enableNetworkMode", "");
    setSetting("networkMode", "");
    BoxHome::TearDown();
  }

  // A box with its folder on disk and its top folder row.
  int64_t box(const std::string& name) {
    int64_t id = addBox(name);
    fs::create_directories(boxRoot() + name);
    row(id, "", 0x4000);
    return id;
  }
  int64_t row(int64_t boxId, const std::string& name, int64_t perms) {
    Raw raw(dbFile());
    raw.exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, state) values (1, " +
             std::to_string(boxId) + ", 1, 5, '" + name + "', " + std::to_string(perms) + ", " +
             std::to_string(kClaims) + ")");
    return std::stoll(raw.one("select max(id) from files"));
  }
  // "lastActivity|folderActivity|claim bits" of a row.
  std::string stamps(int64_t boxId, const std::string& name) {
    auto r = rows("select lastActivity, folderActivity, state & " + std::to_string(kClaims) +
                  " from files where boxId = " + std::to_string(boxId) + " and name = '" + name + "'");
    return r.empty() ? "no row" : r[0];
  }
  void resetStamps() {
    Raw(dbFile()).exec("update files set lastActivity = null, folderActivity = null, state = state | " +
                       std::to_string(kClaims));
  }
  size_t sqlLines() { return logLines("ms SQL ").size(); }
  static fevRecord ev(int64_t kind, const std::string& file, const std::string& dest = "") {
    return fevRecord{kind, file, dest, 1};
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& e : recorder().events(AEV_NOTIFICATION)) out.push_back(e.file);
    return out;
  }

  // Folders the box deleted that the pull keeps on disk for what is live in
  // them, with a file of the user's in the deepest.
  void keptByThePull(int64_t boxId, const std::string& name, const std::vector<std::string>& folders) {
    Raw raw(dbFile());
    for (const std::string& f : folders) {
      fs::create_directories(boxRoot() + name + "/" + f);
      const int64_t id = row(boxId, f, 0x4000 | FILE_PERM_DELETED);
      raw.exec("insert into settings (section, key, value) values ('" + std::string(PULL_OVERLAY) + "', '" +
               std::to_string(boxId) + "|kept|" + std::to_string(id) + "', '{\"to\": \"" + f + "\", \"row\": " +
               std::to_string(id) + "}')");
    }
    vt::writeFile(boxRoot() + name + "/" + folders.back() + "/u.txt", "mine");
  }

  std::shared_ptr<RegexPattern> oldIgnore_;
};

std::string now() { return std::to_string(UTCToLocal(0)); }

TEST_F(FileAlteration, StampsTheParentFolderRow) {
  vt::FakeClock clock;
  int64_t a = box("A"), b = box("B");
  row(a, "x", 0x4000);
  row(a, "x/gone.txt", 0x2000);
  row(a, "x/oldsub", 0x4000);
  row(b, "y", 0x4000);
  row(b, "y/f.txt", 0x2000);
  std::string A = boxRoot() + "A/", B = boxRoot() + "B/";
  vt::writeFile(A + "x/f.txt", "1");
  fs::create_directories(A + "x/sub");
  fs::create_directories(B + "y");
  fs::create_directories(homePath("outside"));
  fs::create_symlink(A + "x/f.txt", A + "x/link");
  fs::create_symlink(A + "x/nowhere", A + "x/dangling");

  // Column letters: L lastActivity (file claim cleared), F folderActivity
  // (both claims cleared), B both columns.
  struct Stamp {
    int64_t box;
    std::string row;
    char col;
  };
  struct Case {
    const char* name;
    std::function<void()> act;
    fevRecord event;
    std::vector<Stamp> stamped;
    bool noSql = false;
  } cases[] = {
      {"file saved", {}, ev(FEV_MODIFIED, A + "x/f.txt"), {{a, "x", 'L'}}},
      {"folder created", {}, ev(FEV_CREATED, A + "x/sub"), {{a, "x", 'F'}}},
      {"file row deleted", {}, ev(FEV_DELETED, A + "x/gone.txt"), {{a, "x", 'L'}}},
      {"folder row deleted", {}, ev(FEV_DELETED, A + "x/oldsub"), {{a, "x", 'F'}}},
      {"unknown entry deleted", {}, ev(FEV_DELETED, A + "x/never"), {{a, "x", 'B'}}},
      {"moved from box A to box B", [&] { fs::rename(A + "x/f.txt", B + "y/f.txt"); },
       ev(FEV_MOVED, A + "x/f.txt", B + "y/f.txt"), {{a, "x", 'L'}, {b, "y", 'L'}}},
      {"moved out of the box root", [&] { fs::rename(B + "y/f.txt", homePath("outside/f.txt")); },
       ev(FEV_MOVED, B + "y/f.txt", ""), {{b, "y", 'L'}}},
      {"file in folders the pull keeps for the box", [&] { keptByThePull(a, "A", {"x/kept", "x/kept/deep"}); },
       ev(FEV_MODIFIED, A + "x/kept/deep/u.txt"), {{a, "x", 'F'}}},
      {"file directly in the box root", [&] { vt::writeFile(boxRoot() + "loose.txt", "1"); },
       ev(FEV_MODIFIED, boxRoot() + "loose.txt"), {}, true},
      {"ignored name", [&] { vt::writeFile(A + "x/.hidden", "1"); }, ev(FEV_MODIFIED, A + "x/.hidden"), {}, true},
      {"link to a file", {}, ev(FEV_MODIFIED, A + "x/link"), {}, true},
      {"dangling link", {}, ev(FEV_CREATED, A + "x/dangling"), {}, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advanceMs(1000);  // a new second: the stamp memory starts afresh
    resetStamps();
    if (c.act) c.act();
    size_t sqlBefore = sqlLines();
    EXPECT_EQ(famProcessor(c.event), 0);
    if (c.noSql) {
      EXPECT_EQ(sqlLines(), sqlBefore);
    }
    std::string t = now();
    for (const auto& [boxId, name] : std::vector<std::pair<int64_t, std::string>>{{a, "x"}, {b, "y"}, {a, ""}}) {
      std::string want = "NULL|NULL|" + std::to_string(kClaims);
      for (const Stamp& s : c.stamped) {
        if (s.box != boxId || s.row != name) continue;
        if (s.col == 'L') want = t + "|NULL|" + std::to_string(0x2000000);
        if (s.col == 'F') want = "NULL|" + t + "|0";
        if (s.col == 'B') want = t + "|" + t + "|0";
      }
      EXPECT_EQ(stamps(boxId, name), want) << "row " << boxId << "/" << name;
    }
  }

  // The same folder again in the same second: remembered, not written.
  resetStamps();
  clearLog();
  vt::writeFile(A + "x/sub/n1", "1");
  vt::writeFile(A + "x/sub/n2", "2");
  EXPECT_EQ(famProcessor(ev(FEV_MODIFIED, A + "x/sub/n1")), 0);
  EXPECT_EQ(famProcessor(ev(FEV_MODIFIED, A + "x/sub/n2")), 0);
  EXPECT_EQ(logLines("Skipping update of A/x/sub").size(), 1u);

  // The same folder two seconds later (the same parity, nothing in between):
  // a new second, so a new stamp. Taken for a repeat, the change would never
  // claim its folder.
  row(a, "x/sub", 0x4000);
  for (int64_t later : {2000, 4000, 60000}) {
    SCOPED_TRACE(later);
    clock.advanceMs(later);
    resetStamps();
    clearLog();
    EXPECT_EQ(famProcessor(ev(FEV_MODIFIED, A + "x/sub/n1")), 0);
    EXPECT_TRUE(logLines("Skipping update of A/x/sub").empty());
    EXPECT_EQ(stamps(a, "x/sub"), now() + "|NULL|" + std::to_string(0x2000000));
  }
}

TEST_F(FileAlteration, BoxFolderRenames) {
  int64_t old = box("Old");
  addBox("Other");  // a known box whose folder is not there
  struct Case {
    std::string from, to, nameAfter;
    bool renameEvent;
  } cases[] = {
      {"Old", "New", "New", true},
      {"New", ".New", "New", false},   // a name that cannot be a box folder
      {".New", "New", "New", false},   // and back again
      {"New", "Box~", "New", false},
      {"Box~", "New", "New", false},
      {"New", "Other", "New", false},  // another box's name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    recorder().clear();
    fs::rename(boxRoot() + c.from, boxRoot() + c.to);
    EXPECT_EQ(famProcessor(ev(FEV_MOVED, boxRoot() + c.from, boxRoot() + c.to)), 0);
    EXPECT_EQ(one("select name from boxes where id = " + std::to_string(old)), c.nameAfter);
    EXPECT_EQ(recorder().events(AEV_BOX_RENAME).size(), c.renameEvent ? 1u : 0u);
  }
}

// A box folder copied across file systems (forced) is followed like a
// rename, whichever of its traces the thread meets: the copy moved into its
// new name, the old folder missing at a rescan (the events were dropped), or
// the old folder's deletion alone. A folder moved in without such a copy
// takes no box along.
TEST_F(FileAlteration, AFolderCopiedAcrossIsFollowedLikeARename) {
  MoveFolderSeam seam;
  seam.crossDevice = true;
  setMoveFolderSeam(seam);
  struct Case {
    std::string from, to;
    std::function<void()> seen;
  };
  const std::string root = boxRoot();
  const Case cases[] = {
      {"A1", "T1", [&] { EXPECT_EQ(famProcessor(ev(FEV_MOVED, root + ".T1.tmp-AbC123/tree", root + "T1")), 0); }},
      {"A2", "T2", [&] { EXPECT_EQ(famScan(), 0); }},
      {"A3", "T3", [&] {
         EXPECT_EQ(famProcessor(ev(FEV_DELETED, root + "A3")), 0);
         EXPECT_EQ(famSettleGoneBoxes(true), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    const int64_t id = box(c.from);
    vt::writeFile(root + c.from + "/doc.txt", "doc");
    ASSERT_EQ(copyFolderAcross(root + c.from, root + c.to), 0);
    recorder().clear();
    c.seen();
    EXPECT_EQ(one("select name from boxes where id = " + std::to_string(id)), c.to);
    EXPECT_EQ(recorder().events(AEV_BOX_RENAME).size(), 1u);
    EXPECT_TRUE(notices().empty());
    // Taken once: the old folder's deletion seen afterwards names no box.
    EXPECT_EQ(famProcessor(ev(FEV_DELETED, root + c.from)), 0);
    EXPECT_EQ(famSettleGoneBoxes(true), 0);
    EXPECT_EQ(one("select count(*) from boxes where id = " + std::to_string(id)), "1");
  }
  // Moved in without a copy, or copied from a folder of that name outside
  // the root: the box keeps its folder.
  const int64_t id = box("A4");
  fs::create_directories(root + "Moved");
  vt::TempDir outside("outside");
  vt::writeFile(outside / "A4/doc.txt", "not the box's");
  ASSERT_EQ(copyFolderAcross(outside / "A4", root + "Copied"), 0);
  for (const char* name : {"Moved", "Copied"}) {
    EXPECT_EQ(famProcessor(ev(FEV_MOVED, root + "." + name + ".tmp-AbC123/tree", root + name)), 0);
    EXPECT_EQ(one("select name from boxes where id = " + std::to_string(id)), "A4") << name;
  }
  setMoveFolderSeam({});
  EXPECT_TRUE(waitForSetAsideFolders(20000));
}

// One box folder deleted while the root stays: that box alone is left, once
// the events have been quiet (an `rm -rf` of the root deletes box folders first).
TEST_F(FileAlteration, DeletedBoxFolderRemovesTheBox) {
  int64_t a = box("A");
  box("B");
  fs::remove_all(boxRoot() + "A");
  EXPECT_EQ(famProcessor(ev(FEV_DELETED, boxRoot() + "A")), 0);
  EXPECT_EQ(famSettleGoneBoxes(false), 0);
  EXPECT_EQ(one("select count(*) from boxes where id = " + std::to_string(a)), "1") << "not while events come";
  EXPECT_EQ(famSettleGoneBoxes(true), 0);
  EXPECT_EQ(one("select count(*) from boxes where id = " + std::to_string(a)), "0");
  EXPECT_EQ(one("select count(*) from boxes"), "1");
  EXPECT_EQ(notices(), std::vector<std::string>{appTextFmt(109, {{"NAME", "A"}})});
  EXPECT_FALSE(fam_loadMonitor(appState.boxRootMonitor));  // the root stands: no restart
}

// `rm -rf` of the root, whether the thread sees the first box folder's event
// after the root went or while it still stood: no box is left, the user is
// told of the pause, and the root comes back with every box folder, its
// folders, and file rows that name no placed object (so the downloads put
// them back and no pass posts them as removed).
TEST_F(FileAlteration, DeletedRootIsMadeAgainWithEveryBox) {
  for (bool rootGoneFirst : {true, false}) {
    SCOPED_TRACE(rootGoneFirst ? "root gone at the first event" : "root there at the first event");
    Raw(dbFile()).exec("delete from files");
    Raw(dbFile()).exec("delete from boxes");
    Raw(dbFile()).exec("delete from users");
    recorder().clear();
    int64_t a = box("A");
    box("B");
    row(a, "x", 0x4000);
    row(a, "x/y", 0x4000);
    row(a, "gone", 0x4000 | 0x800000);
    int64_t f = row(a, "x/f.txt", 0x2000);
    Raw(dbFile()).exec("update files set state = 16, objectName = 'placedobject' where id = " + std::to_string(f));
    fs::create_directories(boxRoot() + "A/x/y");
    if (rootGoneFirst) {
      fs::remove_all(boxRoot());
      EXPECT_EQ(famProcessor(ev(FEV_DELETED, boxRoot() + "A")), 0);
    } else {
      fs::remove_all(boxRoot() + "A");
      EXPECT_EQ(famProcessor(ev(FEV_DELETED, boxRoot() + "A")), 0);
      fs::remove_all(boxRoot());
      // The monitor lost its root: it asks for a rescan.
      EXPECT_EQ(famProcessor(ev(FEV_RESCAN, boxRoot())), 0);
    }
    // The second box folder's event was queued before the root came back.
    EXPECT_EQ(famProcessor(ev(FEV_DELETED, boxRoot() + "B")), 0);
    EXPECT_EQ(famSettleGoneBoxes(true), 0);
    EXPECT_EQ(one("select count(*) from boxes"), "2");
    EXPECT_EQ(notices(), std::vector<std::string>{appTextFmt(431, {{"ROOT", boxRoot()}})});
    for (const char* d : {"A", "B", "A/x", "A/x/y"}) EXPECT_TRUE(fs::is_directory(boxRoot() + d)) << d;
    EXPECT_FALSE(fs::exists(boxRoot() + "A/gone"));
    EXPECT_EQ(one("select objectName from files where id = " + std::to_string(f)), "");
    EXPECT_TRUE(fam_loadMonitor(appState.boxRootMonitor));
    EXPECT_FALSE(famRootPaused());
    (void)stopBoxRootMonitor();
  }
}

TEST_F(FileAlteration, RootReplacedByAFileIsNotDeleted) {
  box("A");
  fs::remove_all(boxRoot());
  vt::writeFile(boxRoot().substr(0, boxRoot().size() - 1), "the user's file");
  EXPECT_EQ(famProcessor(ev(FEV_DELETED, boxRoot() + "A")), 0);
  EXPECT_EQ(vt::readFile(boxRoot().substr(0, boxRoot().size() - 1)), "the user's file");
}

TEST_F(FileAlteration, RescanStampsEveryFolderAndPlansTheNext) {
  vt::FakeClock clock;
  int64_t a = box("A");
  int64_t x = row(a, "x", 0x4000);
  row(a, "trashed", 0x4000 | 0x800000);
  Raw(dbFile()).exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < 25000) "
                     "insert into files (boxId, name, perms, state) select " + std::to_string(a) +
                     ", 'f' || i, 8192, 16 from n");
  struct Case {
    const char* enabled;
    const char* mode;
    int64_t seconds;  // 0: no periodic rescan
  } cases[] = {{"0", "241", 0}, {"1", "241", 180}, {"1", "242", 90}, {"1", "240", 360}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.enabled) + "/" + c.mode);
    resetStamps();
    setSetting("enableNetworkMode", c.enabled);
    setSetting("networkMode", c.mode);
    // The rescan a monitor asks for after lost events is the same full rescan.
    EXPECT_EQ(famProcessor(ev(FEV_RESCAN, boxRoot())), 0);
    EXPECT_EQ(threadBlock().famNextScan, c.seconds ? UTCToLocal(0) + c.seconds : 0);
    EXPECT_EQ(stamps(a, "x"), std::to_string(x) + "|" + std::to_string(x) + "|" + std::to_string(kClaims));
    EXPECT_EQ(stamps(a, "trashed"), "NULL|NULL|" + std::to_string(kClaims));
  }
  // Watches that could not all be placed: rescans even in normal mode.
  setSetting("enableNetworkMode", "0");
  fam_setFailAddWatchAfter(0);
  (void)fam_killMonitor(fam_monitorFilePath(boxRoot(), {}, [](const fevRecord&, void*) -> int64_t { return 0; }, {},
                                            nullptr));
  fam_setFailAddWatchAfter(-1);
  EXPECT_EQ(famScanFactor(), 60);
}

TEST_F(FileAlteration, VanishedRootRemovesNothing) {
  int64_t a = box("A");
  box("B");
  int64_t x = row(a, "x", 0x4000);
  (void)x;
  // An empty mount point: the root is there, no box folder is.
  fs::rename(boxRoot(), homePath("moved"));
  fs::create_directories(boxRoot());
  EXPECT_EQ(famScan(), 0);
  EXPECT_TRUE(famRootPaused());
  EXPECT_EQ(one("select count(*) from boxes"), "2");
  EXPECT_FALSE(fs::exists(boxRoot() + "A"));
  // The root moved away.
  fs::remove(boxRoot());
  EXPECT_EQ(famScan(), 0);
  EXPECT_EQ(famProcessor(ev(FEV_RESCAN, boxRoot())), 0);
  EXPECT_TRUE(famRootPaused());
  EXPECT_EQ(one("select count(*) from boxes"), "2");
  EXPECT_EQ(stamps(a, "x"), "NULL|NULL|" + std::to_string(kClaims));
  EXPECT_EQ(notices(), std::vector<std::string>{appTextFmt(431, {{"ROOT", boxRoot()}})});
  EXPECT_FALSE(fs::exists(boxRoot()));
  fs::rename(homePath("moved"), boxRoot());
  EXPECT_EQ(famScan(), 0);
  EXPECT_FALSE(famRootPaused());
  // Gone again, and this time an empty root is made (by the user): the box
  // folders come back.
  fs::rename(boxRoot(), homePath("moved"));
  EXPECT_EQ(famScan(), 0);
  EXPECT_TRUE(famRootPaused());
  fs::create_directories(boxRoot());
  EXPECT_EQ(famScan(), 0);
  EXPECT_FALSE(famRootPaused());
  EXPECT_EQ(one("select count(*) from boxes"), "2");
  for (const char* d : {"A", "B", "A/x"}) EXPECT_TRUE(fs::is_directory(boxRoot() + d)) << d;
}

// The thread itself: events from the real monitor, the root moved away and
// back, a due rescan held back by a folder thread, and the quit flag.
TEST_F(FileAlteration, ThreadLife) {
  vt::FakeClock clock;
  int64_t a = box("A");
  int64_t x = row(a, "x", 0x4000);
  fs::create_directories(boxRoot() + "A/x");
  setSetting("enableNetworkMode", "1");
  appState.famQueue = queueNew(0, fevFreeQueued);
  appState.quitFlag = false;
  ASSERT_EQ(startBoxRootMonitor(), 0);
  std::atomic<bool> done{false};
  std::thread t([&] {
    famThread(&appState);
    done = true;
  });
  auto stamp = [&] { return stamps(a, "x"); };
  ASSERT_TRUE(vt::waitUntil([&] { return stamp() == std::to_string(x) + "|" + std::to_string(x) + "|" +
                                                        std::to_string(kClaims); }));
  vt::writeFile(boxRoot() + "A/x/new.txt", "1");
  EXPECT_TRUE(vt::waitUntil([&] { return stamp().rfind(now() + "|", 0) == 0; }));

  // Moved away: paused, one notice, nothing removed or made again.
  fs::rename(boxRoot(), homePath("moved"));
  ASSERT_TRUE(vt::waitUntil([&] { return famRootPaused(); }));
  EXPECT_EQ(one("select count(*) from boxes"), "1");
  EXPECT_FALSE(fs::exists(boxRoot()));
  // Back: a new monitor and a rescan once the minute is over.
  fs::rename(homePath("moved"), boxRoot());
  resetStamps();
  clock.advanceMs(61000);
  ASSERT_TRUE(vt::waitUntil([&] { return !famRootPaused(); }));
  EXPECT_TRUE(vt::waitUntil([&] { return stamp().rfind(std::to_string(x) + "|", 0) == 0; }));
  EXPECT_EQ(notices(), std::vector<std::string>{appTextFmt(431, {{"ROOT", boxRoot()}})});
  resetStamps();
  clock.advanceMs(2000);
  vt::writeFile(boxRoot() + "A/x/again.txt", "1");
  EXPECT_TRUE(vt::waitUntil([&] { return stamp().rfind(now() + "|", 0) == 0; }));

  // A due rescan waits for the running folder thread.
  lockedValueSet(&appState.folderThreadCount, 1);
  clock.advanceMs(121000);
  // Generous bounds: on a loaded machine a scan pass under the sanitizers can
  // take seconds.
  EXPECT_TRUE(vt::waitUntil(
      [&] {
        clock.advanceMs(100);
        return !logLines("Waiting for 1 left over activities").empty();
      },
      20000, 20));
  lockedValueSet(&appState.folderThreadCount, 0);
  // The held rescan is tried again on the program's timer. The clock moves on
  // while the test waits: a thread that sets its deadline only after a single
  // step of the clock would otherwise wait for a time that never comes.
  EXPECT_TRUE(vt::waitUntil(
      [&] {
        clock.advanceMs(100);
        return !logLines("Time to scan:").empty();
      },
      20000, 20));

  appState.quitFlag = true;
  EXPECT_TRUE(vt::waitUntil([&] { return done.load(); }, 5000));
  t.join();
  appState.quitFlag = false;
  (void)stopBoxRootMonitor();
  (void)queueFree(std::move(appState.famQueue));
}

}  // namespace
