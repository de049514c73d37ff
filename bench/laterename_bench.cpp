// A folder's rename that comes late, in a box of 100,000 entries: the time the pull takes to apply it, for folders
// with 10, 1,000 and 10,000 entries below them, against renaming as many row names in one SQL transaction.
//
//   build/release/bin/bench_laterename_bench
//
// The box (its start, then folders holding 99 files each, every file with its first version: 100,000 entries and
// about as many versions) comes through the pull pass (pullProcessor) from replies this program gives it through the
// provider request hook; its folders are made on disk, its files' contents are not fetched. Three of its folders
// are measured: f10 (10 files), f1000 (10 folders of 99 files) and f10000 (100 folders of 99 files).
//
// A round, five per folder: the owner renames the folder (a record of the provider's second node), then makes ten
// files with their versions in another folder and a version of a file in the renamed folder (records of the first
// node, after the rename in the provider's order). The second node lags: the later records come first and are
// applied; then the rename comes alone, and the pass that applies it is timed. For comparison the owner then renames
// the folder back, and that rename comes in the provider's order (nothing after it has come): timed the same way.
//
// Printed per rename: the time its pass spent applying the reply (pullStats: the rename and the look at what the box
// holds back after it, without waiting for the reply) and the whole pass (with its request and the conflict look
// that every pass makes); beside them the raw primitive, timed in the same round: the same rows renamed in a copy of
// the pulled database (its schema and indexes, opened as the pull's own connection is), one prepared update of a
// row's name by its id per row, in one transaction. The ratio is the rename's apply time to that. A rename that did
// not take every row below the folder, or the folder on disk, along gives no figure. Then the median of an empty
// pass on the box, timed before each late rename, and the medians of each folder's renames.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/threadblock.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/pullpass.h"
#include "benchproc.h"
#include "hookedbox.h"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 100000;
constexpr int kFilesPerFolder = 99;
constexpr int kRounds = 5;
constexpr int kLaterFiles = 10;

double msSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The box as the members made it, with the record numbers of each entry (by
// the path it was made at) and the object of each file's last version.
struct Box {
  hookedbox::Records records;
  std::map<std::string, std::string> lastObject;
  int entries = 0;

  void folder(std::vector<Json>& out, const std::string& path) {
    out.push_back(records.entry(path, true));
    ++entries;
  }
  void file(std::vector<Json>& out, const std::string& path) {
    out.push_back(records.entry(path, false));
    ++entries;
    version(out, path);
  }
  void version(std::vector<Json>& out, const std::string& path) {
    const auto last = lastObject.find(path);
    out.push_back(records.version(path, last == lastObject.end() ? "" : last->second));
    lastObject[path] = out.back()["objectName"].get<std::string>();
  }
  // A folder with `folders` folders of 99 files below it (or 99 files itself when none).
  void tree(std::vector<Json>& out, const std::string& path, int folders, int files) {
    folder(out, path);
    for (int f = 0; f < files; ++f) file(out, path + "/x" + std::to_string(f));
    for (int s = 0; s < folders; ++s) {
      const std::string sub = path + "/s" + std::to_string(s);
      folder(out, sub);
      for (int f = 0; f < kFilesPerFolder; ++f) file(out, sub + "/x" + std::to_string(f));
    }
  }
};

struct Measured {
  const char* folder;  // as the box made it
  int below;           // entries below it
};

// The rows at `path` and below it in the database `db`: ids and names.
std::vector<std::pair<int64_t, std::string>> rowsAt(sqlite3* db, const std::string& path) {
  std::vector<std::pair<int64_t, std::string>> rows;
  sqlite3_stmt* st = nullptr;
  const std::string below = path + "/";
  sqlite3_prepare_v2(db, "select id, name from files where name = ? or substr(name, 1, ?) = ?", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(below.size()));
  sqlite3_bind_text(st, 3, below.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW)
    rows.emplace_back(sqlite3_column_int64(st, 0), reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  sqlite3_finalize(st);
  return rows;
}

// The raw primitive: the rows at `from` and below renamed to `to` in one
// transaction, one prepared update by id each; milliseconds (-1 on failure).
double renameRows(sqlite3* db, const std::string& from, const std::string& to, size_t& renamed) {
  std::vector<std::pair<int64_t, std::string>> rows = rowsAt(db, from);
  for (auto& [id, name] : rows) name = to + name.substr(from.size());
  renamed = rows.size();
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "update files set name = ? where id = ?", -1, &st, nullptr) != SQLITE_OK) return -1;
  const auto t0 = std::chrono::steady_clock::now();
  bool ok = sqlite3_exec(db, "begin", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (const auto& [id, name] : rows) {
    sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, id);
    ok = sqlite3_step(st) == SQLITE_DONE && ok;
    sqlite3_reset(st);
  }
  ok = sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  const double ms = msSince(t0);
  sqlite3_finalize(st);
  return ok ? ms : -1;
}

