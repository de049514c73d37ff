// What records out of the provider's order leave is brought to the box they mean by the pass's end: a folder the pull kept on disk for what was in it goes once it can, and a rename that becomes a member's late names its entry only until the renames after it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/clock.h"
#include "support/nooverride.h"
#include "sync/pull/events_fixture.h"
#include "sync/pull/holdnote.h"

namespace {

using SJson = vt::Standin::Json;

class Converge : public vt::EventsHome {
 protected:
  SJson on(int64_t type, const std::string& name, const std::string& d1 = "", const std::string& d2 = "",
           const std::string& email = "friend@vantoro.test") {
    const auto [node, id] = numbers(name);
    return stamped(rawEvent(++nextId_, type, node, std::to_string(id), d1, d2, email));
  }
  int64_t nextId_ = 700;
};

// A folder deleted while the deletion of a file in it comes late stays on
// disk for the file. When that deletion comes, the folder the kept one lies
// in is read-only, so the kept one cannot go with the file; once it can, it
// goes at the next pass's end: nothing the pull made is left without a row
// for a folder pass to post as the user's.
TEST_F(Converge, AFolderKeptForAFileGoesOnceTheFolderItLiesInLetsIt) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  post("D", 0x4000 | 0755);
  post("D/P", 0x4000 | 0755);
  post("D/P/doc.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy("D/P/doc.txt", "doc");
  // From a node whose records come late.
  SJson docGoes = on(EVENT_DELETED, "D/P/doc.txt");
  docGoes["nodeId"] = "4";
  raw(SJson::array({on(EVENT_DELETED, "D/P")}));
  ASSERT_EQ(pull(), 0);
  ASSERT_TRUE(exists("D/P/doc.txt")) << "kept for the file, whose deletion is still to come";
  ::chmod(local("D").c_str(), 0555);
  raw(SJson::array({docGoes}));
  ASSERT_EQ(pull(), 0);
  EXPECT_FALSE(exists("D/P/doc.txt"));
  ::chmod(local("D").c_str(), 0755);
  ASSERT_EQ(pull(), 0);
  EXPECT_FALSE(exists("D/P"));
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
}

// A member whose record comes late renames a folder, and another member
// renames it back after that. The first rename waits for its member, goes
// into the history only once the wait is over (the later one was made), and
// becomes a member's rename when the record comes: it names the folder only
// until the rename after it, so the folder stays where that one put it.
TEST_F(Converge, ARenameThatBecomesAMembersLateLeavesItsEntryWhereTheRenamesAfterItPutIt) {
  vt::FakeClock clock(unixMicros());
  post("F", 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  const std::string f = std::to_string(rowId("F"));
  const SJson member = stamped(SJson{{"table", "users"}, {"nodeId", "3"}, {"id", std::to_string(++nextId_)},
                                     {"roleId", "4"}, {"email", "late@vantoro.test"}});
  raw(SJson::array({on(EVENT_RENAMED, "F", "F", "E", "late@vantoro.test"), on(EVENT_RENAMED, "F", "E", "F")}));
  ASSERT_EQ(pull(), 0);
  clock.advanceMs((HELD_BOUND_S + HELD_LONGEST_PAUSE_S) * 1000);
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
  raw(SJson::array({member}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(one("select name from files where id = " + f), "F");
  EXPECT_TRUE(exists("F"));
  EXPECT_FALSE(exists("E"));
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
}

}  // namespace
