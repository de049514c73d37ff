// The activity history on a fixture of boxes, members, files, versions and events at known times.
#include "box/history.h"

#include "box/box_fixture.h"
#include "core/lang.h"

namespace {

using vt::BoxHome;

// This is midnight UTC on 1 January 2026, so a row of 100 seconds ago falls on 23:58:20 of the day
// before.
constexpr int64_t kNow = 1767225600;  // the fake clock's start, in seconds

// Turns an age in seconds into the microseconds the database stores: at(100) is 1767225500 *
// 1000000. A larger argument means an earlier time.
int64_t at(int64_t secondsAgo) { return (kNow - secondsAgo) * 1000000; }

class History : public BoxHome {
 protected:
  // Lays out one timeline with a distinct age for each expected row, from 100 seconds down to 12.
  // The expected rows in kAll follow the same order, so a changed age here can move an index
  // there.
  void SetUp() override {
    BoxHome::SetUp();
    team_ = addBox("Team", "uidteam");
    other_ = addBox("Other", "uidother");
    Raw raw(dbFile());
    auto exec = [&](const std::string& sql) { raw.exec(sql); };
    std::string t = std::to_string(team_), o = std::to_string(other_);
    exec("update boxes set microTime = " + std::to_string(at(100)) + " where id = " + t);
    exec("update boxes set microTime = " + std::to_string(at(60)) + " where id = " + o);
    exec("update users set microTime = " + std::to_string(at(90)) + " where boxId = " + t);
    // Read before Bob and Carol are inserted, while the box still has a single user. The ids stay
    // strings because they are only pasted into SQL.
    ann_ = raw.one("select id from users where boxId = " + t);
    exec("insert into users (microTime, boxId, roleId, email, name) values (" + std::to_string(at(80)) + ", " + t +
         ", 3, 'bob@example.com', 'Bob')");
    bob_ = raw.one("select max(id) from users");
    // Carol has role 0, and no expected row mentions her: a member with that role is left out of
    // the history.
    exec("insert into users (microTime, boxId, roleId, email, name) values (" + std::to_string(at(70)) + ", " + t +
         ", 0, 'carol@example.com', 'Carol')");
    // 16877 is 040755, a directory with mode 0755; the 420 of the next row is 0644, a plain file.
    // The folder has no version and therefore no actor.
    exec("insert into files (microTime, boxId, name, perms) values (" + std::to_string(at(50)) + ", " + t +
         ", 'docs', 16877)");
    exec("insert into files (microTime, boxId, name, perms) values (" + std::to_string(at(45)) + ", " + t +
         ", 'docs/a/Report.txt', 420)");
    std::string file = raw.one("select max(id) from files");
    exec("insert into versions (microTime, fileId, size, modDate, chkSum, userId, parent, objectName) values (" +
         std::to_string(at(40)) + ", " + file + ", 1, 1, 'x', " + ann_ + ", '', 'v1xxxxxxxxxxxxxx')");
    // The second version is Bob's and names the first as its parent. The row for the new file
    // still shows Ann, who made the first version.
    exec("insert into versions (microTime, fileId, size, modDate, chkSum, userId, parent, objectName) values (" +
         std::to_string(at(30)) + ", " + file + ", 1, 1, 'x', " + bob_ + ", 'v1xxxxxxxxxxxxxx', 'v2xxxxxxxxxxxxxx')");
    std::string v2 = raw.one("select max(id) from versions");
    // The user and subject ids go into the SQL unquoted, the details quoted. A negative age stores
    // null instead of a time.
    auto event = [&](int64_t secondsAgo, int64_t type, const std::string& user, const std::string& subject,
                     const std::string& d1, const std::string& d2) {
      exec("insert into events (microTime, boxId, type, userId, subjectId, detail1, detail2) values (" +
           (secondsAgo < 0 ? std::string("null") : std::to_string(at(secondsAgo))) + ", " + t + ", " +
           std::to_string(type) + ", " + user + ", " + subject + ", '" + d1 + "', '" + d2 + "')");
    };
    // The details of a deletion do not come through: the expected row ends in two empty columns
    // although both are filled here.
    event(20, EVENT_DELETED, bob_, file, "ignored", "ignored");
    // The subject of a role change is a user id, and the role numbers 3 and 4 come back as "Read"
    // and "Read/Write".
    event(15, EVENT_MEMBER_ROLE, ann_, bob_, "3", "4");
    // The subject of a publish event is a version id. Its row takes the mode 420 from the file
    // behind that version, but the subject text from the first detail.
    event(12, EVENT_PUBLISHED, ann_, v2, "0123456789ABCDEF0123/Report.txt", "v2xxxxxxxxxxxxxx");
    event(5, EVENT_DELETED, bob_, file, "", "");   // too recent
    event(-1, EVENT_DELETED, bob_, file, "", "");  // no time yet
  }

