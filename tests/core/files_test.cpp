// File helpers: removing trees without following links, folders and permissions, the file walk, loading and saving files, text encodings and path helpers.
#include "core/files.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>

#include "core/log.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

using vt::LogCapture;

// Uses lstat, so a dangling link counts as existing. With stat, a link whose target is gone would
// look removed while it is still there.
bool exists(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// Runs `body` in a child process and returns its exit code (-1 when it died).
int inChild(const std::function<int()>& body) {
  pid_t pid = fork();
  // _exit skips the exit handlers and the flushing of buffers copied from the parent. Only the
  // exit code comes back, so a body must return its verdict; a failed EXPECT inside it would not
  // count in the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit code holds 8 bits, so bodies have to return values from 0 to 255. That keeps -1 free
  // for a child ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WhackFile, EmptyAndMissingPaths) {
  LogCapture log;
  EXPECT_EQ(whackFile(""), 1);
  EXPECT_NE(log.text().find("VERB: whackFile(files.cpp:"), std::string::npos);
  EXPECT_NE(log.text().find("Ignoring delete of empty file name"), std::string::npos);

  vt::TempDir dir("whack");
  // Drops the lines of the empty-name call, so the newline count below covers the missing path
  // alone.
  log.clear();
  EXPECT_EQ(whackFile(dir / "missing"), 1);
  std::string text = log.text();
  EXPECT_NE(text.find(dir / "missing"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;  // only the first VERB line
}

// The root must be refused. The call runs in a child process jailed into an
// empty folder, so that a broken check could only ever empty that folder.
TEST(WhackFile, RootIsRefused) {
  vt::TempDir jail("jail");
  // "c:" and "C:" are real files in the jail, so a call that took these names as relative paths
  // would visibly remove them. "sub" has to exist for "/sub/.." to lead back to the root.
  for (const char* name : {"marker", "c:", "C:", "sub/keep"}) vt::writeFile(jail / name, "keep");
  const char* roots[] = {"/", "c:", "C:", "//", "/.", "/./", "/..", "/../", "/sub/..", "/sub/./../"};
  for (const char* root : roots) {
    // The child returns 77 when it cannot be jailed, 78 when it cannot enter the jail, and
    // otherwise the result of whackFile, where 0 is a refusal and 1 is what the other tests get
    // for a removed or absent path.
    int rc = inChild([&] {
      // chroot needs a privilege that an ordinary user lacks. A new user namespace can grant it,
      // so the call is tried once more inside one before giving up.
      if (chroot(jail.path().c_str()) != 0) {
        if (unshare(CLONE_NEWUSER) != 0 || chroot(jail.path().c_str()) != 0) return 77;
      }
      // chroot does not move the working directory. Without this step "c:" and "C:" would still be
      // looked up in the folder the tests were started from, outside the jail.
      if (chdir("/") != 0) return 78;
      (void)setLogLevel(0);
      return static_cast<int>(whackFile(root));
    });
    if (rc == 77) GTEST_SKIP() << "cannot jail a child process here";
    EXPECT_EQ(rc, 0) << root;
    for (const char* name : {"marker", "c:", "C:", "sub/keep"})
      EXPECT_TRUE(exists(jail / name)) << root << " removed " << name;
  }
  LogCapture log;
  EXPECT_EQ(whackFile("C:"), 0);  // refused before anything is looked at
  EXPECT_NE(log.text().find("CRIT: whackFile(files.cpp:"), std::string::npos);
  EXPECT_NE(log.text().find("Refusing to delete file [C:]"), std::string::npos);
}

// Two separate trees: "box" holds links to a folder, to a file and to a missing target, all
// pointing into "outside", and "toplink" lies beside it. Deleting in "tree" must never change
// anything in "outside".
struct LinkTree : ::testing::Test {
  vt::TempDir tree{"tree"};
  vt::TempDir outside{"outside"};
  void SetUp() override {
    vt::writeFile(outside / "keep.txt", "outside content");
    vt::writeFile(outside / "sub/deep.txt", "deep");
    vt::writeFile(tree / "box/a.txt", "a");
    vt::writeFile(tree / "box/sub/b.txt", "b");
    ASSERT_EQ(symlink(outside.path().c_str(), (tree / "box/sub/folderlink").c_str()), 0);
    ASSERT_EQ(symlink((outside / "keep.txt").c_str(), (tree / "box/filelink").c_str()), 0);
    ASSERT_EQ(symlink((outside / "gone").c_str(), (tree / "box/dangling").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (tree / "toplink").c_str()), 0);
  }
  // Checks a file at the top and one in a subfolder, since following a link could empty the folder
  // at either depth.
  void expectOutsideIntact() {
    EXPECT_EQ(vt::readFile(outside / "keep.txt"), "outside content");
    EXPECT_EQ(vt::readFile(outside / "sub/deep.txt"), "deep");
  }
};

TEST_F(LinkTree, TreeWithLinksLosesOnlyTheLinks) {
  EXPECT_EQ(whackFile(tree / "box"), 1);
  EXPECT_FALSE(exists(tree / "box"));
  expectOutsideIntact();
}

TEST_F(LinkTree, PathThatIsItselfALinkLosesOnlyTheLink) {
  // The path names a link to a folder. Resolving it first would delete the content of "outside"
  // and leave the link, which both checks after this would catch.
  EXPECT_EQ(whackFile(tree / "toplink"), 1);
  EXPECT_FALSE(exists(tree / "toplink"));
  expectOutsideIntact();
  EXPECT_EQ(whackFile(tree / "box/filelink"), 1);
  EXPECT_FALSE(exists(tree / "box/filelink"));
  EXPECT_EQ(whackFile(tree / "box/dangling"), 1);  // a dangling link is removed too
  EXPECT_FALSE(exists(tree / "box/dangling"));
  expectOutsideIntact();
}

TEST_F(LinkTree, PlainFileAndDeepTree) {
  EXPECT_EQ(whackFile(tree / "box/a.txt"), 1);
  EXPECT_FALSE(exists(tree / "box/a.txt"));
  std::string deep = tree.path() + "/deep";
  // Builds 60 nested folders below "deep", so the removal has to work its way down and back up
  // through all of them.
  for (int i = 0; i < 60; ++i) deep += "/d";
  vt::writeFile(deep + "/f", "x");
  EXPECT_EQ(whackFile(tree / "deep"), 1);
  EXPECT_FALSE(exists(tree / "deep"));
}

// The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
// the whole process, and a file created by another thread between the two calls would get too wide
// a mode.
int64_t currentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

struct MkDirTest : ::testing::Test {
  vt::TempDir dir{"mkdir"};
  vt::FakePrograms fakes;
  void SetUp() override { fakes.add("bash", "0077\n"); }  // would give different modes if it were used
};

TEST_F(MkDirTest, RecursiveCreatesEachLevelWithTheUmaskMode) {
  // With a mask of 022 this is 0755. Each level must have it, including the parents made along the
  // way, and not just the last folder.
  mode_t expected = 0777 & ~currentUmask();
  EXPECT_EQ(mkDir(dir / "a/b/c/", false, 1), 0);
  for (const char* rel : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir / rel).c_str(), &st), 0) << rel;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, expected) << rel;
  }
  EXPECT_TRUE(fakes.calls("bash").empty());  // no shell per folder
}

