// The box tree without a display: the tree read from a real database into a
// list in memory, folder events applied in place, expanded folders written
// back and read again, and the entry helpers' exact texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "box/box_fixture.h"
#include "core/appevents.h"
#include "core/queue.h"
#include "gui/boxtree.h"
#include "gui/fakelist.h"
#include "gui/mainwindow.h"
#include "store/dbconst.h"

namespace {

using namespace vt::listids;
// Numbers no widget interprets; they only have to differ from one another and from kFolderIcon, so
// that a row with the wrong icon shows up in the comparison.
constexpr int64_t kOwnerIcon = 901, kBoxIcon = 902, kRecoveryIcon = 904;

// Builds boxes and folders as database rows, lets loadTree or updateTree work on them, then
// compares two results: the entries in the main window's treeList and the rows the fake widget
// received. Both are held by the main window state, which SetUp makes anew so that one test's tree
// can't reach the next.
class BoxTree : public vt::BoxHome {
 protected:
  void SetUp() override {
    vt::BoxHome::SetUp();
    appState.appEventQueue = queueNew(0, aevFreeQueued);
    guiState().mainWindow.reset();
    MainWindowState& mw = mainWindowState();
    mw.tree = kTree;
    mw.files = kFiles;
    // getFileEntryFromTree answers for the active view, so the tests start with the tree and the
    // file list test switches to kFiles.
    mw.activeView = kTree;
    mw.icons.ownerBox = kOwnerIcon;
    mw.icons.box = kBoxIcon;
    mw.icons.folder = kFolderIcon;
    mw.icons.recovery = kRecoveryIcon;
    freshView();
  }
  void TearDown() override {
    // This also destroys the FakeList, so view() must not be used afterwards.
    guiState().mainWindow.reset();
    (void)queueFree(std::move(appState.appEventQueue));
    vt::BoxHome::TearDown();
  }
  vt::FakeList& view() { return *list_; }
  // Puts an empty widget in place of the old one, which is destroyed, so references into the old
  // rows end here. The entries stay; a test that plays a restart clears them as well.
  void freshView() {
    auto list = std::make_unique<vt::FakeList>();
    // The plain pointer has to be taken before the move, as the unique_ptr is empty after it.
    list_ = list.get();
    mainWindowState().treeView = std::move(list);
  }
  TreeList& entries() { return mainWindowState().treeList; }

  // A box with its root folder row; returns its id.
  int64_t box(const std::string& name, int64_t role, int64_t state = 0) {
    int64_t id = addBox(name, "", state, "ann@example.com", "0123456789abcdef", role);
    folder(id, "");
    return id;
  }
  // The default 0x41ED is octal 040755, a directory with mode 0755. The name goes into the SQL
  // text as it is, so it must not contain a single quote.
  void folder(int64_t boxId, const std::string& name, int64_t state = 0, int64_t perms = 0x41ED) {
    Raw(dbFile()).exec("insert into files (boxId, name, perms, state) values (" + std::to_string(boxId) + ", '" +
                           name + "', " + std::to_string(perms) + ", " + std::to_string(state) + ")");
  }
  int64_t stateOf(int64_t boxId, const std::string& name) {
    return std::stoll(one("select state from files where boxId = " + std::to_string(boxId) + " and name = '" +
                          name + "'"));
  }
  // The position of an entry is also its row in the widget, so the result can be passed to expand,
  // select and expanded. Look it up again after a change to the tree, since insertions and
  // removals shift later items.
  int64_t indexOf(const std::string& id) {
    for (size_t i = 0; i < entries().size(); ++i)
      if (ident(entries()[i]) == id) return static_cast<int64_t>(i);
    return -1;
  }

