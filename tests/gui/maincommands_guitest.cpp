// The main window's entry commands under the private X server, over a real
// box with files, versions, cached objects and a trash: what each popup item
// writes to the database and queues, what it shows, which menu a click
// opens, and files dragged in by another program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "box/purge.h"
#include "box/sub_fixture.h"
#include "core/appevents.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/saveto.h"
#include "gui/boxtree.h"
#include "gui/dndpeer.h"
#include "gui/entrycommands.h"
#include "gui/appeventhandler.h"
#include "gui/filelist.h"
#include "gui/imgbutton.h"
#include "gui/guitest.h"
#include "gui/maincommands.h"
#include "gui/mainhome.h"
#include "gui/mainwindow.h"
#include "gui/toolkit/storecolumns.h"
#include "gui/versions.h"
#include "store/dbconst.h"
#include "support/apprecorder.h"
#include "support/testsupport.h"
#include "sync/local/fev.h"
#include "sync/local/tDrops.h"

namespace maincmds_gui {

constexpr int64_t kLinksClose = 90;  // the publish links window's Close button

int64_t openLinksWindow() {
  return isWidget(kLinksClose) && gtk_widget_get_mapped(widgetHandle(kLinksClose)) ? widgetWindow(kLinksClose) : 0;
}

class MainCommands : public vt::MainWindowOver<vt::SubHome> {
 protected:
  void SetUp() override {
    vt::MainWindowOver<vt::SubHome>::SetUp();
    addFolder("");
    // Two files in the trash of the box.
    Raw raw(dbFile());
    const std::string old = std::to_string(addFile("a/old.txt", obj("o1"), FILE_PERM_DELETED));
    addVersion(std::stoll(old), obj("o1"), "old", 100, 0);
    for (const std::string& id : {std::to_string(fileId("a/b/gone.txt")), old})
      raw.exec("insert into events (microTime, boxId, type, userId, subjectId) values (1463565600000000, " +
               std::to_string(box()) + ", " + std::to_string(EVENT_DELETED) + ", 1, " + id + ")");
  }
  void TearDown() override {
    setSaveToHandler(nullptr);
    setSetting("publishLimit", "");
    vt::MainWindowOver<vt::SubHome>::TearDown();
  }

