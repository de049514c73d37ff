// Downloads against the provider stand-in over TLS: a 12 MiB version through the thread, hostile replies, and the room check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/startup.h"
#include "core/clock.h"
#include "core/crashpoint.h"
#include "core/lang.h"
#include "core/threadblock.h"
#include "net/pool.h"
#include "protocol/filerequests.h"
#include "protocol/proto_fixture.h"
#include "sync/local/chunkcipher.h"
#include "sync/pull/dlprocessor.h"
#include "sync/pull/dlrequests.h"
#include "sync/pull/dlresume.h"
#include "sync/pull/placement.h"
#include "sync/workers.h"

namespace {

using SJson = vt::Standin::Json;

class DownloadNet : public vt::ProtoHome {
 protected:
  void SetUp() override {
    vt::ProtoHome::SetUp();
    if (HasFatalFailure()) return;
    creds_ = makeBox("Docs");
    ASSERT_GT(creds_.serverId, 0);
    Raw(dbFile()).exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) "
                       "values (1, " + std::to_string(creds_.boxId) + ", 1, 1, '', 16384, '', 0)");
    oldQueue_ = std::move(appState.downloadQueue);
    appState.downloadQueue = queueNew(0, dlFreeQueued);
  }
  void TearDown() override {
    setDownloadSpaceHook(nullptr);
    if (appState.downloadQueue) (void)queueFree(std::move(appState.downloadQueue));
    appState.downloadQueue = std::move(oldQueue_);
    vt::ProtoHome::TearDown();
  }

  struct Remote {
    int64_t fileId = 0;
    int64_t versionId = 0;
    std::string objectName;
  };
  static std::string lowerSha1(const std::string& bytes) {
    std::string h = HashOfMemory(bytes.data(), static_cast<int64_t>(bytes.size()), "sha-1");
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    return h;
  }
  // A file and version posted at the stand-in, and their rows as a pull would
  // have stored them (subscribed, the version old enough to be due).
  Remote remoteVersion(const std::string& name, const std::string& plain, const std::string& postedSum = "") {
    Remote out;
    int64_t err = -1;
    std::string fileObj = postNewFile(creds_, name, 0644, err);
    EXPECT_EQ(err, 0);
    SJson file;
    for (const auto& r : pulled(creds_, "files"))
      if (r.value("objectName", "") == fileObj) file = r;
    const std::string iv = GenerateRandomHEX(128);
    const std::string dir = dataPath("uploads/" + fileObj + "/");
    (void)makeChunks(dir, plain, creds_.boxKey, iv);
    const std::string sum = postedSum.empty() ? lowerSha1(plain) : postedSum;
    out.objectName = postUpdateFile(creds_, std::stoll(file["nodeId"].get<std::string>()),
                                    std::stoll(file["id"].get<std::string>()), "",
                                    static_cast<int64_t>(plain.size()), "2026-01-02 03:04:05", sum, dir,
                                    "cbc-aes-256|" + iv, err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(postChunks(creds_, out.objectName, dir, static_cast<int64_t>(plain.size())), 0);
    SJson version;
    for (const auto& r : pulled(creds_, "versions"))
      if (r.value("objectName", "") == out.objectName) version = r;
    Raw raw(dbFile());
    raw.exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) values (1, " +
             std::to_string(creds_.boxId) + ", " + file["nodeId"].get<std::string>() + ", " +
             file["id"].get<std::string>() + ", '" + name + "', " + std::to_string(0x2000 | 0x2000000) + ", '" +
             fileObj + "', 16)");
    out.fileId = std::stoll(raw.one("select max(id) from files"));
    raw.exec("insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, objectName, "
             "cipher, state) values (" + std::to_string(unixMicros() - 60000000) + ", " + std::to_string(out.fileId) +
             ", " + version["nodeId"].get<std::string>() + ", " + version["id"].get<std::string>() + ", " +
             std::to_string(plain.size()) + ", '2026-01-02 03:04:05', '" + sum + "', 1, '" + out.objectName +
             "', 'cbc-aes-256|" + iv + "', 0)");
    out.versionId = std::stoll(raw.one("select max(id) from versions"));
    return out;
  }
  std::unique_ptr<dlRequest> popRequest() { return queueTryPopAs<dlRequest>(appState.downloadQueue.get()); }
  // The request the selector queues for a new remote version.
  std::unique_ptr<dlRequest> queuedRequest(const std::string& name, const std::string& plain, Remote& v) {
    v = remoteVersion(name, plain);
    (void)pullContent();
    return popRequest();
  }
  // The stand-in holds chunk `chunk` of this box half-sent (for up to a minute) until released; its id.
  int64_t holdChunk(int64_t chunk) {
    SJson fault = standin_.control("POST", "faults",
                                  SJson{{"kind", "hold"}, {"op", "requestFile"}, {"chunk", chunk},
                                       {"boxId", creds_.serverId}, {"ms", 60000}})["faults"][0];
    standin_.clearLog();
    return fault["id"].get<int64_t>();
  }
  bool waitHeld() {
    return vt::waitUntil(
        [&] {
          for (const auto& e : standin_.log("box", "requestFile"))
            if (e.value("held", false)) return true;
          return false;
        },
        60000, 20);
  }
  void release(int64_t fault) { standin_.control("POST", "faults/" + std::to_string(fault) + "/release"); }
  std::vector<int64_t> requestedChunks() {
    std::vector<int64_t> out;
    for (const auto& e : standin_.log("box", "requestFile")) out.push_back(e["data"]["chunkNum"].get<int64_t>());
    return out;
  }
  int64_t num(const std::string& sql) { return std::stoll(Raw(dbFile()).one(sql)); }
  std::string local(const std::string& name) const { return boxRoot() + "Docs/" + name; }
  std::string cacheFile(const std::string& o) const {
    return dataDir() + "/cache/" + creds_.uid + "/" + o.substr(0, 2) + "/" + o;
  }

  BoxCredentials creds_;

 private:
  std::unique_ptr<WorkQueue> oldQueue_;
};

