// The upload thread against the provider stand-in over TLS: publishing a version, and finishing parked posts in uploads/.
#include "sync/local/tUpload.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "box/publish.h"
#include "core/clock.h"
#include "core/lang.h"
#include "net/pool.h"
#include "push_fixture.h"
#include "sync/local/chunkcipher.h"
#include "sync/local/postingrecord.h"
#include "sync/workers.h"

namespace {

namespace fs = std::filesystem;
using SJson = vt::Standin::Json;

class Upload : public vt::PushHome {
 protected:
  void SetUp() override {
    PushHome::SetUp();
    ulForgetRetries();
    lockedValueSet(&appState.transferCount, 0);
  }
  void TearDown() override {
    ulForgetRetries();
    PushHome::TearDown();
  }

  struct Parked {
    int64_t fileId = 0;
    int64_t versionId = 0;
    std::string objectName;
    std::vector<std::string> chunks;  // names of chunks 1..n
    std::string plain;
  };

  // A post of `count` chunks that the provider named and whose chunks before
  // `firstLeft` it has, parked as a post leaves it: "objectName", "done",
  // "cipher", "posting" and the chunks still to send.
  Parked park(const BoxCredentials& creds, const std::string& name, int64_t count, int64_t firstLeft,
              bool versionRow, int64_t fileState = 0x180, bool keepCopy = false) {
    Parked p;
    Remote file = remoteFile(creds, name);
    p.fileId = addFileRow(creds.boxId, name, file.nodeId, file.id, fileState, file.objectName);
    p.plain = vt::patternBytes(static_cast<size_t>((count - 1) * CHUNK_SIZE + 1000), static_cast<unsigned>(count));
    const std::string dir = dataPath("post/" + std::to_string(p.fileId) + "/");
    const std::string source = dataPath("source.bin");
    vt::writeFile(source, p.plain);
    const std::string iv = GenerateRandomHEX(128);
    EXPECT_EQ(encryptToChunks(source, dir, creds.boxKey, iv), 0);
    for (int64_t n = 1; n <= count; ++n) p.chunks.push_back(findChunkFile(dir, n));
    const std::string sum = sha1Lower(p.plain);
    int64_t err = -1;
    p.objectName = postUpdateFile(creds, file.nodeId, file.id, file.objectName, static_cast<int64_t>(p.plain.size()),
                                  "2026-01-02 03:04:05", sum, dir, "cbc-aes-256|" + iv, err);
    EXPECT_EQ(err, 0) << lastBoxErrorText();
    for (int64_t n = 2; n < firstLeft; ++n) fs::remove(dir + p.chunks[n - 1]);
    EXPECT_EQ(SaveFile(dir + "objectName", p.objectName, true), 1);
    EXPECT_EQ(SaveFile(dir + "cipher", "cbc-aes-256|" + iv, true), 1);
    vt::writeFile(dir + "done", "");
    PostingRecord rec{p.fileId, file.objectName, static_cast<int64_t>(p.plain.size()), "2026-01-02 03:04:05", sum};
    EXPECT_EQ(writePostingRecord(dir, rec), 0);
    if (keepCopy) fs::copy_file(source, dir + "file");
    fs::remove(source);
    if (versionRow) {
      Raw(dbFile()).exec("insert into versions (fileId, serverId, parent, objectName, size, modDate, chkSum, userId, "
                         "cipher, state) values (" + std::to_string(p.fileId) + ", -1, '" + file.objectName + "', '" +
                         p.objectName + "', " + std::to_string(p.plain.size()) + ", '2026-01-02 03:04:05', '" + sum +
                         "', " + std::to_string(creds.userId) + ", 'cbc-aes-256|" + iv + "', 1048584)");
      p.versionId = num("select max(id) from versions");
    }
    return p;
  }
  void moveTo(const Parked& p, const std::string& name) {
    fs::rename(dataPath("post/" + std::to_string(p.fileId)), uploads(name));
  }
  std::string uploads(const std::string& name) const { return dataPath("uploads/" + name); }
  // The chunk names posted with "fileChunk", in order.
  std::vector<std::string> postedChunks() {
    std::vector<std::string> out;
    for (const auto& e : pushes("fileChunk")) out.push_back(e["data"]["chunkName"].get<std::string>());
    return out;
  }
  int64_t fileState(int64_t fileId) { return num("select state from files where id = " + std::to_string(fileId)); }
  std::vector<int64_t> transferring() {
    std::vector<int64_t> out;
    for (const auto& e : events_->events(AEV_TRANSFERRING)) out.push_back(e.stuff);
    return out;
  }
};

// A post named by its object name at start-up: renamed to its version id,
// then chunks 3, 4 and 5 go in this order and the folder goes.
TEST_F(Upload, ParkedPostUnderItsObjectNameSendsTheRestInOrder) {
  BoxCredentials docs = makeBox("Docs");
  Parked p = park(docs, "big.bin", 5, 3, true);
  moveTo(p, p.objectName);
  standin_.clearLog();
  EXPECT_EQ(ulPrepareResume(), 0);
  EXPECT_FALSE(fs::exists(uploads(p.objectName)));
  ASSERT_TRUE(fs::exists(uploads(std::to_string(p.versionId))));
  EXPECT_TRUE(postedChunks().empty()) << "preparing sends nothing";
  EXPECT_EQ(ulDoResume(), 0);
  EXPECT_EQ(postedChunks(), (std::vector<std::string>{p.chunks[2], p.chunks[3], p.chunks[4]}));
  EXPECT_FALSE(fs::exists(uploads(std::to_string(p.versionId))));
  EXPECT_EQ(fileState(p.fileId) & 0x180, 0);
  EXPECT_EQ(transferring(), (std::vector<int64_t>{1, 0}));
}

// The program is killed while the provider holds chunk 3 of 5: the next run
// takes the post up again under its version id and sends 3, 4 and 5.
TEST_F(Upload, KilledWhileAChunkIsHeldTheNextRunSendsTheRest) {
  BoxCredentials docs = makeBox("Docs");
  Parked p = park(docs, "held.bin", 5, 3, true);
  moveTo(p, p.objectName);
  standin_.clearLog();
  standin_.fault(SJson{{"kind", "delay"}, {"ms", 30000}, {"op", "fileChunk"}, {"chunk", 3}});
  // No connection of the pool may be shared with the child.
  (void)CURL_Pool_ReleaseAllHandles();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The run that is killed: a database connection of its own, as a new process has.
    threadBlock().db = nullptr;
    if (openDb(threadBlock().db, "") != 0) ::_exit(3);
    (void)ulPrepareResume();
    (void)ulDoResume();
    ::_exit(0);
  }
  const bool held = vt::waitUntil([&] {
    auto posted = postedChunks();
    return !posted.empty() && posted.back() == p.chunks[2];
  }, 30000, 20);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(held) << "chunk 3 never reached the provider";
  ASSERT_TRUE(WIFSIGNALED(status));
  const std::string folder = uploads(std::to_string(p.versionId)) + "/";
  ASSERT_TRUE(fs::exists(folder + p.chunks[2])) << "the held chunk is still there";

