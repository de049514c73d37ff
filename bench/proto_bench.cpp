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
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "crypto/randomhex.h"
#include "net/curl_include.h"
#include "net/http.h"
#include "protocol/boxrequest.h"
#include "protocol/filerequests.h"
#include "sdk/sdkrequest.h"
#include "sdk/sdksession.h"
#include "sdk/session.h"
#include "store/boxcreds.h"

extern char** environ;

#include "benchproc.h"

namespace {

using bench::readAll;
using bench::runTool;
using bench::sourceDir;
using bench::spawn;

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr int64_t kSize = 100LL * 1024 * 1024;

double g_toolCpu = 0;  // CPU seconds (user + system) of the tool runs so far

// The stand-in with its own state, a box at it whose owner is this client,
// one file in the box and the version's encrypted chunks made once.
struct Fixture {
  std::string dir;
  pid_t standin = -1;
  Json info;
  BoxCredentials creds;
  int64_t nodeId = 0, fileId = 0;
  std::string iv, recipe;
  std::string chunkStore;            // the encrypted chunks, kept for every iteration
  std::vector<std::string> chunks;   // their names, in order
  std::string error;

  Fixture() {
    char tmpl[] = "/tmp/vantoro-proto-bench-XXXXXX";
    const char* made = mkdtemp(tmpl);
    dir = made ? made : "";
    if (dir.empty()) {
      error = "no temporary folder";
      return;
    }
    setLogPath(dir + "/bench.log");
    setLogLevel(LL_WARN);
    const std::string ready = dir + "/ready.json";
    standin = spawn({"/usr/bin/python3", sourceDir() + "/tests/provider/standin.py", "--port", "0", "--state",
                     dir + "/state", "--ready-file", ready, "--quiet"},
                    dir + "/standin.log");
    // The file may be seen while it is still being written: wait for a whole one.
    for (int i = 0; i < 600; ++i) {
      info = Json::parse(readAll(ready), nullptr, false);
      if (!info.is_discarded() && info.contains("providerUrl")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (info.is_discarded() || !info.contains("providerUrl")) {
      error = "the stand-in did not start";
      return;
    }
    if (InitCryptoDLL() != 1) {
      error = "no crypto library";
      return;
    }
    forgetMachineKey();
    appState.machineKey = getMachineKey();
    (void)setDataPaths(dir + "/data");
    (void)mkDir(dir + "/data/downloads", false, 1);
    (void)vantixSetCaFile(info["caFile"].get<std::string>());
    const std::string url = info["providerUrl"];
    setSetting("providerUrl", url);
    setSetting("vantixUser", info["demo"]["userName"].get<std::string>());
    setSetting("vantixPass", info["demo"]["password"].get<std::string>());
    setSetting("email", info["demo"]["email"].get<std::string>());

    HttpRequest conf;
    CURL_InitRequest(url + "vantix2.php", &conf, nullptr);
    conf.fields["data"] = FormField{"{\"op\":\"getConfiguration\"}", 0, {}};
    if (CURL_doRequest(&conf) != 0) {
      error = "no configuration";
      return;
    }
    Json c = Json::parse(conf.response, nullptr, false);
    if (c.is_discarded()) {
      error = "no configuration";
      return;
    }
    setSetting("providerData", c.value("providerData", ""));
    setSetting("confChkSum", c.value("confChkSum", ""));
    if (!makeBox() || !makeFile() || !makeChunks()) return;
  }

  ~Fixture() {
    freeThreadSession();
    if (standin > 0) {
      kill(standin, SIGTERM);
      int status = 0;
      waitpid(standin, &status, 0);
    }
    if (!dir.empty()) fs::remove_all(dir);
  }

  bool makeBox() {
    int64_t reused = 0;
    if (getSession(reused) != 0) {
      error = "no session";
      return false;
    }
    creds.boxKey = GenerateRandomHEX(256);
    creds.accessCode = generateCode();
    creds.email = getSetting("email");
    creds.providerUrl = getSetting("providerUrl");
    creds.name = "Bench";
    creds.boxId = 1;
    iv = GenerateRandomHEX(128);
    recipe = "cbc-aes-256|" + iv;
    int64_t err = 0;
    OrderedJson req = OrderedJson::object();
    req["userEmail"] = creds.email;
    req["userName"] = EncryptString("cbc-aes-256", "Bench", creds.boxKey, &err, iv);
    req["userNotes"] = EncryptString("cbc-aes-256", "Owner", creds.boxKey, &err, iv);
    req["userCode"] = creds.accessCode;
    req["cipher"] = recipe;
    JsonDoc reply = getEncodedResponse(threadBlock().sdkSession, composeOrdered(req), "createBox", 1, 1, "", "");
    if (!reply) {
      error = "createBox failed";
      return false;
    }
    creds.serverId = std::stoll(jsonGetString(reply.get(), "boxId", "0"));
    return creds.serverId > 0;
  }

  bool makeFile() {
    int64_t err = 0;
    std::string obj = postNewFile(creds, "bench.bin", 0644, err);
    BoxRequest pull = boxRequestBase(creds, "pull");
    pull["files"] = {0};
    pull["users"] = {0};
    pull["versions"] = {0};
    pull["events"] = {0};
    JsonDoc reply = postToBox(creds.boxId, creds.providerUrl, composeBoxRequest(pull), "");
    if (!reply) {
      error = "pull failed";
      return false;
    }
    for (const auto& r : (*reply)["records"])
      if (r.value("objectName", "") == obj && r.value("table", "") == "files") {
        nodeId = std::stoll(r["nodeId"].get<std::string>());
        fileId = std::stoll(r["id"].get<std::string>());
      }
    if (fileId == 0) error = "no file record";
    return fileId != 0;
  }

  bool makeChunks() {
    chunkStore = dir + "/chunks/";
    fs::create_directories(chunkStore);
    std::vector<char> block(CHUNK_SIZE);
    uint32_t x = 12345;
    int64_t left = kSize;
    for (int64_t n = 1; n <= chunkCountOf(kSize); ++n) {
      const int64_t len = std::min<int64_t>(left, CHUNK_SIZE);
      for (int64_t i = 0; i < len; ++i) {
        x = x * 1664525u + 1013904223u;
        block[static_cast<size_t>(i)] = static_cast<char>(x >> 24);
      }
      {
        std::ofstream out(chunkStore + "plain", std::ios::binary | std::ios::trunc);
        out.write(block.data(), len);
      }
      left -= len;
      int64_t err = 0;
      (void)kelvox_CipherFile(1, "cbc-aes-256", chunkStore + "plain", creds.boxKey, chunkStore + "enc", 2, iv, &err);
      if (err != 0) {
        error = "chunk encryption failed";
        return false;
      }
      std::string name = std::to_string(n) + "_" + HashOfFile(chunkStore + "enc", "sha-1");
      fs::rename(chunkStore + "enc", chunkStore + name);
      chunks.push_back(name);
    }
    fs::remove(chunkStore + "plain");
    return true;
  }

  // A fresh upload folder holding every chunk.
  std::string uploadFolder() {
    const std::string up = dir + "/upload/";
    fs::remove_all(up);
    fs::create_directories(up);
    for (const auto& c : chunks) fs::copy_file(chunkStore + c, up + c);
    return up;
  }

  std::string requestText(const std::string& objectName, const std::string& chunk) {
    BoxRequest r = boxRequestBase(creds, "push");
    r["dataType"] = "fileChunk";
    r["objectName"] = objectName;
    r["chunkName"] = chunk;
    return composeBoxRequest(r);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double processCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double g_clientCpu = 0;  // CPU seconds of this process inside the client runs so far

// Wall seconds of one run; the process's CPU time in it goes to g_clientCpu
// (the stand-in is another process, so this is the client's own cost).
double seconds(const std::function<bool()>& run, bool* ok) {
  auto t = std::chrono::steady_clock::now();
  const double c = processCpu();
  *ok = run();
  g_clientCpu += processCpu() - c;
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

    std::vector<std::string> args = {"curl"};
    for (size_t i = 0; i < f.chunks.size(); ++i) {
      if (i) args.push_back("--next");
      args.insert(args.end(), {"-s", "-o", "/dev/null", "--cacert", caFile, "--form-string",
                               "data=" + f.requestText(lastObject, f.chunks[i]), "-F",
                               "file=@" + f.chunkStore + f.chunks[i], f.creds.providerUrl + "box.php"});
    }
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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
