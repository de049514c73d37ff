// Moving a folder to a new name: nothing at the target is ever replaced, and
// the copy across file systems (forced here) carries the tree exactly, files,
// modes, times and links, deleting the source only once the copy is whole;
// a failed or cancelled copy leaves the source as it was and nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/movefolder.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace move_folder_test {

// Every entry below `root`: kind, mode, modification time and content (or
// link target).
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().string();
    struct stat st {};
    lstat(path.c_str(), &st);
    std::string what = std::to_string(st.st_mode) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + "|";
    if (S_ISLNK(st.st_mode))
      what += "-> " + fs::read_symlink(path).string();
    else if (S_ISREG(st.st_mode))
      what += vt::readFile(path);
    out[it->path().lexically_relative(root).string()] = what;
  }
  return out;
}

class MoveFolder : public ::testing::Test {
 protected:
  void TearDown() override { setMoveFolderSeam({}); }
  // A tree of `files` files in ten folders, modes of their own, a link to
  // a file outside and a link to a folder inside.
  void makeTree(const std::string& root, int files) {
    for (int i = 0; i < files; ++i)
      vt::writeFile(root + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt",
                    vt::patternBytes(static_cast<size_t>(i % 7) * 100 + 1, static_cast<unsigned>(i)));
    chmod((root + "/d0/f0.txt").c_str(), 0640);
    vt::writeFile(outside_ / "secret.txt", "outside");
    fs::create_symlink(outside_ / "secret.txt", root + "/d1/out");
    fs::create_directory_symlink("../d2", root + "/d1/in");
    chmod((root + "/d3").c_str(), 0750);
  }
  static std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }
  std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().filename().string().rfind(".Team2", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  vt::TempDir dir_{"move"};
  vt::TempDir outside_{"outside"};
};

TEST_F(MoveFolder, ARenameNeverReplacesWhatIsThere) {
  vt::writeFile(dir_ / "A/a.txt", "a");
  fs::create_directories(dir_ / "Empty");
  vt::writeFile(dir_ / "Full/keep.txt", "keep");
  vt::writeFile(dir_ / "file.txt", "file");
  for (const char* target : {"Empty", "Full", "file.txt"}) {
    EXPECT_EQ(renameFolderNoReplace(dir_ / "A", dir_ / target), EEXIST) << target;
    EXPECT_EQ(vt::readFile(dir_ / "A/a.txt"), "a");
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "Empty"));
  EXPECT_EQ(vt::readFile(dir_ / "Full/keep.txt"), "keep");
  EXPECT_EQ(vt::readFile(dir_ / "file.txt"), "file");
  EXPECT_EQ(renameFolderNoReplace(dir_ / "Missing", dir_ / "B"), ENOENT);
  EXPECT_EQ(renameFolderNoReplace(dir_ / "A", dir_ / "B"), 0);
  EXPECT_EQ(vt::readFile(dir_ / "B/a.txt"), "a");
}

TEST_F(MoveFolder, TheCopyAcrossCarriesTheTreeExactlyThenDropsTheSource) {
  makeTree(dir_ / "Team", 1000);
  const auto before = treeOf(dir_ / "Team");
  ASSERT_EQ(before.size(), 1000u + 10 + 2);
  MoveFolderSeam seam;
  seam.crossDevice = true;
  setMoveFolderSeam(seam);
  EXPECT_EQ(renameFolderNoReplace(dir_ / "Team", dir_ / "Team2"), EXDEV);
  EXPECT_EQ(copyFolderAcross(dir_ / "Team", dir_ / "Team2"), 0);
  EXPECT_EQ(treeOf(dir_ / "Team2"), before);
  EXPECT_FALSE(fs::exists(dir_ / "Team"));
  EXPECT_TRUE(leftovers(dir_.path()).empty());
  // The source's moved-away entries are deleted afterwards, to the last.
  EXPECT_TRUE(waitForSetAsideFolders(60000));
  EXPECT_EQ(namesIn(dir_.path()), (std::set<std::string>{"Team2"}));
  // The link out was copied as a link; what it points to is untouched.
  EXPECT_EQ(vt::readFile(outside_ / "secret.txt"), "outside");
}

