// Cleaning a file's old versions: download marks, cached objects and the local copy, by file row id.
#include "box/cleanversions.h"

#include "box/sub_fixture.h"
#include "support/raceswap.h"

namespace {

using vt::SubHome;

class CleanVersions : public SubHome {};

TEST_F(CleanVersions, ANewCurrentVersionCleansTheOlderOnesButNotTheKeptOnes) {
  ASSERT_EQ(cleanFileVersions(box(), fileId("a/b/c.txt"), obj("c3"), 0), 1);
  EXPECT_EQ(versionState(obj("c1")), 0);
  EXPECT_FALSE(exists(cacheFile(obj("c1"))));
  EXPECT_EQ(versionState(obj("c2")), VERSION_CACHED | VERSION_KEPT);
  EXPECT_TRUE(exists(cacheFile(obj("c2"))));
  EXPECT_EQ(versionState(obj("c3")), VERSION_CACHED);
  EXPECT_TRUE(exists(cacheFile(obj("c3"))));
  EXPECT_TRUE(exists(local("a/b/c.txt")));
  EXPECT_TRUE(recorder().events().empty());
}

TEST_F(CleanVersions, WithoutObjectNameEveryVersionGoesAndKeepLocalDecidesAboutTheCopy) {
  struct Case {
    uint8_t keepLocal;
    bool copyStays;
    size_t events;
  } cases[] = {{1, true, 0}, {0, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.keepLocal));
    placeLocal("a/b/c.txt", "c three");
    for (const char* o : {"c1", "c2", "c3"}) vt::writeFile(cacheFile(obj(o)), o);
    Raw(dbFile()).exec("update versions set state = 8 | 32 | 4 | 1048576 | 4096 where objectName like 'c%'");
    recorder().clear();
    ASSERT_EQ(cleanFileVersions(box(), fileId("a/b/c.txt"), "", c.keepLocal), 1);
    for (const char* o : {"c1", "c2", "c3"}) {
      EXPECT_EQ(versionState(obj(o)), 4096) << o;  // only bits outside the download state stay
      EXPECT_FALSE(exists(cacheFile(obj(o)))) << o;
    }
    EXPECT_EQ(exists(local("a/b/c.txt")), c.copyStays);
    EXPECT_EQ(recorder().events(AEV_MODIFIED).size(), c.events);
  }
}

TEST_F(CleanVersions, AMissingCopyGivesNoLineAndNoEvent) {
  std::filesystem::remove(local("a/bc.txt"));
  ASSERT_EQ(cleanFileVersions(box(), fileId("a/bc.txt"), "", 0), 1);
  EXPECT_TRUE(logLines("removing: ").empty());
  EXPECT_TRUE(recorder().events().empty());
  EXPECT_FALSE(exists(cacheFile(obj("s2"))));
}

TEST_F(CleanVersions, ALocallyChangedCopyIsKeptAndReported) {
  placeLocal("a/bc.txt", "my unsent edit");
  ASSERT_EQ(cleanFileVersions(box(), fileId("a/bc.txt"), "", 0), 1);
  EXPECT_EQ(vt::readFile(local("a/bc.txt")), "my unsent edit");
  EXPECT_EQ(logLines("keeping locally changed file: ").size(), 1u);
  EXPECT_EQ(modifiedPaths(), std::vector<std::string>{"a/bc.txt"});
}

TEST_F(CleanVersions, ADeletedFileLosesItsObjectsAndTheirCacheBitButKeepsItsOtherMarks) {
  ASSERT_EQ(cleanFileVersions(box(), fileId("a/b/gone.txt"), "", 0), 1);
  EXPECT_FALSE(exists(cacheFile(obj("g1"))));
  EXPECT_EQ(versionState(obj("g1")), VERSION_DOWNLOADING);
}

TEST_F(CleanVersions, AFolderRowAnUnknownIdAndAnotherBoxCleanNothing) {
  int64_t other = addBox("Other", "uidother");
  for (int64_t id : {fileId("a/b"), int64_t{999999}}) {
    EXPECT_EQ(cleanFileVersions(box(), id, "", 0), 1);
  }
  EXPECT_EQ(cleanFileVersions(other, fileId("a/bc.txt"), "", 0), 1);
  EXPECT_TRUE(exists(local("a/bc.txt")));
  EXPECT_TRUE(exists(cacheFile(obj("s2"))));
  EXPECT_EQ(versionState(obj("s2")), VERSION_CACHED);
  EXPECT_TRUE(recorder().events().empty());
}

TEST_F(CleanVersions, ARowNamedOutOfTheBoxNeverReachesOutside) {
  int64_t evil = addFile("../../evil.txt", obj("ev"));
  addVersion(evil, obj("ev"), "outside", 100, VERSION_CACHED);
  std::string outside = home() + "/evil.txt";
  vt::writeFile(outside, "outside");
  EXPECT_EQ(cleanFileVersions(box(), evil, "", 0), 1);
  EXPECT_EQ(vt::readFile(outside), "outside");
  EXPECT_TRUE(recorder().events().empty());
}

// "Local copy off" while someone swaps a folder of the file for a link to a
// folder of theirs that holds a file of the same name, right after the copy
// was compared and before it is unlinked: their file stays, and the copy
// that was compared goes, wherever its folder is by now.
TEST_F(CleanVersions, AFolderSwappedBeforeTheUnlinkNeverRemovesAFileOutside) {
  const std::string outside = home() + "/outside";
  const struct {
    const char* swapped;  // the folder of the box that is swapped
    const char* rest;     // the file's path below it
  } cases[] = {{"a", "/b/c.txt"}, {"a/b", "/c.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.swapped);
    std::filesystem::create_directories(outside + "/b");
    vt::writeFile(outside + c.rest, "theirs");
    placeLocal("a/b/c.txt", "c three");
    {
      RaceSwap swap("clean.unlink", local(c.swapped), outside);
      ASSERT_EQ(cleanFileVersions(box(), fileId("a/b/c.txt"), "", 0), 1);
      EXPECT_TRUE(swap.swapped());
      EXPECT_FALSE(exists(swap.real() + c.rest)) << "the copy that was compared goes";
    }
    EXPECT_EQ(vt::readFile(outside + c.rest), "theirs");
    EXPECT_FALSE(exists(local("a/b/c.txt")));
    std::filesystem::remove_all(outside);
  }
}

}  // namespace
