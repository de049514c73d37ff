// Two whole clients and the provider stand-in: sharing a box by a mailed invitation, another member's files reaching B's disk, a download killed half-way, websockets lost, and hostile records, each ending with the secrets check.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <filesystem>
#include <string>
#include <vector>

#include "support/netservers.h"
#include "crypto/hash.h"
#include "support/e2eclient.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

using SJson = vt::E2eClient::Json;

class Shared : public vt::E2ePair {
 protected:
  std::string bFile(const std::string& rel) { return b().boxFile(box(), rel); }

  // B's database says what it should after a crash: intact, nothing half-placed.
  void expectBIntact() {
    EXPECT_EQ(b().one("pragma integrity_check"), "ok");
    EXPECT_TRUE(vt::placementLeftovers(b().boxRoot()).empty());
  }
};

// The action channel is a test program's: the shipped program carries no trace of it.
TEST(ActionChannel, OnlyTheTestProgramReadsIt) {
  // The host routing and the held-record bounds too: only test copies send the
  // compiled-in hosts elsewhere or hold fewer records.
  // (Each program is read once: they are some 70 MB each.)
  const std::string shipped = vt::readFile(vt::binaryDir() + "/bin/vantoro");
  const std::string testCopy = vt::readFile(vt::binaryDir() + "/bin/vantoro_e2e");
  ASSERT_FALSE(shipped.empty());
  for (const std::string name : {"VANTORO_E2E_ACTIONS", "VANTORO_E2E_CONNECT_TO", "VANTORO_E2E_HELD_BOUNDS"}) {
    EXPECT_EQ(shipped.find(name), std::string::npos) << name;
    EXPECT_NE(testCopy.find(name), std::string::npos) << name;
  }
}

// ---- members ---------------------------------------------------------------------------------

TEST_F(Shared, BAcceptsTheMailedInvitationAndLearnsTheOwner) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  // B records the box with local copies on.
  EXPECT_EQ(b().one("select state & 16 from boxes where name = 'Box'"), "16");
  // The stand-in has both members now, each with an access code of its own.
  SJson boxes = standin().control("GET", "boxes");
  ASSERT_EQ(boxes["boxes"].size(), 1u);
  std::vector<std::string> members;
  const SJson& listed = boxes["boxes"][0]["members"];
  for (const auto& m : listed) members.push_back(m["email"].get<std::string>());
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{a().email(), b().email()}));
  // B's pull brings the owner's member row.
  EXPECT_TRUE(vt::waitFor([&] { return !b().one("select id from users where email = '" + a().email() + "'").empty(); },
                          0))
      << b().log();
  // The box name travels in the invitation's header by design; nothing else may.
}

TEST_F(Shared, LocalCopiesFollowBsChoiceAndLeaveAAlone) {
  ASSERT_NO_FATAL_FAILURE(shareBox(false));
  const std::string one = vt::patternBytes(600, 61);
  const std::string two = vt::patternBytes(700, 62);
  ASSERT_TRUE(postAsOwner("m1.txt", one).contains("objectName"));
  ASSERT_TRUE(postAsOwner("m2.txt", two).contains("objectName"));
  // A keeps local copies: once A has placed both, B has had the same passes.
  // A's placement may wait one claim of its folder by A's own folder thread.
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(a().boxFile(box(), "m2.txt"), two); }, vt::kDownloadFloorMs + 12000))
      << a().log();
  EXPECT_TRUE(vt::waitFor([&] { return b().one("select count(*) from files where name like 'm_.txt'") == "2"; }, 0));
  EXPECT_FALSE(fs::exists(bFile("m1.txt")));
  EXPECT_FALSE(fs::exists(bFile("m2.txt")));
  // Local Copy On for the whole box brings both.
  EXPECT_EQ(b().action({{"action", "localCopy"}, {"box", box()}, {"path", ""}, {"isFile", 0}, {"on", 1}})["rc"], 1);
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("m1.txt"), one) && vt::sameFile(bFile("m2.txt"), two); },
                          vt::kDownloadFloorMs))
      << b().log();
  // Local Copy Off of one file removes it from B only.
  EXPECT_EQ(b().action({{"action", "localCopy"}, {"box", box()}, {"path", "m1.txt"}, {"isFile", 1}, {"on", 0}})["rc"],
            1);
  EXPECT_FALSE(fs::exists(bFile("m1.txt")));
  EXPECT_TRUE(vt::sameFile(bFile("m2.txt"), two));
  EXPECT_TRUE(vt::sameFile(a().boxFile(box(), "m1.txt"), one));
  expectBIntact();
  keepSecret({one.substr(0, 32), two.substr(0, 32), "m1.txt", "m2.txt"});
}

