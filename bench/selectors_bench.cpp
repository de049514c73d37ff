// The download selectors that pick each file's newest version (pullContent, pullCheckVersions) over 100,000
// version rows of 48,100 files at rest, against one plain pass over the same rows joined to their files.
//
//   build/release/bin/bench_selectors_bench
//
// The rows: 40,000 files with one version, 8,000 with five and 100 with two hundred, numbered on two provider
// nodes in turn, one version in ten stored after a later one (it arrived late). Every newest version is
// fetched and placed and the older ones are not fetched, so neither selector queues anything: what is
// measured is the choice itself, which the pull thread makes on every pass after a write. Printed: the best
// of five rounds of each, in milliseconds, and its ratio to the plain pass.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "core/appstate.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/threadblock.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/dlrequests.h"
#include "benchproc.h"

namespace {

constexpr int kRounds = 5;

double bestMs(const std::function<void()>& run) {
  double best = 1e12;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Files with `versions` versions each, from file number `first` on; returns the next free number.
int64_t addFiles(int64_t first, int64_t count, int64_t versions, int64_t& serial) {
  const std::string subscribed = std::to_string(FILE_SUBSCRIBED), cached = std::to_string(VERSION_CACHED);
  for (int64_t f = first; f < first + count; ++f) {
    const std::string id = std::to_string(f);
    std::string newest;
    int64_t newestTime = -1;
    for (int64_t k = 0; k < versions; ++k) {
      ++serial;
      // Every tenth one is stored after the next one of its file: it arrived late.
      const int64_t order = (serial % 10 == 0 && k + 1 < versions) ? k + 1 : (serial % 10 == 1 && k > 0 ? k - 1 : k);
      const int64_t microTime = 1767225600000000LL + f * 1000 + order;
      const std::string object = "o" + std::to_string(serial) + std::string(20, 'x');
      if (microTime > newestTime) newestTime = microTime, newest = object;
      (void)sqlExec("insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, "
                    "parent, objectName, cipher, state) values (?, ?, ?, ?, 1, '2026-01-01 00:00:00', '', 1, '', ?, "
                    "'', 0)",
                    {microTime, f, 1 + serial % 2, serial / 2 + 1, object});
    }
    // Only the newest is in the store: older versions are fetched when asked for.
    (void)sqlExec("update versions set state = " + cached + " where objectName = ?", {newest});
    (void)sqlExec("insert into files (id, microTime, boxId, nodeId, serverId, name, perms, objectName, state) values "
                  "(?, 1, 1, 1, ?, ?, 8192, ?, " + subscribed + ")",
                  {f, f, "file " + id + ".txt", newest});
  }
  return first + count;
}

}  // namespace

int main() {
  const std::string dir = bench::tempFolder("/tmp/vantoro-selectors-bench-XXXXXX");
  if (dir.empty()) return 1;
  setDbPath(dir + "/vantoro.sqlite");
  setThreadName("pull");
  setLogLevel(LL_OFF);
  if (openDb(threadBlock().db, "") != 0) return 1;
  // The program's main thread makes them as it opens the database, before the pull thread's connection.
  dbEnsureLookupIndexes(threadBlock().db);
  appState.downloadQueue = queueNew(0, dlFreeQueued);
  (void)sqlExec("insert into boxes (id, providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
                "accessCode, state) values (1, 'https://127.0.0.1/', 1, 'benchuid', 'Bench', '', '', '', "
                "'a@b.test', 'code', 16)");
  (void)sqlExec("begin");
  int64_t serial = 0, next = 1;
  next = addFiles(next, 40000, 1, serial);
  next = addFiles(next, 8000, 5, serial);
  next = addFiles(next, 100, 200, serial);
  (void)sqlExec("commit");

  int64_t rows = 0;
  const double scan = bestMs([&] {
    rows = 0;
    if (sqlQuery("select v.id, v.state, v.microTime, f.state from versions v, files f where f.id = v.fileId", {}, 0,
                 1) == 0)
      while (sqlNext()) ++rows;
    (void)sqlFinish();
  });
  const double content = bestMs([] { (void)pullContent(); });
  const double check = bestMs([] { (void)pullCheckVersions(); });
  std::printf("%lld version rows of %lld files; nothing queued: %zu requests\n", static_cast<long long>(rows),
              static_cast<long long>(next - 1), queueLength(appState.downloadQueue.get()));
  std::printf("plain pass over the rows   %8.1f ms\n", scan);
  std::printf("pullContent                %8.1f ms  ratio to the plain pass %.2f\n", content, content / scan);
  std::printf("pullCheckVersions          %8.1f ms  ratio to the plain pass %.2f\n", check, check / scan);
  (void)queueFree(std::move(appState.downloadQueue));
  (void)closeDb(threadBlock().db);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
