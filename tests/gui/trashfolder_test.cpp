// A box folder goes to the desktop trash with its files, a link as the link;
// a name that is no folder of its own in the box root moves nothing, and
// without a usable trash the folder stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/appstate.h"
#include "gui/guitest.h"
#include "gui/trashfolder.h"

namespace fs = std::filesystem;

namespace {

class TrashBoxFolder : public vt::TempHome {
 protected:
  void SetUp() override {
    (void)vt::pinnedUserDataDir();
    TempHome::SetUp();
    root_ = homePath("Vantoro/");
    fs::create_directories(root_);
    setSetting("boxRoot", root_);
  }
  void TearDown() override {
    setSetting("boxRoot", "");
    TempHome::TearDown();
  }
  std::string root_;
};

TEST_F(TrashBoxFolder, TheFolderAndItsFilesGoToTheTrash) {
  vt::writeFile(root_ + "Team/a/unsent.txt", "edited offline");
  vt::writeFile(root_ + "Team/top.txt", "top");
  EXPECT_EQ(trashBoxFolder("Team"), 0);
  EXPECT_FALSE(fs::exists(root_ + "Team"));
  const std::string trashed = vt::trashedAs(root_ + "Team");
  ASSERT_FALSE(trashed.empty());
  EXPECT_EQ(vt::readFile(trashed + "/a/unsent.txt"), "edited offline");
  EXPECT_EQ(vt::readFile(trashed + "/top.txt"), "top");
  fs::remove_all(trashed);

  // The name is free again; nothing there moves nothing.
  EXPECT_EQ(trashBoxFolder("Team"), 0);
}

TEST_F(TrashBoxFolder, ALinkMovesAsTheLink) {
  vt::TempDir outside("outside");
  vt::writeFile(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside.path(), root_ + "Linked");
  EXPECT_EQ(trashBoxFolder("Linked"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "Linked")));
  const std::string trashed = vt::trashedAs(root_ + "Linked");
  ASSERT_FALSE(trashed.empty());
  EXPECT_TRUE(fs::is_symlink(trashed));
  EXPECT_EQ(vt::readFile(outside / "keep.txt"), "keep");
  fs::remove(trashed);
}

TEST_F(TrashBoxFolder, NamesOutsideTheBoxRootMoveNothing) {
  vt::writeFile(root_ + "a/b/file.txt", "x");
  vt::writeFile(homePath("sibling/file.txt"), "x");
  for (const char* name : {"", "..", ".", "a/b", "../sibling", "/"}) {
    EXPECT_EQ(trashBoxFolder(name), 77) << name;
  }
  EXPECT_TRUE(fs::exists(root_ + "a/b/file.txt"));
  EXPECT_TRUE(fs::exists(homePath("sibling/file.txt")));
  EXPECT_TRUE(fs::exists(root_));
}

TEST_F(TrashBoxFolder, WithoutAUsableTrashTheFolderStays) {
  // A file where the trash folder would be: it cannot be made.
  const std::string trash = vt::pinnedUserDataDir() + "/Trash";
  fs::remove_all(trash + ".kept");
  if (fs::exists(trash)) fs::rename(trash, trash + ".kept");
  vt::writeFile(trash, "in the way");
  vt::writeFile(root_ + "Team/unsent.txt", "edited offline");
  vt::LogCapture log;
  EXPECT_EQ(trashBoxFolder("Team"), 99);
  EXPECT_EQ(vt::readFile(root_ + "Team/unsent.txt"), "edited offline");
  EXPECT_NE(log.text().find("WARN: trashBoxFolder("), std::string::npos) << log.text();
  fs::remove(trash);
  if (fs::exists(trash + ".kept")) fs::rename(trash + ".kept", trash);
}

}  // namespace