  // Shows the tree item of `path` ("Team", "Team/a/b"; trash: the box's
  // Recovery item) with its files.
  void showTree(const std::string& path, bool trash = false) {
    for (size_t i = 0; i < mw().treeList.size(); ++i) {
      const treeEntry e = mw().treeList[i];
      if (getEntryPath(e) == path && (e.isTrash != 0) == trash) {
        mw().treeView->select(static_cast<int64_t>(i));
        mw().activeView = mw().tree;
        mw().lastTreeIndex = static_cast<int64_t>(i);
        updateFiles();
        return;
      }
    }
    ADD_FAILURE() << "no tree item " << path;
  }
  int64_t fileRow(const std::string& name) {
    for (size_t i = 0; i < mw().fileList.size(); ++i)
      if (mw().fileList[i].filePath == name) return static_cast<int64_t>(i);
    ADD_FAILURE() << "no file row " << name;
    return -1;
  }
  // Selects the rows of these files (paths in the box) in the file list and
  // makes it the active view.
  void selectFiles(const std::vector<std::string>& names) {
    GtkTreeSelection* sel = gtk_tree_view_get_selection(GTK_TREE_VIEW(widgetHandle(mw().files)));
    gtk_tree_selection_unselect_all(sel);
    for (const std::string& n : names) {
      GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<gint>(fileRow(n)), -1);
      gtk_tree_selection_select_path(sel, path);
      gtk_tree_path_free(path);
    }
    mw().activeView = mw().files;
    (void)updateDetails();
  }
  // Selects the version row of that object in the details.
  void selectVersion(const std::string& objectName) {
    for (size_t i = 0; i < mw().versionList.size(); ++i)
      if (mw().versionList[i].objectName == objectName) {
        mw().detailsView->select(static_cast<int64_t>(i));
        return;
      }
    ADD_FAILURE() << "no version " << objectName;
  }
  int64_t versionStateOf(const std::string& objectName) { return versionState(objectName); }
  std::vector<std::string> infoTexts(vt::AppEventRecorder& r) {
    std::vector<std::string> out;
    for (const vt::RecordedMessage& m : r.messages())
      if (m.kind == vt::RecordedMessage::InfoBox) out.push_back(m.text);
    return out;
  }
  // Answers the next yes/no question; the question's texts go to *asked.
  static void answer(vt::Injector& inject, bool yes, std::string* asked = nullptr) {
    inject.add([yes, asked](GtkWindow* w) {
      if (!GTK_IS_MESSAGE_DIALOG(w)) return false;
      if (asked) {
        std::vector<std::string> labels;
        vt::labelsBelow(GTK_WIDGET(w), &labels);
        for (const std::string& l : labels) *asked += l + "|";
      }
      gtk_dialog_response(GTK_DIALOG(w), yes ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
      return true;
    });
    inject.start();
  }
  // Reads the publish links window's text and closes it.
  static void readLinks(vt::Injector& inject, std::string* shown) {
    inject.add([shown](GtkWindow*) {
      if (!openLinksWindow()) return false;
      *shown = widgetText(dialogWidget(openLinksWindow(), "links"));
      (void)postWindowEvent(WE_CLOSE, openLinksWindow(), 0);
      return true;
    });
    inject.start();
  }
  void setRole(int64_t role) {
    Raw(dbFile()).exec("update users set roleId = " + std::to_string(role) + " where boxId = " + std::to_string(box()));
  }
};

TEST_F(MainCommands, LocalCopyOnAndOffSetAndClearTheSubscriptionOfEachEntry) {
  build();
  showTree("Team/a/b");
  selectFiles({"a/b/c.txt", "a/b/d"});
  EXPECT_TRUE(entryMenuCommand(MM_LOCAL_ON));
  EXPECT_EQ(filesWith(FILE_SUBSCRIBED), (std::set<std::string>{"a/b/c.txt", "a/b/d/e.txt"}));
  // Off for the folder only.
  showTree("Team/a/b");
  selectFiles({"a/b/d"});
  EXPECT_TRUE(entryMenuCommand(MM_LOCAL_OFF));
  EXPECT_EQ(filesWith(FILE_SUBSCRIBED), (std::set<std::string>{"a/b/c.txt"}));
}

TEST_F(MainCommands, DeletePastVersionsOnlyAfterYes) {
  Raw(dbFile()).exec("update files set state = " + std::to_string(FILE_SUBSCRIBED) + " where name = 'a/b/c.txt'");
  build();
  for (bool yes : {false, true}) {
    showTree("Team/a/b");
    selectFiles({"a/b/c.txt"});
    vt::Injector inject;
    std::string asked;
    answer(inject, yes, &asked);
    EXPECT_TRUE(entryMenuCommand(MM_DELETE_PAST));
    EXPECT_EQ(inject.done(), 1u);
    EXPECT_NE(asked.find(appText(253)), std::string::npos);
    EXPECT_EQ(filesWith(FILE_ZAP_REQUEST).size(), yes ? 1u : 0u) << yes;
  }
}

TEST_F(MainCommands, PublishShowsTheLinksEncodedAndWakesThePushUnpublishToo) {
  const int64_t id = addSimple("a/my #1 100%.txt");
  setSetting("publishLimit", "15000000");
  build();
  vt::AppEventRecorder recorder;
  showTree("Team/a");
  selectFiles({"a/my #1 100%.txt"});
  // Nothing published yet.
  EXPECT_TRUE(entryMenuCommand(MM_SHOW_LINKS));
  EXPECT_EQ(infoTexts(recorder), (std::vector<std::string>{appText(235)}));

  appState.pushNow = false;
  std::string shown;
  {
    vt::Injector inject;
    readLinks(inject, &shown);
    EXPECT_TRUE(entryMenuCommand(MM_PUBLISH));
    EXPECT_EQ(inject.done(), 1u);
  }
  EXPECT_TRUE(appState.pushNow.load());
  // The link's file name encoded, so that nothing in it cuts the link short.
  ASSERT_FALSE(shown.empty());
  EXPECT_NE(shown.find("/my%20%231%20100%25.txt\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(' '), std::string::npos) << shown;
  EXPECT_EQ(shown.find('#'), std::string::npos) << shown;
  EXPECT_EQ(std::stoll(one("select state from versions where fileId = " + std::to_string(id))) &
                VERSION_PUBLISH_REQUEST,
            VERSION_PUBLISH_REQUEST);

  appState.pushNow = false;
  showTree("Team/a");
  selectFiles({"a/my #1 100%.txt"});
  EXPECT_TRUE(entryMenuCommand(MM_UNPUBLISH));
  EXPECT_TRUE(appState.pushNow.load());
}

TEST_F(MainCommands, TrashOpenAndSaveMarkTheNewestVersionsAndAskForOnePullPerBox) {
  build();
  vt::AppEventRecorder recorder;
  showTree("Team", true);
  ASSERT_EQ(mw().fileList.size(), 2u);
  selectFiles({"a/b/gone.txt", "a/old.txt"});
  (void)pullRequests();
  EXPECT_TRUE(entryMenuCommand(MM_TRASH_OPEN));
  EXPECT_EQ(versionStateOf(obj("g1")) & (VERSION_ACT_WHEN_DOWNLOADED | VERSION_SAVE_AS), VERSION_ACT_WHEN_DOWNLOADED);
  EXPECT_EQ(versionStateOf(obj("o1")) & (VERSION_ACT_WHEN_DOWNLOADED | VERSION_SAVE_AS), VERSION_ACT_WHEN_DOWNLOADED);
  EXPECT_EQ(infoTexts(recorder),
            (std::vector<std::string>{appTextFmt(116, {{"NAMES", "a/b/gone.txt\na/old.txt\n"}})}));
  EXPECT_EQ(pullRequests(), (std::vector<std::string>{"uidteam"}));

  // Save Copy As without a version: the first file only.
  Raw(dbFile()).exec("update versions set state = state & ~" + std::to_string(VERSION_ACT_WHEN_DOWNLOADED));
  recorder.clear();
  selectFiles({"a/b/gone.txt", "a/old.txt"});
  EXPECT_TRUE(entryMenuCommand(MM_TRASH_SAVE));
  EXPECT_EQ(versionStateOf(obj("g1")) & VERSION_SAVE_AS, VERSION_SAVE_AS);
  EXPECT_EQ(versionStateOf(obj("o1")) & (VERSION_ACT_WHEN_DOWNLOADED | VERSION_SAVE_AS), 0);
  EXPECT_EQ(infoTexts(recorder), (std::vector<std::string>{appTextFmt(116, {{"NAMES", "a/b/gone.txt\n"}})}));
  EXPECT_EQ(pullRequests(), (std::vector<std::string>{"uidteam"}));
}

// The trash list over refills: rows in path order without regard to case,
// each with the document icon; the selected file stays selected when a
// refill moves its row, and a look at a folder in between leaves none.
TEST_F(MainCommands, TrashRowsKeepTheirOrderAndTheSelectedFileOverRefills) {
  build();
  showTree("Team", true);
  ASSERT_EQ(mw().fileList.size(), 2u);
  (void)turnsUntil([] { return false; }, 300);  // the list laid out and the window's own events handled
  int x = 0, y = 0;
  ASSERT_TRUE(vt::listRowPoint(mw().files, 1, &x, &y));
  ASSERT_TRUE(vt::xtestClick(x, y, 1));
  ASSERT_TRUE(turnsUntil([&] { return mw().lastFileIndex == 1; }))
      << x << "," << y << " " << mw().filesView->selectedRows().size() << " " << mw().fileList.size();
  EXPECT_EQ(mw().filesView->selectedRows(), std::vector<int64_t>{1});

  // One deleted file before the selected one, one after it.
  Raw raw(dbFile());
  for (const auto& [name, tag] : {std::pair{"A/0.txt", "t1"}, {"B.txt", "t2"}}) {
    const int64_t id = addFile(name, obj(tag), FILE_PERM_DELETED);
    addVersion(id, obj(tag), name, 100, 0);
    raw.exec("insert into events (microTime, boxId, type, userId, subjectId) values (1463565600000000, " +
             std::to_string(box()) + ", " + std::to_string(EVENT_DELETED) + ", 1, " + std::to_string(id) + ")");
  }
  updateFiles();
  const std::vector<std::string> order = {"A/0.txt", "a/b/gone.txt", "a/old.txt", "B.txt"};
  ASSERT_EQ(mw().filesView->count(), 4);
  GtkTreeModel* model = gtk_tree_view_get_model(GTK_TREE_VIEW(widgetHandle(mw().files)));
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(mw().fileList[i].filePath, order[i]);
    EXPECT_EQ(widgetItemText(mw().files, static_cast<int64_t>(i), 1), order[i]);
    GtkTreeIter it;
    GdkPixbuf* icon = nullptr;
    ASSERT_TRUE(gtk_tree_model_iter_nth_child(model, &it, nullptr, static_cast<gint>(i)));
    gtk_tree_model_get(model, &it, TK_ICON_COLUMN, &icon, -1);
    EXPECT_NE(icon, nullptr) << order[i];
    if (icon) g_object_unref(icon);
  }
  EXPECT_EQ(mw().lastFileIndex, 2);
  EXPECT_EQ(mw().filesView->selectedRows(), std::vector<int64_t>{2});

  showTree("Team/a");
  EXPECT_EQ(mw().filesView->selectedRows(), std::vector<int64_t>{});
  ASSERT_FALSE(mw().fileList.empty());
  for (size_t i = 0; i < mw().fileList.size(); ++i) {
    const std::string& path = mw().fileList[i].filePath;
    EXPECT_EQ(widgetItemText(mw().files, static_cast<int64_t>(i), 1), path.substr(path.rfind('/') + 1));
  }
  showTree("Team", true);
  EXPECT_EQ(mw().filesView->count(), 4);
  EXPECT_EQ(mw().lastFileIndex, -1);
  EXPECT_EQ(mw().filesView->selectedRows(), std::vector<int64_t>{});
}

TEST_F(MainCommands, RestoreLatestIsRefusedWhileBusyAndMarksEveryEntryOtherwise) {
  build();
  vt::AppEventRecorder recorder;
  showTree("Team", true);
  selectFiles({"a/b/gone.txt", "a/old.txt"});
  (void)pullRequests();
  mw().busy = 1;
  EXPECT_TRUE(entryMenuCommand(MM_TRASH_RESTORE));
  EXPECT_EQ(infoTexts(recorder), (std::vector<std::string>{appText(236)}));
  EXPECT_EQ(versionStateOf(obj("g1")) & VERSION_RESTORE, 0);
  EXPECT_TRUE(pullRequests().empty());

  recorder.clear();
  mw().busy = 0;
  EXPECT_TRUE(entryMenuCommand(MM_TRASH_RESTORE));
  EXPECT_EQ(infoTexts(recorder), (std::vector<std::string>{appText(258)}));
  EXPECT_EQ(versionStateOf(obj("g1")) & VERSION_RESTORE, VERSION_RESTORE);
  EXPECT_EQ(versionStateOf(obj("o1")) & VERSION_RESTORE, VERSION_RESTORE);
  EXPECT_EQ(pullRequests(), (std::vector<std::string>{"uidteam"}));
}

TEST_F(MainCommands, PermanentDeleteMarksAndWakesThePushOnlyWhenTheRoleAllowsIt) {
  build();
  {
    // A member who may not delete on the server: one error dialog for both
    // files, nothing marked, no push.
    setRole(ROLE_READ_WRITE);
    vt::AppEventRecorder recorder;
    showTree("Team", true);
    selectFiles({"a/b/gone.txt", "a/old.txt"});
    appState.pushNow = false;
    vt::Injector inject;
    answer(inject, true);
    EXPECT_TRUE(entryMenuCommand(MM_TRASH_DELETE));
    std::vector<vt::RecordedMessage> shown = recorder.messages();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, vt::RecordedMessage::ErrorDialog);
    EXPECT_EQ(shown[0].code, SERVER_DELETE_NOT_ALLOWED);
    EXPECT_FALSE(appState.pushNow.load());
    EXPECT_TRUE(filesWith(FILE_SERVER_DELETE_REQUEST).empty());
  }
  setRole(ROLE_OWNER);
  for (bool yes : {false, true}) {
    showTree("Team", true);
    selectFiles({"a/b/gone.txt", "a/old.txt"});
    appState.pushNow = false;
    vt::Injector inject;
    std::string asked;
    answer(inject, yes, &asked);
    EXPECT_TRUE(entryMenuCommand(MM_TRASH_DELETE));
    EXPECT_NE(asked.find(appText(257)), std::string::npos);
    EXPECT_EQ(appState.pushNow.load(), yes);
    EXPECT_EQ(filesWith(FILE_SERVER_DELETE_REQUEST).size(), yes ? 2u : 0u);
  }
  // The refresh took the deleted files out of the trash list.
  EXPECT_TRUE(mw().fileList.empty());
}

TEST_F(MainCommands, VersionCopiesActOnALocalVersionAtOnceAndFetchAnyOther) {
  vt::FakePrograms programs;
  programs.add("xdg-open");
  std::vector<std::string> saved;
  setSaveToHandler([&](const std::string& source, const std::string&) {
    saved.push_back(source);
    return int64_t{0};
  });
  const int64_t r = addFile("a/b/r.txt", obj("r2"), 0, FILE_SUBSCRIBED);
  addVersion(r, obj("r1"), "r one", 100, VERSION_CACHED);
  addVersion(r, obj("r2"), "r two", 200, 0);
  build();
  vt::AppEventRecorder recorder;

  // Here: opened (a copy under tmp/restored) or saved at once, nothing asked of the provider.
  showTree("Team/a/b");
  selectFiles({"a/b/r.txt"});
  selectVersion(obj("r1"));
  EXPECT_TRUE(entryMenuCommand(MM_VERSION_OPEN));
  ASSERT_TRUE(vt::waitUntil([&] { return programs.calls("xdg-open").size() == 1; }));
  EXPECT_EQ(vt::readFile(programs.calls("xdg-open")[0].at(0)), "r one");
  EXPECT_TRUE(entryMenuCommand(MM_VERSION_SAVE));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(vt::readFile(saved[0]), "r one");
  EXPECT_TRUE(infoTexts(recorder).empty());

  // Not here: fetched with the act-after-download bit, and the user told.
  for (int64_t mode : {int64_t{0}, VERSION_SAVE_AS}) {
    recorder.clear();
    Raw(dbFile()).exec("update versions set state = 0 where objectName = '" + obj("r2") + "'");
    selectVersion(obj("r2"));
    EXPECT_TRUE(entryMenuCommand(mode ? MM_VERSION_SAVE : MM_VERSION_OPEN));
    EXPECT_EQ(versionStateOf(obj("r2")) & (VERSION_ACT_WHEN_DOWNLOADED | VERSION_SAVE_AS),
              VERSION_ACT_WHEN_DOWNLOADED | mode);
    EXPECT_EQ(infoTexts(recorder), (std::vector<std::string>{appTextFmt(116, {{"NAMES", "a/b/r.txt\n"}})}));
  }
  EXPECT_EQ(programs.calls("xdg-open").size(), 1u);
}

TEST_F(MainCommands, VersionItemsActOnTheSelectedVersion) {
  Raw(dbFile()).exec("update files set state = " + std::to_string(FILE_SUBSCRIBED) + " where name = 'a/b/c.txt'");
  setSetting("publishLimit", "15000000");
  build();
  showTree("Team/a/b");
  selectFiles({"a/b/c.txt"});
  selectVersion(obj("c2"));
  // Local Copy Off of a kept version: that version is no longer kept.
  EXPECT_TRUE(entryMenuCommand(MM_VERSION_LOCAL_OFF));
  EXPECT_EQ(versionStateOf(obj("c2")) & VERSION_KEPT, 0);

  // Publish of an older version: its own link, the push woken.
  showTree("Team/a/b");
  selectFiles({"a/b/c.txt"});
  selectVersion(obj("c1"));
  appState.pushNow = false;
  std::string shown;
  vt::Injector inject;
  readLinks(inject, &shown);
  EXPECT_TRUE(entryMenuCommand(MM_VERSION_PUBLISH));
  EXPECT_EQ(inject.done(), 1u);
  EXPECT_NE(shown.find("/c.txt\n"), std::string::npos) << shown;
  EXPECT_TRUE(appState.pushNow.load());
}

// The selection events set the invite button for the selected box's role,
// also when the selected row stays the same.
TEST_F(MainCommands, SelectionEventsSetTheInviteButtonForTheRole) {
  const int64_t other = addBox("Theirs", "uidtheirs", 0, "ann@example.com", "0123456789abcdef", ROLE_READ);
  addFolder("", other);
  addSimple("f.txt", other);
  build();
  auto handle = [](int64_t type) {
    (void)aevPush(type, 0, "");
    while (auto e = queueTryPopAs<aevEvent>(appState.appEventQueue.get())) (void)handleAppEvent(std::move(e));
  };
  for (int round = 0; round < 2; ++round) {
    showTree("Theirs");
    handle(AEV_SELECTION);
    EXPECT_TRUE(imgButtonIsDisabled(mw().butInvite)) << round;
    showTree("Team");
    handle(AEV_SELECTION);
    EXPECT_FALSE(imgButtonIsDisabled(mw().butInvite)) << round;
  }
  showTree("Theirs");
  handle(AEV_SELECTION);
  selectFiles({"f.txt"});
  (void)imgButtonDisable(mw().butInvite, 0);
  handle(AEV_FILE_SELECTION);
  EXPECT_TRUE(imgButtonIsDisabled(mw().butInvite));
}

}  // namespace maincmds_gui