// A 12 MiB version goes from the selector through the download thread into
// the box folder: three chunk requests, the exact bytes, the version's date,
// the object in the store and nothing left over.
TEST_F(DownloadNet, TwelveMiBVersionArrivesWholeThroughTheThread) {
  const std::string plain = vt::patternBytes(12 * 1024 * 1024, 3);
  Remote v = remoteVersion("big.bin", plain);
  standin_.clearLog();
  (void)pullContent();
  ASSERT_EQ(queueLength(appState.downloadQueue.get()), 1u);
  recorder().clear();
  clearLog();

  appState.quitFlag = false;
  std::thread worker(dlThread, &appState);
  const bool done = vt::waitUntil([&] { return !logLines("Done downloading for now").empty(); }, 120000, 20);
  appState.quitFlag = true;
  worker.join();
  ASSERT_TRUE(done);

  EXPECT_EQ(requestedChunks(), (std::vector<int64_t>{1, 2, 3}));
  struct stat st {};
  ASSERT_EQ(::stat(local("big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1767323045);
  EXPECT_TRUE(vt::readFile(local("big.bin")) == plain);
  EXPECT_TRUE(vt::readFile(cacheFile(v.objectName)) == plain);
  EXPECT_EQ(vt::treeOf(dataDir() + "/downloads"), std::vector<std::string>{});
  EXPECT_EQ(vt::treeOf(boxRoot() + "Docs"), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(Raw(dbFile()).one("select objectName from files where id = " + std::to_string(v.fileId)), v.objectName);
  EXPECT_EQ(num("select state from versions where id = " + std::to_string(v.versionId)), VERSION_CACHED);
  EXPECT_EQ(num("select state from files where id = " + std::to_string(v.fileId)), FILE_SUBSCRIBED);
  auto transfers = recorder().events(AEV_TRANSFERRING);
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].stuff, 1);
  EXPECT_EQ(transfers[1].stuff, 0);
  EXPECT_EQ(logLines("Done downloading for now").size(), 1u);
}

// Replies that cannot be trusted: a chunk whose checksum does not match is
// not kept and is simply fetched again; an object that does not decrypt or
// does not match its version is corrupt: text 230, "Local" off, marked, and
// not fetched again even when the file is subscribed again by itself.
TEST_F(DownloadNet, HostileRepliesAreRefusedOrMarkedCorrupt) {
  struct Case {
    const char* name;
    SJson fault;  // null: none
    bool wrongPostedSum;
    bool corrupt;
  } cases[] = {
      {"wrong-sum.bin", SJson{{"kind", "checksum"}, {"op", "requestFile"}, {"mode", "wrong"}}, false, false},
      {"no-sum.bin", SJson{{"kind", "checksum"}, {"op", "requestFile"}, {"mode", "missing"}}, false, false},
      {"flip.bin", SJson{{"kind", "corruptChunk"}, {"op", "requestFile"}, {"mode", "flip"}, {"bytes", 16}}, false, true},
      {"cut.bin", SJson{{"kind", "corruptChunk"}, {"op", "requestFile"}, {"mode", "cut"}, {"bytes", 16}}, false, true},
      {"ext.bin", SJson{{"kind", "corruptChunk"}, {"op", "requestFile"}, {"mode", "extend"}, {"bytes", 16}}, false,
       true},
      {"posted.bin", SJson(), true, true},
      // A reply larger than any chunk can be is dropped before it is kept.
      {"huge.bin",
       SJson{{"kind", "corruptChunk"}, {"op", "requestFile"}, {"mode", "extend"}, {"bytes", 4112}, {"chunk", 1}},
       false, false},
  };
  int seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool huge = std::string(c.name) == "huge.bin";
    const std::string plain = vt::patternBytes(huge ? CHUNK_SIZE : 4000, static_cast<unsigned>(seed++));
    Remote v = remoteVersion(c.name, plain, c.wrongPostedSum ? std::string(40, 'e') : "");
    (void)pullContent();
    auto req = popRequest();
    ASSERT_TRUE(req);
    ASSERT_EQ(req->objName, v.objectName);
    if (!c.fault.is_null()) standin_.fault(c.fault);
    recorder().clear();
    standin_.clearLog();
    EXPECT_EQ(dlProcessor(*req), 59);
    const std::string dir = dataDir() + "/downloads/" + v.objectName + "/";
    EXPECT_EQ(findChunkFile(dir, 1), "") << "no unverified chunk is kept";
    EXPECT_FALSE(std::filesystem::exists(local(c.name)));
    EXPECT_EQ(num("select state from files where id = " + std::to_string(v.fileId)) & 4, 0);
    Raw(dbFile()).exec("update versions set state = state & ~ 262148");  // what the thread does after a request
    if (!c.corrupt) {
      EXPECT_EQ(num("select state from versions where id = " + std::to_string(v.versionId)) & VERSION_CORRUPT, 0);
      EXPECT_TRUE(recorder().events(AEV_NOTIFICATION).empty());
      (void)pullContent();
      auto again = popRequest();
      ASSERT_TRUE(again) << "fetched again on the next pass";
      EXPECT_EQ(dlProcessor(*again), 0);
      EXPECT_TRUE(vt::readFile(local(c.name)) == plain);
      continue;
    }
    EXPECT_NE(num("select state from versions where id = " + std::to_string(v.versionId)) & VERSION_CORRUPT, 0);
    // Only the version is spoiled: the file stays subscribed for the next one.
    EXPECT_NE(num("select state from files where id = " + std::to_string(v.fileId)) & FILE_SUBSCRIBED, 0);
    auto notes = recorder().events(AEV_NOTIFICATION);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].file, appTextFmt(546, {{"NAME", std::string("Docs/") + c.name}}));
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_FALSE(std::filesystem::exists(cacheFile(v.objectName)));
    // Never fetched again.
    (void)pullContent();
    (void)pullCheckVersions();
    EXPECT_FALSE(popRequest());
  }
  standin_.control("POST", "faults/clear");
}

