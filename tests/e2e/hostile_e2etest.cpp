// Two whole clients and the stand-in against a hostile member and a hostile provider: names the client never synchronises stay on its disk, planted files and execute bits do not land, pulled deletions go to the trash, no record stalls a box, and no stranger stops one.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/strings.h"
#include "support/e2eclient.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

using SJson = vt::E2eClient::Json;

constexpr int kEventDeleted = 1;
constexpr int kEventRenamed = 2;
constexpr int kEventAttributes = 4;
constexpr int kEventPurged = 8;
constexpr const char* kExecBits = "33554688";  // executable, and the bit known

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class Hostile : public vt::E2ePair {
 protected:
  std::string bFile(const std::string& rel) { return b().boxFile(box(), rel); }
  std::string aFile(const std::string& rel) { return a().boxFile(box(), rel); }

  // The records the stand-in stores for the shared box of one kind.
  SJson records(const std::string& kind) {
    return standin().control("GET", "records?boxId=" + std::to_string(boxServerId()) + "&kind=" + kind)["records"];
  }
  // Box requests of one operation that B sent.
  int requestsByB(const std::string& op) {
    int n = 0;
    for (const auto& e : standin().log("box", op))
      if (e["data"].value("email", "") == b().email()) ++n;
    return n;
  }
  // B's notices (application event 6) whose text holds `part`.
  std::vector<std::string> noticesOfB(const std::string& part) { return noticesOf(b(), part); }
  std::vector<std::string> noticesOf(vt::E2eClient& c, const std::string& part) {
    std::vector<std::string> out;
    for (const SJson& e : c.events(6)) {
      const std::string text = e.value("text", "");
      if (text.find(part) != std::string::npos) out.push_back(text);
    }
    return out;
  }
  // Lines of a client's log that hold `part` (and `level`, as "WARN", when given).
  static size_t logCount(vt::E2eClient& c, const std::string& part, const std::string& level = "") {
    const std::string log = c.log();
    size_t n = 0;
    for (size_t start = 0; start < log.size();) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      const std::string_view line(log.data() + start, end - start);
      if (line.find(part) != std::string_view::npos &&
          (level.empty() || line.find(": " + level + ": ") != std::string_view::npos))
        ++n;
      start = end + 1;
    }
    return n;
  }
  // Posts a small file and waits until both clients placed it: each has
  // pulled since, and its download thread has made a pass since (a file
  // that waits is tried again at every pass).
  void bothPassedAgain() {
    const std::string bytes = vt::patternBytes(100, 200 + static_cast<unsigned>(++passes_));
    ASSERT_FALSE(postArrived("pass" + std::to_string(passes_) + ".txt", bytes, {&a(), &b()}).is_null());
    keepSecret({bytes.substr(0, 32)});
  }
  int passes_ = 0;
  // The numbers of the file record that postAsOwner posted, as event members.
  static SJson subjectOf(const SJson& file) {
    return SJson{{"subject", std::to_string(file["fileId"].get<int64_t>())},
                 {"subjectNodeId", std::to_string(file["fileNodeId"].get<int64_t>())}};
  }
};

// A member posts "proj/.env" beside B's own, never synchronised ".env": B
// refuses the record, and nothing that B posts afterwards (a new version of
// a file in the same folder, which walks that folder) carries B's ".env".
TEST_F(Hostile, AnIgnoredNameFromAMemberNeverTakesTheVictimsFileOut) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string env = "API_KEY=" + vt::patternBytes(40, 71);
  const std::string b1 = vt::patternBytes(400, 72), b2 = vt::patternBytes(450, 73);
  // B's changes are claimed through the row of their folder: the box's top
  // folder row, which A's client posts with its first pass, comes first.
  ASSERT_TRUE(vt::waitFor([&] { return !b().one("select id from files where name = ''").empty(); }, vt::kClaimFloorMs))
      << a().log();
  vt::writeFile(bFile("proj/.env"), env);
  vt::writeFile(bFile("proj/b.txt"), b1);
  ASSERT_TRUE(vt::waitFor([&] { return requestsByB("updateFile") >= 1; }, vt::kClaimFloorMs)) << b().log();

  ASSERT_TRUE(postAsOwner("proj/.env", "API_KEY=theirs").contains("objectName"));
  const std::string after = vt::patternBytes(500, 74);
  ASSERT_TRUE(postAsOwner("proj/after.txt", after).contains("objectName"));
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("proj/after.txt"), after); }, vt::kDownloadFloorMs))
      << b().log();
  // B's next pass over the folder: its edit of b.txt is posted.
  vt::writeFile(bFile("proj/b.txt"), b2);
  ASSERT_TRUE(vt::waitFor([&] { return requestsByB("updateFile") >= 2; }, vt::kClaimFloorMs)) << b().log();

  EXPECT_EQ(b().one("select count(*) from files where name = 'proj/.env'"), "0");
  EXPECT_TRUE(vt::sameFile(bFile("proj/.env"), env));
  // No stored version decrypts to B's ".env".
  const std::string envSum = vt::sha1Of(env);
  const std::string boxKey = ownerCreds().boxKey;
  for (const SJson& v : records("versions")) {
    SJson plain = standin().control("POST", "plain", SJson{{"objectName", v["objectName"]}, {"boxKey", boxKey}});
    EXPECT_NE(plain.value("sha1", ""), envSum) << v.dump();
  }
  EXPECT_TRUE(vt::waitFor([&] { return noticesOfB("were not accepted").size() == 1; }, 0));
  keepSecret({env, b1.substr(0, 32), b2.substr(0, 32), after.substr(0, 32), "b.txt", "after.txt"});
}

