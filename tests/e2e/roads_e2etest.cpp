// Both roads with A's own client at work: a move to another folder, a delete recovered on B, old versions opened and copied back, one file edited on both clients at once (its two versions also numbered on two provider nodes against their order), and a 50 MiB file; each ends with the trees of both disks and the secrets check.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "crypto/hash.h"
#include "support/e2eclient.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

using SJson = vt::E2eClient::Json;

// The clients' own timers set the floors. A change waits 10-12 s for its
// folder claim; a new file's content goes up after a second quiet period that
// follows the confirmation of its row; B queues the download once the version
// is 8 s old, at a pull pass that comes every 10 s.
constexpr int64_t kRoadsDownloadFloorMs = 22000;
constexpr int64_t kNewFileFloorMs = 2 * vt::kClaimFloorMs + kRoadsDownloadFloorMs;
constexpr int64_t kEditFloorMs = vt::kClaimFloorMs + kRoadsDownloadFloorMs;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A box folder as the test sees it: every entry below it by its path in the
// box, folders with a trailing "/" and the size -1, files with their size.
using Tree = std::map<std::string, int64_t>;

Tree treeOf(const std::string& folder) {
  Tree out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), folder, ec).string();
    if (it->is_directory(ec))
      out[rel + "/"] = -1;
    else
      out[rel] = static_cast<int64_t>(it->file_size(ec));
  }
  return out;
}

std::string describe(const Tree& t) {
  std::string s;
  for (const auto& [name, size] : t) s += "  " + name.substr(0, 60) + " " + std::to_string(size) + "\n";
  return s;
}

class Roads : public vt::E2ePair {
 protected:
  std::string aFile(const std::string& rel) { return a().boxFile(box(), rel); }
  std::string bFile(const std::string& rel) { return b().boxFile(box(), rel); }

  // Writes a file into A's box folder, its folders first.
  void writeOnA(const std::string& rel, const std::string& bytes) {
    fs::create_directories(fs::path(aFile(rel)).parent_path());
    vt::writeFile(aFile(rel), bytes);
  }

  // The stand-in's stored records of the shared box, of one kind, in the order it took them.
  std::vector<SJson> records(const std::string& kind) {
    SJson r = standin().control("GET", "records?boxId=" + std::to_string(boxServerId()) + "&kind=" + kind);
    std::vector<SJson> out;
    if (r.is_object() && r.contains("records"))
      for (const auto& rec : r["records"]) out.push_back(rec);
    return out;
  }
  int eventsOfType(int type) {
    int n = 0;
    for (const SJson& e : records("events"))
      if (e.value("type", 0) == type) ++n;
    return n;
  }
  // Box pushes of one kind that the stand-in received.
  int pushes(const std::string& kind) { return static_cast<int>(standin().log("box", kind).size()); }
  // The stand-in's versions of one file, named by the file's id at the provider.
  std::vector<SJson> versionsOf(int64_t fileServerId) {
    std::vector<SJson> out;
    for (const SJson& v : records("versions"))
      if (v.value("fileId", 0) == fileServerId) out.push_back(v);
    return out;
  }
  int64_t serverIdOn(vt::E2eClient& c, const std::string& rel) {
    std::string id = c.one("select serverId from files where boxId = (select id from boxes where name = '" + box() +
                           "') and name = '" + rel + "' and perms & 8388608 = 0");
    return id.empty() ? 0 : std::stoll(id);
  }

  // The ends of both clients' logs, for a failed wait: a stuck thread or a
  // refused post shows there.
  std::string logTails() {
    auto tail = [](const std::string& log) { return log.substr(log.size() > 6000 ? log.size() - 6000 : 0); };
    return "A's log ends:\n" + tail(a().log()) + "\nB's log ends:\n" + tail(b().log());
  }

