// Two whole clients and the provider stand-in on what a member may choose or do: accept a box without local copies, switch Local Copy per folder and per file, and hold a Read role whose edits stay on its own disk.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/e2eclient.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

using SJson = vt::E2eClient::Json;

// A change on A's disk waits for A's folder claim, then B's download floor.
constexpr int64_t kFromADiskToBDiskMs = vt::kClaimFloorMs + vt::kDownloadFloorMs;

// Regular files anywhere below a folder, as paths relative to it.
std::vector<std::string> filesBelow(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class Members : public vt::E2ePair {
 protected:
  // A's own client posts what the test saves in A's box folder.
  void saveOnA(const std::string& rel, const std::string& bytes) { vt::writeFile(a().boxFile(box(), rel), bytes); }
  std::string bFile(const std::string& rel) { return b().boxFile(box(), rel); }

  // B holds a row for the file and a version of it that the provider numbered.
  bool bKnows(const std::string& rel, int versions = 1) {
    return b().one("select count(*) from versions v join files f on f.id = v.fileId where f.name = " + quoted(rel) +
                   " and v.serverId > 0") == std::to_string(versions);
  }

  // The records the stand-in stores for the shared box (users, files, versions, events).
  SJson records(const std::string& kind) {
    return standin().control("GET", "records?boxId=" + std::to_string(boxServerId()) + "&kind=" + kind)["records"];
  }
  int storedEvents(int type) {
    int n = 0;
    for (const auto& e : records("events"))
      if (e.value("type", 0) == type) ++n;
    return n;
  }

  // Box requests of one operation that B sent.
  int requestsByB(const std::string& op) {
    int n = 0;
    for (const auto& e : standin().log("box", op))
      if (e["data"].value("email", "") == b().email()) ++n;
    return n;
  }
};

// B accepts without local copies: the rows and the folders come, no file
// content. Local Copy On of one folder then brings that folder's files, the
// sub-folder's included, and nothing outside it.
TEST_F(Members, WithoutLocalCopiesBHoldsRowsUntilAFolderIsSwitchedOn) {
  ASSERT_NO_FATAL_FAILURE(shareBox(false));
  EXPECT_EQ(b().one("select state & 16 from boxes where name = " + quoted(box())), "0");
  struct Saved {
    std::string rel;
    std::string bytes;
    bool inDocs;
  };
  const std::vector<Saved> saved = {
      {"top.txt", vt::patternBytes(500, 1), false},
      {"docs/d1.txt", vt::patternBytes(600, 2), true},
      {"docs/sub/d2.txt", vt::patternBytes(700, 3), true},
      {"other/o1.txt", vt::patternBytes(800, 4), false},
  };
  for (const auto& s : saved) saveOnA(s.rel, s.bytes);
  for (const auto& s : saved)
    ASSERT_TRUE(vt::waitFor([&] { return bKnows(s.rel); }, vt::kClaimFloorMs)) << s.rel << "\n" << a().log();
  // The folders are made on B's disk as their rows come; no file is.
  for (const char* folder : {"docs", "docs/sub", "other"}) EXPECT_TRUE(fs::is_directory(bFile(folder))) << folder;
  EXPECT_EQ(filesBelow(b().boxRoot() + box()), std::vector<std::string>{});
  EXPECT_EQ(b().one("select count(*) from files where state & 16"), "0");

  EXPECT_EQ(b().action({{"action", "localCopy"}, {"box", box()}, {"path", "docs"}, {"isFile", 0}, {"on", 1}})["rc"], 1);
  for (const auto& s : saved) {
    if (s.inDocs) {
      EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile(s.rel), s.bytes); }, vt::kDownloadFloorMs))
          << s.rel << "\n" << b().log();
    }
  }
  // The pass that queued the folder's files saw the others as old enough too:
  // they stay away because they are not wanted, not because they are young.
  EXPECT_EQ(filesBelow(b().boxRoot() + box()), (std::vector<std::string>{"docs/d1.txt", "docs/sub/d2.txt"}));
  EXPECT_EQ(b().one("select count(*) from versions where state & 8"), "2");
  EXPECT_EQ(b().rows("select name from files where state & 16 order by name"),
            (std::vector<std::string>{"docs/d1.txt", "docs/sub/d2.txt"}));
  // Only the switched-on files' objects were asked for.
  std::vector<std::string> wanted = b().rows("select v.objectName from versions v join files f on f.id = v.fileId "
                                             "where f.name like 'docs/%'");
  for (const auto& e : standin().log("box", "requestFile")) {
    if (e["data"].value("email", "") == b().email()) {
      EXPECT_NE(std::find(wanted.begin(), wanted.end(), e["data"].value("objectName", "")), wanted.end())
          << e["data"].dump();
    }
  }
  EXPECT_EQ(requestsByB("newFile") + requestsByB("updateFile"), 0);
  std::vector<std::string> secrets;
  for (const auto& s : saved) secrets.insert(secrets.end(), {s.bytes.substr(0, 32), fs::path(s.rel).filename().string()});
  keepSecret(secrets);
}