// Live rows of the box at `path` and below it.
int64_t liveRowsAt(const std::string& path) {
  int64_t n = -1;
  if (sqlQuery("select count(*) from files where (name = ? or substr(name, 1, ?) = ?) and perms & ? in (0, ?)",
               {path, static_cast<int64_t>(path.size() + 1), path + "/", FILE_PERM_MASK_LIVE, FILE_PERM_FOLDER}, 1,
               1) == 0)
    n = sqlInt64(0);
  (void)sqlFinish();
  return n;
}

bool isFolder(const std::string& full) {
  struct stat st {};
  return ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Pass {
  double ms = 0;
  double applyMs = 0;
};

// One pull pass: its whole time and the time it spent applying replies.
Pass timedPass(hookedbox::Provider& provider) {
  const PullStats before = pullStats();
  const auto t0 = std::chrono::steady_clock::now();
  (void)provider.pullAll();
  Pass p;
  p.ms = msSince(t0);
  p.applyMs = static_cast<double>(pullStats().applyMicros - before.applyMicros) / 1000;
  return p;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "laterename_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main() {
  const std::string dir = bench::tempFolder("/tmp/vantoro-laterename-bench-XXXXXX");
  if (dir.empty()) return fail("no temporary folder");
  setLogPath(dir + "/bench.log");
  setLogLevel(LL_WARN);
  sqlite3* raw = nullptr;
  auto cleanup = [&] {
    (void)closeDb(raw);
    (void)closeDb(threadBlock().db);
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  const std::string failed = hookedbox::prepareClient(dir);
  if (!failed.empty()) {
    cleanup();
    return fail(failed);
  }

  // The box: the measured folders, then folders of 99 files up to 100,000 entries.
  const std::vector<Measured> measured = {{"f10", 10}, {"f1000", 1000}, {"f10000", 10000}};
  Box box;
  std::vector<Json> seed = box.records.start();
  box.tree(seed, "f10", 0, 10);
  box.tree(seed, "f1000", 10, 0);
  box.tree(seed, "f10000", 100, 0);
  for (int g = 0; box.entries < kEntries; ++g)
    box.tree(seed, "g" + std::to_string(g), 0, std::min(kFilesPerFolder, kEntries - box.entries - 1));
  const size_t seeded = seed.size();
  hookedbox::Provider provider;
  provider.queue(std::move(seed));
  const auto s0 = std::chrono::steady_clock::now();
  const int passes = provider.pullAll();
  const double seedS = msSince(s0) / 1000;
  int64_t liveRows = 0;
  if (sqlQuery("select count(*) from files where perms & ? in (0, ?) and name != ''",
               {FILE_PERM_MASK_LIVE, FILE_PERM_FOLDER}, 1, 1) == 0)
    liveRows = sqlInt64(0);
  (void)sqlFinish();
  std::printf("the box: %zu records pulled in %d passes (%.1f s), %lld live entries\n", seeded, passes, seedS,
              static_cast<long long>(liveRows));
  if (liveRows != kEntries) {
    cleanup();
    return fail("the box does not have its 100,000 entries");
  }
  // The raw primitive's database: a copy of the pulled one.
  const std::string rawPath = dir + "/raw.sqlite";
  if (sqlExec("vacuum into ?", {rawPath}) != 0 || openDb(raw, rawPath) != 0) {
    cleanup();
    return fail("no copy of the database");
  }

  std::printf("%-7s %6s %5s  %-9s %-33s %-24s %s\n", "folder", "below", "round", "rename", "apply (whole pass)",
              "raw rename of the rows", "ratio");
  struct Column {
    std::vector<double> apply, pass, raw;
  };
  std::vector<Column> late(measured.size()), inOrder(measured.size());
  std::vector<double> empties;
  const std::string folder = hookedbox::boxFolder(dir);
  // One rename through the pull and the same rows renamed raw; false when it
  // gave no figure.
  const auto measure = [&](const Measured& m, int round, const char* kind, const std::string& from,
                           const std::string& to, Column& column) {
    const Pass pass = timedPass(provider);
    size_t renamed = 0;
    const double rawMs = renameRows(raw, from, to, renamed);
    const bool took = liveRowsAt(to) == m.below + 1 && liveRowsAt(from) == 0 && isFolder(folder + "/" + to) &&
                      !isFolder(folder + "/" + from);
    std::printf("%-7s %6d %5d  %-9s ", m.folder, m.below, round, kind);
    if (!took || rawMs < 0 || renamed != static_cast<size_t>(m.below + 1)) {
      std::printf("no figure: %s\n", !took ? "the rename did not take the folder and every row below it along"
                                           : "the raw rename failed");
      return false;
    }
    std::printf("%9.2f ms (%9.2f ms)        %9.2f ms (%5zu rows)  %8.2f\n", pass.applyMs, pass.ms, rawMs, renamed,
                pass.applyMs / rawMs);
    column.apply.push_back(pass.applyMs);
    column.pass.push_back(pass.ms);
    column.raw.push_back(rawMs);
    return true;
  };
  for (size_t m = 0; m < measured.size(); ++m) {
    const std::string made = measured[m].folder;
    const std::string moved = made + "-renamed";
    for (int round = 1; round <= kRounds; ++round) {
      // The rename first in the provider's order, on the second node; then
      // what the owner did after it, on the first, which comes first here.
      const Json rename = box.records.rename(made, made, moved, 2);
      std::vector<Json> later;
      for (int f = 0; f < kLaterFiles; ++f)
        box.file(later, "g0/late-" + std::to_string(m) + "-" + std::to_string(round) + "-" + std::to_string(f));
      box.version(later, made + (measured[m].below == 10 ? "/x0" : "/s0/x0"));
      provider.queue(std::move(later));
      (void)provider.pullAll();
      empties.push_back(timedPass(provider).ms);
      provider.queue(rename);
      if (!measure(measured[m], round, "late", made, moved, late[m])) break;
      // And back, in the provider's order: nothing after it has come yet.
      provider.queue(box.records.rename(made, moved, made, 2));
      if (!measure(measured[m], round, "in order", moved, made, inOrder[m])) break;
    }
  }
  std::printf("an empty pass on the box (before each late rename): median %.2f ms\n", median(empties));
  for (size_t m = 0; m < measured.size(); ++m) {
    for (const auto& [kind, c] : {std::pair<const char*, const Column&>{"late", late[m]}, {"in order", inOrder[m]}}) {
      if (c.apply.empty()) {
        std::printf("median %-7s %-9s no figure\n", measured[m].folder, kind);
        continue;
      }
      std::printf("median %-7s %-9s %5d entries below: apply %8.2f ms (whole pass %8.2f ms), raw %7.2f ms, ratio "
                  "%7.2f  (%zu rounds)\n",
                  measured[m].folder, kind, measured[m].below, median(c.apply), median(c.pass), median(c.raw),
                  median(c.apply) / median(c.raw), c.apply.size());
    }
  }
  cleanup();
  return 0;
}
