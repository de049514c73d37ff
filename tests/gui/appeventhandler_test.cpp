// The path rules by which the application-event handling decides whether
// the shown file list is concerned, and its log line.
#include <gtest/gtest.h>

#include <string>

#include "core/appevents.h"
#include "gui/appeventhandler.h"

namespace {

TEST(AppEventPaths, FolderPartOfAPath) {
  struct Case {
    std::string path, folder;
  } cases[] = {
      {"a/b/c.txt", "a/b"}, {"c.txt", ""}, {"a/b/", "a"}, {"a//", ""}, {"", ""}, {"a/b//c.txt", "a/b/"},
  };
  for (const Case& c : cases) EXPECT_EQ(folderOfPath(c.path), c.folder) << c.path;
}

TEST(AppEventPaths, ModifiedConcernsTheFolderOfItsOwnBox) {
  struct Case {
    std::string box, path, shown;
  } cases[] = {
      {"B", "a/c.txt", "B/a"},
      {"B", "c.txt", "B"},
      {"B", "a/b/", "B/a"},
      {"B", "a//c.txt", "B/a"},
  };
  for (const Case& c : cases) EXPECT_EQ(modifiedFolderPath(c.box, c.path), c.shown) << c.box << " " << c.path;
  // Another box's folder of the same path is not concerned.
  EXPECT_NE(modifiedFolderPath("X", "a/c.txt"), "B/a");
}

TEST(AppEventPaths, HandlingLineShowsStuffInUpperCaseHex) {
  aevEvent e;
  e.type = AEV_TRANSFERRING;
  e.file = "f";
  e.stuff = 0xABC01;
  EXPECT_EQ(handlingLine(e), "Handling event: [" + aevTypeName(AEV_TRANSFERRING) + "] string: [f] stuff: [ABC01]");
  e.stuff = 0;
  EXPECT_EQ(handlingLine(e), "Handling event: [" + aevTypeName(AEV_TRANSFERRING) + "] string: [f] stuff: [0]");
}

}  // namespace
