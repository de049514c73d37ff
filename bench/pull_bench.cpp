// Speed of a first pull: 100,000 records (one member, 1,000 folders, 49,000
// files, 50,000 versions) seeded at the provider stand-in through its records
// route and pulled in pages of 5,000 by the pull pass.
//
// Printed: the end-to-end time of the pull, the time the pass spent applying
// the records (without the time spent waiting for replies in postToBox),
// records/s over that apply time, and the time of inserting the very same rows
// with prepared statements in one transaction into a fresh database, in the
// same run. Two ratios of that insert time: to the apply time (the target is
// >= 0.2) and to the whole pull end to end (the replies received and read
// too), each with the CPU ratio of this process (the pull's CPU seconds / the
// insert's) beside it. Both sides run on one thread; the stand-in's own time
// is not counted in the CPU.
//
// What the pull asked of the database and the scheduler: its connection's
// commits per 1,000 records (counted by a commit hook; the program sets none)
// and the pages it wrote to the log per 1,000 records (each 1,000 of them
// bring a checkpoint, which waits for the disk); the pull thread's time on the
// processor, runnable but waiting for it (other work on the machine), and
// blocked (neither: the replies' network waits, and any wait for the disk, a
// lock or a sleep).
//
// Then this process's resident memory: right after the pull (VmRSS, what the
// pull keeps) and its peak (ru_maxrss, the comparison's rows included, and
// the peak by the end of the pull); the stand-in's memory is not counted.
//
// With the argument "events" 20,000 of the records are events instead (1,000
// folders, 39,000 files, 40,000 versions, then 10,000 renames and 10,000
// deletions of files that are not on disk), and the rows compared include the
// event rows.
// Needs /usr/bin/python3 with the stand-in's packages.
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/appstate.h"
#include "core/files.h"
#include "core/threadblock.h"
#include "sdk/session.h"
#include "store/db.h"
#include "sync/pull/pullpass.h"

#include "standinbox.h"

namespace {

using bench::readAll;
using bench::sourceDir;
using bench::spawn;

namespace fs = std::filesystem;

int waitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Seeds the box through the records route: every member a string, numbered on node 1.
const char* seedScript = R"PY(
import hashlib, json, os, sys
sys.path.insert(0, sys.argv[1])
import vtclient as vc
srv = vc.server_from(sys.argv[2])
box_id, key, email = int(sys.argv[3]), sys.argv[4], sys.argv[5]
events = len(sys.argv) > 6 and sys.argv[6] == "events"
nfiles, nversions = (39000, 40000) if events else (49000, 50000)
def enc(name):
    iv = vc.rnd(128)
    return vc.aes_enc(key, iv, name), "cbc-aes-256|" + iv
def obj():
    return os.urandom(20).hex()
recs = []
for i in range(1000):
    n, c = enc("d%d" % i)
    recs.append({"table": "files", "nodeId": 1, "id": i + 1, "name": n, "perms": 16384, "objectName": obj(), "cipher": c})
for j in range(nfiles):
    n, c = enc("d%d/f%d.txt" % (j % 1000, j))
    recs.append({"table": "files", "nodeId": 1, "id": 1001 + j, "name": n, "perms": 8192 | 0o644, "objectName": obj(), "cipher": c})
objects = []
for k in range(nversions):
    # A second version of a file is made on the first, as members make them;
    # two versions on the same parent would be reported as a conflict.
    objects.append(obj())
    recs.append({"table": "versions", "nodeId": 1, "id": k + 1, "fileNodeId": 1, "fileId": 1001 + k % nfiles,
                 "size": 1234 + k, "modDate": "2026-01-01 00:00:00", "chkSum": hashlib.sha1(b"%d" % k).hexdigest(),
                 "email": email, "parent": objects[k - nfiles] if k >= nfiles else "", "objectName": objects[k],
                 "cipher": "cbc-aes-256|" + vc.rnd(128)})
if events:
    for e in range(20000):
        j = e
        rec = {"table": "events", "nodeId": 1, "id": e + 1, "type": 2 if e < 10000 else 1, "email": email,
               "subject": str(1001 + j), "subjectNodeId": 1, "detail1": "", "detail2": "", "cipher": ""}
        if e < 10000:
            iv = vc.rnd(128)
            rec["detail1"] = vc.aes_enc(key, iv, "d%d/f%d.txt" % (j % 1000, j))
            rec["detail2"] = vc.aes_enc(key, iv, "d%d/g%d.txt" % (j % 1000, j))
            rec["cipher"] = "cbc-aes-256|" + iv
        recs.append(rec)
srv.control("POST", "config", {"pageSize": 5000})
for at in range(0, len(recs), 10000):
    srv.control("POST", "records", {"boxId": box_id, "records": recs[at:at + 10000]})
)PY";

