// Speed of posting a changed file as a new version, against the provider
// stand-in on loopback: a 100 MiB file from the folder pass's call to the last
// chunk accepted (copy and hash, encryption, the first request and the chunks
// after it), as a ratio against the curl command-line tool sending the same 21
// chunk requests to the same stand-in, in the same run: its first request
// (the updateFile carrying chunk 1, which makes the version object) in one
// invocation and the 20 chunks after it in a second, both timed, each
// program's start included. Both sides send one request at a time; the client
// also copies, hashes and encrypts the file (on threads beside the posting),
// which the tool's chunks were spared.
//
// The two sides take turns in rounds, in alternating order (client first,
// then the tool first, ...), so that a burst of load on the shared machine
// meets both alike; the tool's chunks are those of the last post, sent as a
// version of their own on top of it, so that the stand-in stores them as new
// chunk files, as it stores the client's. An uncounted round of each side
// comes first.
//
// Counters: client_MBps, tool_MBps, ratio = client_MBps / tool_MBps over all
// rounds, ratio_best = the fastest client round against the fastest tool
// round, client_cpu_s and tool_cpu_s (CPU seconds per round: the whole client
// process, the tool's two processes) and cpu_ratio = client / tool, and the
// split of the client's time: copy_s (copy and SHA-1), encrypt_s (from the
// end of the copy until the last chunk is made: chunk 1 is made during the
// copy, the others a few ahead of the posting, so this holds most of the
// posting too), post_s (what is left after that).
// Needs /usr/bin/python3 with the stand-in's packages and the curl tool;
// without them the benchmark is skipped with an error.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/dates.h"
#include "core/datapaths.h"
#include "core/threadblock.h"
#include "protocol/filerequests.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "sync/local/chunkcipher.h"
#include "sync/local/postversion.h"

#include "standinbox.h"

namespace {

using bench::runTool;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSize = 100LL * 1024 * 1024;

// The stand-in, a database with a box at it whose owner is this client, one
// confirmed file row and its 100 MiB file in the box folder.
struct Fixture {
  std::string dir, boxRoot;
  pid_t standin = -1;
  nlohmann::json info;
  BoxCredentials creds;
  syncEntry entry;
  std::string error;

  Fixture() {
    dir = bench::tempFolder("/tmp/vantoro-upload-bench-XXXXXX");
    if (dir.empty()) {
      error = "no temporary folder";
      return;
    }
    setThreadName("main");
    error = standinbox::startStandin(dir, standin, info);
    if (error.empty()) error = standinbox::prepareClient(dir, {"post", "uploads", "downloads", "cache"});
    if (!error.empty()) return;
    boxRoot = dir + "/boxes/";
    fs::create_directories(boxRoot + "Bench");
    setSetting("boxRoot", boxRoot);
    error = standinbox::signIn(info);
    if (!error.empty()) return;
    if (openDb(threadBlock().db, "") != 0) {
      error = "no database";
      return;
    }
    if (!makeBox() || !makeFile()) return;
  }

  ~Fixture() {
    freeThreadSession();
    (void)closeDb(threadBlock().db);
    standinbox::stopStandin(standin);
    if (!dir.empty()) fs::remove_all(dir);
  }

  bool makeBox() {
    standinbox::NewBox box;
    error = standinbox::createBox(box);
    if (!error.empty()) return false;
    if (sqlExec("insert into boxes (providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
                "accessCode, state) values (?, ?, 'benchuid', 'Bench', '', ?, ?, ?, ?, 16)",
                {normaliseProviderUrl(getSetting("providerUrl")), box.serverId, box.objectName, box.key,
                 getSetting("email"), box.code}) != 0) {
      error = "no box row";
      return false;
    }
    const int64_t boxId = getLastInsertId();
    (void)sqlExec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values "
                  "(1, ?, 1, 1, 5, ?, 'Bench', '')",
                  {boxId, getSetting("email")});
    creds.boxId = boxId;
    if (loadBoxCredentials(creds) != 0) {
      error = "no credentials";
      return false;
    }
    return true;
  }

