// Notices of other members' changes, from rows put into a real database at known times of a fake clock.
#include <atomic>
#include <thread>

#include "box/box_fixture.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/dates.h"
#include "core/queue.h"
#include "sync/local/tDrops.h"

namespace {

constexpr int64_t kNow = 1767225600;  // the fake clock's start, in seconds
constexpr int64_t kMark = kNow * 1000000;

class Notices : public vt::BoxHome {
 protected:
  void SetUp() override {
    BoxHome::SetUp();
    appState.lastEventSeen = 0;
    nextEventCheck = 0;
    team_ = addBox("Team", "uidteam");  // ann is its owner
    shared_ = addBox("Shared", "uidshared", 0, "ann@example.com", "0123456789abcdef", 3, 78);
    old_ = addBox("Old", "uidold", BOX_DELETED, "ann@example.com", "0123456789abcdef", ROLE_OWNER, 79);
    refused_ = addBox("Refused", "uidrefused", BOX_GONE, "ann@example.com", "0123456789abcdef", ROLE_OWNER, 80);
    Raw raw(dbFile());
    raw.exec("update boxes set microTime = " + std::to_string(at(-100)));
    raw.exec("update users set microTime = " + std::to_string(at(-100)));
    ann_ = raw.one("select id from users where boxId = " + std::to_string(team_));
    annOld_ = raw.one("select id from users where boxId = " + std::to_string(old_));
    annRefused_ = raw.one("select id from users where boxId = " + std::to_string(refused_));
    bob_ = user(team_, "bob@example.com", 3);
    carol_ = user(team_, "carol@example.com", 2);
    dave_ = user(shared_, "dave@example.com", ROLE_OWNER);
    // Known before the start: a file with its first version.
    file_ = file(team_, "docs/a.txt", 0x2000 | 0644, -100);
    version(file_, bob_, -100, "", "v1xxxxxxxxxxxxxx");
  }
  void TearDown() override {
    appState.lastEventSeen = 0;
    nextEventCheck = 0;
    failDropsBoxQueries(0);
    BoxHome::TearDown();
  }

  // Microseconds of a second relative to the clock's start, with a row's own offset.
  static int64_t at(int64_t seconds, int64_t micro = 0) { return (kNow + seconds) * 1000000 + micro; }

  std::string user(int64_t box, const std::string& email, int64_t role) {
    Raw raw(dbFile());
    raw.exec("insert into users (microTime, boxId, roleId, email, name) values (" + std::to_string(at(-100)) +
             ", " + std::to_string(box) + ", " + std::to_string(role) + ", '" + email + "', 'x')");
    return raw.one("select max(id) from users");
  }
  std::string file(int64_t box, const std::string& name, int64_t perms, int64_t seconds, int64_t micro = 0) {
    Raw raw(dbFile());
    raw.exec("insert into files (microTime, boxId, name, perms) values (" + std::to_string(at(seconds, micro)) +
             ", " + std::to_string(box) + ", '" + name + "', " + std::to_string(perms) + ")");
    return raw.one("select max(id) from files");
  }
  void version(const std::string& fileId, const std::string& userId, int64_t seconds, const std::string& parent,
               const std::string& object, int64_t micro = 0, int64_t state = 0) {
    Raw(dbFile()).exec(
        "insert into versions (microTime, fileId, size, modDate, chkSum, userId, parent, objectName, state) values (" +
        std::to_string(at(seconds, micro)) + ", " + fileId + ", 1, 1, 'x', " + userId + ", '" + parent + "', '" +
        object + "', " + std::to_string(state) + ")");
  }
  void event(int64_t box, int64_t type, const std::string& userId, const std::string& subjectId, int64_t seconds,
             int64_t micro) {
    Raw(dbFile()).exec("insert into events (microTime, boxId, type, userId, subjectId) values (" +
                       std::to_string(at(seconds, micro)) + ", " + std::to_string(box) + ", " + std::to_string(type) +
                       ", " + userId + ", " + subjectId + ")");
  }
  std::vector<std::string> told() {
    std::vector<std::string> out;
    for (const auto& e : recorder().events(AEV_EVENT_INFO)) {
      EXPECT_EQ(e.stuff, 0);
      out.push_back(e.file);
    }
    return out;
  }
  size_t sqlLines() { return logLines("ms SQL ").size(); }