  standin_.control("POST", "faults/clear");
  standin_.clearLog();
  EXPECT_EQ(ulPrepareResume(), 0);
  EXPECT_EQ(ulDoResume(), 0);
  EXPECT_EQ(postedChunks(), (std::vector<std::string>{p.chunks[2], p.chunks[3], p.chunks[4]}));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(fileState(p.fileId) & 0x180, 0);
}

// Names that are no version ids, stale folders, and the counter raised once a run.
TEST_F(Upload, FolderNamesDecideWhatHappens) {
  BoxCredentials docs = makeBox("Docs");
  const std::string digitsFirst = "0123456789abcdef0123456789abcdef01234567";
  std::vector<int64_t> files;
  for (int64_t id : {17, 18}) {
    files.push_back(addFileRow(docs.boxId, "s" + std::to_string(id), 1, 1, 0x180));
    Raw(dbFile()).exec("insert into versions (id, fileId, serverId, size, modDate, chkSum, userId, objectName) values (" +
                       std::to_string(id) + ", " + std::to_string(files.back()) + ", -1, 5, 'd', 'x', 1, '" +
                       std::string(40, static_cast<char>('a' + id - 17)) + "')");
    vt::writeFile(uploads(std::to_string(id)) + "/objectName", std::string(40, 'a'));
  }
  vt::writeFile(uploads("abc") + "/1_x", "junk");
  vt::writeFile(uploads(digitsFirst) + "/2_" + std::string(40, 'F'), "a chunk of nobody's");
  vt::writeFile(uploads(digitsFirst) + "/objectName", digitsFirst);
  standin_.clearLog();
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(ulPrepareResume(), 0);
    EXPECT_EQ(ulDoResume(), 0);
  }
  for (int64_t f : files) EXPECT_EQ(fileState(f) & 0x180, 0) << f;
  EXPECT_FALSE(fs::exists(uploads("17")));
  EXPECT_FALSE(fs::exists(uploads("18")));
  EXPECT_FALSE(fs::exists(uploads("abc")));
  EXPECT_TRUE(fs::exists(uploads(digitsFirst))) << "an object name without a row waits";
  EXPECT_TRUE(postedChunks().empty());
  EXPECT_EQ(transferring(), (std::vector<int64_t>{1, 0})) << "two parked posts, one raise";
}

