// The database walk of one folder level, and what a vanished folder or box root may and may not post.
#include "sync/local/dbwalk.h"

#include <algorithm>

#include "crypto/settings.h"
#include "sync/local/folderscan_fixture.h"

namespace fs = std::filesystem;

namespace {

class DatabaseWalk : public vt::FolderHome {
 protected:
  int64_t walk(int64_t boxId, const std::string& folder, int64_t folderRow) {
    adds.clear();
    dels.clear();
    claim(folderRow);
    return dbFsSync(boxId, "B", folder, adds, dels);
  }
  // The db names of the rows handed to the comparison, from its log lines.
  std::vector<std::string> compared() {
    std::vector<std::string> out;
    for (const std::string& l : logLines(" \\db\\name:")) {
      size_t at = l.find(" \\db\\name:") + 10;
      out.push_back(l.substr(at, l.find(' ', at) - at));
    }
    return out;
  }
  SyncEntryList adds, dels;
};

TEST_F(DatabaseWalk, WalksOnlyTheLevelItsRowsAreOn) {
  int64_t b = box("B");
  int64_t docs = folder(b, "Docs");
  file(b, "Docs/x", "x");
  folder(b, "docs");
  file(b, "docs/y", "y");
  folder(b, "Docs/deep");
  file(b, "Docs/deep/z", "z");
  int64_t trashed = file(b, "Docs/t", "t");
  Raw(dbFile()).exec("update files set perms = perms | 8388608 where id = " + std::to_string(trashed));
  file(b, "Docs/unsub", "u", 0);
  clearLog();
  ASSERT_EQ(walk(b, "Docs", docs), 0);
  // The walk compares x and the folder deep (in name order); the disk scan
  // then hands over the unsubscribed file and the file whose row is trashed.
  std::vector<std::string> expected = {"B/Docs/deep", "B/Docs/x"};
  std::vector<std::string> seen = compared();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2), expected);
  for (const std::string& n : seen) {
    EXPECT_EQ(n.find("docs/"), std::string::npos) << n;
    EXPECT_EQ(n.find("deep/"), std::string::npos) << n;
  }
  // The file whose row is in the trash is a new entry on disk.
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds.front().fs.name, "B/Docs/t");
  EXPECT_EQ(posts(), std::vector<std::string>{"subscribe Docs/unsub"});
}

// Folders named in 2-, 3- and 4-byte scripts: every row of the level is
// walked (short names too), an edit and a deletion are found, and a row one
// level deeper is left to its own folder.
TEST_F(DatabaseWalk, NonAsciiFoldersWalkTheirWholeLevel) {
  int64_t b = box("B");
  for (const std::string& name : scriptFolderNames()) {
    SCOPED_TRACE(name);
    int64_t d = filledFolder(b, name);
    vt::writeFile(boxRoot() + "B/" + name + "/e", "edited content");
    fs::remove(boxRoot() + "B/" + name + "/gone");
    clearPosts();
    clearLog();
    ASSERT_EQ(walk(b, name, d), 0);
    const std::string at = "B/" + name + "/";
    std::vector<std::string> seen = compared();  // a folder's comparison names it twice
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{at + "a", at + "e", at + "gone", at + "long-enough-name.txt", at + "s"}));
    EXPECT_EQ(posts(), std::vector<std::string>{"version " + at + "e"});
    ASSERT_EQ(dels.size(), 1u);
    EXPECT_EQ(dels.front().db.name, at + "gone");
    EXPECT_TRUE(adds.empty());
  }
}

TEST_F(DatabaseWalk, ReadRoleMakesEveryEntryReadOnly) {
  int64_t b = box("B", ROLE_READ);
  int64_t d = folder(b, "d");
  file(b, "d/changed", "old");
  vt::writeFile(boxRoot() + "B/d/changed", "new content");
  rowFor(b, "d/missing");
  vt::writeFile(boxRoot() + "B/d/new", "n");
  ASSERT_EQ(walk(b, "d", d), 0);
  ASSERT_EQ(vt::postLog().entries.size(), 1u);
  EXPECT_EQ(vt::postLog().entries[0].readOnly, 1);
  ASSERT_EQ(adds.size(), 1u);
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(adds.front().readOnly, 1);
  EXPECT_EQ(dels.front().readOnly, 1);
}