  // Waits until both box folders hold exactly `expected` (names and sizes),
  // then compares every file's bytes. false when the wait ran out.
  bool expectTrees(const std::map<std::string, std::string>& files, const std::vector<std::string>& folders,
                   int64_t floorMs) {
    Tree expected;
    for (const auto& [name, bytes] : files) expected[name] = static_cast<int64_t>(bytes.size());
    for (const auto& f : folders) expected[f + "/"] = -1;
    const std::string aRoot = a().boxRoot() + box();
    const std::string bRoot = b().boxRoot() + box();
    const bool came = vt::waitFor([&] { return treeOf(aRoot) == expected && treeOf(bRoot) == expected; }, floorMs);
    EXPECT_TRUE(came) << "expected:\n" << describe(expected) << "A:\n" << describe(treeOf(aRoot)) << "B:\n"
        << describe(treeOf(bRoot)) << logTails();
    for (const auto& [name, bytes] : files) {
      EXPECT_TRUE(vt::sameFile(aFile(name), bytes)) << "A: " << name.substr(0, 60);
      EXPECT_TRUE(vt::sameFile(bFile(name), bytes)) << "B: " << name.substr(0, 60);
    }
    EXPECT_EQ(a().one("pragma integrity_check"), "ok");
    EXPECT_EQ(b().one("pragma integrity_check"), "ok");
    return came;
  }

  // The notices (application event 6) a client showed that its changes overwrote another member's.
  static std::vector<std::string> overwriteNotices(vt::E2eClient& c) {
    std::vector<std::string> texts;
    for (const SJson& e : c.events(6)) {
      const std::string t = e.value("text", "");
      if (t.find("have overwritten the changes made by") != std::string::npos) texts.push_back(t);
    }
    return texts;
  }

  // A file that A wrote, on both disks with its first version, and what each
  // client will save over it.
  struct Edits {
    int64_t fileId = 0;  // at the provider
    std::string byA, byB;
  };
  void fileToEditOnBoth(const std::string& name, unsigned seed, Edits& e) {
    e.byA = vt::patternBytes(1600, seed + 1);
    e.byB = vt::patternBytes(1700, seed + 2);
    ASSERT_NO_FATAL_FAILURE(firstRound({{name, vt::patternBytes(1500, seed)}}, {}));
    keepSecret({e.byA.substr(0, 16), e.byB.substr(0, 16)});
    e.fileId = serverIdOn(a(), name);
    ASSERT_GT(e.fileId, 0);
    ASSERT_EQ(versionsOf(e.fileId).size(), 1u);
  }

  // One file saved on both clients on the same parent: both disks end with
  // the later version's bytes, its author alone is told that it overwrote the
  // other's changes, and both versions stay, at the provider and on each
  // client, each on the first version's object.
  void expectLaterWins(const std::string& name, int64_t fileId, bool aIsLater, const std::string& byA,
                       const std::string& byB, int64_t floorMs) {
    vt::E2eClient& later = aIsLater ? a() : b();
    vt::E2eClient& earlier = aIsLater ? b() : a();
    expectTrees({{name, aIsLater ? byA : byB}}, {}, floorMs);
    ASSERT_TRUE(vt::waitFor([&] { return !overwriteNotices(later).empty(); }, 0)) << later.log();
    const std::vector<std::string> notices = overwriteNotices(later);
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("<" + earlier.email() + ">"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find(box() + "/" + name), std::string::npos) << notices[0];
    EXPECT_TRUE(overwriteNotices(earlier).empty());
    std::vector<std::string> sums;
    for (const SJson& v : versionsOf(fileId)) sums.push_back(lower(v.value("chkSum", "")));
    EXPECT_EQ(sums.size(), 3u);
    for (const std::string* bytes : {&byA, &byB})
      EXPECT_NE(std::find(sums.begin(), sums.end(), vt::sha1Of(*bytes)), sums.end());
    const std::string file = "(select id from files where name = '" + name + "')";
    const std::string onBase = "select count(*) from versions where fileId = " + file +
                               " and parent = (select objectName from versions where fileId = " + file +
                               " and microTime is not null order by microTime limit 1)";
    for (vt::E2eClient* c : {&a(), &b()}) {
      EXPECT_TRUE(vt::waitFor([&] { return c->one(onBase) == "2"; }, 0)) << c->rows("select * from versions").size();
      EXPECT_EQ(c->one("select count(*) from versions where fileId = " + file), "3");
    }
  }