  bool makeFile() {
    const std::string path = boxRoot + "Bench/big.bin";
    {
      std::ofstream out(path, std::ios::binary);
      std::vector<char> block(1 << 20);
      uint32_t x = 777;
      for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(block.size())) {
        for (char& b : block) {
          x = x * 1664525u + 1013904223u;
          b = static_cast<char>(x >> 24);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    const std::string obj =
        standinbox::postFileAndFind(creds, "big.bin", 0x2002000, entry.nodeId, entry.serverId, error);
    if (!error.empty()) return false;
    if (sqlExec("insert into files (boxId, nodeId, serverId, name, perms, objectName, state) values "
                "(?, ?, ?, 'big.bin', 8192, ?, 16)",
                {creds.boxId, entry.nodeId, entry.serverId, obj}) != 0) {
      error = "no file row";
      return false;
    }
    entry.id = getLastInsertId();
    entry.objectName = obj;
    entry.boxId = creds.boxId;
    entry.boxName = "Bench";
    entry.fs.name = "Bench/big.bin";
    entry.fs.perms = 0x2002000;
    entry.fs.size = kSize;
    struct stat st {};
    ::stat(path.c_str(), &st);
    entry.fs.date = FormatLocalDate(st.st_mtime);
    entry.fs.chkSum = getFileChkSum(path, true);
    return !entry.fs.chkSum.empty();
  }

  // The chunk files of the last post, for the tool: made again from the
  // object store copy with the same recipe, outside the timed parts.
  std::vector<std::string> chunkFiles(const std::string& objectName, std::string* folder) {
    std::string cipher;
    if (sqlQuery("select cipher, chkSum from versions where objectName = ?", {objectName}) == 0) {
      cipher = sqlText(0);
      toolChkSum = sqlText(1);
    }
    (void)sqlFinish();
    toolCipher = cipher;
    toolParent = objectName;
    *folder = dir + "/toolchunks/";
    fs::remove_all(*folder);
    const std::string cache = getCachePath(creds.uid, objectName);
    std::vector<std::string> out;
    if (cipher.size() != 44 || encryptToChunks(cache, *folder, creds.boxKey, cipher.substr(12)) != 0) return out;
    for (int64_t n = 1; n <= chunkCountOf(kSize); ++n) out.push_back(findChunkFile(*folder, n));
    return out;
  }

  // The tool's round: curl makes the version object with its first request
  // (an updateFile carrying chunk 1, on top of the last post's version), then
  // sends the other chunks to it in a second invocation. "" or what failed;
  // the CPU seconds of both go to *cpu.
  const char* toolRound(const std::string& caFile, const std::string& folder, const std::vector<std::string>& chunks,
                        double* cpu) {
    const std::string reply = dir + "/toolreply.json";
    std::vector<std::string> first = {"curl"};
    const auto post =
        standinbox::curlPost(creds,
                             caFile,
                             updateFileRequestText(creds, entry.nodeId, entry.serverId, toolParent, kSize,
                                                   entry.fs.date, toolChkSum, chunks.front(), toolCipher),
                             folder, chunks.front(), reply);
    first.insert(first.end(), post.begin(), post.end());
    if (!runTool(first, cpu)) return "curl's updateFile failed";
    const nlohmann::json answer = nlohmann::json::parse(bench::readAll(reply), nullptr, false);
    const std::string target = answer.is_object() ? answer.value("objectName", "") : "";
    if (target.empty()) return "curl's updateFile named no version object";
    if (!runTool(standinbox::curlChunkPosts(creds, caFile, target, folder, chunks, 1), cpu))
      return "curl's chunk posts failed";
    return nullptr;
  }

  std::string toolCipher, toolChkSum, toolParent;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PostVersionFromFolderPass100MiB(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const std::string caFile = f.info["caFile"];
  double client = 0, tool = 0, copy = 0, encrypt = 0, post = 0, clientCpu = 0, toolCpu = 0;
  double bestClient = 1e300, bestTool = 1e300;
  int64_t n = 0;
  bool counting = false;
  const int64_t last = chunkCountOf(kSize);
  // The chunks of the last post, for the tool.
  std::string objectName, folder;
  std::vector<std::string> chunks;

  auto postOnce = [&]() -> const char* {
    Clock::time_point start, copied, encrypted;
    setPostCopyHook([&](const std::string&) { copied = Clock::now(); });
    setChunkDoneHook([&](int64_t c) {
      if (c == last) encrypted = Clock::now();
    });
    syncEntry e = f.entry;
    if (sqlQuery("select objectName from files where id = ?", {e.id}) == 0) e.objectName = sqlText(0);
    (void)sqlFinish();
    start = Clock::now();
    const double cpu0 = bench::processCpu();
    const int64_t rc = postVersion(e);
    const auto end = Clock::now();
    const double cpu = bench::processCpu() - cpu0;
    setPostCopyHook({});
    setChunkDoneHook({});
    if (rc != 0) return "the post failed";
    objectName = e.objectName;
    chunks = f.chunkFiles(objectName, &folder);
    if (chunks.size() != static_cast<size_t>(last)) return "no chunks for the tool";
    if (!counting) return nullptr;
    const double s = std::chrono::duration<double>(end - start).count();
    client += s;
    clientCpu += cpu;
    bestClient = std::min(bestClient, s);
    copy += std::chrono::duration<double>(copied - start).count();
    // The last chunk may be made before the copy's check ends.
    encrypt += std::max(0.0, std::chrono::duration<double>(encrypted - copied).count());
    post += std::chrono::duration<double>(end - std::max(encrypted, copied)).count();
    return nullptr;
  };
  auto toolOnce = [&]() -> const char* {
    double cpu = 0;
    const auto t = Clock::now();
    if (const char* failed = f.toolRound(caFile, folder, chunks, &cpu)) return failed;
    if (!counting) return nullptr;
    const double s = std::chrono::duration<double>(Clock::now() - t).count();
    tool += s;
    toolCpu += cpu;
    bestTool = std::min(bestTool, s);
    return nullptr;
  };

  // One round of each side before the counted ones: the first 100 MiB that
  // pass through the stand-in and the kernel's page pool cost more than the
  // ones after (pages touched for the first time are dear on this machine),
  // and the first round is always the client's.
  {
    const char* failed = postOnce();
    if (!failed) failed = toolOnce();
    if (failed) return state.SkipWithError(failed);
    counting = true;
  }
  for (auto _ : state) {
    // The first round has no earlier post for the tool to send.
    const bool toolFirst = n % 2 == 1;
    const char* failed = toolFirst ? toolOnce() : postOnce();
    if (!failed) failed = toolFirst ? postOnce() : toolOnce();
    if (failed) return state.SkipWithError(failed);
    ++n;
  }
  const double mb = static_cast<double>(kSize) / (1024.0 * 1024.0) * static_cast<double>(n);
  state.counters["client_MBps"] = mb / client;
  state.counters["tool_MBps"] = mb / tool;
  state.counters["ratio"] = (mb / client) / (mb / tool);
  state.counters["ratio_best"] = bestTool / bestClient;
  state.counters["client_cpu_s"] = clientCpu / static_cast<double>(n);
  state.counters["tool_cpu_s"] = toolCpu / static_cast<double>(n);
  state.counters["cpu_ratio"] = toolCpu > 0 ? clientCpu / toolCpu : 0;
  state.counters["copy_s"] = copy / static_cast<double>(n);
  state.counters["encrypt_s"] = encrypt / static_cast<double>(n);
  state.counters["post_s"] = post / static_cast<double>(n);
}

BENCHMARK(BM_PostVersionFromFolderPass100MiB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
