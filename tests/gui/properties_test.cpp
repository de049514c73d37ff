// The box properties window's name checks, without a window: another box's
// name first, then the folder-name rules, then anything already at the
// target, which a rename must never replace or merge into.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "box/box_fixture.h"
#include "core/strings.h"
#include "crypto/settings.h"
#include "gui/dialogs/properties.h"
#include "store/dbconst.h"

namespace fs = std::filesystem;

namespace properties_name_test {

class PropertiesName : public vt::BoxHome {
 protected:
  void SetUp() override {
    BoxHome::SetUp();
    compileNamePatterns();
  }
};

TEST_F(PropertiesName, OtherBoxesFirstThenTheNameThenWhatIsThere) {
  const int64_t a = addBox("A");
  (void)addBox("B", "", 0, "ann@example.com", "0123456789abcdef", ROLE_READ_WRITE);
  (void)addBox("Gone", "", BOX_DELETED);
  fs::create_directories(boxRoot() + "A");
  vt::writeFile(boxRoot() + "Old/keep.txt", "keep");
  fs::create_directories(boxRoot() + "Empty");
  vt::writeFile(boxRoot() + "notes.txt", "n");
  fs::create_symlink("/nowhere", boxRoot() + "dangling");
  // Another box's name wins over a folder of that name.
  fs::create_directories(boxRoot() + "B");
  const int64_t rootChars = CharCount(boxRoot());
  struct Case {
    std::string name;
    int64_t expected;
  };
  const Case cases[] = {
      {"", 1},
      {"A", 1},
      {"B", 73},
      {"con", 125},
      {"x.", 125},
      {"Evil\u202Etxt.exe", 125},
      {"a\u200Db", 125},
      {std::string(static_cast<size_t>(201 - rootChars), 'n'), 125},
      {std::string(static_cast<size_t>(200 - rootChars), 'n'), 0},
      {"Old", 76},
      {"Empty", 76},
      {"notes.txt", 76},
      {"dangling", 76},
      {"Gone", 0},
      {"Team2", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(boxRenameCheck(a, "A", c.name, boxRoot()), c.expected) << "[" << c.name << "]";
}

}  // namespace properties_name_test