  // A writes the files, and both disks hold them; the rest of a test builds on that.
  void firstRound(const std::map<std::string, std::string>& files, const std::vector<std::string>& folders) {
    for (const auto& [name, bytes] : files) {
      writeOnA(name, bytes);
      if (name.size() >= 8) keepSecret({fs::path(name).filename().string()});
      if (bytes.size() >= 16) keepSecret({bytes.substr(0, 16)});
    }
    ASSERT_TRUE(expectTrees(files, folders, kNewFileFloorMs));
  }
};

// A file moved on A from one folder into another: one name change at the
// provider, no new content, and B moves it on its disk.
TEST_F(Roads, AMoveToAnotherFolderIsOneNameChangeAndNoUpload) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string moved = vt::patternBytes(3000, 1);
  const std::string kept = vt::patternBytes(500, 2);
  ASSERT_NO_FATAL_FAILURE(firstRound({{"from here/moved file.txt", moved}, {"to there/kept file.txt", kept}},
                                     {"from here", "to there"}));
  const int renames = eventsOfType(2);
  const size_t versions = records("versions").size();
  const int posts = pushes("updateFile") + pushes("fileChunk") + pushes("newFile");

  fs::rename(aFile("from here/moved file.txt"), aFile("to there/moved file.txt"));
  expectTrees({{"to there/moved file.txt", moved}, {"to there/kept file.txt", kept}}, {"from here", "to there"},
              kEditFloorMs);

  EXPECT_EQ(eventsOfType(2) - renames, 1);
  EXPECT_EQ(eventsOfType(1), 0) << "the move was posted as a removal";
  EXPECT_EQ(records("versions").size(), versions);
  EXPECT_EQ(pushes("updateFile") + pushes("fileChunk") + pushes("newFile"), posts);
  // Both clients keep one row under the new name and none under the old.
  for (vt::E2eClient* c : {&a(), &b()}) {
    EXPECT_EQ(c->one("select count(*) from files where name = 'to there/moved file.txt' and perms & 8388608 = 0"),
              "1");
    EXPECT_EQ(c->one("select count(*) from files where name = 'from here/moved file.txt' and perms & 8388608 = 0"),
              "0");
  }
}