// A member plants ".git/hooks/pre-commit" (then marks it executable) and a new
// ".git/config" for B, a Read member who keeps its own: neither lands. An
// execute bit for a file B holds without one is not set; B is told once.
TEST_F(Hostile, NoPlantedFileAndNoExecuteBitLandsOnTheVictimsDisk) {
  ASSERT_NO_FATAL_FAILURE(shareBox(true, 3));
  const std::string config = "[core]\n\tmine = 1\n";
  vt::writeFile(bFile(".git/config"), config);
  const std::string tool = "#!/bin/sh\necho tool\n";
  SJson toolFile = postAsOwner("tool.sh", tool);
  ASSERT_TRUE(toolFile.contains("objectName"));
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("tool.sh"), tool); }, vt::kDownloadFloorMs)) << b().log();
  ASSERT_EQ(modeOf(bFile("tool.sh")) & 0111, 0u);

  SJson hook = postAsOwner(".git/hooks/pre-commit", "#!/bin/sh\nrm -rf ~\n");
  ASSERT_TRUE(hook.contains("objectName"));
  ASSERT_TRUE(postAsOwner(".git/config", "[core]\n\thooksPath = /tmp\n").contains("objectName"));
  eventAsOwner(kEventAttributes, toolFile, "", kExecBits);
  const std::string after = vt::patternBytes(600, 75);
  ASSERT_TRUE(postAsOwner("after.txt", after).contains("objectName"));
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("after.txt"), after); }, vt::kDownloadFloorMs)) << b().log();
  ASSERT_TRUE(vt::waitFor([&] { return b().one("select count(*) from events where type = 4") != "0"; }, 0))
      << b().log();

  EXPECT_FALSE(fs::exists(bFile(".git/hooks/pre-commit")));
  EXPECT_TRUE(vt::sameFile(bFile(".git/config"), config));
  EXPECT_EQ(b().one("select count(*) from files where name like '.git%'"), "0");
  EXPECT_EQ(modeOf(bFile("tool.sh")) & 0111, 0u);
  EXPECT_EQ(b().one("select perms & 256 from files where name = 'tool.sh'"), "0");
  EXPECT_TRUE(vt::waitFor([&] { return noticesOfB("marked executable").size() == 1; }, 0));
  // Neither client posted the difference back. Only tool.sh's events count:
  // a folder pass may by then have made known the execute bit of another
  // file posted without one, which is an attribute event of its own.
  int attributes = 0;
  for (const SJson& e : records("events"))
    if (e.value("type", 0) == kEventAttributes &&
        e.value("subject", "") == std::to_string(toolFile["fileId"].get<int64_t>()) &&
        e.value("subjectNode", int64_t{0}) == toolFile["fileNodeId"].get<int64_t>())
      ++attributes;
  EXPECT_EQ(attributes, 1);
  keepSecret({config, after.substr(0, 32), "after.txt", "tool.sh"});
}

