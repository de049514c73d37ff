// Road one end to end: what A does in its box folder (new files, an edit, renames of a file and a folder, a delete) reaches B's disk through A's folder threads, the stand-in and B's pull and download.
#include <filesystem>
#include <string>
#include <vector>

#include "support/e2eclient.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

using SJson = vt::E2eClient::Json;

// A change waits 10-12 s for its folder claim, a new file a second quiet
// period after its confirmation; B queues the download once the version is
// 8 s old, at a pull pass that comes every 10 s.
constexpr int64_t kRoadOneFloorMs = 45000;

class RoadOne : public vt::E2ePair {
 protected:
  std::string aFile(const std::string& rel) { return a().boxFile(box(), rel); }
  std::string bFile(const std::string& rel) { return b().boxFile(box(), rel); }
  // Pushes of one kind that the stand-in received.
  int pushes(const std::string& kind) { return static_cast<int>(standin().log("box", kind).size()); }
};

// The log check below finds what it looks for, and only that.
TEST(InfoLogFaults, CritLinesAndAddressesAtInfo) {
  const std::string prefix = "2026-01-02 03:04:05-0042 [77]:[tPull]: ";
  struct Case {
    std::string line;
    bool fault;
  } cases[] = {
      {prefix + "INFO: handle(x.cpp:1): Event [modified] on [] stuff:140642193901392", true},
      {prefix + "WARN: f(x.cpp:2): queue 0x602000001234 is full", true},
      {prefix + "INFO: f(x.cpp:3): handle 55d5c0a4e2a0", true},
      {prefix + "CRIT: f(x.cpp:4): Error performing POST. Curl ec:42", true},
      {prefix + "VERB: f(x.cpp:5): Launched thread: tPull id:7F2A1C3FE6C0 stuff:140642193901392", false},
      {prefix + "INFO: f(x.cpp:6): object 0123456789abcdef0123456789abcdef01234567 at 1765600000123456 us", false},
      {prefix + "INFO: f(x.cpp:7): Sent Box/a.txt (5242879 bytes) at 1765600000123 ms", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(vt::infoLogFaults(c.line + "\n").size(), c.fault ? 1u : 0u) << c.line;
}

TEST_F(RoadOne, NewFilesAnEditRenamesAndADeleteReachB) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  struct NewFile {
    std::string name;
    size_t size;
  } files[] = {
      {"empty.bin", 0},
      {"one byte", 1},
      {"exactly one chunk.dat", 5242879},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC.txt", 300},
      {std::string(251, 'n') + ".txt", 42},
      {"edit me.txt", 500},
      {"rename me.txt", 400},
      {"delete me.txt", 300},
      {"folder/one.txt", 10},
      {"folder/two.txt", 20},
      {"folder/three.txt", 30},
      {"target/keep.txt", 5},
  };
  unsigned seed = 1;
  for (const auto& f : files) {
    fs::create_directories(fs::path(aFile(f.name)).parent_path());
    vt::writeFile(aFile(f.name), vt::patternBytes(f.size, seed++));
    keepSecret({f.name.substr(f.name.rfind('/') + 1)});
  }
  // Names the program leaves alone stay on A.
  vt::writeFile(aFile("x~"), "backup");
  vt::writeFile(aFile(".h"), "hidden");
  seed = 1;
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    std::string bytes = vt::patternBytes(f.size, seed++);
    EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile(f.name), bytes); }, kRoadOneFloorMs)) << a().log();
  }
  EXPECT_FALSE(fs::exists(bFile("x~")));
  EXPECT_FALSE(fs::exists(bFile(".h")));

  // One round of changes: an edit, renames of a file and a folder, and a delete.
  int updatesBefore = pushes("updateFile");
  const std::string edited = vt::patternBytes(600, 99);
  vt::writeFile(aFile("edit me.txt"), edited);
  fs::rename(aFile("rename me.txt"), aFile("renamed.txt"));
  fs::rename(aFile("folder"), aFile("folder renamed"));
  fs::remove(aFile("delete me.txt"));
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("edit me.txt"), edited); }, kRoadOneFloorMs)) << b().log();
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("renamed.txt"), vt::patternBytes(400, 7)); }, kRoadOneFloorMs));
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("folder renamed/three.txt"), vt::patternBytes(30, 11)); },
                          kRoadOneFloorMs));
  EXPECT_TRUE(vt::waitFor([&] { return !fs::exists(bFile("delete me.txt")); }, kRoadOneFloorMs));
  EXPECT_FALSE(fs::exists(bFile("rename me.txt")));
  EXPECT_FALSE(fs::exists(bFile("folder/one.txt")));
  // The edit is one new version; the renames post no content.
  EXPECT_EQ(pushes("updateFile") - updatesBefore, 1);
  // The deleted file is in B's trash.
  EXPECT_EQ(b().one("select count(*) from files where name = 'delete me.txt' and perms & 8388608"), "1");
  EXPECT_EQ(b().one("pragma integrity_check"), "ok");
  EXPECT_EQ(a().one("pragma integrity_check"), "ok");

  // What a user reads in a log at INFO, through the ordinary stop: no address
  // of the program's memory, and nothing that went as it should called a
  // failure. The secrets check has B build a diagnostics archive without
  // diagnostics mode (no debug log to read, a CRIT of its own): its lines
  // are left out.
  std::vector<vt::E2eClient*> clients = {&a(), &b()};
  std::vector<std::string> logs;
  for (vt::E2eClient* c : clients) logs.push_back(c->log());
  checkSecrets();
  for (size_t i = 0; i < clients.size(); ++i) {
    const size_t checked = clients[i]->log().size();
    EXPECT_EQ(clients[i]->stop(), 0) << clients[i]->output();
    EXPECT_EQ(vt::infoLogFaults(logs[i] + clients[i]->log().substr(checked)), std::vector<std::string>{});
  }
}