struct Rows {
  std::vector<std::vector<std::string>> files, versions, events;
};

// Inserts the rows with prepared statements in one transaction into an
// empty copy of the pulled database (its schema and indexes); seconds.
double insertPrepared(const std::string& path, const Rows& rows) {
  if (sqlExec("vacuum into ?", {path}) != 0) return -1;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "delete from events; delete from versions; delete from files", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  auto t = std::chrono::steady_clock::now();
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  auto run = [&](const char* sql, const std::vector<std::vector<std::string>>& list) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    for (const auto& row : list) {
      for (size_t c = 0; c < row.size(); ++c)
        sqlite3_bind_text(st, static_cast<int>(c + 1), row[c].data(), static_cast<int>(row[c].size()), SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
  };
  run("insert into files (microTime, boxId, nodeId, serverId, perms, objectName, name, state) values (?, ?, ?, ?, ?, "
      "?, ?, ?)",
      rows.files);
  run("insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, parent, objectName, "
      "cipher, state) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      rows.versions);
  run("insert into events (microTime, boxId, nodeId, serverId, type, userId, subjectId, detail1, detail2, state) "
      "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      rows.events);
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  double s = secondsSince(t);
  sqlite3_close(db);
  return s;
}

Rows readRows(sqlite3* db) {
  Rows out;
  auto read = [&](const char* sql, std::vector<std::vector<std::string>>& list, int cols) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < cols; ++c) {
        const unsigned char* t = sqlite3_column_text(st, c);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      list.push_back(std::move(row));
    }
    sqlite3_finalize(st);
  };
  read("select microTime, boxId, nodeId, serverId, perms, objectName, name, state from files order by id", out.files,
       8);
  read("select microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, parent, objectName, cipher, state "
       "from versions order by id",
       out.versions, 12);
  read("select microTime, boxId, nodeId, serverId, type, userId, subjectId, detail1, detail2, state from events "
       "order by id",
       out.events, 10);
  return out;
}

// Counts the commits of a connection.
int countCommit(void* commits) {
  ++*static_cast<int64_t*>(commits);
  return 0;  // the commit goes ahead
}

// Pages the connection wrote since it was opened (to the log, in WAL mode).
int64_t pagesWritten(sqlite3* db) {
  int now = 0, most = 0;
  return sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &now, &most, 0) == SQLITE_OK ? now : 0;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "pull_bench: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool events = argc > 1 && std::string(argv[1]) == "events";
  const std::string dir = bench::tempFolder("/tmp/vantoro-pull-bench-XXXXXX");
  if (dir.empty()) return fail("no temporary folder");
  // The pull runs on its own thread in the program: not under the name that
  // gives the GUI thread's connection its larger page cache, which would
  // measure both sides with a cache the pull never has.
  setThreadName("pull");
  pid_t standin = -1;
  nlohmann::json info;
  const bool started = standinbox::startStandin(dir, standin, info).empty();
  auto cleanup = [&] {
    freeThreadSession();
    (void)closeDb(threadBlock().db);
    standinbox::stopStandin(standin);
    fs::remove_all(dir);
  };
  if (!started || !standinbox::prepareClient(dir, {"cache"}).empty()) {
    cleanup();
    return fail("the stand-in or the crypto library did not start");
  }
  (void)mkDir(dir + "/boxes", false, 1);
  setSetting("boxRoot", dir + "/boxes/");
  if (!standinbox::signIn(info).empty()) {
    cleanup();
    return fail("no configuration");
  }
  const std::string url = info["providerUrl"];
  const std::string email = info["demo"]["email"];
  const std::string ready = dir + "/ready.json";

  // The box at the stand-in, owned by this client.
  standinbox::NewBox box;
  const std::string boxFailed = standinbox::createBox(box);
  if (!boxFailed.empty()) {
    cleanup();
    return fail(boxFailed);
  }
  const std::string& key = box.key;
  const std::string& code = box.code;
  const int64_t serverId = box.serverId;
  (void)vantixSetCaFile(info["caFile"].get<std::string>());
  std::string providerSettings = sourceDir() + "/tests/provider/tests";
  auto seedStart = std::chrono::steady_clock::now();
  pid_t seeder = spawn({"/usr/bin/python3", "-c", seedScript, providerSettings, ready, std::to_string(serverId), key,
                        email, events ? "events" : "records"},
                       dir + "/seed.log");
  if (seeder < 0 || waitFor(seeder) != 0) {
    std::fprintf(stderr, "%s\n", readAll(dir + "/seed.log").c_str());
    cleanup();
    return fail("seeding failed");
  }
  std::printf("seeded 100,000 records in %.1f s\n", secondsSince(seedStart));

  if (openDb(threadBlock().db, "") != 0) {
    cleanup();
    return fail("no database");
  }
  // The program makes its lookup indexes when its main thread opens the
  // database, before any pull: the pull is measured with them.
  dbEnsureLookupIndexes(threadBlock().db);
  (void)sqlExec("insert into boxes (providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
                "accessCode, state) values (?, ?, 'benchuid', 'Bench', '', '', ?, ?, ?, 16)",
                {url, serverId, key, email, code});
  (void)mkDir(dir + "/boxes/Bench", false, 1);
  int64_t commits = 0;
  sqlite3_commit_hook(threadBlock().db, countCommit, &commits);
  const int64_t pagesBefore = pagesWritten(threadBlock().db);
  const bench::ThreadSched schedStart = bench::threadSched();
  auto start = std::chrono::steady_clock::now();
  const double cpuStart = bench::processCpu();
  int passes = 1;
  while (pullProcessor("benchuid") == 1 && passes < 100) ++passes;
  double endToEnd = secondsSince(start);
  const double pullCpu = bench::processCpu() - cpuStart;
  const bench::ThreadSched schedEnd = bench::threadSched();
  sqlite3_commit_hook(threadBlock().db, nullptr, nullptr);
  const int64_t pages = pagesWritten(threadBlock().db) - pagesBefore;
  // What the pull keeps once it is done, before this program reads the rows
  // for its comparison.
  const long steadyKiB = bench::residentKiB();
  const long pullPeakKiB = bench::peakResidentKiB();
  PullStats stats = pullStats();
  double apply = static_cast<double>(stats.applyMicros) / 1e6;
  Rows rows = readRows(threadBlock().db);
  const double insertCpuStart = bench::processCpu();
  double prepared = insertPrepared(dir + "/raw.sqlite", rows);
  const double insertCpu = bench::processCpu() - insertCpuStart;
  std::printf("pull of %lld records in %d passes: end to end %.2f s, waiting for replies %.2f s, applying %.2f s\n",
              static_cast<long long>(stats.records), passes, endToEnd, static_cast<double>(stats.replyMicros) / 1e6,
              apply);
  std::printf("records/s (applying): %.0f\n", static_cast<double>(stats.records) / apply);
  const double thousands = static_cast<double>(std::max<int64_t>(stats.records, 1)) / 1000;
  std::printf("commits per 1,000 records: %.2f (%lld commits); pages written to the log per 1,000 records: %.1f\n",
              static_cast<double>(commits) / thousands, static_cast<long long>(commits),
              static_cast<double>(pages) / thousands);
  const double onCpu = schedEnd.onCpu - schedStart.onCpu;
  const double waitingForCpu = schedEnd.waitingForCpu - schedStart.waitingForCpu;
  std::printf("the pull's thread: on the processor %.2f s, waiting for it %.2f s, blocked %.2f s (the replies' waits "
              "included)\n",
              onCpu, waitingForCpu, endToEnd - onCpu - waitingForCpu);
  std::printf("rows: %zu files, %zu versions, %zu events; prepared inserts in one transaction: %.3f s\n",
              rows.files.size(), rows.versions.size(), rows.events.size(), prepared);
  std::printf("CPU of this process: the pull %.2f s, the prepared inserts %.3f s\n", pullCpu, insertCpu);
  std::printf("ratio (prepared insert time / apply time): %.3f (target >= 0.2)\n", prepared / apply);
  std::printf("ratio end to end (prepared insert time / the whole pull): wall %.3f  CPU %.2f x  (one thread each)\n",
              prepared / endToEnd, insertCpu > 0 ? pullCpu / insertCpu : 0.0);
  std::printf("resident memory after the pull (VmRSS): %.1f MiB\n", static_cast<double>(steadyKiB) / 1024);
  std::printf("peak resident memory (ru_maxrss): %.1f MiB, %.1f MiB of it by the end of the pull\n",
              static_cast<double>(bench::peakResidentKiB()) / 1024, static_cast<double>(pullPeakKiB) / 1024);
  cleanup();
  return 0;
}
