// Two whole clients and the provider stand-in: A's own upload cut short by a provider that dies while a chunk is in flight, finished after the provider is back without sending again what it had, and arriving whole on B's disk.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "support/e2eclient.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

using SJson = vt::E2eClient::Json;

// The clients' own timers set the floors of the waits. A's new file: the
// folder claim comes 10-12 s after the last change, the file record is
// confirmed by a pull and the version follows after a second quiet period.
// B: a pulled version is queued once it is 8 s old, at a pull pass every 10 s.
constexpr int64_t kNewFilePostedFloorMs = 30000;
// The upload thread looks at parked posts every 10 s.
constexpr int64_t kUploadCycleMs = 10000;
constexpr int64_t kChunkBytes = 5242879;

// The chunk number a fileChunk push names in front of its "chunkName".
int64_t chunkOf(const SJson& entry) {
  if (!entry.contains("data") || !entry["data"].is_object()) return 0;
  const std::string name = entry["data"].value("chunkName", "");
  size_t bar = name.find('_');
  if (bar == std::string::npos || bar == 0) return 0;
  return std::atoll(name.substr(0, bar).c_str());
}

// fileChunk pushes of one chunk number in the stand-in's log (since its start).
int chunkPosts(vt::Standin& standin, int64_t n) {
  int count = 0;
  for (const auto& e : standin.log("box", "fileChunk"))
    if (chunkOf(e) == n) ++count;
  return count;
}

// B's download requests of one chunk number (since the stand-in's start).
int downloadRequests(vt::Standin& standin, int64_t n) {
  int count = 0;
  for (const auto& e : standin.log("box", "requestFile"))
    if (e.contains("data") && e["data"].is_object() && e["data"].value("chunkNum", 0) == n) ++count;
  return count;
}

bool uploadChunkHeld(vt::Standin& standin) {
  for (const auto& e : standin.log("box", "fileChunk"))
    if (e.value("held", false)) return true;
  return false;
}

// A file written beside the box and moved in whole: the folder thread meets
// one finished file, never a half-written one.
void dropIntoBox(vt::E2eClient& c, const std::string& box, const std::string& name, const std::string& bytes) {
  const std::string staged = c.home() + "/staged.tmp";
  vt::writeFile(staged, bytes);
  fs::rename(staged, c.boxFile(box, name));
}

class Upload : public vt::E2ePair {};

// The first chunk travels with the version's own request (updateFile); the
// rest as fileChunk pushes. The provider dies while chunk 2 is held: A parks
// the post, its upload thread sends chunks 2 and 3 once the provider is back,
// and neither the first chunk nor the version request go again.
TEST_F(Upload, AProviderKilledMidUploadIsResumedWithoutSendingChunkOneAgain) {
  ASSERT_NO_FATAL_FAILURE(shareBox());
  const std::string name = "resumed upload.bin";
  const std::string bytes = vt::patternBytes(2 * kChunkBytes + 3000, 27);  // three chunks
  standin().fault(
      SJson{{"kind", "hold"}, {"op", "fileChunk"}, {"chunk", 2}, {"boxId", boxServerId()}, {"ms", 600000}});
  dropIntoBox(a(), box(), name, bytes);
  ASSERT_TRUE(vt::waitFor([&] { return uploadChunkHeld(standin()); }, kNewFilePostedFloorMs)) << a().log();
  // Up to the hold: one version request (with chunk 1), no other chunk.
  EXPECT_EQ(standin().log("box", "updateFile").size(), 1u);
  EXPECT_EQ(chunkPosts(standin(), 1), 0);
  // B learns of the version and asks for its chunks before they are all
  // there, as it would on a slow upload: the chunk still missing is refused.
  ASSERT_TRUE(vt::waitFor([&] { return downloadRequests(standin(), 2) > 0; }, vt::kDownloadFloorMs)) << b().log();
  EXPECT_EQ(downloadRequests(standin(), 1), 1);

  standin().kill9();
  ASSERT_TRUE(standin().start()) << standin().output();  // same port and state, no faults, an empty log

  // B gets the whole file once A's upload thread has sent the rest.
  EXPECT_TRUE(vt::waitFor([&] { return vt::sameFile(b().boxFile(box(), name), bytes); },
                          kUploadCycleMs + vt::kDownloadFloorMs))
      << a().log() << b().log();
  EXPECT_EQ(chunkPosts(standin(), 1), 0) << "chunk 1 was sent again";
  EXPECT_EQ(standin().log("box", "updateFile").size(), 0u) << "the version was posted again";
  EXPECT_EQ(standin().log("box", "newFile").size(), 0u);
  EXPECT_GE(chunkPosts(standin(), 2), 1);
  EXPECT_GE(chunkPosts(standin(), 3), 1);
  // B goes on after the chunk it had.
  EXPECT_EQ(downloadRequests(standin(), 1), 0) << "B fetched chunk 1 again";
  // A refused chunk is a transfer fault, not a spoiled version: B keeps the file's download on.
  for (const SJson& e : b().events(6)) EXPECT_EQ(e.value("text", "").find("corrupt"), std::string::npos) << e.dump();
  EXPECT_EQ(b().one("select state & 16 from files where name = '" + name + "'"), "16");

  // The provider holds one version of the file, complete and equal to it.
  const std::string objectName =
      a().one("select v.objectName from versions v join files f on f.id = v.fileId where f.name = '" + name + "'");
  ASSERT_FALSE(objectName.empty());
  SJson versions = standin().control("GET", "records?boxId=" + std::to_string(boxServerId()) + "&kind=versions");
  int ofFile = 0;
  for (const auto& v : versions["records"])
    if (v.value("objectName", "") == objectName) {
      ++ofFile;
      EXPECT_EQ(v["chunks"], SJson::array({1, 2, 3}));
    }
  EXPECT_EQ(ofFile, 1);
  EXPECT_EQ(versions["records"].size(), 1u);
  SJson plain = standin().control(
      "POST", "plain",
      SJson{{"objectName", objectName},
           {"boxKey", a().one("select boxKey from boxes where name = '" + box() + "'")}});
  EXPECT_EQ(plain.value("size", 0), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(plain.value("sha1", ""), vt::sha1Of(bytes));

  // A's parked post is done with; both databases are sound; one version each.
  EXPECT_TRUE(vt::waitFor([&] { return fs::is_empty(a().dataFolder() + "uploads"); }, 0)) << a().log();
  for (vt::E2eClient* c : {&a(), &b()}) {
    EXPECT_EQ(c->one("pragma integrity_check"), "ok");
    EXPECT_EQ(c->one("select count(*) from versions v join files f on f.id = v.fileId where f.name = '" + name + "'"),
              "1");
  }
  // TearDown ends the test with checkSecrets() over these.
  keepSecret({bytes.substr(0, 32), bytes.substr(kChunkBytes, 32), name});
}

}  // namespace
