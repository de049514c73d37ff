// kill -9 in the middle of a transfer: A killed while a chunk of its 50 MiB post is held, B killed while a
// chunk of its download is held or while its temporary file is being written; after each restart the file is
// whole everywhere, posted once, and nothing half-done is left. Also the download's resume at program level:
// B restarted mid-download asks only for the chunks it lacks.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "support/e2eclient.h"
#include "support/netservers.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

using SJson = vt::E2eClient::Json;

// The clients' own timers set the floors of the waits: a pulled version is
// queued for download once it is 8 s old, at a pull pass that comes every 10 s;
// an own change waits 10-12 s for its folder claim, a new file a second quiet
// period after the provider confirmed it.
constexpr int64_t kNewFilePostFloorMs = 40000;
// A post cut off by the kill goes on after the restart once a pull has told
// the folder pass whether the provider took it (a pass every 10 s), and the
// upload thread's next cycle (every 10 s) sends the chunks it still lacks.
constexpr int64_t kResumedPostFloorMs = 20000;

// 50 MiB: ten full chunks of 5242879 plain bytes and a last one of ten.
constexpr size_t kBig = 52428800;
constexpr int kBigChunks = 11;
constexpr size_t kChunk = 5242879;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Whether a file holds some bytes, read again only when the file at that
// name changed (another inode, size or change time): the waits below look at
// 50 MiB files many times a second.
class Landed {
 public:
  Landed(std::string path, const std::string& bytes) : path_(std::move(path)), bytes_(bytes) {}
  bool operator()() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != bytes_.size()) return false;
    const auto key = std::make_tuple(st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_size);
    if (checked_ && key == last_) return same_;
    checked_ = true;
    last_ = key;
    same_ = vt::readFile(path_) == bytes_;
    return same_;
  }

 private:
  std::string path_;
  const std::string& bytes_;
  bool checked_ = false;
  std::tuple<ino_t, time_t, long, off_t> last_{};
  bool same_ = false;
};

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The seed of the table's chunk numbers: printed, and settable to repeat a run.
unsigned killSeed() {
  const char* given = std::getenv("VANTORO_KILL_SEED");
  const unsigned seed = given && *given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                        : static_cast<unsigned>(std::random_device{}());
  std::printf("kill table seed: %u (VANTORO_KILL_SEED=%u repeats it)\n", seed, seed);
  std::fflush(stdout);
  return seed;
}

// Rounds per road: two unless VANTORO_KILL_ROUNDS asks for more; never more
// than 50, and no new round after two minutes once two are done.
struct RoundBudget {
  int wanted = 2;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  RoundBudget() {
    const char* given = std::getenv("VANTORO_KILL_ROUNDS");
    if (given && *given) wanted = std::clamp(std::atoi(given), 2, 50);
  }
  bool another(int done) const {
    if (done < 2) return true;
    if (done >= wanted || done >= 50) return false;
    return std::chrono::steady_clock::now() - start < std::chrono::minutes(2);
  }
};

class KillTable : public vt::E2ePair {
 protected:
  // The next version of `name` after `previous` (a postAsOwner reply), or its first.
  SJson postNext(const std::string& name, const std::string& bytes, const SJson& previous) {
    if (previous.is_null()) return postAsOwner(name, bytes);
    return postAsOwner(name, bytes,
                        SJson{{"fileNodeId", previous["fileNodeId"]}, {"fileId", previous["fileId"]},
                             {"parent", previous["objectName"]}});
  }

  // Index of the next entry of the stand-in's request log.
  int64_t logMark() { return standin().control("GET", "log?since=0&endpoint=none").value("next", int64_t{0}); }

  std::vector<SJson> logSince(int64_t since, const std::string& op) {
    SJson reply = standin().control("GET", "log?since=" + std::to_string(since) + "&endpoint=box&op=" + op);
    std::vector<SJson> out;
    for (const auto& e : reply.value("entries", SJson::array())) out.push_back(e);
    return out;
  }

  // Holds chunk `chunk` of the next two downloads in the box: A's client
  // fetches what was posted in A's name by the member program too, and either
  // client may ask first, so both are held and B's own request is among them.
  void holdDownloadChunk(int chunk) {
    SJson reply = standin().control("POST", "faults",
                                   SJson{{"kind", "hold"}, {"op", "requestFile"}, {"chunk", chunk},
                                        {"boxId", boxServerId()}, {"ms", 600000}, {"count", 2}});
    holdId_ = reply.contains("faults") && !reply["faults"].empty() ? reply["faults"][0].value("id", int64_t{0}) : 0;
  }
  // Ends the held downloads (their connections are cut) and clears the faults.
  void releaseHolds() {
    if (holdId_ != 0) standin().control("POST", "faults/" + std::to_string(holdId_) + "/release");
    holdId_ = 0;
    standin().control("POST", "faults/clear");
  }
  int64_t holdId_ = 0;