// A chunk the provider does not have: a flood of passes, each queueing the
// version again, asks for it once; it is asked again only after a pause that
// doubles with each refusal up to 10 minutes, and the download goes ahead
// once the provider has the chunk.
TEST_F(DownloadNet, AChunkTheProviderLacksIsAskedAgainOnlyAfterAGrowingPause) {
  vt::FakeClock clock(unixMicros());
  const std::string plain = vt::patternBytes(3000, 61);
  Remote v = remoteVersion("lost.bin", plain);
  (void)pullContent();
  auto req = popRequest();
  ASSERT_TRUE(req);
  standin_.fault(SJson{{"kind", "code"}, {"op", "requestFile"}, {"code", 44}, {"count", 1000}});
  standin_.clearLog();
  auto asked = [&] { return standin_.log("box", "requestFile").size(); };
  auto attempt = [&] {
    EXPECT_EQ(dlProcessor(*req), 44);
    Raw(dbFile()).exec("update versions set state = state & ~ 262148");
  };
  for (int pass = 0; pass < 50; ++pass) attempt();
  EXPECT_EQ(asked(), 1u) << "one request for fifty passes";
  size_t expected = 1;
  for (int64_t pauseMs = 10000, refusal = 1; refusal <= 9; ++refusal, pauseMs = std::min<int64_t>(2 * pauseMs, 600000)) {
    SCOPED_TRACE("pause " + std::to_string(pauseMs));
    clock.advanceMs(pauseMs - 1);
    attempt();
    EXPECT_EQ(asked(), expected) << "not before the pause is over";
    clock.advanceMs(1);
    attempt();
    EXPECT_EQ(asked(), ++expected);
  }
  standin_.control("POST", "faults/clear");
  clock.advanceMs(600000);
  EXPECT_EQ(dlProcessor(*req), 0);
  EXPECT_TRUE(vt::readFile(local("lost.bin")) == plain);
}