// ---- road two: another member's content reaches B --------------------------------------------

TEST_F(Shared, AnotherMembersFilesLandOnBsDiskIntact) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  struct Case {
    std::string name;
    size_t size;
  } cases[] = {
      {"empty.bin", 0},
      {"one byte", 1},
      {"exactly one chunk.dat", 5242879},  // a final empty chunk follows
      {"Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC.txt", 300},
      {std::string(251, 'n') + ".txt", 42},
  };
  std::vector<std::string> secrets;
  unsigned seed = 1;
  for (const auto& c : cases) {
    SJson posted = postAsOwner(c.name, vt::patternBytes(c.size, seed++));
    ASSERT_TRUE(posted.contains("objectName")) << c.name;
    if (c.size >= 16) secrets.push_back(vt::patternBytes(c.size, seed - 1).substr(0, 16));
    if (c.name.size() > 6) secrets.push_back(c.name);
  }
  seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = vt::patternBytes(c.size, seed++);
    EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile(c.name), bytes); }, vt::kDownloadFloorMs)) << b().log();
  }
  expectBIntact();
  // One version row each, held as content on B.
  EXPECT_EQ(b().one("select count(*) from versions where state & 8"), std::to_string(std::size(cases)));
  keepSecret(secrets);
}

// Another member's renames and deletes arrive as file events: B renames and
// deletes on its disk; hostile rename details change nothing outside the box.
TEST_F(Shared, AnotherMembersRenamesAndDeletesReachBsDisk) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string names[] = {"rename me.txt", "delete me.txt", "stay.txt"};
  std::vector<SJson> posted;
  for (size_t i = 0; i < std::size(names); ++i) posted.push_back(postAsOwner(names[i], vt::patternBytes(300 + i, 90 + i)));
  for (size_t i = 0; i < std::size(names); ++i)
    ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile(names[i]), vt::patternBytes(300 + i, 90 + i)); }, vt::kDownloadFloorMs))
        << b().log();
  const std::string outside = fs::path(b().home()).parent_path().string() + "/x";
  vt::writeFile(outside, "sentinel");
  auto event = [&](int type, const SJson& file, const std::string& d1, const std::string& d2) {
    SJson reply = postAsOwner("", "",
                         SJson{{"event", SJson{{"type", type}, {"fileNodeId", file["fileNodeId"]},
                                             {"fileId", file["fileId"]}, {"detail1", d1}, {"detail2", d2}}}});
    EXPECT_EQ(reply.value("status", ""), "OK") << reply.dump();
  };
  // Hostile renames of the file that stays: out of the box, absolute, onto itself.
  for (const std::string& target : {std::string("../../x"), std::string("/abs"), std::string("a/../../x")})
    event(2, posted[2], "stay.txt", target);
  event(2, posted[2], "stay.txt", "stay.txt/inside.txt");
  event(2, posted[0], "rename me.txt", "renamed.txt");
  event(1, posted[1], "", "");
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("renamed.txt"), vt::patternBytes(300, 90)); }, vt::kDownloadFloorMs))
      << b().log();
  EXPECT_TRUE(vt::waitFor([&] { return !fs::exists(bFile("delete me.txt")); }, vt::kDownloadFloorMs)) << b().log();
  EXPECT_FALSE(fs::exists(bFile("rename me.txt")));
  // The deleted file waits in B's trash. The pull takes the file off the
  // disk inside the transaction that marks its row, which commits with the
  // rest of the reply: the row may say so a moment after the disk does.
  EXPECT_TRUE(vt::waitFor(
      [&] { return b().one("select count(*) from files where name = 'delete me.txt' and perms & 8388608") == "1"; }, 0))
      << b().log();
  EXPECT_TRUE(vt::sameFile(bFile("stay.txt"), vt::patternBytes(302, 92)));
  EXPECT_EQ(vt::readFile(outside), "sentinel");
  EXPECT_FALSE(fs::exists("/abs"));
  EXPECT_TRUE(b().running());
  expectBIntact();
  keepSecret({"rename me.txt", "renamed.txt", "delete me.txt"});
}