  // "A", "A/x", and "A#" for A's Recovery item.
  static std::string ident(const treeEntry& e) { return e.isTrash ? e.boxName + "#" : getEntryPath(e); }
  std::vector<std::string> order() {
    std::vector<std::string> out;
    for (const treeEntry& e : entries()) out.push_back(ident(e));
    return out;
  }
  // Item i of the widget describes entry i: text, level and icon.
  void expectInStep(const std::string& step) {
    // A failed ASSERT leaves this helper before the loop, which would otherwise read rows past the
    // end of a shorter widget list.
    ASSERT_EQ(view().count(), static_cast<int64_t>(entries().size())) << step;
    for (size_t i = 0; i < entries().size(); ++i) {
      const treeEntry& e = entries()[i];
      const vt::FakeList::Row& r = view().rows[i];
      std::string path = getEntryPath(e);
      if (e.isTrash) {
        EXPECT_EQ(r.text, "Recovery") << step << " #" << i;
        EXPECT_EQ(r.level, 1) << step << " #" << i;
        EXPECT_EQ(r.icon, kRecoveryIcon) << step << " #" << i;
      } else {
        // For "B/x/y" the text is "y" and the level 2, the number of slashes. For a box, rfind
        // finds no slash and returns npos; adding 1 wraps to 0, so the whole name is taken.
        EXPECT_EQ(r.text, path.substr(path.rfind('/') + 1)) << step << " #" << i;
        EXPECT_EQ(r.level, static_cast<int64_t>(std::count(path.begin(), path.end(), '/'))) << step << " #" << i;
        // Either box icon passes here, because the entry is not checked for the user's role; the
        // load test pins down which box gets which.
        if (e.filePath.empty())
          EXPECT_TRUE(r.icon == kOwnerIcon || r.icon == kBoxIcon) << step << " #" << i;
        else
          EXPECT_EQ(r.icon, kFolderIcon) << step << " #" << i;
      }
    }
  }
  // Makes the event without queueing it. The tests dereference the returned pointer inside the
  // updateTree call, so the event lives until that call has returned.
  static std::unique_ptr<aevEvent> folderEvent(int64_t type, int64_t boxId, const std::string& boxName,
                                               const std::string& path) {
    auto ev = std::make_unique<aevEvent>();
    ev->type = type;
    ev->payload = OwnedAny(aevNewFileInfo(boxId, boxName, path, FILE_PERM_FOLDER | 0755));
    return ev;
  }