TEST_F(MkDirTest, ExistingFolderFileInTheWayAndMissingParent) {
  LogCapture log;
  // 0700 differs from what the usual masks give, so a mkDir that set the mode of an existing
  // folder again would be noticed.
  ASSERT_EQ(mkdir((dir / "exists").c_str(), 0700), 0);
  EXPECT_EQ(mkDir(dir / "exists", false, 1), 0);
  struct stat st {};
  ASSERT_EQ(stat((dir / "exists").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // untouched

  vt::writeFile(dir / "file", "x");
  // Without force a file in the way gives 85 and keeps its content. With force, a few lines down,
  // the file is removed and the folder takes its place.
  EXPECT_EQ(mkDir(dir / "file", false, 0), 85);
  EXPECT_NE(log.text().find("Desired folder is currently a file. Use force to remove."), std::string::npos);
  EXPECT_EQ(vt::readFile(dir / "file"), "x");
  EXPECT_EQ(mkDir(dir / "file", true, 0), 0);
  // -2 is the size reported for a folder, so this confirms that a folder now stands where the file
  // was.
  EXPECT_EQ(fileSizeQuery(dir / "file"), -2);

  // With 0 as the last argument a missing parent is an error. The same path succeeds with 1, which
  // creates "no" first.
  EXPECT_EQ(mkDir(dir / "no/parent", false, 0), 85);
  EXPECT_NE(log.text().find("Failed to create folder: " + (dir / "no/parent")), std::string::npos);
  EXPECT_EQ(mkDir(dir / "no/parent", false, 1), 0);
  // The literal holds two backslashes. They count as trailing separators and are dropped, so the
  // folder is named "trailing" and not "trailing\\".
  EXPECT_EQ(mkDir(dir / "trailing\\\\", false, 0), 0);
  EXPECT_EQ(fileSizeQuery(dir / "trailing"), -2);
  EXPECT_TRUE(fakes.calls("bash").empty());
}

TEST(SetDefautPerms, FilesAndMissingPaths) {
  LogCapture log;
  vt::TempDir dir("perms");
  vt::writeFile(dir / "f", "x");
  chmod((dir / "f").c_str(), 0600);
  setDefautPerms(dir / "f");
  struct stat st {};
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  // Starts from 0600 and expects the mode a newly created file would get, for example 0644 with a
  // mask of 022. No execute bit is added.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~currentUmask());
  setDefautPerms(dir / "missing");
  EXPECT_NE(log.text().find("WARN: setDefautPerms(files.cpp:"), std::string::npos);
  EXPECT_NE(log.text().find("file not found:" + (dir / "missing")), std::string::npos);
}

// Has three levels of files, a folder for the exclude pattern to hit, and a link to "sub" that
// would report the files of "sub" a second time if the walk entered it.
struct FindFileTest : ::testing::Test {
  vt::TempDir dir{"find"};
  void SetUp() override {
    vt::writeFile(dir / "a.txt", "1");
    vt::writeFile(dir / "sub/b.txt", "22");
    vt::writeFile(dir / "sub/deeper/c.txt", "333");
    vt::writeFile(dir / "skipme/hidden.txt", "x");
    ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "linkdir").c_str()), 0);
  }
};