// ---- provider faults and kill -9 --------------------------------------------------------------

// Download requests of one chunk number seen by the stand-in so far.
int chunkRequests(vt::Standin& standin, int64_t n) {
  int count = 0;
  for (const auto& e : standin.log("box", "requestFile"))
    if (e["data"].value("chunkNum", 0) == n) ++count;
  return count;
}

bool downloadChunkHeld(vt::Standin& standin) {
  for (const auto& e : standin.log("box", "requestFile"))
    if (e.value("held", false)) return true;
  return false;
}

// B is killed while chunk k of its download is held, k drawn from a seed that
// is printed and can be set (VANTORO_E2E_SEED) to repeat a run; each round
// then checks what a restart must leave.
TEST_F(Shared, BKilledWhileAChunkIsHeldFinishesTheFileAfterRestart) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const char* given = std::getenv("VANTORO_E2E_SEED");
  const unsigned seed = given && *given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                        : static_cast<unsigned>(std::random_device{}());
  std::printf("kill table seed: %u (VANTORO_E2E_SEED=%u repeats it)\n", seed, seed);
  std::mt19937 pick(seed);
  // Two rounds: each road of the table at least twice, the waits bounded.
  for (int round = 1; round <= 2; ++round) {
    const int k = static_cast<int>(pick() % 3) + 1;
    SCOPED_TRACE("round " + std::to_string(round) + ", chunk " + std::to_string(k) + ", seed " +
                 std::to_string(seed));
    const std::string name = "big" + std::to_string(round) + ".bin";
    const std::string bytes = vt::patternBytes(2 * 5242879 + 4000, 9 + round);  // three chunks
    // Chunk k's download stops half-way and stays silent.
    standin().fault(
        SJson{{"kind", "hold"}, {"op", "requestFile"}, {"chunk", k}, {"boxId", boxServerId()}, {"ms", 600000}});
    ASSERT_TRUE(postAsOwner(name, bytes).contains("objectName"));
    ASSERT_TRUE(vt::waitFor([&] { return downloadChunkHeld(standin()); }, vt::kDownloadFloorMs)) << b().log();
    b().kill9();
    EXPECT_FALSE(vt::sameFile(bFile(name), bytes));
    standin().control("POST", "faults/clear");
    standin().clearLog();
    ASSERT_TRUE(b().start()) << b().output();
    EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile(name), bytes); }, vt::kDownloadFloorMs)) << b().log();
    expectBIntact();
    // One version per change, whole in the object store.
    EXPECT_EQ(b().one("select count(*) from versions v join files f on f.id = v.fileId where f.name = '" + name +
                      "' and v.state & 8"),
              "1");
    keepSecret({bytes.substr(0, 32)});
  }
}

TEST_F(Shared, AProviderKilledMidDownloadIsResumedWithoutMovingTheWholeChunksAgain) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string bytes = vt::patternBytes(2 * 5242879 + 1000, 11);  // three chunks
  standin().fault(
      SJson{{"kind", "hold"}, {"op", "requestFile"}, {"chunk", 2}, {"boxId", boxServerId()}, {"ms", 600000}});
  ASSERT_TRUE(postAsOwner("three.bin", bytes).contains("objectName"));
  ASSERT_TRUE(vt::waitFor([&] { return downloadChunkHeld(standin()); }, vt::kDownloadFloorMs)) << b().log();
  int firstChunk = chunkRequests(standin(), 1);
  standin().kill9();
  ASSERT_TRUE(standin().start()) << standin().output();  // same port and state, no faults
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("three.bin"), bytes); }, vt::kDownloadFloorMs)) << b().log();
  EXPECT_EQ(chunkRequests(standin(), 1), 0) << "chunk 1 was fetched again (" << firstChunk << " before)";
  expectBIntact();
  keepSecret({bytes.substr(0, 32)});
}