// Only a refusal in the provider's own words pauses a chunk. A failure here
// (credentials refused before anything is sent) and a failure object whose
// code is 0 or missing say nothing about the chunk: the next attempt asks
// again and, the provider willing, places the file. A provider's code that
// equals one of the client's own still pauses it.
TEST_F(DownloadNet, OnlyTheProvidersOwnCodePausesAChunk) {
  vt::FakeClock clock(unixMicros());
  struct Case {
    const char* what;
    SJson fault;       // null: none
    bool brokenCreds;  // the request is refused here, before it is sent
    int64_t rc;
    bool paused;
  } cases[] = {
      {"provider code", SJson{{"kind", "code"}, {"op", "requestFile"}, {"code", 44}}, false, 44, true},
      {"provider code 99", SJson{{"kind", "code"}, {"op", "requestFile"}, {"code", 99}}, false, 99, true},
      {"code 0", SJson{{"kind", "code"}, {"op", "requestFile"}, {"code", 0}}, false, 99, false},
      {"code missing", SJson{{"kind", "code"}, {"op", "requestFile"}, {"code", nullptr}}, false, 99, false},
      {"credentials refused before sending", SJson(), true, 99, false},
  };
  auto asked = [&] { return standin_.log("box", "requestFile").size(); };
  unsigned seed = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "pause-" + std::to_string(seed) + ".bin";
    const std::string plain = vt::patternBytes(3000, seed++);
    Remote v = remoteVersion(name, plain);
    (void)pullContent();
    // The pass queues the versions of earlier rows still paused too.
    std::unique_ptr<dlRequest> req;
    while (auto queued = popRequest())
      if (queued->objName == v.objectName) req = std::move(queued);
    ASSERT_TRUE(req);
    standin_.clearLog();
    if (c.brokenCreds) {
      BoxCredentials broken = creds_;
      broken.state |= BOX_CREDS_BROKEN;
      int64_t perms = 0;
      EXPECT_EQ(dlFetchChunks(broken, dataDir() + "/downloads/" + v.objectName + "/", v.objectName, 1, 1, &perms),
                c.rc);
    } else {
      standin_.fault(c.fault);
      EXPECT_EQ(dlProcessor(*req), c.rc);
      Raw(dbFile()).exec("update versions set state = state & ~ 262148");
    }
    const size_t before = asked();
    // The next attempt, at once, with the provider willing.
    EXPECT_EQ(dlProcessor(*req), c.paused ? c.rc : 0);
    EXPECT_EQ(asked() - before, c.paused ? 0u : 1u);
    EXPECT_EQ(std::filesystem::exists(local(name)), !c.paused);
  }
  standin_.control("POST", "faults/clear");
}