TEST_F(FindFileTest, VisitsExcludesAndDoesNotEnterLinks) {
  std::vector<std::string> seen;
  // Matches "skipme" by its name. As an excluded folder is not entered either, "hidden.txt" is not
  // expected, although its own name does not match.
  RegexPattern exclude = compileRegex("^skip", RX_NONE);
  int64_t marker = 5;
  auto cb = [&](const FindEntry& e, const std::string& folder, const std::string& name, void* user) -> int64_t {
    EXPECT_EQ(user, &marker);
    // Cuts the root off the folder. For entries directly in the root that leaves nothing, which
    // gives "/a.txt"; for deeper ones it gives "/sub/b.txt".
    std::string rel = folder.substr(dir.path().size()) + "/" + name;
    seen.push_back(rel);
    if (name == "linkdir") {
      EXPECT_TRUE(e.isLink);
      EXPECT_TRUE(S_ISDIR(e.status.st_mode));  // the status follows the link
    }
    if (name == "c.txt") {
      EXPECT_EQ(e.status.st_size, 3);
    }
    return 0;
  };
  EXPECT_EQ(findFile(dir.path(), cb, &marker, &exclude, true), 0);
  std::set<std::string> got(seen.begin(), seen.end());
  std::set<std::string> want{"/a.txt", "/sub", "/sub/b.txt", "/sub/deeper", "/sub/deeper/c.txt", "/linkdir"};
  EXPECT_EQ(got, want);
  // The set hides repeats, so comparing the counts is what shows that no entry was reported twice.
  EXPECT_EQ(seen.size(), want.size());
  // A folder is reported before its content.
  auto pos = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
  EXPECT_LT(pos("/sub"), pos("/sub/b.txt"));
  EXPECT_LT(pos("/sub/deeper"), pos("/sub/deeper/c.txt"));

  seen.clear();
  // Without recursion only the root's own entries are reported. The exclude pattern is gone as
  // well, so "skipme" counts this time.
  EXPECT_EQ(findFile(dir.path(), cb, &marker, nullptr, false), 0);
  EXPECT_EQ(seen.size(), 4u);  // a.txt sub skipme linkdir
}

TEST_F(FindFileTest, CallbackResultStopsTheWalk) {
  int calls = 0;
  auto cb = [&](const FindEntry&, const std::string&, const std::string&, void*) -> int64_t {
    // The first two calls return 0 and let the walk go on. The third returns 7, which must end it,
    // through any nested folder, and come out as the result of findFile.
    return ++calls == 3 ? 7 : 0;
  };
  EXPECT_EQ(findFile(dir.path(), cb, nullptr, nullptr, true), 7);
  EXPECT_EQ(calls, 3);
}