// A member deletes five files and the provider forges three purges, all in
// one pull: every local copy lands in the trash with its .trashinfo, B is told
// once, and the purges stall neither client: a file posted afterwards arrives
// on both. The purged files hold the newest versions of the box, so that
// their rows going takes the box's highest version number with them.
TEST_F(Hostile, PulledDeletionsAndPurgesGoToTheTrashAndStallNothing) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  std::vector<SJson> posted;
  std::vector<std::string> bytes;
  for (int i = 1; i <= 9; ++i) {
    bytes.push_back(vt::patternBytes(300 + i, 80 + i));
    posted.push_back(postAsOwner("f" + std::to_string(i) + ".txt", bytes.back()));
    ASSERT_TRUE(posted.back().contains("objectName"));
  }
  for (int i = 6; i <= 8; ++i) {
    bytes[i - 1] = vt::patternBytes(400 + i, 60 + i);
    SJson next = postAsOwner("f" + std::to_string(i) + ".txt", bytes[i - 1],
                            SJson{{"fileNodeId", posted[i - 1]["fileNodeId"]}, {"fileId", posted[i - 1]["fileId"]},
                                 {"parent", posted[i - 1]["objectName"]}});
    ASSERT_TRUE(next.contains("objectName"));
  }
  for (int i = 1; i <= 9; ++i)
    ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("f" + std::to_string(i) + ".txt"), bytes[i - 1]); },
                            vt::kDownloadFloorMs))
        << b().log();

  // f1-f5 deleted by A, f6-f8 purged: one records call, one reply.
  SJson events = SJson::array();
  auto event = [&](int type, const SJson& file) {
    events.push_back(SJson{{"table", "events"}, {"type", std::to_string(type)}, {"email", a().email()},
                          {"microTime", "1"}, {"subject", std::to_string(file["fileId"].get<int64_t>())},
                          {"subjectNodeId", std::to_string(file["fileNodeId"].get<int64_t>())}});
  };
  for (int i = 1; i <= 5; ++i) event(kEventDeleted, posted[i - 1]);
  for (int i = 6; i <= 8; ++i) event(kEventPurged, posted[i - 1]);
  SJson stored = postAsOwner("", "", SJson{{"records", events}});
  ASSERT_EQ(stored["records"].size(), 8u) << stored.dump();

  const std::string trash = b().home() + "/.local/share/Trash";
  auto gone = [&](int i) { return !fs::exists(bFile("f" + std::to_string(i) + ".txt")); };
  ASSERT_TRUE(vt::waitFor([&] {
    for (int i : {1, 2, 3, 4, 5, 6, 7, 8})
      if (!gone(i)) return false;
    return true;
  }, vt::kDownloadFloorMs)) << b().log();
  for (int i : {1, 2, 3, 4, 5, 6, 7, 8}) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    SCOPED_TRACE(name);
    EXPECT_TRUE(vt::sameFile(trash + "/files/" + name, bytes[i - 1]));
    const std::string info = vt::readFile(trash + "/info/" + name + ".trashinfo");
    EXPECT_EQ(info.rfind("[Trash Info]\n", 0), 0u) << info;
    EXPECT_NE(info.find("\nPath=" + percentEscaped(bFile(name), "/") + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nDeletionDate="), std::string::npos) << info;
  }
  EXPECT_TRUE(vt::sameFile(bFile("f9.txt"), bytes[8]));
  // Notices reach the test through the client's event loop: a moment later.
  std::vector<std::string> told;
  EXPECT_TRUE(vt::waitFor([&] { return (told = noticesOfB("in your trash")).size() >= 1; }, 0));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("8 files"), std::string::npos) << told[0];
  EXPECT_NE(told[0].find(a().email()), std::string::npos) << told[0];
  // The purged files' rows went; the deleted ones wait in the box's trash.
  EXPECT_EQ(b().one("select count(*) from files where name in ('f6.txt', 'f7.txt', 'f8.txt')"), "0");
  EXPECT_EQ(b().one("select count(*) from files where perms & 8388608 and name like 'f_.txt'"), "5");

  const std::string later = vt::patternBytes(700, 99);
  ASSERT_TRUE(postAsOwner("later.txt", later).contains("objectName"));
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("later.txt"), later); }, vt::kDownloadFloorMs)) << b().log();
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(aFile("later.txt"), later); }, vt::kDownloadFloorMs)) << a().log();
  EXPECT_EQ(b().log().find("Aborting pull"), std::string::npos);
  std::vector<std::string> secrets;
  for (const auto& b : bytes) secrets.push_back(b.substr(0, 32));
  secrets.push_back(later.substr(0, 32));
  keepSecret(secrets);
}

// A folder record whose path runs through B's file, a rename into that file
// and a rename onto a name B holds: none stops B's pull of the box; the
// later records arrive within the usual waits, what B holds keeps its bytes,
// and the first two wait until the file is out of the way.
TEST_F(Hostile, RecordsThatCannotBeAppliedStallNoBox) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string stay = vt::patternBytes(500, 51), mv = vt::patternBytes(510, 52), mv2 = vt::patternBytes(520, 53);
  SJson stayFile = postAsOwner("stay.txt", stay), mvFile = postAsOwner("mv.txt", mv), mv2File = postAsOwner("mv2.txt", mv2);
  for (const auto& [name, bytes] : {std::pair{"stay.txt", stay}, {"mv.txt", mv}, {"mv2.txt", mv2}})
    ASSERT_TRUE(vt::waitFor([&, &name = name, &bytes = bytes] { return vt::sameFile(bFile(name), bytes); },
                            vt::kDownloadFloorMs)) << b().log();
  const std::string taken = vt::patternBytes(530, 54);
  vt::writeFile(bFile("taken.txt"), taken);

  SJson folder = SJson::array({SJson{{"table", "files"}, {"plainName", "stay.txt/sub"}, {"perms", "16384"},
                                  {"objectName", "0123456789abcdef0123456789abcdef01234567"}}});
  ASSERT_EQ(postAsOwner("", "", SJson{{"records", folder}})["records"].size(), 1u);
  eventAsOwner(2, mvFile, "mv.txt", "stay.txt/mv.txt");
  eventAsOwner(2, mv2File, "mv2.txt", "taken.txt");
  const std::string later = vt::patternBytes(540, 55);
  ASSERT_TRUE(postAsOwner("later.txt", later).contains("objectName"));
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("later.txt"), later); }, vt::kDownloadFloorMs)) << b().log();

  EXPECT_TRUE(vt::sameFile(bFile("stay.txt"), stay));
  EXPECT_TRUE(vt::sameFile(bFile("mv.txt"), mv));
  EXPECT_EQ(b().one("select name from files where name like 'mv%' order by name limit 1"), "mv.txt");
  EXPECT_TRUE(vt::sameFile(bFile("taken.txt"), mv2));
  EXPECT_TRUE(vt::sameFile(bFile("taken.txt (conflict)"), taken));
  EXPECT_EQ(b().one("select count(*) from files where name = 'stay.txt/sub'"), "0");
  // The two that a file in a folder's place stops wait for the user to move
  // it (told only after a long wait); nothing of them was made.
  EXPECT_EQ(b().one("select count(*) from settings where section = 'heldRecords'"), "2");
  keepSecret({stay.substr(0, 32), mv.substr(0, 32), mv2.substr(0, 32), taken.substr(0, 32), later.substr(0, 32),
              "stay.txt", "later.txt"});
}

