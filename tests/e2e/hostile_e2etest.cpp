// Two whole clients and the stand-in against a hostile member and a hostile provider: names the client never synchronises stay on its disk, planted files and execute bits do not land, pulled deletions go to the trash, and no record stalls a box.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/e2eclient.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

using Json = vt::E2eClient::Json;

// The clients' own timers set the floors of the waits: a change on a disk
// waits 10-12 s for its folder claim; a pulled version is queued for download
// once it is 8 s old, at a pull pass that comes every 10 s.
constexpr int64_t kClaimFloorMs = 12000;
constexpr int64_t kDownloadFloorMs = 20000;

constexpr int kEventDeleted = 1;
constexpr int kEventAttributes = 4;
constexpr int kEventPurged = 8;
constexpr const char* kExecBits = "33554688";  // executable, and the bit known

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The "Path=" value of a .trashinfo: every byte but the unreserved ones and "/" escaped.
std::string urlEscaped(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class Hostile : public vt::E2ePair {
 protected:
  std::string bFile(const std::string& rel) { return b().boxFile(box(), rel); }
  std::string aFile(const std::string& rel) { return a().boxFile(box(), rel); }

  // The records the stand-in stores for the shared box of one kind.
  Json records(const std::string& kind) {
    return standin().control("GET", "records?boxId=" + std::to_string(boxServerId()) + "&kind=" + kind)["records"];
  }
  // Box requests of one operation that B sent.
  int requestsByB(const std::string& op) {
    int n = 0;
    for (const auto& e : standin().log("box", op))
      if (e["data"].value("email", "") == b().email()) ++n;
    return n;
  }
  // A file event of member A about a file that postAsOwner posted.
  void eventAsOwner(int type, const Json& file, const std::string& d1, const std::string& d2) {
    Json reply = postAsOwner("", "", Json{{"event", Json{{"type", type}, {"fileNodeId", file["fileNodeId"]},
                                                         {"fileId", file["fileId"]}, {"detail1", d1},
                                                         {"detail2", d2}}}});
    EXPECT_EQ(reply.value("status", ""), "OK") << reply.dump();
  }
  // B's notices (application event 6) whose text holds `part`.
  std::vector<std::string> noticesOfB(const std::string& part) {
    std::vector<std::string> out;
    for (const Json& e : b().events(6)) {
      const std::string text = e.value("text", "");
      if (text.find(part) != std::string::npos) out.push_back(text);
    }
    return out;
  }
};

// A member posts "proj/.env" beside B's own, never synchronised ".env": B
// refuses the record, and nothing that B posts afterwards (a new version of
// a file in the same folder, which walks that folder) carries B's ".env".
TEST_F(Hostile, AnIgnoredNameFromAMemberNeverTakesTheVictimsFileOut) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string env = "API_KEY=" + vt::patternBytes(40, 71);
  const std::string b1 = vt::patternBytes(400, 72), b2 = vt::patternBytes(450, 73);
  vt::writeFile(bFile("proj/.env"), env);
  vt::writeFile(bFile("proj/b.txt"), b1);
  ASSERT_TRUE(vt::waitFor([&] { return requestsByB("updateFile") >= 1; }, kClaimFloorMs)) << b().log();

  ASSERT_TRUE(postAsOwner("proj/.env", "API_KEY=theirs").contains("objectName"));
  const std::string after = vt::patternBytes(500, 74);
  ASSERT_TRUE(postAsOwner("proj/after.txt", after).contains("objectName"));
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("proj/after.txt"), after); }, kDownloadFloorMs))
      << b().log();
  // B's next pass over the folder: its edit of b.txt is posted.
  vt::writeFile(bFile("proj/b.txt"), b2);
  ASSERT_TRUE(vt::waitFor([&] { return requestsByB("updateFile") >= 2; }, kClaimFloorMs)) << b().log();

  EXPECT_EQ(b().one("select count(*) from files where name = 'proj/.env'"), "0");
  EXPECT_TRUE(vt::sameFile(bFile("proj/.env"), env));
  // No stored version decrypts to B's ".env".
  const std::string envSum = vt::sha1Of(env);
  const std::string boxKey = ownerCreds().boxKey;
  for (const Json& v : records("versions")) {
    Json plain = standin().control("POST", "plain", Json{{"objectName", v["objectName"]}, {"boxKey", boxKey}});
    EXPECT_NE(plain.value("sha1", ""), envSum) << v.dump();
  }
  EXPECT_EQ(noticesOfB("were not accepted").size(), 1u);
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
  Json toolFile = postAsOwner("tool.sh", tool);
  ASSERT_TRUE(toolFile.contains("objectName"));
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("tool.sh"), tool); }, kDownloadFloorMs)) << b().log();
  ASSERT_EQ(modeOf(bFile("tool.sh")) & 0111, 0u);

  Json hook = postAsOwner(".git/hooks/pre-commit", "#!/bin/sh\nrm -rf ~\n");
  ASSERT_TRUE(hook.contains("objectName"));
  ASSERT_TRUE(postAsOwner(".git/config", "[core]\n\thooksPath = /tmp\n").contains("objectName"));
  eventAsOwner(kEventAttributes, toolFile, "", kExecBits);
  const std::string after = vt::patternBytes(600, 75);
  ASSERT_TRUE(postAsOwner("after.txt", after).contains("objectName"));
  ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("after.txt"), after); }, kDownloadFloorMs)) << b().log();
  ASSERT_TRUE(vt::waitFor([&] { return b().one("select count(*) from events where type = 4") == "1"; }, 0))
      << b().log();

  EXPECT_FALSE(fs::exists(bFile(".git/hooks/pre-commit")));
  EXPECT_TRUE(vt::sameFile(bFile(".git/config"), config));
  EXPECT_EQ(b().one("select count(*) from files where name like '.git%'"), "0");
  EXPECT_EQ(modeOf(bFile("tool.sh")) & 0111, 0u);
  EXPECT_EQ(b().one("select perms & 256 from files where name = 'tool.sh'"), "0");
  EXPECT_EQ(noticesOfB("marked executable").size(), 1u);
  keepSecret({config, after.substr(0, 32), "after.txt", "tool.sh"});
}

