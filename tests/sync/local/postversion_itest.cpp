// Version posting against the provider stand-in: whole posts of several sizes, a file that changes while it is
// copied, a lost answer to the first request, and kills at the steps of a post followed by a new start.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "app/startup.h"
#include "core/clock.h"
#include "core/crashpoint.h"
#include "net/pool.h"
#include "protocol/filerequests.h"
#include "sync/local/chunkcipher.h"
#include "sync/local/post_fixture.h"
#include "sync/local/postingrecord.h"
#include "sync/local/postversion.h"
#include "sync/local/tUpload.h"

namespace vt {
namespace {

class PostVersion : public PostHome {
 protected:
  void TearDown() override {
    setPostCopyHook({});
    setChunkDoneHook({});
    setClockHook({});
    PostHome::TearDown();
  }

  // Checks one finished post of `content` for the row of `path`.
  void expectPosted(const std::string& path, const std::string& content, int64_t chunks) {
    syncEntry e = entryOf(path);
    const std::string sha = lowerSha1(content);
    auto v = rows("select serverId, state, size, chkSum, objectName from versions where fileId = " +
                  std::to_string(e.id));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], "-1|" + std::to_string(0x100008) + "|" + std::to_string(content.size()) + "|" + sha + "|" +
                        e.objectName);
    EXPECT_EQ(one("select state & 384 from files where id = " + std::to_string(e.id)), "0");
    auto remote = versionsOfFile(e.serverId);
    ASSERT_EQ(remote.size(), 1u) << "one version at the provider";
    EXPECT_EQ(remote[0]["objectName"], e.objectName);
    std::vector<int64_t> all;
    for (int64_t n = 1; n <= chunks; ++n) all.push_back(n);
    EXPECT_EQ(remote[0]["chunks"].get<std::vector<int64_t>>(), all);
    Json p = plain(e.objectName);
    EXPECT_EQ(p["size"], content.size());
    EXPECT_EQ(p["sha1"], sha);
    EXPECT_TRUE(readFile(cacheFile(e.objectName)) == content) << "the object store holds the plain content";
    EXPECT_EQ(treeOf(postDir()), std::vector<std::string>{});
    EXPECT_EQ(treeOf(uploadsDir()), std::vector<std::string>{});
  }

  std::string cacheFile(const std::string& objectName) const {
    return dataDir() + "/cache/" + creds_.uid + "/" + objectName.substr(0, 2) + "/" + objectName;
  }

  static std::string lowerSha1(const std::string& content) {
    std::string h = HashOfMemory(content.data(), static_cast<int64_t>(content.size()), "sha-1");
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h;
  }
};

TEST_F(PostVersion, WholeFilesOfSeveralSizesArriveOnceAndDecryptIndependently) {
  struct Case {
    const char* path;
    size_t size;
    int64_t chunks;
  } cases[] = {
      {"Docs/big.bin", 12u << 20, 3},
      {"empty.txt", 0, 1},
      {"edge.bin", static_cast<size_t>(CHUNK_SIZE), 2},
      // Many turns of the copy's ring of blocks, and a last block that is not whole.
      {"odd.bin", (9u << 20) + 12345, 2},
  };
  unsigned seed = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string content = patternBytes(c.size, seed++);
    makeFile(c.path, content);
    if (std::string(c.path).find('/') != std::string::npos) (void)posted("Docs");
    standin_.clearLog();
    syncEntry e = posted(c.path);
    ASSERT_GT(e.nodeId, 0) << "the pull confirmed the new file";
    // The name travelled encrypted; the stand-in's record decrypts to it with another AES.
    Json rec;
    for (const Json& r : records("files"))
      if (r["id"].get<int64_t>() == e.serverId) rec = r;
    ASSERT_FALSE(rec.is_null());
    const std::string recipe = rec["cipher"];
    EXPECT_EQ(independentDecrypt(creds_.boxKey, recipe.substr(12), rec["name"]), c.path);
    EXPECT_EQ(sent("newFile"), 1u);
    EXPECT_GE(sent("pull"), 1u);

    ASSERT_EQ(postVersion(e), 0);
    EXPECT_EQ(sent("updateFile"), 1u);
    EXPECT_EQ(sent("fileChunk"), static_cast<size_t>(c.chunks - 1));
    for (const Json& chunk : standin_.log("box", "fileChunk"))
      EXPECT_NE(chunk["data"]["chunkName"].get<std::string>().substr(0, 2), "1_") << "chunk 1 went with the update";
    expectPosted(c.path, content, c.chunks);
  }
  // A first post has no earlier attempt to read: nothing of it is critical.
  for (const std::string& line : logLines("CRIT: ")) ADD_FAILURE() << line.substr(0, 300);
}

