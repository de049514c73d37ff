// Held folders: a walk from the root that never follows a link below it, folders made on the way, moves that never replace, and a swap after the walk that cannot send a write out of the tree.
#include "core/heldfolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/files.h"
#include "core/trash.h"
#include "support/raceswap.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

class HeldFolder : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    root_ = homePath("root");
    outside_ = homePath("outside");
    fs::create_directories(root_ + "/a/b/c");
    fs::create_directories(outside_ + "/b/c");
    fs::create_directories(root_ + "/inside");
  }
  // Writes `bytes` as the new file `rel` through the held folder; 0 or errno.
  int writeThrough(const std::string& rel, const std::string& bytes, bool make = false) {
    HeldEntry held;
    if (int err = holdEntry(root_, rel, make, &held); err != 0) return err;
    UniqueFd out(::openat(held.folder.get(), held.leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
    if (!out) return errno;
    return ::write(out.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : EIO;
  }
  bool outsideEmpty() const {
    for (const auto& e : fs::recursive_directory_iterator(outside_))
      if (!e.is_directory()) return false;
    return true;
  }
  std::string root_, outside_;
};

// A link in place of any folder below the root ends the walk, wherever it
// points (outside, inside the tree, nowhere); so does a file in a folder's
// place. The write never happens, and nothing appears outside.
TEST_F(HeldFolder, ALinkOrAFileAtAnyLevelEndsTheWalk) {
  struct Case {
    const char* replaced;  // the folder below the root that is replaced
    const char* by;        // "outside", "inside", "dangling" or "file"
    int err;
  } cases[] = {
      {"a", "outside", ELOOP},     {"a/b", "outside", ELOOP}, {"a/b/c", "outside", ELOOP},
      {"a", "inside", ELOOP},      {"a/b", "inside", ELOOP},  {"a/b/c", "dangling", ELOOP},
      {"a", "file", ENOTDIR},      {"a/b/c", "file", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.replaced) + " -> " + c.by);
    const std::string at = root_ + "/" + c.replaced;
    const std::string kept = at + ".real";
    fs::rename(at, kept);
    const std::string by = c.by;
    if (by == "file") vt::writeFile(at, "a file");
    else
      fs::create_symlink(by == "outside" ? outside_ + "/b/c" : by == "inside" ? root_ + "/inside" : homePath("none"),
                         at);
    const UniqueFd rootHeld(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (bool make : {false, true}) {
      EXPECT_EQ(writeThrough("a/b/c/new.txt", "x", make), c.err);
      HeldEntry fromHeld;
      EXPECT_EQ(holdEntryFrom(rootHeld.get(), "a/b/c/new.txt", make, &fromHeld), c.err) << "from the root held open";
      UniqueFd folder;
      EXPECT_EQ(holdFolder(root_, "a/b/c", make, &folder), c.err);
      EXPECT_EQ(holdFolder(root_, "a/b/c/d", true, &folder), c.err) << "nothing is made through it";
    }
    EXPECT_TRUE(outsideEmpty());
    EXPECT_FALSE(fs::exists(root_ + "/inside/new.txt"));
    EXPECT_FALSE(fs::exists(homePath("none")));
    fs::remove(at);
    fs::rename(kept, at);
  }
  EXPECT_EQ(writeThrough("a/b/c/new.txt", "x"), 0);
  EXPECT_EQ(vt::readFile(root_ + "/a/b/c/new.txt"), "x");
}

// The root is the user's own choice and may be a link; the entry itself may
// be anything (its callers open or rename it without following it).
TEST_F(HeldFolder, TheRootMayBeALinkAndTheLeafIsOnlyNamed) {
  const std::string linkedRoot = homePath("linked");
  fs::create_symlink(root_, linkedRoot);
  HeldEntry held;
  ASSERT_EQ(holdEntry(linkedRoot, "a/b/leaf", false, &held), 0);
  EXPECT_EQ(held.leaf, "leaf");
  fs::create_symlink(outside_ + "/target", root_ + "/a/b/leaf");
  UniqueFd out(::openat(held.folder.get(), held.leaf.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0644));
  EXPECT_FALSE(out) << "a link at the leaf is not written through";
  EXPECT_FALSE(fs::exists(outside_ + "/target"));
  for (const char* bad : {"", "/a", "a/../b", "a//b", "..", "a/."}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(holdEntry(root_, bad, false, &held), EINVAL);
  }
  // From the root held open: an entry at its top is named in a folder of its own.
  const UniqueFd rootHeld(::open(linkedRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(holdEntryFrom(rootHeld.get(), "top.txt", false, &held), 0);
  EXPECT_NE(held.folder.get(), rootHeld.get());
  EXPECT_EQ(held.leaf, "top.txt");
  vt::writeFile(root_ + "/top.txt", "top");
  struct stat st {};
  EXPECT_EQ(::fstatat(held.folder.get(), held.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(holdEntryFrom(rootHeld.get(), "a/../b", false, &held), EINVAL);
  EXPECT_EQ(holdEntryFrom(-1, "a/b/leaf", false, &held), EBADF);
  UniqueFd top;
  EXPECT_EQ(holdFolder(root_, "", false, &top), 0);
  EXPECT_EQ(holdFolder(homePath("missing"), "", false, &top), ENOENT);
  EXPECT_EQ(holdFolder(root_, "x/y", false, &top), ENOENT);
}

// Missing folders are made on the way, with the mode the umask allows.
TEST_F(HeldFolder, MissingFoldersAreMadeOnTheWay) {
  const mode_t old = ::umask(027);
  const int err = writeThrough("n1/n2/n3/f.txt", "made", true);
  ::umask(old);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(vt::readFile(root_ + "/n1/n2/n3/f.txt"), "made");
  struct stat st {};
  ASSERT_EQ(::lstat((root_ + "/n1/n2").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// A folder swapped for a link after the walk: what is written and renamed
// through the held folder lands in the folder that was checked (now under
// its new name), never where the link points.
TEST_F(HeldFolder, ASwapAfterTheWalkCannotSendTheWriteOut) {
  HeldEntry held;
  ASSERT_EQ(holdEntry(root_, "a/b/c/file.txt", false, &held), 0);
  fs::rename(root_ + "/a/b", root_ + "/a/b.moved");
  fs::create_symlink(outside_ + "/b", root_ + "/a/b");
  {
    UniqueFd out(::openat(held.folder.get(), "file.txt.tmp", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
    ASSERT_TRUE(out);
    ASSERT_EQ(::write(out.get(), "in", 2), 2);
  }
  ASSERT_EQ(::renameat(held.folder.get(), "file.txt.tmp", held.folder.get(), held.leaf.c_str()), 0);
  UniqueFd made;
  ASSERT_EQ(holdFolder(root_, "a/b.moved/c", false, &made), 0);
  ASSERT_EQ(::mkdirat(held.folder.get(), "sub", 0777), 0);
  EXPECT_EQ(vt::readFile(root_ + "/a/b.moved/c/file.txt"), "in");
  EXPECT_TRUE(fs::is_directory(root_ + "/a/b.moved/c/sub"));
  EXPECT_TRUE(outsideEmpty());
  EXPECT_FALSE(fs::exists(outside_ + "/b/c/sub"));
}

// Moves never replace: an entry at the target stays and the source too;
// across file systems a file is copied whole and the source goes.
TEST_F(HeldFolder, MovesNeverReplace) {
  UniqueFd a, inside;
  ASSERT_EQ(holdFolder(root_, "a", false, &a), 0);
  ASSERT_EQ(holdFolder(root_, "inside", false, &inside), 0);
  vt::writeFile(root_ + "/a/one", "one");
  vt::writeFile(root_ + "/inside/taken", "taken");
  EXPECT_EQ(moveEntryAt(a.get(), "one", inside.get(), "taken"), EEXIST);
  EXPECT_EQ(vt::readFile(root_ + "/a/one"), "one");
  EXPECT_EQ(vt::readFile(root_ + "/inside/taken"), "taken");
  EXPECT_EQ(moveEntryAt(a.get(), "one", inside.get(), "free"), 0);
  EXPECT_EQ(vt::readFile(root_ + "/inside/free"), "one");
  EXPECT_FALSE(fs::exists(root_ + "/a/one"));
  EXPECT_EQ(moveEntryAt(a.get(), "missing", inside.get(), "x"), ENOENT);

  // /dev/shm is another file system where it exists.
  struct stat shm {}, here {};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root_.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system to move across";
  const std::string across = "/dev/shm/vantoro-held-" + std::to_string(::getpid());
  fs::create_directories(across);
  UniqueFd there;
  ASSERT_EQ(holdFolder(across, "", false, &there), 0);
  EXPECT_EQ(moveEntryAt(inside.get(), "free", there.get(), "moved"), 0);
  EXPECT_EQ(vt::readFile(across + "/moved"), "one");
  EXPECT_FALSE(fs::exists(root_ + "/inside/free"));
  vt::writeFile(across + "/busy", "busy");
  EXPECT_EQ(moveEntryAt(inside.get(), "taken", there.get(), "busy"), EEXIST);
  EXPECT_EQ(vt::readFile(root_ + "/inside/taken"), "taken");
  fs::remove_all(across);
}

// The trash, or its "files" folder, swapped for a link to a folder of
// someone else's right after it was made ready: the deleted file goes into
// the folder that was made ready (now under its other name), never where the
// link points, and so does its ".trashinfo".
TEST_F(HeldFolder, ATrashSwappedForALinkKeepsTheDeletedFileIn) {
  const std::string trash = homePath(".local/share/Trash");
  fs::create_directories(trash + "/files");
  fs::create_directories(trash + "/info");
  const struct {
    const char* swapped;  // below the trash folder's path
    const char* file;     // where the deleted file is while the swap lasts
    const char* info;     // and its .trashinfo
  } cases[] = {
      {"", ".real/files/deleted.txt", ".real/info/deleted.txt.trashinfo"},
      {"/files", "/files.real/deleted.txt", "/info/deleted.txt.trashinfo"},
      {"/info", "/files/deleted.txt", "/info.real/deleted.txt.trashinfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Trash") + c.swapped);
    const std::string file = root_ + "/a/b/c/deleted.txt";
    vt::writeFile(file, "deleted");
    {
      RaceSwap swap("trash.rename", trash + c.swapped, outside_);
      EXPECT_EQ(moveToTrash(file), 0);
      EXPECT_TRUE(swap.swapped());
      EXPECT_TRUE(outsideEmpty());
      EXPECT_FALSE(fs::exists(file));
      EXPECT_EQ(vt::readFile(trash + c.file), "deleted");
      EXPECT_TRUE(fs::exists(trash + c.info));
    }
    fs::remove(trash + "/files/deleted.txt");
    fs::remove(trash + "/info/deleted.txt.trashinfo");
  }
}

}  // namespace
