// Download resume: chunk folders left in downloads/ are finished, removed or kept for a later call, without asking the provider for what is there.
#include "sync/pull/dlresume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/clock.h"
#include "core/lang.h"
#include "sync/local/chunkcipher.h"
#include "sync/pull/dl_fixture.h"
#include "sync/pull/dlrequests.h"
#include "sync/workers.h"
#include "support/nooverride.h"
#include "support/unusabletrash.h"

namespace {

class Resume : public vt::DlHome {
 protected:
  void SetUp() override {
    vt::DlHome::SetUp();
    if (HasFatalFailure()) return;
    makeBox();
    // Any chunk request would go to an address that answers nothing.
    Raw(dbFile()).exec("update boxes set providerUrl = 'https://127.0.0.1:9/'");
  }
  std::string chunkDir(const std::string& objectName) const { return dataDir() + "/downloads/" + objectName + "/"; }
  // The version's chunks, made as the poster makes them.
  void chunksOf(const std::string& objectName, const std::string& plain) {
    const std::string src = homePath("plain.bin");
    vt::writeFile(src, plain);
    ASSERT_EQ(encryptToChunks(src, chunkDir(objectName), key_, iv_), 0);
  }
  // The download thread for the life of the object: its database connection
  // is its own, and it ends at the quit flag.
  struct DownloadThread {
    DownloadThread() : thread(dlThread, &appState) {}
    ~DownloadThread() {
      appState.quitFlag = true;
      thread.join();
      appState.quitFlag = false;
    }
    std::thread thread;
  };
  // Queues what the pull's check of fetched versions finds, as its next pass
  // would, and waits (bounded) until the download thread has taken it and
  // let it go.
  bool checkAsThePullWould() {
    const size_t before = logLines("Deleting request").size();
    (void)pullCheckVersions();
    return vt::waitUntil([&] { return logLines("Deleting request").size() > before; }, 20000, 10);
  }
};

TEST_F(Resume, EmptyDownloadsFolderIsNoWork) {
  EXPECT_EQ(dlResumer(), 0);
  EXPECT_TRUE(recorder().events().empty());
}

TEST_F(Resume, FoldersWithoutAVersionRowOrOfADeletedFileAreRemoved) {
  vt::writeFile(chunkDir(obj("nobody")) + "1_" + std::string(40, 'a'), "x");
  int64_t f = addFile("gone.txt", 0x2000 | FILE_PERM_DELETED, 0);
  addVersion(f, obj("gone1"), "gone", 100);
  vt::writeFile(chunkDir(obj("gone1")) + "1_" + std::string(40, 'b'), "y");
  vt::writeFile(dataDir() + "/downloads/.placing", "");
  clearLog();
  EXPECT_EQ(dlResumer(), 0);
  EXPECT_FALSE(std::filesystem::exists(chunkDir(obj("nobody"))));
  EXPECT_FALSE(std::filesystem::exists(chunkDir(obj("gone1"))));
  EXPECT_TRUE(std::filesystem::exists(dataDir() + "/downloads/.placing")) << "dot entries are not chunk folders";
  EXPECT_TRUE(logLines("Downloaded ").empty()) << "no chunk was requested";
}

// All chunks there: decrypted, checked and placed with no request; a kept
// version goes into the object store only.
TEST_F(Resume, CompleteChunkFoldersArePlacedWithoutARequest) {
  const std::string plain = std::string(6 * 1024 * 1024, 'p') + "tail";
  int64_t f = addFile("big.bin");
  int64_t v = addVersion(f, obj("big1"), plain, 100, 0);
  chunksOf(obj("big1"), plain);
  int64_t k = addFile("old.txt");
  addVersion(k, obj("old1"), "older content", 100, VERSION_KEPT);
  addVersion(k, obj("old2"), "newest", 200, 0);
  chunksOf(obj("old1"), "older content");
  clearLog();

  EXPECT_EQ(dlResumer(), 1);
  EXPECT_TRUE(logLines("Downloaded ").empty());
  EXPECT_TRUE(vt::readFile(local("big.bin")) == plain);
  EXPECT_TRUE(vt::readFile(cacheFile(obj("big1"))) == plain);
  EXPECT_EQ(one("select objectName from files where id = " + std::to_string(f)), obj("big1"));
  EXPECT_NE(num("select state from versions where id = " + std::to_string(v)) & VERSION_CACHED, 0);
  EXPECT_FALSE(std::filesystem::exists(chunkDir(obj("big1"))));

  EXPECT_EQ(vt::readFile(cacheFile(obj("old1"))), "older content");
  EXPECT_FALSE(std::filesystem::exists(local("old.txt"))) << "a kept version is not placed";
  EXPECT_FALSE(std::filesystem::exists(chunkDir(obj("old1"))));

  auto transfers = recorder().events(AEV_TRANSFERRING);
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].stuff, 1);
  EXPECT_EQ(transfers[1].stuff, 0);
  EXPECT_EQ(dlResumer(), 0) << "nothing left";
}