namespace maincmds_gui {

// Real clicks and drags: the window's own loop takes them.
class MainClicks : public MainCommands {
 protected:
  void pass(int ms) { (void)turnsUntil([] { return false; }, ms); }
  // The window built, the pointer resting over it (without a window
  // manager the keyboard follows the pointer).
  void buildUnderPointer() {
    build();
    int x = 0, y = 0;
    ASSERT_TRUE(vt::widgetPoint(windowHandle(win()), 0.5, 0.5, &x, &y));
    ASSERT_TRUE(vt::xtestMove(x, y));
    pass(200);
  }
  bool rowAt(int64_t widget, int64_t row, int* x, int* y) { return vt::listRowPoint(widget, row, x, y); }
  void closeMenus() {
    (void)vt::xtestKey("Escape");
    (void)turnsUntil([] { return !vt::popupShows(appText(175)) && !vt::popupShows(appText(118)); }, 2000);
  }
  bool itemEnabled(int64_t text, const std::string& dots = "") {
    GtkWidget* item = vt::shownPopupItem(appText(text) + dots);
    return item && gtk_widget_get_sensitive(item);
  }
  bool clickItem(int64_t text, const std::string& dots = "") {
    GtkWidget* item = vt::shownPopupItem(appText(text) + dots);
    int x = 0, y = 0;
    return item && vt::widgetPoint(item, 0.5, 0.5, &x, &y) && vt::xtestClick(x, y, 1);
  }
  // A row selected with a left click, then right-clicked (another button:
  // GDK never reads the two as one double click).
  bool rightClickRow(int64_t widget, int64_t row) {
    int x = 0, y = 0;
    if (!selectRow(widget, row) || !rowAt(widget, row, &x, &y)) return false;
    return vt::xtestClick(x, y, 3);
  }
  // Selects the row with a left click. The first click into a list that
  // has no cursor yet only gives it the focus (GTK puts its cursor on the
  // first row then): clicked again until the row is selected (bounded).
  bool selectRow(int64_t widget, int64_t row) {
    ListView* view = widget == mw().files ? mw().filesView.get() : mw().detailsView.get();
    for (int attempt = 0; attempt < 3; ++attempt) {
      int x = 0, y = 0;
      if (!rowAt(widget, row, &x, &y) || !vt::xtestClick(x, y, 1)) return false;
      if (turnsUntil([&] { return view->selected() == row; }, 1000)) return true;
      apart();
    }
    return false;
  }
  // Two clicks of one button on one spot far enough apart that GDK does not
  // count them as one.
  void apart() {
    gint doubleClickMs = 400;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &doubleClickMs, nullptr);
    pass(2 * doubleClickMs + 100);
  }
  // The version menu (and not the trash's) is on screen.
  static bool versionMenuShows() { return vt::popupShows(appText(106)) && !vt::popupShows(appText(249)); }
  static bool trashMenuShows() { return vt::popupShows(appText(249)); }
  static bool contextMenuShows() { return vt::popupShows(appText(175)); }
};

