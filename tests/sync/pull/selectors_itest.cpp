// The download selectors: which versions the pull thread queues, with what, and what it marks.
#include <gtest/gtest.h>

#include <thread>

#include "box/subscribe.h"
#include "core/clock.h"
#include "core/programs.h"
#include "sync/workers.h"
#include "sync/pull/dl_fixture.h"

namespace {

constexpr int64_t T0 = 1767225600000000LL;  // a whole second
constexpr int64_t S = 1000000;

class Selectors : public vt::DlHome {
 protected:
  void SetUp() override {
    vt::DlHome::SetUp();
    if (HasFatalFailure()) return;
    makeBox();
  }
  std::vector<std::string> names(const std::vector<dlRequest>& q) {
    std::vector<std::string> out;
    for (const auto& r : q) out.push_back(r.fileName);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Selectors, ContentWaitsUntilTheNewestVersionIsEightSecondsOld) {
  vt::FakeClock clock(T0);
  int64_t f = addFile("a.txt");
  int64_t v = addVersion(f, obj("a1"), "one", T0 - 5 * S - 1);
  (void)pullContent();
  EXPECT_TRUE(drainQueue().empty()) << "5 s old";
  EXPECT_EQ(num("select state from versions where id = " + std::to_string(v)), 0);

  clock.setMicros(T0 + 3 * S);  // now the version is 8 s old and one microsecond more
  (void)pullContent();
  auto q = drainQueue();
  ASSERT_EQ(q.size(), 1u);
  const dlRequest& r = q[0];
  EXPECT_EQ(r.boxId, box_);
  EXPECT_EQ(r.boxName, "Docs");
  EXPECT_EQ(r.fileName, "a.txt");
  EXPECT_EQ(r.objName, obj("a1"));
  EXPECT_EQ(r.versionId, v);
  EXPECT_EQ(r.size, 3);
  EXPECT_EQ(r.chkSum, sha1("one"));
  EXPECT_EQ(r.modDate, "2026-01-02 03:04:05");
  EXPECT_EQ(r.cacheOnly, 0);
  EXPECT_EQ(r.perms, 0) << "pullContent does not read perms";
  EXPECT_EQ(num("select state from versions where id = " + std::to_string(v)), VERSION_DOWNLOAD_QUEUED);
  (void)pullContent();
  EXPECT_TRUE(drainQueue().empty()) << "a queued version is not queued twice";
}

// The pull thread runs the selectors only when a gate is due: after a write by
// any connection, after its own writes (the queued marks), and while the newest
// version is too young for pullContent; an unchanged store is not read again.
TEST_F(Selectors, AGateIsDueAfterAnyWriteAndWhileTheNewestVersionIsYoung) {
  vt::FakeClock clock(T0);
  int64_t f = addFile("a.txt");
  addVersion(f, obj("a1"), "one", T0 - 60 * S, VERSION_CACHED);
  SelectorGate gate;
  EXPECT_TRUE(selectorsDue(gate)) << "a new gate";
  EXPECT_FALSE(selectorsDue(gate)) << "nothing changed";

  addVersion(f, obj("a2"), "two", T0 - 5 * S);  // another connection, a young version
  EXPECT_TRUE(selectorsDue(gate)) << "another connection wrote";
  clock.setMicros(T0 + 2 * S);
  EXPECT_TRUE(selectorsDue(gate)) << "the newest version is 7 s old: pullContent still holds it back";
  (void)pullContent();
  EXPECT_TRUE(drainQueue().empty());
  clock.setMicros(T0 + 5 * S);
  EXPECT_TRUE(selectorsDue(gate)) << "old enough now, not queued yet";
  (void)pullContent();
  EXPECT_EQ(drainQueue().size(), 1u);
  EXPECT_TRUE(selectorsDue(gate)) << "its own queued mark";
  (void)pullContent();
  EXPECT_TRUE(drainQueue().empty());
  clock.setMicros(T0 + 30 * S);
  EXPECT_FALSE(selectorsDue(gate)) << "settled";
  EXPECT_FALSE(selectorsDue(gate));
}

// A version held back for its age names the moment it comes of age: the start
// of its whole second + 9 s, when pullContent first takes it.
TEST_F(Selectors, AHeldBackVersionNamesWhenItComesOfAge) {
  vt::FakeClock clock(T0);
  int64_t f = addFile("a.txt");
  SelectorGate gate;
  addVersion(f, obj("a0"), "old", T0 - 60 * S, VERSION_CACHED);
  ASSERT_TRUE(selectorsDue(gate));
  EXPECT_EQ(contentDueAt(gate), 0) << "nothing young";

  addVersion(f, obj("a1"), "one", T0 - 5 * S - 1);
  addVersion(addFile("b.txt"), obj("b1"), "two", T0 - 2 * S);
  ASSERT_TRUE(selectorsDue(gate));
  EXPECT_EQ(contentDueAt(gate) - timerMs(), 3001) << "the older of the two young versions";
  clock.setMicros(T0 + 3 * S);
  (void)pullContent();
  EXPECT_EQ(names(drainQueue()), (std::vector<std::string>{"a.txt"})) << "taken exactly when it came of age";
  ASSERT_TRUE(selectorsDue(gate));
  EXPECT_EQ(contentDueAt(gate) - timerMs(), 4001) << "now the other one";
}

// The pull thread's idle wait ends when a held-back version comes of age,
// not at the end of its 10 s pass.
TEST_F(Selectors, ThePullThreadQueuesAYoungVersionWhenItComesOfAge) {
  vt::FakeClock clock(T0);
  setDiskSpaceHook([](const std::string&, int64_t* freeBytes, int64_t*) {
    if (freeBytes) *freeBytes = int64_t{1} << 40;
    return int64_t{0};
  });
  appState.pullQueue = queueNew(0, [](QueueItem item) { (void)freeQueueString(std::move(item)); });
  std::thread puller([] { pullThread(&appState); });
  auto waits = [&] { return logLines("Would wait ").size(); };
  bool first = vt::waitUntil([&] { return waits() >= 1; });
  int64_t v = addVersion(addFile("a.txt"), obj("a1"), "one", T0 + 5 * S - 1);  // 5 s old when the pass ends
  clock.setMicros(T0 + 10 * S);
  bool second = first && vt::waitUntil([&] { return waits() >= 2; });
  std::vector<std::string> lines = logLines("Would wait ");
  clock.setMicros(T0 + 13 * S + 2000);  // just of age, 7 s before the second pass would end
  bool queued = second && vt::waitUntil([&] {
    return (num("select state from versions where id = " + std::to_string(v)) & VERSION_DOWNLOAD_QUEUED) != 0;
  });
  appState.quitFlag = true;
  puller.join();
  appState.quitFlag = false;
  (void)queueFree(std::move(appState.pullQueue));
  setDiskSpaceHook({});
  ASSERT_TRUE(second);
  EXPECT_NE(lines[1].find("Would wait 3001 ms"), std::string::npos) << lines[1];
  EXPECT_TRUE(queued);
  EXPECT_EQ(names(drainQueue()), (std::vector<std::string>{"a.txt"}));
}

// Only the plain live subscribed file qualifies; every other row is held back by one condition.
TEST_F(Selectors, ContentSkipsBlockedFilesAndVersions) {
  vt::FakeClock clock(T0);
  const int64_t old = T0 - 60 * S;
  addVersion(addFile("ok.txt"), obj("ok"), "ok", old);
  int64_t q = addFile("queued.txt");
  addVersion(q, obj("q1"), "never fetched", old - S);
  addVersion(q, obj("q2"), "queued", old, VERSION_DOWNLOAD_QUEUED);
  addVersion(addFolder("dir"), obj("dir1"), "", old);
  addVersion(addFile("trash.txt", 0x2000 | FILE_PERM_DELETED), obj("t1"), "t", old);
  addVersion(addFile("off.txt", 0x2000, 0), obj("o1"), "o", old);
  addVersion(addFile("bad.txt"), obj("b1"), "b", old, VERSION_CORRUPT);
  addVersion(addFile("mine.txt"), obj("m1"), "m", old, 0, -1);
  addVersion(addFile("have.txt"), obj("h1"), "h", old, VERSION_CACHED);
  addVersion(addFile("busy.txt"), obj("u1"), "u", old, VERSION_DOWNLOADING);
  (void)pullContent();
  EXPECT_EQ(names(drainQueue()), (std::vector<std::string>{"ok.txt"}));
}

TEST_F(Selectors, OpenRequestsTakeRestoresOfDeletedFilesButNotCorruptOnes) {
  int64_t gone = addFile("gone.txt", 0x2000 | FILE_PERM_DELETED, 0);
  int64_t v = addVersion(gone, obj("g1"), "gone", T0, VERSION_ACT_WHEN_DOWNLOADED | VERSION_KEPT | VERSION_RESTORE);
  addVersion(addFile("bad.txt"), obj("b1"), "b", T0, VERSION_ACT_WHEN_DOWNLOADED | VERSION_CORRUPT);
  addVersion(addFile("wait.txt"), obj("w1"), "w", T0, VERSION_ACT_WHEN_DOWNLOADED | VERSION_DOWNLOAD_QUEUED);
  (void)pullOpenRequests();
  auto q = drainQueue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].fileName, "gone.txt");
  EXPECT_EQ(q[0].cacheOnly, 1);
  EXPECT_EQ(q[0].perms, 0x2000 | FILE_PERM_DELETED);
  EXPECT_NE(num("select state from versions where id = " + std::to_string(v)) & VERSION_DOWNLOAD_QUEUED, 0);
}