// A writer that appends between the copy and its check: nothing is posted, the
// folder is asked again (73); once the file is quiet the post carries one state.
TEST_F(PostVersion, FileChangingDuringTheCopyIsPostedOnceItIsQuiet) {
  makeFile("grow.log", patternBytes(300000, 9));
  syncEntry e = posted("grow.log");
  int calls = 0;
  setPostCopyHook([&](const std::string& source) {
    if (calls++ == 0) {
      FILE* f = std::fopen(source.c_str(), "ab");
      std::fputs("more lines\n", f);
      std::fclose(f);
    }
  });
  standin_.clearLog();
  EXPECT_EQ(postVersion(e), 73);
  EXPECT_EQ(sent("updateFile"), 0u);
  EXPECT_EQ(treeOf(postDir()), std::vector<std::string>{}) << "no half-made post stays";
  // The walk's old view of the file no longer matches it either.
  EXPECT_EQ(postVersion(e), 73);
  e = entryOf("grow.log");
  ASSERT_EQ(postVersion(e), 0);
  expectPosted("grow.log", readFile(disk("grow.log")), 1);
}

// The copy's writes fail midway (the file-size limit stands in for a full
// disk) while its reads and hashes go on ahead: nothing is posted, no
// half-made post stays, and the encryption waiting behind the copy ends with
// it. With room again the same entry posts.
TEST_F(PostVersion, CopyWhoseWritesFailMidwaySendsNothing) {
  const std::string content = patternBytes(static_cast<size_t>(CHUNK_SIZE + (3 << 20)), 14);
  makeFile("full.bin", content);
  syncEntry e = posted("full.bin");
  standin_.clearLog();
  struct rlimit room {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &room), 0);
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  struct rlimit small = room;
  small.rlim_cur = 3 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const int64_t rc = postVersion(e);
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &room), 0);
  EXPECT_EQ(::sigaction(SIGXFSZ, &before, nullptr), 0);
  EXPECT_EQ(rc, 70);
  EXPECT_EQ(sent("updateFile"), 0u);
  EXPECT_EQ(treeOf(postDir()), std::vector<std::string>{}) << "no half-made post stays";
  ASSERT_EQ(postVersion(e), 0);
  expectPosted("full.bin", content, 2);
}

// The answer to the first request is lost after the provider took it: the
// version is never announced twice; the pull names it, and the chunks left go.
TEST_F(PostVersion, LostAnswerToTheFirstRequestIsAdoptedAfterThePull) {
  const std::string content = patternBytes(static_cast<size_t>(2 * CHUNK_SIZE + 5000), 12);
  makeFile("lost.bin", content);
  syncEntry e = posted("lost.bin");
  standin_.control("POST", "faults", Json{{"kind", "cut"}, {"op", "updateFile"}});
  standin_.clearLog();
  EXPECT_NE(postVersion(e), 0);
  PostingRecord rec;
  ASSERT_EQ(readPostingRecord(postDir() + std::to_string(e.id) + "/", rec), 0);
  EXPECT_GT(rec.ended, 0);
  EXPECT_EQ(rec.chkSum, lowerSha1(content));
  (void)pullsAsked();
  EXPECT_EQ(postVersion(e), 64) << "not again before a pull";
  EXPECT_EQ(pullsAsked(), std::vector<std::string>{creds_.uid}) << "a pull that runs with the channel up too";
  EXPECT_EQ(sent("updateFile"), 1u);
  (void)pull();
  e = entryOf("lost.bin");
  e.fs = diskSide("lost.bin");
  EXPECT_EQ(postVersion(e), 0);
  EXPECT_EQ(sent("updateFile"), 1u) << "no second announcement";
  auto remote = versionsOfFile(e.serverId);
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0]["chunks"].get<std::vector<int64_t>>(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(plain(remote[0]["objectName"])["sha1"], lowerSha1(content));
  EXPECT_EQ(treeOf(postDir()), std::vector<std::string>{});
}