// 30 MiB free: a 10 MiB version leaves exactly the 10 MiB reserve and goes
// ahead; one byte more is skipped with one notice, nothing marked, and the
// program is not shut down.
TEST_F(DownloadNet, RoomCheckSkipsWhatDoesNotFitWithOneNotice) {
  setDownloadSpaceHook([](const std::string&, int64_t* freeBytes) {
    *freeBytes = 30 * 1024 * 1024;
    return int64_t{0};
  });
  Raw raw(dbFile());
  raw.exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) values (1, " +
           std::to_string(creds_.boxId) + ", 1, 70, 'ten.bin', 8192, 'f', 16)");
  const std::string fits = "0123456789abcdef0123456789abcdef01234567";
  const std::string over = "1123456789abcdef0123456789abcdef01234567";
  for (const auto& [o, size] : {std::pair{fits, 10 * 1024 * 1024}, std::pair{over, 10 * 1024 * 1024 + 1}})
    raw.exec("insert into versions (microTime, fileId, serverId, size, modDate, chkSum, userId, objectName, cipher, "
             "state) values (1, (select max(id) from files), 5, " + std::to_string(size) +
             ", '2026-01-02 03:04:05', 'x', 1, '" + o + "', 'cbc-aes-256|00', 0)");
  auto request = [&](const std::string& o, int64_t size) {
    dlRequest r;
    r.boxId = creds_.boxId;
    r.boxName = "Docs";
    r.fileName = "ten.bin";
    r.objName = o;
    r.size = size;
    r.chkSum = "x";
    r.versionId = std::stoll(Raw(dbFile()).one("select id from versions where objectName = '" + o + "'"));
    return r;
  };
  recorder().clear();
  dlRequest a = request(fits, 10 * 1024 * 1024);
  EXPECT_NE(dlProcessor(a), 85);
  EXPECT_NE(num("select state from versions where objectName = '" + fits + "'") & VERSION_DOWNLOADING, 0)
      << "it went past the check";
  dlRequest b = request(over, 10 * 1024 * 1024 + 1);
  EXPECT_EQ(dlProcessor(b), 85);
  EXPECT_EQ(dlProcessor(b), 85);
  EXPECT_EQ(num("select state from versions where objectName = '" + over + "'"), 0) << "nothing marked";
  EXPECT_TRUE(recorder().events(AEV_SHUTDOWN).empty());
  auto notes = recorder().events(AEV_NOTIFICATION);
  ASSERT_EQ(notes.size(), 1u) << "one notice per version and run";
  EXPECT_EQ(notes[0].file, appTextFmt(410, {{"NAME", "Docs/ten.bin"}}));
}