TEST_F(FindFileTest, FolderThatCannotBeOpenedEndsTheWalk) {
  LogCapture log;
  EXPECT_EQ(findFile(dir / "missing", [](auto&, auto&, auto&, void*) -> int64_t { return 0; }, nullptr, nullptr, true),
            69);
  EXPECT_NE(log.text().find("Can not open [" + (dir / "missing") + "]."), std::string::npos);
  // A sub-folder that vanishes before it is entered ends a recursive walk with 69.
  auto cb = [&](const FindEntry&, const std::string& folder, const std::string& name, void*) -> int64_t {
    // A folder is reported before it is entered, so the callback can delete it in between. The
    // walk then fails to open it and returns the same 69 as for a missing start folder.
    if (name == "deeper") fs::remove_all(folder + "/" + name);
    return 0;
  };
  EXPECT_EQ(findFile(dir / "sub", cb, nullptr, nullptr, true), 69);
}

// Each pattern fits at most one of the two files, so the order in which the system lists them does
// not matter. No match and a missing folder both give an empty string.
TEST(FirstDirectoryEntry, Wildcards) {
  vt::TempDir dir("first");
  vt::writeFile(dir / "3_abc", "");
  vt::writeFile(dir / "12_x", "");
  EXPECT_EQ(FirstDirectoryEntry(dir.path(), "3_*"), "3_abc");
  EXPECT_EQ(FirstDirectoryEntry(dir.path(), "1?_*"), "12_x");
  EXPECT_EQ(FirstDirectoryEntry(dir.path(), "[0-9]_a*"), "3_abc");
  EXPECT_EQ(FirstDirectoryEntry(dir.path(), "4_*"), "");
  EXPECT_EQ(FirstDirectoryEntry(dir / "missing", "*"), "");
}

TEST(LoadBinaryFile, SizesLimitsAndFailures) {
  LogCapture log;
  vt::TempDir dir("load");
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('A' + i % 26);
  vt::writeFile(dir / "hundred", hundred);
  vt::writeFile(dir / "empty", "");

  int64_t length = -5;
  // The limit of 10 cuts the 100 bytes. The buffer still has 12, because two zero bytes follow the
  // data, enough to end 8-bit text as well as UTF-16 text. The length counts the data only.
  std::vector<char> data = LoadBinaryFile(dir / "hundred", &length, 10);
  ASSERT_EQ(data.size(), 12u);
  EXPECT_EQ(length, 10);
  EXPECT_EQ(std::string(data.data(), 10), hundred.substr(0, 10));
  EXPECT_EQ(data[10], 0);
  EXPECT_EQ(data[11], 0);
  data = LoadBinaryFile(dir / "hundred", &length);
  EXPECT_EQ(length, 100);
  EXPECT_EQ(data.size(), 102u);

  struct Case {
    std::string path;
    const char* size;
  } failures[] = {{dir / "empty", "0"}, {dir / "missing", "-1"}, {dir.path(), "-2"}};
  // The log keeps growing over the cases, so the last check looks for path and size together,
  // which ties the line to its own case. An empty file counts as a failure too.
  for (const auto& c : failures) {
    length = -5;
    EXPECT_TRUE(LoadBinaryFile(c.path, &length).empty()) << c.path;
    EXPECT_EQ(length, -5);  // not written
    EXPECT_NE(log.text().find("CRIT: LoadBinaryFile(files.cpp:"), std::string::npos);
    // The size in the message tells the causes apart: 0 for an empty file, -1 for a missing one
    // and -2 for a folder.
    EXPECT_NE(log.text().find("file size of [" + c.path + "] is [" + c.size + "]"), std::string::npos) << c.path;
  }
}

// A file that exists but cannot be opened gives no data, never a zero-filled
// buffer that looks like content.
TEST(LoadBinaryFile, UnreadableFileGivesNoData) {
  vt::TempDir dir("unreadable");
  std::string path = dir / "secret";
  vt::writeFile(path, "content");
  chmod(path.c_str(), 0);
  // Opens the folder to everyone, so that the other user in the child can reach the file and the
  // failure comes from the file's own mode.
  chmod(dir.path().c_str(), 0755);
  auto body = [&] {
    (void)setLogLevel(0);
    int64_t length = -5;
    std::vector<char> d = LoadBinaryFile(path, &length);
    std::string text = LoadTextFile(path);
    std::string b64 = LoadFileAsB64(path);
    // One verdict for all three loaders, returned as an exit code because the body may run in a
    // child: 0 when each gave nothing and the length was left alone.
    return d.empty() && length == -5 && text.empty() && b64.empty() ? 0 : 1;
  };
  int rc;
  // Root may read a file whatever its mode, so the test would prove nothing. In that case the body
  // runs in a child that has given up root; any other user runs it directly.
  if (geteuid() == 0) {
    rc = inChild([&] {
      // The group ids go first, because after the user ids are given up the process may no longer
      // change its groups.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 77;
      return body();
    });
    if (rc == 77) GTEST_SKIP() << "cannot drop privileges here";
  } else {
    rc = body();
  }
  EXPECT_EQ(rc, 0);
}

