// Publishing: links, the limit, where the request goes, unpublishing and listing links on the fixture box.
#include "box/publish.h"

#include "box/sub_fixture.h"
#include "core/numbers.h"

namespace {

using vt::SubHome;

// Runs on the boxes and versions of SubHome, with a known size limit and provider ids that can be
// computed from the row id.
class Publish : public SubHome {
 protected:
  void SetUp() override {
    SubHome::SetUp();
    setSetting("publishLimit", "15000000");
    // The two offsets differ, so a link with node id and server id swapped would not match. linkOf
    // relies on exactly these numbers.
    Raw(dbFile()).exec("update files set nodeId = id + 1000, serverId = id + 2000");
  }
  void TearDown() override {
    setSetting("publishLimit", "");
    SubHome::TearDown();
  }
  // Builds the expected link from the row id by the rule of SetUp: row 3 gives node 1003 and
  // server 2003. The name must belong to an existing file row.
  std::string linkOf(const std::string& name) {
    int64_t id = fileId(name);
    return makePublishLink("https://p.test/", "objname", id + 1000, id + 2000, name, 1);
  }
};

TEST_F(Publish, LinkIdIsTheHashOfThePathAndTheNameKeptAsItIs) {
  std::string id = sha1Hex("docs/my file.txt");
  ASSERT_EQ(id.size(), 20u);
  // The link id is the first 20 hex digits of the SHA-1 of the whole path, so files of the same
  // name in different folders get different links.
  EXPECT_EQ(id, HashOfString("docs/my file.txt", "sha-1").substr(0, 20));
  std::string link = makePublishLink("https://p.test/", "boxobj", 5, 7, "docs/my file.txt", 1);
  EXPECT_EQ(link, "https://p.test/pb/boxobj/5/7/" + id + "/my file.txt");
  // With 0 as the last argument the text already has the form id/name and is used as it stands;
  // with 1 it is a path that is hashed and cut to its last part. Both ways must give the same
  // link.
  EXPECT_EQ(makePublishLink("https://p.test/", "boxobj", 5, 7, id + "/my file.txt", 0), link);
  EXPECT_EQ(makePublishLink("https://p.test/", "boxobj", 5, 7, "top.txt", 1),
            "https://p.test/pb/boxobj/5/7/" + sha1Hex("top.txt") + "/top.txt");
  // Shown or opened, the name is percent-encoded; the link id stays.
  EXPECT_EQ(publishLinkForDisplay(link), "https://p.test/pb/boxobj/5/7/" + id + "/my%20file.txt");
  // A percent sign in the name is encoded as %25 even where it looks like an escape, and a
  // character outside ASCII is encoded byte by byte.
  EXPECT_EQ(publishLinkForDisplay("https://p.test/pb/o/1/2/" + id + "/a%b#c\xC3\xA4.txt"),
            "https://p.test/pb/o/1/2/" + id + "/a%25b%23c%C3%A4.txt");
}

TEST_F(Publish, TheLimitIsInclusiveAndAnEmptyLimitRefusesEverything) {
  const std::string content = "content of a/bc.txt";
  struct Case {
    std::string limit;
    // The content is 19 bytes long: a limit of 19 lets it through and 18 refuses it. An empty
    // limit or one that is not a number counts as 0, which this file exceeds.
    bool published;
  } cases[] = {{std::to_string(content.size()), true},
               {std::to_string(content.size() - 1), false},
               {"", false},
               {"abc", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    setSetting("publishLimit", c.limit);
    // Clears the messages of the previous case, so that the count below belongs to this case
    // alone.
    recorder().clear();
    std::string links = publishFile(box(), "Team", "a/bc.txt", "");
    if (c.published) {
      EXPECT_EQ(links, linkOf("a/bc.txt") + "\n");
      EXPECT_TRUE(recorder().messages().empty());
    } else {
      EXPECT_EQ(links, "");
      auto m = recorder().messages();
      ASSERT_EQ(m.size(), 1u);
      int64_t limit = c.limit.empty() || c.limit == "abc" ? 0 : std::stoll(c.limit);
      EXPECT_EQ(m[0].text, "The file \"" + boxRoot() + "Team/a/bc.txt\" will not be uploaded, because it exceeds the "
                           "maximum limit of " + FormatSize1024(limit) + ".");
    }
  }
}

TEST_F(Publish, OneByteOverTheDefaultLimit) {
  // Only the version row changes, not the file on disk, so the size checked against the limit
  // comes from the database.
  Raw(dbFile()).exec("update versions set size = 15000001 where objectName = '" + obj("s2") + "'");
  EXPECT_EQ(publishFile(box(), "Team", "a/bc.txt", ""), "");
  auto m = recorder().messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NE(m[0].text.find(FormatSize1024(15000000)), std::string::npos);
}

TEST_F(Publish, TheCachedCurrentVersionGetsTheRequestOtherwiseTheFile) {
  EXPECT_EQ(publishFile(box(), "Team", "a/bc.txt", ""), linkOf("a/bc.txt") + "\n");
  // The file on disk still matches its cached current version, so the request bit joins the cache
  // bit there and the file's own state stays 0.
  EXPECT_EQ(versionState(obj("s2")), VERSION_CACHED | VERSION_PUBLISH_REQUEST);
  EXPECT_EQ(fileState("a/bc.txt"), 0);

  // Once the content differs from the current version, that version would publish the wrong bytes.
  // The request moves to the file, and the version keeps just its cache bit.
  placeLocal("a/b/d/e.txt", "changed here");
  EXPECT_EQ(publishFile(box(), "Team", "a/b/d/e.txt", ""), linkOf("a/b/d/e.txt") + "\n");
  EXPECT_EQ(fileState("a/b/d/e.txt"), FILE_PUBLISH_REQUEST);
  EXPECT_EQ(versionState(obj("s1")), VERSION_CACHED);
  EXPECT_EQ(modifiedPaths(), (std::vector<std::string>{"a/bc.txt", "a/b/d/e.txt"}));
}

TEST_F(Publish, AVersionNotYetOnTheProviderAlwaysGoesToTheFile) {
  // A server id of 0 marks a version the provider does not have yet. Even with its cache file
  // present, it cannot take the request.
  Raw(dbFile()).exec("update versions set serverId = 0 where objectName = '" + obj("s2") + "'");
  EXPECT_EQ(publishFile(box(), "Team", "a/bc.txt", ""), linkOf("a/bc.txt") + "\n");
  EXPECT_EQ(fileState("a/bc.txt"), FILE_PUBLISH_REQUEST);
}

TEST_F(Publish, AFolderGoesOnPastAFileThatNeedsAnUploadFirst) {
  // The edited file is one of three in the folder. It gets its request on the file row, and the
  // other two on their versions.
  placeLocal("a/b/c.txt", "edited, not posted yet");
  std::string links = publishFile(box(), "Team", "a", "");
  std::set<std::string> got;
  // Collected in a set because the order of the links within a folder is not part of what is
  // tested.
  for (size_t s = 0, e; (e = links.find('\n', s)) != std::string::npos; s = e + 1) got.insert(links.substr(s, e - s));
  EXPECT_EQ(got, (std::set<std::string>{linkOf("a/b/c.txt"), linkOf("a/b/d/e.txt"), linkOf("a/bc.txt")}));
  EXPECT_EQ(filesWith(FILE_PUBLISH_REQUEST), std::set<std::string>{"a/b/c.txt"});
  EXPECT_EQ(versionState(obj("s1")) & VERSION_PUBLISH_REQUEST, VERSION_PUBLISH_REQUEST);
  EXPECT_EQ(versionState(obj("s2")) & VERSION_PUBLISH_REQUEST, VERSION_PUBLISH_REQUEST);
  // The current version of the edited file must stay without a request, since it no longer matches
  // what is on disk.
  EXPECT_EQ(versionState(obj("c3")) & VERSION_PUBLISH_REQUEST, 0);
}

TEST_F(Publish, AChosenVersionIsComparedThroughTheCurrentOne) {
  // The older version c1 is named explicitly, so it gets the request and the current version c3
  // does not.
  EXPECT_EQ(publishFile(box(), "Team", "a/b/c.txt", obj("c1")), linkOf("a/b/c.txt") + "\n");
  EXPECT_EQ(versionState(obj("c1")) & VERSION_PUBLISH_REQUEST, VERSION_PUBLISH_REQUEST);
  EXPECT_EQ(versionState(obj("c3")) & VERSION_PUBLISH_REQUEST, 0);
}

TEST_F(Publish, AMissingCacheFileResetsTheCacheBitAndTheFileGetsTheRequest) {
  // The row still says cached while the file is gone. Publishing notices this, clears the bit,
  // logs it once and falls back to the file, and the caller still gets its link.
  std::filesystem::remove(cacheFile(obj("s2")));
  EXPECT_EQ(publishFile(box(), "Team", "a/bc.txt", ""), linkOf("a/bc.txt") + "\n");
  EXPECT_EQ(versionState(obj("s2")), 0);
  EXPECT_EQ(fileState("a/bc.txt"), FILE_PUBLISH_REQUEST);
  EXPECT_EQ(logLines(" lacks the cache file ").size(), 1u);
}

// A request that was not handed on is simply withdrawn. Once a version is handed over or
// published, its bits are cleared and the file gets the unpublish request, which also replaces a
// publish request still waiting there.
TEST_F(Publish, UnpublishOnTheThreeStateCombinations) {
  struct Case {
    int64_t fileState, versionState;
    int64_t fileAfter, versionAfter;
  } cases[] = {
      {FILE_PUBLISH_REQUEST, 0, 0, 0},
      {0, VERSION_PUBLISH_REQUEST, 0, 0},
      {0, VERSION_PUBLISH_REQUEST | VERSION_PUBLISH_HANDED, FILE_UNPUBLISH_REQUEST, 0},
      {0, VERSION_PUBLISHED, FILE_UNPUBLISH_REQUEST, 0},
      {FILE_PUBLISH_REQUEST, VERSION_PUBLISHED, FILE_UNPUBLISH_REQUEST, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.fileState) + "/" + std::to_string(c.versionState));
    Raw(dbFile()).exec("update files set state = " + std::to_string(c.fileState) + " where name = 'a/bc.txt'");
    // The cache bit is added in each case to show that unpublishing clears the publish bits and
    // nothing else.
    Raw(dbFile()).exec("update versions set state = " + std::to_string(c.versionState | VERSION_CACHED) +
                       " where objectName = '" + obj("s2") + "'");
    recorder().clear();
    // Called on the folder, yet only a/bc.txt may be reported as changed, because nothing else in
    // it was published.
    EXPECT_EQ(unpublishFile(box(), "Team", "a"), 0);
    EXPECT_EQ(fileState("a/bc.txt"), c.fileAfter);
    EXPECT_EQ(versionState(obj("s2")), c.versionAfter | VERSION_CACHED);
    EXPECT_EQ(modifiedPaths(), std::vector<std::string>{"a/bc.txt"});
  }
}

TEST_F(Publish, UnpublishSetsTheRequestOncePerPublishedVersionRow) {
  Raw(dbFile()).exec("update versions set state = 1024 where objectName in ('" + obj("c1") + "', '" + obj("c3") +
                     "')");
  EXPECT_EQ(unpublishFile(box(), "Team", "a/b/c.txt"), 0);
  EXPECT_EQ(fileState("a/b/c.txt"), FILE_UNPUBLISH_REQUEST);
  EXPECT_EQ(versionState(obj("c1")), 0);
  EXPECT_EQ(versionState(obj("c3")), 0);
  // One report for each of the two version rows, although both belong to the same file.
  EXPECT_EQ(modifiedPaths().size(), 2u);
}

TEST_F(Publish, LinksComeFromPublishEventsOnly) {
  EXPECT_EQ(publishFile(box(), "Team", "a/bc.txt", ""), linkOf("a/bc.txt") + "\n");
  EXPECT_EQ(getPublishLinks(box(), "Team", "a"), "");  // requested, not published yet

  std::string linkId = sha1Hex("a/bc.txt") + "/bc.txt";
  // The same event is stored twice, and the link must still be listed once.
  for (int i = 0; i < 2; ++i)
    Raw(dbFile()).exec("insert into events (microTime, boxId, type, userId, subjectId, detail1) values (1, " +
                       std::to_string(box()) + ", 128, 1, " + std::to_string(versionId(obj("s2"))) + ", '" + linkId +
                       "')");
  EXPECT_EQ(getPublishLinks(box(), "Team", "a"), linkOf("a/bc.txt") + "\n");
  EXPECT_EQ(getPublishLinks(box(), "Team", "a/bc.txt"), linkOf("a/bc.txt") + "\n");
  // The path is compared with case, unlike the subject filter of the history.
  EXPECT_EQ(getPublishLinks(box(), "Team", "A"), "");
  // "a/b" is a prefix of "a/bc.txt" as text but not its folder, so the match has to end at a slash
  // or at the full name.
  EXPECT_EQ(getPublishLinks(box(), "Team", "a/b"), "");
}

// No box has this id. The functions that return links give an empty string, and unpublishing
// passes on the database's result.
TEST_F(Publish, ABoxThatCannotBeLoadedGivesNothing) {
  EXPECT_EQ(publishFile(4242, "Nope", "a", ""), "");
  EXPECT_EQ(getPublishLinks(4242, "Nope", "a"), "");
  EXPECT_EQ(unpublishFile(4242, "Nope", "a"), DB_NO_ROW);
}

TEST_F(Publish, ARowNamedOutOfTheBoxIsRefused) {
  int64_t evil = addFile("../../evil.txt", obj("ev"));
  addVersion(evil, obj("ev"), "outside", 100, VERSION_CACHED | VERSION_PUBLISHED);
  // The file really exists outside the box, so the refusal below cannot be explained by a missing
  // file.
  vt::writeFile(home() + "/evil.txt", "outside");
  EXPECT_EQ(publishFile(box(), "Team", "../../evil.txt", ""), "");
  EXPECT_EQ(unpublishFile(box(), "Team", "../../evil.txt"), 77);
  EXPECT_EQ(getPublishLinks(box(), "Team", "../../evil.txt"), "");
  // An empty path means the whole box. There the bad row is skipped without stopping the rest,
  // while naming it directly for unpublishing gives error 77.
  std::string all = publishFile(box(), "Team", "", "");
  EXPECT_EQ(all.find("evil"), std::string::npos);
  EXPECT_EQ(fileState("../../evil.txt"), 0);
  EXPECT_EQ(unpublishFile(box(), "Team", ""), 0);
  // The published bit is still set, so unpublishing the whole box did not touch this row either.
  EXPECT_EQ(versionState(obj("ev")), VERSION_CACHED | VERSION_PUBLISHED);
}

}  // namespace
