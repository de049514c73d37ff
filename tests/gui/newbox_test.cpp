// The new box window's name checks, without a window: the refused names,
// the path and byte limits, and the duplicate test on the exact typed name.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/appstate.h"
#include "core/strings.h"
#include "crypto/settings.h"
#include "gui/dialogs/newbox.h"
#include "store/dbtestutil.h"

namespace {

class NewBoxName : public vt::DbHome {
 protected:
  void SetUp() override {
    DbHome::SetUp();
    openMain();
    compileNamePatterns();
    root_ = homePath("Vantoro/");
  }
  void TearDown() override {
    appState.invalidNamePattern.reset();
    DbHome::TearDown();
  }
  void addBox(const std::string& name) {
    Raw(dbFile()).exec("insert into boxes (providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
                       "accessCode, state) values ('https://p.test/', 1, '', '" + name +
                       "', '', 'o', 'K', 'a@b.c', 'c', 0)");
  }
  std::string root_;
};

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(NewBoxName, RefusedAndAcceptedNames) {
  struct Case {
    std::string name;
    int64_t expected;
  };
  const Case cases[] = {
      {"", 125},          {"   ", 125},        {"CON", 125},  {"Lpt3", 125}, {"x.", 125}, {" x", 125},
      {"a/b", 125},       {"a:b", 125},        {"a\x07" "b", 125},
      {repeat("\xF0\x9F\x98\x80", 100), 125},  // 100 characters, 400 bytes
      // Characters that show nothing of themselves would go to the folder on disk.
      {"Evil\u202Etxt.exe", 125}, {"inv\u200Boice", 125}, {"soft\u00ADhyphen", 125}, {"\uFEFFbom", 125},
      {"a\u2060b", 125}, {"l\u200Er", 125},
      {"con1", 0},        {"aux", 0},          {"Projects 2026", 0}, {"caf\u00E9 \u05E9\u05DC", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(newBoxNameCheck(c.name, root_), c.expected) << "[" << c.name << "]";
}

TEST_F(NewBoxName, ThePathMayHoldTwoHundredCharacters) {
  // Counted in characters: a two-byte letter counts once.
  const std::string root = "/h/\xC3\xA9/";  // 5 characters
  EXPECT_EQ(newBoxNameCheck(std::string(195, 'n'), root), 0);
  EXPECT_EQ(newBoxNameCheck(std::string(196, 'n'), root), 125);
}

TEST_F(NewBoxName, OnlyABoxOfExactlyThatNameIsADuplicate) {
  addBox("Team");
  addBox("a");
  // No folder for either box: the name alone counts.
  EXPECT_EQ(newBoxNameCheck("Team", root_), 73);
  EXPECT_EQ(newBoxNameCheck("team", root_), 0);
  // Pattern characters are part of the name, never a pattern.
  EXPECT_EQ(newBoxNameCheck("[ab]", root_), 0);
  EXPECT_EQ(newBoxNameCheck("Tea?", root_), 125);
  EXPECT_EQ(newBoxNameCheck("T%", root_), 0);
}

}  // namespace