// rm -rf of a tree: whatever order its folders' threads run in, one removal
// is posted, for the top of the tree.
TEST_F(DatabaseWalk, VanishedTreeIsRemovedOnceFromItsTop) {
  int64_t b = box("B");
  int64_t a = folder(b, "a");
  int64_t ab = folder(b, "a/b");
  int64_t abc = folder(b, "a/b/c");
  file(b, "a/f1", "1");
  file(b, "a/b/f2", "2");
  file(b, "a/b/c/f3", "3");
  file(b, "keep", "k");
  fs::remove_all(boxRoot() + "B/a");
  for (int64_t id : {abc, ab, a}) {
    runFolderThread(id);
    EXPECT_TRUE(posts().empty());
  }
  // Each handed the tree to the nearest folder still there: the box's top.
  EXPECT_NE(one("select folderActivity from files where id = " + std::to_string(topRow(b))), "NULL");
  runFolderThread(topRow(b));
  EXPECT_EQ(posts(), std::vector<std::string>{"remove B/a"});
  EXPECT_EQ(one("select count(*) from files where perms & 8388608 = 0 and name like 'a%'"), "0");
  EXPECT_EQ(one("select count(*) from files where perms & 8388608 = 0 and name = 'keep'"), "1");
  clearPosts();
  for (int64_t id : {abc, ab, a, topRow(b)}) runFolderThread(id);
  EXPECT_TRUE(posts().empty());
  EXPECT_EQ(lockedValueAdd(&appState.folderThreadCount, 0), 0);
}

// The box root moves away while a pass runs (after the walk found a file
// deleted): nothing is removed; a rescan is asked for instead.
TEST_F(DatabaseWalk, BoxRootGoneMidPassRemovesNothing) {
  int64_t b = box("B");
  int64_t d = folder(b, "d");
  file(b, "d/a-changed", "old");
  vt::writeFile(boxRoot() + "B/d/a-changed", "new content");
  file(b, "d/b", "b");
  file(b, "d/c", "c");
  fs::remove(boxRoot() + "B/d/b");
  std::string root = boxRoot();
  root.pop_back();
  vt::postLog().onCall = [&](const std::string& what) {
    if (what.rfind("version ", 0) == 0) fs::rename(root, root + "-away");
  };
  runFolderThread(d);
  std::vector<std::string> p = posts();
  EXPECT_EQ(p, std::vector<std::string>{"version B/d/a-changed"});
  EXPECT_EQ(queueLength(appState.famQueue.get()), 1u);
  std::unique_ptr<fevRecord> ev = queueTryPop(appState.famQueue.get()).take<fevRecord>();
  EXPECT_TRUE(ev && ev->type == FEV_RESCAN);
  EXPECT_EQ(one("select count(*) from files where perms & 8388608 != 0"), "0");
  fs::rename(root + "-away", root);
}

// Rows of names this client never synchronises (pulled before such records
// were refused) are not walked: the user's own file of that name is never
// taken for a new version of the row and posted.
TEST_F(DatabaseWalk, RowsOfNamesNeverSynchronisedAreNotWalked) {
  const auto ignore = appState.ignorePattern, invalid = appState.invalidNamePattern;
  compileNamePatterns();
  int64_t b = box("B");
  int64_t docs = folder(b, "Docs");
  file(b, "Docs/.env", "theirs");
  folder(b, "Docs/.git");
  file(b, "Docs/x", "x");
  vt::writeFile(boxRoot() + "B/Docs/.env", "API_KEY=mine, never synchronised");
  clearLog();
  EXPECT_EQ(walk(b, "Docs", docs), 0);
  const std::vector<std::string> seen = compared();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "B/Docs/x"), seen.end());
  for (const std::string& n : seen) EXPECT_EQ(n.find("/."), std::string::npos) << n;
  EXPECT_TRUE(adds.empty());
  EXPECT_TRUE(dels.empty());
  EXPECT_TRUE(posts().empty());
  appState.ignorePattern = ignore;
  appState.invalidNamePattern = invalid;
}

}  // namespace