// The connection fails after chunk 4 of 6: the next run starts at 5.
TEST_F(Upload, AFailedChunkLeavesTheRestForTheNextRun) {
  BoxCredentials docs = makeBox("Docs");
  Parked p = park(docs, "six.bin", 6, 4, true);
  moveTo(p, std::to_string(p.versionId));
  standin_.clearLog();
  standin_.fault(SJson{{"kind", "empty"}, {"op", "fileChunk"}, {"chunk", 5}});
  EXPECT_EQ(ulDoResume(), 0);
  EXPECT_EQ(postedChunks(), (std::vector<std::string>{p.chunks[3], p.chunks[4]}));
  const std::string folder = uploads(std::to_string(p.versionId)) + "/";
  EXPECT_FALSE(fs::exists(folder + p.chunks[3]));
  EXPECT_TRUE(fs::exists(folder + p.chunks[4]));
  EXPECT_EQ(fileState(p.fileId) & 0x180, 0x100) << "the transfer mark goes, the request stays";
  standin_.clearLog();
  EXPECT_EQ(ulDoResume(), 0);
  EXPECT_EQ(postedChunks(), (std::vector<std::string>{p.chunks[4], p.chunks[5]}));
  EXPECT_FALSE(fs::exists(folder));
}

// A crash after the provider named the object but before the version row:
// the row comes from "posting" and the recipe, the copy goes into the store.
TEST_F(Upload, AMissingVersionRowIsWrittenFromThePostingRecord) {
  BoxCredentials docs = makeBox("Docs");
  Parked p = park(docs, "late.bin", 2, 2, false, 0x80, true);
  const std::string parent = Raw(dbFile()).one("select objectName from files where id = " + std::to_string(p.fileId));
  moveTo(p, p.objectName);
  EXPECT_EQ(ulPrepareResume(), 0);
  auto row = rows("select serverId, state, parent, size, userId, cipher from versions where objectName = '" +
                  p.objectName + "'");
  ASSERT_EQ(row.size(), 1u);
  const std::string cipher = vt::readFile(uploads(std::to_string(num("select id from versions where objectName = '" +
                                                                        p.objectName + "'"))) + "/cipher");
  EXPECT_EQ(row[0], "-1|1048584|" + parent + "|" + std::to_string(p.plain.size()) + "|" +
                        std::to_string(docs.userId) + "|" + cipher);
  EXPECT_EQ(Raw(dbFile()).one("select objectName from files where id = " + std::to_string(p.fileId)), p.objectName);
  EXPECT_TRUE(vt::readFile(getCachePath(docs.uid, p.objectName)) == p.plain) << "the copy is in the object store";
  standin_.clearLog();
  EXPECT_EQ(ulDoResume(), 0);
  EXPECT_EQ(postedChunks(), std::vector<std::string>{p.chunks[1]});
  int versions = 0;
  for (const auto& r : pulled(docs, "versions"))
    if (r.value("objectName", "") == p.objectName) ++versions;
  EXPECT_EQ(versions, 1);
}

// A refusal that trying again at once cannot heal: a growing pause, one notice.
TEST_F(Upload, ARefusedPostPausesLongerEachTimeAndIsToldOnce) {
  BoxCredentials docs = makeBox("Docs");
  vt::FakeClock clock;
  Parked p = park(docs, "full.bin", 2, 2, true);
  moveTo(p, std::to_string(p.versionId));
  standin_.clearLog();
  standin_.fault(SJson{{"kind", "code"}, {"code", 47}, {"op", "fileChunk"}, {"count", 3}});
  // Attempts at 0 s (pause 10 s), 10 s (pause 20 s), 30 s (pause 40 s); then it goes through at 70 s.
  const struct {
    int64_t advanceMs;
    size_t attempts;
  } steps[] = {{0, 1}, {0, 1}, {9000, 1}, {1000, 2}, {19000, 2}, {1000, 3}, {39000, 3}, {1000, 4}};
  for (const auto& s : steps) {
    clock.advanceMs(s.advanceMs);
    EXPECT_EQ(ulDoResume(), 0);
    EXPECT_EQ(postedChunks().size(), s.attempts) << "after " << clock.micros();
  }
  EXPECT_FALSE(fs::exists(uploads(std::to_string(p.versionId))));
  int told = 0;
  for (const auto& e : events_->events(AEV_NOTIFICATION))
    if (e.file == appTextFmt(510, {{"FILENAME", "full.bin"}, {"BOXNAME", "Docs"}, {"CODE", "47"}})) ++told;
  EXPECT_EQ(told, 1);
}