 private:
  vt::FakeList* list_ = nullptr;
};

// Covers what a load leaves out as well as its order: the deleted folder, the deleted box D with
// its folder, and box E without a member row do not appear. B, which the user may only read, is
// listed but has no Recovery item.
TEST_F(BoxTree, ReadsBoxesFoldersAndRecoveryInTreeOrder) {
  int64_t a = box("A", ROLE_READ_WRITE);
  folder(a, "a");
  folder(a, "gone", 0, 0x41ED | FILE_PERM_DELETED);
  int64_t b = box("B", ROLE_READ);
  // A space (0x20) is below a slash (0x2F), so plain byte order would put "x y" between "x" and
  // "x/y". The expected order keeps "x/y" directly below its parent.
  folder(b, "x y");
  folder(b, "x/y");
  folder(b, "x");
  int64_t c = box("C", ROLE_OWNER);
  // In UTF-8 bytes U+E000 (EE) comes before U+1F600 (F0), while UTF-16 units would give the
  // reverse, as the emoji starts with D83D. The rows go in the other way round, so insertion order
  // can't pass for sorting.
  folder(c, "\xF0\x9F\x98\x80");  // U+1F600
  folder(c, "\xEE\x80\x80");      // U+E000
  folder(c, "c");
  int64_t d = box("D", ROLE_OWNER, BOX_DELETED);
  folder(d, "d");
  // A box without the user's own member row.
  int64_t e = addBox("E", "", 0, "", "0123456789abcdef", 0);
  folder(e, "");

  ASSERT_EQ(loadTree(0), 0);
  EXPECT_EQ(order(), (std::vector<std::string>{"A", "A/a", "A#", "B", "B/x", "B/x/y", "B/x y", "C", "C/c",
                                                "C/\xEE\x80\x80", "C/\xF0\x9F\x98\x80", "C#"}));
  expectInStep("load");
  // Rows 0, 3 and 7 are the boxes A, B and C. Write access alone does not earn the owner icon: A
  // has it and still shows the plain box icon.
  EXPECT_EQ(view().rows[0].icon, kBoxIcon);
  EXPECT_EQ(view().rows[3].icon, kBoxIcon);
  EXPECT_EQ(view().rows[7].icon, kOwnerIcon);
  // SQL and memory agree: consecutive items compare in the same order.
  for (size_t i = 0; i + 1 < entries().size(); ++i)
    if (!entries()[i].isTrash && !entries()[i + 1].isTrash) {
      EXPECT_LT(compareTreeKeys(getEntryPath(entries()[i]), getEntryPath(entries()[i + 1])), 0) << i;
    }
  EXPECT_LT(compareTreeKeys("C/\xEE\x80\x80", "C/\xF0\x9F\x98\x80"), 0);
  EXPECT_NE(log().find("Reading initial db files into gadget"), std::string::npos);
}

TEST_F(BoxTree, NoBoxesGiveAnEmptyTree) {
  EXPECT_EQ(loadTree(1), 0);
  EXPECT_EQ(view().count(), 0);
  EXPECT_TRUE(entries().empty());
}

// The steps build on one another: each starts from the tree the one before left, and its expected
// list is the whole tree, so a new step changes the lists of those after it.
TEST_F(BoxTree, FolderEventsChangeTheTreeInPlace) {
  int64_t a = box("A", ROLE_READ_WRITE);
  folder(a, "a");
  int64_t b = box("B", ROLE_READ);
  folder(b, "x");
  folder(b, "x/y");
  box("C", ROLE_OWNER);
  ASSERT_EQ(loadTree(0), 0);
  // Filled by the second step and read by the last one. The lambdas capture by reference, so they
  // see the id as it is when they run.
  int64_t bb = 0;

  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> expected;
  };
  std::vector<Step> steps = {
      {"a folder of A lands before A's Recovery",
       [&] { updateTree(*folderEvent(AEV_CREATED, a, "A", "n/")); },
       {"A", "A/a", "A/n", "A#", "B", "B/x", "B/x/y", "C", "C#"}},
      {"a new writable box between B and C",
       [&] {
         bb = box("Bb", ROLE_READ_WRITE);
         updateTree(*folderEvent(AEV_CREATED, bb, "Bb", ""));
       },
       {"A", "A/a", "A/n", "A#", "B", "B/x", "B/x/y", "Bb", "Bb#", "C", "C#"}},
      {"a present path changes nothing",
       [&] {
         int before = view().inserts;
         updateTree(*folderEvent(AEV_CREATED, a, "A", "a"));
         EXPECT_EQ(view().inserts, before);
       },
       {"A", "A/a", "A/n", "A#", "B", "B/x", "B/x/y", "Bb", "Bb#", "C", "C#"}},
      {"rename B to Z: after C, collapsed",
       [&] {
         view().expand(indexOf("B"), true);
         view().expand(indexOf("B/x"), true);
         ASSERT_TRUE(view().expanded(indexOf("B")));
         // The row is renamed first, as the event carries just the id and the new name; the items
         // still under the old name have to be found by other means than that name.
         Raw(dbFile()).exec("update boxes set name = 'Z' where id = " + std::to_string(b));
         updateTree(*folderEvent(AEV_BOX_RENAME, b, "Z", ""));
         EXPECT_FALSE(view().expanded(indexOf("Z")));
         EXPECT_FALSE(view().expanded(indexOf("Z/x")));
       },
       {"A", "A/a", "A/n", "A#", "Bb", "Bb#", "C", "C#", "Z", "Z/x", "Z/x/y"}},
      {"a deleted folder takes its subfolders",
       [&] { updateTree(*folderEvent(AEV_DELETED, b, "Z", "x")); },
       {"A", "A/a", "A/n", "A#", "Bb", "Bb#", "C", "C#", "Z"}},
      {"a deleted box takes its Recovery item, never matched itself",
       [&] { updateTree(*folderEvent(AEV_DELETED, bb, "Bb", "")); },
       {"A", "A/a", "A/n", "A#", "C", "C#", "Z"}},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(order(), s.expected) << s.what;
    expectInStep(s.what);
  }