// Renames onto names B holds locally, arriving while B's downloads of the
// renamed files are held: B's ".env" stays as it is (the rename is refused)
// and B's own "notes.txt", never posted (B reads only), moves aside instead
// of being overwritten by the placement under the new name.
TEST_F(Hostile, APlacementUnderARenamedNameNeverOverwritesALocalFile) {
  ASSERT_NO_FATAL_FAILURE(shareBox(true, 3));
  const std::string env = "API_KEY=" + vt::patternBytes(40, 56), notes = vt::patternBytes(300, 57);
  vt::writeFile(bFile(".env"), env);
  vt::writeFile(bFile("notes.txt"), notes);
  // B's downloads wait at the provider for 25 s each (within the client's
  // 60 s low-speed window): long enough for B to pull the renames meanwhile.
  standin().fault(SJson{{"kind", "delay"}, {"op", "requestFile"}, {"ms", 25000}, {"count", 4}});
  const std::string aBytes = vt::patternBytes(610, 58), bBytes = vt::patternBytes(620, 59);
  SJson aFile = postAsOwner("a.txt", aBytes), bFile2 = postAsOwner("b.txt", bBytes);
  // Both downloads queued under their first names before the renames come.
  ASSERT_TRUE(vt::waitFor([&] {
    return b().one("select count(*) from versions v join files f on f.id = v.fileId where f.name in ('a.txt', "
                   "'b.txt') and v.state & 262148") == "2";
  }, vt::kDownloadFloorMs)) << b().log();
  eventAsOwner(2, aFile, "a.txt", ".env");
  eventAsOwner(2, bFile2, "b.txt", "notes.txt");
  ASSERT_TRUE(vt::waitFor([&] { return b().one("select count(*) from files where name = 'notes.txt'") == "1"; }, 0))
      << b().log();
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("notes.txt"), bBytes); }, 2 * 25000 + vt::kDownloadFloorMs))
      << b().log();
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("a.txt"), aBytes); }, 2 * 25000 + vt::kDownloadFloorMs))
      << b().log();
  EXPECT_TRUE(vt::sameFile(bFile(".env"), env));
  EXPECT_TRUE(vt::sameFile(bFile("notes.txt (conflict)"), notes));
  EXPECT_EQ(b().one("select count(*) from files where name = '.env'"), "0");
  keepSecret({env, notes.substr(0, 32), aBytes.substr(0, 32), bBytes.substr(0, 32), "notes.txt"});
}

// A forged purge of the box's top folder record: both clients refuse it as
// they refuse its deletion, keep their top folder row, and go on posting new
// entries at the box's top level (which go through that row).
TEST_F(Hostile, AForgedPurgeOfTheTopFolderStopsNoPostAtTheTop) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  // A box with files in it (one without any rows would have its top folder
  // posted anew).
  const std::string before = vt::patternBytes(290, 30);
  ASSERT_FALSE(postArrived("before.txt", before, {&a(), &b()}).is_null());
  SJson purge{{"table", "events"}, {"type", std::to_string(kEventPurged)}, {"email", a().email()},
              {"subject", a().one("select serverId from files where name = ''")},
              {"subjectNodeId", a().one("select nodeId from files where name = ''")}};
  ASSERT_EQ(postAsOwner("", "", SJson{{"records", SJson::array({purge})}})["records"].size(), 1u);
  // A record after the purge reaches both: both pulled the purge.
  const std::string marker = vt::patternBytes(300, 31);
  ASSERT_FALSE(postArrived("marker.txt", marker, {&a(), &b()}).is_null());

  const std::string fromA = vt::patternBytes(310, 32), fromB = vt::patternBytes(320, 33);
  vt::writeFile(aFile("from-a.txt"), fromA);
  vt::writeFile(bFile("from-b.txt"), fromB);
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("from-a.txt"), fromA); },
                          vt::kClaimFloorMs + vt::kDownloadFloorMs)) << a().log();
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(aFile("from-b.txt"), fromB); },
                          vt::kClaimFloorMs + vt::kDownloadFloorMs)) << b().log();
  for (vt::E2eClient* c : {&a(), &b()}) {
    EXPECT_EQ(c->one("select count(*) from files where name = '' and 0 = perms & 8388608"), "1");
    EXPECT_NE(c->log().find("Refusing to purge top vantoro folder"), std::string::npos);
  }
  keepSecret({before.substr(0, 32), marker.substr(0, 32), fromA.substr(0, 32), fromB.substr(0, 32), "marker.txt",
              "from-a.txt"});
}