// A file set "Local off" while its download was cut short: after the restart
// its complete chunks go into the object store, never into the box folder.
TEST_F(Resume, CompleteChunksOfAFileSetLocalOffAreStoredNotPlaced) {
  const std::string plain = "switched off while it came";
  int64_t f = addFile("off.txt", 0x2000 | 0x2000000, 0);
  int64_t v = addVersion(f, obj("off1"), plain, 100);
  chunksOf(obj("off1"), plain);
  EXPECT_EQ(dlResumer(), 1);
  EXPECT_FALSE(std::filesystem::exists(local("off.txt")));
  EXPECT_EQ(vt::readFile(cacheFile(obj("off1"))), plain);
  EXPECT_NE(num("select state from versions where id = " + std::to_string(v)) & VERSION_CACHED, 0);
  EXPECT_EQ(num("select state from files where id = " + std::to_string(f)), 0);
  EXPECT_FALSE(std::filesystem::exists(chunkDir(obj("off1"))));
  EXPECT_EQ(dlResumer(), 0) << "nothing left";
}

// A chunk cut off while it was received has no SHA-1 in its name: it is
// fetched again, never decrypted as it stands.
TEST_F(Resume, HalfReceivedChunkIsFetchedAgainNotTakenAsComplete) {
  const std::string plain(1000, 'h');
  int64_t f = addFile("h.txt");
  addVersion(f, obj("h1"), plain, 100);
  chunksOf(obj("h1"), plain);
  const std::string name = findChunkFile(chunkDir(obj("h1")), 1);
  ASSERT_FALSE(name.empty());
  std::filesystem::rename(chunkDir(obj("h1")) + name, chunkDir(obj("h1")) + "1_");
  EXPECT_EQ(dlResumer(), 0) << "the request fails: the folder stays for a later call";
  const std::string cut = chunkDir(obj("h1")) + "1_";
  EXPECT_TRUE(!std::filesystem::exists(cut) || std::filesystem::file_size(cut) == 0) << "the cut bytes are gone";
  EXPECT_TRUE(std::filesystem::exists(chunkDir(obj("h1"))));
  EXPECT_FALSE(std::filesystem::exists(local("h.txt")));
  EXPECT_EQ(num("select state from versions where objectName = '" + obj("h1") + "'") & VERSION_CORRUPT, 0);
  EXPECT_EQ(num("select state from files where id = " + std::to_string(f)) & 4, 0);
}

// Chunks whose bytes cannot be decrypted matched the provider's checksum, so
// fetching them again cannot help: the corrupt path, once.
TEST_F(Resume, UndecryptableChunksTakeTheCorruptPath) {
  int64_t f = addFile("c.txt");
  addVersion(f, obj("c1"), "content", 100);
  vt::writeFile(chunkDir(obj("c1")) + "1_" + sha1(std::string(17, 'z')), std::string(17, 'z'));
  EXPECT_EQ(dlResumer(), 0);
  EXPECT_NE(num("select state from versions where objectName = '" + obj("c1") + "'") & VERSION_CORRUPT, 0);
  EXPECT_NE(num("select state from files where id = " + std::to_string(f)) & FILE_SUBSCRIBED, 0)
      << "only the version is spoiled";
  EXPECT_FALSE(std::filesystem::exists(chunkDir(obj("c1"))));
  EXPECT_EQ(recorder().events(AEV_NOTIFICATION).size(), 1u);
}