// A refused first request (the provider answered) leaves nothing it could
// hold: the next attempt sends the same chunks at once.
TEST_F(PostVersion, RefusedFirstRequestIsRepeatedWithTheSameChunks) {
  makeFile("refused.txt", "some text");
  syncEntry e = posted("refused.txt");
  standin_.control("POST", "faults", Json{{"kind", "code"}, {"op", "updateFile"}, {"code", 47}});
  standin_.clearLog();
  EXPECT_EQ(postVersion(e), 47);
  EXPECT_EQ(postVersion(e), 0);
  auto ups = standin_.log("box", "updateFile");
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0]["data"]["chunkName"], ups[1]["data"]["chunkName"]);
  EXPECT_EQ(ups[0]["data"]["cipher"], ups[1]["data"]["cipher"]);
  expectPosted("refused.txt", "some text", 1);
}

TEST_F(PostVersion, RowsTheProviderHasNotNumberedAndReadOnlyMembersPostNothing) {
  makeFile("new.txt", "x");
  syncEntry e = entryOf("new.txt");
  e.db = SyncSide();
  ASSERT_EQ(postFile(e, creds_), 0);
  syncEntry unconfirmed = entryOf("new.txt");
  EXPECT_EQ(unconfirmed.nodeId, 0);
  standin_.clearLog();
  EXPECT_EQ(postVersion(unconfirmed), 64);
  unconfirmed.id = 0;
  EXPECT_EQ(postVersion(unconfirmed), 64);
  (void)pull();
  syncEntry ro = entryOf("new.txt");
  ro.readOnly = 1;
  recorder().clear();
  EXPECT_EQ(postVersion(ro), 0);
  auto notes = recorder().events(AEV_NOTIFICATION);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].file, appTextFmt(104, {{"BOXNAME", "Team"}, {"FILENAME", "Team/new.txt"}}));
  EXPECT_EQ(sent("updateFile"), 0u);
  EXPECT_EQ(treeOf(postDir()), std::vector<std::string>{});
}