// Local Copy Off of one file takes it off B's disk and nothing else: B's
// folder thread posts no removal for the gap, A and the provider keep the
// file, and A's next version of it stays off B's disk while a sibling's
// next version arrives.
TEST_F(Members, LocalCopyOffOfAFileTakesItOffBsDiskOnly) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string keep1 = vt::patternBytes(900, 11), off1 = vt::patternBytes(1000, 12);
  saveOnA("keep.txt", keep1);
  saveOnA("off.txt", off1);
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("keep.txt"), keep1) && vt::sameFile(bFile("off.txt"), off1); },
                          kFromADiskToBDiskMs))
      << b().log();

  EXPECT_EQ(b().action({{"action", "localCopy"}, {"box", box()}, {"path", "off.txt"}, {"isFile", 1}, {"on", 0}})["rc"],
            1);
  EXPECT_FALSE(fs::exists(bFile("off.txt")));
  EXPECT_TRUE(vt::sameFile(bFile("keep.txt"), keep1));
  EXPECT_EQ(b().one("select state & 16, perms & 8388608 from files where name = 'off.txt'"), "0|0");

  // In one round, so that the waits overlap: B saves a file of its own beside
  // the gap (the folder pass that posts it compares the gap too), and A saves
  // new versions of both files.
  const std::string marker = vt::patternBytes(300, 13), keep2 = vt::patternBytes(950, 14), off2 = vt::patternBytes(1050, 15);
  vt::writeFile(bFile("marker.txt"), marker);
  saveOnA("keep.txt", keep2);
  saveOnA("off.txt", off2);
  EXPECT_TRUE(vt::waitFor([&] { return requestsByB("newFile") >= 1; }, vt::kClaimFloorMs)) << b().log();
  // keep.txt's new version is placed by the pull pass that would have queued off.txt's.
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("keep.txt"), keep2) && bKnows("off.txt", 2); },
                          kFromADiskToBDiskMs))
      << b().log();
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(a().boxFile(box(), "marker.txt"), marker); }, vt::kDownloadFloorMs))
      << a().log();
  EXPECT_FALSE(fs::exists(bFile("off.txt")));
  EXPECT_EQ(b().one("select state & 16, perms & 8388608 from files where name = 'off.txt'"), "0|0");
  // B never asked for the new version's content.
  const std::string offObject = b().one("select v.objectName from versions v join files f on f.id = v.fileId "
                                        "where f.name = 'off.txt' order by v.microTime desc limit 1");
  EXPECT_FALSE(offObject.empty());
  for (const auto& e : standin().log("box", "requestFile"))
    EXPECT_NE(e["data"].value("objectName", ""), offObject) << e["data"].dump();
  // Nobody deleted anything: A has the newest content, the provider both versions of each file.
  EXPECT_TRUE(vt::sameFile(a().boxFile(box(), "off.txt"), off2));
  EXPECT_EQ(storedEvents(1), 0);
  EXPECT_EQ(records("versions").size(), 5u);
  keepSecret({keep1.substr(0, 32), off1.substr(0, 32), marker.substr(0, 32), keep2.substr(0, 32),
              off2.substr(0, 32), "keep.txt", "off.txt", "marker.txt"});
}

// B holds the Read role: B's edit and B's new file are not posted (B is told
// with text 104 for each), and A's next version replaces B's edited copy on
// B's disk while the new file stays there, B's alone.
TEST_F(Members, AReadMembersEditStaysLocalAndGivesWayToTheNextVersion) {
  ASSERT_NO_FATAL_FAILURE(shareBox(true, 3));
  const std::string v1 = vt::patternBytes(1200, 21);
  saveOnA("r.txt", v1);
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("r.txt"), v1); }, kFromADiskToBDiskMs)) << b().log();

  // An edit and a new file of B's, in one round.
  const std::string edit = vt::patternBytes(1300, 22), mine = vt::patternBytes(400, 24);
  vt::writeFile(bFile("r.txt"), edit);
  vt::writeFile(bFile("mine.txt"), mine);
  auto told = [&](const std::string& name) {
    for (const SJson& e : b().events(6)) {
      const std::string text = e.value("text", "");
      if (text.find("do not have write permissions") != std::string::npos &&
          text.find("\"" + box() + "/" + name + "\"") != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(vt::waitFor([&] { return told("r.txt") && told("mine.txt"); }, vt::kClaimFloorMs)) << b().log();
  // Nothing went out: no request of B's that writes, one version at the provider,
  // and B wrote no row for its new file.
  EXPECT_EQ(requestsByB("newFile") + requestsByB("updateFile") + requestsByB("fileChunk"), 0);
  EXPECT_EQ(records("versions").size(), 1u);
  EXPECT_EQ(b().one("select count(*) from files where name = 'mine.txt'"), "0");
  EXPECT_TRUE(vt::sameFile(bFile("r.txt"), edit));

  const std::string v2 = vt::patternBytes(1100, 23);
  saveOnA("r.txt", v2);
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("r.txt"), v2); }, kFromADiskToBDiskMs)) << b().log();
  EXPECT_EQ(records("versions").size(), 2u);
  EXPECT_EQ(requestsByB("newFile") + requestsByB("updateFile") + requestsByB("fileChunk"), 0);
  EXPECT_TRUE(vt::sameFile(bFile("mine.txt"), mine));
  // B's database names the version it holds on disk.
  EXPECT_EQ(b().one("select f.objectName = v.objectName from files f join versions v on v.fileId = f.id "
                    "where f.name = 'r.txt' order by v.microTime desc limit 1"),
            "1");
  keepSecret({v1.substr(0, 32), edit.substr(0, 32), v2.substr(0, 32), mine.substr(0, 32), "r.txt", "mine.txt"});
}

}  // namespace
