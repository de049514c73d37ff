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
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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

#include "box/publish.h"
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
#include "store/db.h"
#include "sync/local/tUpload.h"
#include "sync/local/ulrequest.h"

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
    char tmpl[] = "/tmp/vantoro-resume-bench-XXXXXX";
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
    for (int i = 0; i < 600 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    info = Json::parse(readAll(ready), nullptr, false);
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
    for (const char* sub : {"/data/downloads", "/data/uploads", "/data/cache"}) (void)mkDir(dir + sub, false, 1);
    setThreadName("main");
    if (openDb(threadBlock().db, "") != 0) {
      error = "no database";
      return;
    }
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
    if (!makeBox() || !makeFile() || !makeChunks() || !makeRows()) return;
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

    std::vector<std::string> args = {"curl"};
    for (size_t i = 1; i < f.chunks.size(); ++i) {
      if (i > 1) args.push_back("--next");
      args.insert(args.end(), {"-s", "-o", "/dev/null", "--cacert", caFile, "--form-string",
                               "data=" + f.requestText(lastObject, f.chunks[i]), "-F",
                               "file=@" + f.chunkStore + f.chunks[i], f.creds.providerUrl + "box.php"});
    }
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
  BoxRequest pull = boxRequestBase(f.creds, "pull");
  pull["files"] = {0};
  pull["users"] = {0};
  pull["versions"] = {0};
  pull["events"] = {0};
  JsonDoc reply = postToBox(f.creds.boxId, f.creds.providerUrl, composeBoxRequest(pull), "");
  int64_t vNode = 0, vId = 0;
  if (reply)
    for (const auto& r : (*reply)["records"])
      if (r.value("objectName", "") == lastObject && r.value("table", "") == "versions") {
        vNode = std::stoll(r["nodeId"].get<std::string>());
        vId = std::stoll(r["id"].get<std::string>());
      }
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

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
