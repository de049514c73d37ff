// setSubscribe of a folder and getEvents over versions and events, each against the same SQL run through sqlite3_exec, at 10,000 and 100,000 rows.
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "box/history.h"
#include "box/subscribe.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "store/db.h"

namespace {

constexpr int kRounds = 3;

double seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best of kRounds, with `reset` run untimed before each round.
double best(const std::function<void()>& reset, const std::function<void()>& run) {
  // Starts above any plausible time, so the first round replaces it. The minimum is kept because
  // other load on the machine can only make a round slower.
  double b = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    reset();
    b = std::min(b, seconds(run));
  }
  return b;
}

// Ends the whole program on an SQL error, so callers need no check. On success err stays null,
// which sqlite3_free accepts.
void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", sql.c_str(), err ? err : "?");
    std::exit(1);
  }
  sqlite3_free(err);
}

// The last statement the layer logged, with its values in place.
std::string lastLoggedStatement(const std::string& logFile, const std::string& startsWith) {
  // Reads the log from the start and lets each later match replace the earlier one, so the last
  // one wins. The result is empty when nothing matches or the log can't be opened.
  std::ifstream in(logFile);
  std::string line, found;
  while (std::getline(in, line)) {
    size_t at = line.find(" SQL " + startsWith);
    // " SQL " is 5 characters, so the text kept begins at the statement itself: a match at
    // position 20 gives the line from position 25.
    if (at != std::string::npos) found = line.substr(at + 5);
  }
  return found;
}