  // A folder whose parent item is missing: one reload, equal to a fresh one.
  folder(a, "n");
  // The tree has no item for "q", so the event for "q/r" finds no parent to go under. "n" is in
  // the tree from an event but had no row until now, and a reload would have lost it.
  folder(a, "q");
  folder(a, "q/r");
  Raw(dbFile()).exec("update boxes set name = 'Z' where id = " + std::to_string(b));
  int clears = view().clears;
  updateTree(*folderEvent(AEV_CREATED, a, "A", "q/r"));
  EXPECT_EQ(view().clears, clears + 1);
  // Copies, because freshView destroys the widget and the entries are cleared. The comparison is
  // with a fresh load and not with the last step's list, since the deletions came as events and
  // the test removed no rows.
  std::vector<std::string> reloaded = order();
  std::vector<vt::FakeList::Row> rows = view().rows;
  freshView();
  entries().clear();
  ASSERT_EQ(loadTree(0), 0);
  EXPECT_EQ(reloaded, order());
  ASSERT_EQ(rows.size(), view().rows.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].text, view().rows[i].text) << i;
  EXPECT_NE(std::find(reloaded.begin(), reloaded.end(), "A/q/r"), reloaded.end());
}

// The items keep their paths in one shared text that removed items leave
// room in; after many folders came and went (the text written anew on the
// way) every item still names its own folder, and a box rename rewrites
// them all.
TEST_F(BoxTree, ItemsKeepTheirPathsWhileManyFoldersComeAndGo) {
  int64_t a = box("A", ROLE_READ_WRITE);
  folder(a, "keep");
  ASSERT_EQ(loadTree(0), 0);
  // The three-digit number makes name order the same as creation order, so the expected list can
  // be built by appending.
  auto name = [](int k) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "f%03d-a-name-long-enough-to-fill-the-text", k);
    return std::string(buf);
  };
  std::vector<std::string> expected = {"A"};
  // Every twentieth pair stays, k = 0, 20, up to 380: 20 folders with their "sub", 40 items. With
  // the box, "keep" and Recovery that makes 43. In the other 380 rounds the one delete event for
  // the parent must take "sub" along.
  for (int k = 0; k < 400; ++k) {
    updateTree(*folderEvent(AEV_CREATED, a, "A", name(k)));
    updateTree(*folderEvent(AEV_CREATED, a, "A", name(k) + "/sub"));
    if (k % 20 == 0) {
      expected.push_back("A/" + name(k));
      expected.push_back("A/" + name(k) + "/sub");
    } else {
      updateTree(*folderEvent(AEV_DELETED, a, "A", name(k)));
    }
  }
  expected.push_back("A/keep");
  expected.push_back("A#");
  EXPECT_EQ(order(), expected);
  expectInStep("after the events");

  Raw(dbFile()).exec("update boxes set name = 'Z' where id = " + std::to_string(a));
  updateTree(*folderEvent(AEV_BOX_RENAME, a, "Z", ""));
  // Replacing the first character is enough because the box name is a single letter: "A/keep"
  // becomes "Z/keep" and "A#" becomes "Z#".
  for (std::string& id : expected) id = "Z" + id.substr(1);
  EXPECT_EQ(order(), expected);
  expectInStep("after the rename");
}

TEST_F(BoxTree, ExpandedFoldersSurviveARestartAndOnlyChangesAreWritten) {
  int64_t a = box("A", ROLE_OWNER);
  folder(a, "x");
  folder(a, "x/y");
  folder(a, "z", FILE_TREE_EXPANDED | 0x10);  // stored open, but has nothing below it
  ASSERT_EQ(loadTree(1), 0);
  view().expand(indexOf("A"), true);
  view().expand(indexOf("A/x"), true);
  Raw raw(dbFile());
  raw.exec("create table writes (n integer)");
  // The trigger fires for each updated row even if the new value equals the old one, so needless
  // writes are counted too. It is created after the load and thus counts what scanTree does.
  raw.exec("create trigger countWrites after update on files begin insert into writes values (1); end");
  scanTree();
  EXPECT_EQ(raw.one("select count(*) from writes"), "3");  // A, A/x opened; A/z closed
  // Bit 0 of the state is the open mark. The box's own mark is kept in its root folder row, the
  // one with the empty name.
  EXPECT_EQ(stateOf(a, "") & 1, 1);
  EXPECT_EQ(stateOf(a, "x") & 1, 1);
  EXPECT_EQ(stateOf(a, "x/y") & 1, 0);
  EXPECT_EQ(stateOf(a, "z"), 0x10);  // the other bits stay
  // Nothing was opened or closed since the first scan, so the count must stay at 3.
  scanTree();
  EXPECT_EQ(raw.one("select count(*) from writes"), "3");

  // Plays the restart: with a new widget and no entries, open items can come from the database
  // alone.
  freshView();
  entries().clear();
  ASSERT_EQ(loadTree(1), 0);
  EXPECT_TRUE(view().expanded(indexOf("A")));
  EXPECT_TRUE(view().expanded(indexOf("A/x")));
  EXPECT_FALSE(view().expanded(indexOf("A/z")));
}