// A path the box folder refuses (a dangling link at the file's path, a folder
// on the way that is a link out of the box) ends the attempt: the thread goes
// back to its normal wait, the object stays in the store, the chunks go, the
// user is told once, and once the path is clear the next check places it.
TEST_F(DownloadNet, ARefusedTargetEndsTheAttemptAndTheNextCheckPlacesIt) {
  const std::string outside = homePath("outside");
  std::filesystem::create_directories(outside);
  struct Case {
    const char* name;
    const char* link;  // the link at this path, to `to`
    std::string to;
  } cases[] = {{"dangling.txt", "dangling.txt", outside + "/missing"}, {"sub/in.txt", "sub", outside}};
  unsigned seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = vt::patternBytes(4000, seed++);
    const bool inFolder = std::string(c.name).find('/') != std::string::npos;
    if (inFolder) {
      int64_t err = -1;
      EXPECT_FALSE(postNewFile(creds_, c.link, 0x4000 | 0755, err).empty());
      Raw(dbFile()).exec("insert into files (microTime, boxId, nodeId, serverId, name, perms, objectName, state) "
                         "values (1, " + std::to_string(creds_.boxId) + ", 1, 2, '" + c.link + "', 16384, '', 0)");
    }
    Remote v = remoteVersion(c.name, plain);
    ASSERT_EQ(::symlink(c.to.c_str(), local(c.link).c_str()), 0);
    (void)pullContent();
    ASSERT_EQ(queueLength(appState.downloadQueue.get()), 1u);
    recorder().clear();
    clearLog();

    appState.quitFlag = false;
    std::thread worker(dlThread, &appState);
    const bool settled = vt::waitUntil([&] { return !logLines("Done downloading for now").empty(); }, 20000, 20);
    appState.quitFlag = true;
    worker.join();
    appState.quitFlag = false;
    ASSERT_TRUE(settled) << "the thread never went back to its wait";
    EXPECT_LE(logLines("Polling ").size(), 4u);

    EXPECT_TRUE(vt::readFile(cacheFile(v.objectName)) == plain) << "the object stays in the store";
    EXPECT_EQ(vt::treeOf(dataDir() + "/downloads"), std::vector<std::string>{});
    EXPECT_EQ(vt::treeOf(outside), std::vector<std::string>{});
    EXPECT_EQ(num("select state from versions where id = " + std::to_string(v.versionId)), VERSION_CACHED);
    EXPECT_EQ(num("select state from files where id = " + std::to_string(v.fileId)), FILE_SUBSCRIBED);
    // Tried again while the link is there: no second notice.
    (void)pullCheckVersions();
    auto again = popRequest();
    ASSERT_TRUE(again);
    EXPECT_EQ(dlProcessor(*again), DL_TARGET_REFUSED);
    Raw(dbFile()).exec("update versions set state = state & ~ 262148");  // what the thread does after a request
    auto notes = recorder().events(AEV_NOTIFICATION);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].file, appTextFmt(473, {{"FILE", std::string("Docs/") + c.name}}));

    // The link gives way to nothing, or to the folder it stood for.
    ASSERT_EQ(::unlink(local(c.link).c_str()), 0);
    if (inFolder) std::filesystem::create_directory(local(c.link));
    standin_.clearLog();
    (void)pullCheckVersions();
    auto clear = popRequest();
    ASSERT_TRUE(clear);
    EXPECT_EQ(dlProcessor(*clear), 0);
    EXPECT_TRUE(vt::readFile(local(c.name)) == plain);
    EXPECT_TRUE(standin_.log("box", "requestFile").empty()) << "placed from the store";
  }
}