  // A request of `op` for chunk `chunk` held by the stand-in, among the entries
  // since `since`; of one member only when `email` is given.
  bool held(int64_t since, const std::string& op, int chunk, const std::string& email = "") {
    for (const auto& e : logSince(since, op)) {
      if (!e.value("held", false)) continue;
      const SJson& data = e.contains("data") && e["data"].is_object() ? e["data"] : SJson::object();
      if (!email.empty() && data.value("email", "") != email) continue;
      if (op == "requestFile" && data.value("chunkNum", 0) == chunk) return true;
      std::string chunkName = data.value("chunkName", "");
      if (op != "requestFile" && chunkName.rfind(std::to_string(chunk) + "_", 0) == 0) return true;
    }
    return false;
  }

  // The stand-in's version records of one file (node and id of the file record).
  std::vector<SJson> versionsOf(int64_t fileNode, int64_t fileId) {
    SJson reply = standin().control("GET", "records?boxId=" + std::to_string(boxServerId()) + "&kind=versions");
    std::vector<SJson> out;
    for (const auto& v : reply.value("records", SJson::array()))
      if (v.value("fileNode", int64_t{-1}) == fileNode && v.value("fileId", int64_t{-1}) == fileId) out.push_back(v);
    return out;
  }

  static bool chunksComplete(const SJson& version, int chunks) {
    std::vector<int64_t> want;
    for (int i = 1; i <= chunks; ++i) want.push_back(i);
    std::vector<int64_t> have;
    for (const auto& n : version.value("chunks", SJson::array())) have.push_back(n.get<int64_t>());
    std::sort(have.begin(), have.end());
    return have == want;
  }

  // What the stand-in's own decryption of a stored version gives.
  SJson plainOf(const std::string& objectName) {
    return standin().control("POST", "plain", SJson{{"objectName", objectName}, {"boxKey", ownerCreds().boxKey}});
  }

  std::string bFile(const std::string& rel) { return b().boxFile(box(), rel); }

  // A file at its final name is whole: absent, or one of the contents it may hold.
  static void expectWhole(const std::string& path, const std::vector<const std::string*>& allowed) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return;
    const std::string now = vt::readFile(path);
    bool known = false;
    for (const std::string* bytes : allowed) known = known || now == *bytes;
    EXPECT_TRUE(known) << path << " holds " << now.size() << " bytes that no version has";
  }

  // What a restart must leave on a client: an intact database, no temporary file.
  static void expectClean(vt::E2eClient& c) {
    EXPECT_EQ(c.one("pragma integrity_check"), "ok");
    EXPECT_TRUE(vt::placementLeftovers(c.boxRoot()).empty()) << vt::placementLeftovers(c.boxRoot()).front();
  }

  // B holds one version row per posted object of the file, and places the newest.
  void expectBRows(const std::string& name, size_t versions) {
    const std::string join = "from versions v join files f on f.id = v.fileId where f.name = '" + name + "'";
    EXPECT_EQ(b().one("select count(*) " + join), std::to_string(versions));
    EXPECT_EQ(b().one("select count(distinct v.objectName) " + join), std::to_string(versions));
    // The file row names the version in place, held whole in the object store.
    EXPECT_EQ(b().one("select count(*) " + join + " and v.objectName = f.objectName and v.state & 8"), "1");
  }

};

// ---- road one: A's own 50 MiB file ------------------------------------------------------------

