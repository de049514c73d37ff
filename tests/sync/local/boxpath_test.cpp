// Splitting paths below the box root into box and path, with the ignored and invalid names kept out.
#include "sync/local/boxpath.h"

#include <gtest/gtest.h>

#include "core/appstate.h"
#include "core/lang.h"
#include "core/strings.h"
#include "support/apprecorder.h"
#include "support/testsupport.h"

namespace {

// The trailing slash is part of the value: the table below counts the same path without it as
// outside the root.
const std::string kRoot = "/home/u/Vantoro Boxes/";

// Swaps the process-wide box root and both name patterns for known ones, so results don't depend
// on the settings of the machine or of an earlier test.
class BoxPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    oldRoot_ = getSetting("boxRoot");
    oldIgnore_ = appState.ignorePattern;
    oldInvalid_ = appState.invalidNamePattern;
    setSetting("boxRoot", kRoot);
    // The patterns as the settings loader compiles them.
    appState.ignorePattern = std::make_shared<RegexPattern>(
        compileRegex("^(~.*|.*~|\\..*|.*\\.|desktop\\.ini|thumbs\\.db)$", RX_CASELESS));
    // The bracket opened here stays open until the "]" added after the loop, so the raw control
    // characters 1 to 0x1F land inside the character class; that is what makes "tab\there"
    // invalid. The alternatives after it are anchored to a whole name: "lpt1" matches, "lpt10"
    // does not.
    std::string invalid = "[/\\\\\\?<>:\\*\\|\"";
    for (char c = 1; c < 0x20; ++c) invalid += c;
    invalid += "]|^((lpt|com)[1-9]|con|nul|prn)$|.*[\\. ]$|^ .*";
    appState.invalidNamePattern = std::make_shared<RegexPattern>(compileRegex(invalid, RX_CASELESS));
    // Loads the one text the notice needs, so the test can compare the finished sentence, with \q
    // turned into a quote and <FILE> into the path.
    ASSERT_EQ(langLoad("ID\ten\n124\tThe file name \\q<FILE>\\q is invalid. It will therefore be ignored.\n", "en",
                       appState.appLang),
              0);
  }
  void TearDown() override {
    setSetting("boxRoot", oldRoot_);
    appState.ignorePattern = oldIgnore_;
    appState.invalidNamePattern = oldInvalid_;
  }
  std::string oldRoot_;
  std::shared_ptr<RegexPattern> oldIgnore_, oldInvalid_;
};

TEST_F(BoxPaths, ParsesKeepsOutAndNotifies) {
  // Ignored, Invalid and Outside all give an empty box and file; they differ in the notice and the
  // log.
  enum Kind { Parsed, Ignored, Invalid, Outside };
  struct Case {
    std::string path;
    Kind kind;
    std::string box, file;
  } cases[] = {
      {kRoot + "Box", Parsed, "Box", ""},
      {kRoot + "Box/", Parsed, "Box", ""},
      {kRoot + "Box/a/b.txt", Parsed, "Box", "a/b.txt"},
      {kRoot + "Box/my-file.txt", Parsed, "Box", "my-file.txt"},
      {kRoot + "Box/two words.txt", Parsed, "Box", "two words.txt"},
      {kRoot + "Box/.git/config", Ignored, "", ""},
      {kRoot + "Box/report.docx~", Ignored, "", ""},
      {kRoot + "Box/~$report.docx", Ignored, "", ""},
      {kRoot + "Box/Thumbs.db", Ignored, "", ""},
      {kRoot + "Box/DESKTOP.INI", Ignored, "", ""},
      {kRoot + ".hidden box/a", Ignored, "", ""},
      {kRoot + "Box/a:b.txt", Invalid, "", ""},
      {kRoot + "Box/CON", Invalid, "", ""},
      {kRoot + "Box/ends in blank ", Invalid, "", ""},
      {kRoot + "Box/x/lpt1/y", Invalid, "", ""},
      {kRoot + "Box/tab\there", Invalid, "", ""},
      {kRoot + "Box/a//b", Invalid, "", ""},        // not a usable box path
      {kRoot + "Box/del\x7f", Invalid, "", ""},     // a control character the pattern lets through
      {"", Outside, "", ""},
      {"/elsewhere/Box/a.txt", Outside, "", ""},
      {"/home/u/Vantoro Boxes", Outside, "", ""},
  };
  for (const auto& c : cases) {
    // The flag may change only whether the user is told, not the parsed result.
    for (int64_t notify : {0, 1}) {
      SCOPED_TRACE(c.path + " notify " + std::to_string(notify));
      vt::AppEventRecorder recorder;
      vt::LogCapture log;
      // Stale values show that a rejected path has its fields cleared, not merely left alone.
      parsedPath p{c.path, "stale", "stale"};
      // A rejected path also returns 0, so a caller must look at boxName to tell.
      EXPECT_EQ(parseFilePath(p, notify), 0);
      EXPECT_EQ(p.path, c.path);
      EXPECT_EQ(p.boxName, c.box);
      EXPECT_EQ(p.filePath, c.file);
      const auto notices = recorder.events(AEV_NOTIFICATION);
      if (c.kind == Invalid && notify == 1) {
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].file, "The file name \"" + c.path + "\" is invalid. It will therefore be ignored.");
        EXPECT_EQ(notices[0].stuff, 0);
      } else {
        EXPECT_TRUE(notices.empty());
      }
      if (c.kind == Outside) {
        EXPECT_EQ(log.text(), "");
      }
      if (c.kind == Ignored) {
        EXPECT_NE(log.text().find("ignoring ["), std::string::npos);
      }
    }
  }
}

// A missing pattern must reject even a path that would otherwise parse as "Box" and "a.txt".
TEST_F(BoxPaths, WithoutACompiledPatternNothingPasses) {
  for (auto* slot : {&appState.ignorePattern, &appState.invalidNamePattern}) {
    // Each slot is put back before the next is broken, so every rejection comes from one pattern
    // alone.
    const auto kept = *slot;
    for (auto broken : {std::shared_ptr<RegexPattern>(), std::make_shared<RegexPattern>()}) {
      *slot = broken;
      parsedPath p{kRoot + "Box/a.txt", "", ""};
      EXPECT_EQ(parseFilePath(p, 0), 0);
      EXPECT_EQ(p.boxName, "");
      EXPECT_EQ(p.filePath, "");
    }
    *slot = kept;
  }
}

TEST_F(BoxPaths, MatchesTestTheLeafAndEveryFolderUpToTheRoot) {
  const RegexPattern dotted = compileRegex("^\\.", RX_NONE);
  struct Case {
    std::string path, root;
    int64_t matches;
  } cases[] = {
      {"/r/Box/.a/b/c", "/r", 1}, {"/r/Box/a/b/.c", "/r/", 1}, {"/r/Box/a/b/c/", "/r", 0},
      {"/.r/Box/a", "/.r", 0},     // the root's own components are never tested
      {"/r/Box/a", "", 1},          {"", "/r", 1},
  };
  // An empty path or an empty root counts as a match, and a trailing slash on either changes
  // nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " below " + c.root);
    EXPECT_EQ(pathMatches(&dotted, c.path, c.root), c.matches);
  }
  // No pattern reads as a match, which keeps the path out.
  EXPECT_EQ(pathMatches(nullptr, "/r/Box/a", "/r"), 1);
}

}  // namespace
