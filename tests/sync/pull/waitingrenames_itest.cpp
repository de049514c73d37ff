// Renames waiting for their folder: none is lost to a kill or a quit during its replay, one made moot by a change of a folder it lies in goes, a removed box takes its entries along, and many of them cost one notice and no try before their folder comes.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "box/box.h"
#include "core/clock.h"
#include "core/lang.h"
#include "store/db.h"
#include "sync/pull/events_fixture.h"

namespace {

using SJson = vt::Standin::Json;

class WaitingRenames : public vt::EventsHome {
 protected:
  int64_t waiting() const {
    return count("select count(*) from settings where section = 'heldRecords' and json_extract(value, "
                 "'$.wait.folder') is not null");
  }
  // The file posted and placed, then renamed by the member into `folder`, which is not there.
  int64_t waitsFor(const std::string& file, const std::string& folder) {
    post(file, 0x2000 | 0644);
    EXPECT_EQ(pull(), 0);
    vt::writeFile(local(file), "w");
    event(EVENT_RENAMED, file, file, folder + "/" + PathLeaf(file));
    EXPECT_EQ(pull(), 0);
    return rowId(file);
  }
  void setPlacing(const std::string& path) {
    std::lock_guard<std::mutex> lock(appState.textMutex);
    appState.placingPath = path;
  }
};

#ifdef VANTORO_CRASH_POINTS
// A kill between the move and the rows, and a quit before the move, leave the
// rename on the held list, where it leaves only with the rows it made: the
// next start finishes what the kill cut, and the next pass takes the rename
// off. The folder it waits for was made before the rename; its record comes
// late.
TEST_F(WaitingRenames, AKillOrAQuitDuringTheReplayLosesNoRename) {
  const int64_t id = waitsFor("k.txt", "ghost");
  ASSERT_EQ(waiting(), 1);
  postLagging("ghost", madeAt("k.txt") + 1);
  ASSERT_NO_FATAL_FAILURE(pullKilledAt("event.moved"));
  EXPECT_EQ(vt::readFile(local("ghost/k.txt")), "w");
  EXPECT_EQ(one("select name from files where id = " + std::to_string(id)), "k.txt") << "the rows were not written";
  EXPECT_EQ(waiting(), 1) << "still on its list";
  ASSERT_NO_FATAL_FAILURE(startAgain());
  EXPECT_EQ(one("select name from files where id = " + std::to_string(id)), "ghost/k.txt") << "the rows follow the move";
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one("select name from files where id = " + std::to_string(id)), "ghost/k.txt");
  EXPECT_EQ(vt::readFile(local("ghost/k.txt")), "w");
  EXPECT_EQ(waiting(), 0);
  EXPECT_EQ(count("select count(*) from events where type = 2 and subjectId = " + std::to_string(id)), 1);

  // A quit while the replay waits for a placement of the same file.
  const int64_t quitId = waitsFor("q.txt", "ghost2");
  postLagging("ghost2", madeAt("q.txt") + 1);
  setPlacing("Team/q.txt");
  std::thread quitter([&] {
    (void)vt::waitUntil([&] { return !logLines("Waiting for download thread to ge done with Team/q.txt").empty(); },
                        20000);
    appState.quitFlag = true;
  });
  (void)pull();
  quitter.join();
  appState.quitFlag = false;
  setPlacing("");
  EXPECT_EQ(waiting(), 1);
  EXPECT_EQ(vt::readFile(local("q.txt")), "w");
  ASSERT_NO_FATAL_FAILURE(startAgain());  // the program ended with the quit
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one("select name from files where id = " + std::to_string(quitId)), "ghost2/q.txt");
  EXPECT_EQ(vt::readFile(local("ghost2/q.txt")), "w");
  EXPECT_EQ(waiting(), 0);
}
#endif

// A pulled rename or deletion of the folder the file lies in comes after the
// file's rename: it waits until the file has gone to the folder it waited
// for (made before the rename, its record late), so that the file is not
// renamed or deleted with the folder it left.
TEST_F(WaitingRenames, ALaterChangeOfTheFolderItLiesInWaitsForIt) {
  for (const char* then : {"renamed", "deleted"}) {
    SCOPED_TRACE(then);
    const std::string dir = std::string("in-") + then;
    const std::string far = "far-" + std::string(then);
    post(dir, 0x4000 | 0755);
    ASSERT_EQ(pull(), 0);
    const int64_t id = waitsFor(dir + "/p.txt", far);
    ASSERT_EQ(waiting(), 1);
    if (std::string(then) == "renamed")
      event(EVENT_RENAMED, dir, dir, dir + "2");
    else
      event(EVENT_DELETED, dir);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(waiting(), 1);
    EXPECT_TRUE(exists(dir)) << "the folder change waits";
    postLagging(far, madeAt(dir + "/p.txt") + 1);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(vt::readFile(local(far + "/p.txt")), "w");
    EXPECT_EQ(one("select name from files where id = " + std::to_string(id)), far + "/p.txt");
    EXPECT_FALSE(exists(dir));
    EXPECT_EQ(exists(dir + "2"), std::string(then) == "renamed");
    EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
  }
}

