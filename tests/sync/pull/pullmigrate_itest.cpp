// The first start of this program on a database an earlier one wrote: its sections of the pull go to the held list, the overlay, the journal or nowhere, and a kill anywhere in that start, then a start again, ends exactly as an uncut start does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "core/threadblock.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/events_fixture.h"
#include "sync/pull/pullmigrate.h"

namespace {

using MJson = vt::Standin::Json;

class PullMigration : public vt::EventsHome {
 protected:
  // The sections of the pull (this program's and the earlier one's) and the
  // box's rows, one line each.
  std::vector<std::string> state() const {
    std::vector<std::string> out =
        rows("select section || ' ' || key || ' ' || value from settings where section in ('heldRecords', "
             "'pullOverlay', 'pullMoves', 'refusedRecords', 'waitingRenames', 'givenUpForName', 'renamesGivenUp', "
             "'rowsWentAlong', 'renameTargets', 'givenUpFolderPaths', 'foldersGivenUp', 'placedBelowTargets', "
             "'namedBelowHeldName', 'trashedFoldersLeft', 'eventsWithoutActor') order by section, key");
    for (const std::string& r : rows("select id || ' ' || name || ' ' || perms from files where boxId = " + box() +
                                     " order by id"))
      out.push_back(r);
    return out;
  }
  // What the program's start does before its workers, on a connection of its own.
  void start() {
    startAgain();
    migratePullSections();
  }
  // The sections as the earlier program wrote them, for the rows posted here.
  void earlierSections() {
    for (const char* name : {"m", "m/s"}) post(name, 0x4000 | 0755);
    for (const char* name : {"w.txt", "g.txt", "v.txt", "r.txt", "a.txt", "t.txt"}) post(name, 0x2000 | 0644);
    ASSERT_EQ(pull(), 0);
    const auto row = [&](const std::string& name) { return std::to_string(rowId(name)); };
    const auto subject = [&](const std::string& name) {
      const auto [node, id] = numbers(name);
      return "f|" + std::to_string(node) + "|" + std::to_string(id);
    };
    const std::string b = box() + "|";
    // A move made on disk, its rows not yet; a folder made, its row not kept.
    std::filesystem::rename(local("m"), local("m2"));
    std::filesystem::create_directories(local("e"));
    const MJson waiting = rawFileEvent(901, EVENT_RENAMED, "w.txt", "w.txt", "nf/w.txt");
    const MJson forName = rawFileEvent(902, EVENT_RENAMED, "g.txt", "g.txt", "h.txt");
    const MJson forRow = rawFileEvent(903, EVENT_RENAMED, "v.txt", "v.txt", "v2.txt");
    const int64_t rename = 4, givenUp = 1797000000;
    const std::vector<std::tuple<std::string, std::string, std::string>> entries = {
        {"pullMoves", b + row("m"), MJson{{"box", "Team"}, {"from", "m"}, {"to", "m2"}}.dump()},
        {"pullMoves", b + "folder|e", MJson{{"box", "Team"}, {"folder", "e"}}.dump()},
        {"waitingRenames", b + row("w.txt"), MJson{{"record", waiting}, {"folder", "nf"}, {"to", "nf/w.txt"}}.dump()},
        {"givenUpForName", b + "events|3|902",
         MJson{{"record", forName}, {"table", "events"}, {"subject", subject("g.txt")}, {"kind", rename},
               {"paths", {"g.txt", "h.txt"}}, {"givenUp", givenUp}, {"bucket", "friend@vantoro.test"}, {"to", "h.txt"}}
             .dump()},
        {"givenUpForName", b + "events|3|903",
         MJson{{"record", forRow}, {"table", "events"}, {"subject", subject("v.txt")}, {"kind", rename},
               {"paths", {"v.txt", "v2.txt"}}, {"givenUp", givenUp}, {"bucket", "friend@vantoro.test"},
               {"wait", {{"table", "files"}, {"node", 3}, {"id", 9999}}}, {"to", "v2.txt"}}
             .dump()},
        {"renamesGivenUp", b + row("r.txt") + "|" + std::to_string(madeAt("r.txt") + 1) + "|3|904", "r2.txt"},
        {"rowsWentAlong", b + row("a.txt"), "elsewhere/a.txt"},
        {"renameTargets", b + "t2.txt", row("t.txt")},
        {"givenUpFolderPaths", b + "f|3|905", "gf"},
        {"foldersGivenUp", b + "gf", ""},
        {"placedBelowTargets", b + row("a.txt"), row("m")},
        {"namedBelowHeldName", b + row("a.txt"), "x|1|3|906"},
        {"trashedFoldersLeft", b + "old", row("m") + "|1|3|907"},
    };
    Raw raw(dbFile());
    // An event applied without its actor, and one that went since.
    raw.exec("insert into events (microTime, boxId, nodeId, serverId, type, userId, subjectId, detail1, detail2, state) "
             "values (9000000000000000, " + box() + ", 3, 908, 2, 0, " + row("t.txt") + ", 't.txt', 'xt.txt', 0)");
    withoutActor_ = one("select max(id) from events");
    raw.exec("insert into settings (section, key, value) values ('eventsWithoutActor', '" + b + withoutActor_ +
             "', 'late@vantoro.test'), ('eventsWithoutActor', '" + b + "999999', 'gone@vantoro.test')");
    for (const auto& [section, key, value] : entries)
      raw.exec("insert into settings (section, key, value) values ('" + section + "', '" + key + "', '" + value + "')");
  }
  // The database and the box folder as the earlier program left them.
  void keepCopy() {
    (void)closeDb(threadBlock().db);
    threadBlock().db = nullptr;
    std::filesystem::copy_file(dbFile(), copy(), std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(openDb(threadBlock().db, ""), 0);
  }
  void putCopyBack() {
    (void)closeDb(threadBlock().db);
    threadBlock().db = nullptr;
    for (const char* suffix : {"-wal", "-shm", "-journal"}) std::filesystem::remove(dbFile() + suffix);
    std::filesystem::copy_file(copy(), dbFile(), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::create_directories(local("e"));
    ASSERT_EQ(openDb(threadBlock().db, ""), 0);
  }
  std::string copy() const { return dbFile() + ".earlier"; }
  std::string withoutActor_;  // the row of the event applied without its actor

  // A start in a child process killed (SIGKILL) as it begins its
  // `statement`-th statement. Whether the kill came (false: the start ended
  // before it).
  bool startKilledAt(int64_t statement) {
    const pid_t pid = fork();
    if (pid == 0) {
      threadBlock().db = nullptr;
      if (openDb(threadBlock().db, "") != 0) _exit(3);
      static int64_t left = 0;
      left = statement;
      (void)sqlite3_trace_v2(
          threadBlock().db, SQLITE_TRACE_STMT,
          [](unsigned, void*, void*, void*) {
            if (--left == 0) ::kill(::getpid(), SIGKILL);
            return 0;
          },
          nullptr);
      finishDiskSteps();
      migratePullSections();
      _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
};

// An uncut start: each earlier section goes where this program keeps what it
// said, and the earlier notes of the disk are finished.
TEST_F(PullMigration, TheEarlierSectionsGoToTheHeldListTheOverlayAndTheJournal) {
  vt::FakeClock clock(unixMicros());
  ASSERT_NO_FATAL_FAILURE(earlierSections());
  const std::string b = box() + "|";
  const std::string m = std::to_string(rowId("m")), s = std::to_string(rowId("m/s"));
  start();
  EXPECT_EQ(count("select count(*) from settings where section in ('pullMoves', 'waitingRenames', 'givenUpForName', "
                  "'renamesGivenUp', 'rowsWentAlong', 'renameTargets', 'givenUpFolderPaths', 'foldersGivenUp', "
                  "'placedBelowTargets', 'namedBelowHeldName', 'trashedFoldersLeft')"),
            0)
      << "nothing of the earlier sections stays";
  EXPECT_EQ(one("select name from files where id = " + m), "m2");
  EXPECT_EQ(one("select name from files where id = " + s), "m2/s");
  EXPECT_FALSE(exists("e")) << "a folder made without its row goes";
  EXPECT_EQ(one("select json_extract(value, '$.wait.folder') from settings where section = 'heldRecords' and key = '" +
                b + "events|3|901'"),
            "nf");
  EXPECT_EQ(one("select json_extract(value, '$.waits') from settings where section = 'pullOverlay' and key = '" + b +
                "events|3|902'"),
            "");
  EXPECT_EQ(one("select json_extract(value, '$.waits') from settings where section = 'pullOverlay' and key = '" + b +
                "events|3|903'"),
            "files|3|9999");
  EXPECT_EQ(one("select json_extract(value, '$.to') from settings where section = 'pullOverlay' and key = '" + b +
                "events|3|904'"),
            "r2.txt");
  EXPECT_EQ(one("select json_extract(value, '$.to') from settings where section = 'pullOverlay' and key = '" + b +
                "row|" + std::to_string(rowId("a.txt")) + "'"),
            "elsewhere/a.txt");
  EXPECT_EQ(one("select json_extract(value, '$.to') from settings where section = 'pullOverlay' and key = '" + b +
                "row|" + std::to_string(rowId("t.txt")) + "'"),
            "t2.txt");
  EXPECT_EQ(one("select json_extract(value, '$.to') from settings where section = 'pullOverlay' and key = '" + b +
                "files|3|905'"),
            "gf");
  EXPECT_EQ(rows("select key || ' ' || value from settings where section = 'eventsWithoutActor'"),
            std::vector<std::string>{b + "late@vantoro.test|" + withoutActor_ + " late@vantoro.test"})
      << "the note of the event takes its actor's address into its key; that of the one gone goes";
  const std::vector<std::string> once = state();
  start();
  EXPECT_EQ(state(), once) << "a start again changes nothing";

  // The member's record, before the event in the provider's order, finds it.
  std::string code;
  ASSERT_EQ(postBoxInvite(creds_, 0, ROLE_ADMINISTRATOR, "late@vantoro.test", "Late", "", code), 0);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one("select u.email from events e join users u on u.id = e.userId where e.id = " + withoutActor_),
            "late@vantoro.test");
  EXPECT_EQ(count("select count(*) from settings where section = 'eventsWithoutActor'"), 0);
}

// A pulled row keeps the path its record named, which the renames after it
// do not change; the rows an earlier program made get theirs at the first
// start, from their paths here walked back to their records' places.
TEST_F(PullMigration, EachPulledRowKeepsThePathItsRecordNamed) {
  vt::FakeClock clock(unixMicros());
  post("d", 0x4000 | 0755);
  post("d/f.txt", 0x2000 | 0644);
  post("g.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  ASSERT_NO_FATAL_FAILURE(event(EVENT_RENAMED, "d", "d", "d2"));
  ASSERT_NO_FATAL_FAILURE(event(EVENT_RENAMED, "g.txt", "g.txt", "d2/g.txt"));
  ASSERT_EQ(pull(), 0);
  const std::string paths = "select f.name || ' ' || r.name from files f join recordPaths r on r.fileId = f.id where "
                            "f.boxId = " + box() + " and f.name != '' order by f.name";
  const std::vector<std::string> pulled = rows(paths);
  EXPECT_EQ(pulled, (std::vector<std::string>{"d2 d", "d2/f.txt d/f.txt", "d2/g.txt g.txt"}));
  // As an earlier program left them: no paths kept.
  exec("delete from recordPaths");
  start();
  EXPECT_EQ(rows(paths), pulled);
  exec("delete from files where name = 'd2/g.txt'");
  EXPECT_EQ(count("select count(*) from recordPaths r where not exists (select 1 from files f where f.id = r.fileId)"),
            0)
      << "a row's path goes with it";
}

// A kill at any statement of the first start, then a start again, ends with
// the very sections and rows of an uncut start.
TEST_F(PullMigration, AKillAnywhereInTheFirstStartThenAStartEndsAsAnUncutStart) {
  vt::FakeClock clock(unixMicros());
  ASSERT_NO_FATAL_FAILURE(earlierSections());
  ASSERT_NO_FATAL_FAILURE(keepCopy());
  start();
  const std::vector<std::string> uncut = state();
  int64_t statement = 1;
  for (; statement < 2000; ++statement) {
    SCOPED_TRACE("killed at statement " + std::to_string(statement));
    ASSERT_NO_FATAL_FAILURE(putCopyBack());
    if (!startKilledAt(statement)) break;
    start();
    EXPECT_EQ(state(), uncut);
    if (HasFailure()) break;
  }
  EXPECT_GT(statement, 10) << "the start runs statements to cut";
  EXPECT_LT(statement, 2000) << "the start ends";
}

// An earlier section a damaged database left with fields of another type: the
// first start reads past them, each entry goes where its fields allow.
TEST_F(PullMigration, AnEarlierEntryWithFieldsOfAnotherTypeStopsNoStart) {
  post("h.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  const std::string b = box() + "|";
  const MJson record = rawFileEvent(911, EVENT_RENAMED, "h.txt", "h.txt", "h2.txt");
  exec("insert into settings (section, key, value) values ('givenUpForName', '" + b + "events|3|911', '" +
       MJson{{"record", record}, {"table", "events"}, {"kind", "x"}, {"wait", {{"table", "files"}, {"node", "x"}, {"id", {1}}}}}
           .dump() +
       "')");
  start();
  EXPECT_EQ(count("select count(*) from settings where section = 'givenUpForName'"), 0);
  EXPECT_EQ(one("select json_extract(value, '$.waits') from settings where section = 'pullOverlay' and key = '" + b +
                "events|3|911'"),
            "files|0|0");
}

}  // namespace
