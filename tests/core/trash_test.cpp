// The user's trash: files keep their bytes under a free name with a .trashinfo naming where they were, and nothing is unlinked when the move cannot be made.
#include "core/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/crashpoint.h"
#include "support/nooverride.h"
#include "support/testsupport.h"
#include "support/unusabletrash.h"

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
  // A folder is not trashed whole; a path where nothing is says so, and
  // nothing is named as moved: a caller must not tell the user it is in the trash.
  fs::create_directories(homePath("box/folder"));
  EXPECT_EQ(moveToTrash(homePath("box/folder")), EISDIR);
  EXPECT_TRUE(fs::is_directory(homePath("box/folder")));
  std::string as = "untouched";
  EXPECT_EQ(moveToTrash(homePath("box/missing.txt"), &as), ENOENT);
  EXPECT_EQ(moveToTrash(homePath("gone/missing.txt"), &as), ENOENT);
  EXPECT_EQ(as, "untouched");
  EXPECT_EQ(moveToTrash("relative.txt"), EINVAL);

  // A trash that cannot take the file: the file stays, no info is left
  // behind, and the reason is the trash's.
  vt::writeFile(homePath("box/keep.txt"), "keep");
  for (const vt::UnusableTrash& c : vt::unusableTrashes(trash())) {
    SCOPED_TRACE(c.name);
    c.spoil();
    {
      vt::NoOverride noOverride;
      ASSERT_TRUE(noOverride.ok());
      EXPECT_EQ(moveToTrash(homePath("box/keep.txt"), &as), c.err);
    }
    EXPECT_EQ(vt::readFile(homePath("box/keep.txt")), "keep");
    EXPECT_EQ(as, "untouched");
    if (fs::is_directory(trash() + "/info")) {
      EXPECT_TRUE(fs::is_empty(trash() + "/info"));
    }
    c.mend();
  }
}

#ifdef VANTORO_CRASH_POINTS
// Between the look at the file and its move: the file itself going is no
// move ("gone": nothing in the trash), the trash's folder going is a failure
// that leaves the file where it is.
TEST_F(Trash, WhatGoesDuringTheMoveIsToldApart) {
  struct Case {
    const char* name;
    std::string removed;  // at the moment of the move
    int err;
    bool fileStays;
  } cases[] = {
      {"the file", homePath("box/f.txt"), ENOENT, false},
      {"the trash's files folder", trash() + "/files", ESTALE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vt::writeFile(homePath("box/f.txt"), "f");
    fs::create_directories(trash() + "/files");
    fs::create_directories(trash() + "/info");
    setRacePointHook([&](std::string_view point) {
      if (point == "trash.rename") fs::remove(c.removed);
    });
    std::string as = "untouched";
    EXPECT_EQ(moveToTrash(homePath("box/f.txt"), &as), c.err);
    setRacePointHook(nullptr);
    EXPECT_EQ(as, "untouched");
    EXPECT_EQ(fs::exists(homePath("box/f.txt")), c.fileStays);
    EXPECT_TRUE(fs::is_empty(trash() + "/info")) << "no info of a file that is not in the trash";
  }
}
#endif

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
