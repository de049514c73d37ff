// The executable bit between file modes below a real box root and row perms, and the comparison of perms.
#include "sync/local/perms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/appstate.h"
#include "support/testsupport.h"

namespace {

namespace fs = std::filesystem;


class PermMapping : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    root_ = homePath("boxes");
    fs::create_directories(root_ + "/Box/dir");
    oldRoot_ = getSetting("boxRoot");
    setSetting("boxRoot", root_ + "/");
  }
  void TearDown() override {
    setSetting("boxRoot", oldRoot_);
    vt::TempHome::TearDown();
  }
  std::string file(const std::string& rel, mode_t mode) {
    const std::string path = root_ + "/" + rel;
    vt::writeFile(path, "content");
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string root_, oldRoot_;
};

TEST_F(PermMapping, ModesMapOntoPerms) {
  file("Box/a644", 0644);
  file("Box/a744", 0744);
  file("Box/a654", 0654);
  struct Case {
    std::string path;
    int64_t rowPerms, expected;
  } cases[] = {
      {"Box/a644", 0, 0x2002000},
      {"Box/a744", 0, 0x2002100},
      {"Box/a654", 0, 0x2002000},                      // group and others alone do not count
      {"Box/dir", 0, 0x2004000},
      {"Box/dir", 0x2000 | 0x100, 0x2004100},          // a folder keeps the executable bit it had
      {"Box/a644", 0x2000000 | 0x800000 | 0x2000 | 0x100, 0x2802000},  // the trash bit stays
      {"Box/a744", 0x4000 | 0x10, 0x2002110},          // foreign bits stay, a file is no folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.rowPerms));
    EXPECT_EQ(getFilePerms(c.path, c.rowPerms), c.expected);
  }
}

TEST_F(PermMapping, SettingTheBitChangesAllThreeExecuteBitsOfFilesOnly) {
  const std::string a = file("Box/a", 0644);
  EXPECT_EQ(setFilePerms("Box/a", 0x2002100), 0);
  EXPECT_EQ(vt::modeOf(a), 0755u);
  EXPECT_EQ(setFilePerms("Box/a", 0x2002100), 0);  // nothing to change
  EXPECT_EQ(vt::modeOf(a), 0755u);
  EXPECT_EQ(setFilePerms("Box/a", 0x2002000), 0);
  EXPECT_EQ(vt::modeOf(a), 0644u);

  const mode_t folderMode = vt::modeOf(root_ + "/Box/dir");
  EXPECT_EQ(setFilePerms("Box/dir", 0x2004100), 0);
  EXPECT_EQ(vt::modeOf(root_ + "/Box/dir"), folderMode);

  EXPECT_EQ(setFilePerms("Box/missing", 0x2002100), 85);
  EXPECT_EQ(setFilePerms("Box/../../outside", 0x2002100), 85);
}

TEST_F(PermMapping, ALinkIsNeverFollowed) {
  const std::string outside = homePath("outside.sh");
  vt::writeFile(outside, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  fs::create_symlink(outside, root_ + "/Box/link");
  fs::create_symlink(homePath(""), root_ + "/Box/uplink");
  EXPECT_EQ(setFilePerms("Box/link", 0x2002100), 0);
  EXPECT_EQ(vt::modeOf(outside), 0644u) << "the target outside the box is untouched";
  // Nor through a folder link on the way.
  EXPECT_EQ(setFilePerms("Box/uplink/outside.sh", 0x2002100), 85);
  EXPECT_EQ(vt::modeOf(outside), 0644u);
  // Read, the link describes itself: not a folder, even when it points at one.
  EXPECT_EQ(getFilePerms("Box/uplink", 0) & 0x6000, 0x2000);
}

TEST(PermClass, OnlyTheKnownExecutableBitCounts) {
  struct Case {
    int64_t a, b, same;
  } cases[] = {
      {0x2000, 0x2000000 | 0x2000, 0},
      {0x2000, 0x4000 | 0x100, 1},
      {0x2000000 | 0x2000, 0x2000000 | 0x2000 | 0x100, 0},
      {0x2000000 | 0x2000 | 0x100, 0x2000000 | 0x4000 | 0x100, 1},
      {0x2000000 | 0x800000 | 0x2000, 0x2000000 | 0x4000, 1},
      {0, 0x100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " " + std::to_string(c.b));
    EXPECT_EQ(samePermClass(c.a, c.b), c.same);
    EXPECT_EQ(samePermClass(c.b, c.a), c.same);
  }
}

}  // namespace