// Unlike the restart test, this loads again over the same widget and entries, without scanTree, so
// the open and selected state has to be carried over from the tree on screen.
TEST_F(BoxTree, ARebuildKeepsOpenAndSelectedItemsByPath) {
  int64_t a = box("A", ROLE_OWNER);
  folder(a, "x");
  folder(a, "x/y");
  ASSERT_EQ(loadTree(0), 0);
  view().expand(indexOf("A"), true);
  view().expand(indexOf("A/x"), true);
  view().select(indexOf("A/x"));
  // "A/x" moves from index 1 to 2; a selection kept by index would end up on "A/a".
  folder(a, "a");  // sorts before x: every later index moves by one
  ASSERT_EQ(loadTree(0), 0);
  EXPECT_EQ(order(), (std::vector<std::string>{"A", "A/a", "A/x", "A/x/y", "A#"}));
  EXPECT_EQ(view().selected(), indexOf("A/x"));
  EXPECT_TRUE(view().expanded(indexOf("A")));
  EXPECT_TRUE(view().expanded(indexOf("A/x")));
  EXPECT_FALSE(view().expanded(indexOf("A/a")));
  treeEntry* e = getFileEntryFromTree();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(getEntryPath(*e), "A/x");
}

TEST_F(BoxTree, FileListSelectionIsAChainInRowOrder) {
  MainWindowState& mw = mainWindowState();
  auto files = std::make_unique<vt::FakeList>();
  for (const char* n : {"f1", "f2", "f3", "f4"}) {
    files->insert(files->count(), 0, n, 0);
    treeEntry e;
    e.boxName = "A";
    e.filePath = n;
    mw.fileList.push_back(e);
  }
  // The second row stays unselected, so the chain must link "f1" straight to "f3". The rows are
  // set before the move, after which files is empty.
  files->rows[0].selected = files->rows[2].selected = files->rows[3].selected = true;
  mw.filesView = std::move(files);
  mw.activeView = kFiles;
  treeEntry* e = getFileEntryFromTree();
  std::vector<std::string> chain;
  for (; e; e = e->Next) chain.push_back(e->filePath);
  EXPECT_EQ(chain, (std::vector<std::string>{"f1", "f3", "f4"}));
  // Row -1 clears the selection, and an empty selection gives a null chain.
  mw.filesView->select(-1);
  EXPECT_EQ(getFileEntryFromTree(), nullptr);
}

