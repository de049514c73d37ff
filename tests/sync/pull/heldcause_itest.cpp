// Records held by one condition of this computer (the folder they go into is read-only): a sweep tries one of them, the others wait out the same pause untried, and all are made once the condition goes, or given up at the bound as each would be alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/appevents.h"
#include "core/clock.h"
#include "support/nooverride.h"
#include "sync/pull/events_fixture.h"
#include "sync/pull/heldrecords.h"

namespace {

class HeldCause : public vt::EventsHome {
 protected:
  int64_t heldBelow(const std::string& folder) const {
    return count("select count(*) from settings where section = 'heldRecords' and value like '%\"" + folder +
                 "/%'");
  }
  int64_t givenUpNow() const {
    return count("select count(*) from settings where section = 'pullOverlay' and key not like '%|row|%' and "
                 "key not like '%|kept|%'");
  }
  size_t untried() const { return logLines("its cause is still there").size(); }
  // The held records tried again that are still held.
  size_t triedAgain() const { return logLines("Still holding").size() - untried(); }
  std::vector<std::string> notices() { return eventTexts(AEV_NOTIFICATION); }
};

// Three folders below a read-only folder are held, and a fourth below
// another read-only folder. After a restart the first look tries one of the
// three (the others take its pause untried) and the fourth, which has a cause
// of its own. Then either the folder heals (the next due pass makes all three)
// or it does not (each is given up at the bound and the user is told).
TEST_F(HeldCause, RecordsHeldByOneReadOnlyFolderAreTriedOnceForIt) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  vt::FakeClock clock(unixMicros());
  struct Case {
    const char* folder;
    bool heals;
  };
  const Case cases[] = {{"ro1", true}, {"ro2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = c.folder, other = folder + "x";
    post(folder, 0x4000 | 0755);
    post(other, 0x4000 | 0755);
    ASSERT_EQ(pull(), 0);
    ::chmod(local(folder).c_str(), 0555);
    ::chmod(local(other).c_str(), 0555);
    for (const char* name : {"/a", "/b", "/c"}) post(folder + name, 0x4000 | 0755);
    post(other + "/d", 0x4000 | 0755);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(heldBelow(folder), 3);
    EXPECT_EQ(heldBelow(other), 1);

    ASSERT_NO_FATAL_FAILURE(startAgain());
    recorder().clear();
    size_t before = untried(), beforeTried = triedAgain();
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(untried() - before, 2u) << "one of the three tried, the other folder's own tried";
    EXPECT_EQ(triedAgain() - beforeTried, 2u);
    EXPECT_EQ(heldBelow(folder), 3);
    for (const char* name : {"/a", "/b", "/c"}) EXPECT_FALSE(exists(folder + name));
    // The untried take the pause of the one tried: no pass before it ends
    // looks at them, and the pass at its end tries one of the three again.
    before = untried();
    beforeTried = triedAgain();
    for (int tick = 0; tick < HELD_LONGEST_PAUSE_S / HELD_TICK_S && triedAgain() == beforeTried; ++tick) {
      EXPECT_EQ(untried(), before) << "looked at before the pause of the one tried ended";
      clock.advanceMs(HELD_TICK_S * 1000);
      ASSERT_EQ(pull(), 0);
    }
    EXPECT_EQ(triedAgain() - beforeTried, 2u);
    EXPECT_EQ(untried() - before, 2u);

    if (c.heals) {
      ::chmod(local(folder).c_str(), 0755);
      clock.advanceMs((HELD_LONGEST_PAUSE_S + HELD_TICK_S) * 1000);
      ASSERT_EQ(pull(), 0);
      EXPECT_EQ(heldBelow(folder), 0);
      for (const char* name : {"/a", "/b", "/c"}) EXPECT_TRUE(exists(folder + name)) << name;
      EXPECT_EQ(heldBelow(other), 1) << "its own cause stays";
      EXPECT_TRUE(notices().empty());
    } else {
      const int64_t givenBefore = givenUpNow();
      clock.advanceMs(HELD_BOUND_S * 1000);
      ASSERT_EQ(pull(), 0);
      EXPECT_EQ(heldBelow(folder), 0);
      EXPECT_EQ(givenUpNow() - givenBefore, 4) << "the three and the other folder's, given up and kept";
      const std::vector<std::string> told = notices();
      ASSERT_EQ(told.size(), 1u);
      EXPECT_NE(told[0].find("4 changes"), std::string::npos) << told[0];
    }
    ::chmod(local(folder).c_str(), 0755);
    ::chmod(local(other).c_str(), 0755);
    clock.advanceMs((HELD_LONGEST_PAUSE_S + HELD_TICK_S) * 1000);
    ASSERT_EQ(pull(), 0);
    EXPECT_EQ(heldBelow(other), 0);
    EXPECT_EQ(givenUpNow(), 0);
    for (const char* name : {"/a", "/b", "/c"}) EXPECT_TRUE(exists(folder + name)) << name;
    EXPECT_TRUE(exists(other + "/d"));
    EXPECT_TRUE(diskAndRowsDisagree().empty());
  }
  EXPECT_TRUE(logLines("Aborting due to").empty());
}

}  // namespace
