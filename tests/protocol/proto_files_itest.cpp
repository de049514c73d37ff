// New files, versions in encrypted chunks and chunk downloads against the provider stand-in over TLS.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/threadblock.h"
#include "protocol/filerequests.h"
#include "protocol/proto_fixture.h"

namespace {

using vt::patternBytes;
using SJson = vt::Standin::Json;

class FileRequests : public vt::ProtoHome {
 protected:
  void SetUp() override {
    vt::ProtoHome::SetUp();
    if (HasFatalFailure()) return;
    creds_ = makeBox("Docs");
    ASSERT_GT(creds_.serverId, 0);
    standin_.clearLog();
  }

  // A file announced at the stand-in; returns its record (nodeId, id).
  SJson newFileRecord(const std::string& name) {
    int64_t err = -1;
    std::string obj = postNewFile(creds_, name, 0644, err);
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(isValidObjectName(obj)) << obj;
    for (const auto& r : pulled(creds_, "files"))
      if (r.value("objectName", "") == obj) return r;
    ADD_FAILURE() << "no file record for " << obj;
    return SJson();
  }

  std::string postVersion(const SJson& file, const std::string& dir, const std::string& plain, int64_t& err) {
    return postUpdateFile(creds_, std::stoll(file["nodeId"].get<std::string>()),
                          std::stoll(file["id"].get<std::string>()), "", static_cast<int64_t>(plain.size()),
                          "2026-01-02 03:04:05", "0123456789abcdef0123456789abcdef01234567", dir, recipe(), err);
  }

  std::string recipe() const { return "cbc-aes-256|" + iv_; }
  std::string uploadDir(const std::string& name) const { return dataPath("uploads/" + name + "/"); }

  BoxCredentials creds_;
  std::string iv_ = GenerateRandomHEX(128);
};

TEST_F(FileRequests, NewFileSendsItsNameEncryptedUnderTheBoxKey) {
  int64_t err = -1;
  std::string obj = postNewFile(creds_, "Reports/2026 Q1.txt", 0100644, err);
  ASSERT_EQ(err, 0) << lastBoxErrorText();
  EXPECT_TRUE(isValidObjectName(obj)) << obj;

  auto posts = standin_.log("box", "newFile");
  ASSERT_EQ(posts.size(), 1u);
  const SJson& data = posts[0]["data"];
  std::vector<std::string> keys;
  for (auto it = data.begin(); it != data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"clientOs", "clientVersion", "op", "email", "accessCode", "boxId",
                                            "dataType", "name", "perms", "cipher"}));
  EXPECT_EQ(data["clientVersion"], "1.5.3-4343");
  EXPECT_EQ(data["perms"], 0100644);
  const std::string cipher = data["cipher"];
  ASSERT_TRUE(isValidCipherRecipe(cipher)) << cipher;
  EXPECT_EQ(independentDecrypt(creds_.boxKey, cipher.substr(12), data["name"]), "Reports/2026 Q1.txt");
  EXPECT_EQ(posts[0]["fields"], SJson::array({"data"})) << "a request without a file has the one field \"data\"";

  // The log line of the request shows no access code.
  EXPECT_EQ(log().find(creds_.accessCode), std::string::npos);
}