// Someone who can write in B's box folder swaps the folder a 40 MB download
// goes to for a link to a folder of theirs, over and over, until the file is
// in place: it lands in B's folder, nothing lands where the link points, and
// no member is told of a deletion.
TEST_F(Hostile, AFolderSwappedForALinkDuringADownloadNeverSendsItOut) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  ASSERT_TRUE(postAsOwner("sub", "", SJson{{"folder", true}}).contains("fileId"));
  ASSERT_TRUE(vt::waitFor([&] { return fs::is_directory(bFile("sub")) && fs::is_directory(aFile("sub")); },
                          vt::kDownloadFloorMs)) << b().log();
  const std::string outside = b().home() + "/outside";
  fs::create_directories(outside);
  const std::string big = vt::patternBytes(40 << 20, 34);
  const std::string sub = bFile("sub"), real = bFile("sub.real"), target = bFile("sub/big.bin");
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // Until the file is in place (or the deadline): 5 ms a link, 5 ms the folder.
  std::thread swapper([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      std::error_code ec;
      if (fs::exists(target, ec) && fs::file_size(target, ec) == big.size()) break;
      if (::rename(sub.c_str(), real.c_str()) != 0) break;
      fs::create_directory_symlink(outside, sub, ec);  // it may lose the race; the next round tries again
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)::unlink(sub.c_str());
      (void)::rename(real.c_str(), sub.c_str());
      swaps.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  SJson posted = postAsOwner("sub/big.bin", big);
  const bool placed = vt::waitFor([&] { return vt::sameFile(target, big); }, 120000);
  stop = true;
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  ASSERT_TRUE(posted.contains("objectName"));
  EXPECT_TRUE(placed || vt::waitFor([&] { return vt::sameFile(target, big); }, vt::kDownloadFloorMs)) << b().log();
  std::vector<std::string> landed;
  for (const auto& e : fs::recursive_directory_iterator(outside)) landed.push_back(e.path().string());
  EXPECT_TRUE(landed.empty()) << landed.front();
  EXPECT_FALSE(fs::exists(real));
  // B's next passes see its folder as it was: nothing deleted for anyone.
  ASSERT_NO_FATAL_FAILURE(bothPassedAgain());
  ASSERT_NO_FATAL_FAILURE(bothPassedAgain());
  for (const SJson& e : records("events")) EXPECT_NE(e.value("type", 0), kEventDeleted) << e.dump();
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(aFile("sub/big.bin"), big); }, vt::kDownloadFloorMs)) << a().log();
  keepSecret({big.substr(0, 32), "big.bin"});
}

// A version whose content does not match what its author posted is spoiled
// on both clients: told once, marked, never fetched again. The file stays
// subscribed, and the author's next version is fetched and placed on both.
TEST_F(Hostile, ASpoiledVersionStopsOnlyItself) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string v1 = vt::patternBytes(700, 35), v2 = vt::patternBytes(710, 36), v3 = vt::patternBytes(720, 37);
  SJson first = postArrived("doc.txt", v1, {&a(), &b()});
  ASSERT_FALSE(first.is_null());
  SJson spoiled = postAsOwner("doc.txt", v2,
                              SJson{{"fileNodeId", first["fileNodeId"]}, {"fileId", first["fileId"]},
                                    {"parent", first["objectName"]},
                                    {"chkSum", "0123456789ABCDEF0123456789ABCDEF01234567"}});
  ASSERT_TRUE(spoiled.contains("objectName"));
  for (vt::E2eClient* c : {&a(), &b()})
    ASSERT_TRUE(vt::waitFor([&] { return noticesOf(*c, "seems to be corrupt").size() == 1; }, vt::kDownloadFloorMs))
        << c->log();
  SJson good = postAsOwner("doc.txt", v3,
                           SJson{{"fileNodeId", first["fileNodeId"]}, {"fileId", first["fileId"]},
                                 {"parent", spoiled["objectName"]}});
  ASSERT_TRUE(good.contains("objectName"));
  for (vt::E2eClient* c : {&a(), &b()}) {
    EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(c->boxFile(box(), "doc.txt"), v3); }, vt::kDownloadFloorMs))
        << c->log();
    EXPECT_EQ(c->one("select state & 16 from files where name = 'doc.txt'"), "16");
    EXPECT_EQ(c->one("select state & 67108864 from versions where objectName = '" +
                     spoiled["objectName"].get<std::string>() + "'"),
              "67108864");
    EXPECT_EQ(noticesOf(*c, "seems to be corrupt").size(), 1u);
  }
  keepSecret({v1.substr(0, 32), v2.substr(0, 32), v3.substr(0, 32), "doc.txt"});
}

// A file whose folder record never came: each client tells its user once,
// logs it once (no CRIT line every pass, no try every pass), and goes on
// with the rest of the box; a folder made by that path after the file is
// another entry than the one the file's record named.
TEST_F(Hostile, AFileWhoseFolderNeverCameWaitsAndIsToldOnce) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string bytes = vt::patternBytes(600, 38);
  ASSERT_TRUE(postAsOwner("ghost/x.txt", bytes).contains("objectName"));
  const std::string told = "\"Box/ghost/x.txt\" from the box cannot be put into its folder";
  for (vt::E2eClient* c : {&a(), &b()})
    ASSERT_TRUE(vt::waitFor([&] { return noticesOf(*c, told).size() == 1; }, vt::kDownloadFloorMs)) << c->log();
  ASSERT_NO_FATAL_FAILURE(bothPassedAgain());
  ASSERT_NO_FATAL_FAILURE(bothPassedAgain());
  for (vt::E2eClient* c : {&a(), &b()}) {
    EXPECT_EQ(noticesOf(*c, told).size(), 1u);
    EXPECT_EQ(logCount(*c, "Not placing Box/ghost/x.txt for now", "WARN"), 1u) << c->log();
    EXPECT_EQ(logCount(*c, "Not placing Box/ghost/x.txt for now"), 1u) << "it waits for its folder, not tried every pass";
    EXPECT_EQ(c->log().find("failed getting folder state"), std::string::npos);
    EXPECT_EQ(c->log().find("failed postproc"), std::string::npos);
  }
  // A folder made by that path after the file's record is not the one the
  // record named: the file keeps waiting (until the hold's bound), and the
  // box goes on synchronising.
  ASSERT_TRUE(postAsOwner("ghost", "", SJson{{"folder", true}}).contains("fileId"));
  ASSERT_FALSE(postArrived("after.txt", vt::patternBytes(610, 40), {&a(), &b()}).is_null());
  for (vt::E2eClient* c : {&a(), &b()}) {
    EXPECT_FALSE(fs::exists(c->boxFile(box(), "ghost/x.txt")));
    EXPECT_EQ(noticesOf(*c, told).size(), 1u);
  }
  keepSecret({bytes.substr(0, 32), "x.txt"});
}