// One box with `rows` files below "big/" (and a few beside it), each with one
// version, and `rows` events.
void fill(sqlite3* db, int rows) {
  // Rows that refer to others go first: events, versions and files before the users and boxes they
  // name.
  exec(db, "delete from events; delete from versions; delete from files; delete from users; delete from boxes");
  exec(db, "insert into boxes (id, microTime, providerUrl, serverId, uid, name, boxKey, email, accessCode) values "
           "(1, 1000, 'https://p.test/', 7, 'uidbench', 'Bench', 'k', 'ann@example.com', 'c')");
  exec(db, "insert into users (id, microTime, boxId, roleId, email, name) values (1, 1000, 1, 5, 'ann@example.com', "
           "'Ann')");
  // One transaction around all the inserts; without it SQLite would commit each row on its own,
  // and filling 100,000 rows would take far longer.
  exec(db, "BEGIN");
  sqlite3_stmt* file = nullptr;
  sqlite3_stmt* version = nullptr;
  sqlite3_stmt* event = nullptr;
  sqlite3_prepare_v2(db, "insert into files (id, microTime, boxId, name, perms, objectName) values (?, ?, 1, ?, 420, ?)",
                     -1, &file, nullptr);
  sqlite3_prepare_v2(db, "insert into versions (microTime, fileId, size, modDate, chkSum, userId, objectName) values "
                         "(?, ?, 1, 1, 'x', 1, ?)",
                     -1, &version, nullptr);
  sqlite3_prepare_v2(db, "insert into events (microTime, boxId, type, userId, subjectId) values (?, 1, 1, 1, ?)", -1,
                     &event, nullptr);
  for (int i = 1; i <= rows; ++i) {
    // Every 50th file lands in "bigger/", which shares its first letters with "big" but lies
    // outside that folder: 150 gives "bigger/1/f150.txt", 151 gives "big/1/f151.txt". Of 10,000
    // files, 9,800 are below "big/".
    std::string name = (i % 50 == 0 ? "bigger/" : "big/") + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt";
    std::string obj = "object" + std::to_string(1000000 + i);
    sqlite3_bind_int64(file, 1, i);
    sqlite3_bind_int64(file, 2, 2000 + i);
    // SQLITE_TRANSIENT makes SQLite copy the text. The binding outlives sqlite3_reset, while name
    // and obj end with this pass of the loop.
    sqlite3_bind_text(file, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(file, 4, obj.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(file);
    sqlite3_reset(file);
    sqlite3_bind_int64(version, 1, 2000 + i);
    // The file's id was bound explicitly as i, so the version can refer to it without asking for
    // the last row id.
    sqlite3_bind_int64(version, 2, i);
    sqlite3_bind_text(version, 3, obj.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(version);
    sqlite3_reset(version);
    // Event times overlap version times beyond 1,000 rows: the version of row 1001 and the event
    // of row 1 both get 3001, so the two kinds interleave by time.
    sqlite3_bind_int64(event, 1, 3000 + i);
    sqlite3_bind_int64(event, 2, i);
    sqlite3_step(event);
    sqlite3_reset(event);
  }
  sqlite3_finalize(file);
  sqlite3_finalize(version);
  sqlite3_finalize(event);
  exec(db, "COMMIT");
}

// Returning 0 tells sqlite3_exec to go on; any other value would stop the query at that row.
int stepAll(void*, int, char**, char**) { return 0; }

// Keeps the compiler from dropping the work done for an entry.
void benchmark_sink(const historyEntry& e) {
  static volatile size_t sink = 0;
  sink = sink + e.subject.size();
}

void report(const char* what, int rows, double ours, double raw) {
  // The ratio is raw over ours, so higher is better for the layer: 0.5 s raw against 1.0 s ours
  // prints 0.50.
  std::printf("%-28s %7d rows  ours %8.4f s  sqlite3_exec %8.4f s  ratio %.2f\n", what, rows, ours, raw, raw / ours);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10000, 100000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  }
  // A writable array, because mkdtemp puts the final name in place of the X characters.
  char dirTemplate[] = "/tmp/vantoro-bm2bench-XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  setDbPath(dir + "/vantoro.sqlite");
  setThreadName("main");
  if (openDb(threadBlock().db, "") != 0) return 1;
  sqlite3* db = threadBlock().db;
  const std::string logFile = dir + "/bench.log";
  setLogPath(logFile);

  std::printf("best of %d rounds; ratio = sqlite3_exec time / our time (1.00 = no overhead)\n", kRounds);
  for (int rows : sizes) {
    fill(db, rows);

    // The statements as the operations run them, taken from their log lines.
    setLogLevel(LL_VERB);
    (void)setSubscribe(0, 1, "Bench", "big", 1, "", 0);
    // The logged text already holds its values, so it can be run again through sqlite3_exec, which
    // binds no parameters.
    std::string subscribeSql = lastLoggedStatement(logFile, "update files set state");
    std::vector<historyEntry> list;
    (void)getEvents(list, 1, 0, 0, "", "");
    std::string historySql = lastLoggedStatement(logFile, "select b.microTime");
    setLogLevel(0);
    // With the old lines gone, a size whose calls log nothing fails the check below instead of
    // reusing the previous size's statements.
    std::filesystem::remove(logFile);
    if (subscribeSql.empty() || historySql.empty()) {
      std::fprintf(stderr, "statements not found in the log\n");
      return 1;
    }

    // Puts every file back to state 0 before each round; otherwise the second round would start
    // from rows the first had already changed.
    auto clear = [&] { exec(db, "update files set state = 0"); };
    double ours = best(clear, [&] { (void)setSubscribe(0, 1, "Bench", "big", 1, "", 0); });
    double raw = best(clear, [&] { exec(db, subscribeSql); });
    report("setSubscribe of a folder", rows, ours, raw);

    auto none = [] {};
    ours = best(none, [&] { (void)getEvents(list, 1, 0, 0, "", ""); });
    raw = best(none, [&] { sqlite3_exec(db, historySql.c_str(), stepAll, nullptr, nullptr); });
    report("getEvents, all kinds", rows, ours, raw);
    std::printf("%-28s %7zu entries\n", "", list.size());

    // The streaming form: the same rows, none held. Heap in use above the
    // start, sampled every 1,000 rows, against the list form holding them all.
    list.clear();
    // clear() alone keeps the vector's capacity, which would then count towards the starting heap.
    list.shrink_to_fit();
    auto heap = [] { return static_cast<double>(mallinfo2().uordblks) / 1e6; };
    double base = heap();
    double peakStream = 0;
    int64_t n = 0;
    ours = best(none, [&] {
      (void)getEventsEach(
          [&](historyEntry&& e) {
            benchmark_sink(e);
            // n runs on through all the rounds, and the peak is the highest sample of any of them.
            // The sample is taken while the current entry still exists.
            if (++n % 1000 == 0) peakStream = std::max(peakStream, heap() - base);
            return true;
          },
          1, 0, 0, "", "");
    });
    // Compared with the raw time measured for getEvents above; the SQL isn't timed again.
    report("getEventsEach (streamed)", rows, ours, raw);
    // A fresh starting point, so that whatever the streaming rounds left allocated isn't charged
    // to the list.
    base = heap();
    (void)getEvents(list, 1, 0, 0, "", "");
    double held = heap() - base;
    std::printf("%-28s heap above start: streamed %.1f MB, list %.1f MB\n", "", peakStream, held);
    list.clear();
    list.shrink_to_fit();
  }
  (void)closeDb(db);
  // The database is closed first, since its file lies in this folder.
  std::filesystem::remove_all(dir);
  return 0;
}