// A 12 MiB version: chunk 1 goes with "updateFile", chunks 2 and 3 as
// "fileChunk", and each downloads again byte for byte.
TEST_F(FileRequests, TwelveMiBVersionTravelsInThreeChunksAndComesBackExactly) {
  SJson file = newFileRecord("big.bin");
  const std::string plain = patternBytes(12 * 1024 * 1024, 7);
  const std::string dir = uploadDir("v1");
  auto names = makeChunks(dir, plain, creds_.boxKey, iv_);
  ASSERT_EQ(names.size(), 3u);
  std::vector<std::string> bytes;
  for (const auto& n : names) bytes.push_back(vt::readFile(dir + n));

  int64_t err = -1;
  std::string obj = postVersion(file, dir, plain, err);
  ASSERT_EQ(err, 0) << lastBoxErrorText();
  ASSERT_TRUE(isValidObjectName(obj));
  EXPECT_FALSE(std::filesystem::exists(dir + names[0])) << "the accepted first chunk is gone";
  EXPECT_TRUE(std::filesystem::exists(dir + names[1]));

  ASSERT_EQ(postChunks(creds_, obj, dir, static_cast<int64_t>(plain.size())), 0) << lastBoxErrorText();
  EXPECT_FALSE(std::filesystem::exists(dir)) << "the upload folder goes once every chunk is in";

  auto update = standin_.log("box", "updateFile");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0]["data"]["size"], std::to_string(plain.size()));
  EXPECT_EQ(update[0]["data"]["chunkName"], names[0]);
  EXPECT_EQ(update[0]["files"]["file"]["size"], bytes[0].size());
  EXPECT_TRUE(update[0]["files"]["file"]["filename"].is_null()) << "the chunk goes as a bare part, without a file name";
  auto chunks = standin_.log("box", "fileChunk");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0]["data"]["chunkName"], names[1]);
  EXPECT_EQ(chunks[1]["data"]["chunkName"], names[2]);
  EXPECT_EQ(chunks[1]["data"]["objectName"], obj);

  std::string joined;
  for (int n = 1; n <= 3; ++n) {
    ASSERT_EQ(postFileRequest(creds_, obj, n), 0);
    const std::string path = dataPath("downloads/" + obj + "/" + names[n - 1]);
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_TRUE(vt::readFile(path) == bytes[n - 1]) << "chunk " << n << " differs";
    int64_t e = 0;
    (void)kelvox_CipherFile(0, "cbc-aes-256", path, creds_.boxKey, path + ".dec", 2, iv_, &e);
    ASSERT_EQ(e, 0);
    joined += vt::readFile(path + ".dec");
  }
  EXPECT_TRUE(joined == plain) << "the decrypted chunks give the file back";
}

// Downloads that must leave nothing behind: a wrong or missing "Check-Sum"
// (59) and a failure object in the body (its code).
TEST_F(FileRequests, ChunkDownloadKeepsOnlyVerifiedChunks) {
  SJson file = newFileRecord("small.txt");
  const std::string dir = uploadDir("v1");
  auto names = makeChunks(dir, "hello chunk", creds_.boxKey, iv_);
  int64_t err = -1;
  std::string obj = postVersion(file, dir, "hello chunk", err);
  ASSERT_EQ(err, 0);
  const std::string folder = dataPath("downloads/" + obj);

  struct Case {
    const char* what;
    SJson fault;
    int64_t chunk;
    int64_t result;
    bool providerRefused;  // the provider's own code, not a failure here or a code of 0
  } cases[] = {
      {"wrong sum", SJson{{"kind", "checksum"}, {"mode", "wrong"}, {"op", "requestFile"}}, 1, 59, false},
      {"no sum", SJson{{"kind", "checksum"}, {"mode", "missing"}, {"op", "requestFile"}}, 1, 59, false},
      {"failure object", SJson(), 2, 44, true},
      {"failure object with code 99", SJson{{"kind", "code"}, {"code", 99}, {"op", "requestFile"}}, 1, 99, true},
      {"failure object with code 0", SJson{{"kind", "code"}, {"code", 0}, {"op", "requestFile"}}, 1, 99, false},
      {"failure object without code", SJson{{"kind", "code"}, {"code", nullptr}, {"op", "requestFile"}}, 1, 99,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.fault.is_null()) standin_.fault(c.fault);
    bool refused = !c.providerRefused;
    EXPECT_EQ(postFileRequest(creds_, obj, c.chunk, &refused), c.result);
    EXPECT_EQ(refused, c.providerRefused);
    EXPECT_EQ(vt::treeOf(folder), std::vector<std::string>{}) << "nothing is kept";
  }
  bool refused = true;
  ASSERT_EQ(postFileRequest(creds_, obj, 1, &refused), 0);
  EXPECT_FALSE(refused);
  EXPECT_EQ(vt::treeOf(folder), std::vector<std::string>{names[0]});
  EXPECT_TRUE(recorder().events(AEV_BOX_GONE).empty()) << "a download's 48 is not the box request's business";
  // Header names are case-insensitive: "check-sum" with a lower-case digest,
  // as an HTTP/2 server sends it, verifies the chunk as well.
  std::filesystem::remove_all(folder);
  standin_.fault(SJson{{"kind", "checksum"}, {"mode", "lower"}, {"op", "requestFile"}});
  ASSERT_EQ(postFileRequest(creds_, obj, 1), 0);
  EXPECT_EQ(vt::treeOf(folder), std::vector<std::string>{names[0]});
  EXPECT_EQ(standin_.log("box", "requestFile").back().value("faults", SJson::array()), SJson::array({"checksum"}));
}

