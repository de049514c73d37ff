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
//     Also timed with the program's real timers: its activity thread at rest when the rescan stamps
//     the folders, its passes a second apart while the hold-off lasts (nested folders wait for
//     their tops), until every claim is released.
// Both after one warm-up read of the whole tree. Ratios are plain time / our time.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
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
#include "syncthingpeer.h"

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

// Seconds syncthing takes from adding the folder to "idle" with every file
// indexed; -1 when it cannot be run or does not finish within ten minutes.
double syncthingIndex(const std::string& work, const std::string& folder, int64_t files) {
  syncthingpeer::Peer peer;
  if (!peer.start(work + "/st")) return -1;
  const auto t = Clock::now();
  if (!peer.addFolder("bench", folder, "sendonly", false, 3600)) return -1;
  if (peer.waitIndexed("bench", files, 600) < 0) return -1;
  return secondsSince(t);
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

  // The same with the program's real timers: the activity thread itself, at
  // rest when the rescan stamps the folders (as the file-alteration thread's
  // periodic rescan finds it), its passes and their timing its own, until
  // every claim is released.
  setClockHook({});
  (void)lockedValueSet(&appState.activityHoldOff, 0);
  std::thread activity([] { activityThread(&appState); });
  // Its first pass (the minute run) finds nothing: then it is at rest.
  for (int i = 0; i < 5000 && lockedValueAdd(&appState.activityHoldOff, 0) >= 0; ++i) usleep(1000);
  usleep(100000);
  t = Clock::now();
  double cpu = processCpuSeconds();
  (void)famScan();
  for (int i = 0; i < 6000 && !settled(); ++i) usleep(20000);  // two minutes at most
  const double real = secondsSince(t);
  cpu = processCpuSeconds() - cpu;
  appState.quitFlag = true;
  activity.join();
  appState.quitFlag = false;
  std::printf("    with the program's real timers (its activity thread): %.3f s, %.3f s of CPU\n", real, cpu);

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