// The post was cut off after chunk 1 went out and before the others were
// made (the folder counts one chunk made, holds none and no "done"): the
// upload thread makes them again from the object store's copy with the
// version's recipe, and the provider gets the whole version, not a stale
// folder's first chunk alone.
TEST_F(PostVersion, ChunksNotYetMadeWhenThePostWasCutOffAreMadeAgain) {
  const std::string content = patternBytes(static_cast<size_t>(2 * CHUNK_SIZE + 999), 31);
  makeFile("cut.bin", content);
  syncEntry e = posted("cut.bin");
  standin_.control("POST", "faults", Json{{"kind", "code"}, {"op", "fileChunk"}, {"code", 47}});
  EXPECT_EQ(postVersion(e), 47);
  auto names = treeOf(uploadsDir());
  ASSERT_FALSE(names.empty());
  const std::string dir = uploadsDir() + names[0].substr(0, names[0].find('/')) + "/";
  const std::string second = findChunkFile(dir, 2);
  ASSERT_FALSE(second.empty());
  const auto made = listChunkFiles(dir);
  ASSERT_TRUE(made.has_value());
  for (const auto& [n, chunk] : *made) std::filesystem::remove(dir + chunk);
  std::filesystem::remove(dir + "done");
  writeFile(dir + "made", "1");
  standin_.clearLog();

  ulForgetRetries();
  EXPECT_EQ(ulPrepareResume(), 0);
  EXPECT_EQ(ulDoResume(), 0);
  auto sentChunks = standin_.log("box", "fileChunk");
  ASSERT_EQ(sentChunks.size(), 2u);
  EXPECT_EQ(sentChunks[0]["data"]["chunkName"], second) << "made again as it was made the first time";
  e = entryOf("cut.bin");
  auto remote = versionsOfFile(e.serverId);
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote[0]["chunks"].get<std::vector<int64_t>>(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(plain(remote[0]["objectName"])["sha1"], lowerSha1(content));
  EXPECT_EQ(treeOf(uploadsDir()), std::vector<std::string>{});
}

#ifdef VANTORO_CRASH_POINTS
// A forked child posts a three-chunk version and dies at one step (a crash
// point, a kill during encryption, or a kill while the stand-in holds a
// request). After a new start the provider holds at most one version of the
// change, and post/ keeps only what a later pass or the upload thread needs.
TEST_F(PostVersion, KilledPostLeavesOneVersionAndResumableFolders) {
  enum Hand { Point, Encrypting, EncryptingLast, HoldBefore, HoldAfter, HoldChunk3 };
  struct Case {
    const char* name;
    Hand hand;
    const char* point;
    bool uploads;  // handed to the upload thread (named by its object)
  } cases[] = {
      {"encrypting", Encrypting, nullptr, false},
      {"update held before", HoldBefore, nullptr, false},
      {"update held after", HoldAfter, nullptr, false},
      {"after objectName", Point, "post.objectName", true},
      {"after version row", Point, "post.versionRow", true},
      {"after chunk 2 of 3", HoldChunk3, nullptr, true},
      // Chunk 3 is made only once chunk 1 went out: the kill finds it made
      // but not counted, and the chunks go on from the plain copy.
      {"encrypting chunk 3 after the first request", EncryptingLast, nullptr, true},
  };
  unsigned seed = 50;
  int64_t shift = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "kill-" + std::to_string(seed) + ".bin";
    const std::string content = patternBytes(static_cast<size_t>(2 * CHUNK_SIZE + 777), seed++);
    makeFile(path, content);
    syncEntry e = posted(path);
    ASSERT_GT(e.nodeId, 0);
    Json fault;
    if (c.hand == HoldBefore || c.hand == HoldAfter)
      fault = standin_.control("POST", "faults",
                               Json{{"kind", "hold"}, {"op", "updateFile"}, {"when", c.hand == HoldAfter ? "after" : "before"},
                                    {"ms", 60000}})["faults"][0];
    if (c.hand == HoldChunk3)
      fault = standin_.control("POST", "faults", Json{{"kind", "hold"}, {"op", "fileChunk"}, {"chunk", 3},
                                                      {"when", "before"}, {"ms", 60000}})["faults"][0];
    standin_.clearLog();
    (void)CURL_Pool_DeleteHandleByThreadName(threadBlock().threadName);
    pid_t pid = fork();
    if (pid == 0) {
      if (c.point) setenv("VANTORO_CRASH_AT", c.point, 1);
      crashPointRearm();
      // Before chunk 1 is handed on, nothing has gone out.
      if (c.hand == Encrypting || c.hand == EncryptingLast)
        setChunkDoneHook([last = c.hand == EncryptingLast](int64_t n) {
          if (n == (last ? 3 : 1)) ::raise(SIGKILL);
        });
      threadBlock().db = nullptr;
      if (openDb(threadBlock().db, "") != 0) _exit(3);
      (void)postVersion(e);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    if (!fault.is_null()) {
      const bool held = waitUntil(
          [&] {
            for (const auto& x : standin_.log("box", ""))
              if (x.value("held", false)) return true;
            return false;
          },
          60000);
      ::kill(pid, SIGKILL);
      EXPECT_TRUE(held);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    if (!fault.is_null())
      standin_.control("POST", "faults/" + std::to_string(fault["id"].get<int64_t>()) + "/release");

    // The new start.
    ASSERT_EQ(startupCleanup(), 0);
    ASSERT_EQ(resumeInterruptedPosts(dataPaths()), 0);
    const std::string P = postDir() + std::to_string(e.id) + "/";
    if (c.uploads) {
      EXPECT_FALSE(std::filesystem::exists(P));
      auto names = treeOf(uploadsDir());
      ASSERT_FALSE(names.empty());
      const std::string objectName = names[0].substr(0, names[0].find('/'));
      const std::string dir = uploadsDir() + objectName + "/";
      if (c.hand == Point) {
        PostingRecord rec;
        ASSERT_EQ(readPostingRecord(dir, rec), 0) << "the upload thread can make the row";
        EXPECT_EQ(rec.fileId, e.id);
        // Chunk 2 is made beside the first request: a kill may come before
        // it, and then the folder says so and the upload thread makes it.
        if (findChunkFile(dir, 2).empty()) {
          EXPECT_EQ(readFile(dir + "made"), "1");
          EXPECT_FALSE(std::filesystem::exists(dir + "done"));
        }
      } else if (c.hand == EncryptingLast) {
        EXPECT_FALSE(std::filesystem::exists(dir + "done"));
        EXPECT_EQ(readFile(dir + "made"), "2");
      } else {
        EXPECT_TRUE(findChunkFile(dir, 2).empty()) << "accepted chunks are gone";
        EXPECT_FALSE(findChunkFile(dir, 3).empty());
      }
      EXPECT_EQ(postVersion(e), 64) << "the next version waits for the upload thread";
      // The upload thread's next run sends what is left.
      ulForgetRetries();
      EXPECT_EQ(ulPrepareResume(), 0);
      EXPECT_EQ(ulDoResume(), 0);
      EXPECT_EQ(treeOf(uploadsDir()), std::vector<std::string>{});
      EXPECT_EQ(treeOf(postDir()), std::vector<std::string>{});
      auto remote = versionsOfFile(e.serverId);
      ASSERT_EQ(remote.size(), 1u) << "one version of the change";
      EXPECT_EQ(remote[0]["objectName"], objectName);
      EXPECT_EQ(remote[0]["chunks"].get<std::vector<int64_t>>(), (std::vector<int64_t>{1, 2, 3}));
      EXPECT_EQ(plain(objectName)["sha1"], lowerSha1(content));
      EXPECT_EQ(one("select count(*) from versions where objectName = '" + objectName + "' and fileId = " +
                    std::to_string(e.id)),
                "1");
      continue;
    }
    // Before the provider named anything: the folder stays only when the
    // first request may have gone out.
    const bool mayHaveGone = c.hand != Encrypting;
    EXPECT_EQ(std::filesystem::exists(P + "posting"), mayHaveGone);
    if (mayHaveGone) {
      EXPECT_EQ(postVersion(e), 64) << "a pull must tell first";
      // The pull begins after the attempt ended (the start above); the
      // clock only ever moves on.
      shift += 20'000'000;
      setClockHook([shift] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               shift;
      });
      (void)pull();
      e = entryOf(path);
      e.fs = diskSide(path);
    } else {
      EXPECT_EQ(treeOf(postDir()), std::vector<std::string>{});
    }
    ASSERT_EQ(postVersion(e), 0);
    auto remote = versionsOfFile(e.serverId);
    ASSERT_EQ(remote.size(), 1u) << "one version of the change";
    EXPECT_EQ(remote[0]["chunks"].get<std::vector<int64_t>>(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(plain(remote[0]["objectName"])["sha1"], lowerSha1(content));
    EXPECT_EQ(treeOf(postDir()), std::vector<std::string>{});
  }
}
#endif

}  // namespace
}  // namespace vt