TEST_F(Selectors, PastVersionsComeOnePerPass) {
  int64_t f = addFile("k.txt");
  addVersion(f, obj("k1"), "one", T0, VERSION_KEPT);
  addVersion(f, obj("k2"), "two", T0 + 1, VERSION_KEPT);
  addVersion(f, obj("k3"), "three", T0 + 2, VERSION_KEPT | VERSION_CORRUPT);
  std::vector<std::string> seen;
  for (int pass = 0; pass < 3; ++pass) {
    (void)pullPastVersion();
    auto q = drainQueue();
    ASSERT_LE(q.size(), 1u);
    for (const auto& r : q) {
      EXPECT_EQ(r.cacheOnly, 1);
      seen.push_back(r.objName);
    }
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{obj("k1"), obj("k2")}));
}

// A fetched version that the file on disk does not hold is queued once, and marked.
TEST_F(Selectors, CheckVersionsQueuesOnceAndSkipsWhatItMust) {
  addVersion(addFile("stale.txt", 0x2000, FILE_SUBSCRIBED, obj("old")), obj("s1"), "s", T0, VERSION_CACHED);
  addVersion(addFile("same.txt", 0x2000, FILE_SUBSCRIBED, obj("n1")), obj("n1"), "n", T0, VERSION_CACHED);
  addVersion(addFile("own.txt", 0x2000, FILE_SUBSCRIBED, obj("old")), obj("m1"), "m", T0,
             VERSION_CACHED | VERSION_MADE_HERE);
  addVersion(addFile("placing.txt", 0x2000, FILE_SUBSCRIBED, obj("old")), obj("p1"), "p", T0,
             VERSION_CACHED | VERSION_PLACED);
  addVersion(addFile("bad.txt", 0x2000, FILE_SUBSCRIBED, obj("old")), obj("b1"), "b", T0,
             VERSION_CACHED | VERSION_CORRUPT);
  // A row that names no placed object (its folder went with the box root):
  // even a version posted from here comes back from the store.
  const int64_t refill = addFile("refill.txt", 0x2000, FILE_SUBSCRIBED);
  Raw(dbFile()).exec("update files set objectName = '' where id = " + std::to_string(refill));
  addVersion(refill, obj("r1"), "r", T0, VERSION_CACHED | VERSION_MADE_HERE);
  (void)pullCheckVersions();
  auto q = drainQueue();
  EXPECT_EQ(names(q), (std::vector<std::string>{"refill.txt", "stale.txt"}));
  ASSERT_EQ(q.size(), 2u);
  if (q[0].fileName != "stale.txt") std::swap(q[0], q[1]);
  EXPECT_EQ(q[0].cacheOnly, 0);
  EXPECT_EQ(q[0].perms, 0x2000);
  EXPECT_EQ(num("select state from versions where objectName = '" + obj("s1") + "'"),
            VERSION_CACHED | VERSION_DOWNLOAD_QUEUED);
  (void)pullCheckVersions();
  EXPECT_TRUE(drainQueue().empty()) << "marked: not queued again while it waits";
}

