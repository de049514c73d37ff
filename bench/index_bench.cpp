// The folder passes over a large box: the first index of a tree and a rescan that finds nothing changed, each against plain file-system code in the same run.
//
//   build/release/bin/bench_index_bench [folders=1000] [files per folder=100] [base folder=/tmp] [nopeer]
//
// A box of `folders` folders with `files` files each (1 to 16 KiB of random bytes).
// (a) First index: from no rows to a row for every file, activity passes back to back with the
//     clock moved 11 s a pass, real folder threads (five at a time); the new-entry posting is replaced
//     by a writer of the same rows without the request. Every file is hashed once. Against: one
//     readdir + fstatat + SHA-1 read of every file (the least any first index must do), and Debian's
//     syncthing indexing the same tree as a send-only folder without watcher, from the folder's
//     addition to "idle" with every file counted (target: ours 0.5 x its time or less).
// (b) No-op rescan: the file-alteration thread's rescan stamps every folder; passes until the last
//     claim is released, 0 contents hashed. Against: a plain readdir + fstatat walk of the tree.
//     Also shown with the real one-second tick, where nested folders wait for their tops.
// Both after one warm-up read of the whole tree. Ratios are plain time / our time.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/appstate.h"
#include "core/clock.h"
#include "core/datapaths.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "core/wait.h"
#include "crypto/hash.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/local/syncactions.h"
#include "sync/local/tActivity.h"
#include "sync/local/tFam.h"
#include "sync/local/tFolder.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds of the whole process (every thread), user and system.
double processCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::atomic<int64_t> fakeMicros{0};
std::atomic<int64_t> otherPosts{0};

void makeTree(const std::string& box, int folders, int files) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> size(1024, 16384);
  std::vector<char> buf(16384);
  for (char& c : buf) c = static_cast<char>(rng());
  for (int f = 0; f < folders; ++f) {
    std::string dir = box + "/f" + std::to_string(f);
    fs::create_directories(dir);
    for (int i = 0; i < files; ++i) {
      std::string p = dir + "/file" + std::to_string(i) + ".bin";
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      buf[0] = static_cast<char>(f);
      buf[1] = static_cast<char>(i);
      buf[2] = static_cast<char>(i >> 8);
      if (fd >= 0) {
        (void)!write(fd, buf.data(), size(rng));
        close(fd);
      }
    }
  }
}

// readdir + fstatat of every entry, folders entered; with `hash` every file
// is read and hashed too.
int64_t plainWalk(const std::string& dir, bool hash) {
  int64_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  int dfd = dirfd(d);
  std::vector<std::string> sub;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode))
      sub.push_back(dir + "/" + e->d_name);
    else if (hash)
      (void)HashOfFile(dir + "/" + e->d_name, "sha-1");
  }
  closedir(d);
  for (const std::string& s : sub) n += plainWalk(s, hash);
  return n;
}

// The new-entry posting without the provider: the same rows, and for a file
// the version the disk holds, so the next pass finds it settled.
int64_t writeRows(syncEntry& e, const BoxCredentials&) {
  bool folder = e.fs.perms & FILE_PERM_FOLDER;
  std::string name = pathInBox(e.fs.name);
  // No request: the rows join the folder pass's batch of writes, committed
  // with the pass.
  if (sqlExec("insert into files (boxId, serverId, nodeId, name, perms, objectName, state) values (?, -1, 1, ?, ?, ?, ?)",
              {e.boxId, name, e.fs.perms, name, folder ? FILE_NEW_LOCAL : (FILE_NEW_LOCAL | FILE_SUBSCRIBED)}) != 0)
    return 99;
  e.id = getLastInsertId();
  if (!folder &&
      sqlExec("insert into versions (fileId, size, modDate, chkSum, userId, objectName, state) values (?, ?, ?, ?, "
              "1, ?, ?)",
              {e.id, e.fs.size, e.fs.date, e.fs.chkSum, name, VERSION_NEW_LOCAL}) != 0)
    return 99;
  return 0;
}
int64_t noVersion(syncEntry&) { return ++otherPosts, 0; }
int64_t noRename(syncEntry&, syncEntry&) { return ++otherPosts, 0; }
int64_t noRemove(syncEntry&, int64_t) { return ++otherPosts, 0; }
int64_t noPerm(syncEntry&) { return ++otherPosts, 0; }