// Publishing: the event with the link and the cached object; the published
// version alone keeps its mark; a refusal puts the request back.
TEST_F(Upload, PublishingMarksThePublishedVersionOnlyOrPutsTheRequestBack) {
  BoxCredentials docs = makeBox("Docs");
  Remote file = remoteFile(docs, "p/q.txt");
  const std::string plain = "the content that goes out under the link";
  Remote b = remoteVersion(docs, file, plain, dataPath("post/x/"), GenerateRandomHEX(128));
  const int64_t fileId = addFileRow(docs.boxId, "p/q.txt", file.nodeId, file.id, 0, b.objectName);
  const int64_t va = addVersionRow(fileId, b.nodeId, b.id + 1000, std::string(40, 'e'), 3, 0x300);
  const int64_t vb = addVersionRow(fileId, b.nodeId, b.id, b.objectName, static_cast<int64_t>(plain.size()), 0x300);
  vt::writeFile(getCachePath(docs.uid, b.objectName), plain);
  const std::string link = sha1Hex("p/q.txt") + "/q.txt";
  ulRequest r{docs.boxId, "Docs", link, fileId, b.objectName, b.nodeId, b.id};

  standin_.clearLog();
  EXPECT_EQ(ulPublish(r), 0);
  auto posted = pushes("event");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["data"]["type"], 0x80);
  EXPECT_EQ(posted[0]["data"]["detail1"], link);
  EXPECT_EQ(posted[0]["data"]["detail2"], "");
  auto published = standin_.control("GET", "published")["published"];
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["link"], link);
  EXPECT_EQ(published[0]["versionId"], b.id);
  EXPECT_EQ(published[0]["sha1"], sha1Lower(plain));
  EXPECT_EQ(num("select state from versions where id = " + std::to_string(vb)), 0x200);
  EXPECT_EQ(num("select state from versions where id = " + std::to_string(va)), 0);

  Raw(dbFile()).exec("update versions set state = 768 where id = " + std::to_string(vb));
  standin_.fault(SJson{{"kind", "code"}, {"code", 43}, {"op", "event"}});
  events_->clear();
  EXPECT_EQ(ulPublish(r), 0);
  EXPECT_EQ(num("select state from versions where id = " + std::to_string(vb)), 0x100);
  auto modified = events_->events(AEV_MODIFIED);
  ASSERT_EQ(modified.size(), 1u);
  EXPECT_EQ(modified[0].fileInfo->filePath, link);
  EXPECT_EQ(ulPublish(ulRequest{0, "Docs", link, fileId, b.objectName, b.nodeId, b.id}), 77);
}

// The thread: the resumption every 10 s of the hooked clock and after every
// request, and the end on quit.
TEST_F(Upload, ThreadResumesEveryCycleAndAfterEachRequest) {
  vt::FakeClock clock;
  vt::writeFile(uploads("waiting0123456789") + "/objectName", "x");  // ignored: one line each run
  auto linesWith = [&](const std::string& needle) {
    size_t n = 0;
    const std::string text = log();
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  auto runs = [&] { return linesWith("Ignoring [waiting"); };
  std::atomic<bool> ended{false};
  std::thread t([&] {
    ulThread(&appState);
    ended = true;
  });
  // Cycles the thread has started: each takes its end from the clock, so the
  // clock moves on only once the cycle after the last run has begun (a step
  // taken before would move that end along with it).
  auto cycles = [&] { return linesWith("ms for next request"); };
  ASSERT_TRUE(vt::waitUntil([&] { return cycles() >= 1; }, 20000));
  for (size_t i = 1; i <= 12; ++i) {
    ASSERT_TRUE(vt::waitUntil([&] { return cycles() > runs(); }, 20000)) << i;
    clock.advanceMs(5000);
    if (i % 2 == 0) {
      EXPECT_TRUE(vt::waitUntil([&] { return runs() >= i / 2; }, 20000)) << i;
    }
  }
  EXPECT_EQ(runs(), 6u) << "a minute without requests";
  EXPECT_EQ(ulPush(5, "Nowhere", "", 1, std::string(40, 'a'), 1, 1), 0);
  EXPECT_TRUE(vt::waitUntil([&] { return runs() == 7; }, 20000)) << "a request is followed by a run";
  EXPECT_NE(log().find("Deleting request boxId:5"), std::string::npos);
  appState.quitFlag = true;
  EXPECT_TRUE(vt::waitUntil([&] { return ended.load(); }, 20000));
  t.join();
  appState.quitFlag = false;
}

}  // namespace