// A run that ended before it had deleted the moved-away source: the next
// start deletes that folder, and only folders carrying the marker.
TEST_F(MoveFolder, AnotherStartFinishesWhatWasMovedAwayAndNothingElse) {
  makeTree(dir_ / "Team", 200);
  const auto before = treeOf(dir_ / "Team");
  MoveFolderSeam seam;
  seam.leaveAside = true;
  setMoveFolderSeam(seam);
  EXPECT_EQ(copyFolderAcross(dir_ / "Team", dir_ / "Team2"), 0);
  EXPECT_FALSE(fs::exists(dir_ / "Team"));
  std::vector<std::string> aside;
  for (const std::string& name : namesIn(dir_.path()))
    if (name.rfind(".Team.gone-", 0) == 0) aside.push_back(name);
  ASSERT_EQ(aside.size(), 1u);
  // The source's entries, all of them, wait there.
  EXPECT_EQ(treeOf(dir_ / (aside[0] + "/tree")), before);

  // Names alike, yet the user's: no marker, an empty one, a link to ours.
  vt::writeFile(dir_ / ".Mine.gone-abc123/keep.txt", "keep");
  fs::create_directories(dir_ / ".Empty.gone-xyz789");
  fs::create_directory_symlink(dir_ / aside[0], dir_ / ".Link.gone-lnk000");
  setMoveFolderSeam({});
  finishLeftoverFolders(dir_.path());
  EXPECT_TRUE(waitForSetAsideFolders(60000));
  EXPECT_EQ(namesIn(dir_.path()),
            (std::set<std::string>{"Team2", ".Mine.gone-abc123", ".Empty.gone-xyz789", ".Link.gone-lnk000"}));
  EXPECT_EQ(vt::readFile(dir_ / ".Mine.gone-abc123/keep.txt"), "keep");
  EXPECT_EQ(treeOf(dir_ / "Team2"), before);
}

// A process that ends midway through a copy (a crash, a kill) leaves the
// partial copy in its marked hidden folder and the source whole: the next
// start removes that folder, links in it removed as links, and nothing of a
// similar name that is not ours, nor a box's folder.
TEST_F(MoveFolder, ACopyCutShortByTheProcessEndingGoesAtTheNextStart) {
  makeTree(dir_ / "Team", 1000);
  const auto before = treeOf(dir_ / "Team");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // One copying thread: the forked child starts none.
    MoveFolderSeam seam;
    seam.copyThreads = 1;
    seam.afterFile = [](int64_t files) {
      if (files == 500) _exit(0);
    };
    setMoveFolderSeam(seam);
    (void)copyFolderAcross(dir_ / "Team", dir_ / "Team2");
    _exit(3);
  }
  int status = -1;
  ASSERT_TRUE(vt::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 60000, 5))
      << (kill(child, SIGKILL), "the copying child did not end");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(treeOf(dir_ / "Team"), before);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "Team2")));
  const std::vector<std::string> cut = leftovers(dir_.path());
  ASSERT_EQ(cut.size(), 1u);
  const std::string copied = cut[0] + "/tree";
  EXPECT_EQ(fs::read_symlink(copied + "/d1/out"), outside_ / "secret.txt");
  EXPECT_GT(treeOf(copied).size(), 500u);

  // Names alike that are not ours (no marker; a marker but not the name
  // shape the copy makes; a link to ours) or a box's folder stay.
  vt::writeFile(dir_ / ".Mine.tmp-abc123/keep.txt", "keep");
  for (const char* name : {".Odd.tmp-abc12!", ".Long.tmp-abc1234", "Plain.tmp-abc123", ".Box.tmp-box123"}) {
    vt::writeFile(dir_ / (std::string(name) + "/.vantoro-aside"), "");
    vt::writeFile(dir_ / (std::string(name) + "/tree/keep.txt"), "keep");
  }
  fs::create_directory_symlink(cut[0], dir_ / ".Link.tmp-lnk000");
  finishLeftoverFolders(dir_.path(), [](const std::string& name) { return name == ".Box.tmp-box123"; });
  EXPECT_TRUE(waitForSetAsideFolders(60000));
  EXPECT_EQ(namesIn(dir_.path()), (std::set<std::string>{"Team", ".Mine.tmp-abc123", ".Odd.tmp-abc12!",
                                                         ".Long.tmp-abc1234", "Plain.tmp-abc123",
                                                         ".Box.tmp-box123", ".Link.tmp-lnk000"}));
  for (const char* name : {".Odd.tmp-abc12!", ".Long.tmp-abc1234", "Plain.tmp-abc123", ".Box.tmp-box123"})
    EXPECT_EQ(vt::readFile(dir_ / (std::string(name) + "/tree/keep.txt")), "keep") << name;
  EXPECT_EQ(vt::readFile(dir_ / ".Mine.tmp-abc123/keep.txt"), "keep");
  EXPECT_EQ(treeOf(dir_ / "Team"), before);
  EXPECT_EQ(vt::readFile(outside_ / "secret.txt"), "outside");
}