int64_t count(const std::string& sql) {
  int64_t n = 0;
  if (sqlQuery(sql, {}, 1, 1) == 0) n = sqlInt64(0);
  (void)sqlFinish();
  return n;
}

// Stamps and claims are on live folder rows only: the check reads those
// (through their index) rather than every file's row, so that the time it
// takes between passes stays out of the figure.
bool settled() {
  return lockedValueAdd(&appState.folderThreadCount, 0) == 0 &&
         count("select count(*) from files where perms & " + std::to_string(FILE_PERM_MASK_LIVE) + " = " +
               std::to_string(FILE_PERM_FOLDER) + " and (lastActivity is not null or folderActivity is not null or "
               "state & " + std::to_string(FILE_FOLDER_THREAD_OWNS) + " != 0)") == 0;
}

// Passes back to back, the clock 11 s on each time, until every claim is
// released; between passes it only waits while folder threads still run.
int64_t passesUntilSettled() {
  int64_t passes = 0;
  for (;;) {
    fakeMicros += 11000000;
    (void)activityProcessor();
    ++passes;
    while (lockedValueAdd(&appState.folderThreadCount, 0) > 0) {
      WaitOn on;
      on.waker = &folderSlotWaker();
      (void)waitUntil(on, waitDeadlineIn(100));
    }
    if (settled()) return passes;
  }
}

