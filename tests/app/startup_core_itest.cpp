// Start-up clears what an earlier run left in flight and turns only valid interrupted posts into uploads.
#include <filesystem>
#include <string>
#include <vector>

#include "app/startup.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/threadblock.h"
#include "store/db.h"
#include "support/apprecorder.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

// Checks the start-up steps that tidy up after an earlier run, on a temporary home. The first
// fixture opens a real database, fills it with boxes, files and versions in various states, runs
// startupCleanup and reads the rows, folders and recorded events back. The second works on folders
// alone: interrupted posts either move to the uploads folder or are deleted, and leftover
// temporary files are removed. Both set the data paths first, because the folders they create are
// taken from there.
class StartupCleanup : public vt::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    setThreadName("main");
    (void)setDataPaths(defaultDataFolder());
    // The data folder has to exist before the database is opened, and the database before exec can
    // fill it.
    ASSERT_EQ(mkDir(dataPaths().dataFolder, false, 1), 0);
    ASSERT_EQ(openDb(threadBlock().db, ""), 0);
    setSetting("boxRoot", home() + "/boxes/");
    recorder = std::make_unique<vt::AppEventRecorder>();
  }
  void TearDown() override {
    (void)closeDb(threadBlock().db);
    recorder.reset();
    TempHome::TearDown();
  }
  void exec(const std::string& sql) { ASSERT_EQ(sqlExec(sql), 0) << sql; }
  int64_t number(const std::string& sql) {
    EXPECT_EQ(sqlQuery(sql), 0) << sql;
    // The value is read before sqlFinish ends the statement, which must not stay open when the
    // next query runs.
    int64_t v = sqlInt64(0);
    (void)sqlFinish();
    return v;
  }
  std::unique_ptr<vt::AppEventRecorder> recorder;
};

