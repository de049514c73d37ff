// A sweep of the held list that the machine's stop cuts short (the program told to quit in the middle of it): what it had not tried yet is tried at the next pass, not only when its cause comes again or at the bound.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string_view>

#include "core/appstate.h"
#include "core/crashpoint.h"
#include "support/nooverride.h"
#include "sync/pull/events_fixture.h"

namespace {

using SJson = vt::Standin::Json;

class HeldStop : public vt::EventsHome {
 protected:
  void TearDown() override {
    setRacePointHook(nullptr);
    appState.quitFlag = false;
    vt::EventsHome::TearDown();
  }
  int64_t held() const { return count("select count(*) from settings where section = 'heldRecords'"); }
};

// Three renames into a folder whose record comes late wait for it. It comes,
// and the sweep at the pass's end tries the renames; the program is told to
// quit during the first one's disk step. Nothing the sweep had not made yet
// waits for another record: the next pass makes all three.
TEST_F(HeldStop, WhatAStoppedSweepDidNotTryIsTriedAtTheNextPass) {
  vt::NoOverride readOnlyHolds;
  ASSERT_TRUE(readOnlyHolds.ok());
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
  for (const std::string& name : names) post(name, 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  for (const std::string& name : names) placed(name, name);
  SJson folder = fileRecord("P", 0x4000 | 0755);
  folder["nodeId"] = "3";
  folder["id"] = "9400";
  folder = stamped(folder);
  SJson renames = SJson::array();
  for (size_t n = 0; n < names.size(); ++n)
    renames.push_back(stamped(rawFileEvent(9500 + static_cast<int64_t>(n), EVENT_RENAMED, names[n], names[n],
                                           "P/" + names[n])));
  raw(renames);
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(held(), 3) << "each waits for its folder";

  seed(SJson::array({folder}));
  bool stopped = false;
  setRacePointHook([&](std::string_view point) {
    // The folder's own step comes first: the stop meets the first rename.
    if (point != "pull.diskStep" || stopped || !exists("P")) return;
    stopped = true;
    appState.quitFlag = true;
    ::chmod(boxDir().c_str(), 0555);
    ::chmod(local("P").c_str(), 0555);
  });
  PullOutcome outcome;
  ASSERT_EQ(pullProcessor(creds_.uid, &outcome), 0);
  setRacePointHook(nullptr);
  appState.quitFlag = false;
  ::chmod(boxDir().c_str(), 0755);
  ::chmod(local("P").c_str(), 0755);
  ASSERT_TRUE(stopped) << "a rename was tried";
  EXPECT_TRUE(outcome.stopped);
  EXPECT_EQ(held(), 3) << "the sweep stopped at its first rename";

  ASSERT_EQ(pullProcessor(creds_.uid, &outcome), 0);
  EXPECT_FALSE(outcome.stopped);
  EXPECT_EQ(held(), 0);
  for (const std::string& name : names) {
    EXPECT_EQ(vt::readFile(local("P/" + name)), name) << name;
    EXPECT_FALSE(exists(name)) << name;
  }
  EXPECT_TRUE(diskAndRowsDisagree().empty());
}

}  // namespace
