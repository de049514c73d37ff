// The local side's acts on a box entry (its execute bit, the undo of a move a read-only member made) while a folder of the entry is swapped for a link right after the check: nothing outside the box is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/appstate.h"
#include "support/raceswap.h"
#include "support/testsupport.h"
#include "sync/local/perms.h"
#include "sync/local/postrename.h"

namespace {

namespace fs = std::filesystem;

class HeldRaces : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    root_ = homePath("boxes");
    outside_ = homePath("outside");
    oldRoot_ = getSetting("boxRoot");
    setSetting("boxRoot", root_ + "/");
  }
  void TearDown() override {
    setSetting("boxRoot", oldRoot_);
    vt::TempHome::TearDown();
  }
  // The box "Box" with the file `rel`, and a file of the same name and mode
  // below `outside_` at the path the link of a swap of `swapped` leads to.
  void plant(const std::string& swapped, const std::string& rel) {
    fs::remove_all(root_);
    fs::remove_all(outside_);
    vt::writeFile(root_ + "/Box/" + rel, "mine");
    ::chmod((root_ + "/Box/" + rel).c_str(), 0644);
    theirs_ = outside_ + "/" + rel.substr(swapped.size() + 1);
    vt::writeFile(theirs_, "theirs");
    ::chmod(theirs_.c_str(), 0644);
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  std::string root_, outside_, oldRoot_, theirs_;
};

// Each folder level of the entry, swapped right before the act.
const char* const kSwapped[] = {"d1", "d1/d2"};

TEST_F(HeldRaces, TheExecuteBitNeverReachesAFileOutside) {
  for (const char* swapped : kSwapped) {
    SCOPED_TRACE(swapped);
    plant(swapped, "d1/d2/tool.sh");
    {
      RaceSwap swap("perms.open", root_ + "/Box/" + swapped, outside_);
      EXPECT_EQ(setFilePerms("Box/d1/d2/tool.sh", PERM_FILE | PERM_EXECUTABLE | PERM_EXEC_KNOWN), 0);
      EXPECT_TRUE(swap.swapped());
    }
    EXPECT_EQ(modeOf(theirs_), 0644u);
    EXPECT_EQ(modeOf(root_ + "/Box/d1/d2/tool.sh"), 0755u) << "the file that was checked gets the bit";
  }
}

TEST_F(HeldRaces, TheUndoOfAMoveNeverTakesAnEntryOut) {
  for (const char* swapped : kSwapped) {
    SCOPED_TRACE(swapped);
    plant(swapped, "d1/d2/moved.txt");
    fs::remove(theirs_);
    syncEntry source, target;
    source.readOnly = 1;
    source.boxName = "Box";
    source.db.name = "Box/d1/d2/ro.txt";
    target.fs.name = "Box/d1/d2/moved.txt";
    {
      RaceSwap swap("rename.undo", root_ + "/Box/" + swapped, outside_);
      EXPECT_EQ(postRename(source, target), 0);
      EXPECT_TRUE(swap.swapped());
    }
    for (const auto& e : fs::recursive_directory_iterator(outside_))
      EXPECT_TRUE(e.is_directory()) << e.path() << " came out of the box";
    EXPECT_EQ(vt::readFile(root_ + "/Box/d1/d2/ro.txt"), "mine") << "moved back where it was";
  }
}

}  // namespace