// Object names that could lead out of the downloads folder are refused
// before anything is created or sent.
TEST_F(FileRequests, CraftedObjectNamesAreRefusedForDownloads) {
  const auto before = vt::outsideDataFolder(home());
  for (const char* name : {"../../x", "a/b", "..", "", "123456789012345", "../../../../tmp/vt-escape"}) {
    SCOPED_TRACE(name);
    bool refused = true;
    EXPECT_EQ(postFileRequest(creds_, name, 1, &refused), PROTO_INVALID_ARGUMENT);
    EXPECT_FALSE(refused) << "no word from the provider";
    EXPECT_EQ(postChunks(creds_, name, uploadDir("x"), 1), PROTO_INVALID_ARGUMENT);
  }
  EXPECT_EQ(vt::outsideDataFolder(home()), before);
  EXPECT_TRUE(standin_.log("box", "requestFile").empty());
}

// The upload folder after interruptions and refusals. The chunks on disk
// decide what is posted; a size that is too small posts them all the same,
// and a gap (or a missing last chunk) posts nothing and keeps everything.
TEST_F(FileRequests, ChunkPostingFaults) {
  const std::string plain = patternBytes(2 * 5242879 + 100, 3);
  const int64_t size = static_cast<int64_t>(plain.size());

  struct Case {
    const char* what;
    SJson fault;               // installed before postChunks
    int drop;                 // the file of this chunk is missing (0 none)
    bool stray5;              // a chunk 5 lies in the folder as well (a gap at 4)
    int64_t givenSize;        // the size handed to postChunks (-1 the real one)
    int64_t result;
    std::vector<int> kept;    // chunk numbers left in the folder
    size_t posted;            // fileChunk requests seen
  } cases[] = {
      {"all in", SJson(), 0, false, -1, 0, {}, 2},
      {"size 0 with chunks 2 and 3 on disk", SJson(), 0, false, 0, 0, {}, 2},
      {"size of one chunk", SJson(), 0, false, 5242879, 0, {}, 2},
      {"last chunk missing", SJson(), 3, false, -1, 69, {2}, 0},
      {"gap: chunk 4 missing before chunk 5", SJson(), 0, true, -1, 69, {2, 3, 5}, 0},
      {"chunk 2 refused, box full", SJson{{"kind", "code"}, {"code", 47}, {"op", "fileChunk"}}, 0, false, -1, 47,
       {2, 3}, 1},
      {"chunk 2 answered 98", SJson{{"kind", "code"}, {"code", 98}, {"op", "fileChunk"}}, 0, false, -1, 0, {}, 2},
      {"chunk 2 not reachable", SJson{{"kind", "empty"}, {"op", "fileChunk"}}, 0, false, -1, 58, {2, 3}, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SJson file = newFileRecord("f" + std::to_string(n) + ".bin");
    const std::string dir = uploadDir("v" + std::to_string(n++));
    auto names = makeChunks(dir, plain, creds_.boxKey, iv_);
    int64_t err = -1;
    std::string obj = postVersion(file, dir, plain, err);
    ASSERT_EQ(err, 0);
    if (c.drop != 0) std::filesystem::remove(dir + names[c.drop - 1]);
    const std::string stray = "5_" + std::string(40, 'A');
    if (c.stray5) {
      vt::writeFile(dir + stray, "x");
      names.resize(5, "");
      names[4] = stray;
    }
    if (!c.fault.is_null()) standin_.fault(c.fault);
    standin_.clearLog();
    recorder().clear();

    // Two attempts: a refusal that cannot heal answers once per attempt,
    // with one notice per attempt, not one per chunk.
    for (int attempt = 0; attempt < (c.result == 0 ? 1 : 2); ++attempt) {
      if (attempt == 1 && !c.fault.is_null()) standin_.fault(c.fault);
      EXPECT_EQ(postChunks(creds_, obj, dir, c.givenSize < 0 ? size : c.givenSize), c.result);
    }
    const size_t attempts = c.result == 0 ? 1 : 2;
    EXPECT_EQ(standin_.log("box", "fileChunk").size(), c.posted * attempts);
    if (c.result == 0) {
      EXPECT_FALSE(std::filesystem::exists(dir));
      // What the provider took is the whole version (a 98 answer stands for
      // a chunk it had before, which this stand-in did not).
      if (c.fault.is_null()) {
        for (int k = 1; k <= 3; ++k) EXPECT_EQ(postFileRequest(creds_, obj, k), 0) << "chunk " << k;
      }
      continue;
    }
    std::vector<std::string> expected;
    for (int k : c.kept) expected.push_back(names[k - 1]);
    EXPECT_EQ(vt::treeOf(dir), expected);
    auto notes = recorder().events(AEV_NOTIFICATION);
    if (c.result == 47) {
      ASSERT_EQ(notes.size(), attempts);
      EXPECT_EQ(notes[0].file, "The vantoro \"Docs\" is over its size limit.");
    } else {
      EXPECT_TRUE(notes.empty());
    }
  }
}

// A resumed upload: chunk 2 reached the provider but its file was not
// deleted; posting it again completes the version.
TEST_F(FileRequests, ResumedUploadSendsWhatIsLeft) {
  const std::string plain = patternBytes(2 * 5242879 + 10, 5);
  SJson file = newFileRecord("resume.bin");
  const std::string dir = uploadDir("v1");
  auto names = makeChunks(dir, plain, creds_.boxKey, iv_);
  int64_t err = -1;
  std::string obj = postVersion(file, dir, plain, err);
  ASSERT_EQ(err, 0);
  // Chunk 2 goes through, chunk 3 is refused: 2 is deleted, 3 stays.
  standin_.fault(SJson::array({SJson{{"kind", "delay"}, {"ms", 1}, {"op", "fileChunk"}},
                              SJson{{"kind", "code"}, {"code", 45}, {"op", "fileChunk"}}}));
  EXPECT_EQ(postChunks(creds_, obj, dir, static_cast<int64_t>(plain.size())), 45);
  EXPECT_EQ(vt::treeOf(dir), std::vector<std::string>{names[2]});
  EXPECT_EQ(postChunks(creds_, obj, dir, static_cast<int64_t>(plain.size())), 0);
  EXPECT_FALSE(std::filesystem::exists(dir));
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(postFileRequest(creds_, obj, n), 0) << n;
}

// The first post of a version fails: the first chunk stays, and the repeated
// post sends the very same chunk.
TEST_F(FileRequests, FailedFirstPostKeepsTheFirstChunkForTheRetry) {
  SJson file = newFileRecord("retry.txt");
  const std::string dir = uploadDir("v1");
  auto names = makeChunks(dir, "retry me", creds_.boxKey, iv_);
  for (const SJson& fault : {SJson{{"kind", "code"}, {"code", 43}, {"op", "updateFile"}},
                            SJson{{"kind", "empty"}, {"op", "updateFile"}}}) {
    SCOPED_TRACE(fault.dump());
    standin_.fault(fault);
    int64_t err = -1;
    EXPECT_EQ(postVersion(file, dir, "retry me", err), "");
    EXPECT_NE(err, 0);
    EXPECT_TRUE(std::filesystem::exists(dir + names[0]));
  }
  int64_t err = -1;
  std::string obj = postVersion(file, dir, "retry me", err);
  ASSERT_EQ(err, 0);
  EXPECT_TRUE(isValidObjectName(obj));
  auto posts = standin_.log("box", "updateFile");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2]["data"]["chunkName"], names[0]);
  EXPECT_EQ(posts[0]["files"]["file"]["sha1"], posts[2]["files"]["file"]["sha1"]);
  EXPECT_EQ(postChunks(creds_, obj, dir, 8), 0);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(FileRequests, StaleUploadFolderIsRemoved) {
  const std::string dir = uploadDir("stale");
  vt::writeFile(dir + "cipher", recipe());
  vt::writeFile(dir + "objectName", "0123456789abcdef0123456789abcdef01234567");
  // Strays that look a little like chunks are neither posted nor followed.
  vt::writeFile(dir + "x_1", "");
  vt::writeFile(dir + "1_", "");
  vt::writeFile(dir + "07_" + std::string(40, 'A'), "");
  vt::writeFile(dir + "7_" + std::string(39, 'A') + "G", "");
  vt::writeFile(dir + "99999999999999999999_" + std::string(40, 'A'), "");
  EXPECT_EQ(postChunks(creds_, "0123456789abcdef0123456789abcdef01234567", dir, 100), 0);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(standin_.log("box", "fileChunk").empty());
}