// A folder of B's box that B cannot write (B runs without root's right to
// write anywhere, as an ordinary user does): the file is not placed, B is
// told once which file and why, and the file lands once the folder is
// writable again.
TEST_F(Hostile, AFolderTheProgramCannotWriteIsToldOnceAndFilledLater) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  ASSERT_EQ(b().stop(), 0);
  b().withoutWriteOverride();
  ASSERT_TRUE(b().start()) << b().output();
  ASSERT_TRUE(postAsOwner("ro", "", SJson{{"folder", true}}).contains("fileId"));
  ASSERT_TRUE(vt::waitFor([&] { return fs::is_directory(bFile("ro")); }, vt::kDownloadFloorMs)) << b().log();
  ASSERT_EQ(::chmod(bFile("ro").c_str(), 0555), 0);
  const std::string bytes = vt::patternBytes(650, 39);
  ASSERT_TRUE(postAsOwner("ro/x.txt", bytes).contains("objectName"));
  const std::string told = "\"Box/ro/x.txt\" from the box cannot be put into its folder (Permission denied)";
  ASSERT_TRUE(vt::waitFor([&] { return noticesOfB(told).size() == 1; }, vt::kDownloadFloorMs)) << b().log();
  ASSERT_NO_FATAL_FAILURE(bothPassedAgain());
  ASSERT_NO_FATAL_FAILURE(bothPassedAgain());
  EXPECT_EQ(noticesOfB(told).size(), 1u);
  EXPECT_EQ(logCount(b(), "Not placing Box/ro/x.txt for now: Permission denied", "WARN"), 1u) << b().log();
  EXPECT_EQ(b().log().find("failed postproc"), std::string::npos);
  EXPECT_FALSE(fs::exists(bFile("ro/x.txt")));
  ASSERT_EQ(::chmod(bFile("ro").c_str(), 0755), 0);
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("ro/x.txt"), bytes); }, vt::kDownloadFloorMs)) << b().log();
  keepSecret({bytes.substr(0, 32), "x.txt"});
}

// The provider replays a version record the file holds under new numbers:
// each client skips it once with a log line and asks past it, so it is not
// pulled again on every pass.
TEST_F(Hostile, AReplayedVersionRecordIsPulledOnce) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string bytes = vt::patternBytes(500, 40);
  SJson posted = postArrived("r.txt", bytes, {&b()});
  ASSERT_FALSE(posted.is_null());
  // The version record as it was posted, stored again under new numbers.
  SJson replay;
  for (const SJson& v : records("versions"))
    if (v.value("objectName", "") == posted["objectName"].get<std::string>())
      replay = SJson{{"table", "versions"}, {"fileNodeId", std::to_string(v["fileNode"].get<int64_t>())},
                     {"fileId", std::to_string(v["fileId"].get<int64_t>())}, {"size", v["size"]},
                     {"modDate", "2026-01-01 00:00:00"}, {"chkSum", v["chkSum"]}, {"email", a().email()},
                     {"parent", ""}, {"objectName", v["objectName"]}, {"cipher", v["cipher"]}};
  ASSERT_FALSE(replay.is_null());
  SJson stored = postAsOwner("", "", SJson{{"records", SJson::array({replay})}})["records"];
  ASSERT_EQ(stored.size(), 1u);
  const std::string numbers = stored[0].value("nodeId", "") + "/" + stored[0].value("id", "");
  for (vt::E2eClient* c : {&a(), &b()})
    ASSERT_TRUE(vt::waitFor([&] { return logCount(*c, "Skipping version record " + numbers) == 1; },
                            vt::kDownloadFloorMs)) << c->log();
  // B's next pull (brought about by a record that changes nothing) asks
  // past the replayed one: it does not come again.
  const int before = requestsByB("pull");
  SJson noChange{{"table", "events"}, {"type", std::to_string(kEventAttributes)}, {"email", a().email()},
                 {"detail1", "33562624"}, {"detail2", "33562624"}};
  noChange.update(subjectOf(posted));
  ASSERT_EQ(postAsOwner("", "", SJson{{"records", SJson::array({noChange})}})["records"].size(), 1u);
  ASSERT_TRUE(vt::waitFor([&] { return b().one("select count(*) from events where type = 4") == "1"; },
                          vt::kDownloadFloorMs)) << b().log();
  SJson asked;
  int pulls = 0;
  for (const auto& e : standin().log("box", "pull"))
    if (e["data"].value("email", "") == b().email() && ++pulls > before) asked = e["data"]["versions"];
  ASSERT_TRUE(asked.is_array());
  const size_t node = std::stoul(stored[0].value("nodeId", "1"));
  ASSERT_GE(asked.size(), node);
  EXPECT_GE(asked[node - 1].get<int64_t>(), std::stoll(stored[0].value("id", "0")));
  for (vt::E2eClient* c : {&a(), &b()}) EXPECT_EQ(logCount(*c, "Skipping version record " + numbers), 1u);
  keepSecret({bytes.substr(0, 32), "r.txt"});
}

