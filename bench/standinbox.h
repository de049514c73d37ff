// The set-up of the benchmarks that talk to the provider stand-in on
// loopback: the stand-in started in a temporary folder, this client signed in
// to its demo account, a box at it owned by this client, a file in the box,
// a version's encrypted chunks, and the curl tool's chunk posts. All of it
// runs before any timed part.
#pragma once
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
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
#include "store/db.h"

#include "benchproc.h"

namespace standinbox {

// The log at dir/bench.log (warnings and worse) and the stand-in started
// with its state below dir; waits for its whole ready file and reads it into
// `info`. "" or what went wrong.
inline std::string startStandin(const std::string& dir, pid_t& pid, nlohmann::json& info) {
  setLogPath(dir + "/bench.log");
  setLogLevel(LL_WARN);
  const std::string ready = dir + "/ready.json";
  pid = bench::spawn({"/usr/bin/python3", bench::sourceDir() + "/tests/provider/standin.py", "--port", "0",
                      "--state", dir + "/state", "--ready-file", ready, "--quiet"},
                     dir + "/standin.log");
  // The file may be seen while it is still being written: wait for a whole one.
  for (int i = 0; i < 600; ++i) {
    info = nlohmann::json::parse(bench::readAll(ready), nullptr, false);
    if (!info.is_discarded() && info.contains("providerUrl")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (info.is_discarded() || !info.contains("providerUrl")) return "the stand-in did not start";
  return "";
}

inline void stopStandin(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// The crypto library, a new machine key and the data folder dir/data with
// the given folders below it. "" or what went wrong.
inline std::string prepareClient(const std::string& dir, std::initializer_list<const char*> dataFolders) {
  if (InitCryptoDLL() != 1) return "no crypto library";
  forgetMachineKey();
  appState.machineKey = getMachineKey();
  (void)setDataPaths(dir + "/data");
  for (const char* sub : dataFolders) (void)mkDir(dir + "/data/" + sub, false, 1);
  return "";
}

// The stand-in's certificate, its demo account in the settings and the
// provider's configuration. "" or what went wrong.
inline std::string signIn(const nlohmann::json& info) {
  (void)vantixSetCaFile(info["caFile"].get<std::string>());
  const std::string url = info["providerUrl"];
  setSetting("providerUrl", url);
  setSetting("vantixUser", info["demo"]["userName"].get<std::string>());
  setSetting("vantixPass", info["demo"]["password"].get<std::string>());
  setSetting("email", info["demo"]["email"].get<std::string>());
  HttpRequest conf;
  CURL_InitRequest(url + "vantix2.php", &conf, nullptr);
  conf.fields["data"] = FormField{"{\"op\":\"getConfiguration\"}", 0, {}};
  if (CURL_doRequest(&conf) != 0) return "no configuration";
  nlohmann::json c = nlohmann::json::parse(conf.response, nullptr, false);
  if (!c.is_object()) return "no configuration";
  setSetting("providerData", c.value("providerData", ""));
  setSetting("confChkSum", c.value("confChkSum", ""));
  return "";
}

// A box made at the stand-in through the SDK session, owned by the signed-in
// account: its key, access code, the IV of its names, and the stand-in's
// reply.
struct NewBox {
  std::string key, code, iv;
  int64_t serverId = 0;
  std::string objectName;
};

inline std::string createBox(NewBox& box) {
  int64_t reused = 0;
  if (getSession(reused) != 0) return "no session";
  box.key = GenerateRandomHEX(256);
  box.code = generateCode();
  box.iv = GenerateRandomHEX(128);
  int64_t err = 0;
  OrderedJson req = OrderedJson::object();
  req["userEmail"] = getSetting("email");
  req["userName"] = EncryptString("cbc-aes-256", "Bench", box.key, &err, box.iv);
  req["userNotes"] = EncryptString("cbc-aes-256", "Owner", box.key, &err, box.iv);
  req["userCode"] = box.code;
  req["cipher"] = "cbc-aes-256|" + box.iv;
  JsonDoc reply = getEncodedResponse(threadBlock().sdkSession, composeOrdered(req), "createBox", 1, 1, "", "");
  if (!reply) return "createBox failed";
  box.serverId = std::stoll(jsonGetString(reply.get(), "boxId", "0"));
  box.objectName = jsonGetString(reply.get(), "objectName", "");
  return box.serverId > 0 ? "" : "createBox failed";
}

// Every record of the box from the start; null when the pull failed.
inline JsonDoc pullEverything(const BoxCredentials& creds) {
  BoxRequest pull = boxRequestBase(creds, "pull");
  pull["files"] = {0};
  pull["users"] = {0};
  pull["versions"] = {0};
  pull["events"] = {0};
  return postToBox(creds.boxId, creds.providerUrl, composeBoxRequest(pull), "");
}

// The node and id of the pulled record of `table` that names `objectName`
// (the last one); both left alone when there is none.
inline void findRecord(const JsonDoc& reply, const std::string& objectName, const char* table, int64_t& nodeId,
                       int64_t& id) {
  for (const auto& r : (*reply)["records"])
    if (r.value("objectName", "") == objectName && r.value("table", "") == table) {
      nodeId = std::stoll(r["nodeId"].get<std::string>());
      id = std::stoll(r["id"].get<std::string>());
    }
}

// A new file in the box, with the node and id the stand-in gave it; the
// object name is returned. "" in `error` or what went wrong.
inline std::string postFileAndFind(const BoxCredentials& creds, const std::string& name, int64_t perms,
                                   int64_t& nodeId, int64_t& fileId, std::string& error) {
  int64_t err = 0;
  const std::string obj = postNewFile(creds, name, perms, err);
  JsonDoc reply = pullEverything(creds);
  if (!reply) {
    error = "pull failed";
    return obj;
  }
  findRecord(reply, obj, "files", nodeId, fileId);
  if (fileId == 0) error = "no file record";
  return obj;
}

// The encrypted chunks of a version of `size` pseudo-random bytes (the same
// bytes every run), under the box key and the IV, as the client names them
// ("<n>_<SHA-1 of the chunk file>") in `store`; their names in order.
inline std::string makeChunkFiles(const std::string& store, int64_t size, const std::string& key,
                                  const std::string& iv, std::vector<std::string>& names) {
  std::filesystem::create_directories(store);
  std::vector<char> block(CHUNK_SIZE);
  uint32_t x = 12345;
  int64_t left = size;
  for (int64_t n = 1; n <= chunkCountOf(size); ++n) {
    const int64_t len = std::min<int64_t>(left, CHUNK_SIZE);
    for (int64_t i = 0; i < len; ++i) {
      x = x * 1664525u + 1013904223u;
      block[static_cast<size_t>(i)] = static_cast<char>(x >> 24);
    }
    {
      std::ofstream out(store + "plain", std::ios::binary | std::ios::trunc);
      out.write(block.data(), len);
    }
    left -= len;
    int64_t err = 0;
    (void)kelvox_CipherFile(1, "cbc-aes-256", store + "plain", key, store + "enc", 2, iv, &err);
    if (err != 0) return "chunk encryption failed";
    std::string name = std::to_string(n) + "_" + HashOfFile(store + "enc", "sha-1");
    std::filesystem::rename(store + "enc", store + name);
    names.push_back(name);
  }
  std::filesystem::remove(store + "plain");
  return "";
}

// The curl arguments (after "curl") of one post of the chunk file
// folder + chunk with the request text, as the client sends it.
inline std::vector<std::string> curlPost(const BoxCredentials& creds, const std::string& caFile,
                                         const std::string& request, const std::string& folder,
                                         const std::string& chunk, const std::string& output) {
  return {"-s", "-o", output, "--cacert", caFile, "--form-string", "data=" + request, "-F", "file=@" + folder + chunk,
          creds.providerUrl + "box.php"};
}

// A curl command line ("curl" first) that posts the chunk files
// folder + chunks[first ..] to the version `objectName` as the client does,
// one request each, joined with --next.
inline std::vector<std::string> curlChunkPosts(const BoxCredentials& creds, const std::string& caFile,
                                               const std::string& objectName, const std::string& folder,
                                               const std::vector<std::string>& chunks, size_t first = 0) {
  std::vector<std::string> args = {"curl"};
  for (size_t i = first; i < chunks.size(); ++i) {
    if (i > first) args.push_back("--next");
    const auto post = curlPost(creds, caFile, chunkRequestText(creds, objectName, chunks[i]), folder, chunks[i],
                               "/dev/null");
    args.insert(args.end(), post.begin(), post.end());
  }
  return args;
}

// The stand-in with its own state, a box at it whose owner is this client
// (creds with boxId 1), one file "bench.bin" in the box and the encrypted
// chunks of a `size`-byte version made once. `error` is empty when all of it
// is there.
struct ChunkedFileBox {
  std::string dir;
  pid_t standin = -1;
  nlohmann::json info;
  BoxCredentials creds;
  int64_t nodeId = 0, fileId = 0;
  std::string iv, recipe;
  std::string chunkStore;            // the encrypted chunks, kept for every iteration
  std::vector<std::string> chunks;   // their names, in order
  std::string error;

  // `name` names the temporary folder /tmp/vantoro-<name>-bench-XXXXXX;
  // `dataFolders` are made below the data folder; with `database` this
  // thread ("main") opens the database before signing in.
  ChunkedFileBox(const std::string& name, int64_t size, std::initializer_list<const char*> dataFolders,
                 bool database) {
    dir = bench::tempFolder("/tmp/vantoro-" + name + "-bench-XXXXXX");
    if (dir.empty()) {
      error = "no temporary folder";
      return;
    }
    error = startStandin(dir, standin, info);
    if (error.empty()) error = prepareClient(dir, dataFolders);
    if (!error.empty()) return;
    if (database) {
      setThreadName("main");
      if (openDb(threadBlock().db, "") != 0) {
        error = "no database";
        return;
      }
    }
    error = signIn(info);
    if (error.empty()) error = makeBox();
    if (error.empty()) postFileAndFind(creds, "bench.bin", 0644, nodeId, fileId, error);
    if (error.empty()) {
      chunkStore = dir + "/chunks/";
      error = makeChunkFiles(chunkStore, size, creds.boxKey, iv, chunks);
    }
  }

  ~ChunkedFileBox() {
    freeThreadSession();
    stopStandin(standin);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  ChunkedFileBox(const ChunkedFileBox&) = delete;
  ChunkedFileBox& operator=(const ChunkedFileBox&) = delete;

  // A fresh upload folder holding every chunk.
  std::string uploadFolder() {
    const std::string up = dir + "/upload/";
    std::filesystem::remove_all(up);
    std::filesystem::create_directories(up);
    for (const auto& c : chunks) std::filesystem::copy_file(chunkStore + c, up + c);
    return up;
  }

 private:
  std::string makeBox() {
    NewBox box;
    const std::string failed = createBox(box);
    if (!failed.empty()) return failed;
    creds.boxKey = box.key;
    creds.accessCode = box.code;
    creds.email = getSetting("email");
    creds.providerUrl = getSetting("providerUrl");
    creds.name = "Bench";
    creds.boxId = 1;
    creds.serverId = box.serverId;
    iv = box.iv;
    recipe = "cbc-aes-256|" + iv;
    return "";
  }
};

}  // namespace standinbox
