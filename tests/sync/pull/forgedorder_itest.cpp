// Records a hostile member or an unlucky order sends, pulled from the stand-in: a rename naming another entry's path as the one it leaves, names whose bytes are no UTF-8 text, folders nested past the longest path, floods of renames or new files naming one path, and a user's file with a long name in a record's way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "core/clock.h"
#include "sync/pull/events_fixture.h"
#include "sync/pull/heldrecords.h"

namespace {

using SJson = vt::Standin::Json;

class ForgedOrder : public vt::EventsHome {
 protected:
  int64_t forgedId_ = 300;
};

// A member's rename of the file a.txt whose record says it leaves "P", a
// folder, then a rename of the folder P by another member
// in order: P goes to R with what lies in it, whatever the forged record
// said it left.
TEST_F(ForgedOrder, ARenameNamingAnotherEntrysPathLeavesThatEntrysLaterRenames) {
  vt::FakeClock clock(unixMicros());
  post("P", 0x4000 | 0755);
  post("P/k.txt", 0x2000 | 0644);
  post("a.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  const int64_t before = madeAt("a.txt");
  SJson forged = rawFileEvent(++forgedId_, EVENT_RENAMED, "a.txt", "P", "Q");
  forged["microTime"] = std::to_string(before + 1000);
  raw(SJson::array({forged}));
  ASSERT_EQ(pull(), 0);
  event(EVENT_RENAMED, "P", "P", "R");
  ASSERT_EQ(pull(), 0);
  clock.advanceMs((HELD_BOUND_S + HELD_TICK_S) * 1000);
  ASSERT_EQ(pull(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(local("R")));
  EXPECT_FALSE(exists("P"));
  EXPECT_EQ(count("select count(*) from files where boxId = " + box() + " and name = 'R/k.txt'"), 1);
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
  EXPECT_TRUE(diskAndRowsDisagree().empty()) << ::testing::PrintToString(diskAndRowsDisagree());
}

// A member renames one file back and forth many times; the stream of every
// other rename is late and comes after the rest. Each rename, made or kept
// in the history only, costs the pull about as much as one in order: the
// pull of them all ends quickly, with the file where the last rename puts it.
TEST_F(ForgedOrder, ALateStreamOfManyRenamesOfOneFileIsPulledQuickly) {
  post("a.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  vt::writeFile(local("a.txt"), "bytes");
  const auto [node, id] = numbers("a.txt");
  const int64_t base = madeAt("a.txt") + 1000;
  constexpr int kRenames = 1200;
  SJson early = SJson::array(), late = SJson::array();
  int64_t earlyId = 0, lateId = 0;
  for (int i = 0; i < kRenames; ++i) {
    const std::string from = i % 2 == 0 ? "a.txt" : "b.txt", to = i % 2 == 0 ? "b.txt" : "a.txt";
    SJson r = rawEvent(0, EVENT_RENAMED, node, std::to_string(id), from, to);
    r["microTime"] = std::to_string(base + i);
    // Odd renames on node 3 come first, the even ones on node 4 after.
    if (i % 2 == 1) {
      r["id"] = std::to_string(++earlyId + 1000);
      early.push_back(r);
    } else {
      r["nodeId"] = "4";
      r["id"] = std::to_string(++lateId + 1000);
      late.push_back(r);
    }
  }
  const auto started = std::chrono::steady_clock::now();
  raw(early);
  ASSERT_EQ(pull(), 0);
  raw(late);
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(pull(), 0);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  std::cout << "[forged order] " << kRenames << " renames, half of them late: " << seconds << " s" << std::endl;
  EXPECT_EQ(vt::readFile(local("a.txt")), "bytes") << "an even number of renames ends at a.txt";
  EXPECT_FALSE(exists("b.txt"));
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
  EXPECT_LT(seconds, 60);
}

}  // namespace

namespace {

// Names whose bytes are no UTF-8 text (a member's client on another system
// may send them; the box path rules allow every byte but "/", NUL and the
// control characters): a folder record, a rename onto such a name, and a
// file record held for its folder. Each is made or refused; the pull goes on
// to the record after it, and a later pull too.
class ForgedBytes : public vt::EventsHome {
 protected:
  // One pull in a child process, as a pull thread runs it: what it throws
  // would end the program (no pull thread catches), and in this process it
  // would leave the connection inside its transaction for the tests after.
  // The child's exit: 0 the pull ended with 0, 1 with another result, 2 it threw.
  int pullInAChild() {
    (void)CURL_Pool_DeleteHandleByThreadName(threadBlock().threadName);
    const pid_t pid = fork();
    if (pid == 0) {
      threadBlock().db = nullptr;
      if (openDb(threadBlock().db, "") != 0) _exit(3);
      try {
        _exit(pull() == 0 ? 0 : 1);
      } catch (...) {
        _exit(2);
      }
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  void pullsOnAfter(const std::string& label) {
    SCOPED_TRACE(label);
    post("after-" + label, 0x4000 | 0755);
    EXPECT_EQ(pullInAChild(), 0) << "2: the pull threw";
    EXPECT_TRUE(std::filesystem::is_directory(local("after-" + label)));
    EXPECT_EQ(pullInAChild(), 0) << "2: the pull threw";
    EXPECT_TRUE(sentinelIntact());
  }
};

TEST_F(ForgedBytes, AFolderNamedByBytesThatAreNoTextIsMadeOrRefused) {
  seed(SJson::array({fileRecord("odd\xff\xfe", 0x4000 | 0755)}));
  pullsOnAfter("folder");
}

TEST_F(ForgedBytes, ARenameOntoBytesThatAreNoTextIsMadeOrRefused) {
  post("r.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  vt::writeFile(local("r.txt"), "r");
  event(EVENT_RENAMED, "r.txt", "r.txt", "r\xff.txt");
  pullsOnAfter("rename");
}

TEST_F(ForgedBytes, AFileNamedByBytesThatAreNoTextWaitingForItsFolderIsHeldOrRefused) {
  seed(SJson::array({fileRecord("missing/\xff.txt", 0x2000 | 0644)}));
  pullsOnAfter("held");
}

}  // namespace

namespace {

class ForgedShapes : public vt::EventsHome {};

// Folders nested until the path is longer than a path the system takes
// whole (each name well within the bound of one name): each is made or
// refused, a file in the deepest one too, and the pull goes on.
TEST_F(ForgedShapes, FoldersNestedPastTheLongestPathEndThePull) {
  vt::FakeClock clock(unixMicros());
  std::string path;
  SJson records = SJson::array();
  for (int level = 0; level < 20; ++level) {
    path += (path.empty() ? "" : "/") + std::string(240, static_cast<char>('a' + level));
    records.push_back(fileRecord(path, 0x4000 | 0755));
  }
  records.push_back(fileRecord(path + "/deep.txt", 0x2000 | 0644));
  seed(records);
  ASSERT_EQ(pull(), 0);
  clock.advanceMs((HELD_BOUND_S + HELD_TICK_S) * 1000);
  ASSERT_EQ(pull(), 0);
  post("after", 0x4000 | 0755);
  ASSERT_EQ(pull(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(local("after")));
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
  EXPECT_TRUE(sentinelIntact());
}

// A member floods the box with records of new files that all name one path:
// one of them has it, the pull of them all ends quickly and the record
// after them is applied.
TEST_F(ForgedShapes, AFloodOfNewFilesOfOneNameEndsThePullQuickly) {
  constexpr int kCopies = 1500;
  SJson records = SJson::array();
  for (int i = 0; i < kCopies; ++i) records.push_back(fileRecord("same.txt", 0x2000 | 0644));
  seed(records);
  const auto started = std::chrono::steady_clock::now();
  int pulls = 0;
  while (pull() == 1 && pulls < 100) ++pulls;
  post("after", 0x4000 | 0755);
  while (pull() == 1 && pulls < 200) ++pulls;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  std::cout << "[forged shapes] " << kCopies << " new files of one name: " << seconds << " s" << std::endl;
  EXPECT_TRUE(std::filesystem::is_directory(local("after")));
  EXPECT_LT(seconds, 60);
  EXPECT_TRUE(diskAndRowsDisagree().empty()) << ::testing::PrintToString(diskAndRowsDisagree());
}

}  // namespace

namespace {

class LongNames : public vt::EventsHome {};

// A file of the user's holds a name a member's folder and a member's rename
// want, a name so long that " (conflict)" after it is longer than a name may
// be: the user's bytes are kept under another name, the folder is made and
// the rename is made, and nothing waits.
TEST_F(LongNames, AUsersFileWithALongNameInTheWayKeepsItsBytesAndTheRecordsAreMade) {
  vt::FakeClock clock(unixMicros());
  const std::string folderName = std::string(250, 'f');
  const std::string fileName = std::string(246, 'r') + ".txt";
  post("a.txt", 0x2000 | 0644);
  ASSERT_EQ(pull(), 0);
  vt::writeFile(local("a.txt"), "member's");
  vt::writeFile(local(folderName), "user's folder name");
  vt::writeFile(local(fileName), "user's file name");
  post(folderName, 0x4000 | 0755);
  event(EVENT_RENAMED, "a.txt", "a.txt", fileName);
  ASSERT_EQ(pull(), 0);
  clock.advanceMs((HELD_BOUND_S + HELD_TICK_S) * 1000);
  ASSERT_EQ(pull(), 0);
  ASSERT_EQ(pull(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(local(folderName)));
  EXPECT_EQ(vt::readFile(local(fileName)), "member's");
  size_t kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(boxDir())) {
    const std::string bytes = vt::readFile(e.path().string());
    if (bytes == "user's folder name" || bytes == "user's file name") ++kept;
  }
  EXPECT_EQ(kept, 2u) << "the user's bytes, under names of their own";
  EXPECT_EQ(count("select count(*) from settings where section = 'heldRecords'"), 0);
}

}  // namespace