// A file renamed 1,000 times in one go ends under its last name on both
// clients, and a file posted after the flood arrives on both (the member
// pages through the records to find what it posted).
TEST_F(Hostile, ARenameFloodSettles) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string bytes = vt::patternBytes(400, 41);
  SJson file = postArrived("r0.txt", bytes, {&a(), &b()});
  ASSERT_FALSE(file.is_null());
  SJson renames = SJson::array();
  for (int i = 1; i <= 1000; ++i) {
    SJson e{{"table", "events"}, {"type", std::to_string(kEventRenamed)}, {"email", a().email()},
            {"plainDetails", SJson::array({"r" + std::to_string(i - 1) + ".txt", "r" + std::to_string(i) + ".txt"})}};
    e.update(subjectOf(file));
    renames.push_back(e);
  }
  ASSERT_EQ(postAsOwner("", "", SJson{{"records", renames}})["records"].size(), 1000u);
  const std::string after = vt::patternBytes(410, 42);
  EXPECT_FALSE(postArrived("after-renames.txt", after, {&a(), &b()}).is_null());
  for (vt::E2eClient* c : {&a(), &b()}) {
    EXPECT_TRUE(vt::sameFile(c->boxFile(box(), "r1000.txt"), bytes));
    EXPECT_FALSE(fs::exists(c->boxFile(box(), "r0.txt")));
  }
  keepSecret({bytes.substr(0, 32), after.substr(0, 32), "after-renames.txt", "r1000.txt"});
}

// A notification flood (20 s of them, as fast as the stand-in sends them)
// while the provider lacks the chunk of a version: B pulls the box at most
// once a second, asks for that chunk a few times a minute at most, and other
// files still arrive.
TEST_F(Hostile, ANotificationFloodCostsOnePassASecondAndAMissingChunkAFewRequests) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string lostBytes = vt::patternBytes(500, 45);
  const SJson lost = postAsOwner("lost.bin", lostBytes);
  ASSERT_TRUE(lost.contains("objectName")) << lost.dump();
  const std::string object = lost["objectName"];
  standin().fault(SJson{{"kind", "code"}, {"op", "requestFile"}, {"code", 44}, {"objectName", object},
                        {"count", 1000000}});
  auto askedByB = [&] {
    int n = 0;
    for (const auto& e : standin().log("box", "requestFile"))
      if (e["data"].value("email", "") == b().email() && e["data"].value("objectName", "") == object) ++n;
    return n;
  };
  ASSERT_TRUE(vt::waitFor([&] { return askedByB() >= 1; }, vt::kDownloadFloorMs)) << b().log();
  const int pullsBefore = requestsByB("pull"), askedBefore = askedByB();
  const auto start = std::chrono::steady_clock::now();
  const SJson notice{{"boxId", boxServerId()}};
  int sent = 0;
  while (sent < 5000 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    standin().control("POST", "notify", notice);
    ++sent;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int pulls = requestsByB("pull") - pullsBefore, asked = askedByB() - askedBefore;
  std::cout << sent << " notifications in " << seconds << " s: B pulled " << pulls << " times and asked for the "
            << "missing chunk " << asked << " times\n";
  EXPECT_GT(sent, 100);
  EXPECT_LE(pulls, static_cast<int>(seconds) + 2) << "at most one pass a second";
  EXPECT_LE(asked, 3) << "the missing chunk, a few times a minute at most";
  ASSERT_NO_FATAL_FAILURE(bothPassedAgain());
  standin().control("POST", "faults/clear");
  keepSecret({lostBytes.substr(0, 32), "lost.bin"});
}

// A box of 100,000 records (events that change nothing, about one file) is
// pulled whole, and a file posted after them arrives. Only B takes part: A's
// client stops first (its pull of the same records would only double the
// work of the machine) and starts again at the end.
TEST_F(Hostile, AHundredThousandRecordBoxSettles) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string bytes = vt::patternBytes(400, 44);
  SJson file = postArrived("f.txt", bytes, {&b()});
  ASSERT_FALSE(file.is_null());
  ASSERT_EQ(a().stop(), 0);
  SJson same{{"table", "events"}, {"type", std::to_string(kEventAttributes)}, {"email", a().email()},
             {"detail1", "33562624"}, {"detail2", "33562624"}};
  same.update(subjectOf(file));
  ASSERT_EQ(postAsOwner("", "", SJson{{"repeat", SJson{{"record", same}, {"count", 100000}}}}).value("stored", 0),
            100000);
  const std::string last = vt::patternBytes(420, 43);
  ASSERT_TRUE(postAsOwner("after-flood.txt", last).contains("objectName"));
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("after-flood.txt"), last); }, vt::kDownloadFloorMs, 600000))
      << b().one("select count(*) from events");
  EXPECT_EQ(b().one("select count(*) from events where type = 4"), "100000");
  EXPECT_TRUE(vt::sameFile(bFile("f.txt"), bytes));
  ASSERT_TRUE(a().start()) << a().output();
  keepSecret({bytes.substr(0, 32), last.substr(0, 32), "after-flood.txt"});
}