// A folder A deletes holds, on B, a file B made there and never synchronised
// (B reads only, so its file is never posted). B removes what came from A and
// keeps its own file with the folder around it, and says so once.
TEST_F(RoadOne, AFolderDeletedOnAKeepsBsUnsyncedFileInIt) {
  ASSERT_NO_FATAL_FAILURE(shareBox(true, 3));
  fs::create_directories(aFile("docs"));
  const std::string fromA = vt::patternBytes(800, 21);
  vt::writeFile(aFile("docs/from a.txt"), fromA);
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("docs/from a.txt"), fromA); }, kRoadOneFloorMs)) << a().log();
  const std::string mine = vt::patternBytes(900, 22);
  vt::writeFile(bFile("docs/mine.txt"), mine);
  keepSecret({"from a.txt", "mine.txt", "docs"});

  fs::remove_all(aFile("docs"));
  EXPECT_TRUE(vt::waitFor([&] { return !fs::exists(bFile("docs/from a.txt")); }, kRoadOneFloorMs)) << b().log();
  EXPECT_TRUE(vt::sameFile(bFile("docs/mine.txt"), mine));
  auto kept = [&] {
    int n = 0;
    for (const SJson& e : b().events(6))
      if (e.value("text", "").find("stay on this computer") != std::string::npos) ++n;
    return n;
  };
  EXPECT_TRUE(vt::waitFor([&] { return kept() >= 1; }, 0)) << b().log();
  EXPECT_EQ(kept(), 1);
  // Nothing of B's reached the provider.
  EXPECT_TRUE(standin().log("box", "newFile").size() >= 1);
  for (const auto& e : standin().log("box", "updateFile")) EXPECT_NE(e.value("email", ""), b().email()) << e.dump();
  EXPECT_FALSE(fs::exists(aFile("docs/mine.txt")));
  EXPECT_EQ(b().one("pragma integrity_check"), "ok");
}

}  // namespace