// ---- the peer: Debian's syncthing indexing the same tree ------------------

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One REST call on 127.0.0.1; the body of the reply, "" on failure (`ok`
// tells an empty reply from a failure).
std::string rest(int port, const std::string& key, const std::string& method, const std::string& path,
                 const std::string& body = "", bool* ok = nullptr) {
  CURL* c = curl_easy_init();
  std::string out;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  struct curl_slist* headers = curl_slist_append(nullptr, ("X-API-Key: " + key).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  }
  long code = 0;
  if (curl_easy_perform(c) != CURLE_OK) out.clear();
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (ok) *ok = code == 200;
  return code == 200 ? out : "";
}

// Seconds syncthing takes from adding the folder to "idle" with every file
// indexed; -1 when it cannot be run or does not finish within the bound.
double syncthingIndex(const std::string& work, const std::string& folder, int64_t files) {
  if (access("/usr/bin/syncthing", X_OK) != 0) return -1;
  int port = freePort();
  std::string home = work + "/st";
  fs::create_directories(home);
  std::string key = "index-bench-" + std::to_string(getpid());
  std::string address = "127.0.0.1:" + std::to_string(port);
  // A configuration of its own first, kept on loopback: no discovery, relays,
  // port mapping or usage reports.
  {
    std::vector<std::string> gen = {"/usr/bin/syncthing", "generate", "--home", home, "--no-default-folder"};
    std::vector<char*> gv;
    for (std::string& s : gen) gv.push_back(s.data());
    gv.push_back(nullptr);
    pid_t g = 0;
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&quiet, 1, 2);
    int status = 0;
    bool made = posix_spawn(&g, gv[0], &quiet, nullptr, gv.data(), environ) == 0 && waitpid(g, &status, 0) == g &&
                WIFEXITED(status) && WEXITSTATUS(status) == 0;
    posix_spawn_file_actions_destroy(&quiet);
    std::string cfg = home + "/config.xml";
    std::string text;
    if (FILE* f = std::fopen(cfg.c_str(), "rb")) {
      char b[4096];
      size_t n;
      while ((n = std::fread(b, 1, sizeof b, f)) > 0) text.append(b, n);
      std::fclose(f);
    }
    if (!made || text.empty()) return -1;
    auto swap = [&text](const std::string& from, const std::string& to) {
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    };
    for (const char* tag : {"globalAnnounceEnabled", "localAnnounceEnabled", "relaysEnabled", "natEnabled",
                            "crashReportingEnabled", "autoUpgradeIntervalH"})
      swap(std::string("<") + tag + ">true<", std::string("<") + tag + ">false<");
    swap("<listenAddress>default</listenAddress>", "<listenAddress>tcp://127.0.0.1:0</listenAddress>");
    swap("<urAccepted>0</urAccepted>", "<urAccepted>-1</urAccepted>");
    if (FILE* f = std::fopen(cfg.c_str(), "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  std::vector<std::string> args = {"/usr/bin/syncthing", "serve", "--home", home, "--no-browser", "--no-restart",
                                   "--no-upgrade", "--no-default-folder", "--gui-address", address, "--gui-apikey",
                                   key};
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (home + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  double result = -1;
  auto stop = [&] {
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(50000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  };
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = !rest(port, key, "GET", "/rest/system/ping").empty();
    if (!up) usleep(100000);
  }
  if (!up) {
    stop();
    return -1;
  }
  nlohmann::json f = {{"id", "bench"}, {"label", "bench"}, {"path", folder}, {"type", "sendonly"},
                      {"fsWatcherEnabled", false}, {"rescanIntervalS", 3600}};
  auto t = Clock::now();
  bool added = false;
  (void)rest(port, key, "POST", "/rest/config/folders", f.dump(), &added);
  if (!added) {
    stop();
    return -1;
  }
  // Bounded: ten minutes at most.
  for (int i = 0; i < 12000; ++i) {
    std::string s = rest(port, key, "GET", "/rest/db/status?folder=bench");
    if (!s.empty()) {
      nlohmann::json j = nlohmann::json::parse(s, nullptr, false);
      if (j.is_object() && j.value("state", "") == "idle" && j.value("localFiles", int64_t{0}) >= files) {
        result = secondsSince(t);
        break;
      }
    }
    usleep(50000);
  }
  stop();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int folders = argc > 1 ? std::atoi(argv[1]) : 1000;
  int files = argc > 2 ? std::atoi(argv[2]) : 100;
  std::string base = argc > 3 ? argv[3] : "/tmp";
  std::string work = base + "/index-bench-" + std::to_string(getpid());
  std::string root = work + "/root/";
  std::string box = root + "B";
  fs::create_directories(box);
  int64_t total = static_cast<int64_t>(folders) * files;

  setenv("HOME", work.c_str(), 1);
  fs::create_directories(work + "/.vantix/vantoro");
  (void)setDataPaths(work + "/.vantix/vantoro/");
  setDbPath("");
  (void)setLogLevel(LL_CRIT);
  setThreadName("tActivity");
  ThreadBlock& tb = threadBlock();
  if (openDb(tb.db, "") != 0) {
    std::printf("no database\n");
    return 1;
  }
  // The indexes the program's start-up makes on its main thread.
  dbEnsureLookupIndexes(tb.db);
  if (HashOfString("x", "sha-1").empty()) {
    std::printf("libkelvox.so cannot be loaded\n");
    return 1;
  }
  setSetting("boxRoot", root);
  setSetting("enableNetworkMode", "0");
  setSetting("chkSum", "0");
  appState.ignorePattern = std::make_shared<RegexPattern>(compileRegex("^(~.*|.*~|\\..*|.*\\.)$", RX_CASELESS));
  appState.invalidNamePattern = std::make_shared<RegexPattern>(compileRegex("[:*?]", RX_CASELESS));
  appState.famQueue = queueNew(0, nullptr);
  (void)sqlExec("insert into boxes (providerUrl, serverId, uid, name, boxKey, email, accessCode, state) values "
                "('https://p.test/', 1, 'u', 'B', 'K', 'ann@example.com', '0123456789abcdef', 0)");
  int64_t boxId = getLastInsertId();
  (void)sqlExec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (1, ?, 1, "
                "500, 5, 'ann@example.com', 'Ann', '')",
                {boxId});
  (void)sqlExec("insert into files (boxId, nodeId, serverId, name, perms) values (?, 1, 1, '', ?)",
                {boxId, FILE_PERM_FOLDER});
  SyncActions& a = syncActions();
  a.postFile = writeRows;
  a.postVersion = noVersion;
  a.postRename = noRename;
  a.postRemove = noRemove;
  a.postPerm = noPerm;

  std::printf("tree: %d folders x %d files in %s\n", folders, files, box.c_str());
  makeTree(box, folders, files);
  // Warm-up read, then the plain first index: every entry stated, every file read and hashed.
  (void)plainWalk(box, true);
  auto t = Clock::now();
  int64_t seen = plainWalk(box, true);
  double plainIndex = secondsSince(t);

  // (a) First index.
  fakeMicros = unixMicros();
  setClockHook([] { return fakeMicros.load(); });
  (void)sqlExec("update files set lastActivity = 0, folderActivity = 0 where name = ''");
  int64_t hashes = fileChkSumCount();
  t = Clock::now();
  int64_t passes = passesUntilSettled();
  double index = secondsSince(t);
  int64_t rows = count("select count(*) from files where perms & " + std::to_string(FILE_PERM_FOLDER) + " = 0");
  std::printf("(a) first index: %lld rows for %lld files in %.2f s (%lld passes, %lld contents hashed, %lld other "
              "posts); plain stat+read+SHA-1 of %lld entries %.2f s; ratio %.2f\n",
              static_cast<long long>(rows), static_cast<long long>(total), index, static_cast<long long>(passes),
              static_cast<long long>(fileChkSumCount() - hashes), static_cast<long long>(otherPosts.load()),
              static_cast<long long>(seen), plainIndex, plainIndex / index);

  // (b) No-op rescan. The first rescan stores the folder digests; the second is timed.
  (void)famScan();
  (void)passesUntilSettled();
  (void)plainWalk(box, false);
  double plainScan = 1e9;
  for (int i = 0; i < 3; ++i) {
    t = Clock::now();
    (void)plainWalk(box, false);
    plainScan = std::min(plainScan, secondsSince(t));
  }
  // Best of three (a profiler may ask for more: INDEX_BENCH_RESCANS).
  int rescans = getenv("INDEX_BENCH_RESCANS") ? std::atoi(getenv("INDEX_BENCH_RESCANS")) : 3;
  hashes = fileChkSumCount();
  int64_t before = otherPosts.load();
  double rescan = 1e9;
  double rescanCpu = 0;
  for (int i = 0; i < rescans; ++i) {
    t = Clock::now();
    double cpu = processCpuSeconds();
    (void)famScan();
    passes = passesUntilSettled();
    double took = secondsSince(t);
    if (took < rescan) {
      rescan = took;
      rescanCpu = processCpuSeconds() - cpu;
    }
  }
  std::printf("(b) no-op rescan: %.3f s, %.3f s of CPU (%lld passes, %lld contents hashed, %lld posts); plain "
              "readdir+fstatat walk %.3f s; ratio %.2f (target: 0.5 s or less)\n",
              rescan, rescanCpu, static_cast<long long>(passes),
              static_cast<long long>(fileChkSumCount() - hashes), static_cast<long long>(otherPosts.load() - before),
              plainScan, plainScan / rescan);

  // The same with the real clock and the thread's one-second tick.
  setClockHook({});
  t = Clock::now();
  (void)famScan();
  int64_t ticks = 0;
  for (;;) {
    int64_t deadline = waitDeadlineIn(1000);
    (void)activityProcessor();
    ++ticks;
    while (lockedValueAdd(&appState.folderThreadCount, 0) > 0) {
      WaitOn on;
      on.waker = &folderSlotWaker();
      (void)waitUntil(on, waitDeadlineIn(100));
    }
    if (settled()) break;
    (void)waitDeadline(deadline);
  }
  std::printf("    with the real 1 s tick: %.3f s (%lld passes: nested folders wait for their tops)\n",
              secondsSince(t), static_cast<long long>(ticks));

  // (a) against the peer: syncthing's first index of the same tree (its folder
  // marker appears in the box afterwards, so it runs last).
  if (argc <= 4 || std::string(argv[4]) != "nopeer") {
    double peer = syncthingIndex(work, box, total);
    if (peer < 0)
      std::printf("(a) syncthing: not measured (not installed, or it did not finish)\n");
    else
      std::printf("(a) syncthing first index of the same tree: %.2f s; ours %.2f s; ours / syncthing %.2f "
                  "(target: 0.5 or less)\n",
                  peer, index, index / peer);
  }

  (void)closeDb(tb.db);
  (void)queueFree(std::move(appState.famQueue));
  fs::remove_all(work);
  return 0;
}