TEST_F(StartupCleanup, ClearsWhatAnEarlierRunLeftInFlight) {
  auto box = [&](int id, const char* name, int64_t state) {
    exec("insert into boxes (id, providerUrl, name, boxKey, email, accessCode, state, serverId) values (" +
         std::to_string(id) + ", 'p', '" + name + "', 'k', 'e', 'c', " + std::to_string(state) + ", 5)");
  };
  box(1, "kept", 0x10);
  box(2, "deleted one", 0x40);
  // Bit 0x40 marks a box for deletion, and further bits such as 0x2 do not prevent it.
  box(3, "deleted two", 0x40 | 0x2);
  // 0x20040 contains 0x40 as well, but together with 0x20000 it means that the box is reported and
  // kept, along with its files.
  box(4, "gone at the provider", 0x20040);
  for (const char* name : {"kept", "deleted one", "deleted two"}) vt::writeFile(home() + "/boxes/" + name + "/a.txt", "a");
  auto file = [&](int id, int boxId, int serverId, int64_t perms, int64_t state) {
    exec("insert into files (id, boxId, serverId, name, perms, state, lastActivity, folderActivity) values (" +
         std::to_string(id) + ", " + std::to_string(boxId) + ", " + std::to_string(serverId) + ", 'f" +
         std::to_string(id) + "', " + std::to_string(perms) + ", " + std::to_string(state) + ", 1700000000, 1700000001)");
  };
  // Of these bits only 0x10 may survive. The purge mark 0x400000 goes too, since perms lacks the
  // trash bit 0x800000.
  file(1, 1, 7, 0644, 0xF100284 | 0x10 | 0x400000);  // in-flight bits, subscribed, purge mark
  file(2, 1, 8, 0644 | 0x800000, 0x400000 | 0x4);     // in the trash: keeps its purge mark
  // Server id 0 means never posted, and the row is deleted. The -1 in the next row marks a post
  // awaiting confirmation, which has to be kept.
  file(3, 1, 0, 0644, 0);                             // never posted
  file(4, 1, -1, 0644, 0);                            // posted, not yet confirmed
  file(5, 4, 9, 0644, 0);                             // in the box gone at the provider
  auto version = [&](int id, int fileId, int serverId, int64_t state) {
    exec("insert into versions (id, fileId, serverId, size, modDate, chkSum, userId, objectName, state) values (" +
         std::to_string(id) + ", " + std::to_string(fileId) + ", " + std::to_string(serverId) + ", 1, 1, 'x', 1, 'o" +
         std::to_string(id) + "', " +
         std::to_string(state) + ")");
  };
  version(1, 1, 3, 0x40000 | 0x100 | 0x4000000);  // queued; the corrupt mark stays
  // The sum is 0x4128E. Clearing 0x40286 leaves 0x1008, so 0x8 and 0x1000 must come through
  // untouched.
  version(2, 1, 4, 0x40284 | 0x2 | 0x8 | 0x1000);  // 0x2: a placement cut short
  version(3, 1, 0, 0);
  exec("insert into settings (section, key, value) values ('fileDeleted', 'a', '1'), ('fileDeleted', 'b', '2'), "
       "('other', 'c', '3')");

  EXPECT_EQ(startupCleanup(), 0);

  EXPECT_EQ(number("select state from versions where id = 1"), 0x100 | 0x4000000);
  EXPECT_EQ(number("select state from versions where id = 2"), 0x8 | 0x1000);
  EXPECT_EQ(number("select count(*) from versions where serverId = 0"), 0);
  EXPECT_EQ(number("select state from files where id = 1"), 0x10);
  EXPECT_EQ(number("select state from files where id = 2"), 0x400000);
  // Both activity times are cleared in every remaining row, not only in those with in-flight bits.
  EXPECT_EQ(number("select count(*) from files where lastActivity is not null or folderActivity is not null"), 0);
  EXPECT_EQ(number("select count(*) from files where id = 3"), 0);
  EXPECT_EQ(number("select count(*) from files where id = 4"), 1);
  EXPECT_EQ(number("select count(*) from settings where section = 'fileDeleted'"), 0);
  EXPECT_EQ(number("select count(*) from settings where section = 'other'"), 1);

  // Removing a box runs statements of its own on this connection: both
  // deleted boxes must still go.
  EXPECT_EQ(number("select count(*) from boxes where id in (2, 3)"), 0);
  EXPECT_EQ(number("select count(*) from boxes where id in (1, 4)"), 2);
  EXPECT_EQ(number("select count(*) from files where id = 5"), 1) << "a box gone at the provider is only reported";
  EXPECT_FALSE(fs::exists(home() + "/boxes/deleted one"));
  EXPECT_FALSE(fs::exists(home() + "/boxes/deleted two"));
  EXPECT_TRUE(fs::exists(home() + "/boxes/kept"));
  auto gone = recorder->events(17);
  // Exactly one event: the two boxes deleted here are not reported as gone. The event carries the
  // box id in stuff and the box name in file.
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].stuff, 4);
  EXPECT_EQ(gone[0].file, "gone at the provider");
}

class InterruptedPosts : public vt::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    (void)setDataPaths(defaultDataFolder());
    paths = dataPaths();
    for (const std::string& f : {paths.dataFolder, paths.post, paths.uploads}) ASSERT_EQ(mkDir(f, false, 1), 0);
  }
  // Builds a post as a run would leave it: a folder with one chunk and an objectName file whose
  // content names the upload.
  void post(const std::string& name, const std::string& objectName) {
    vt::writeFile(paths.post + name + "/chunk_1", "chunk data");
    vt::writeFile(paths.post + name + "/objectName", objectName);
  }
  DataPaths paths;
};

