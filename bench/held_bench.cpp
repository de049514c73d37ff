// The pull's held records at 20,000: what a pull pass costs when none of them is due, when all are, and at the first
// look after a restart, each round printed on its own with the records it tried.
//
//   build/release/bin/bench_held_bench
//
// The box and its records come through the pull pass (pullProcessor) from replies this program gives it through the
// provider request hook. A first life of the client pulls the box's start and a folder "ro", which is then made
// read-only on disk (as a user may leave it), and then 20,000 folder records below it: each folder cannot be made
// (permission denied), a cause on the disk that may go at any time, so the pull holds each record and tries it again
// on a pause. The database that life leaves is kept.
//
// Each of the five rounds is a fresh life of the client (a child process) on its own copy of that database, the
// clock where the first life left it, "ro" read-only and empty again on disk:
//   - the first look after a restart: a pull pass (no new records), the first since the life began;
//   - a pass, none due: the next pass, at once;
//   - a pass, all due: the clock moved past the longest pause, so that every record's pause is over, and "ro" made
//     writable again (the cause went), so that each is tried again and applied: 20,000 folders made.
// The raw primitive, timed in the same life before the passes: one plain read of the 20,000 held entries where the
// pull keeps them (their keys and values).
//
// For each pass: its time, the held records due when it began (their pause over), the number it tried (entries of
// the held list rewritten or removed, counted by the database's update hook), the number it applied (entries removed
// from the held list, and folder rows made), and the write steps it took (one transaction holding the write lock
// each: from the statement that opened it to the end of its commit) with the longest. A pass that did not do the
// work its line names (none due: one was due or tried; all due: not every record due, tried, applied and made) gives
// no figure. The last lines are the medians over the rounds that gave one.
//
// Then one file's flood, at 1,000, 5,000 and 20,000 changes, each in a fresh life of its own: the box's start is
// pulled, then N renames of one file (back and forth between two names), or N versions of it, all before the file's
// own record, which comes last: each change is held waiting for it. For each: the pulling of the N changes (its time
// and the time per change), a pass with none due, and the pass that brings the file's record late (every change then
// tried: applied or put into the history), each with what it tried and applied and its write steps. A time per change
// that grows with N is a cost that grows with the square of the flood.
//
//   build/release/bin/bench_held_bench flood [N...]     (the flood rounds only, at these sizes)
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/heldrecords.h"
#include "sync/pull/pullpass.h"
#include "support/nooverride.h"
#include "benchproc.h"
#include "hookedbox.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 5;
constexpr int kHeld = 20000;
constexpr int kPasses = 3;
const char* const kPassNames[kPasses] = {"first look after a restart", "a pass, none due", "a pass, all due"};

double msSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// What one pass did, as its connection saw it: the held entries it rewrote
// or removed, and its write transactions.
class PassWatch {
 public:
  explicit PassWatch(sqlite3* db) : db_(db) {
    if (sqlQuery("select rowid from settings where section = ?", {HELD_RECORDS}, 0, 1) == 0)
      while (sqlNext()) heldRows_.insert(sqlInt64(0));
    (void)sqlFinish();
    sqlite3_update_hook(db_, onRow, this);
    sqlite3_commit_hook(db_, onCommit, this);
    sqlite3_rollback_hook(db_, onRollback, this);
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, onTrace, this);
  }
  ~PassWatch() {
    sqlite3_update_hook(db_, nullptr, nullptr);
    sqlite3_commit_hook(db_, nullptr, nullptr);
    sqlite3_rollback_hook(db_, nullptr, nullptr);
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
  }
  PassWatch(const PassWatch&) = delete;
  PassWatch& operator=(const PassWatch&) = delete;

  void begin() {
    touched_.clear();
    removed_.clear();
    made_ = 0;
    steps_ = 0;
    longest_ = 0;
  }
  size_t held() const { return heldRows_.size(); }
  size_t tried() const { return touched_.size(); }
  size_t applied() const { return removed_.size(); }
  size_t made() const { return made_; }
  int steps() const { return steps_; }
  double longestMs() const { return longest_; }

 private:
  static void onRow(void* self, int op, const char*, const char* table, sqlite3_int64 row) {
    auto* w = static_cast<PassWatch*>(self);
    if (op != SQLITE_INSERT && std::strcmp(table, "settings") == 0 && w->heldRows_.count(row)) {
      w->touched_.insert(row);
      if (op == SQLITE_DELETE) w->removed_.insert(row);
    }
    if (op == SQLITE_INSERT && std::strcmp(table, "files") == 0) ++w->made_;
  }
  static int onCommit(void* self) {
    static_cast<PassWatch*>(self)->wrote_ = true;
    return 0;
  }
  static void onRollback(void* self) { static_cast<PassWatch*>(self)->wrote_ = true; }
  // A transaction opens with a statement run while the connection is in
  // autocommit mode, and ends with the first statement after which it is
  // back in it; it held the write lock when it committed or rolled back writes.
  static int onTrace(unsigned type, void* self, void*, void*) {
    auto* w = static_cast<PassWatch*>(self);
    const bool autocommit = sqlite3_get_autocommit(w->db_) != 0;
    if (type == SQLITE_TRACE_STMT && !w->open_ && autocommit) {
      w->open_ = true;
      w->wrote_ = false;
      w->opened_ = std::chrono::steady_clock::now();
    } else if (type == SQLITE_TRACE_PROFILE && w->open_ && autocommit) {
      w->open_ = false;
      if (w->wrote_) {
        ++w->steps_;
        w->longest_ = std::max(w->longest_, msSince(w->opened_));
      }
    }
    return 0;
  }

  sqlite3* db_;
  std::unordered_set<int64_t> heldRows_;
  std::unordered_set<int64_t> touched_;
  std::unordered_set<int64_t> removed_;
  size_t made_ = 0;
  bool open_ = false;
  bool wrote_ = false;
  std::chrono::steady_clock::time_point opened_;
  int steps_ = 0;
  double longest_ = 0;
};

struct PassFigures {
  double ms = 0;
  size_t due = 0;
  size_t tried = 0;
  size_t applied = 0;
  size_t made = 0;
  int steps = 0;
  double longestStepMs = 0;
};

struct RoundFigures {
  bool ok = false;
  std::string why;
  size_t held = 0;
  double plainMs = 0;
  PassFigures pass[kPasses];
};

// One plain read of the held entries where the pull keeps them; how many it read.
size_t plainRead() {
  size_t read = 0;
  if (sqlQuery("select key, value from settings where section = ?", {HELD_RECORDS}, 0, 1) == 0)
    while (sqlNext()) read += sqlText(1).empty() ? 0 : 1;
  (void)sqlFinish();
  return read;
}

// The held entries whose own pause is over at `now` (unix seconds).
size_t dueAt(int64_t now) {
  size_t due = 0;
  if (sqlQuery("select count(*) from settings where section = ? and json_extract(value, '$.next') between 1 and ?",
               {HELD_RECORDS, now}, 1, 1) == 0)
    due = static_cast<size_t>(sqlInt64(0));
  (void)sqlFinish();
  return due;
}

// A life of the client: its clock (one minute past the box's start), the
// right to write into read-only folders given up (as the user's program has
// none), the box's records and replies, and its start: the log, the clock,
// the database. Kept in place for the whole life (the clock reads it).
struct Life {
  int64_t clockMicros = hookedbox::kStartMicros + 60 * 1000000LL;
  vt::NoOverride noOverride;
  hookedbox::Records records;
  hookedbox::Provider provider;  // the box's replies: none has records unless queued
  // Whether it started; if not, "fail <what went wrong>" goes to `report`.
  bool start(const std::string& dir, std::ofstream& report) {
    setLogPath(dir + "/bench.log");
    setLogLevel(LL_WARN);
    setClockHook([this] { return clockMicros; });
    const std::string failed = noOverride.ok() ? hookedbox::prepareClient(dir)
                                               : "could not give up the right to write into read-only folders";
    if (!failed.empty()) report << "fail " << failed << "\n";
    return failed.empty();
  }
};

