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

TEST(InstallFolder, CopyOutsideTheBuildTreeIsAnInstalledProgram) {
  vt::TempDir dir("exe");
  const std::string copy = dir / "vantoro";
  std::error_code ec;
  // A second name for the same file is enough: the program's path is what counts.
  fs::create_hard_link(programInfo().programPath, copy, ec);
  if (ec) fs::copy_file(programInfo().programPath, copy);
  ASSERT_EQ(setenv(kPrintVar, "1", 1), 0);
  std::string out =
      RunProgramOutputArgv(copy, {"--gtest_filter=InstallFolder.PrintedForTheParent"}, dir.path(), "\n");
  unsetenv(kPrintVar);
  EXPECT_NE(out.find("installFolder=[/usr/share/vantoro/]"), std::string::npos) << out;
}

}  // namespace