TEST_F(Shared, AfterTheWebsocketsDropChangesComeByPollingAndTheBoxIsSubscribedAgain) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  auto subscribedConnections = [&] {
    int n = 0;
    SJson ws = standin().control("GET", "ws");
    for (const auto& c : ws["connections"])
      if (!c["subscriptions"].empty()) ++n;
    return n;
  };
  ASSERT_TRUE(vt::waitFor([&] { return subscribedConnections() >= 2; }, 0)) << b().log();
  // Every connection lost: both clients connect and subscribe the box again.
  SJson dropped = standin().control("POST", "ws/drop");
  EXPECT_GE(dropped.value("dropped", 0), 2);
  EXPECT_TRUE(vt::waitFor([&] { return subscribedConnections() >= 2; }, 0)) << b().log();
  // Lost again, and the provider now answers that it has no websockets: the
  // change can only come by polling (every 30 s while the connection is down).
  standin().fault(SJson{{"kind", "ws404"}, {"count", 100000}});
  (void)standin().control("POST", "ws/drop");
  const std::string bytes = vt::patternBytes(1000, 21);
  ASSERT_TRUE(postAsOwner("after the drop.txt", bytes).contains("objectName"));
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("after the drop.txt"), bytes); }, vt::kDownloadFloorMs + 30000))
      << b().log();
  EXPECT_EQ(subscribedConnections(), 0);
  keepSecret({bytes.substr(0, 32)});
}

// ---- a hostile provider -----------------------------------------------------------------------

TEST_F(Shared, HostileNamesFromTheProviderChangeNothingOutsideTheBox) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  // A sentinel beside the clients' homes and one in B's HOME outside both roots.
  const std::string outside = fs::path(b().home()).parent_path().string() + "/x";
  vt::writeFile(outside, "sentinel");
  vt::writeFile(b().home() + "/x", "home sentinel");
  const std::string names[] = {"../../x", "/abs", "a/../../x", std::string("n\0ul", 4), std::string(4096, 'L'),
                               "../x"};
  for (const auto& name : names) {
    SJson posted = postAsOwner(name, "hostile content");
    (void)posted;  // the stand-in may refuse some names itself; what it stores goes to B
  }
  // Pulls go on: a harmless file after them still arrives.
  const std::string bytes = vt::patternBytes(500, 33);
  ASSERT_TRUE(postAsOwner("fine.txt", bytes).contains("objectName"));
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("fine.txt"), bytes); }, vt::kDownloadFloorMs)) << b().log();
  EXPECT_EQ(vt::readFile(outside), "sentinel");
  EXPECT_EQ(vt::readFile(b().home() + "/x"), "home sentinel");
  EXPECT_FALSE(fs::exists("/abs"));
  EXPECT_FALSE(fs::exists(b().dataFolder() + "x"));
  EXPECT_TRUE(b().running());
  expectBIntact();
}

TEST_F(Shared, HostileRecordsAreRefusedAndPullsGoOn) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string kept = vt::patternBytes(700, 41);
  SJson file = postAsOwner("kept.txt", kept);
  ASSERT_TRUE(file.contains("objectName"));
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("kept.txt"), kept); }, vt::kDownloadFloorMs)) << b().log();
  const std::string outside = fs::path(b().home()).parent_path().string() + "/x";
  vt::writeFile(outside, "sentinel");

  // Versions of kept.txt whose object names or recipes would lead out of the
  // object store or to a cipher the box does not use.
  auto version = [&](const std::string& objectName, const std::string& cipher) {
    return SJson{{"table", "versions"},
                {"fileNodeId", file["fileNodeId"]},
                {"fileId", file["fileId"]},
                {"size", "5"},
                {"modDate", "2026-01-02 00:00:00"},
                {"chkSum", "0000000000000000000000000000000000000000"},
                {"email", a().email()},
                {"parent", file["objectName"]},
                {"objectName", objectName},
                {"cipher", cipher}};
  };
  const std::string iv = "cbc-aes-256|0123456789ABCDEF0123456789ABCDEF";
  SJson records = SJson::array({version("../x", iv), version("a/b", iv), version("", iv),
                              version("0123456789abcdef0123456789abcdef01234567", "ecb-aes-256|"),
                              SJson{{"table", "files"}, {"plainName", "../../x"}, {"perms", "16877"}, {"objectName", ""}},
                              SJson{{"table", "files"}, {"plainName", "far node.txt"}, {"perms", "8192"},
                                   {"objectName", ""}, {"nodeId", 4000000000LL}, {"id", 7}}});
  SJson stored = postAsOwner("", "", SJson{{"records", records}});
  ASSERT_TRUE(stored.contains("records")) << stored.dump();

  // Pulls go on: a harmless file after them still arrives.
  const std::string bytes = vt::patternBytes(500, 43);
  ASSERT_TRUE(postAsOwner("after.txt", bytes).contains("objectName"));
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("after.txt"), bytes); }, vt::kDownloadFloorMs)) << b().log();
  EXPECT_TRUE(vt::sameFile(bFile("kept.txt"), kept));
  EXPECT_EQ(vt::readFile(outside), "sentinel");
  EXPECT_EQ(b().one("select count(*) from versions where objectName in ('../x', 'a/b', '') or cipher like 'ecb%'"),
            "0");
  EXPECT_TRUE(b().one("select id from files where name like '%x'").empty());
  EXPECT_TRUE(b().running());
  expectBIntact();
}

