// Download resume: chunk folders left in downloads/ are finished, removed or kept for a later call, without asking the provider for what is there.
#include "sync/pull/dlresume.h"

#include <gtest/gtest.h>

#include "sync/local/chunkcipher.h"
#include "sync/pull/dl_fixture.h"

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

}  // namespace