TEST_F(MainClicks, EachClickOpensTheMenuOfWhatItHit) {
  Raw(dbFile()).exec("update files set state = " + std::to_string(FILE_SUBSCRIBED) + " where name = 'a/b/c.txt'");
  buildUnderPointer();
  showTree("Team/a/b");
  ASSERT_EQ(mw().fileList.size(), 2u);  // the folder d, then c.txt
  const int64_t c = fileRow("a/b/c.txt"), d = fileRow("a/b/d");
  int x = 0, y = 0;

  // A right click on a file row: the context menu, its items for that file
  // (here, current and wanted: Open and Local Copy Off, no Local Copy On).
  ASSERT_TRUE(rightClickRow(mw().files, c));
  ASSERT_TRUE(turnsUntil(contextMenuShows));
  EXPECT_TRUE(itemEnabled(175));
  EXPECT_FALSE(itemEnabled(62));
  EXPECT_TRUE(itemEnabled(63));
  EXPECT_TRUE(itemEnabled(52, "..."));  // the owner may invite
  closeMenus();

  // A double click with two rows selected: the context menu, nothing opened.
  ASSERT_TRUE(selectRow(mw().files, d));
  ASSERT_TRUE(rowAt(mw().files, c, &x, &y));
  ASSERT_TRUE(vt::xtestKeyHold("Shift_L", true));
  ASSERT_TRUE(vt::xtestClick(x, y, 1, 2));
  ASSERT_TRUE(vt::xtestKeyHold("Shift_L", false));
  EXPECT_TRUE(turnsUntil(contextMenuShows));
  EXPECT_EQ(mw().filesView->selectedRows().size(), 2u);
  closeMenus();
  apart();

  // A details row: the version menu.
  ASSERT_TRUE(selectRow(mw().files, c));
  ASSERT_TRUE(turnsUntil([&] { return mw().detailsView->count() == 3; }));
  ASSERT_TRUE(rightClickRow(mw().details, 0));
  EXPECT_TRUE(turnsUntil(versionMenuShows));
  closeMenus();

  // In the trash: the trash menu for a file row and for a details row.
  showTree("Team", true);
  ASSERT_EQ(mw().fileList.size(), 2u);
  ASSERT_TRUE(rightClickRow(mw().files, 0));
  EXPECT_TRUE(turnsUntil(trashMenuShows));
  EXPECT_FALSE(contextMenuShows());
  closeMenus();
  ASSERT_TRUE(turnsUntil([&] { return mw().detailsView->count() == 1; }));
  ASSERT_TRUE(rightClickRow(mw().details, 0));
  EXPECT_TRUE(turnsUntil(trashMenuShows));
  closeMenus();
}