TEST(LoadBinaryFile, ShortReadIsAFailure) {
  // Files under /sys announce a size larger than what they deliver.
  const std::string path = "/sys/kernel/mm/transparent_hugepage/enabled";
  int64_t size = fileSizeQuery(path);
  std::string real = vt::readFile(path);
  // The test needs a file whose announced size exceeds its real content. Where the file is missing
  // or the two agree there is no short read to provoke.
  if (size <= static_cast<int64_t>(real.size())) GTEST_SKIP() << "no file with a short read here";
  LogCapture log;
  int64_t length = -5;
  EXPECT_TRUE(LoadBinaryFile(path, &length).empty());
  EXPECT_EQ(length, -5);
  EXPECT_NE(log.text().find("Failed reading file [" + path + "]"), std::string::npos);
}

TEST(SaveFile, MarkAndContent) {
  vt::TempDir dir("save");
  // The last argument says whether to leave the mark out: false writes the three UTF-8 mark bytes
  // before the text, true writes the text alone.
  EXPECT_EQ(SaveFile(dir / "with", "abc", false), 1);
  // The literal is split because a, b and c are hex digits and would otherwise be read as part of
  // the last \x escape.
  EXPECT_EQ(vt::readFile(dir / "with"), "\xEF\xBB\xBF" "abc");
  EXPECT_EQ(SaveFile(dir / "without", "abc", true), 1);
  EXPECT_EQ(vt::readFile(dir / "without"), "abc");
  EXPECT_EQ(SaveFile(dir / "empty", "", true), 1);
  EXPECT_EQ(fileSizeQuery(dir / "empty"), 0);
  // Backslashes count as folder separators.
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  EXPECT_EQ(SaveFile(dir.path() + "\\sub\\x", "y", true), 1);
  EXPECT_EQ(vt::readFile(dir / "sub/x"), "y");
}

TEST(SaveFile, ReplacesInPlaceKeepingTheModeAndLeavesNoTemporaryFile) {
  vt::TempDir dir("save");
  vt::writeFile(dir / "f", "old longer content");
  chmod((dir / "f").c_str(), 0640);
  EXPECT_EQ(SaveFile(dir / "f", "new", true), 1);
  EXPECT_EQ(vt::readFile(dir / "f"), "new");
  struct stat st {};
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  // The file had 0640 before the save and must keep it, while the new file below gets the usual
  // mode for the current mask.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(SaveFile(dir / "fresh", "x", true), 1);
  ASSERT_EQ(stat((dir / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~currentUmask());
  std::set<std::string> names;
  // Listing the whole folder catches a temporary file under whatever name it may have been given.
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"f", "fresh"}));
}