// A writes a 50 MiB file (then new content into it, one change a round) and is
// killed while the stand-in holds the request of its chunk k: the first chunk
// travels with the version's own request, the others one by one, each held
// before it is carried out or after (the provider then has the chunk but A
// never heard so; for the version's own request A must then learn from a pull
// that the provider took it). After A's restart each change is one complete
// version at the provider, and B places the last one whole.
TEST_F(KillTable, AKilledWhileChunkKOfItsPostIsHeldPostsEachChangeOnce) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const unsigned seed = killSeed();
  std::mt19937 pick(seed);
  const std::string name = "post50.bin";
  const std::string aFile = a().boxFile(box(), name);
  const std::string bPath = bFile(name);
  std::vector<std::string> contents;
  int64_t fileNode = 0, fileId = 0;
  RoundBudget budget;
  for (int round = 1; budget.another(round - 1); ++round) {
    const int k = static_cast<int>(pick() % kBigChunks) + 1;
    const std::string when = pick() % 2 ? "after" : "before";
    const std::string op = k == 1 ? "updateFile" : "fileChunk";
    SCOPED_TRACE("road A, round " + std::to_string(round) + ", chunk " + std::to_string(k) + " held " + when +
                 ", seed " + std::to_string(seed));
    std::printf("road A, round %d: A killed while chunk %d of its post is held %s\n", round, k, when.c_str());
    contents.push_back(vt::patternBytes(kBig, 100 + round));
    const std::string& bytes = contents.back();
    const int64_t mark = logMark();
    standin().fault(SJson{{"kind", "hold"}, {"op", op}, {"chunk", k}, {"when", when}, {"boxId", boxServerId()},
                         {"ms", 600000}});
    vt::writeFile(aFile, bytes);
    ASSERT_TRUE(vt::waitFor([&] { return held(mark, op, k); }, round == 1 ? kNewFilePostFloorMs : 15000))
        << a().log();
    a().kill9();
    standin().control("POST", "faults/clear");
    std::vector<const std::string*> allowed;
    for (const auto& c : contents) allowed.push_back(&c);
    expectWhole(bPath, allowed);
    ASSERT_TRUE(a().start()) << a().output();
    if (fileId == 0) {
      // The file record went to the provider before its content: A knows its numbers.
      std::string row = a().one("select nodeId || ' ' || serverId from files where name = '" + name + "'");
      ASSERT_EQ(std::sscanf(row.c_str(), "%ld %ld", &fileNode, &fileId), 2) << row;
      ASSERT_GT(fileId, 0);
    }
    const std::string sha = upper(vt::sha1Of(bytes));
    auto posted = [&] {
      for (const auto& v : versionsOf(fileNode, fileId))
        if (upper(v.value("chkSum", "")) == sha && chunksComplete(v, kBigChunks)) return true;
      return false;
    };
    EXPECT_TRUE(vt::waitFor(posted, kResumedPostFloorMs)) << a().log();
    // One version per change, each with all its chunks, the newest as A wrote it.
    std::vector<SJson> versions = versionsOf(fileNode, fileId);
    EXPECT_EQ(versions.size(), contents.size());
    for (const auto& v : versions) EXPECT_TRUE(chunksComplete(v, kBigChunks)) << v.dump();
    if (!versions.empty()) {
      SJson plain = plainOf(versions.back().value("objectName", ""));
      EXPECT_EQ(upper(plain.value("sha1", "")), sha);
      EXPECT_EQ(plain.value("size", int64_t{0}), static_cast<int64_t>(kBig));
    }
    // A's own rows agree once its pull has confirmed the post: one per change.
    const std::string aRows = "select count(*) || ' ' || count(distinct v.objectName) from versions v join files f on "
                              "f.id = v.fileId where f.name = '" + name + "'";
    const std::string want = std::to_string(contents.size()) + " " + std::to_string(contents.size());
    EXPECT_TRUE(vt::waitFor([&] { return a().one(aRows) == want; }, 10000)) << a().one(aRows);
    EXPECT_TRUE(Landed(aFile, bytes)());
    expectClean(a());
    expectWhole(bPath, allowed);
    keepSecret({bytes.substr(0, 32), bytes.substr(kBig - 32)});
  }
  // B places the last change whole.
  Landed bHasIt(bPath, contents.back());
  EXPECT_TRUE(vt::waitFor(bHasIt, vt::kDownloadFloorMs)) << b().log();
  expectClean(b());
  expectBRows(name, contents.size());
  keepSecret({name});
}

// ---- road two: another member's 50 MiB file reaching B ----------------------------------------

// B is killed while the stand-in holds chunk k of its download half-sent; after
// B's restart the file is whole at its name, never truncated meanwhile.
TEST_F(KillTable, BKilledWhileChunkKOfItsDownloadIsHeldPlacesTheWholeFile) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const unsigned seed = killSeed();
  std::mt19937 pick(seed);
  const std::string name = "get50.bin";
  const std::string path = bFile(name);
  std::vector<std::string> contents;
  SJson last;
  RoundBudget budget;
  for (int round = 1; budget.another(round - 1); ++round) {
    const int k = static_cast<int>(pick() % kBigChunks) + 1;
    SCOPED_TRACE("road B held, round " + std::to_string(round) + ", chunk " + std::to_string(k) + ", seed " +
                 std::to_string(seed));
    std::printf("road B, round %d: B killed while chunk %d of its download is held\n", round, k);
    contents.push_back(vt::patternBytes(kBig, 200 + round));
    const std::string& bytes = contents.back();
    const int64_t mark = logMark();
    holdDownloadChunk(k);
    last = postNext(name, bytes, last);
    ASSERT_TRUE(last.contains("objectName"));
    ASSERT_TRUE(vt::waitFor([&] { return held(mark, "requestFile", k, b().email()); }, vt::kDownloadFloorMs)) << b().log();
    b().kill9();
    std::vector<const std::string*> allowed;
    for (const auto& c : contents) allowed.push_back(&c);
    expectWhole(path, allowed);
    EXPECT_FALSE(Landed(path, bytes)());
    releaseHolds();
    ASSERT_TRUE(b().start()) << b().output();
    Landed placed(path, bytes);
    EXPECT_TRUE(vt::waitFor(placed, vt::kDownloadFloorMs)) << b().log();
    expectClean(b());
    expectBRows(name, contents.size());
    EXPECT_EQ(versionsOf(last["fileNodeId"].get<int64_t>(), last["fileId"].get<int64_t>()).size(), contents.size());
    keepSecret({bytes.substr(0, 32), bytes.substr(kBig - 32)});
  }
  keepSecret({name});
}