// A file's newest version is the provider's: time, then node, then number
// (a number counts within its node only), whichever of two versions arrived
// here first. pullContent fetches that one, and pullCheckVersions puts that
// one from the store into place.
TEST_F(Selectors, TheNewestVersionIsTheProvidersWhicheverArrivedFirst) {
  vt::FakeClock clock(T0);
  struct Numbered {
    int64_t node, serverId, microTime;
  };
  struct Case {
    const char* name;
    Numbered later, earlier;
  } cases[] = {
      {"later time, lower number, other node", {2, 7, T0 - 60 * S}, {1, 1000001, T0 - 61 * S}},
      {"same time, higher node, lower number", {2, 5, T0 - 60 * S}, {1, 900, T0 - 60 * S}},
      {"same time and node, higher number", {1, 9, T0 - 60 * S}, {1, 8, T0 - 60 * S}},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool laterFirst : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (laterFirst ? ", the later arrived first" : ", the later arrived last"));
      const std::string tag = std::to_string(n++);
      const int64_t f = addFile("f" + tag + ".txt");
      Raw raw(dbFile());
      auto add = [&](const std::string& object, const Numbered& v) {
        const int64_t id = addVersion(f, object, object, v.microTime);
        raw.exec("update versions set nodeId = " + std::to_string(v.node) + ", serverId = " +
                 std::to_string(v.serverId) + " where id = " + std::to_string(id));
      };
      const std::string later = obj("L" + tag), earlier = obj("E" + tag);
      if (laterFirst) add(later, c.later);
      add(earlier, c.earlier);
      if (!laterFirst) add(later, c.later);
      (void)pullContent();
      auto q = drainQueue();
      ASSERT_EQ(q.size(), 1u);
      EXPECT_EQ(q[0].objName, later);
      // Both fetched now, and the file on disk holds neither.
      raw.exec("update versions set state = " + std::to_string(VERSION_CACHED) + " where fileId = " +
               std::to_string(f));
      (void)pullCheckVersions();
      q = drainQueue();
      ASSERT_EQ(q.size(), 1u);
      EXPECT_EQ(q[0].objName, later);
    }
  }
}