// The one copy routine: whole under the target's name or absent, never replacing.
TEST(CopyFileToNew, CopiesRefusesAndLeavesNothingBehind) {
  vt::TempDir dir("copy");
  // 3 MiB and 17 bytes: large enough to need more than one step with common buffer sizes, with a
  // tail that fills no round block.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // Puts a changing byte pattern in place of the zeros, so a stretch of the copy that was never
  // written cannot pass for content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  vt::writeFile(dir / "src", big);
  chmod((dir / "src").c_str(), 0750);
  vt::writeFile(dir / "taken", "mine");
  // `expected` is 0 or the errno value the copy returns. A `mode` of -1 takes over the source's
  // mode, so "copy" gets 0750, while "private" gets the 0600 it asks for. A `wantMode` of 0 means
  // that the mode is not checked.
  struct Case {
    std::string from, to;
    int mode, expected;
    std::string content;  // of `to` afterwards; "" = absent
    unsigned wantMode;
  };
  const Case cases[] = {
      {"src", "copy", -1, 0, big, 0750},
      {"src", "private", 0600, 0, big, 0600},
      {"src", "taken", -1, EEXIST, "mine", 0},
      {"missing", "new", -1, ENOENT, "", 0},
      {"src", "nofolder/x", -1, ENOENT, "", 0},
      // A name of 255 bytes leaves no room for a temporary name made from it.
      {"src", std::string(255, 'L'), -1, 0, big, 0750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(copyFileToNew(dir / c.from, dir / c.to, c.mode), c.expected);
    if (c.content.empty()) {
      EXPECT_FALSE(exists(dir / c.to));
    } else {
      EXPECT_EQ(vt::readFile(dir / c.to), c.content);
    }
    struct stat st {};
    if (c.wantMode != 0 && stat((dir / c.to).c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0777, c.wantMode);
    }
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  // The targets of the failed copies are missing from this list, and so is any temporary file.
  // "taken" stays, with the content checked above.
  EXPECT_EQ(names, (std::set<std::string>{"src", "taken", "copy", "private", std::string(255, 'L')}));
}

// The replacing copy: an old file at the target is replaced whole, and a copy
// that cannot be made leaves it as it was, with no temporary file beside it.
TEST(CopyFileReplacing, ReplacesCreatesAndKeepsTheOldFileOnFailure) {
  vt::TempDir dir("copyreplace");
  const std::string content = vt::patternBytes(200000, 3);
  vt::writeFile(dir / "src", content);
  vt::writeFile(dir / "old", "old content");
  fs::create_directories(dir / "folder");
  struct Case {
    std::string from, to;
    int expected;
    std::string after;  // the target's content afterwards; "" = absent
  };
  const Case cases[] = {
      {"src", "old", 0, content},
      {"src", "new", 0, content},
      {"missing", "old2", ENOENT, ""},
      {"folder", "old3", EINVAL, ""},
      {"src", "nofolder/x", ENOENT, ""},
  };
  // These two targets exist before their copies fail, once on a missing source and once on a
  // folder as the source.
  vt::writeFile(dir / "old2", "kept");
  vt::writeFile(dir / "old3", "kept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(copyFileReplacing(dir / c.from, dir / c.to, 0640), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(vt::readFile(dir / c.to), c.after);
      struct stat st {};
      ASSERT_EQ(stat((dir / c.to).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    } else if (exists(dir / c.to)) {
      // Reached only for failed copies whose target exists, that is "old2" and "old3". The path in
      // the missing folder has no old file to compare.
      EXPECT_EQ(vt::readFile(dir / c.to), "kept");
    }
  }
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"src", "old", "new", "old2", "old3", "folder"}));
}

// Sources the kernel's own file-to-file copy cannot take (another file
// system, a size that reads as 0 yet has content, no content at all) are
// copied whole all the same; a write that fails midway fails the copy.
TEST(CopyFileToNew, SourcesOfEveryKindAndAFailingWrite) {
  vt::TempDir dir("copykinds");
  vt::writeFile(dir / "empty", "");
  // /dev/shm is normally a file system of its own, which makes this the cross-system source. The
  // process id keeps test runs at the same time from sharing the file.
  const std::string shm = "/dev/shm/vantoro-copykinds-" + std::to_string(getpid());
  vt::writeFile(shm, vt::patternBytes(300000, 5));
  const struct {
    std::string from, name;
  } cases[] = {{dir / "empty", "empty"}, {"/proc/version", "proc"}, {shm, "shm"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the copy, so the target is compared with what the source delivers and not with
    // its announced size, which is 0 for /proc/version.
    const std::string before = vt::readFile(c.from);
    EXPECT_EQ(copyFileToNew(c.from, dir / ("copy-" + c.name)), 0);
    EXPECT_EQ(vt::readFile(dir / ("copy-" + c.name)), before);
    if (c.name == "proc") {
      EXPECT_FALSE(before.empty());
    }
  }
  std::string big(3 * 1024 * 1024, 'b');
  vt::writeFile(dir / "big", big);
  // The file-size limit would hit later writes of the test process as well, so it is set in a
  // child that ends right after the copy.
  const int rc = inChild([&] {
    (void)setLogLevel(0);
    // By default this signal ends the process when the limit is passed. Ignored, it lets the write
    // fail with EFBIG, which the copy can then return.
    signal(SIGXFSZ, SIG_IGN);
    // 1 MiB against a source of 3 MiB, so the copy starts well and fails on the way.
    struct rlimit lim {1 << 20, 1 << 20};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 77;
    return copyFileToNew(dir / "big", dir / "copy-big", -1, false);
  });
  ASSERT_NE(rc, 77);
  EXPECT_EQ(rc, EFBIG);
  EXPECT_FALSE(exists(dir / "copy-big"));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"empty", "big", "copy-empty", "copy-proc", "copy-shm"}));
  (void)unlink(shm.c_str());
}