TEST_F(FileRequests, MissingFirstChunkGives69AndSendsNothing) {
  const std::string dir = uploadDir("none");
  vt::writeFile(dir + "2_" + std::string(40, 'A'), "x");
  SJson file = newFileRecord("none.txt");
  standin_.clearLog();
  int64_t err = -1;
  EXPECT_EQ(postVersion(file, dir, "x", err), "");
  EXPECT_EQ(err, 69);
  EXPECT_TRUE(standin_.log("box").empty());
  EXPECT_TRUE(std::filesystem::exists(dir + "2_" + std::string(40, 'A')));
}

}  // namespace

namespace {

// Versions whose size is a multiple of the chunk size end with a chunk made
// from no bytes at all; it is posted like any other and comes back.
TEST_F(FileRequests, VersionsEndingOnAChunkBoundaryKeepTheirLastChunk) {
  struct Case {
    size_t size;
    size_t fileChunks;
  } cases[] = {{0, 0}, {5242879, 1}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string plain = patternBytes(c.size, 9);
    SJson file = newFileRecord("edge" + std::to_string(n) + ".bin");
    const std::string dir = uploadDir("edge" + std::to_string(n++));
    auto names = makeChunks(dir, plain, creds_.boxKey, iv_);
    ASSERT_EQ(names.size(), c.fileChunks + 1);
    const std::string last = vt::readFile(dir + names.back());
    standin_.clearLog();
    int64_t err = -1;
    std::string obj = postVersion(file, dir, plain, err);
    ASSERT_EQ(err, 0) << lastBoxErrorText();
    ASSERT_EQ(postChunks(creds_, obj, dir, static_cast<int64_t>(plain.size())), 0) << lastBoxErrorText();
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(standin_.log("box", "fileChunk").size(), c.fileChunks);
    const int64_t lastNumber = static_cast<int64_t>(names.size());
    ASSERT_EQ(postFileRequest(creds_, obj, lastNumber), 0) << lastBoxErrorText();
    EXPECT_TRUE(vt::readFile(dataPath("downloads/" + obj + "/" + names.back())) == last);
  }
}

// A box key the cipher cannot use: every request that carries encrypted
// values stops with the crypto code and nothing reaches the provider.
TEST_F(FileRequests, FailedEncryptionSendsNothing) {
  for (const std::string& key : {std::string("not a key"), std::string(), std::string(63, 'A')}) {
    SCOPED_TRACE("key [" + key + "]");
    BoxCredentials bad = creds_;
    bad.boxKey = key;
    standin_.clearLog();
    int64_t err = 0;
    EXPECT_EQ(postNewFile(bad, "a.txt", 0644, err), "");
    EXPECT_NE(err, 0);
    std::string userCode = "x";
    EXPECT_NE(postBoxInvite(bad, 1, 1, "friend@example.com", "Friend", "", userCode), 0);
    EXPECT_EQ(userCode, "");
    EXPECT_NE(postNewEvent(bad, EVENT_ENCRYPTED_DETAILS, 1, 1, "one", "two"), 0);
    EXPECT_TRUE(standin_.log("box").empty());
  }
}

}  // namespace