TEST(BoxTreeTexts, EntryDumpsAndLocalPaths) {
  setSetting("boxRoot", "/home/ann/Vantoro/");
  treeEntry next;
  treeEntry e;
  e.boxId = 7;
  e.boxName = "Box";
  e.filePath = "a#1/b";
  e.perms = 0x41ED;
  e.fState = 0x10;
  e.vState = 0x400008;
  e.objectName = "obj";
  EXPECT_EQ(dumpTreeEntry(&e),
            "boxId:7 boxName:Box filePath:a#1/b perms:41ED fState:10 vState:400008 objectName:obj isTrash:0 Next:0");
  e.Next = &next;
  char ptr[24];
  // Next is printed as an address in upper-case hex without a prefix. It is the last field, so the
  // text after the last space is all of it.
  std::snprintf(ptr, sizeof ptr, "%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&next)));
  EXPECT_EQ(dumpTreeEntry(&e).substr(dumpTreeEntry(&e).rfind(' ') + 1), std::string("Next:") + ptr);
  EXPECT_EQ(dumpTreeEntry(nullptr), "");
  EXPECT_EQ(getEntryLocalPath(e), "/home/ann/Vantoro/Box/a#1/b/");
  // 0x1A4 is octal 0644, without the directory bit, so the same path now counts as a file and gets
  // no closing slash.
  e.perms = 0x1A4;
  EXPECT_EQ(getEntryLocalPath(e), "/home/ann/Vantoro/Box/a#1/b");
  e.filePath = "";
  e.perms = 0x41ED;
  EXPECT_EQ(getEntryLocalPath(e), "/home/ann/Vantoro/Box/");
  EXPECT_EQ(getEntryPath(e), "Box");
  auto info = aevNewFileInfo(3, "Box", "a/b", 0x4000);
  EXPECT_EQ(dumpFileInfo(*info), "boxId:3 boxName:Box filePath:a/b perms:4000");
  setSetting("boxRoot", "");
}

// Must never run in the test below. If it did, with user value 2 and event 5, it would return 2 *
// 100 + 5 = 205, and the check for 0 would fail.
int64_t countCalls(int64_t event, int64_t, int64_t, int64_t, int64_t userValue) {
  static int64_t total = 0;
  total += userValue * 100 + event;
  return total;
}
int64_t lastUser = 0;
int64_t remember(int64_t, int64_t, int64_t, int64_t, int64_t userValue) {
  lastUser = userValue;
  return 0;
}

// A second handler under a known name is refused with 0, and the first keeps its function and user
// value: lastUser is 1 after the call. A null list is accepted by both functions and gives 0.
TEST(HandlerList, ANameIsAddedOnceAndTheFirstStays) {
  std::unique_ptr<HandlerList> list = newHandlerList();
  EXPECT_EQ(addHandler(list.get(), "notifier", remember, 1), 1);
  EXPECT_EQ(addHandler(list.get(), "notifier", countCalls, 2), 0);
  EXPECT_EQ(addHandler(nullptr, "x", remember, 3), 0);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(callHandlers(list.get(), 5, 0, 0, 0), 0);
  EXPECT_EQ(lastUser, 1);
  EXPECT_EQ(callHandlers(nullptr, 5, 0, 0, 0), 0);
}

// The width is the given one or the need, whichever is larger, with the need first cut to the
// limit; a limit of 0 means no cut. For 80, 900, 360 the need becomes 360 and wins. For 415, 233,
// 360 the given 415 stays, as the limit holds back growth and never shrinks a column.
TEST(MainColumns, DatesAreNeverCutAndAddressesGrowUpToTheLimit) {
  struct Case {
    int64_t given, need, limit, width;
  };
  for (const Case& c : std::vector<Case>{
           {150, 120, 0, 150}, {150, 171, 0, 171}, {150, 900, 0, 900},  // a date: its whole need
           {80, 60, 360, 80},  {80, 233, 360, 233}, {80, 900, 360, 360},  // an address: up to the limit
           {415, 233, 360, 415},                                          // more room than it needs stays
       }) {
    EXPECT_EQ(columnForValues(c.given, c.need, c.limit), c.width) << c.given << " " << c.need << " " << c.limit;
  }
}

// One column takes the room that is left: the second of the files, the fifth of the details. At
// scale 1 and width 900 both sets add up to 870. At width 200 the fixed columns alone need more
// than there is, so that column falls back to 80. Scale 1.5 multiplies the minimum and the fixed
// widths, with 85 * 1.5 = 127.5 rounded up to 128.
TEST(MainColumns, NameAndUserColumnsKeepTheirMinimum) {
  struct Case {
    double scale;
    int64_t width;
    std::vector<int64_t> files, details;
  };
  for (const Case& c : std::vector<Case>{
           {1.0, 900, {85, 470, 80, 150, 85}, {60, 80, 150, 80, 415, 85}},
           {1.0, 200, {85, 80, 80, 150, 85}, {60, 80, 150, 80, 80, 85}},
           {1.5, 200, {128, 120, 120, 225, 128}, {90, 120, 225, 120, 120, 128}},
       }) {
    EXPECT_EQ(fileColumnWidths(c.scale, c.width), c.files) << c.scale << " " << c.width;
    EXPECT_EQ(detailColumnWidths(c.scale, c.width), c.details) << c.scale << " " << c.width;
  }
}

}  // namespace