TEST_F(Shared, ASpoiledDownloadKeepsTheOldContent) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  // told: the download was complete but is not the version the member posted
  // (text 230, the version is set aside); a chunk whose Check-Sum does not
  // match is a transfer fault that is tried again, never placed.
  struct Case {
    std::string name;
    SJson fault;        // on every chunk download of the box while the case runs
    std::string chkSum;  // posted instead of the content's digest
    bool told;
  } cases[] = {
      {"flipped.txt", SJson{{"kind", "corruptChunk"}, {"mode", "flip"}}, "", true},
      {"wrong digest.txt", SJson(), "0123456789ABCDEF0123456789ABCDEF01234567", true},
      {"wrong header.txt", SJson{{"kind", "checksum"}, {"mode", "wrong"}}, "", false},
  };
  const std::string old = vt::patternBytes(900, 51);
  std::vector<SJson> first;
  for (const auto& c : cases) first.push_back(postAsOwner(c.name, old));
  for (const auto& c : cases)
    ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile(c.name), old); }, vt::kDownloadFloorMs)) << b().log();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) {
      SJson fault = c.fault;
      fault["op"] = "requestFile";
      fault["boxId"] = boxServerId();
      fault["count"] = 1000;
      standin().fault(fault);
    }
    SJson extra{{"fileNodeId", first[i]["fileNodeId"]}, {"fileId", first[i]["fileId"]},
               {"parent", first[i]["objectName"]}};
    if (!c.chkSum.empty()) extra["chkSum"] = c.chkSum;
    SJson next = postAsOwner(c.name, vt::patternBytes(1200, 52), extra);
    ASSERT_TRUE(next.contains("objectName"));
    if (c.told) {
      auto told = [&] {
        for (const SJson& e : b().events(6))
          if (e.value("text", "").find("seems to be corrupt") != std::string::npos &&
              e.value("text", "").find(c.name) != std::string::npos)
            return true;
        return false;
      };
      EXPECT_TRUE(vt::waitFor(told, vt::kDownloadFloorMs)) << b().log();
      EXPECT_EQ(b().one("select count(*) from versions where objectName = '" +
                        next["objectName"].get<std::string>() + "' and state & 67108864"),
                "1");
    } else {
      auto spoiled = [&] {
        for (const auto& e : standin().log("box", "requestFile"))
          if (e.contains("faults")) return true;
        return false;
      };
      EXPECT_TRUE(vt::waitFor(spoiled, vt::kDownloadFloorMs)) << b().log();
    }
    standin().control("POST", "faults/clear");
    EXPECT_TRUE(vt::sameFile(bFile(c.name), old));
  }
  expectBIntact();
  EXPECT_TRUE(b().running());
}