// A box picked in the tree with the mouse is what the box commands act on,
// from the toolbar and from the tree's menu, whichever box was shown before.
TEST_F(MainClicks, ABoxClickedInTheTreeOpensItsWindowFromTheToolbarAndTheMenu) {
  constexpr int64_t kInviteCancel = 30, kMembersClose = 41, kPropertiesSave = 71;
  // Zed's role may not invite: the toolbar button follows the box clicked.
  const int64_t other = addBox("Zed", "uidzed", 0, "ann@example.com", "0123456789abcdef", ROLE_READ);
  addFolder("", other);
  addSimple("z.txt", other);
  for (const char* name : {"one.txt", "two.txt"}) addSimple(name);
  buildUnderPointer();
  auto treeRow = [&](const std::string& path) -> int64_t {
    for (size_t i = 0; i < mw().treeList.size(); ++i)
      if (getEntryPath(mw().treeList[i]) == path && !mw().treeList[i].isTrash) return static_cast<int64_t>(i);
    ADD_FAILURE() << "no tree item " << path;
    return -1;
  };
  const int64_t team = treeRow("Team"), zed = treeRow("Zed");
  // Clicks a tree row and lets the loop take the selection in.
  auto clickTree = [&](int64_t row) {
    int x = 0, y = 0;
    ASSERT_TRUE(vt::listRowPoint(mw().tree, row, &x, &y));
    for (int attempt = 0; attempt < 3 && mw().lastTreeIndex != row; ++attempt) {
      if (attempt > 0) apart();
      ASSERT_TRUE(vt::xtestClick(x, y, 1));
      (void)turnsUntil([&] { return mw().lastTreeIndex == row; }, 1500);
    }
    ASSERT_EQ(mw().lastTreeIndex, row);
  };
  struct Case {
    const char* how;
    int64_t menuText;  // 0: the toolbar's Invite button
    int64_t marker;    // a widget of the window that must open
  };
  const Case cases[] = {
      {"toolbar Invite", 0, kInviteCancel},
      {"menu Invite", 52, kInviteCancel},
      {"menu Members", 90, kMembersClose},
      {"menu Properties", 130, kPropertiesSave},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Another box shown first: picking Team changes what the lists show.
    ASSERT_NO_FATAL_FAILURE(clickTree(zed));
    EXPECT_TRUE(imgButtonIsDisabled(mw().butInvite));
    ASSERT_NO_FATAL_FAILURE(clickTree(team));
    EXPECT_FALSE(imgButtonIsDisabled(mw().butInvite));
    ASSERT_EQ(mw().fileList.size(), 6u);  // five folders and the two files of Team's top

    std::string opened, refused;
    int64_t box = 0;
    vt::Injector inject(1000);
    inject.add([&](GtkWindow* w) {
      if (vt::isMessageWith(w, appText(181))) {
        refused = appText(181);
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
        return true;
      }
      if (!isWidget(c.marker) || !gtk_widget_get_mapped(widgetHandle(c.marker))) return false;
      box = widgetWindow(c.marker);
      if (!vt::shown(box)) return false;
      opened = c.marker == kInviteCancel     ? widgetText(dialogWidget(box, "lblInfo"))
               : c.marker == kPropertiesSave ? widgetText(dialogWidget(box, "name"))
                                             : "members";
      return opened != "-";  // the definition's placeholder: not filled yet
    });
    // Closed as the title bar's button does, asked again while it stays
    // (a layout pass of a window just shown drops the requests waiting).
    auto askedAt = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    inject.add([&](GtkWindow*) {
      if (!box || !isWidget(c.marker) || !gtk_widget_get_mapped(widgetHandle(c.marker))) return true;
      if (std::chrono::steady_clock::now() - askedAt > std::chrono::milliseconds(500)) {
        (void)postWindowEvent(WE_CLOSE, box, 0);
        askedAt = std::chrono::steady_clock::now();
      }
      return false;
    });
    inject.start();
    if (c.menuText == 0) {
      ASSERT_TRUE(vt::clickWidget(mw().butInvite));
    } else {
      int x = 0, y = 0;
      ASSERT_TRUE(vt::listRowPoint(mw().tree, team, &x, &y));
      ASSERT_TRUE(vt::xtestClick(x, y, 3));
      ASSERT_TRUE(turnsUntil(contextMenuShows));
      ASSERT_TRUE(clickItem(c.menuText, "..."));
    }
    EXPECT_TRUE(turnsUntil([&] { return inject.done() == 2; }, 8000));
    EXPECT_EQ(refused, "");
    if (c.marker == kInviteCancel)
      EXPECT_NE(opened.find("\"Team\""), std::string::npos) << opened;
    else if (c.marker == kPropertiesSave)
      EXPECT_EQ(opened, "Team");
    else
      EXPECT_EQ(opened, "members");
    pass(200);
  }
}