// A reader's unshared edit goes to the trash before a new version takes its
// place. While the trash cannot take it, the edit stays and the file is not
// replaced: the user is told once, naming the file and why; the download
// thread makes one try and then one per pause (10 s, doubling), never again
// at once, so that its passes stay few and its log quiet; a request the pull
// queues meanwhile costs no try, and nothing is fetched again. Once the trash
// can take the edit, the next try puts it there and places the version. The
// read-only trash refuses root too: the test thread, and the download thread
// it starts, give up root's right to write into any folder.
TEST_F(Resume, AnUnusableTrashPutsAReadersPlacementOffWithoutSpinning) {
  Raw(dbFile()).exec("update users set roleId = " + std::to_string(ROLE_READ));
  const std::string trash = homePath(".local/share/Trash");
  int i = 0;
  for (const vt::UnusableTrash& c : vt::unusableTrashes(trash)) {
    SCOPED_TRACE(c.name);
    const std::string tag = "edit" + std::to_string(i++);
    const std::string name = tag + ".txt";
    const std::string fresh = "the new version of " + name;
    const int64_t f = addFile(name, 0x2000 | 0x2000000, FILE_SUBSCRIBED, obj(tag + "0"));
    addVersion(f, obj(tag + "0"), "old", 100, VERSION_CACHED, 800);
    const int64_t v = addVersion(f, obj(tag + "1"), fresh, 200, 0, 801);
    chunksOf(obj(tag + "1"), fresh);
    vt::writeFile(local(name), "edited here");
    c.spoil();
    recorder().clear();
    clearLog();
    const std::string shown = "Docs/" + name;
    auto tries = [&] { return logLines("Not placing " + shown).size(); };
    auto told = [&] {
      std::vector<std::string> texts;
      for (const auto& e : recorder().events(AEV_NOTIFICATION)) texts.push_back(e.file);
      return texts;
    };
    const std::vector<std::string> putOff = {
        appTextFmt(553, {{"FILE", shown}, {"REASON", trash + ": " + std::strerror(c.err)}})};
    vt::FakeClock clock(unixMicros());
    vt::NoOverride noOverride;
    ASSERT_TRUE(noOverride.ok());
    DownloadThread thread;
    EXPECT_TRUE(vt::waitUntil([&] { return !told().empty(); }, 20000, 20)) << "the user is told";
    // What a thread that takes the placement up again at once would do meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_LE(logLines("Polling ").size(), 4u) << "the download thread spins";
    EXPECT_EQ(tries(), 1u);
    EXPECT_EQ(told(), putOff);
    EXPECT_EQ(vt::readFile(local(name)), "edited here");
    EXPECT_FALSE(std::filesystem::exists(chunkDir(obj(tag + "1"))));
    EXPECT_EQ(vt::readFile(cacheFile(obj(tag + "1"))), fresh) << "kept in the store";
    EXPECT_NE(num("select state from versions where id = " + std::to_string(v)) & VERSION_CACHED, 0);

    // The pull queues it at every pass: no try before the pause is over,
    // and the pause doubles with each try.
    ASSERT_TRUE(checkAsThePullWould());
    EXPECT_EQ(tries(), 1u);
    clock.advanceMs(10000);
    ASSERT_TRUE(checkAsThePullWould());
    EXPECT_EQ(tries(), 2u);
    clock.advanceMs(10000);
    ASSERT_TRUE(checkAsThePullWould());
    EXPECT_EQ(tries(), 2u) << "the second pause is 20 s";
    EXPECT_EQ(vt::readFile(local(name)), "edited here");
    EXPECT_EQ(told(), putOff) << "told once";
    EXPECT_EQ(vt::readFile(cacheFile(obj(tag + "1"))), fresh);

    c.mend();
    clock.advanceMs(10000);
    ASSERT_TRUE(checkAsThePullWould());
    EXPECT_EQ(vt::readFile(local(name)), fresh);
    EXPECT_EQ(vt::readFile(trash + "/files/" + name), "edited here");
    EXPECT_EQ(one("select objectName from files where id = " + std::to_string(f)), obj(tag + "1"));
    std::vector<std::string> all = putOff;
    all.push_back(appTextFmt(547, {{"FILE", shown}}));
    EXPECT_EQ(told(), all);
    EXPECT_EQ(logLines("Downloaded ").size(), 0u) << "nothing fetched again";
  }
}

// A folder whose placement fails before its chunks go (here the version's
// record cannot be written, as on a full disk) keeps them for a later call,
// which the download thread makes after its idle wait: it does not decrypt
// and fail again pass after pass.
TEST_F(Resume, AFolderWhosePlacementFailsIsTakenUpAfterTheIdleWait) {
  const std::string plain = "cannot be recorded yet";
  const int64_t f = addFile("rec.txt");
  addVersion(f, obj("rec1"), plain, 100);
  chunksOf(obj("rec1"), plain);
  Raw(dbFile()).exec("create trigger refuse before update of state on versions when new.state & 8 != 0 and "
                     "old.state & 8 = 0 begin select raise(abort, 'database or disk is full'); end");
  clearLog();
  vt::FakeClock clock(unixMicros());
  {
    DownloadThread thread;
    EXPECT_TRUE(vt::waitUntil([&] { return !logLines("failed setting downloaded status").empty(); }, 20000, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(logLines("Polling ").size(), 4u) << "the download thread spins";
    // The thread's first pass waits for nothing: its idle pass looks once more.
    EXPECT_LE(logLines("failed setting downloaded status").size(), 2u);
  }
  EXPECT_TRUE(std::filesystem::exists(chunkDir(obj("rec1")))) << "kept for a later call";
  Raw(dbFile()).exec("drop trigger refuse");
  EXPECT_EQ(dlResumer(), 1);
  EXPECT_EQ(vt::readFile(local("rec.txt")), plain);
  EXPECT_FALSE(std::filesystem::exists(chunkDir(obj("rec1"))));
}

}  // namespace