TEST_F(Shared, OpeningAnOldVersionOnBHandsTheOpenerAnIntactCopy) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  // The second name leaves no room for the copy's number: the copy's name gives way.
  const std::string names[] = {"doc.txt", std::string(251, 'n') + ".txt"};
  auto v1 = [](size_t i) { return vt::patternBytes(800, 70 + static_cast<unsigned>(i)); };
  auto v2 = [](size_t i) { return vt::patternBytes(900, 80 + static_cast<unsigned>(i)); };
  // Both files in one round, so that their waits overlap.
  std::vector<SJson> first;
  for (size_t i = 0; i < std::size(names); ++i) first.push_back(postAsOwner(names[i], v1(i)));
  for (size_t i = 0; i < std::size(names); ++i)
    ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile(names[i]), v1(i)); }, vt::kDownloadFloorMs)) << b().log();
  for (size_t i = 0; i < std::size(names); ++i)
    ASSERT_TRUE(postAsOwner(names[i], v2(i),
                        SJson{{"fileNodeId", first[i]["fileNodeId"]}, {"fileId", first[i]["fileId"]},
                             {"parent", first[i]["objectName"]}})
                    .contains("objectName"));
  for (size_t i = 0; i < std::size(names); ++i)
    ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile(names[i]), v2(i)); }, vt::kDownloadFloorMs)) << b().log();
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i].size());
    size_t before = b().opened().size();
    SJson r = b().action({{"action", "openCopy"}, {"box", box()}, {"path", names[i]}, {"version", 1}});
    EXPECT_EQ(r.value("rc", -1), 0) << r.dump();
    ASSERT_TRUE(vt::waitFor([&] { return b().opened().size() > before; }, vt::kDownloadFloorMs)) << b().log();
    std::vector<std::string> call = b().opened().back();
    ASSERT_EQ(call.size(), 1u);
    const std::string opened = call[0];
    // Below the data folder's restored copies, never in the box folder.
    EXPECT_EQ(opened.rfind(b().dataFolder() + "tmp/restored/", 0), 0u) << opened;
    std::string leaf = fs::path(opened).filename().string();
    EXPECT_LE(leaf.size(), 255u);
    EXPECT_EQ(leaf.substr(leaf.size() - 6), "_1.txt");
    EXPECT_EQ(vt::readFile(b().openedCopies() + "/" + leaf), v1(i));
    EXPECT_TRUE(vt::sameFile(bFile(names[i]), v2(i)));
  }
  expectBIntact();
}

TEST_F(Shared, PublishingOnAPostsTheFileAndUnpublishingWithdrawsIt) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string bytes = vt::patternBytes(80, 81);  // within the stand-in's publish limit
  ASSERT_TRUE(postAsOwner("pub.txt", bytes).contains("objectName"));
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(a().boxFile(box(), "pub.txt"), bytes); }, vt::kDownloadFloorMs))
      << a().log();
  SJson r = a().action({{"action", "publish"}, {"box", box()}, {"path", "pub.txt"}});
  ASSERT_EQ(r.value("rc", -1), 0) << r.dump() << a().log();
  const std::string link = r.value("text", "");
  EXPECT_NE(link.find("/pb/"), std::string::npos) << link;
  std::string sha1 = HashOfString(bytes, "sha-1");
  std::transform(sha1.begin(), sha1.end(), sha1.begin(), [](unsigned char c) { return std::tolower(c); });
  auto published = [&] {
    SJson listing = standin().control("GET", "published");
    for (const auto& p : listing["published"])
      if (p.value("sha1", "") == sha1 && p.value("size", 0) == static_cast<int64_t>(bytes.size())) return true;
    return false;
  };
  // The push thread's pass comes within 250 ms of the push-now flag.
  EXPECT_TRUE(vt::waitFor(published, 0)) << a().log();
  // Both clients mark the version published once the published event comes back with their pulls.
  const std::string publishedBit =
      "select v.state & 1024 from versions v join files f on f.id = v.fileId where f.name = 'pub.txt'";
  EXPECT_TRUE(vt::waitFor([&] { return a().one(publishedBit) == "1024"; }, 10000)) << a().log();
  EXPECT_TRUE(vt::waitFor([&] { return b().one(publishedBit) == "1024"; }, 10000)) << b().log();
  // Unpublishing asks the provider to withdraw the link with an event of its own.
  auto withdrawals = [&] {
    int n = 0;
    for (const auto& e : standin().log("box", "event"))
      if (e["data"].value("type", 0) == 0x200) ++n;
    return n;
  };
  EXPECT_EQ(withdrawals(), 0);
  EXPECT_EQ(a().action({{"action", "unpublish"}, {"box", box()}, {"path", "pub.txt"}}).value("rc", -1), 0);
  EXPECT_TRUE(vt::waitFor([&] { return withdrawals() == 1; }, 0)) << a().log();
  expectBIntact();
  // The published content and its name in the link travel in the clear by design.
}

}  // namespace
