// Recovering and restoring versions: the marks on the version row, and moving, opening and saving cached objects.
#include "box/restore.h"

#include "box/sub_fixture.h"
#include "core/datapaths.h"
#include "core/saveto.h"
#include "core/threadblock.h"
#include "crypto/hash.h"

namespace {

using vt::SubHome;

// Exercises the two halves of getting an old version back: recoverVersion puts request bits on a
// version row, and restoreVersion acts on a cached object according to the state it is given. That
// state selects moving the object into the box, handing it to the save handler, or copying it out
// and opening the copy. The save handler is process-wide and captures this fixture, so TearDown
// removes it before the base fixture goes. Handler calls collect in saved_, while the other
// results are read from disk, log and recorded events.
class Restore : public SubHome {
 protected:
  void SetUp() override {
    SubHome::SetUp();
    setSaveToHandler([this](const std::string& source, const std::string& name) {
      saved_.push_back({source, name});
      return int64_t{0};
    });
  }
  void TearDown() override {
    setSaveToHandler(nullptr);
    SubHome::TearDown();
  }
  // A deleted file with one cached version; returns the version id.
  int64_t trashed(const std::string& name, const std::string& tag) {
    int64_t id = addFile(name, obj(tag), FILE_PERM_DELETED);
    return addVersion(id, obj(tag), "old content of " + name, 100, VERSION_CACHED);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(Restore, RecoverMarksTheNewestVersionAndOnlyAddsBits) {
  // Version id 0 lets the call pick the version itself: c3, stamped 300 against 100 and 200.
  EXPECT_EQ(recoverVersion(fileId("a/b/c.txt"), 0, 0), 1);
  EXPECT_EQ(versionState(obj("c3")), VERSION_CACHED | 0x1020);
  // The second request is merged into the first: 0x1020 becomes 0x3020, and the cache bit survives
  // both calls.
  EXPECT_EQ(recoverVersion(fileId("a/b/c.txt"), versionId(obj("c3")), VERSION_SAVE_AS), 1);
  EXPECT_EQ(versionState(obj("c3")), VERSION_CACHED | 0x3020);
  EXPECT_EQ(versionState(obj("c1")), VERSION_CACHED | VERSION_MADE_HERE);
}

TEST_F(Restore, RecoverRefusesWhatItCannotMark) {
  // A file row without version rows leaves nothing to pick, which is logged; file id 0 is refused
  // as well.
  int64_t empty = addFile("a/empty.txt", "");
  EXPECT_EQ(recoverVersion(empty, 0, 0), 0);
  EXPECT_EQ(logLines("no version id for fileId:" + std::to_string(empty)).size(), 1u);
  EXPECT_EQ(recoverVersion(0, 0, 0), 0);
}

TEST_F(Restore, ALiveNamesakeBlocksOnlyARestoreIntoTheBox) {
  int64_t v = trashed("a/bc.txt", "t1");  // a live a/bc.txt exists too
  // fileId() looks up by name and would find two rows here, so the id is taken from the version
  // row.
  int64_t file = std::stoll(one("select fileId from versions where id = " + std::to_string(v)));
  EXPECT_EQ(recoverVersion(file, 0, VERSION_RESTORE), 0);
  EXPECT_EQ(versionState(obj("t1")), VERSION_CACHED);
  auto notes = recorder().events(AEV_NOTIFICATION);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].file, "The file \"Team/a/bc.txt\" already exists and cannot be overwritten.");
  // Opening and saving elsewhere do not write to the box path, so the live file is no obstacle.
  for (int64_t flags : {int64_t{0}, VERSION_SAVE_AS}) EXPECT_EQ(recoverVersion(file, 0, flags), 1);
}

TEST_F(Restore, MissingParametersDoNothing) {
  restoreVersion(0, versionId(obj("c1")), 0);
  restoreVersion(box(), 0, 0);
  EXPECT_EQ(logLines("parameter missing").size(), 2u);
  EXPECT_TRUE(recorder().events().empty());
}

TEST_F(Restore, RestoreIntoTheBoxMakesMissingFoldersAndWinsOverSaveTo) {
  for (int64_t state : {VERSION_RESTORE, VERSION_RESTORE | VERSION_SAVE_AS}) {
    SCOPED_TRACE(state);
    std::string name = "old/dir" + std::to_string(state) + "/r.txt";
    // The remainder keeps the tag to three characters at most; obj() pads to 16 and cannot take a
    // longer tag than that.
    int64_t v = trashed(name, "r" + std::to_string(state % 97));
    std::string cache = cacheFile(obj("r" + std::to_string(state % 97)));
    recorder().clear();
    restoreVersion(box(), v, state);
    EXPECT_EQ(vt::readFile(local(name)), "old content of " + name);
    // The object is moved, not copied, so the cache no longer holds it.
    EXPECT_FALSE(exists(cache));
    auto infos = recorder().events(AEV_EVENT_INFO);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].file, "The file \"Team/" + name + "\" has been restored.");
    EXPECT_TRUE(saved_.empty());
  }
}

