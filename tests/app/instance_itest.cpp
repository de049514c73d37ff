// The single instance: counting our own processes, handing invitations over to the running copy and the instance lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "app/instance.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

// Checks how a start finds and deals with a copy of the program that is already running. Processes
// are counted from the output of a fake ps, with USER changed and then put back. Invitations are
// copied from a temporary home into a drops folder, and the returned code, the new name and the
// content are checked. The lock test competes with the program's own lock through a second
// descriptor on the same file.
class OwnProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* u = std::getenv("USER");
    // Remembers whether USER existed at all, so that TearDown can tell an unset variable from an
    // empty one.
    hadUser_ = u != nullptr;
    if (u) oldUser_ = u;
  }
  void TearDown() override {
    if (hadUser_)
      setenv("USER", oldUser_.c_str(), 1);
    else
      unsetenv("USER");
  }
  vt::FakePrograms fakes;

 private:
  bool hadUser_ = false;
  std::string oldUser_;
};

TEST_F(OwnProcesses, CountsExactCommandNamesOfTheUser) {
  // Only the first and fifth lines count. A trailing blank, another case or a suffix makes a
  // different name.
  fakes.add("ps", "vantoro\nvantoro \nVantoro\nbash\nvantoro\nvantoro-helper\n");
  setenv("USER", "ann", 1);
  EXPECT_EQ(countOwnProcesses("vantoro"), 2);
  // Without USER there is no name for "-U", so the second call lists the processes of all users
  // with "xa".
  unsetenv("USER");
  EXPECT_EQ(countOwnProcesses("vantoro"), 2);
  auto calls = fakes.calls("ps");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"ho", "comm", "-U", "ann"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"ho", "comm", "xa"}));
}

class HandOver : public vt::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    drops = homePath("drops/");
    fs::create_directories(drops);
  }
  std::string drops;
};

TEST_F(HandOver, EveryCopyGetsAFreshNameKeepingTheExtension) {
  struct Case {
    std::string name;
    std::string extension;
  };
  std::set<std::string> seen;
  // The same source appears twice to force two different names. ".vnx" has no extension by the
  // rules of fs::path, because a leading dot belongs to the stem.
  for (const Case& c : {Case{"box.vnxo", ".vnxo"}, Case{"box.vnxo", ".vnxo"}, Case{"old.VNX", ".VNX"},
                        Case{"quit", ""}, Case{"restart", ""}, Case{"restore", ""}, Case{".vnx", ""}}) {
    std::string source = homePath("in/" + c.name);
    vt::writeFile(source, "invitation " + c.name);
    std::string target;
    ASSERT_EQ(handOverInvitation(source, drops, &target), IR_OK) << c.name;
    std::string file = fs::path(target).filename().string();
    EXPECT_EQ(target, drops + file);
    EXPECT_EQ(file.rfind("invitation-", 0), 0u) << file;
    EXPECT_EQ(fs::path(file).extension().string(), c.extension) << file;
    EXPECT_TRUE(seen.insert(file).second) << "names are never reused: " << file;
    EXPECT_EQ(vt::readFile(target), "invitation " + c.name);
  }
  // A source named like a command must not arrive in the drops folder under that bare name.
  for (const char* command : {"quit", "restart", "restore"}) EXPECT_FALSE(fs::exists(drops + command));
}

TEST_F(HandOver, RefusesWhatIsNoInvitation) {
  vt::writeFile(homePath("nine"), "123456789");
  vt::writeFile(homePath("ten"), "1234567890");
  fs::create_directories(homePath("folder"));
  std::string target;
  EXPECT_EQ(handOverInvitation(homePath("missing"), drops, &target), IR_BAD_INVITATION);
  EXPECT_EQ(handOverInvitation(homePath("nine"), drops, &target), IR_BAD_INVITATION);
  EXPECT_EQ(handOverInvitation(homePath("folder"), drops, &target), IR_BAD_INVITATION);
  // The refusals come before anything is written, so no partial copy is left. Ten bytes is the
  // smallest size accepted.
  EXPECT_TRUE(fs::is_empty(drops));
  EXPECT_EQ(handOverInvitation(homePath("ten"), homePath("no-such-folder/"), &target), IR_COPY_FAILED);
  EXPECT_EQ(handOverInvitation(homePath("ten"), drops, &target), IR_OK);
}

TEST_F(HandOver, TheInstanceLockIsHeldByOneHolderAtATime) {
  std::string lock = homePath("vantoro.lock");
  ASSERT_EQ(acquireInstanceLock(lock), 1);
  EXPECT_TRUE(holdsInstanceLock());
  // Another open file description of the same file is another holder.
  int fd = open(lock.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes flock fail at once instead of waiting for the holder.
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
  releaseInstanceLock();
  EXPECT_FALSE(holdsInstanceLock());
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(acquireInstanceLock(lock), 0) << "taken by someone else";
  // Closing the only descriptor of this open file description gives up its lock, so the next
  // acquire succeeds.
  close(fd);
  EXPECT_EQ(acquireInstanceLock(lock), 1);
  releaseInstanceLock();
}

}  // namespace
