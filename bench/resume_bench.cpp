// Speed of the upload thread's two transfers against the provider stand-in on
// loopback, as a ratio against the curl command-line tool sending the same
// bytes to the same stand-in in the same run.
//
//   resume:  a parked 100 MiB post (chunks 2 to 21 in uploads/) finished by
//            ulPrepareResume + ulDoResume; the tool posts the same chunk files
//            as the same "fileChunk" requests, one process with --next
//   publish: a 100 MiB version published by ulPublish (its cached plain object
//            goes with the event); the tool posts the same event request with
//            the same file
//
// Counters: client_MBps and tool_MBps (averaged over the iterations) and
// ratio = client_MBps / tool_MBps (1.0 = as fast as the tool). Needs
// /usr/bin/python3 with the stand-in's packages and the curl tool; without
// them the benchmarks are skipped with an error.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "box/publish.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "crypto/hash.h"
#include "protocol/boxrequest.h"
#include "protocol/filerequests.h"
#include "store/db.h"
#include "sync/local/tUpload.h"
#include "sync/local/ulrequest.h"

#include "standinbox.h"

namespace {

using bench::runTool;

namespace fs = std::filesystem;

constexpr int64_t kSize = 100LL * 1024 * 1024;

// The stand-in, a box at it whose owner is this client, one file in the box
// and the version's encrypted chunks made once, and the rows that hold them
// in the database.
struct Fixture : standinbox::ChunkedFileBox {
  Fixture() : ChunkedFileBox("resume", kSize, {"downloads", "uploads", "cache"}, true) {
    if (error.empty()) makeRows();
  }

  // The box, the own member and the file as the database holds them.
  bool makeRows() {
    creds.uid = "benchuid";
    bool ok = sqlExec("insert into boxes (id, providerUrl, serverId, uid, name, boxKey, email, accessCode, state) "
                      "values (1, ?, ?, ?, 'Bench', ?, ?, ?, 0)",
                      {creds.providerUrl, creds.serverId, creds.uid, creds.boxKey, creds.email, creds.accessCode}) == 0 &&
              sqlExec("insert into users (id, microTime, boxId, nodeId, serverId, roleId, email, name) values "
                      "(1, 1, 1, 1, 1, 5, ?, 'Owner')",
                      {creds.email}) == 0 &&
              sqlExec("insert into files (id, microTime, boxId, nodeId, serverId, name, perms, objectName) values "
                      "(1, 1, 1, ?, ?, 'bench.bin', 8192, '')",
                      {nodeId, fileId}) == 0;
    if (!ok) error = "rows not written";
    return ok;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds(const std::function<bool()>& run, bool* ok) {
  auto t = std::chrono::steady_clock::now();
  *ok = run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void report(benchmark::State& state, double clientSeconds, double toolSeconds, int64_t iterations,
            int64_t bytes = kSize) {
  double mb = static_cast<double>(bytes) / (1024.0 * 1024.0) * static_cast<double>(iterations);
  double client = mb / clientSeconds, tool = mb / toolSeconds;
  state.counters["client_MBps"] = client;
  state.counters["tool_MBps"] = tool;
  state.counters["ratio"] = client / tool;
}

// Chunk 1 posted, the other chunks parked as uploads/<version id>, the
// version row naming the new object.
bool parkPost(Fixture& f, std::string& objectName) {
  const std::string first = f.dir + "/first/";
  fs::remove_all(first);
  fs::create_directories(first);
  fs::copy_file(f.chunkStore + f.chunks[0], first + f.chunks[0]);
  int64_t err = -1;
  objectName = postUpdateFile(f.creds, f.nodeId, f.fileId, "", kSize, "2026-01-01 00:00:00",
                              "0000000000000000000000000000000000000000", first, f.recipe, err);
  if (err != 0) return false;
  (void)sqlExec("delete from versions");
  if (sqlExec("insert into versions (id, fileId, serverId, size, modDate, chkSum, userId, objectName, cipher, state) "
              "values (7, 1, -1, ?, 'd', 'x', 1, ?, ?, 1048584)",
              {kSize, objectName, f.recipe}) != 0)
    return false;
  const std::string up = dataPaths().uploads + "7/";
  fs::remove_all(up);
  fs::create_directories(up);
  for (size_t i = 1; i < f.chunks.size(); ++i) fs::copy_file(f.chunkStore + f.chunks[i], up + f.chunks[i]);
  SaveFile(up + "objectName", objectName, true);
  return true;
}

std::string lastObject;  // the version the last resumption finished, for publishing

void BM_ResumeParked100MiB(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const std::string caFile = f.info["caFile"];
  double client = 0, tool = 0;
  int64_t n = 0;
  for (auto _ : state) {
    if (!parkPost(f, lastObject)) return state.SkipWithError("parking failed");
    bool ok = false;
    client += seconds([&] {
      (void)ulPrepareResume();
      (void)ulDoResume();
      return !fs::exists(dataPaths().uploads + "7");
    }, &ok);
    if (!ok) return state.SkipWithError("client resumption failed");

    const std::vector<std::string> args =
        standinbox::curlChunkPosts(f.creds, caFile, lastObject, f.chunkStore, f.chunks, 1);
    tool += seconds([&] { return runTool(args); }, &ok);
    if (!ok) return state.SkipWithError("curl tool post failed");
    ++n;
  }
  // Chunks 2 to 21: the plain bytes of all but the first chunk.
  report(state, client, tool, n, kSize - CHUNK_SIZE);
}

void BM_Publish100MiB(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  if (lastObject.empty()) return state.SkipWithError("no version was posted");
  // The version's numbers at the stand-in and its plain object in the store.
  JsonDoc reply = standinbox::pullEverything(f.creds);
  int64_t vNode = 0, vId = 0;
  if (reply) standinbox::findRecord(reply, lastObject, "versions", vNode, vId);
  if (vId == 0) return state.SkipWithError("no version record");
  (void)sqlExec("update versions set nodeId = ?, serverId = ? where id = 7", {vNode, vId});
  const std::string cached = getCachePath(f.creds.uid, lastObject);
  {
    std::ofstream out(cached, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, 'p');
    for (int64_t i = 0; i < kSize / static_cast<int64_t>(block.size()); ++i) out.write(block.data(), block.size());
  }
  const std::string link = sha1Hex("bench.bin") + "/bench.bin";
  const std::string caFile = f.info["caFile"];
  BoxRequest ev = boxRequestBase(f.creds, "push");
  ev["dataType"] = "event";
  ev["type"] = 128;
  ev["subjectNodeId"] = vNode;
  ev["subjectId"] = vId;
  ev["detail1"] = link;
  ev["detail2"] = "";
  const std::string eventText = composeBoxRequest(ev);
  double client = 0, tool = 0;
  int64_t n = 0;
  for (auto _ : state) {
    (void)sqlExec("update versions set state = 1049352 where id = 7");
    bool ok = false;
    client += seconds([&] {
      (void)ulPublish(ulRequest{1, "Bench", link, 1, lastObject, vNode, vId});
      return lastBoxError() == 0;
    }, &ok);
    if (!ok) return state.SkipWithError("client publish failed");
    tool += seconds([&] {
      return runTool({"curl", "-s", "-o", "/dev/null", "--cacert", caFile, "--form-string", "data=" + eventText, "-F",
                      "file=@" + cached, f.creds.providerUrl + "box.php"});
    }, &ok);
    if (!ok) return state.SkipWithError("curl tool publish failed");
    ++n;
  }
  report(state, client, tool, n);
}

BENCHMARK(BM_ResumeParked100MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Publish100MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