// A right click as a hand makes it: the button held for a moment, so the
// window has the menu up before the release. The release must not take the
// menu away; the item is chosen by a second, plain click.
TEST_F(MainClicks, AMenuOpenedByAHeldRightClickStaysOpenForTheSecondClick) {
  vt::FakePrograms programs;
  programs.add("xdg-open");
  buildUnderPointer();
  showTree("Team/a/b");
  const int64_t c = fileRow("a/b/c.txt"), d = fileRow("a/b/d");
  int x = 0, y = 0;
  // Another row selected: the right click selects the row it hits.
  ASSERT_TRUE(selectRow(mw().files, d));
  ASSERT_TRUE(rowAt(mw().files, c, &x, &y));
  ASSERT_TRUE(vt::xtestMove(x, y));
  ASSERT_TRUE(vt::xtestButton(3, true));
  pass(250);
  ASSERT_TRUE(vt::xtestButton(3, false));
  pass(600);
  ASSERT_TRUE(contextMenuShows()) << "the release closed the menu";
  EXPECT_EQ(mw().filesView->selectedRows(), std::vector<int64_t>{c});
  ASSERT_TRUE(clickItem(175));
  EXPECT_TRUE(turnsUntil([&] { return !programs.calls("xdg-open").empty(); }));
  EXPECT_TRUE(turnsUntil([] { return !contextMenuShows(); }));
}

