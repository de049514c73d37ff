// Speed of the box protocol's file transfers against the provider stand-in on
// loopback, as a ratio against the curl command-line tool moving the same
// chunk bytes to the same stand-in in the same run.
//
//   post:     a 100 MiB version (its 21 encrypted chunks) through
//             postUpdateFile + postChunks; the tool posts the same chunk
//             files as the same box requests, one process with --next
//   download: the version's chunks again through postFileRequest (checksum
//             checked, moved into place); the tool writes each chunk's body
//             into a file
//
// Counters: client_MBps and tool_MBps (averaged over the iterations) and
// ratio = client_MBps / tool_MBps (1.0 = as fast as the tool), and each side's
// CPU seconds per MB (user + system: this process for the client, the
// tool's rusage for the tool), which shows the client's own cost even when
// the stand-in limits both speeds. Needs
// /usr/bin/python3 with the stand-in's packages and the curl tool; without
// them the benchmarks are skipped with an error.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/datapaths.h"
#include "protocol/boxrequest.h"
#include "protocol/filerequests.h"

#include "standinbox.h"

namespace {

using bench::runTool;

namespace fs = std::filesystem;

constexpr int64_t kSize = 100LL * 1024 * 1024;

double g_toolCpu = 0;  // CPU seconds (user + system) of the tool runs so far

// The stand-in, a box at it whose owner is this client, one file in the box
// and the version's encrypted chunks made once.
struct Fixture : standinbox::ChunkedFileBox {
  Fixture() : ChunkedFileBox("proto", kSize, {"downloads"}, false) {}
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double g_clientCpu = 0;  // CPU seconds of this process inside the client runs so far

// Wall seconds of one run; the process's CPU time in it goes to g_clientCpu
// (the stand-in is another process, so this is the client's own cost).
double seconds(const std::function<bool()>& run, bool* ok) {
  auto t = std::chrono::steady_clock::now();
  const double c = bench::processCpu();
  *ok = run();
  g_clientCpu += bench::processCpu() - c;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// clientCpu/toolCpu: CPU seconds spent by each side over all iterations.
void report(benchmark::State& state, double clientSeconds, double toolSeconds, double clientCpu, double toolCpu,
            int64_t iterations) {
  double mb = static_cast<double>(kSize) / (1024.0 * 1024.0) * static_cast<double>(iterations);
  double client = mb / clientSeconds, tool = mb / toolSeconds;
  state.counters["client_MBps"] = client;
  state.counters["tool_MBps"] = tool;
  state.counters["ratio"] = client / tool;
  state.counters["client_cpu_s_per_MB"] = clientCpu / mb;
  state.counters["tool_cpu_s_per_MB"] = toolCpu / mb;
}

std::string lastObject;  // the version the last post made, for the downloads

void BM_PostVersion100MiB(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const std::string caFile = f.info["caFile"];
  double client = 0, tool = 0;
  int64_t n = 0;
  g_clientCpu = g_toolCpu = 0;
  for (auto _ : state) {
    std::string up = f.uploadFolder();
    bool ok = false;
    client += seconds([&] {
      int64_t err = -1;
      lastObject = postUpdateFile(f.creds, f.nodeId, f.fileId, "", kSize, "2026-01-01 00:00:00",
                                  "0000000000000000000000000000000000000000", up, f.recipe, err);
      return err == 0 && postChunks(f.creds, lastObject, up, kSize) == 0;
    }, &ok);
    if (!ok) return state.SkipWithError("client post failed");

    const std::vector<std::string> args =
        standinbox::curlChunkPosts(f.creds, caFile, lastObject, f.chunkStore, f.chunks);
    tool += seconds([&] { return runTool(args, &g_toolCpu); }, &ok);
    if (!ok) return state.SkipWithError("curl tool post failed");
    ++n;
  }
  report(state, client, tool, g_clientCpu, g_toolCpu, n);
}

void BM_DownloadVersion100MiB(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  if (lastObject.empty()) return state.SkipWithError("no version was posted");
  const std::string caFile = f.info["caFile"];
  const std::string toolDir = f.dir + "/tool/";
  double client = 0, tool = 0;
  int64_t n = 0;
  g_clientCpu = g_toolCpu = 0;
  for (auto _ : state) {
    fs::remove_all(dataPaths().downloads + lastObject);
    fs::remove_all(toolDir);
    fs::create_directories(toolDir);
    bool ok = false;
    client += seconds([&] {
      for (int64_t c = 1; c <= static_cast<int64_t>(f.chunks.size()); ++c)
        if (postFileRequest(f.creds, lastObject, c) != 0) return false;
      return true;
    }, &ok);
    if (!ok) return state.SkipWithError("client download failed");

    std::vector<std::string> args = {"curl"};
    for (size_t i = 0; i < f.chunks.size(); ++i) {
      if (i) args.push_back("--next");
      BoxRequest r = boxRequestBase(f.creds, "requestFile");
      r["objectName"] = lastObject;
      r["chunkNum"] = static_cast<int64_t>(i + 1);
      args.insert(args.end(), {"-s", "--cacert", caFile, "-o", toolDir + std::to_string(i + 1), "--form-string",
                               "data=" + composeBoxRequest(r), f.creds.providerUrl + "/box.php"});
    }
    tool += seconds([&] { return runTool(args, &g_toolCpu); }, &ok);
    if (!ok) return state.SkipWithError("curl tool download failed");
    ++n;
  }
  report(state, client, tool, g_clientCpu, g_toolCpu, n);
}

BENCHMARK(BM_PostVersion100MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadVersion100MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