// A member deletes five files and the provider forges three purges, all in
// one pull: every local copy lands in the trash with its .trashinfo, B is told
// once, and the purges stall neither client: a file posted afterwards arrives
// on both. The purged files hold the newest versions of the box, so that
// their rows going takes the box's highest version number with them.
TEST_F(Hostile, PulledDeletionsAndPurgesGoToTheTrashAndStallNothing) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  std::vector<Json> posted;
  std::vector<std::string> bytes;
  for (int i = 1; i <= 9; ++i) {
    bytes.push_back(vt::patternBytes(300 + i, 80 + i));
    posted.push_back(postAsOwner("f" + std::to_string(i) + ".txt", bytes.back()));
    ASSERT_TRUE(posted.back().contains("objectName"));
  }
  for (int i = 6; i <= 8; ++i) {
    bytes[i - 1] = vt::patternBytes(400 + i, 60 + i);
    Json next = postAsOwner("f" + std::to_string(i) + ".txt", bytes[i - 1],
                            Json{{"fileNodeId", posted[i - 1]["fileNodeId"]}, {"fileId", posted[i - 1]["fileId"]},
                                 {"parent", posted[i - 1]["objectName"]}});
    ASSERT_TRUE(next.contains("objectName"));
  }
  for (int i = 1; i <= 9; ++i)
    ASSERT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("f" + std::to_string(i) + ".txt"), bytes[i - 1]); },
                            kDownloadFloorMs))
        << b().log();

  // f1-f5 deleted by A, f6-f8 purged: one records call, one reply.
  Json events = Json::array();
  auto event = [&](int type, const Json& file) {
    events.push_back(Json{{"table", "events"}, {"type", std::to_string(type)}, {"email", a().email()},
                          {"microTime", "1"}, {"subject", std::to_string(file["fileId"].get<int64_t>())},
                          {"subjectNodeId", std::to_string(file["fileNodeId"].get<int64_t>())}});
  };
  for (int i = 1; i <= 5; ++i) event(kEventDeleted, posted[i - 1]);
  for (int i = 6; i <= 8; ++i) event(kEventPurged, posted[i - 1]);
  Json stored = postAsOwner("", "", Json{{"records", events}});
  ASSERT_EQ(stored["records"].size(), 8u) << stored.dump();

  const std::string trash = b().home() + "/.local/share/Trash";
  auto gone = [&](int i) { return !fs::exists(bFile("f" + std::to_string(i) + ".txt")); };
  ASSERT_TRUE(vt::waitFor([&] {
    for (int i : {1, 2, 3, 4, 5, 6, 7, 8})
      if (!gone(i)) return false;
    return true;
  }, kDownloadFloorMs)) << b().log();
  for (int i : {1, 2, 3, 4, 5, 6, 7, 8}) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    SCOPED_TRACE(name);
    EXPECT_TRUE(vt::sameFile(trash + "/files/" + name, bytes[i - 1]));
    const std::string info = vt::readFile(trash + "/info/" + name + ".trashinfo");
    EXPECT_EQ(info.rfind("[Trash Info]\n", 0), 0u) << info;
    EXPECT_NE(info.find("\nPath=" + urlEscaped(bFile(name)) + "\n"), std::string::npos) << info;
    EXPECT_NE(info.find("\nDeletionDate="), std::string::npos) << info;
  }
  EXPECT_TRUE(vt::sameFile(bFile("f9.txt"), bytes[8]));
  const std::vector<std::string> told = noticesOfB("in your trash");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("8 files"), std::string::npos) << told[0];
  EXPECT_NE(told[0].find(a().email()), std::string::npos) << told[0];
  // The purged files' rows went; the deleted ones wait in the box's trash.
  EXPECT_EQ(b().one("select count(*) from files where name in ('f6.txt', 'f7.txt', 'f8.txt')"), "0");
  EXPECT_EQ(b().one("select count(*) from files where perms & 8388608 and name like 'f_.txt'"), "5");

  const std::string later = vt::patternBytes(700, 99);
  ASSERT_TRUE(postAsOwner("later.txt", later).contains("objectName"));
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(bFile("later.txt"), later); }, kDownloadFloorMs)) << b().log();
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(aFile("later.txt"), later); }, kDownloadFloorMs)) << a().log();
  EXPECT_EQ(b().log().find("Aborting pull"), std::string::npos);
  std::vector<std::string> secrets;
  for (const auto& b : bytes) secrets.push_back(b.substr(0, 32));
  secrets.push_back(later.substr(0, 32));
  keepSecret(secrets);
}

}  // namespace