TEST(SaveFile, FailuresAreReportedAndKeepTheOldContent) {
  LogCapture log;
  vt::TempDir dir("save");
  EXPECT_EQ(SaveFile(dir / "missing-folder/f", "x", true), 0);
  EXPECT_NE(log.text().find("Unable to open file [" + (dir / "missing-folder/f") + "] for read/write access!"),
            std::string::npos);
  ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
  EXPECT_EQ(SaveFile(dir / "folder", "x", true), 0);

  // A write that fails half way (the file-size limit stands in for a full disk).
  vt::writeFile(dir / "f", "old");
  int rc = inChild([&] {
    (void)setLogLevel(0);
    signal(SIGXFSZ, SIG_IGN);
    // Mark and text make 3 + 8 = 11 bytes, so the write breaks off after 4. The old content must
    // survive this, which rules out writing straight into the target.
    struct rlimit lim {4, 4};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 77;
    return static_cast<int>(SaveFile(dir / "f", "abcdefgh", false));
  });
  ASSERT_NE(rc, 77);
  // 0 is the failure result of SaveFile, not a success code of the child. 77 was ruled out before,
  // so the limit was really in force.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(vt::readFile(dir / "f"), "old");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"f", "folder"}));
}

TEST(TextEncoding, DetectTable) {
  // A mark at the start decides first. Without one, each lead byte must be followed by its number
  // of continuation bytes: E2 needs two, so E2 82 AC is "utf-8", while E2 82 41 is "iso" because
  // 41 is not a continuation.
  struct Case {
    std::string bytes;
    int64_t length;  // 0: zero-terminated
    const char* verdict;
  } cases[] = {
      {"abc", 3, "utf-8"},
      {"\xC3\xA9", 2, "utf-8"},
      {"\xE9\x41", 2, "iso"},
      {"\xEF\xBB\xBF\x41", 4, "utf-8bom"},
      {std::string("\xFF\xFE\x41\x00", 4), 4, "utf-16LE-bom"},
      {std::string("\xFE\xFF\x00\x41", 4), 4, "utf-16BE-bom"},
      {std::string("\x00\xE9", 2), 2, "utf-8"},  // a zero ends the scan
      {"", 0, "utf-8"},
      {"\xC3", 1, "iso"},                        // cut short by the end
      {std::string("\xC3\x00", 2), 2, "iso"},    // a zero where a continuation belongs
      {"\xC3\xA9", 1, "iso"},                    // the length ends the data
      {"\xE2\x82\xAC", 3, "utf-8"},
      {"\xF0\x9F\x98\x80", 4, "utf-8"},
      {"\xF8\x80\x80\x80\x80", 5, "utf-8"},      // long forms are accepted
      {"\x80", 1, "iso"},
      {"a\xFE", 2, "iso"},
      {"\xE2\x82\x41", 3, "iso"},
      {"abc\xE9", 0, "iso"},
      {"\xC3\xA9", 0, "utf-8"},
      {"\xEF\xBB\xBF", 0, "utf-8bom"},
      {"\xFF\xFE", 0, "utf-16LE-bom"},
      {"\xEF\xBB", 2, "iso"},
  };
  for (const auto& c : cases) {
    // The four zeros give the cases with length 0 an end to find. In the others they lie behind
    // the stated length and must not influence the verdict.
    std::string buf = c.bytes + std::string(4, '\0');
    EXPECT_EQ(DetectTextEncoding(buf.data(), c.length), c.verdict) << testing::PrintToString(c.bytes);
  }
}

TEST(TextEncoding, DecodeTable) {
  // The surrogate row works like this: the units D83D and DE00 combine to 10000 + (3D << 10) + 200
  // = 1F600 in hex, which takes the four bytes F0 9F 98 80 in UTF-8. A lone E9 is no valid UTF-8,
  // so it is read as one 8-bit character and becomes C3 A9.
  struct Case {
    std::string bytes;
    int64_t length;
    std::string text;
  } cases[] = {
      {"abc", 3, "abc"},
      {"\xEF\xBB\xBF" "abc", 6, "abc"},
      {"\xE9", 1, "\xC3\xA9"},
      {"caf\xE9", 0, "caf\xC3\xA9"},
      {std::string("ab\0cd", 5), 5, "ab"},
      {std::string("\xFF\xFE\x41\x00\xE9\x00", 6), 6, "A\xC3\xA9"},
      {std::string("\xFE\xFF\x00\x41\x20\xAC", 6), 6, "A\xE2\x82\xAC"},
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), 6, "\xF0\x9F\x98\x80"},
      {std::string("\xFF\xFE\x41\x00\x42\x00", 6), 0, "AB"},
      {std::string("\xFF\xFE\x41\x00\x00\x00\x42\x00", 8), 8, "A"},
      {std::string("\xFF\xFE\x41\x00\x42", 5), 5, "A"},  // half a unit at the end is dropped
  };
  for (const auto& c : cases) {
    // UTF-16 text ends at a whole zero unit, so with length 0 at least two zero bytes have to
    // follow the data.
    std::string buf = c.bytes + std::string(4, '\0');
    EXPECT_EQ(DecodeTextBuffer(buf.data(), c.length), c.text) << testing::PrintToString(c.bytes);
  }
}

