// The accept window's name checks, without a window: unusable names, a name
// another box holds (its folder there or not), pattern characters taken
// literally, and a file or folder of no box in the way.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/appstate.h"
#include "crypto/settings.h"
#include "gui/dialogs/accept.h"
#include "store/dbtestutil.h"

namespace {

class AcceptName : public vt::DbHome {
 protected:
  void SetUp() override {
    DbHome::SetUp();
    openMain();
    compileNamePatterns();
    root_ = homePath("Vantoro/");
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    appState.invalidNamePattern.reset();
    DbHome::TearDown();
  }
  void recordBox(const std::string& name, const std::string& uid) {
    Raw(dbFile()).exec("insert into boxes (providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
                       "accessCode, state) values ('https://p.test/', 1, '" + uid + "', '" + name +
                       "', '', 'o', 'K', 'a@b.c', 'c', 0)");
  }
  std::string root_;
};

TEST_F(AcceptName, EveryRuleOfTheName) {
  recordBox("Gone", "uidgone");  // its folder was removed by hand
  recordBox("Here", "uidhere");
  std::filesystem::create_directories(root_ + "Here");
  std::filesystem::create_directories(root_ + "a");
  std::filesystem::create_directories(root_ + "Stray");
  vt::writeFile(root_ + "notes.txt", "x");
  const std::string longest(200 - root_.size(), 'n');
  struct Case {
    std::string name;
    int64_t expected;
  } cases[] = {
      {"con", 125},  {"", 125},           {" x", 125},        {longest + "n", 125}, {"a/b", 125},
      {"Gone", 73},  {"Here", 73},        {"Stray", 76},      {"notes.txt", 76},    {"[ab]", 0},
      {"gone", 0},         {longest, 0},       {"Team", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(acceptNameCheck(c.name, "uidnew", root_), c.expected) << "[" << c.name << "]";
}

}  // namespace
