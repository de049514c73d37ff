// A box made with "New Vantoro" while another box is selected, against the
// provider stand-in: once its folder reaches the tree, a click on it shows
// its own rows (none yet) in the file list and the versions, wherever its
// name puts it beside the selected box.
#include <gtest/gtest.h>

#include <string>

#include "core/appevents.h"
#include "core/lang.h"
#include "gui/guitest.h"
#include "gui/mainhome.h"
#include "gui/winhelpers.h"
#include "protocol/proto_fixture.h"
#include "store/dbconst.h"

namespace newboxselect {

constexpr int64_t kNewBoxOk = 11;

class NewBoxSelection : public vt::MainWindowOver<vt::ProtoHome> {
 protected:
  void SetUp() override {
    MainWindowOver::SetUp();
    if (HasFatalFailure()) return;
    installGuiDialogs();
    team_ = makeBox("Team").boxId;
    ASSERT_GT(team_, 0);
    Raw raw(dbFile());
    raw.exec("insert into files (boxId, name, perms, state) values (" + std::to_string(team_) + ", '', 16877, 0)");
    const std::string owner = raw.one("select min(id) from users where boxId = " + std::to_string(team_));
    for (const char* name : {"notes.txt", "plan.txt"}) {
      raw.exec("insert into files (boxId, name, perms, state, objectName) values (" + std::to_string(team_) + ", '" +
               name + "', 33188, " + std::to_string(FILE_SUBSCRIBED) + ", 'obj')");
      raw.exec("insert into versions (microTime, fileId, size, modDate, chkSum, userId, objectName, state) values "
               "(100, (select max(id) from files), 10, '2016-05-18 10:00:00', 'x', " + owner + ", 'obj', " +
               std::to_string(VERSION_CACHED) + ")");
    }
  }
  std::string one(const std::string& sql) { return Raw(dbFile()).one(sql); }
  // The tree row that shows this box, -1 when none does.
  int64_t rowOfBox(const std::string& name) {
    for (size_t i = 0; i < mw().treeList.size(); ++i)
      if (!mw().treeList.isTrash(i) && mw().treeList.filePath(i).empty() && mw().treeList.boxName(i) == name)
        return static_cast<int64_t>(i);
    return -1;
  }
  // A plain click on a row of the tree or the file list; the first click into
  // a list without a cursor only gives it the focus: clicked again until the
  // row is selected (bounded).
  bool selectRow(int64_t widget, ListView& view, int64_t row) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      int x = 0, y = 0;
      if (!vt::listRowPoint(widget, row, &x, &y) || !vt::xtestClick(x, y, 1)) return false;
      if (turnsUntil([&] { return view.selected() == row; }, 1500)) return true;
      (void)turnsUntil([] { return false; }, 900);  // not one double click with the next
    }
    return false;
  }
  // The new box window's number, 0 while there is none.
  static int64_t newBoxWindow() {
    return isWidget(kNewBoxOk) && gtk_widget_get_mapped(widgetHandle(kNewBoxOk)) ? widgetWindow(kNewBoxOk) : 0;
  }

  int64_t team_ = 0;
};

TEST_F(NewBoxSelection, ANewBoxClickedInTheTreeShowsItsOwnEmptyRows) {
  build();
  // One name sorts before the selected box, one after it.
  for (const std::string name : {"Photos", "Zeta"}) {
    SCOPED_TRACE(name);
    // Team selected, a file of it chosen: the versions show its rows.
    ASSERT_TRUE(selectRow(mw().tree, *mw().treeView, rowOfBox("Team")));
    ASSERT_TRUE(turnsUntil([&] { return mw().filesView->count() == 2; }));
    (void)turnsUntil([] { return false; }, 300);
    ASSERT_TRUE(selectRow(mw().files, *mw().filesView, 0));
    ASSERT_TRUE(turnsUntil([&] { return mw().detailsView->count() == 1; }));

    // "New Vantoro": the name typed into its field, then OK.
    vt::Injector inject(1500);
    inject.add([&](GtkWindow*) { return newBoxWindow() && vt::clickWidget(dialogWidget(newBoxWindow(), "boxName")); });
    inject.add([&](GtkWindow* w) {
      const int64_t field = newBoxWindow() ? dialogWidget(newBoxWindow(), "boxName") : 0;
      if (!field || !gtk_window_is_active(w) || gtk_window_get_focus(w) != widgetHandle(field)) return false;
      return vt::xtestType(name);
    });
    inject.add([&](GtkWindow*) {
      return newBoxWindow() && widgetText(dialogWidget(newBoxWindow(), "boxName")) == name &&
             vt::clickWidget(kNewBoxOk);
    });
    inject.start();
    ASSERT_TRUE(vt::clickWidget(mw().butNewBox));
    ASSERT_TRUE(turnsUntil([&] { return inject.done() == 3 && !newBoxWindow(); }, 30000));
    const std::string made = one("select id from boxes where name = '" + name + "'");
    ASSERT_FALSE(made.empty());

    // Its folder reaches the tree as the posting of the box root's new
    // folder tells it: its row, and the application event.
    Raw(dbFile()).exec("insert into files (boxId, name, perms, state) values (" + made + ", '', 16877, 0)");
    aevPush(AEV_CREATED, aevNewFileInfo(std::stoll(made), name, "", FILE_PERM_FOLDER), name);
    ASSERT_TRUE(turnsUntil([&] { return rowOfBox(name) >= 0; }));
    (void)turnsUntil([] { return false; }, 300);
    EXPECT_EQ(mw().filesView->count(), 2) << "the selected box keeps its list";

    ASSERT_TRUE(selectRow(mw().tree, *mw().treeView, rowOfBox(name)));
    EXPECT_TRUE(turnsUntil([&] { return mw().filesView->count() == 0 && mw().detailsView->count() == 0; }, 3000));
    EXPECT_EQ(mw().filesView->count(), 0);
    EXPECT_TRUE(mw().fileList.empty());
    EXPECT_EQ(mw().detailsView->count(), 0);
    EXPECT_TRUE(mw().versionList.empty());
  }
}

}  // namespace newboxselect