// A folder named in Cyrillic, Latin with an umlaut and CJK (below one in
// Cyrillic) with files of short and long names: made, edited, renamed and
// moved to another folder on A. B holds the same bytes after each step; each
// change is one version or one name change at the provider, never a removal.
TEST_F(Roads, ANonAsciiFolderIsMadeEditedRenamedAndMoved) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string top = "Документы";
  const std::string made = top + "/Bücher 文档";
  const std::map<std::string, std::string> leaves = {
      {"ab.txt", vt::patternBytes(1200, 31)},
      {"\xf0\x9f\x98\x80.txt", vt::patternBytes(900, 32)},
      {"a longer name for a file.txt", vt::patternBytes(4000, 33)},
  };
  auto under = [&](const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& [leaf, bytes] : leaves) files[folder + "/" + leaf] = bytes;
    return files;
  };
  std::map<std::string, std::string> files = under(made);
  files[top + "/short.txt"] = vt::patternBytes(300, 34);
  ASSERT_NO_FATAL_FAILURE(firstRound(files, {top, made}));
  const size_t versions = records("versions").size();
  const int renames = eventsOfType(2);

  const std::string edited = vt::patternBytes(1500, 35);
  vt::writeFile(aFile(made + "/ab.txt"), edited);
  files[made + "/ab.txt"] = edited;
  ASSERT_TRUE(expectTrees(files, {top, made}, kEditFloorMs));
  EXPECT_EQ(records("versions").size(), versions + 1) << "one version for the edit";

  const std::string renamed = top + "/Книги 书";
  fs::rename(aFile(made), aFile(renamed));
  auto moveFolder = [&](const std::string& from, const std::string& to) {
    std::map<std::string, std::string> out;
    for (const auto& [name, bytes] : files)
      out[name.rfind(from + "/", 0) == 0 ? to + name.substr(from.size()) : name] = bytes;
    files = out;
  };
  moveFolder(made, renamed);
  ASSERT_TRUE(expectTrees(files, {top, renamed}, kEditFloorMs));

  const std::string moved = "Bücher 文档 \xf0\x9f\x98\x80";
  fs::rename(aFile(renamed), aFile(moved));
  moveFolder(renamed, moved);
  ASSERT_TRUE(expectTrees(files, {top, moved}, kEditFloorMs));

  EXPECT_EQ(records("versions").size(), versions + 1) << "renames post no content";
  EXPECT_EQ(eventsOfType(2) - renames, 2);
  EXPECT_EQ(eventsOfType(1), 0) << "a removal reached the provider";
  for (vt::E2eClient* c : {&a(), &b()})
    EXPECT_EQ(c->one("select count(*) from files where perms & 8388608 != 0"), "0");
}

// Deleted on A, the file leaves B's disk for B's trash; B recovers it, and it
// is back on both disks.
TEST_F(Roads, ADeleteOnAIsRecoveredOnBAndComesBackOnBothDisks) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string gone = vt::patternBytes(2500, 3);
  const std::string stay = vt::patternBytes(700, 4);
  ASSERT_NO_FATAL_FAILURE(firstRound({{"deleted file.txt", gone}, {"stays here.txt", stay}}, {}));

  fs::remove(aFile("deleted file.txt"));
  expectTrees({{"stays here.txt", stay}}, {}, kEditFloorMs);
  EXPECT_EQ(eventsOfType(1), 1);
  EXPECT_TRUE(vt::waitFor(
      [&] { return b().one("select count(*) from files where name = 'deleted file.txt' and perms & 8388608") == "1"; },
      0))
      << b().log();

  SJson r = b().action({{"action", "recover"}, {"box", box()}, {"path", "deleted file.txt"}});
  ASSERT_EQ(r.value("rc", -1), 0) << r.dump() << b().log();
  // B puts it back in its folder; B's folder thread posts it as a new file
  // and A fetches it like any other.
  expectTrees({{"deleted file.txt", gone}, {"stays here.txt", stay}}, {}, kNewFileFloorMs);
}

