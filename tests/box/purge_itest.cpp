// Purging past versions and deleting trashed files from the provider: the marks, the folder stamps, the event row.
#include "box/purge.h"

#include "box/sub_fixture.h"
#include "core/dates.h"
#include "core/errors.h"

namespace {

using vt::SubHome;

// Runs zapPast and serverDelete on the fixture box and reads the outcome back from the files and
// events tables, the recorded events and a counter in appState. SetUp builds on the base fixture:
// it gives a/bc.txt a second version and puts a digest and a state bit on the folder rows. A call
// that stamps a folder takes both away again, and stampedFolders looks for that. Cases within one
// test share the database, so the loops reset the rows before the next call.
class Purge : public SubHome {
 protected:
  void SetUp() override {
    SubHome::SetUp();
    addVersion(fileId("a/bc.txt"), obj("b0"), "older bc", 50, 0);
    Raw(dbFile()).exec("update files set state = 16777216, objectName = 'digest' where perms & 16384 != 0");
  }
  // A folder counts as stamped when its digest is empty, bit 16777216 is off and lastActivity
  // equals UTCToLocal(0) as computed here, so that value must not move between the call and this
  // query.
  std::set<std::string> stampedFolders() {
    std::set<std::string> out;
    for (const auto& r : rows("select name from files where perms & 16384 != 0 and objectName = '' and lastActivity "
                              "= " + std::to_string(UTCToLocal(0)) + " and state & 16777216 = 0"))
      out.insert(r);
    return out;
  }
  vt::FakeClock clock_;
};

TEST_F(Purge, MarksSubscribedFilesWithSeveralVersionsAtOrBelowThePath) {
  struct Case {
    std::string part;
    std::set<std::string> subscribed, marked;
  } cases[] = {
      {"", {"a/b/c.txt", "a/bc.txt", "a/b/d/e.txt"}, {"a/b/c.txt", "a/bc.txt"}},
      {"a/b", {"a/b/c.txt", "a/bc.txt"}, {"a/b/c.txt"}},  // not the sibling a/bc.txt
      {"a", {"a/bc.txt"}, {"a/bc.txt"}},
      {"a", {"a/b/d/e.txt"}, {}},  // one version only
      {"a", {}, {}},               // many versions but not subscribed
      {"A", {"a/b/c.txt"}, {}},    // case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    // This also clears the purge request of the case before, which would otherwise show up in
    // filesWith.
    Raw(dbFile()).exec("update files set state = 0 where perms & 16384 = 0");
    for (const auto& s : c.subscribed)
      Raw(dbFile()).exec("update files set state = 16 where name = '" + s + "'");
    // The result is 1 even when no file qualifies, as with a/b/d/e.txt and its single version.
    EXPECT_EQ(zapPast(box(), "Team", c.part), 1);
    EXPECT_EQ(filesWith(FILE_ZAP_REQUEST), c.marked);
  }
}

// Stamping starts at the folder that holds the entry and goes down: a/b/c.txt gives a/b and a/b/d
// but not a, while c.txt lies at the top and gives all seven folders.
TEST_F(Purge, StampsTheFoldersAroundTheEntry) {
  struct Case {
    std::string part;
    std::set<std::string> stamped;
  } cases[] = {
      {"a/b/c.txt", {"a/b", "a/b/d"}},
      {"a/b", {"a", "a/b", "a/b/d"}},
      {"c.txt", {"a", "a/b", "a/b/d", "A", "A/B", "p_q", "pxq"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    Raw(dbFile()).exec("update files set state = 16777216, objectName = 'digest', lastActivity = null where perms "
                       "& 16384 != 0");
    lockedValueSet(&appState.activityHoldOff, 3);
    EXPECT_EQ(zapPast(box(), "Team", c.part), 1);
    EXPECT_EQ(stampedFolders(), c.stamped);
    // Adding 0 reads the counter without changing it; the call has taken it from 3 to 20.
    EXPECT_EQ(lockedValueAdd(&appState.activityHoldOff, 0), 20);
  }
}

TEST_F(Purge, BoxIdZeroDoesNothing) {
  Raw(dbFile()).exec("update files set state = 16 where perms & 16384 = 0");
  lockedValueSet(&appState.activityHoldOff, 3);
  EXPECT_EQ(zapPast(0, "Team", "a"), 0);
  EXPECT_TRUE(filesWith(FILE_ZAP_REQUEST).empty());
  EXPECT_TRUE(stampedFolders().empty());
  EXPECT_EQ(lockedValueAdd(&appState.activityHoldOff, 0), 3);
}

TEST_F(Purge, ServerDeleteMarksTheFileAndRecordsOneEvent) {
  int64_t gone = fileId("a/b/gone.txt");
  EXPECT_EQ(serverDelete(box(), gone, "Team", "a/b/gone.txt"), 0);
  EXPECT_EQ(fileState("a/b/gone.txt"), FILE_SERVER_DELETE_REQUEST);
  std::string userId = one("select id from users where boxId = " + std::to_string(box()));
  // The subject is the file's row id, and the closing 0 is the serverId of an event not yet
  // posted.
  EXPECT_EQ(rows("select boxId, type, userId, subjectId, serverId from events"),
            std::vector<std::string>{std::to_string(box()) + "|8|" + userId + "|" + std::to_string(gone) + "|0"});
  auto deleted = recorder().events(AEV_DELETED);
  ASSERT_EQ(deleted.size(), 1u);
  ASSERT_TRUE(deleted[0].fileInfo);
  EXPECT_EQ(deleted[0].fileInfo->filePath, "a/b/gone.txt");
  EXPECT_EQ(deleted[0].fileInfo->boxName, "Team");
}

TEST_F(Purge, ServerDeleteWithoutTheRightNamesTheMissingRight) {
  int64_t reader = addBox("Reader", "uidreader", 0, "ann@example.com", "0123456789abcdef", ROLE_READ);
  // Like a/b/gone.txt this row is deleted and has state 0, so the role alone makes the difference.
  int64_t file = addFile("r.txt", obj("rr"), FILE_PERM_DELETED, 0, reader);
  EXPECT_EQ(serverDelete(reader, file, "Reader", "r.txt"), SERVER_DELETE_NOT_ALLOWED);
  EXPECT_EQ(one("select state from files where id = " + std::to_string(file)), "0");
  EXPECT_EQ(one("select count(*) from events"), "0");
  EXPECT_TRUE(recorder().events().empty());
  std::string text = getErrorMessage(SERVER_DELETE_NOT_ALLOWED);
  EXPECT_NE(text.find("delete"), std::string::npos) << text;
  EXPECT_NE(text.find("role"), std::string::npos) << text;
}

TEST_F(Purge, ServerDeleteForABoxThatCannotBeLoaded) {
  // The file id is valid here; the box lookup fails first, so the file row stays unmarked.
  EXPECT_EQ(serverDelete(4242, fileId("a/b/gone.txt"), "Nope", "a/b/gone.txt"), DB_NO_ROW);
  EXPECT_EQ(fileState("a/b/gone.txt"), 0);
}

TEST_F(Purge, ARowNamedOutOfTheBoxIsRefused) {
  // Subscribed and with two versions, the row meets the conditions for a purge mark, which leaves
  // its name as the reason for the refusal.
  int64_t evil = addFile("../../evil.txt", obj("ev"), FILE_PERM_DELETED, FILE_SUBSCRIBED);
  addVersion(evil, obj("ev"), "x", 1, 0);
  addVersion(evil, obj("ew"), "y", 2, 0);
  EXPECT_EQ(zapPast(box(), "Team", "../../evil.txt"), 0);
  EXPECT_EQ(serverDelete(box(), evil, "Team", "../../evil.txt"), 77);
  EXPECT_EQ(fileState("../../evil.txt"), FILE_SUBSCRIBED);
  EXPECT_EQ(one("select count(*) from events"), "0");
}

}  // namespace
