// What records applied out of the provider's order leave is where the box names it: a folder the box deleted and kept for what lay in it gives its place to a file of its name once that has gone, and a folder's late rename takes along the rows its later records named in it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "support/nooverride.h"
#include "sync/pull/events_fixture.h"
#include "sync/pull/heldrecords.h"

namespace {

using SJson = vt::Standin::Json;

class Converge : public vt::EventsHome {
 protected:
  int64_t kept() const { return count("select count(*) from settings where section = 'pullOverlay' and key like '%|kept|%'"); }
  int64_t held() const { return count("select count(*) from settings where section = 'heldRecords'"); }
};

// The member moved y.txt into f/d and deleted f/d, whose deletion of y.txt
// comes later: f/d stays on disk for y.txt. A file of the name f/d comes
// meanwhile; once y.txt's deletion takes it away, the folder goes, and the
// file can have its place.
TEST_F(Converge, AKeptFolderGivesItsNameToAFileOnceWhatItHeldHasGone) {
  post("f", 0x4000 | 0755);
  post("f/d", 0x4000 | 0755);
  post("y.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  postedCopy("y.txt", "y");
  event(EVENT_RENAMED, "y.txt", "y.txt", "f/d/y.txt");
  ASSERT_EQ(pull(), 0);
  event(EVENT_DELETED, "f/d");
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(vt::readFile(local("f/d/y.txt")), "y");
  ASSERT_EQ(kept(), 1) << "f/d stays on disk for y.txt";
  post("f/d", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(count("select count(*) from files where name = 'f/d' and perms & 8404992 = 0"), 1);
  event(EVENT_DELETED, "f/d/y.txt");
  ASSERT_EQ(pull(), 0);
  EXPECT_FALSE(exists("f/d")) << "the kept folder went";
  EXPECT_EQ(kept(), 0);
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  EXPECT_TRUE(sentinelIntact());
}

// The member renamed g to z/g, made z/g/d/b.txt, then moved z/g into w.
// The last rename comes first and waits for w, which is read-only here;
// the file's record comes next, and goes below g/d, where the box's g is
// here; the first rename comes last. It takes g along with the file's row,
// which its record named in it; the waiting rename then takes both into w.
TEST_F(Converge, AFoldersLateRenameTakesAlongTheRowsItsLaterRecordsNamedInIt) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  for (const char* folder : {"g", "g/d", "z", "w"}) post(folder, 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  const int64_t renamedAt = count("select max(microTime) from files where boxId = " + box()) + 1;
  ::chmod(local("w").c_str(), 0555);
  SJson last = rawFileEvent(9101, EVENT_RENAMED, "g", "z/g", "w/g");
  last["microTime"] = std::to_string(renamedAt + 2);
  raw(SJson::array({last}));
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(held(), 1) << "the last rename waits for w";
  postLagging("z/g/d/b.txt", renamedAt + 1, 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  const std::string b = std::to_string(rowId("g/d/b.txt"));
  ASSERT_NE(b, "0") << "the file's row lies below g/d here";
  // Of another member's node: a node's records come in the order of their numbers.
  SJson first = rawFileEvent(1, EVENT_RENAMED, "g", "g", "z/g");
  first["nodeId"] = "4";
  first["microTime"] = std::to_string(renamedAt);
  raw(SJson::array({first}));
  ASSERT_EQ(pull(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(local("z/g/d")));
  EXPECT_EQ(one("select name from files where id = " + b), "z/g/d/b.txt");
  ::chmod(local("w").c_str(), 0755);
  clock.advanceMs((HELD_LONGEST_PAUSE_S + 1) * 1000);
  ASSERT_EQ(pull(), 0);
  EXPECT_EQ(held(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(local("w/g/d")));
  EXPECT_EQ(one("select name from files where id = " + b), "w/g/d/b.txt");
  EXPECT_EQ(diskAndRowsDisagree(), std::vector<std::string>{});
  EXPECT_TRUE(sentinelIntact());
}

}  // namespace
