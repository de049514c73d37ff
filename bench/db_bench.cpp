// Inserting 100,000 file rows in one transaction through the database layer, against the fastest a client can
// insert (one prepared statement with bound values) and against sqlite3_exec of literal texts; CPU seconds beside.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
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

// Builds the literal texts ahead of the timed rounds, so string formatting stays out of the
// measurement. Row 250, for example, becomes 'folder 2/file 250.txt' with object 'obj250', since
// the integer division puts 100 files in each folder.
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
  // Starts above any plausible round time, so the first round replaces it.
  double bestSec = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    // Runs before the clock starts, so emptying the table is not charged to insertAll. It goes
    // through threadBlock().db, which must be open by then.
    sqlite3_exec(threadBlock().db, "delete from files", nullptr, nullptr, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    insertAll();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bestSec = std::min(bestSec, s);
  }
  return bestSec;
}

// The ratio is baseline over ours: 0.2 s against our 0.4 s prints 0.50, so values below 1 mean
// slower than the baseline.
void report(const char* what, double ours, double raw) {
  std::printf("%-52s %8.3f s  baseline %8.3f s  ratio %.2f\n", what, ours, raw, raw / ours);
}

// CPU time of the whole process, all threads included, so a difference of two readings can exceed
// the wall time between them.
double cpuSeconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  char dirTemplate[] = "/tmp/vantoro-dbbench-XXXXXX";
  // mkdtemp replaces the X's in place, which is why the template is a writable array and is copied
  // into dir only afterwards.
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  setDbPath(dir + "/vantoro.sqlite");
  setThreadName("main");
  if (openDb(threadBlock().db, "") != 0) return 1;
  sqlite3* db = threadBlock().db;
  const std::vector<std::string> sql = statements();

  // SQLite parses and compiles every text anew here; the surrounding transaction spares a commit
  // per row.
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
  // The baseline: one statement prepared once, values bound per row.
  const std::string boundSql =
      "insert into files (boxId, name, perms, objectName, state) values (1, ?, 420, ?, 16)";
  // The same names and objects as in the literal texts, so every variant inserts equal rows.
  std::vector<std::pair<std::string, std::string>> values;
  values.reserve(kRows);
  for (int i = 0; i < kRows; ++i)
    values.emplace_back("folder " + std::to_string(i / 100) + "/file " + std::to_string(i) + ".txt",
                        "obj" + std::to_string(i));
  auto viaPrepared = [&] {
    sqlite3_exec(db, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, boundSql.c_str(), -1, &st, nullptr);
    for (const auto& [name, object] : values) {
      // SQLITE_STATIC makes SQLite keep the pointer without copying, so the strings in values must
      // stay alive and unchanged while bound.
      sqlite3_bind_text(st, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 2, object.c_str(), static_cast<int>(object.size()), SQLITE_STATIC);
      sqlite3_step(st);
      // A stepped statement must be reset before new values can be bound to it.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  };
  auto viaBoundExec = [&] {
    (void)sqlExec("BEGIN TRANSACTION");
    for (const auto& [name, object] : values) (void)sqlExec(boundSql, {SqlValue(name), SqlValue(object)});
    (void)sqlExec("COMMIT");
  };
  auto viaTimedExec = [&] {
    (void)sqlExec("BEGIN TRANSACTION");
    for (const std::string& s : sql) (void)sqlExec(s);
    (void)sqlExec("COMMIT");
  };

  std::printf("%d file rows in one transaction, best of %d rounds (ratio = baseline time / our time)\n", kRows,
              kRounds);
  // The baselines are measured again at each log level, so each ratio compares runs made under the
  // same setting.
  for (int verbose = 0; verbose < 2; ++verbose) {
    if (verbose) {
      setLogPath(dir + "/bench.log");
      setLogLevel(LL_VERB);
    } else {
      setLogLevel(LL_OFF);
    }
    const char* tag = verbose ? " (log at VERB)" : " (log off)";
    double prepared = best(viaPrepared);
    double cpu0 = cpuSeconds();
    double bound = best(viaBoundExec);
    // An average over all rounds, including the deletes inside best(), whereas the wall time in
    // bound is the fastest round alone.
    double cpuBound = (cpuSeconds() - cpu0) / kRounds;
    report((std::string("sqlExec bound values vs prepared+bound") + tag).c_str(), bound, prepared);
    std::printf("%-52s %8.3f CPU s per round\n", "  sqlExec bound values", cpuBound);
    // Measured once and used as the baseline for both literal-text reports below.
    double raw = best(viaSqliteExec);
    report((std::string("dbexecute literal texts vs sqlite3_exec") + tag).c_str(), best(viaDbexecute), raw);
    report((std::string("sqlExec literal texts vs sqlite3_exec") + tag).c_str(), best(viaTimedExec), raw);
  }
  setLogLevel(LL_OFF);
  (void)closeDb(db);
  std::error_code ec;
  // With the error_code overload a failed removal neither throws nor changes the exit status.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