// Removing a box removes what the pull kept of it: a later box with the same
// row id starts with none of it.
TEST_F(WaitingRenames, ARemovedBoxTakesItsKeptRecordsAlong) {
  (void)waitsFor("gone.txt", "never");
  const std::string box = std::to_string(creds_.boxId);
  exec("insert into settings (section, key, value) values ('heldRecords', '" + box + "|events|3|1', '{}'), "
       "('refusedRecords', '" + box + "|files|3|2', ''), ('pullOverlay', '" + box + "|files|3|3', '{}'), "
       "('pullMoves', '" + box + "|step|f||x', '{}'), ('eventsWithoutActor', '" + box + "|7', 'x@vantoro.test'), "
       "('heldRecords', '99|events|3|1', '{}'), ('eventsWithoutActor', '" + box + "0|7', 'x@vantoro.test'), "
       "('pullOverlay', '" + box + "0|files|3|3', '{}')");
  ASSERT_EQ(removeBox(creds_.boxId, false, false), 0);
  EXPECT_EQ(count("select count(*) from settings where section in ('heldRecords', 'refusedRecords', 'pullOverlay', "
                  "'pullMoves', 'eventsWithoutActor') and key like '" + box + "|%'"),
            0);
  EXPECT_EQ(count("select count(*) from settings where key in ('99|events|3|1', '" + box + "0|7', '" + box +
                  "0|files|3|3')"),
            3)
      << "another box's stay, also one whose number begins with this one's";
  const BoxCredentials again = makeBox("Again");
  ASSERT_EQ(again.boxId, creds_.boxId) << "the row id is used again";
  std::vector<int64_t> lists;
  raiseToRefused(again.boxId, "files", lists);
  EXPECT_TRUE(lists.empty());
}

// Many renames into folders that do not come: one notice naming how many and
// one of them, one warning; a pass that brings nothing tries none of them,
// and a folder whose record comes late moves only the files waiting for it.
TEST_F(WaitingRenames, ManyWaitingRenamesCostOneNoticeAndAreTriedOnlyWhenTheirFolderComes) {
  constexpr int kFiles = 300;
  constexpr int kFolders = 10;
  SJson files = SJson::array();
  for (int i = 0; i < kFiles; ++i) files.push_back(fileRecord("m" + std::to_string(i) + ".txt", 0x2000 | 0644));
  seed(files);
  for (int page = 0; page < 10 && pull() == 1; ++page) {
  }
  SJson renames = SJson::array();
  int64_t next = 2000;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "m" + std::to_string(i) + ".txt";
    vt::writeFile(local(name), "m");
    SJson rename = rawFileEvent(++next, EVENT_RENAMED, name, name, "far" + std::to_string(i % kFolders) + "/" + name);
    rename["microTime"] = std::to_string(unixMicros());  // after the files' records
    renames.push_back(rename);
  }
  raw(renames);
  recorder().clear();
  clearLog();
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(waiting(), kFiles);
  std::vector<std::string> told;
  for (const auto& e : recorder().events(AEV_NOTIFICATION)) told.push_back(e.file);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(std::to_string(kFiles) + " files"), std::string::npos) << told[0];
  EXPECT_NE(told[0].find("\"Team/far0/m0.txt\""), std::string::npos) << told[0];
  EXPECT_EQ(logLines("renames in Team wait for their folder").size(), 1u);
  EXPECT_EQ(logLines("waits for its folder").size(), static_cast<size_t>(kFiles)) << "each at VERB only";

  // Nothing new: no notice, and no rename tried.
  recorder().clear();
  clearLog();
  ASSERT_EQ(pull(), 0);
  EXPECT_TRUE(recorder().events(AEV_NOTIFICATION).empty());
  EXPECT_TRUE(logLines("Still holding").empty());
  EXPECT_EQ(waiting(), kFiles);

  // One folder comes: its files move, the others keep waiting.
  postLagging("far3", madeAt("m3.txt") + 1);
  clearLog();
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(waiting(), kFiles - kFiles / kFolders);
  EXPECT_EQ(logLines("Applied the held events record").size(), static_cast<size_t>(kFiles / kFolders));
  EXPECT_EQ(vt::readFile(local("far3/m3.txt")), "m");
  EXPECT_TRUE(logLines("Still holding").empty()) << "only the renames into the folder that came were tried";
}

}  // namespace
