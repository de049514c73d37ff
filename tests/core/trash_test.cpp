// The user's trash: files keep their bytes under a free name with a .trashinfo naming where they were, and nothing is unlinked when the move cannot be made.
#include "core/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

class Trash : public vt::TempHome {
 protected:
  std::string trash() const { return homePath(".local/share/Trash"); }
  std::string info(const std::string& name) const { return vt::readFile(trash() + "/info/" + name + ".trashinfo"); }
};

TEST_F(Trash, FilesKeepTheirBytesAndWhereTheyWere) {
  struct Case {
    std::string rel;        // below HOME
    std::string trashedAs;  // name in the trash
    std::string pathLine;   // the escaped original path, after HOME
  };
  const Case cases[] = {
      {"box/a.txt", "a.txt", "/box/a.txt"},
      {"box/sub/a.txt", "a 2.txt", "/box/sub/a.txt"},  // the name is taken: the next free one
      {"box/x/a.txt", "a 3.txt", "/box/x/a.txt"},
      {"box/Bücher 50%.md", "Bücher 50%.md", "/box/B%C3%BCcher%2050%25.md"},
      {"box/.hidden", ".hidden", "/box/.hidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string path = homePath(c.rel);
    vt::writeFile(path, "bytes of " + c.rel);
    std::string as;
    ASSERT_EQ(moveToTrash(path, &as), 0);
    EXPECT_EQ(as, trash() + "/files/" + c.trashedAs);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(vt::readFile(as), "bytes of " + c.rel);
    const std::string text = info(c.trashedAs);
    EXPECT_EQ(text.rfind("[Trash Info]\nPath=" + home() + c.pathLine + "\nDeletionDate=", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
  }
  // The trash is private to the user.
  struct stat st {};
  ASSERT_EQ(::stat(trash().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Trash, WhatCannotBeMovedStaysWhereItIs) {
  // A folder is not trashed whole; a path that is gone counts as done.
  fs::create_directories(homePath("box/folder"));
  EXPECT_EQ(moveToTrash(homePath("box/folder")), EISDIR);
  EXPECT_TRUE(fs::is_directory(homePath("box/folder")));
  EXPECT_EQ(moveToTrash(homePath("box/missing.txt")), 0);
  EXPECT_EQ(moveToTrash("relative.txt"), EINVAL);

  // A trash that cannot take the file: the file stays, and no info is left behind.
  vt::writeFile(homePath("box/keep.txt"), "keep");
  fs::create_directories(homePath(".local/share"));
  vt::writeFile(trash(), "a file where the trash folder belongs");
  EXPECT_NE(moveToTrash(homePath("box/keep.txt")), 0);
  EXPECT_EQ(vt::readFile(homePath("box/keep.txt")), "keep");
}

TEST_F(Trash, XdgDataHomeChoosesTheTrash) {
  const std::string data = homePath("data");
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  vt::writeFile(homePath("f.txt"), "f");
  std::string as;
  EXPECT_EQ(moveToTrash(homePath("f.txt"), &as), 0);
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(as, data + "/Trash/files/f.txt");
  EXPECT_TRUE(fs::exists(data + "/Trash/info/f.txt.trashinfo"));
}

}  // namespace