  // "ev|actor|subject|subjectName|type|detail|detail2" per entry.
  std::vector<std::string> history(int64_t since, int64_t boxId, int64_t mask, const std::string& actor,
                                   const std::string& subject) {
    // The list starts with a blank entry, so each caller also checks that getEvents replaces the
    // contents and does not append to them.
    std::vector<historyEntry> list{historyEntry{}};
    EXPECT_EQ(getEvents(list, since, boxId, mask, actor, subject), 0);
    std::vector<std::string> out;
    for (const auto& e : list)
      out.push_back(std::to_string(e.ev) + "|" + e.actor + "|" + e.subject + "|" + e.subjectName + "|" +
                    std::to_string(e.type) + "|" + e.detail + "|" + e.detail2);
    return out;
  }

  // Being a member, the clock is in place before SetUp runs, so the ages in the fixture and the
  // cut-off for recent events use the same time.
  vt::FakeClock clock_;
  int64_t team_ = 0, other_ = 0;
  std::string ann_, bob_;
};

const std::string kBox = "16777216|ann@example.com|";
// Expected rows, oldest first; the tests name them by index. The last row is one string written as
// two literals, so the array has eleven entries, 0 to 10.
const std::string kAll[] = {
    "16777216|ann@example.com|Team|Team|0|desc|",
    "33554432|ann@example.com|ann@example.com|ann@example.com|5|Ann|",
    "33554432|bob@example.com|bob@example.com|bob@example.com|3|Bob|",
    "16777216|ann@example.com|Other|Other|0|desc|",
    "67108864||docs|docs|16877||",
    "67108864|ann@example.com|docs/a/Report.txt|Report.txt|420||",
    "134217728|ann@example.com|docs/a/Report.txt|Report.txt|420||",
    "134217728|bob@example.com|docs/a/Report.txt|Report.txt|420||",
    "1|bob@example.com|docs/a/Report.txt|Report.txt|420||",
    "16|ann@example.com|Bob|Bob|3|Read|Read/Write",
    "128|ann@example.com|0123456789ABCDEF0123/Report.txt|Report.txt|420|0123456789ABCDEF0123/Report.txt|"
    "v2xxxxxxxxxxxxxx",
};

// The indexes are not checked, so they must stay within 0 to 10.
std::vector<std::string> pick(std::initializer_list<int> idx) {
  std::vector<std::string> out;
  for (int i : idx) out.push_back(kAll[i]);
  return out;
}

TEST_F(History, EverythingInOrderWithItsColumns) {
  // A start time 1000 seconds back lies before the whole fixture; box 0, mask 0 and empty strings
  // mean no filter. The two events at the end of SetUp must be missing.
  EXPECT_EQ(history(at(1000), 0, 0, "", ""), pick({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  const char* oldTz = std::getenv("TZ");
  // Copied because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  std::vector<historyEntry> list;
  ASSERT_EQ(getEvents(list, at(1000), 0, 0, "", ""), 0);
  if (oldTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].createTime, at(100));
  EXPECT_EQ(list[0].box, "Team");
  EXPECT_EQ(list[0].date, "2025-12-31 23:58:20");
}

// The streaming form hands the same records in the same order, one at a time,
// and stops when its consumer says so.
TEST_F(History, StreamingFormMatchesTheListAndStopsEarly) {
  std::vector<historyEntry> list;
  ASSERT_EQ(getEvents(list, at(1000), 0, 0, "", ""), 0);
  std::vector<int64_t> streamed;
  ASSERT_EQ(getEventsEach(
                [&](historyEntry&& e) {
                  // Packs time and type into one number for comparison. About 1.8e15 times 100
                  // stays far below the int64_t limit.
                  streamed.push_back(e.createTime * 100 + e.ev % 100);
                  return true;
                },
                at(1000), 0, 0, "", ""),
            0);
  ASSERT_EQ(streamed.size(), list.size());
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(streamed[i], list[i].createTime * 100 + list[i].ev % 100);
  int seen = 0;
  // The consumer answers false on its third call. That ends the walk with result 0, so stopping
  // early does not count as an error.
  ASSERT_EQ(getEventsEach([&](historyEntry&&) { return ++seen < 3; }, at(1000), 0, 0, "", ""), 0);
  EXPECT_EQ(seen, 3);
  // The thread's connection is free again for the next statement.
  EXPECT_EQ(getEvents(list, at(1000), 0, 0, "", ""), 0);
  EXPECT_EQ(list.size(), streamed.size());
}

TEST_F(History, TypeMasksSelectTheParts) {
  struct Case {
    int64_t mask;
    std::vector<std::string> rows;
  } cases[] = {
      {201327247, pick({4, 5, 6, 7, 8, 10})},  // the history window's file view
      {33555824, pick({1, 2, 9})},             // its member view
      {201327617, pick({4, 5, 6, 7, 8})},      // the check for new events
      {EVENT_PSEUDO_NEW_BOX, pick({0, 3})},
      {EVENT_MEMBER_ROLE, pick({9})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(history(at(1000), 0, c.mask, "", ""), c.rows);
  }
}

TEST_F(History, SinceTimeBoxAndTheTenSecondWindow) {
  EXPECT_EQ(history(at(35), 0, 0, "", ""), pick({7, 8, 9, 10}));
  EXPECT_EQ(history(at(1000), other_, 0, "", ""), pick({3}));
  // The event of 5 seconds ago shows once it is 11 seconds old.
  EXPECT_TRUE(history(at(13), team_, EVENT_DELETED, "", "").empty());
  // The start time is fixed against kNow and does not move with the clock, so the extra row comes
  // from the event's age alone. The event without a time still stays out.
  clock_.advanceMs(6000);
  auto later = history(at(13), team_, EVENT_DELETED, "", "");
  EXPECT_EQ(later.size(), 1u);
}

TEST_F(History, ActorFilterIsExactAndLeavesFoldersOut) {
  // The folder row has no actor, so no actor filter can match it.
  EXPECT_EQ(history(at(1000), 0, 0, "bob@example.com", ""), pick({2, 7, 8}));
  EXPECT_TRUE(history(at(1000), 0, 0, "BOB@example.com", "").empty());
}

// The text may match anywhere in the subject. "docs%report" loses the publish event, whose subject
// begins with the link id, and the quote in "o'brien" must give no rows rather than a broken
// statement.
TEST_F(History, SubjectFilterIgnoresAsciiCaseAndKeepsWildcards) {
  struct Case {
    std::string subject;
    std::vector<std::string> rows;
  } cases[] = {
      {"report", pick({5, 6, 7, 8, 10})},
      {"REPORT", pick({5, 6, 7, 8, 10})},
      {"rep_rt", pick({5, 6, 7, 8, 10})},  // "_" stands for one character
      {"docs%report", pick({5, 6, 7, 8})},
      {"o'brien", {}},
      {"bob", pick({2, 9})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    EXPECT_EQ(history(at(1000), 0, 0, "", c.subject), c.rows);
  }
}

TEST_F(History, AMaskThatSelectsNoPartLeavesTheListEmptyAndReportsTheError) {
  // The value is 1 << 28, one bit above the four part bits used in the rows. The call still
  // returns 0, so the recorded error event is the only sign.
  EXPECT_TRUE(history(at(1000), 0, 0x10000000, "", "").empty());
  EXPECT_EQ(recorder().events(AEV_ERROR).size(), 1u);
}

}  // namespace