// An old version opened on B is an intact copy; saved back into the box it
// becomes the newest version everywhere. A name of 255 bytes leaves no room
// for the copy's number, which gives way.
TEST_F(Roads, AnOldVersionOpenedOnBAndCopiedBackBecomesTheNewestOnA) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string names[] = {"report.txt", std::string(251, 'r') + ".txt"};
  auto v1 = [](size_t i) { return vt::patternBytes(1800, 10 + static_cast<unsigned>(i)); };
  auto v2 = [](size_t i) { return vt::patternBytes(2100, 20 + static_cast<unsigned>(i)); };
  ASSERT_NO_FATAL_FAILURE(firstRound({{names[0], v1(0)}, {names[1], v1(1)}}, {}));
  // A's edits, one round: version 2 of each.
  for (size_t i = 0; i < std::size(names); ++i) vt::writeFile(aFile(names[i]), v2(i));
  expectTrees({{names[0], v2(0)}, {names[1], v2(1)}}, {}, kEditFloorMs);
  keepSecret({v2(0).substr(0, 16), v2(1).substr(0, 16)});

  std::vector<std::string> copies;
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i].size());
    const size_t before = b().opened().size();
    SJson r = b().action({{"action", "openCopy"}, {"box", box()}, {"path", names[i]}, {"version", 1}});
    EXPECT_EQ(r.value("rc", -1), 0) << r.dump();
    ASSERT_TRUE(vt::waitFor([&] { return b().opened().size() > before; }, kRoadsDownloadFloorMs)) << b().log();
    std::vector<std::string> call = b().opened().back();
    ASSERT_EQ(call.size(), 1u);
    const std::string leaf = fs::path(call[0]).filename().string();
    EXPECT_LE(leaf.size(), 255u);
    EXPECT_EQ(leaf.substr(leaf.size() - 4), ".txt");
    const std::string copy = b().openedCopies() + "/" + leaf;
    EXPECT_TRUE(vt::sameFile(copy, v1(i)));
    copies.push_back(copy);
  }
  // The user saves the opened copy of the first file back over it on B.
  ASSERT_EQ(copies.size(), 2u);
  vt::writeFile(bFile(names[0]), vt::readFile(copies[0]));
  expectTrees({{names[0], v1(0)}, {names[1], v2(1)}}, {}, kEditFloorMs);
  // Version 3 on A: three rows, the newest with version 1's content and B's own parent.
  const std::string file = "(select id from files where name = '" + names[0] + "')";
  EXPECT_TRUE(vt::waitFor([&] { return a().one("select count(*) from versions where fileId = " + file) == "3"; }, 0));
  EXPECT_EQ(lower(a().one("select chkSum from versions where fileId = " + file + " order by microTime desc limit 1")),
            vt::sha1Of(v1(0)));
  EXPECT_EQ(static_cast<int>(versionsOf(serverIdOn(a(), names[0])).size()), 3);
}

// One file saved on both clients within one quiet period: each posts a
// version on the same parent; the later author is told it overwrote the
// other's changes, both disks end with the later content and both versions
// stay at the provider.
TEST_F(Roads, OneFileEditedOnBothClientsAtOnceKeepsBothVersionsAndTellsTheLaterAuthor) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  Edits e;
  ASSERT_NO_FATAL_FAILURE(fileToEditOnBoth("shared notes.txt", 30, e));

  vt::writeFile(aFile("shared notes.txt"), e.byA);
  vt::writeFile(bFile("shared notes.txt"), e.byB);
  ASSERT_TRUE(vt::waitFor([&] { return versionsOf(e.fileId).size() == 3u; }, vt::kClaimFloorMs)) << a().log();
  // The later of the two at the provider is the newest version.
  const std::vector<SJson> versions = versionsOf(e.fileId);
  const std::string laterSum = lower(versions.back().value("chkSum", ""));
  ASSERT_TRUE(laterSum == vt::sha1Of(e.byA) || laterSum == vt::sha1Of(e.byB)) << laterSum;
  const bool aIsLater = laterSum == vt::sha1Of(e.byA);
  std::printf("the later author is %s\n", aIsLater ? "A" : "B");

  expectLaterWins("shared notes.txt", e.fileId, aIsLater, e.byA, e.byB, kRoadsDownloadFloorMs);
}

// Which node's numbering of versions is moved far ahead before the edits; the
// earlier of the two versions is numbered on node 1, the later on node 2.
class RoadsAcrossNodes : public Roads, public testing::WithParamInterface<int> {};