// B is killed as soon as its temporary file (".tvnz~") shows in the box folder,
// watched by polling; a round whose placement was done before the watch saw it
// does not count, and more are run (within the road's bounds) until two did.
TEST_F(KillTable, BKilledWhileItsTemporaryFileIsWrittenPlacesTheFileAfterRestart) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string name = "tmp50.bin";
  const std::string path = bFile(name);
  const std::string folder = b().boxRoot() + box();
  std::vector<std::string> contents;
  SJson last;
  RoundBudget budget;
  int hits = 0;
  int round = 1;
  for (; budget.another(hits) && round <= 50; ++round) {
    SCOPED_TRACE("road B temporary, round " + std::to_string(round));
    contents.push_back(vt::patternBytes(kBig, 300 + round));
    const std::string& bytes = contents.back();
    const ino_t before = inodeOf(path);
    last = postNext(name, bytes, last);
    ASSERT_TRUE(last.contains("objectName"));
    bool seen = false;
    // A tight poll: the temporary file lives while 50 MiB are copied and synced.
    ASSERT_TRUE(vt::waitUntil(
        [&] {
          seen = !vt::placementLeftovers(folder).empty();
          return seen || inodeOf(path) != before;
        },
        vt::kDownloadFloorMs + 60000, 2))
        << b().log();
    if (seen) {
      b().kill9();
      ++hits;
      std::vector<const std::string*> allowed;
      for (const auto& c : contents) allowed.push_back(&c);
      expectWhole(path, allowed);
      ASSERT_TRUE(b().start()) << b().output();
    }
    Landed placed(path, bytes);
    EXPECT_TRUE(vt::waitFor(placed, vt::kDownloadFloorMs)) << b().log();
    expectClean(b());
    expectBRows(name, contents.size());
    keepSecret({bytes.substr(0, 32), bytes.substr(kBig - 32)});
  }
  std::printf("temporary-file road: %d kills in %d rounds\n", hits, round - 1);
  EXPECT_GE(hits, 2);
  keepSecret({name});
}

// ---- resume at program level ------------------------------------------------------------------

// B killed with a chunk half-received asks, after its restart, only for the
// chunks it lacks: the half one again and those after it. A one-chunk file
// killed mid-chunk arrives whole too.
TEST_F(KillTable, BRestartedMidDownloadAsksOnlyForTheChunksItLacks) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  struct Case {
    std::string name;
    size_t size;
    int held;
    std::map<int64_t, int> asked;  // chunk number -> requests after the restart
  } cases[] = {
      {"one chunk.bin", 3000000, 1, {{1, 1}}},
      {"four chunks.bin", 3 * kChunk + 1000, 3, {{3, 1}, {4, 1}}},
  };
  unsigned seed = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = vt::patternBytes(c.size, seed++);
    holdDownloadChunk(c.held);
    const int64_t mark = logMark();
    ASSERT_TRUE(postAsOwner(c.name, bytes).contains("objectName"));
    // A's client fetches the version too: only B's requests count here.
    ASSERT_TRUE(vt::waitFor([&] { return held(mark, "requestFile", c.held, b().email()); }, vt::kDownloadFloorMs))
        << b().log();
    b().kill9();
    EXPECT_FALSE(fs::exists(bFile(c.name)));
    const int64_t restarted = logMark();
    releaseHolds();
    ASSERT_TRUE(b().start()) << b().output();
    Landed placed(bFile(c.name), bytes);
    EXPECT_TRUE(vt::waitFor(placed, vt::kDownloadFloorMs)) << b().log();
    std::map<int64_t, int> asked;
    for (const auto& e : logSince(restarted, "requestFile"))
      if (e.contains("data") && e["data"].is_object() && e["data"].value("email", "") == b().email())
        ++asked[e["data"].value("chunkNum", int64_t{0})];
    EXPECT_EQ(asked, c.asked);
    expectClean(b());
    keepSecret({bytes.substr(0, 32), c.name});
  }
}

}  // namespace