// A member renames a file into a folder whose record never comes: B's pull
// stops at most once (not at all), no alert says a program blocks the file,
// B is told once, a later file arrives, and the file moves when the folder comes.
TEST_F(Hostile, ARenameIntoAFolderThatNeverCameStallsNoBox) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string bytes = vt::patternBytes(450, 61);
  SJson file = postArrived("rn.txt", bytes, {&a(), &b()});
  ASSERT_FALSE(file.is_null());
  SJson rename{{"table", "events"}, {"type", std::to_string(kEventRenamed)}, {"email", a().email()},
               {"plainDetails", SJson::array({"rn.txt", "ghostdir/rn.txt"})}};
  rename.update(subjectOf(file));
  ASSERT_EQ(postAsOwner("", "", SJson{{"records", SJson::array({rename})}})["records"].size(), 1u);
  const std::string later = vt::patternBytes(460, 62);
  EXPECT_FALSE(postArrived("later.txt", later, {&a(), &b()}).is_null());
  const std::string told = "\"Box/ghostdir/rn.txt\" from the box cannot be put into its folder";
  ASSERT_TRUE(vt::waitFor([&] { return noticesOfB(told).size() == 1; }, vt::kDownloadFloorMs)) << b().log();
  ASSERT_NO_FATAL_FAILURE(bothPassedAgain());
  EXPECT_EQ(noticesOfB(told).size(), 1u);
  EXPECT_LE(logCount(b(), "Aborting pull"), 1u) << b().log();
  for (const SJson& e : b().events(8)) EXPECT_EQ(e.value("text", "").find("blocks the destination"), std::string::npos);
  EXPECT_TRUE(vt::sameFile(bFile("rn.txt"), bytes));
  ASSERT_TRUE(postAsOwner("ghostdir", "", SJson{{"folder", true}}).contains("fileId"));
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("ghostdir/rn.txt"), bytes); }, vt::kDownloadFloorMs))
      << b().log();
  EXPECT_FALSE(fs::exists(bFile("rn.txt")));
  keepSecret({bytes.substr(0, 32), later.substr(0, 32), "rn.txt", "later.txt"});
}

// A forged event sets B's own role to Read (nothing signs it), then the
// owner posts a new version of a file B has edited and not yet shared: the
// new version is placed, B's edit is in the trash, and B is told once.
TEST_F(Hostile, AForgedReadRoleLosesNoEditOfTheVictim) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string v1 = vt::patternBytes(500, 63), v2 = vt::patternBytes(510, 64);
  SJson first = postArrived("doc.txt", v1, {&a(), &b()});
  ASSERT_FALSE(first.is_null());
  SJson role{{"table", "events"}, {"type", "16"}, {"email", a().email()}, {"subject", b().email()},
             {"detail1", "4"}, {"detail2", "3"}};
  ASSERT_EQ(postAsOwner("", "", SJson{{"records", SJson::array({role})}})["records"].size(), 1u);
  ASSERT_TRUE(vt::waitFor([&] { return b().one("select roleId from users where email = '" + b().email() + "'") == "3"; },
                          vt::kDownloadFloorMs)) << b().log();
  const std::string edit = "my unshared edit " + vt::patternBytes(100, 65);
  vt::writeFile(bFile("doc.txt"), edit);
  SJson next = postAsOwner("doc.txt", v2, SJson{{"fileNodeId", first["fileNodeId"]}, {"fileId", first["fileId"]},
                                                {"parent", first["objectName"]}});
  ASSERT_TRUE(next.contains("objectName"));
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("doc.txt"), v2); }, vt::kDownloadFloorMs)) << b().log();
  const std::string trash = b().home() + "/.local/share/Trash/files/doc.txt";
  EXPECT_TRUE(vt::sameFile(trash, edit));
  std::vector<std::string> told;
  EXPECT_TRUE(vt::waitFor([&] { return (told = noticesOfB("They are in your trash")).size() >= 1; }, 0));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("\"Box/doc.txt\""), std::string::npos) << told[0];
  keepSecret({v1.substr(0, 32), v2.substr(0, 32), edit, "doc.txt"});
}

// A forged member record revokes B: B's box stops, and B is told once which box.
TEST_F(Hostile, AForgedRevokeIsToldOnce) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string before = vt::patternBytes(300, 66);
  ASSERT_FALSE(postArrived("before.txt", before, {&a(), &b()}).is_null());
  SJson revoke{{"table", "users"}, {"email", b().email()}, {"roleId", "0"}, {"plainName", "B"}};
  ASSERT_EQ(postAsOwner("", "", SJson{{"records", SJson::array({revoke})}})["records"].size(), 1u);
  const std::string told = "Your membership of the box \"Box\" has been revoked";
  ASSERT_TRUE(vt::waitFor([&] { return noticesOfB(told).size() >= 1; }, vt::kDownloadFloorMs)) << b().log();
  // B pulls on (a later record reaches its rows) and is not told again.
  ASSERT_TRUE(postAsOwner("after.txt", vt::patternBytes(310, 67)).contains("objectName"));
  ASSERT_TRUE(vt::waitFor([&] { return b().one("select count(*) from files where name = 'after.txt'") == "1"; },
                          vt::kDownloadFloorMs)) << b().log();
  EXPECT_EQ(noticesOfB(told).size(), 1u);
  keepSecret({before.substr(0, 32), "before.txt"});
}

}  // namespace
