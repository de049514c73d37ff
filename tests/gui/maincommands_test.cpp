// The main window's commands without a display: which popup items a
// selection allows, and where dropped files are sent (and which are refused).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "box/box_fixture.h"
#include "core/appevents.h"
#include "core/log.h"
#include "core/queue.h"
#include "gui/boxtree.h"
#include "gui/entrycommands.h"
#include "gui/fakelist.h"
#include "gui/mainwindow.h"
#include "gui/toolkit/toolkit.h"
#include "store/dbconst.h"
#include "sync/local/fev.h"
#include "support/testsupport.h"

namespace {

// Entries of the kinds the walk tells apart.
treeEntry folderRow() {
  treeEntry e;
  e.perms = FILE_PERM_FOLDER | 0755;
  e.filePath = "a";
  return e;
}
// The two state words pick the kind of file the walk sees: fState says whether the file is
// subscribed, vState what is known of its version. Passing 0 for both gives a file that is neither
// subscribed nor held locally.
treeEntry fileRow(int64_t fState, int64_t vState, uint8_t published = 0) {
  treeEntry e;
  e.perms = 0644;
  e.filePath = "f.txt";
  e.fState = fState;
  e.vState = vState;
  e.isPublished = published;
  return e;
}
treeEntry trashRow() {
  // A trash row is an unsubscribed file with a cached version, so isTrash alone sets it apart from
  // an ordinary file row.
  treeEntry e = fileRow(0, VERSION_CACHED);
  e.isTrash = 1;
  return e;
}

// One line of the table below. The chain is held by value and unlinked; the test joins the rows
// through Next before the walk.
struct FlagCase {
  const char* name;
  std::vector<treeEntry> chain;
  int64_t role;
  bool fromFiles;
  GuiStateFlags want;
};

// Builds the expected flags from the same short words that describe() prints, so the two word
// lists must be kept in step. A word missing from this chain gives a null slot and sets nothing.
GuiStateFlags flagsOf(std::initializer_list<const char*> on) {
  GuiStateFlags f;
  for (std::string n : on) {
    bool* slot = n == "invite" ? &f.invite : n == "open" ? &f.open : n == "links" ? &f.showLinks
               : n == "publish" ? &f.publish : n == "unpublish" ? &f.unpublish : n == "on" ? &f.localOn
               : n == "off" ? &f.localOff : n == "past" ? &f.deletePast : n == "save" ? &f.trashSave
               : n == "delete" ? &f.trashDelete : nullptr;
    if (slot) *slot = true;
  }
  return f;
}

// Turns the flags into words in a fixed order, so a mismatch reads as text such as "open links"
// against "open", and the order in which a case lists its words doesn't matter.
std::string describe(const GuiStateFlags& f) {
  std::string out;
  auto add = [&](bool on, const char* n) {
    if (on) out += std::string(out.empty() ? "" : " ") + n;
  };
  add(f.invite, "invite");
  add(f.open, "open");
  add(f.showLinks, "links");
  add(f.publish, "publish");
  add(f.unpublish, "unpublish");
  add(f.localOn, "on");
  add(f.localOff, "off");
  add(f.deletePast, "past");
  add(f.trashSave, "save");
  add(f.trashDelete, "delete");
  return out;
}

TEST(GuiStateWalk, ItemsFollowTheSelectionAndTheRole) {
  const treeEntry local = fileRow(FILE_SUBSCRIBED, VERSION_CACHED);
  // The published row carries both marks, the VERSION_PUBLISHED bit and isPublished.
  const treeEntry published = fileRow(FILE_SUBSCRIBED, VERSION_CACHED | VERSION_PUBLISHED, 1);
  const treeEntry wanted = fileRow(FILE_SUBSCRIBED, 0);  // subscribed, no local copy yet
  const treeEntry remote = fileRow(0, 0);
  // The role is a set of bits: 0x4 brings "invite", 0x10 the publish items and 0x20 "past" and
  // "delete". 0x30 is 0x10 and 0x20 together, so the local file with it expects "publish" as well
  // as "past" and "delete".
  const std::vector<FlagCase> cases = {
      {"folder, invite role", {folderRow()}, 0x4, true, flagsOf({"invite", "open", "links", "on", "off", "save"})},
      {"folder, publish role", {folderRow()}, 0x10, true,
       flagsOf({"open", "links", "publish", "unpublish", "on", "off", "save"})},
      {"folder, delete role", {folderRow()}, 0x20, true, flagsOf({"open", "links", "on", "off", "past", "save", "delete"})},
      {"folder, no rights", {folderRow()}, 0, true, flagsOf({"open", "links", "on", "off", "save"})},
      {"local file", {local}, 0x30, true, flagsOf({"open", "publish", "off", "past", "save", "delete"})},
      {"local file, no rights", {local}, 0, true, flagsOf({"open", "off", "save"})},
      {"published file", {published}, 0x10, true, flagsOf({"open", "links", "unpublish", "off", "save"})},
      {"subscribed without local copy", {wanted}, 0x30, true, flagsOf({"on", "save", "delete"})},
      {"not subscribed, not here", {remote}, 0x30, true, flagsOf({"save", "delete"})},
      // The flags accumulate: after a local file, a subscribed one counts as openable too.
      {"wanted, then local", {wanted, local}, 0x10, true, flagsOf({"open", "publish", "on", "off", "save"})},
      {"local, then wanted", {local, wanted}, 0x10, true, flagsOf({"open", "publish", "off", "save"})},
      {"one trash row", {trashRow()}, 0x20, true, flagsOf({"save", "delete"})},
      {"two trash rows", {trashRow(), trashRow()}, 0x20, true, flagsOf({"delete"})},
      {"two trash rows from the details", {trashRow(), trashRow()}, 0x20, false, flagsOf({})},
      {"trash row, no delete right", {trashRow()}, 0x10, true, flagsOf({"save"})},
  };
  for (const FlagCase& c : cases) {
    // The cases are const, and Next has to point into the very vector that is walked, so the links
    // are set in a copy. That copy must not grow afterwards, or the pointers would go stale.
    std::vector<treeEntry> chain = c.chain;
    // Written as i + 1 < size() so that an empty chain makes no link; size() - 1 would wrap around
    // at zero.
    for (size_t i = 0; i + 1 < chain.size(); ++i) chain[i].Next = &chain[i + 1];
    const GuiStateFlags got = guiStateFlags(chain.data(), c.role, c.fromFiles);
    EXPECT_EQ(describe(got), describe(c.want)) << c.name;
  }
  // With no row at all the walk still answers, and the role's delete bit still counts.
  EXPECT_EQ(describe(guiStateFlags(nullptr, 0x30, true)), describe(flagsOf({"save", "delete"})));
}

// Counts occurrences of the part, so two on one line count as two. The search resumes one
// character after the last hit.
size_t linesWith(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Drops without a window: the tree's and the file list's selections stand in
// lists in memory, the copy requests go onto a real queue.
class DropTargets : public vt::BoxHome {
 protected:
  void SetUp() override {
    vt::BoxHome::SetUp();
    guiState().mainWindow.reset();
    // The queue already in place is set aside so that the drops here land on one the test can
    // drain; TearDown puts it back.
    keptDrops_ = std::move(appState.dropsQueue);
    appState.dropsQueue = queueNew(0, fevFreeQueued);
    MainWindowState& mw = mainWindowState();
    mw.tree = vt::listids::kTree;
    mw.files = vt::listids::kFiles;
    mw.activeView = mw.tree;
    auto tree = std::make_unique<vt::FakeList>();
    auto files = std::make_unique<vt::FakeList>();
    // The window state takes ownership of both lists below, so plain pointers are kept first for
    // the tests to select rows with. They are valid only until the window state is reset.
    tree_ = tree.get();
    files_ = files.get();
    mw.treeView = std::move(tree);
    mw.filesView = std::move(files);
    treeEntry box;
    box.boxName = "Own";
    box.perms = FILE_PERM_FOLDER | 0755;
    treeEntry sub = box;
    sub.filePath = "sub";
    // Row numbers of the fake tree match the indexes here: 0 is the box itself, with an empty
    // path, and 1 is its folder "sub".
    mw.treeList = {box, sub};
    for (int i = 0; i < 2; ++i) tree_->insert(i, i, i ? "sub" : "Own", 0);
    std::filesystem::create_directories(boxRoot() + "Own/sub/deeper");
  }
  void TearDown() override {
    // This destroys the fake lists, so tree_ and files_ must not be used after it. The test's own
    // queue is freed before the kept one takes its place.
    guiState().mainWindow.reset();
    (void)queueFree(std::move(appState.dropsQueue));
    appState.dropsQueue = std::move(keptDrops_);
    vt::BoxHome::TearDown();
  }
  // The copy requests queued, as "source > target".
  std::vector<std::string> queued() {
    // Reading empties the queue, so a second call reports only what was dropped since the first.
    std::vector<std::string> out;
    while (auto ev = queueTryPopAs<fevRecord>(appState.dropsQueue.get())) {
      EXPECT_EQ(ev->type, FEV_COPY);
      EXPECT_EQ(ev->time, 0);
      out.push_back(ev->file + " > " + ev->dest);
    }
    return out;
  }
  // Replaces the entries and the shown rows together, keeping row i of the list on fileList[i].
  void fileRows(std::vector<treeEntry> rows) {
    MainWindowState& mw = mainWindowState();
    mw.fileList = std::move(rows);
    files_->clear();
    for (size_t i = 0; i < mw.fileList.size(); ++i) files_->insert(static_cast<int64_t>(i), 0, mw.fileList[i].filePath, 0);
  }
  vt::FakeList* tree_ = nullptr;
  vt::FakeList* files_ = nullptr;
  std::unique_ptr<WorkQueue> keptDrops_;
};

TEST_F(DropTargets, FilesGoIntoTheFolderOfTheTargetRow) {
  // The copy notice checked below is captured at info level.
  vt::LogCapture log(LL_INFO);
  treeEntry file;
  file.boxName = "Own";
  file.filePath = "sub/x.txt";
  file.perms = 0644;
  treeEntry folder = file;
  folder.filePath = "sub/deeper";
  folder.perms = FILE_PERM_FOLDER | 0755;
  fileRows({file, folder});
  tree_->select(1);
  const std::string own = boxRoot() + "Own/";

  // A file row of the list: its folder.
  files_->select(0);
  // The result is the number of copies queued. The selected row "sub/x.txt" is a file, so its
  // folder "sub" is the target. The slash ending "/src/dir/" stays in the source but is left out
  // of the target name.
  EXPECT_EQ(dropFilesCommand(vt::listids::kFiles, DROP_FILES, {"/src/a b.txt", "/src/c#1.txt", "/src/dir/"}), 3);
  EXPECT_EQ(queued(), (std::vector<std::string>{"/src/a b.txt > " + own + "sub/a b.txt",
                                                "/src/c#1.txt > " + own + "sub/c#1.txt",
                                                "/src/dir/ > " + own + "sub/dir"}));
  EXPECT_NE(log.text().find("Copy [/src/a b.txt] to [" + own + "sub/a b.txt] after Drag&Drop"), std::string::npos);
  // A folder row: the folder itself.
  files_->select(1);
  EXPECT_EQ(dropFilesCommand(vt::listids::kFiles, DROP_FILES, {"/src/a.txt"}), 1);
  EXPECT_EQ(queued(), (std::vector<std::string>{"/src/a.txt > " + own + "sub/deeper/a.txt"}));
  // No row selected in the list, or a drop on the tree: the tree's item.
  files_->select(-1);
  EXPECT_EQ(dropFilesCommand(vt::listids::kFiles, DROP_FILES, {"/src/a.txt"}), 1);
  // The list keeps a selected folder here to show that a drop on the tree ignores it: the target
  // is tree row 0, the box root, and not "sub/deeper".
  files_->select(1);
  tree_->select(0);
  EXPECT_EQ(dropFilesCommand(vt::listids::kTree, DROP_FILES, {"/src/b.txt"}), 1);
  EXPECT_EQ(queued(), (std::vector<std::string>{"/src/a.txt > " + own + "sub/a.txt", "/src/b.txt > " + own + "b.txt"}));
  // Nothing selected anywhere: nothing to copy into.
  files_->select(-1);
  tree_->select(-1);
  EXPECT_EQ(dropFilesCommand(vt::listids::kFiles, DROP_FILES, {"/src/a.txt"}), 0);
  EXPECT_TRUE(queued().empty());
}

TEST_F(DropTargets, NamesThatAreNoFileNameAndWaysOutOfTheBoxAreRefused) {
  vt::LogCapture log(LL_WARN);
  tree_->select(1);
  // A link in the box folder that leads out of it.
  std::filesystem::create_symlink(homePath("elsewhere"), boxRoot() + "Own/sub/out");
  std::filesystem::create_directories(homePath("elsewhere"));
  treeEntry outside;
  outside.boxName = "Own";
  // As text this path stays within the box; only following the link shows that it leads out.
  outside.filePath = "sub/out";
  outside.perms = FILE_PERM_FOLDER | 0755;
  treeEntry badBox = outside;
  // Here the box name itself would climb out of the box root, with no path needed.
  badBox.boxName = "..";
  badBox.filePath = "";
  // These fail on their last part: a dot name, no name at all, or a control character in it.
  const std::vector<std::string> refused = {"/src/..", "/src/.", "/", "", "/src/new\nline.txt", "/src/tab\there",
                                            "/src/del\x7f"};
  EXPECT_EQ(dropFilesCommand(vt::listids::kTree, DROP_FILES, refused), 0);
  EXPECT_TRUE(queued().empty());
  // One warning is expected for each refused path. This is checked before the mixed drop below,
  // which has a refused path of its own.
  EXPECT_EQ(linesWith(log.text(), "Refused the dropped path"), refused.size());
  std::string out;
  // These two folders aren't rows of the tree, so the path check is called directly.
  EXPECT_FALSE(dropTargetPath(outside, "/src/a.txt", &out));
  EXPECT_FALSE(dropTargetPath(badBox, "/src/a.txt", &out));
  // The good ones of a mixed drop still go.
  EXPECT_EQ(dropFilesCommand(vt::listids::kTree, DROP_FILES, {"/src/..", "/src/ok.txt"}), 1);
  EXPECT_EQ(queued(), (std::vector<std::string>{"/src/ok.txt > " + boxRoot() + "Own/sub/ok.txt"}));
}

}  // namespace
