// The pull's held records at 20,000: what a pass costs when none of them is due and when all are, against one
// plain read of the same entries.
//
//   build/release/bin/bench_held_bench
//
// 20,000 version records of files that never come are held the way the pull holds them (each through the
// real hold, with its author's count and its stored entry). Then, each the best of five rounds:
//   - a pass with none due: the sweep at the end of a pull pass, before any pause ends;
//   - a pass with all due: the clock moved past the longest pause, every record tried again through the real
//     version operation, held again, its entry rewritten;
//   - the first look after a restart: the held list read from the database into memory;
// and, as the raw primitive they are compared with, one plain read of the 20,000 stored entries (their keys
// and values). Printed in milliseconds with the ratio to the plain read, the number of write transactions
// the all-due sweep committed and the longest time one of them held the write lock.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/pulledrecords.h"
#include "benchproc.h"

namespace {

constexpr int kRounds = 5;
constexpr int kHeld = 20000;

double ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

double bestMs(const std::function<void()>& before, const std::function<void()>& run) {
  double best = 1e12;
  for (int r = 0; r < kRounds; ++r) {
    before();
    const auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, ms(t0));
  }
  return best;
}

// The commits of the connection, as times: the longest gap between one
// transaction's first write and its commit is what the sweep held the lock for.
struct Commits {
  std::vector<std::chrono::steady_clock::time_point> at;
};
int onCommit(void* ctx) {
  static_cast<Commits*>(ctx)->at.push_back(std::chrono::steady_clock::now());
  return 0;
}

Json versionRecord(int64_t n) {
  return Json{{"table", "versions"}, {"nodeId", "2"}, {"id", numText(n)}, {"microTime", numText(1767225600000000 + n)},
              {"fileNodeId", "3"}, {"fileId", numText(900000 + n)}, {"size", "1"}, {"modDate", "2026-01-01 00:00:00"},
              {"chkSum", ""}, {"email", "a@b.test"}, {"parent", ""}, {"objectName", "o" + numText(n) + "xxxxxxxxxxxxxx"},
              {"cipher", "cbc-aes-256|00112233445566778899aabbccddeeff"}};
}

}  // namespace

int main() {
  const std::string dir = bench::tempFolder("/tmp/vantoro-held-bench-XXXXXX");
  if (dir.empty()) return 1;
  setDbPath(dir + "/vantoro.sqlite");
  setThreadName("pull");
  setLogLevel(LL_OFF);
  if (openDb(threadBlock().db, "") != 0) return 1;
  dbEnsureLookupIndexes(threadBlock().db);
  (void)sqlExec("insert into boxes (id, providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
                "accessCode, state) values (1, 'https://127.0.0.1/', 1, 'benchuid', 'Bench', '', '', '', "
                "'a@b.test', 'code', 16)");
  (void)sqlExec("insert into users (microTime, boxId, nodeId, serverId, roleId, email, name, notes) values (1, 1, 1, 1, "
                "5, 'a@b.test', '', '')");
  int64_t clockMicros = unixMicros();
  setClockHook([&] { return clockMicros; });

  // Held the way the pull holds them.
  const auto held0 = std::chrono::steady_clock::now();
  (void)sqlExec("begin");
  for (int64_t n = 1; n <= kHeld; ++n) {
    const Json record = versionRecord(n);
    if (pullVersion(1, record) != PULL_HELD) return 2;
    (void)keepHeld(1, readPulledRecord(1, "", "versions", record, true), record, takeHoldNote());
  }
  (void)sqlExec("commit");
  const double holding = ms(held0);

  const auto apply = [](const std::string& table, const Json& record) {
    return table == "versions" ? pullVersion(1, record) : int64_t{PULL_IGNORED};
  };
  const auto none = [](const std::string&, const Json&) { return int64_t{PULL_IGNORED}; };
  int64_t read = 0;
  const double plain = bestMs([] {}, [&] {
    read = 0;
    if (sqlQuery("select key, value from settings where section = ?", {HELD_RECORDS}, 0, 1) == 0)
      while (sqlNext()) read += static_cast<int64_t>(sqlText(1).size() > 0);
    (void)sqlFinish();
  });
  // The records were just held: their pauses have not ended.
  HeldSweep sweep;
  const double noneDue = bestMs([] {}, [&] { sweep = retryHeld(1, "Bench", apply, none); });
  const int64_t nextIn = sweep.nextDue - clockMicros / 1000000;
  Commits commits;
  (void)sqlite3_commit_hook(threadBlock().db, onCommit, &commits);
  double longestStep = 0;
  size_t steps = 0;
  const double allDue = bestMs([&] { clockMicros += int64_t{HELD_LONGEST_PAUSE_S + HELD_TICK_S} * 1000000; },
                               [&] {
                                 commits.at.clear();
                                 const auto t0 = std::chrono::steady_clock::now();
                                 (void)retryHeld(1, "Bench", apply, none);
                                 auto last = t0;
                                 for (const auto& at : commits.at) {
                                   longestStep = std::max(
                                       longestStep, std::chrono::duration<double, std::milli>(at - last).count());
                                   last = at;
                                 }
                                 steps = commits.at.size();
                               });
  (void)sqlite3_commit_hook(threadBlock().db, nullptr, nullptr);
  const double load = bestMs([] { forgetHeldAlerts(); }, [] { (void)boxHoldsRecords(1); });

  std::printf("%lld held records (holding them took %.0f ms); the next pause ends at +%lld s\n",
              static_cast<long long>(read), holding, static_cast<long long>(nextIn));
  std::printf("plain read of the entries   %8.1f ms\n", plain);
  std::printf("a pass, none due            %8.2f ms  ratio to the plain read %.3f\n", noneDue, noneDue / plain);
  std::printf("a pass, all due             %8.1f ms  ratio to the plain read %.2f  (%zu commits, the longest "
              "step %.1f ms)\n",
              allDue, allDue / plain, steps, longestStep);
  std::printf("first look after a restart  %8.1f ms  ratio to the plain read %.2f\n", load, load / plain);
  setClockHook({});
  (void)closeDb(threadBlock().db);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