TEST_F(MainClicks, OpenGivesThePlainPathAndAsksBeforeAProgram) {
  vt::FakePrograms programs;
  programs.add("xdg-open");
  addSimple("a/b/a#1 100%.txt");
  addSimple("a/b/run.sh");
  std::filesystem::permissions(local("a/b/run.sh"), std::filesystem::perms(0755));
  buildUnderPointer();
  showTree("Team/a/b");
  ASSERT_TRUE(rightClickRow(mw().files, fileRow("a/b/a#1 100%.txt")));
  ASSERT_TRUE(turnsUntil(contextMenuShows));
  ASSERT_TRUE(clickItem(175));
  EXPECT_TRUE(turnsUntil([&] { return !programs.calls("xdg-open").empty(); }));
  ASSERT_EQ(programs.calls("xdg-open").size(), 1u);
  EXPECT_EQ(programs.calls("xdg-open")[0], (std::vector<std::string>{local("a/b/a#1 100%.txt")}));

  // A program: the question first; No opens nothing.
  vt::Injector inject;
  std::string asked;
  answer(inject, false, &asked);
  ASSERT_TRUE(rightClickRow(mw().files, fileRow("a/b/run.sh")));
  ASSERT_TRUE(turnsUntil(contextMenuShows));
  ASSERT_TRUE(clickItem(175));
  EXPECT_TRUE(turnsUntil([&] { return inject.done() == 1; }));
  EXPECT_NE(asked.find("run.sh"), std::string::npos);
  pass(300);
  EXPECT_EQ(programs.calls("xdg-open").size(), 1u);
}

// A plain right click (pressed and let go at once, as a quick hand does) on
// a file row, a tree row and the tray icon: each menu is still on screen well
// after the release, and the file menu's item is chosen by a second click.
TEST_F(MainClicks, APlainRightClickLeavesEachMenuOnScreenForTheSecondClick) {
  vt::FakePrograms programs;
  programs.add("xdg-open");
  Raw(dbFile()).exec("update files set state = " + std::to_string(FILE_SUBSCRIBED) + " where name = 'a/b/c.txt'");
  buildUnderPointer();
  showTree("Team/a/b");
  // Up after the release and shown by the server, not only by GTK's count.
  auto staysUp = [&](const std::string& item) {
    if (!turnsUntil([&] { return vt::popupShows(item); })) return false;
    pass(500);
    return vt::onScreen(vt::shownPopupItem(item));
  };

  ASSERT_TRUE(rightClickRow(mw().files, fileRow("a/b/c.txt")));
  ASSERT_TRUE(staysUp(appText(175))) << "the file menu closed on the release";
  ASSERT_TRUE(clickItem(175));
  EXPECT_TRUE(turnsUntil([&] { return !programs.calls("xdg-open").empty(); }));
  EXPECT_TRUE(turnsUntil([] { return !contextMenuShows(); }));

  int x = 0, y = 0;
  ASSERT_TRUE(vt::listRowPoint(mw().tree, 0, &x, &y));
  ASSERT_TRUE(vt::xtestClick(x, y, 1));
  apart();
  ASSERT_TRUE(vt::xtestClick(x, y, 3));
  EXPECT_TRUE(staysUp(appText(52) + "...")) << "the tree menu closed on the release";
  (void)vt::xtestKey("Escape");
  EXPECT_TRUE(turnsUntil([] { return !vt::popupShows(appText(52) + "..."); }));

  ASSERT_TRUE(turnsUntil([] { return trayIconEmbedded(MAIN_TRAY_ICON); }));
  GdkRectangle area{};
  ASSERT_TRUE(trayIconArea(MAIN_TRAY_ICON, &area.x, &area.y, &area.width, &area.height));
  ASSERT_TRUE(vt::xtestClick(area.x + area.width / 2, area.y + area.height / 2, 3));
  EXPECT_TRUE(staysUp(appText(9))) << "the tray menu closed on the release";
  (void)vt::xtestKey("Escape");
  EXPECT_TRUE(turnsUntil([] { return !vt::popupShows(appText(9)); }));
}