// "Local off" while the provider holds a chunk half-sent: the held request is
// cut when the hold ends, and the download goes on by the resume, which must
// place nothing. What is still missing is not asked for past the next check;
// an object that comes whole stays in the store.
TEST_F(DownloadNet, LocalOffDuringAHeldDownloadPlacesNothing) {
  struct Case {
    const char* name;
    size_t size;
    int64_t held;
    std::vector<int64_t> resumed;  // chunks asked for after the hold
    bool stored;
  } cases[] = {
      {"one-off.bin", 100000, 1, {}, false},
      {"two-off.bin", static_cast<size_t>(CHUNK_SIZE + 1000), 2, {2}, true},
      {"four-off.bin", static_cast<size_t>(3 * CHUNK_SIZE + 1000), 3, {3}, false},
  };
  unsigned seed = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = vt::patternBytes(c.size, seed++);
    Remote v;
    auto req = queuedRequest(c.name, plain, v);
    ASSERT_TRUE(req);
    const int64_t fault = holdChunk(c.held);
    std::thread worker([&] {
      ThreadBlock& tb = threadBlock();
      if (openDb(tb.db, "") != 0) return;
      (void)dlProcessor(*req);
      (void)closeDb(tb.db);
      tb.db = nullptr;
    });
    const bool held = waitHeld();
    Raw(dbFile()).exec("update files set state = state & ~ 16 where id = " + std::to_string(v.fileId));
    release(fault);
    worker.join();
    ASSERT_TRUE(held);
    EXPECT_FALSE(std::filesystem::exists(local(c.name)));

    standin_.clearLog();
    (void)dlResumer();
    EXPECT_EQ(requestedChunks(), c.resumed);
    EXPECT_FALSE(std::filesystem::exists(local(c.name)));
    EXPECT_EQ(std::filesystem::exists(cacheFile(v.objectName)), c.stored);
    if (c.stored) {
      EXPECT_TRUE(vt::readFile(cacheFile(v.objectName)) == plain);
    }
    EXPECT_EQ(vt::treeOf(dataDir() + "/downloads"), std::vector<std::string>{});
    EXPECT_EQ(num("select state from files where id = " + std::to_string(v.fileId)), 0);
    EXPECT_EQ(dlResumer(), 0) << "nothing left to resume";
  }
}

#ifdef VANTORO_CRASH_POINTS
// A forked child downloads a two-chunk version over an older local copy and
// is killed at one point of the way. At the kill the file holds the old or
// the new content, never a mix; the next pass (a new start: clean-up, the
// leftover of the placement, the resume and the selectors) ends with the new
// content and nothing half-made left.
TEST_F(DownloadNet, KillAnywhereLeavesOldOrNewAndTheNextPassFinishes) {
  struct Case {
    const char* point;
    bool newAtKill;
  } cases[] = {
      {"download.chunk:2", false},  {"decrypt.chunk:1", false},   {"download.decrypted", false},
      {"placement.half", false},    {"placement.synced", false},
      {"placement.renamed", true},
      {"placement.recorded", true},
  };
  int seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    const std::string name = std::string("crash-") + std::to_string(seed) + ".bin";
    // Two chunks where the point lies between chunks; else 1.5 MiB, which the
    // placement copies in two blocks.
    const bool twoChunks = std::string(c.point).rfind("placement.", 0) != 0;
    const std::string plain =
        vt::patternBytes(twoChunks ? CHUNK_SIZE + 1000 : 1536 * 1024, static_cast<unsigned>(seed++));
    Remote v = remoteVersion(name, plain);
    // The older version: posted, on disk and named by the file row.
    const std::string old = "the older content of " + name;
    Raw(dbFile()).exec("insert into versions (microTime, fileId, serverId, size, modDate, chkSum, userId, "
                       "objectName, cipher, state) values (1, " + std::to_string(v.fileId) + ", 1, " +
                       std::to_string(old.size()) + ", '2020-01-01 00:00:00', '" + lowerSha1(old) +
                       "', 1, 'oldoldoldoldoldo" + std::to_string(seed) + "', 'cbc-aes-256|00', 8)");
    Raw(dbFile()).exec("update files set objectName = 'oldoldoldoldoldo" + std::to_string(seed) + "' where id = " +
                       std::to_string(v.fileId));
    // The new version is the newer row, as a pull stores them.
    Raw(dbFile()).exec("update versions set id = id + 100000 where id = " + std::to_string(v.versionId));
    v.versionId += 100000;
    // A download writes the temporary file while it decrypts; the copy from
    // the object store is the placement of an object already there.
    if (std::string(c.point) == "placement.half") vt::writeFile(cacheFile(v.objectName), plain);
    vt::writeFile(local(name), old);
    (void)pullContent();
    auto req = popRequest();
    ASSERT_TRUE(req);

    // The child must not share the parent's pooled connection.
    (void)CURL_Pool_DeleteHandleByThreadName(threadBlock().threadName);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("VANTORO_CRASH_AT", c.point, 1);
      crashPointRearm();
      threadBlock().db = nullptr;  // the parent's connection is not this process's to use
      if (openDb(threadBlock().db, "") != 0) _exit(3);
      (void)dlProcessor(*req);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    EXPECT_TRUE(vt::readFile(local(name)) == (c.newAtKill ? plain : old));

    // The next start and pass.
    ASSERT_EQ(startupCleanup(), 0);
    dlClearPlacingLeftover();
    (void)dlResumer();
    (void)pullContent();
    (void)pullCheckVersions();
    while (auto next = popRequest()) {
      (void)dlProcessor(*next);
      Raw(dbFile()).exec("update versions set state = state & ~ 262148");
    }
    EXPECT_TRUE(vt::readFile(local(name)) == plain);
    EXPECT_EQ(Raw(dbFile()).one("select objectName from files where id = " + std::to_string(v.fileId)),
              v.objectName);
    EXPECT_TRUE(vt::readFile(cacheFile(v.objectName)) == plain);
    EXPECT_EQ(vt::treeOf(boxRoot() + "Docs"), std::vector<std::string>{name}) << "no temporary file";
    EXPECT_EQ(vt::treeOf(dataDir() + "/downloads"), std::vector<std::string>{}) << "no partial object";
    EXPECT_EQ(Raw(dbFile()).one("pragma integrity_check"), "ok");
    std::filesystem::remove(local(name));
  }
}
#endif

