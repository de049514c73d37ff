// The role choice list filled from a fresh database on the GUI thread's own connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/guitest.h"
#include "gui/roles.h"
#include "store/dbtestutil.h"

namespace {

// Loads the roles into a combo box and reads back the texts, the role ids kept as item data, and
// the selected index. The fixture opens the database before the window and its combo, and closes
// the window before the database home is taken down. Tests load into the same combo repeatedly,
// which shows whether a load clears what the last one left.
class Roles : public vt::DbHome {
 protected:
  void SetUp() override {
    vt::DbHome::SetUp();
    ASSERT_TRUE(vt::guiUp());
    openMain();
    win_ = openWindow(TK_AUTO, 40, 40, 240, 80, "roles", WF_SYSMENU | WF_TITLEBAR | WF_INVISIBLE);
    ASSERT_NE(win_, 0);
    combo_ = createWidget(TK_AUTO, WK_COMBOBOX, 10, 10, 200, 30, "");
    ASSERT_NE(combo_, 0);
  }
  void TearDown() override {
    closeWindow(win_);
    vt::DbHome::TearDown();
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (int64_t i = 0; i < countWidgetItems(combo_); ++i) out.push_back(widgetItemText(combo_, i));
    return out;
  }
  std::vector<int64_t> data() const {
    std::vector<int64_t> out;
    for (int64_t i = 0; i < countWidgetItems(combo_); ++i) out.push_back(widgetItemData(combo_, i));
    return out;
  }
  int64_t win_ = 0, combo_ = 0;
};

TEST_F(Roles, FreshDatabaseOffersFourRolesCheapestFirst) {
  EXPECT_EQ(loadRoles(combo_, -1), 0);
  EXPECT_EQ(texts(), (std::vector<std::string>{"Read", "Read/Write", "Read/Write/Publish", "Administrator"}));
  EXPECT_EQ(data(), (std::vector<int64_t>{3, 4, 2, 1}));
  EXPECT_EQ(widgetState(combo_), 0);
  EXPECT_EQ(logLines("idx:0 roleId:3 langId: [58]").size(), 1u);
  EXPECT_FALSE(logLines("SQL select id, boxLangId from roles where serverId is null and id != 5").empty());

  struct Case {
    // -1, the excluded 5 and the unknown 999 fall back to item 0; role 2 stands third in {3, 4, 2,
    // 1}, so its index is 2.
    int64_t roleId, item;
  } cases[] = {{-1, 0}, {5, 0}, {999, 0}, {2, 2}, {1, 3}, {3, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(loadRoles(combo_, c.roleId), 0);
    EXPECT_EQ(countWidgetItems(combo_), 4) << c.roleId;  // filled anew, not added to
    EXPECT_EQ(widgetState(combo_), c.item) << c.roleId;
  }
}

TEST_F(Roles, ServerRolesNeverShow) {
  // With serverId 77 the row fails the query's "serverId is null".
  ASSERT_EQ(sqlExec("insert into roles (microTime, boxLangId, serverId, perms) values (0, 58, 77, 0)"), 0);
  EXPECT_EQ(loadRoles(combo_, -1), 0);
  EXPECT_EQ(data(), (std::vector<int64_t>{3, 4, 2, 1}));
}

TEST_F(Roles, NoRolesTableGivesAnEmptyList) {
  // Fills the list first, so that the empty one below proves that a failed query still clears it;
  // loadRoles gives 0 even then, and the log tells of the failure.
  ASSERT_EQ(loadRoles(combo_, -1), 0);
  ASSERT_EQ(sqlExec("drop table roles"), 0);
  EXPECT_EQ(loadRoles(combo_, 2), 0);
  EXPECT_EQ(countWidgetItems(combo_), 0);
  EXPECT_FALSE(logLines("ret:").empty());
}

}  // namespace