// The marker's content decides, not the name of the post folder. Blanks around it are trimmed
// before the check, so "valid" passes and its folder takes the trimmed name. Length alone is not
// enough: the fifteen digits are above ten bytes and still refused.
TEST_F(InterruptedPosts, OnlyValidObjectNamesBecomeUploads) {
  const std::string valid = "0123456789abcdef0123456789abcdef01234567";
  post("short", "AB");
  post("ten", "ABCDEFGHIJ");  // ten bytes: not above ten
  post("valid", "  " + valid + "  ");
  post("escape", "../../outside-the-uploads");
  post("digits", "123456789012345");
  post("slash", "abcdefghijkl/mnop");
  // A folder without an objectName file and a plain file cannot become uploads either, and both
  // have to be gone afterwards.
  vt::writeFile(paths.post + "noMarker/chunk_1", "x");
  vt::writeFile(paths.post + "plainFile", "not a folder");

  EXPECT_EQ(resumeInterruptedPosts(paths), 0);

  EXPECT_TRUE(fs::is_empty(paths.post)) << "every entry was moved or deleted";
  std::vector<std::string> uploads;
  for (const auto& e : fs::directory_iterator(paths.uploads)) uploads.push_back(e.path().filename().string());
  EXPECT_EQ(uploads, std::vector<std::string>{valid});
  EXPECT_EQ(vt::readFile(paths.uploads + valid + "/chunk_1"), "chunk data");
  // These are places where the refused names could have led if they had been joined to a path
  // unchecked: "../" climbs out of the uploads folder, and a slash would create a folder below it.
  EXPECT_FALSE(fs::exists(paths.dataFolder + "../outside-the-uploads"));
  EXPECT_FALSE(fs::exists(paths.dataFolder + "outside-the-uploads"));
  EXPECT_FALSE(fs::exists(paths.uploads + "abcdefghijkl"));
}

TEST_F(InterruptedPosts, AMissingPostFolderIsOnlyLogged) {
  ASSERT_EQ(whackFile(paths.post), 1);
  // A missing post folder still gives 0, so it does not count as a failure of the start.
  EXPECT_EQ(resumeInterruptedPosts(paths), 0);
  EXPECT_TRUE(fs::is_empty(paths.uploads));
}

// A run killed while it rewrote the settings, an identity or the database
// leaves its temporary file beside the real one; the next start removes it
// and nothing else.
TEST_F(InterruptedPosts, TemporaryFilesOfAKilledRunGoAtStart) {
  // A stale name needs something before ".tmp-" or ".new-" and exactly six letters or digits after
  // it. "notes.tmp-12345" has only five, and ".tmp-abcdef" has nothing in front. The endings
  // "-journal" and "-wal" are accepted after ".new-" but, as the last case shows for "-wal", not
  // after ".tmp-".
  struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {"vantoro.ini.tmp-a1B2c3", true},     {"vantoro.db.new-Zz09xy", true},
      {"vantoro.db.new-Zz09xy-journal", true}, {"vantoro.db.new-Zz09xy-wal", true},
      {"vantoro.ini", false},               {"vantoro.db", false},
      {"notes.tmp-12345", false},           {"notes.tmp-123456.txt", false},
      {".tmp-abcdef", false},               {"vantoro.ini.tmp-a1B2c3-wal", false},
  };
  for (const Case& c : cases) {
    vt::writeFile(paths.dataFolder + c.name, "x");
    EXPECT_EQ(isStaleTempName(c.name), c.removed) << c.name;
  }
  // A folder or a link with such a name is not a file of ours: left alone, and
  // the link's target with it.
  ASSERT_EQ(mkDir(paths.dataFolder + "folder.tmp-abcdef", false, 0), 0);
  vt::writeFile(paths.post + "target", "t");
  fs::create_symlink(paths.post + "target", paths.dataFolder + "link.tmp-abcdef");
  // The name matches, but the file lies in a different folder from the one being cleaned, so it
  // must stay.
  vt::writeFile(paths.uploads + "below.tmp-abcdef", "x");

  // Four is the number of cases marked true. The folder and the link have matching names but add
  // nothing to the count.
  EXPECT_EQ(removeStaleTempFiles(paths.dataFolder), 4);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(paths.dataFolder + c.name), !c.removed) << c.name;
  }
  EXPECT_TRUE(fs::is_directory(paths.dataFolder + "folder.tmp-abcdef"));
  // is_symlink looks at the link itself, where exists would follow it to the target.
  EXPECT_TRUE(fs::is_symlink(paths.dataFolder + "link.tmp-abcdef"));
  EXPECT_EQ(vt::readFile(paths.post + "target"), "t");
  EXPECT_TRUE(fs::exists(paths.uploads + "below.tmp-abcdef"));
}

}  // namespace
