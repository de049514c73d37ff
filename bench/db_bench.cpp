// Inserting 100,000 file rows in one transaction through the database layer, against sqlite3_exec of the same texts.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/threadblock.h"
#include "store/db.h"

namespace {

constexpr int kRows = 100000;
constexpr int kRounds = 3;

std::vector<std::string> statements() {
  std::vector<std::string> out;
  out.reserve(kRows);
  for (int i = 0; i < kRows; ++i)
    out.push_back("insert into files (boxId, name, perms, objectName, state) values (1, 'folder " +
                  std::to_string(i / 100) + "/file " + std::to_string(i) + ".txt', 420, 'obj" + std::to_string(i) +
                  "', 16)");
  return out;
}

// Seconds of the best of kRounds; the table is emptied before each round.
double best(const std::function<void()>& insertAll) {
  double bestSec = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    sqlite3_exec(threadBlock().db, "delete from files", nullptr, nullptr, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    insertAll();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bestSec = std::min(bestSec, s);
  }
  return bestSec;
}

void report(const char* what, double ours, double raw) {
  std::printf("%-44s %8.3f s  sqlite3_exec %8.3f s  ratio %.2f\n", what, ours, raw, raw / ours);
}

}  // namespace

int main() {
  char dirTemplate[] = "/tmp/vantoro-dbbench-XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  setDbPath(dir + "/vantoro.sqlite");
  setThreadName("main");
  if (openDb(threadBlock().db, "") != 0) return 1;
  sqlite3* db = threadBlock().db;
  const std::vector<std::string> sql = statements();

  auto viaSqliteExec = [&] {
    sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    for (const std::string& s : sql) sqlite3_exec(db, s.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  };
  auto viaDbexecute = [&] {
    (void)dbexecute(db, "BEGIN TRANSACTION", 0);
    for (const std::string& s : sql) (void)dbexecute(db, s, 0);
    (void)dbexecute(db, "COMMIT", 0);
  };
  auto viaTimedExec = [&] {
    (void)sqlExec("BEGIN TRANSACTION");
    for (const std::string& s : sql) (void)sqlExec(s);
    (void)sqlExec("COMMIT");
  };

  std::printf("%d file rows in one transaction, best of %d rounds (ratio = sqlite3_exec time / our time)\n", kRows,
              kRounds);
  for (int verbose = 0; verbose < 2; ++verbose) {
    if (verbose) {
      setLogPath(dir + "/bench.log");
      setLogLevel(LL_VERB);
    } else {
      setLogLevel(LL_OFF);
    }
    const char* tag = verbose ? " (log at VERB)" : " (log off)";
    double raw = best(viaSqliteExec);
    report((std::string("dbexecute") + tag).c_str(), best(viaDbexecute), raw);
    report((std::string("dbexecute with timing and log line") + tag).c_str(), best(viaTimedExec), raw);
  }
  setLogLevel(LL_OFF);
  (void)closeDb(db);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