// The first life: the box's start and the folder "ro" pulled, "ro" made
// read-only, then the 20,000 folder records below it pulled (each held).
// Writes "<held> <seconds> <passes>" or the reason it failed to `out`.
int holdingLife(const std::string& dir, const std::string& out) {
  std::ofstream report(out);
  Life life;
  if (!life.start(dir, report)) return 1;
  life.provider.queue(life.records.start());
  life.provider.queue(life.records.entry("ro", true));
  life.provider.pullAll();
  const std::string ro = hookedbox::boxFolder(dir) + "/ro";
  struct stat st {};
  if (::stat(ro.c_str(), &st) != 0 || ::chmod(ro.c_str(), 0555) != 0) {
    report << "fail the folder ro was not made on disk\n";
    return 1;
  }
  for (int n = 1; n <= kHeld; ++n) life.provider.queue(life.records.entry("ro/d" + std::to_string(n), true));
  const auto t0 = std::chrono::steady_clock::now();
  const int passes = life.provider.pullAll();
  const double seconds = msSince(t0) / 1000;
  report << plainRead() << " " << seconds << " " << passes << "\n";
  setClockHook({});
  (void)closeDb(threadBlock().db);
  return 0;
}

// A round: a fresh life on the database the first life left.
int roundLife(const std::string& dir, const std::string& out) {
  std::ofstream report(out);
  Life life;
  if (!life.start(dir, report)) return 1;
  PassWatch watch(threadBlock().db);
  const auto r0 = std::chrono::steady_clock::now();
  const size_t read = plainRead();
  const double plain = msSince(r0);
  PassFigures figures[kPasses];
  for (int p = 0; p < kPasses; ++p) {
    // All due: past the longest pause (on its tick), within the bound.
    // and the folder writable again: each applies.
    if (p == 2) {
      life.clockMicros += (HELD_LONGEST_PAUSE_S + HELD_TICK_S) * 1000000LL;
      if (::chmod((hookedbox::boxFolder(dir) + "/ro").c_str(), 0755) != 0) {
        report << "fail the folder ro could not be made writable\n";
        return 1;
      }
    }
    const size_t due = dueAt(life.clockMicros / 1000000);
    watch.begin();
    const auto t0 = std::chrono::steady_clock::now();
    (void)pullProcessor(hookedbox::kUid);
    figures[p] = {msSince(t0), due, watch.tried(), watch.applied(), watch.made(), watch.steps(), watch.longestMs()};
  }
  report << watch.held() << " " << read << " " << plain;
  for (const PassFigures& f : figures)
    report << " " << f.ms << " " << f.due << " " << f.tried << " " << f.applied << " " << f.made << " " << f.steps << " "
           << f.longestStepMs;
  report << "\n";
  setClockHook({});
  return 0;
}