TEST_F(Restore, RestoreNeverOverwritesAFileThatStandsAtTheTarget) {
  struct Case {
    std::string name;
    bool recorded;  // a live row of that name exists
  } cases[] = {{"a/bc.txt", true}, {"a/unrecorded.txt", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This file is on disk without a files row, so a check of the database alone would miss it.
    if (!c.recorded) placeLocal(c.name, "not yet seen by the scan");
    std::string before = vt::readFile(local(c.name));
    std::string tag = "w" + std::to_string(n++);
    int64_t v = trashed(c.name, tag);
    recorder().clear();
    restoreVersion(box(), v, VERSION_RESTORE);
    EXPECT_EQ(vt::readFile(local(c.name)), before);
    // The cached object goes although nothing was restored.
    EXPECT_FALSE(exists(cacheFile(obj(tag))));
    EXPECT_EQ(recorder().events(AEV_NOTIFICATION).size(), 1u);
    EXPECT_TRUE(recorder().events(AEV_EVENT_INFO).empty());
  }
}

TEST_F(Restore, AFileWhereAFolderMustGoIsKept) {
  placeLocal("blocker", "a file where a folder must be made");
  int64_t v = trashed("blocker/inner.txt", "bl");
  // Making the folder blocker fails on the plain file of that name; the move then fails, is
  // logged, and the cached object is dropped.
  restoreVersion(box(), v, VERSION_RESTORE);
  EXPECT_EQ(vt::readFile(local("blocker")), "a file where a folder must be made");
  EXPECT_EQ(logLines("Failed to move ").size(), 1u);
  EXPECT_FALSE(exists(cacheFile(obj("bl"))));
}

TEST_F(Restore, OpeningCopiesUnderRestoredAndPassesThePlainPathAsOneArgument) {
  vt::FakePrograms fakes;
  fakes.add("xdg-open");
  int64_t id = addFile("a/my report #1.txt", obj("m2"));
  addVersion(id, obj("m1"), "first", 100, VERSION_CACHED);
  int64_t v2 = addVersion(id, obj("m2"), "second", 200, VERSION_CACHED);
  // The copy is kept apart by box uid and version id, loses the folder a, and gets _2 before its
  // extension; v2 is the second version of its file.
  std::string expected = dataDir() + "/tmp/restored/uidteam/" + std::to_string(v2) + "/my report #1_2.txt";
  for (int round = 0; round < 2; ++round) {
    // The second round changes the cached bytes, so a copy left from the first round must be
    // replaced and not reused.
    vt::writeFile(cacheFile(obj("m2")), round == 0 ? "second" : "second, fetched again");
    restoreVersion(box(), v2, 0);
    // The program starts on its own time, so the test waits; the assertion also guards the index
    // into the calls below.
    ASSERT_TRUE(vt::waitUntil([&] { return fakes.calls("xdg-open").size() == size_t(round + 1); }));
    EXPECT_EQ(fakes.calls("xdg-open")[round], std::vector<std::string>{expected});
    EXPECT_EQ(vt::readFile(expected), round == 0 ? "second" : "second, fetched again");
  }
  EXPECT_TRUE(exists(cacheFile(obj("m2"))));
}

TEST_F(Restore, SaveToRunsOnMainAndIsHandedOverFromOtherThreads) {
  int64_t v = versionId(obj("c1"));
  // On the main thread the handler runs within the call and no event is sent.
  restoreVersion(box(), v, VERSION_SAVE_AS);
  ASSERT_EQ(saved_.size(), 1u);
  EXPECT_EQ(saved_[0], std::make_pair(cacheFile(obj("c1")), std::string("a/b/c.txt")));
  EXPECT_TRUE(recorder().events(AEV_SAVE_TO).empty());

  onThread("tDownload", [&] {
    // The thread needs a database connection of its own. A failing assertion in here leaves only
    // the lambda, not the test.
    ASSERT_EQ(openDb(threadBlock().db, ""), 0);
    restoreVersion(box(), v, VERSION_SAVE_AS | VERSION_ACT_WHEN_DOWNLOADED);
    (void)closeDb(threadBlock().db);
  });
  // Still one handler call: the worker thread passed source and target on in an event instead.
  EXPECT_EQ(saved_.size(), 1u);
  auto events = recorder().events(AEV_SAVE_TO);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].saveTo);
  EXPECT_EQ(events[0].saveTo->source, cacheFile(obj("c1")));
  EXPECT_EQ(events[0].saveTo->target, "a/b/c.txt");
  EXPECT_TRUE(exists(cacheFile(obj("c1"))));
}

TEST_F(Restore, AMissingCacheFileEndsTheRestore) {
  std::filesystem::remove(cacheFile(obj("c1")));
  restoreVersion(box(), versionId(obj("c1")), 0);
  EXPECT_EQ(logLines("not a file").size(), 1u);
}

TEST_F(Restore, ARowNamedOutOfTheBoxIsRefused) {
  vt::FakePrograms fakes;
  fakes.add("xdg-open");
  int64_t evil = addFile("../../evil.txt", obj("ev"), FILE_PERM_DELETED);
  int64_t v = addVersion(evil, obj("ev"), "outside", 100, VERSION_CACHED);
  EXPECT_EQ(recoverVersion(evil, 0, VERSION_RESTORE), 0);
  EXPECT_EQ(recoverVersion(evil, 0, 0), 0);
  EXPECT_EQ(versionState(obj("ev")), VERSION_CACHED);
  // The three states stand for moving, opening and saving, and the name is refused for each of
  // them.
  for (int64_t state : {VERSION_RESTORE, int64_t{0}, VERSION_SAVE_AS}) restoreVersion(box(), v, state);
  EXPECT_FALSE(exists(home() + "/evil.txt"));
  EXPECT_TRUE(saved_.empty());
  EXPECT_TRUE(fakes.calls("xdg-open").empty());
  EXPECT_TRUE(recorder().events().empty());
}

}  // namespace