TEST(LoadTextFile, EncodingsFromDisk) {
  vt::TempDir dir("text");
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"\xEF\xBB\xBF" "Gr\xC3\xB6\xC3\x9F" "e", "Gr\xC3\xB6\xC3\x9F" "e"},
      {"\xE9", "\xC3\xA9"},
      {std::string("before\0after", 12), "before"},
      {std::string("\xFF\xFE\x41\x00\xE9\x00", 6), "A\xC3\xA9"},
      {std::string("\xFE\xFF\x00\x41\x00\xE9", 6), "A\xC3\xA9"},
      {std::string("\xFF\xFE\x41\x00\x42", 5), "AB"},  // odd length: the spare zeros end the last unit
      {"plain\r\ntext\n", "plain\r\ntext\n"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string path = dir / ("f" + std::to_string(i++));
    vt::writeFile(path, c.bytes);
    // The five-byte UTF-16 row gives "AB" here but only "A" in the table for DecodeTextBuffer,
    // where the length of 5 cuts the last unit in half. From disk, the zero byte behind the data
    // completes it to 42 00.
    EXPECT_EQ(LoadTextFile(path), c.text) << testing::PrintToString(c.bytes);
  }
  vt::writeFile(dir / "long", "abcdef");
  // The limit counts bytes of the file, so only the first three are loaded.
  EXPECT_EQ(LoadTextFile(dir / "long", 3), "abc");
  EXPECT_EQ(LoadTextFile(dir / "missing"), "");
}

TEST(LoadFileAsB64, Table) {
  vt::TempDir dir("b64");
  // The lengths of 1 to 4 bytes cover both kinds of padding and none. 00 FF FE splits into the
  // six-bit values 0, 15, 63 and 62, which gives "AP/+": a zero byte does not end the data, and
  // the alphabet is the one with "+" and "/".
  struct Case {
    std::string bytes, b64;
  } cases[] = {
      {"abc", "YWJj"}, {"a", "YQ=="}, {"ab", "YWI="}, {std::string("\0\xFF\xFE", 3), "AP/+"}, {"abcd", "YWJjZA=="}};
  int i = 0;
  for (const auto& c : cases) {
    std::string path = dir / ("f" + std::to_string(i++));
    vt::writeFile(path, c.bytes);
    EXPECT_EQ(LoadFileAsB64(path), c.b64);
  }
  LogCapture log;
  EXPECT_EQ(LoadFileAsB64(dir / "missing"), "");
  EXPECT_NE(log.text().find("CRIT: LoadFileAsB64(files.cpp:"), std::string::npos);
}

TEST(PathHelpers, Extension) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "pdf"},          {"dir.d/archive.tar.gz", "gz"}, {"box.VNX", "VNX"},
      {"noext", ""},                  {".hidden", ""},                {"dir.d/noext", ""},
      {"notes. for Monday", ""},      {"trailing.", ""},              {"/a/b/.vnx", ""},
  };
  // The extension is what follows the last dot of the file name, with its case kept. Dots in
  // folder names do not count, nor does a dot that starts the name. A part with a space in it, as
  // in "notes. for Monday", is no extension.
  for (const auto& [path, want] : cases) EXPECT_EQ(PathExtension(path), want) << path;
}

TEST(PathHelpers, TrailingSlashAndProgramDirectory) {
  EXPECT_EQ(AddTrailingSlash("a"), "a/");
  EXPECT_EQ(AddTrailingSlash("a/"), "a/");
  EXPECT_EQ(AddTrailingSlash(""), "/");
  std::string dir = GetProgramDirectory();
  // The result ends in a slash, so a file name can be appended directly. The second call must give
  // the same answer.
  EXPECT_EQ(dir, fs::canonical("/proc/self/exe").parent_path().string() + "/");
  EXPECT_EQ(GetProgramDirectory(), dir);
}

}  // namespace
