// Download subscription on a fixture box: which rows, local copies, cached objects and events each call leaves.
#include "box/subscribe.h"

#include "box/sub_fixture.h"

namespace {

using vt::SubHome;

// Drives setSubscribe in both directions and checks four kinds of trace: state bits on file and
// version rows, local copies, cached objects, and the events and pull requests sent. With an empty
// object name the call works on files at or below a path; with an object name it works on the kept
// mark of that one version. Switching on marks rows and queues a pull, while switching off also
// deletes cached objects and those local copies whose content matches a posted version. The tests
// count on the fixture's exact contents and on its clearing of recorded events.
class Subscribe : public SubHome {};

// The six files the fixture places on disk; a/b/gone.txt is absent because its row is deleted.
const std::set<std::string> kAllLive = {"a/b/c.txt", "a/b/d/e.txt", "a/bc.txt", "A/B/x.txt", "p_q/1.txt",
                                        "pxq/2.txt"};

TEST_F(Subscribe, SelectsExactlyTheFilesAtOrBelowThePath) {
  struct Case {
    uint8_t isFile;
    std::string part;
    std::set<std::string> subscribed;
  } cases[] = {
      {0, "", kAllLive},
      {0, "a/b", {"a/b/c.txt", "a/b/d/e.txt"}},
      {0, "a", {"a/b/c.txt", "a/b/d/e.txt", "a/bc.txt"}},
      {0, "A", {"A/B/x.txt"}},  // case-sensitive: "A" never selects "a/"
      {0, "A/b", {}},
      {0, "p_q", {"p_q/1.txt"}},  // "_" is literal
      {1, "a/b/c.txt", {"a/b/c.txt"}},
      {1, "a/b/gone.txt", {}},  // deleted rows are never changed
      {0, "a/b/d", {"a/b/d/e.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    // Clears the bits of the case before; the events and the pull queue are emptied for the same
    // reason.
    Raw(dbFile()).exec("update files set state = 0");
    recorder().clear();
    (void)pullRequests();
    // The call returns 1, sends its event and asks for a pull even when it selects nothing, as for
    // A/b.
    EXPECT_EQ(setSubscribe(c.isFile, box(), "Team", c.part, 1, "", 0), 1);
    EXPECT_EQ(filesWith(FILE_SUBSCRIBED), c.subscribed);
    EXPECT_EQ(modifiedPaths(), std::vector<std::string>{c.part});
    EXPECT_EQ(pullRequests(), std::vector<std::string>{"uidteam"});
  }
}

TEST_F(Subscribe, ExtraBitsTravelWithTheSubscriptionBit) {
  ASSERT_EQ(setSubscribe(1, box(), "Team", "a/bc.txt", 1, "", 0x1000), 1);
  // 0x10 is the subscription bit and 0x1000 the extra one; switching off with the same extra bits
  // clears both.
  EXPECT_EQ(fileState("a/bc.txt"), 0x1010);
  ASSERT_EQ(setSubscribe(1, box(), "Team", "a/bc.txt", 0, "", 0x1000), 1);
  EXPECT_EQ(fileState("a/bc.txt"), 0);
}

TEST_F(Subscribe, UnsubscribingAFolderRemovesCopiesAndObjectsBelowItOnly) {
  // The deleted a/b/gone.txt gets the bit too, and keeps it below because unsubscribing leaves
  // deleted file rows alone.
  Raw(dbFile()).exec("update files set state = 16 where perms & 16384 = 0");
  ASSERT_EQ(setSubscribe(0, box(), "Team", "a/b", 0, "", 0), 1);

  EXPECT_EQ(filesWith(FILE_SUBSCRIBED),
            (std::set<std::string>{"a/bc.txt", "A/B/x.txt", "p_q/1.txt", "pxq/2.txt", "a/b/gone.txt"}));
  EXPECT_FALSE(exists(local("a/b/c.txt")));
  EXPECT_FALSE(exists(local("a/b/d/e.txt")));
  EXPECT_TRUE(exists(local("a/b/d")));  // folders stay
  EXPECT_TRUE(exists(local("a/bc.txt")));
  // Cached objects go for old, kept and current versions alike, and also for the deleted file.
  for (const char* o : {"c1", "c2", "c3", "g1"}) EXPECT_FALSE(exists(cacheFile(obj(o)))) << o;
  // The fixture numbers its simple files in order, so a/b/d/e.txt has s1 and a/bc.txt has s2.
  EXPECT_TRUE(exists(cacheFile(obj("s2"))));  // a/bc.txt's object
  // Download state and kept mark gone on live files; the deleted file keeps its
  // marks but not the cache bit of the object that went.
  for (const char* o : {"c1", "c2", "c3"}) EXPECT_EQ(versionState(obj(o)), 0) << o;
  EXPECT_EQ(versionState(obj("g1")), VERSION_DOWNLOADING);
  EXPECT_EQ(versionState(obj("s2")), VERSION_CACHED);
  // One event for the call, one per deleted copy.
  auto paths = modifiedPaths();
  // The first event belongs to the call itself; the deletions may come in any order, so only the
  // rest is sorted.
  std::sort(paths.begin() + 1, paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"a/b", "a/b/c.txt", "a/b/d/e.txt"}));
  EXPECT_TRUE(pullRequests().empty());
}

TEST_F(Subscribe, ALocallyChangedFileSurvivesLocalCopyOff) {
  placeLocal("a/b/c.txt", "edited here, not sent yet");
  // An equal size is not enough to call a copy unchanged: the checksum must match as well.
  placeLocal("a/b/d/e.txt", "CONTENT OF A/B/D/E.TXT");  // same size, other bytes
  ASSERT_EQ(setSubscribe(0, box(), "Team", "a/b", 0, "", 0), 1);
  EXPECT_EQ(vt::readFile(local("a/b/c.txt")), "edited here, not sent yet");
  EXPECT_EQ(vt::readFile(local("a/b/d/e.txt")), "CONTENT OF A/B/D/E.TXT");
  EXPECT_EQ(logLines("keeping locally changed file: ").size(), 2u);
  EXPECT_TRUE(logLines("removing: ").empty());
  // Keeping the local copy does not keep the cached object, which can go because the edited file
  // is not stored in it.
  EXPECT_FALSE(exists(cacheFile(obj("c3"))));
}

TEST_F(Subscribe, AnOlderPostedVersionCountsAsUnchanged) {
  // The copy now equals c1, not the current c3. As c1 has a serverId, the content is known to the
  // provider and the copy may go.
  placeLocal("a/b/c.txt", "c one");
  ASSERT_EQ(setSubscribe(1, box(), "Team", "a/b/c.txt", 0, "", 0), 1);
  EXPECT_FALSE(exists(local("a/b/c.txt")));
}

TEST_F(Subscribe, ChecksumsAreComparedWithoutRegardToCase) {
  // The fixture stores upper-case hex; lowering it in the row makes the two spellings differ while
  // the digest stays the same.
  Raw(dbFile()).exec("update versions set chkSum = lower(chkSum) where objectName = '" + obj("c3") + "'");
  ASSERT_EQ(setSubscribe(1, box(), "Team", "a/b/c.txt", 0, "", 0), 1);
  EXPECT_FALSE(exists(local("a/b/c.txt")));
}

TEST_F(Subscribe, AVersionThatNeverReachedTheProviderDoesNotVouchForTheCopy) {
  // The copy matches c3 alone, and without a serverId that version does not prove that the
  // provider holds the content.
  Raw(dbFile()).exec("update versions set serverId = 0 where objectName = '" + obj("c3") + "'");
  ASSERT_EQ(setSubscribe(1, box(), "Team", "a/b/c.txt", 0, "", 0), 1);
  EXPECT_TRUE(exists(local("a/b/c.txt")));
}

TEST_F(Subscribe, AMissingLocalCopyGivesNoLineAndNoEventButLosesItsObjects) {
  std::filesystem::remove(local("a/bc.txt"));
  ASSERT_EQ(setSubscribe(1, box(), "Team", "a/bc.txt", 0, "", 0), 1);
  EXPECT_TRUE(logLines("removing: ").empty());
  // The single event is the one for the call; a deleted copy would have added a second with the
  // same path.
  EXPECT_EQ(modifiedPaths(), std::vector<std::string>{"a/bc.txt"});
  EXPECT_FALSE(exists(cacheFile(obj("s2"))));
}

TEST_F(Subscribe, AVersionGetsTheKeptMarkWithItsExtraBits) {
  // The object name turns the request to one version: the kept mark 0x20 and the extra bits 0x3000
  // give 0x3020 on c1, and c2 stays as it was.
  ASSERT_EQ(setSubscribe(1, box(), "Team", "a/b/c.txt", 1, obj("c1"), 0x3000), 1);
  EXPECT_EQ(versionState(obj("c1")), VERSION_CACHED | VERSION_MADE_HERE | 0x3020);
  EXPECT_EQ(versionState(obj("c2")), VERSION_CACHED | VERSION_KEPT);
  EXPECT_EQ(pullRequests(), std::vector<std::string>{"uidteam"});

  // Unsubscribing without extra bits clears the kept mark alone, then cleans
  // every version but the current and the kept ones.
  ASSERT_EQ(setSubscribe(1, box(), "Team", "a/b/c.txt", 0, obj("c1"), 0), 1);
  // Clearing the mark makes c1 eligible for cleaning, which removes its object and the cached and
  // made-here bits. The extra bits stay because the call did not name them.
  EXPECT_EQ(versionState(obj("c1")), 0x3000);
  EXPECT_FALSE(exists(cacheFile(obj("c1"))));
  // c2 is spared by its kept mark and c3 by being the current version.
  EXPECT_EQ(versionState(obj("c2")), VERSION_CACHED | VERSION_KEPT);
  EXPECT_TRUE(exists(cacheFile(obj("c2"))));
  EXPECT_EQ(versionState(obj("c3")), VERSION_CACHED);
  EXPECT_TRUE(exists(cacheFile(obj("c3"))));
  EXPECT_TRUE(exists(local("a/b/c.txt")));
}

TEST_F(Subscribe, UnsubscribingAVersionOfAFileWithoutCurrentObjectFails) {
  Raw(dbFile()).exec("update files set objectName = '' where name = 'a/b/c.txt'");
  // 32 is the kept mark, set here so that the call has something to clear.
  Raw(dbFile()).exec("update versions set state = state | 32 where objectName = '" + obj("c1") + "'");
  EXPECT_EQ(setSubscribe(1, box(), "Team", "a/b/c.txt", 0, obj("c1"), 0), 0);
  EXPECT_EQ(versionState(obj("c1")), VERSION_CACHED | VERSION_MADE_HERE);  // the mark went already
  // Without a current object name the cleaning cannot tell which version to spare, so it deletes
  // nothing.
  EXPECT_TRUE(exists(cacheFile(obj("c1"))));
  EXPECT_EQ(logLines("there was an error getting the current objectName").size(), 1u);
}

TEST_F(Subscribe, BoxIdZeroChangesNothing) {
  EXPECT_EQ(setSubscribe(0, 0, "Team", "", 1, "", 0), 0);
  EXPECT_EQ(setSubscribe(0, 0, "Team", "", 0, "", 0), 0);
  EXPECT_TRUE(filesWith(FILE_SUBSCRIBED).empty());
  EXPECT_TRUE(exists(local("a/b/c.txt")));
  EXPECT_TRUE(recorder().events().empty());
}

TEST_F(Subscribe, AFailingDeletionStillReportsTheFile) {
  // Deleting a file needs write permission on its folder, so taking that away makes the removal
  // fail.
  std::filesystem::permissions(boxFolder() + "a/b/d", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  EXPECT_EQ(setSubscribe(1, box(), "Team", "a/b/d/e.txt", 0, "", 0), 1);
  std::filesystem::permissions(boxFolder() + "a/b/d", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  // Root passes over folder permissions and can delete the file, so these two checks apply to
  // other users only.
  if (geteuid() != 0) {
    EXPECT_TRUE(exists(local("a/b/d/e.txt")));
    EXPECT_EQ(logLines("failed to remove: ").size(), 1u);
  }
  // One event is for the call and one for the file, whether or not the removal worked.
  EXPECT_EQ(modifiedPaths(), (std::vector<std::string>{"a/b/d/e.txt", "a/b/d/e.txt"}));
}

// A row whose name leads out of the box folder is refused by every path of
// the subscription, and nothing outside the box folder is touched.
TEST_F(Subscribe, ARowNamedOutOfTheBoxIsRefused) {
  // The row is live and already subscribed, so both directions of the call would have something to
  // do.
  int64_t evil = addFile("../../evil.txt", obj("ev"), 0, FILE_SUBSCRIBED);
  addVersion(evil, obj("ev"), "outside", 100, VERSION_CACHED);
  std::string outside = home() + "/evil.txt";  // where boxRoot + "Team/../../evil.txt" would lead
  vt::writeFile(outside, "outside");

  EXPECT_EQ(setSubscribe(1, box(), "Team", "../../evil.txt", 0, "", 0), 0);
  EXPECT_EQ(setSubscribe(1, box(), "Team", "../../evil.txt", 1, "", 0), 0);
  EXPECT_EQ(setSubscribe(1, box(), "Team", "../../evil.txt", 0, obj("ev"), 0), 0);
  EXPECT_EQ(cleanSubscribeVersions(box(), "../../evil.txt", ""), 0);
  EXPECT_EQ(fileState("../../evil.txt"), FILE_SUBSCRIBED);
  EXPECT_TRUE(exists(outside));

  // Unsubscribing the whole box walks the row too: its copy outside stays.
  EXPECT_EQ(setSubscribe(0, box(), "Team", "", 0, "", 0), 1);
  EXPECT_EQ(vt::readFile(outside), "outside");
  // The refused row does not stop the walk: the other files of the box are still cleaned.
  EXPECT_FALSE(exists(local("a/bc.txt")));
}

}  // namespace