// The download is killed while the provider holds a chunk half-sent: the
// next start asks only for the chunks that were not complete, and a file of
// one chunk cut off in its middle arrives whole.
TEST_F(DownloadNet, KilledWhileAChunkIsHeldResumesWithTheMissingChunksOnly) {
  struct Case {
    const char* name;
    size_t size;
    int64_t held;
    std::vector<int64_t> after;
  } cases[] = {
      {"four.bin", static_cast<size_t>(3 * CHUNK_SIZE + 1000), 3, {3, 4}},
      {"one.bin", 100000, 1, {1}},
  };
  unsigned seed = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plain = vt::patternBytes(c.size, seed++);
    Remote v;
    auto req = queuedRequest(c.name, plain, v);
    ASSERT_TRUE(req);
    const int64_t fault = holdChunk(c.held);
    (void)CURL_Pool_DeleteHandleByThreadName(threadBlock().threadName);
    pid_t pid = fork();
    if (pid == 0) {
      threadBlock().db = nullptr;
      if (openDb(threadBlock().db, "") != 0) _exit(3);
      (void)dlProcessor(*req);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    const bool held = waitHeld();
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    release(fault);
    ASSERT_TRUE(held);
    if (c.held > 1) {
      const std::string dir = dataDir() + "/downloads/" + v.objectName + "/";
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      ASSERT_EQ(::stat((dir + findChunkFile(dir, 1)).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "chunks are the owner's only";
    }

    standin_.clearLog();
    ASSERT_EQ(startupCleanup(), 0);
    dlClearPlacingLeftover();
    EXPECT_EQ(dlResumer(), 1);
    EXPECT_EQ(requestedChunks(), c.after);
    EXPECT_TRUE(vt::readFile(local(c.name)) == plain);
    EXPECT_EQ(vt::treeOf(dataDir() + "/downloads"), std::vector<std::string>{});
  }
}

}  // namespace