// One file's flood: N changes of the file "f.txt", renames back and forth
// between two names or versions, pulled before the file's own record, which
// comes last. Writes "<held> <ms pulling> <pass none due> <pass the late
// record>", each pass as "<ms> <tried> <applied> <steps> <longest step ms>".
int floodLife(const std::string& dir, const std::string& out, int n, bool renames) {
  std::ofstream report(out);
  Life life;
  if (!life.start(dir, report)) return 1;
  life.provider.queue(life.records.start());
  life.provider.pullAll();
  Json file = life.records.entry("f.txt", false);  // its place in the order before its changes; handed out last
  std::string parent;
  for (int i = 0; i < n; ++i) {
    if (renames) {
      life.provider.queue(life.records.rename("f.txt", i % 2 ? "g.txt" : "f.txt", i % 2 ? "f.txt" : "g.txt"));
    } else {
      Json v = life.records.version("f.txt", parent);
      parent = v.value("objectName", std::string());
      life.provider.queue(std::move(v));
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  (void)life.provider.pullAll();
  const double pulling = msSince(t0);
  PassWatch watch(threadBlock().db);
  report << watch.held() << " " << pulling;
  for (int p = 0; p < 2; ++p) {
    if (p == 1) life.provider.queue(std::move(file));
    watch.begin();
    const auto t1 = std::chrono::steady_clock::now();
    (void)life.provider.pullAll();
    report << " " << msSince(t1) << " " << watch.tried() << " " << watch.applied() << " " << watch.steps() << " "
           << watch.longestMs();
  }
  report << "\n";
  setClockHook({});
  return 0;
}

// Runs `life` in a child process; its report's one line.
std::string inChild(const std::function<int(const std::string&)>& life, const std::string& out) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(life(out));
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "fail no child process";
  std::string line;
  std::ifstream in(out);
  std::getline(in, line);
  if (line.empty()) line = "fail the child ended with status " + std::to_string(status);
  return line;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Whether the pass did the work its line names: none due and none tried;
// all due, tried, applied and made.
bool didItsWork(const PassFigures& f, size_t held, int p) {
  if (p == 0) return true;
  if (p == 1) return f.due == 0 && f.tried == 0 && f.applied == 0;
  return held > 0 && f.due == held && f.tried == held && f.applied == held && f.made == held;
}

std::string passLine(const PassFigures& f, double plain, size_t held, int p) {
  char buf[320];
  if (!didItsWork(f, held, p)) {
    std::snprintf(buf, sizeof buf, "no figure: of %zu records %zu due, %zu tried, %zu applied, %zu made (%.1f ms)", held,
                  f.due, f.tried, f.applied, f.made, f.ms);
    return buf;
  }
  std::snprintf(buf, sizeof buf,
                "%9.2f ms  ratio %8.3f  due %5zu  tried %5zu  applied %5zu  write steps %3d, longest %6.1f ms", f.ms,
                plain > 0 ? f.ms / plain : 0.0, f.due, f.tried, f.applied, f.steps, f.longestStepMs);
  return buf;
}

}  // namespace

// One file's flood at each size, renames and versions, each in a fresh life in a folder of its own below `dir`.
void floodRounds(const std::string& dir, std::vector<int> sizes) {
  if (sizes.empty()) sizes = {1000, 5000, 20000};
  std::printf("one file's N held changes, pulled before the file's own record, which comes last\n");
  for (const bool renames : {true, false}) {
    for (const int n : sizes) {
      const std::string life = dir + "/flood-" + (renames ? "r" : "v") + std::to_string(n);
      std::error_code ec;
      fs::create_directories(life, ec);
      std::istringstream line(inChild([&](const std::string& out) { return floodLife(life, out, n, renames); },
                                      life + ".txt"));
      size_t held = 0;
      double pulling = 0;
      PassFigures pass[2];
      std::string word;
      if (!(line >> word) || word == "fail") {
        std::printf("flood %-8s N=%5d  no figures: %s\n", renames ? "renames" : "versions", n, line.str().c_str());
        continue;
      }
      held = std::stoul(word);
      line >> pulling;
      for (PassFigures& p : pass) line >> p.ms >> p.tried >> p.applied >> p.steps >> p.longestStepMs;
      std::printf("flood %-8s N=%5d  pulling %9.1f ms (%7.1f us a change), %5zu held\n", renames ? "renames" : "versions",
                  n, pulling, 1000 * pulling / n, held);
      const char* const names[2] = {"a pass, none due", "the file's record late"};
      for (int p = 0; p < 2; ++p)
        std::printf("flood %-8s N=%5d  %-22s %9.1f ms (%7.1f us a change)  tried %5zu  applied %5zu  write steps %4d, "
                    "longest %6.1f ms\n",
                    renames ? "renames" : "versions", n, names[p], pass[p].ms, 1000 * pass[p].ms / n, pass[p].tried,
                    pass[p].applied, pass[p].steps, pass[p].longestStepMs);
      std::fflush(stdout);
      fs::remove_all(life, ec);
    }
  }
}

int main(int argc, char** argv) {
  const std::string dir = bench::tempFolder("/tmp/vantoro-held-bench-XXXXXX");
  if (dir.empty()) return 1;
  if (argc > 1 && std::strcmp(argv[1], "flood") == 0) {
    std::vector<int> sizes;
    for (int a = 2; a < argc; ++a) sizes.push_back(std::atoi(argv[a]));
    floodRounds(dir, sizes);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
  }
  const std::string db = dir + "/data/vantoro.sqlite";
  const std::string kept = dir + "/held.sqlite";
  const std::string ro = dir + "/boxes/" + hookedbox::kBoxName + "/ro";
  auto cleanup = [&] {
    std::error_code ec;
    fs::permissions(ro, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  };

  std::istringstream holding(
      inChild([&](const std::string& out) { return holdingLife(dir, out); }, dir + "/holding.txt"));
  size_t held = 0;
  double holdingS = 0;
  int holdingPasses = 0;
  std::string word;
  if (!(holding >> word) || word == "fail") {
    std::fprintf(stderr, "held_bench: %s\n", holding.str().c_str());
    cleanup();
    return 1;
  }
  held = std::stoul(word);
  holding >> holdingS >> holdingPasses;
  std::error_code ec;
  fs::copy_file(db, kept, fs::copy_options::overwrite_existing, ec);
  if (ec || held == 0) {
    std::fprintf(stderr, "held_bench: %s\n", ec ? "the database could not be kept" : "no record was held");
    cleanup();
    return 1;
  }
  std::printf("%zu of %d folder records held below a read-only folder (pulling them took %.1f s in %d passes)\n",
              held, kHeld, holdingS, holdingPasses);
  std::printf("each round a fresh life on a copy of that database; ratios to the round's plain read\n");

  std::vector<RoundFigures> rounds;
  for (int r = 1; r <= kRounds; ++r) {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix, ec);
    // "ro" as the first life left it: read-only, without the folders a round made in it.
    fs::permissions(ro, fs::perms::owner_all, fs::perm_options::add, ec);
    for (const auto& made : fs::directory_iterator(ro, ec)) fs::remove_all(made.path(), ec);
    fs::permissions(ro, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove, ec);
    fs::copy_file(kept, db, fs::copy_options::overwrite_existing, ec);
    std::istringstream line(inChild([&](const std::string& out) { return roundLife(dir, out); },
                                    dir + "/round" + std::to_string(r) + ".txt"));
    RoundFigures f;
    if (!(line >> word) || word == "fail") {
      f.why = line.str();
    } else {
      f.held = std::stoul(word);
      size_t read = 0;
      line >> read >> f.plainMs;
      for (PassFigures& p : f.pass) line >> p.ms >> p.due >> p.tried >> p.applied >> p.made >> p.steps >> p.longestStepMs;
      f.ok = !line.fail();
      if (!f.ok) f.why = "an unreadable report: " + line.str();
    }
    if (!f.ok) {
      std::printf("round %d  no figures: %s\n", r, f.why.c_str());
    } else {
      std::printf("round %d  plain read of the %zu entries  %9.2f ms\n", r, f.held, f.plainMs);
      for (int p = 0; p < kPasses; ++p)
        std::printf("round %d  %-27s %s\n", r, kPassNames[p], passLine(f.pass[p], f.plainMs, f.held, p).c_str());
    }
    rounds.push_back(f);
  }

  std::vector<double> plains;
  for (const RoundFigures& f : rounds)
    if (f.ok) plains.push_back(f.plainMs);
  const double plain = median(plains);
  std::printf("median   plain read of the entries  %9.2f ms  (%zu rounds)\n", plain, plains.size());
  for (int p = 0; p < kPasses; ++p) {
    std::vector<double> ms, longest;
    for (const RoundFigures& f : rounds) {
      if (!f.ok) continue;
      const PassFigures& x = f.pass[p];
      if (!didItsWork(x, f.held, p)) continue;
      ms.push_back(x.ms);
      longest.push_back(x.longestStepMs);
    }
    if (ms.empty()) {
      std::printf("median   %-27s no figure: no round did that work\n", kPassNames[p]);
      continue;
    }
    std::printf("median   %-27s %9.2f ms  ratio %8.3f  the longest write step %.1f ms  (%zu rounds)\n", kPassNames[p],
                median(ms), plain > 0 ? median(ms) / plain : 0.0, *std::max_element(longest.begin(), longest.end()),
                ms.size());
  }
  floodRounds(dir, {});
  cleanup();
  return 0;
}