// An own version made on top of the newest one and still on its way holds
// its file back from pullCheckVersions; one made before the newest arrived
// does not.
TEST_F(Selectors, CheckVersionsWaitsForAnOwnVersionMadeOnTopOfTheNewest) {
  auto own = [&](int64_t file, const std::string& object) {
    const int64_t id = addVersion(file, object, "mine", 0, VERSION_CACHED | VERSION_MADE_HERE, -1);
    Raw(dbFile()).exec("update versions set microTime = null where id = " + std::to_string(id));
  };
  const int64_t after = addFile("after.txt");
  addVersion(after, obj("a1"), "a", T0, VERSION_CACHED);
  own(after, obj("a2"));
  const int64_t before = addFile("before.txt");
  own(before, obj("b0"));
  addVersion(before, obj("b1"), "b", T0, VERSION_CACHED);
  (void)pullCheckVersions();
  EXPECT_EQ(names(drainQueue()), (std::vector<std::string>{"before.txt"}));
}

// Only the user's "Local" on lifts the corrupt mark: for the file, or for a whole folder.
TEST_F(Selectors, LocalOnClearsTheCorruptMarkAgain) {
  vt::FakeClock clock(T0);
  addVersion(addFile("bad.txt"), obj("b1"), "b", T0 - 60 * S, VERSION_CORRUPT);
  addVersion(addFile("dir/bad.txt"), obj("d1"), "d", T0 - 60 * S, VERSION_CORRUPT);
  addVersion(addFile("other.txt"), obj("o1"), "o", T0 - 60 * S, VERSION_CORRUPT);
  (void)pullContent();
  EXPECT_TRUE(drainQueue().empty());
  EXPECT_EQ(clearCorruptVersions(1, box_, "bad.txt"), 1);
  EXPECT_EQ(clearCorruptVersions(0, box_, "dir"), 1);
  EXPECT_EQ(clearCorruptVersions(1, box_, "../x"), 0);
  (void)pullContent();
  EXPECT_EQ(names(drainQueue()), (std::vector<std::string>{"bad.txt", "dir/bad.txt"}));
}

TEST_F(Selectors, NothingDueWritesNoLineAndQueuesNothing) {
  clearLog();
  (void)pullContent();
  (void)pullOpenRequests();
  (void)pullCheckVersions();
  (void)pullPastVersion();
  EXPECT_EQ(queueLength(appState.downloadQueue.get()), 0u);
  EXPECT_TRUE(logLines("Adding request").empty());
}

}  // namespace