// Files dragged in by another program on the display.
class MainDrops : public MainClicks {
 protected:
  void SetUp() override {
    MainClicks::SetUp();
    keptDrops_ = std::move(appState.dropsQueue);
    appState.dropsQueue = queueNew(0, fevFreeQueued);
  }
  void TearDown() override {
    stopDropsThread();
    (void)queueFree(std::move(appState.dropsQueue));
    appState.dropsQueue = std::move(keptDrops_);
    MainClicks::TearDown();
  }
  void startDropsThread() {
    ended_ = false;
    thread_ = std::thread([this] {
      dropThread(&appState);
      ended_ = true;
    });
  }
  void stopDropsThread() {
    if (!thread_.joinable()) return;
    appState.quitFlag = true;
    if (vt::waitUntil([&] { return ended_.load(); }, 10000))
      thread_.join();
    else
      thread_.detach();
    appState.quitFlag = false;
  }
  // Drags from the peer's window (at 1000, 100) to the screen point, the
  // window's loop running between the steps.
  void dragTo(int tx, int ty) {
    const int sx = 1060, sy = 160;
    ASSERT_TRUE(vt::xtestMove(sx, sy));
    pass(80);
    ASSERT_TRUE(vt::xtestButton(1, true));
    pass(80);
    for (int i = 1; i <= 20; ++i) {
      ASSERT_TRUE(vt::xtestMove(sx + (tx - sx) * i / 20, sy + (ty - sy) * i / 20));
      pass(30);
    }
    pass(150);
    ASSERT_TRUE(vt::xtestButton(1, false));
  }
  std::unique_ptr<WorkQueue> keptDrops_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

TEST_F(MainDrops, DroppedFilesAreCopiedIntoTheFolderTheyLandOn) {
  vt::TempDir src("dragged");
  std::vector<std::string> paths;
  for (const char* name : {"one.txt", "two #2.txt", "three 100%.txt"}) {
    paths.push_back(src / name);
    vt::writeFile(paths.back(), std::string("content of ") + name);
  }
  build();
  startDropsThread();
  vt::LogCapture log(LL_INFO);

  // Onto a file row: that file's folder. The row is selected first (the drop
  // goes to the selected entry), and seen selected.
  showTree("Team/a/b");
  int x = 0, y = 0;
  ASSERT_TRUE(selectRow(mw().files, fileRow("a/b/c.txt")));
  ASSERT_TRUE(rowAt(mw().files, fileRow("a/b/c.txt"), &x, &y));
  pass(200);
  {
    std::vector<std::string> args = {"files", "1000", "100"};
    args.insert(args.end(), paths.begin(), paths.end());
    vt::DndPeer peer(args);
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.line(), "ready");
    dragTo(x, y);
    EXPECT_TRUE(turnsUntil([&] {
      for (const char* name : {"one.txt", "two #2.txt", "three 100%.txt"})
        if (vt::readFile(local(std::string("a/b/") + name)) != std::string("content of ") + name) return false;
      return true;
    }, 10000));
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string name = paths[i].substr(paths[i].rfind('/') + 1);
    const std::string line = "Copy [" + paths[i] + "] to [" + boxFolder() + "a/b/" + name + "] after Drag&Drop";
    EXPECT_NE(log.text().find(line), std::string::npos) << line;
  }

  // Onto the tree: its selected folder.
  showTree("Team/a");
  ASSERT_TRUE(vt::widgetPoint(widgetHandle(mw().tree), 0.5, 0.8, &x, &y));
  {
    vt::DndPeer peer({"files", "1000", "100", paths[0]});
    ASSERT_TRUE(peer.started());
    ASSERT_EQ(peer.line(), "ready");
    dragTo(x, y);
    EXPECT_TRUE(turnsUntil([&] { return vt::readFile(local("a/one.txt")) == "content of one.txt"; }, 10000));
  }
}

TEST_F(MainDrops, DroppedTextIsRefusedWithANotice) {
  build();
  vt::LogCapture log(LL_WARN);
  showTree("Team/a/b");
  int x = 0, y = 0;
  ASSERT_TRUE(vt::widgetPoint(widgetHandle(mw().files), 0.5, 0.5, &x, &y));
  vt::DndPeer peer({"text", "1000", "100", vt::hexOfBytes("not a file")});
  ASSERT_TRUE(peer.started());
  ASSERT_EQ(peer.line(), "ready");
  dragTo(x, y);
  EXPECT_TRUE(turnsUntil([&] { return !mw().recentNotices.empty(); }));
  ASSERT_EQ(mw().recentNotices.size(), 1u);
  EXPECT_EQ(mw().recentNotices[0].text, appText(108));
  EXPECT_EQ(mw().recentNotices[0].kind, 1);
  EXPECT_NE(log.text().find("Got drop-event with unsupported drop-type 'Text' (1)"), std::string::npos);
  EXPECT_EQ(queueLength(appState.dropsQueue.get()), 0);
}

}  // namespace maincmds_gui