  vt::FakeClock clock_;
  int64_t team_ = 0, shared_ = 0, old_ = 0, refused_ = 0;
  std::string ann_, annOld_, annRefused_, bob_, carol_, dave_, file_;
};

TEST_F(Notices, FirstCheckOnlySetsTheMarkAtTheNewestRowOrNow) {
  struct Case {
    const char* name;
    int64_t newest;  // seconds from the start of a row's microTime; 0: none newer than now
    int64_t mark;
  } cases[] = {{"rows older than now", 0, kMark}, {"a row from the future", 50, at(50)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appState.lastEventSeen = 0;
    nextEventCheck = 0;
    if (c.newest) Raw(dbFile()).exec("update boxes set microTime = " + std::to_string(at(c.newest)) + " where id = " +
                                     std::to_string(shared_));
    clearLog();
    EXPECT_EQ(checkEvents(), 0);
    EXPECT_EQ(appState.lastEventSeen.load(), c.mark);
    EXPECT_EQ(logLines("Set initial lastMicroTime to " + std::to_string(c.mark) + " which is " +
                       FormatLocalDate(UTCToLocal(c.mark / 1000000)))
                  .size(),
              1u)
        << log();
    // The next look comes ten seconds later at the earliest.
    size_t sql = sqlLines();
    clock_.advanceMs(9999);
    EXPECT_EQ(checkEvents(), 0);
    EXPECT_EQ(sqlLines(), sql);
  }
  EXPECT_TRUE(told().empty());
}

TEST_F(Notices, OtherMembersRowsAreToldOnceWhenTenSecondsOld) {
  ASSERT_EQ(checkEvents(), 0);
  ASSERT_EQ(appState.lastEventSeen.load(), kMark);

  // One second after the start, in this order (microseconds keep it).
  std::string folder = file(team_, "docs", 0x4000 | 0755, 1, 1);
  std::string added = file(team_, "docs/b.txt", 0x2000 | 0644, 1, 2);
  version(added, bob_, -50, "", "b1xxxxxxxxxxxxxx");  // its first version, known before
  version(file_, bob_, 1, "v1xxxxxxxxxxxxxx", "v2xxxxxxxxxxxxxx", 3);
  std::string gone = file(team_, "old", 0x4000 | 0755, -100);
  event(team_, 0x1, bob_, gone, 1, 4);
  event(team_, 0x1, bob_, file_, 1, 5);
  event(team_, 0x400, carol_, carol_, 1, 6);
  event(shared_, 0x400, dave_, dave_, 1, 7);                       // the owner's own acceptance
  version(file_, ann_, 1, "v2xxxxxxxxxxxxxx", "v3xxxxxxxxxxxxxx", 8);  // ann's own
  version(file_, bob_, 1, "v3xxxxxxxxxxxxxx", "v4xxxxxxxxxxxxxx", 9, 0x100000);  // made on this computer
  std::string inOld = file(old_, "x.txt", 0x2000 | 0644, 1, 10);
  version(inOld, annOld_, -50, "", "o1xxxxxxxxxxxxxx");
  std::string inRefused = file(refused_, "y.txt", 0x2000 | 0644, 1, 11);
  version(inRefused, annRefused_, -50, "", "r1xxxxxxxxxxxxxx");

  // Not ten seconds old yet at the next look.
  clock_.advanceMs(10000);
  ASSERT_EQ(checkEvents(), 0);
  EXPECT_TRUE(told().empty());
  EXPECT_EQ(appState.lastEventSeen.load(), kMark);

  clock_.advanceMs(10000);
  ASSERT_EQ(checkEvents(), 0);
  EXPECT_EQ(told(), (std::vector<std::string>{
                        "The folder \"docs\" has been added to Team.",
                        "User bob@example.com added the file \"docs/b.txt\" in Team.",
                        "User bob@example.com created a version of \"docs/a.txt\" in Team.",
                        "User bob@example.com has deleted the folder \"old\" from Team.",
                        "User bob@example.com has deleted the file \"docs/a.txt\" from Team.",
                        "User carol@example.com has accepted the invitation to Team.",
                        // A box no longer in use is never taken for one's own.
                        "User ann@example.com added the file \"x.txt\" in Old.",
                        "User ann@example.com added the file \"y.txt\" in Refused.",
                    }));
  EXPECT_EQ(logLines("Filtering own event out").size(), 1u);
  // Filtered rows move the mark too.
  EXPECT_EQ(appState.lastEventSeen.load(), at(1, 11));

  clock_.advanceMs(10000);
  ASSERT_EQ(checkEvents(), 0);
  EXPECT_EQ(told().size(), 8u);
}

TEST_F(Notices, FailedBoxQueryKeepsTheMarkAndTellsTenSecondsLater) {
  ASSERT_EQ(checkEvents(), 0);
  version(file_, bob_, 1, "v1xxxxxxxxxxxxxx", "v2xxxxxxxxxxxxxx");
  clock_.advanceMs(20000);
  failDropsBoxQueries(1);
  ASSERT_EQ(checkEvents(), 0);
  EXPECT_EQ(logLines("Failed to get boxname / email map query").size(), 1u);
  EXPECT_EQ(appState.lastEventSeen.load(), kMark);
  EXPECT_TRUE(told().empty());
  clock_.advanceMs(10000);
  ASSERT_EQ(checkEvents(), 0);
  EXPECT_EQ(told(), (std::vector<std::string>{"User bob@example.com created a version of \"docs/a.txt\" in Team."}));
  EXPECT_EQ(appState.lastEventSeen.load(), at(1));
}

// Without a change stored by another connection a look finds nothing new,
// unless a row it left for later (too young, or stamped ahead of this
// computer's clock) has come of age: the database is looked through then
// only, not every 10 s or once a minute.
TEST_F(Notices, QuietDatabaseIsLookedThroughWhenARowLeftForLaterComesDue) {
  ASSERT_EQ(checkEvents(), 0);
  // Stored now, stamped 25 s ahead of this computer's clock (the provider's time).
  version(file_, bob_, 25, "v1xxxxxxxxxxxxxx", "v2xxxxxxxxxxxxxx");
  std::string looks;
  std::vector<size_t> toldAt;
  for (int i = 1; i <= 9; ++i) {
    clock_.advanceMs(10000);
    size_t before = logLines("from boxes where").size();
    ASSERT_EQ(checkEvents(), 0);
    looks += logLines("from boxes where").size() > before ? 'L' : '.';
    toldAt.push_back(told().size());
  }
  // At the change, then once the row is 10 s old (at 35 s), then never.
  EXPECT_EQ(looks, "L..L.....");
  EXPECT_EQ(toldAt, (std::vector<size_t>{0, 0, 0, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(told(), (std::vector<std::string>{"User bob@example.com created a version of \"docs/a.txt\" in Team."}));
}

TEST_F(Notices, SwitchedOffNoCheckRunsSwitchedOnEveryRowSinceIsTold) {
  auto oldQueue = std::move(appState.dropsQueue);
  appState.dropsQueue = queueNew(0, fevFreeQueued);
  appState.quitFlag = false;
  appState.dropsNextScan = 0;
  setSetting("enableEventInfo", "0");
  appState.lastEventSeen = kMark;
  version(file_, bob_, 1, "v1xxxxxxxxxxxxxx", "v2xxxxxxxxxxxxxx");

  std::atomic<bool> ended{false};
  std::thread t([&] {
    dropThread(&appState);
    ended = true;
  });
  auto settled = [&](int n) {
    std::string marker = "/nowhere/marker" + std::to_string(n);
    (void)famEvPush(appState.dropsQueue.get(), FEV_DELETED, 0, marker, "");
    return vt::waitUntil([&] { return !logLines("Deleting time: 0 type: deleted file: [" + marker + "]").empty(); },
                         10000);
  };
  for (int i = 0; i < 3; ++i) {
    clock_.advanceMs(10000);
    ASSERT_TRUE(settled(i));
  }
  EXPECT_TRUE(logLines("from boxes where").empty()) << "no look while switched off";
  EXPECT_EQ(appState.lastEventSeen.load(), kMark);
  EXPECT_TRUE(told().empty());

  setSetting("enableEventInfo", "1");
  clock_.advanceMs(10000);
  EXPECT_TRUE(recorder().waitForEvent(AEV_EVENT_INFO, 10000));
  EXPECT_EQ(told(), (std::vector<std::string>{"User bob@example.com created a version of \"docs/a.txt\" in Team."}));

  appState.quitFlag = true;
  EXPECT_TRUE(vt::waitUntil([&] { return ended.load(); }, 10000));
  t.join();
  appState.quitFlag = false;
  (void)queueFree(std::move(appState.dropsQueue));
  appState.dropsQueue = std::move(oldQueue);
  setSetting("enableEventInfo", "");
}

}  // namespace