// A file saved on both clients a second apart, the two versions numbered on
// two provider nodes: with node 1 far ahead the later version has the lower
// number, with node 2 far ahead the higher. Numbers order records within a
// node only, so either way both disks end with the later version.
TEST_P(RoadsAcrossNodes, EditsOnBothClientsEndWithTheLaterVersionWhateverItsNumber) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  Edits e;
  ASSERT_NO_FATAL_FAILURE(fileToEditOnBoth("both sides.txt", 50, e));

  // A version record numbered far ahead on one node, in a box no client pulls.
  const int ahead = GetParam();
  const SJson moved = postAsOwner(
      "", "", SJson{{"asideRecords", SJson::array({SJson{{"table", "versions"}, {"nodeId", ahead}, {"id", 1000000}}})}});
  ASSERT_TRUE(moved.contains("records") && moved["records"].size() == 1u) << moved.dump();
  // Both posts are held as they come and let through one at a time, each
  // numbered on its node: the first on node 1, the second on node 2.
  std::vector<std::string> holds;
  for (int i = 0; i < 2; ++i) {
    SJson f = standin().control("POST", "faults", SJson{{"kind", "hold"}, {"op", "updateFile"}, {"endpoint", "box"},
                                                       {"boxId", boxServerId()}, {"ms", 180000}});
    ASSERT_TRUE(f.contains("faults") && f["faults"].size() == 1u) << f.dump();
    holds.push_back(std::to_string(f["faults"][0].value("id", int64_t{0})));
  }
  vt::writeFile(aFile("both sides.txt"), e.byA);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  vt::writeFile(bFile("both sides.txt"), e.byB);
  auto heldAuthors = [&] {
    std::vector<std::string> emails;
    for (const SJson& entry : standin().log("box", "updateFile"))
      if (entry.value("held", false)) emails.push_back(entry["data"].value("email", ""));
    return emails;
  };
  std::vector<std::string> authors;
  for (size_t i = 0; i < holds.size(); ++i) {
    ASSERT_TRUE(vt::waitFor([&] { return !heldAuthors().empty(); }, vt::kClaimFloorMs)) << logTails();
    authors.push_back(heldAuthors().front());
    standin().setConfig(SJson{{"node", static_cast<int>(i) + 1}});
    standin().control("POST", "faults/" + holds[i] + "/release");
    ASSERT_TRUE(vt::waitFor([&] { return versionsOf(e.fileId).size() == i + 2; }, 0)) << logTails();
  }
  standin().setConfig(SJson{{"node", 0}});
  ASSERT_NE(authors[0], authors[1]) << "one post of each client";
  const std::vector<SJson> versions = versionsOf(e.fileId);
  ASSERT_EQ(versions[1].value("node", 0), 1);
  ASSERT_EQ(versions[2].value("node", 0), 2);
  const int64_t earlierId = versions[1].value("id", int64_t{0}), laterId = versions[2].value("id", int64_t{0});
  EXPECT_EQ(earlierId > laterId, ahead == 1) << earlierId << " " << laterId;
  const bool aIsLater = authors[1] == a().email();
  std::printf("the later author is %s, its version %lld on node 2, the earlier %lld on node 1\n", aIsLater ? "A" : "B",
              static_cast<long long>(laterId), static_cast<long long>(earlierId));

  expectLaterWins("both sides.txt", e.fileId, aIsLater, e.byA, e.byB, kEditFloorMs);
}

INSTANTIATE_TEST_SUITE_P(NodeAhead, RoadsAcrossNodes, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& i) { return "Node" + std::to_string(i.param); });

// A new file of 50 MiB goes up in ten full chunks and a last short one and
// reaches B intact.
TEST_F(Roads, AFileOfFiftyMebibytesReachesBIntact) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string big = vt::patternBytes(52428800, 40);
  ASSERT_NO_FATAL_FAILURE(firstRound({{"fifty mebibytes.bin", big}}, {}));
  const int64_t fileId = serverIdOn(a(), "fifty mebibytes.bin");
  const std::vector<SJson> versions = versionsOf(fileId);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]["chunks"].size(), 11u) << versions[0].dump();
  EXPECT_EQ(lower(versions[0].value("chkSum", "")), vt::sha1Of(big));
  EXPECT_EQ(b().one("select count(*) from versions v join files f on f.id = v.fileId where f.name = "
                    "'fifty mebibytes.bin' and v.state & 8"),
            "1");
}

}  // namespace