TEST_F(MoveFolder, AFailedOrCancelledCopyLeavesTheSourceAndNothingBehind) {
  makeTree(dir_ / "Team", 1000);
  const auto before = treeOf(dir_ / "Team");
  std::atomic<bool> cancel{false};
  struct Case {
    const char* name;
    MoveFolderSeam seam;
    int expected;
  };
  MoveFolderSeam failing;
  failing.failAtFile = 500;
  MoveFolderSeam cancelling;
  cancelling.copyThreads = 4;
  int64_t filesAtTheEnd = 0;
  cancelling.afterFile = [&cancel, &filesAtTheEnd](int64_t files) {
    filesAtTheEnd = files;
    if (files == 300) cancel = true;
  };
  const Case cases[] = {{"copy fails at file 500", failing, EIO}, {"cancelled at file 300", cancelling, ECANCELED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cancel = false;
    setMoveFolderSeam(c.seam);
    EXPECT_EQ(copyFolderAcross(dir_ / "Team", dir_ / "Team2", &cancel), c.expected);
    EXPECT_EQ(treeOf(dir_ / "Team"), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "Team2")));
    EXPECT_TRUE(leftovers(dir_.path()).empty());
  }
  // Each thread stopped after the file it was copying.
  EXPECT_GE(filesAtTheEnd, 300);
  EXPECT_LE(filesAtTheEnd, 300 + 3);

  // Something made at the target meanwhile stays.
  setMoveFolderSeam({});
  vt::writeFile(dir_ / "Team2/mine.txt", "mine");
  EXPECT_EQ(copyFolderAcross(dir_ / "Team", dir_ / "Team2"), EEXIST);
  EXPECT_EQ(treeOf(dir_ / "Team"), before);
  EXPECT_EQ(treeOf(dir_ / "Team2").size(), 1u);
}

// Several threads copy at once: one failing (the seam's file, or a real write
// failing midway through a file while the others copy) or a cancel from
// another thread mid-copy stops all of them, and what they made goes with
// the copy, the file one of them was still writing included.
TEST_F(MoveFolder, CopyingThreadsStopTogetherAndLeaveNothing) {
  makeTree(dir_ / "Team", 1000);
  // Bigger than the file-size limit of the child below.
  vt::writeFile(dir_ / "Team/d5/big.bin", vt::patternBytes(3 << 20, 9));
  const auto before = treeOf(dir_ / "Team");
  const int64_t total = 1001;
  std::atomic<int64_t> reported{0};
  auto seamWith = [&reported](int64_t failAt) {
    MoveFolderSeam seam;
    seam.crossDevice = true;
    seam.copyThreads = 4;
    seam.failAtFile = failAt;
    seam.afterFile = [&reported](int64_t files) { reported = files; };
    return seam;
  };
  auto expectUntouched = [&] {
    EXPECT_EQ(treeOf(dir_ / "Team"), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "Team2")));
    EXPECT_TRUE(leftovers(dir_.path()).empty());
  };

  {
    SCOPED_TRACE("the seam fails file 100");
    reported = 0;
    setMoveFolderSeam(seamWith(100));
    EXPECT_EQ(copyFolderAcross(dir_ / "Team", dir_ / "Team2"), EIO);
    // The other threads did not carry on to the end.
    EXPECT_LT(reported.load(), total - 1);
    expectUntouched();
  }
  {
    SCOPED_TRACE("a write fails midway through the big file");
    setMoveFolderSeam(seamWith(0));
    // The file-size limit stands in for a full disk. It holds for the whole
    // process (a forked child could not start the copying threads under
    // ThreadSanitizer), so it is put back right after.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldSignal = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {1 << 20, old.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const int rc = copyFolderAcross(dir_ / "Team", dir_ / "Team2");
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    signal(SIGXFSZ, oldSignal);
    EXPECT_EQ(rc, EFBIG);
    expectUntouched();
  }
  {
    SCOPED_TRACE("cancelled from another thread mid-copy");
    reported = 0;
    setMoveFolderSeam(seamWith(0));
    std::atomic<bool> cancel{false};
    auto copy = std::async(std::launch::async,
                           [&] { return copyFolderAcross(dir_ / "Team", dir_ / "Team2", &cancel); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (reported.load() < 50 && std::chrono::steady_clock::now() < deadline &&
           copy.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    cancel = true;
    const int64_t atCancel = reported.load();
    ASSERT_EQ(copy.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(copy.get(), ECANCELED);
    EXPECT_GE(atCancel, 50);
    // No thread started another file once the flag was up: at most the
    // four in flight were finished.
    EXPECT_LE(reported.load(), atCancel + 4);
    expectUntouched();
  }
}

}  // namespace move_folder_test
