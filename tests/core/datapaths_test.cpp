#include "core/datapaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/programs.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrintVar = "VANTORO_TEST_PRINT_INSTALL_FOLDER";

// Run by the copy below: tells the parent where the copy looks.
TEST(InstallFolder, PrintedForTheParent) {
  if (!std::getenv(kPrintVar)) GTEST_SKIP() << "only run as a copy of the program";
  std::printf("installFolder=[%s]\n", programInfo().installFolder.c_str());
}

TEST(InstallFolder, BuildTreeProgramReadsTheBuildTreesData) {
  EXPECT_EQ(programInfo().installFolder, vt::binaryDir() + "/share/vantoro/");
  EXPECT_EQ(programInfo().helpFolder, programInfo().installFolder + "help/");
  EXPECT_TRUE(fs::is_directory(programInfo().installFolder));
}

TEST(InstallFolder, TestSeamMovesItAndPutsItBack) {
  const std::string own = programInfo().installFolder;
  vt::TempDir dir("share");
  setInstallFolderForTest(dir.path());
  EXPECT_EQ(programInfo().installFolder, dir.path() + "/");
  EXPECT_EQ(programInfo().helpFolder, dir.path() + "/help/");
  setInstallFolderForTest("");
  EXPECT_EQ(programInfo().installFolder, own);
  EXPECT_EQ(programInfo().helpFolder, own + "help/");
}

// Where a program finds its data, by what lies around it: share/vantoro/
// beside its folder, else the build it came from, else the installed folder;
// a folder that someone else may change does not count.
TEST(InstallFolder, BesideTheProgramThenItsBuildThenTheInstalledFolder) {
  vt::TempDir root("place");
  const std::string beside = root / "copy/share/vantoro/";
  const std::string built = root / "build/share/vantoro/";
  const std::string program = root / "copy/bin/vantoro";
  // What lies beside the program: nothing, a folder, or a file in its place.
  enum Beside { kNothing, kFolder, kFile };
  struct Case {
    const char* what;
    Beside beside;
    fs::perms besideMode, besideHolderMode;
    bool builtMade;
    fs::perms builtMode;
    std::string program, found;
  };
  const fs::perms plain = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec;
  const fs::perms everyone = fs::perms::all;
  const fs::perms groupWrites = plain | fs::perms::group_write;
  const Case cases[] = {
      {"a share tree beside the program", kFolder, plain, plain, true, plain, program, beside},
      {"a share tree that its group may change", kFolder, groupWrites, groupWrites, true, plain, program, beside},
      {"nothing beside: the build it came from", kNothing, plain, plain, true, plain, program, built},
      {"beside, writable by anyone", kFolder, everyone, plain, true, plain, program, built},
      {"beside, in a share/ writable by anyone", kFolder, plain, everyone, true, plain, program, built},
      {"a file in the share tree's place", kFile, plain, plain, true, plain, program, built},
      {"a relative program path looks nowhere beside", kFolder, plain, plain, true, plain, "copy/bin/vantoro", built},
      {"no build either", kNothing, plain, plain, false, plain, program, "/usr/share/vantoro/"},
      {"the build writable by anyone", kNothing, plain, plain, true, everyone, program, "/usr/share/vantoro/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "copy");
    fs::remove_all(root / "build");
    fs::create_directories(root / "copy/bin");
    if (c.beside == kFolder) fs::create_directories(beside);
    if (c.beside == kFile) vt::writeFile(root / "copy/share/vantoro", "not a folder");
    if (c.beside != kNothing) {
      fs::permissions(root / "copy/share/vantoro", c.besideMode);
      fs::permissions(root / "copy/share", c.besideHolderMode);
    }
    if (c.builtMade) {
      fs::create_directories(built);
      fs::permissions(built, c.builtMode);
    }
    EXPECT_EQ(installFolderFor(c.program, built), c.found);
  }
}

// A real copy of a built program taken elsewhere, as run.sh and the
// end-to-end tests take one: it reads its build's data, or the share tree
// placed beside it.
TEST(InstallFolder, ACopiedProgramReadsItsBuildsDataOrTheTreeBesideIt) {
  for (const bool treeBeside : {false, true}) {
    SCOPED_TRACE(treeBeside ? "a share tree beside" : "alone");
    vt::TempDir dir("exe");
    fs::create_directories(dir / "bin");
    const std::string copy = dir / "bin/vantoro";
    std::error_code ec;
    // A second name for the same file is enough: the program's path is what counts.
    fs::create_hard_link(programInfo().programPath, copy, ec);
    if (ec) fs::copy_file(programInfo().programPath, copy);
    if (treeBeside) fs::create_directories(dir / "share/vantoro");
    ASSERT_EQ(setenv(kPrintVar, "1", 1), 0);
    std::string out =
        RunProgramOutputArgv(copy, {"--gtest_filter=InstallFolder.PrintedForTheParent"}, dir.path(), "\n");
    unsetenv(kPrintVar);
    const std::string expected = treeBeside ? dir / "share/vantoro/" : vt::binaryDir() + "/share/vantoro/";
    EXPECT_NE(out.find("installFolder=[" + expected + "]"), std::string::npos) << out;
  }
}

}  // namespace
