// The whole program at rest with an account and five synchronised boxes: wake-ups per second and share of a
// core over a quiet period, the time from SIGTERM to its exit, and what it sent to the provider meanwhile.
//
//   build/release/bin/bench_boxes_idle_bench [seconds=120] [runs=3] [files per box=20000] [--window] [--peer]
//
// --window: the program keeps DISPLAY and opens its main window (bench/idle_bench.sh runs it on a private X
// server under a window manager with a tray); each run checks that the window is on screen.
// --peer: Debian's syncthing watches the same five box folders (watcher on, a full rescan every hour), started
// before the runs and left to settle after its first scan; each run measures it over the same window, per
// thread too, and the summary gives the ratio of the two.
//
// Built only with the tests configured (it drives whole programs through the end-to-end harness); its target
// builds the release program `vantoro` and the test build `vantoro_e2e` beside it. Environment:
// BOXES_IDLE_KEEP_DB=<file> keeps a copy of the prepared database, BOXES_IDLE_KEEP=<folder> the prepared
// home (hard links), for a look with other flags.
//
// Preparation, once:
//  1. The provider stand-in starts; the test build of the program (vantoro_e2e) logs in with the demo account
//     and makes five boxes through its own action channel, then one folder and one file in each box (written
//     to disk, posted and uploaded by the program itself, and confirmed by its own pull). Those two rows per
//     box are the program's own record of a synchronised folder and file.
//  2. With the program stopped, this process fills each box up to `files` files in folders of 200: the files
//     on disk with a copy in the object store (the template's version is marked as held there), and rows
//     copied from the box's synchronised rows (every column as the program wrote it, the column list read
//     from the database itself, so it cannot drift from the schema) with the name, object name, record
//     number, size, date and SHA-1 of each new file. The record numbers lie far above the stand-in's: it
//     does not know these files, which an idle client never asks it about.
//  3. The program's own folder threads run here over every folder (the posting calls replaced by counters
//     that must stay at 0): the comparison finds every file settled and stores the folder digests.
// Then per run: the release program starts on that home (no display), start-up is left to settle, and the
// figures are taken over `seconds`; the stand-in's request log over the same window must hold no posting.
// Each figure is printed per run and as min/median/max, with a table per thread for each run. The targets
// (<= 5 wake-ups/s, <= 0.5 % of a core, SIGTERM to exit <= 200 ms) are the client's own; no peer is measured
// (the syncthing comparison of bench/idle_bench.sh covers the program without an account).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "crypto/settings.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "benchproc.h"
#include "syncthingpeer.h"
#include "support/e2eclient.h"
#include "support/standin.h"
#include "sync/local/folderscan.h"
#include "sync/local/syncactions.h"
#include "sync/local/tActivity.h"
#include "sync/local/tFam.h"
#include "sync/local/tFolder.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

constexpr int kBoxes = 5;
constexpr int kPerFolder = 200;
const long kTicks = sysconf(_SC_CLK_TCK);

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string boxName(int b) { return "Box" + std::to_string(b + 1); }
std::string folderName(int f) {
  char s[16];
  std::snprintf(s, sizeof s, "d%03d", f);
  return s;
}
std::string fileName(int i) {
  char s[24];
  std::snprintf(s, sizeof s, "f%05d.txt", i);
  return s;
}

// ---- step 1: the program makes the boxes and one synchronised folder and file in each ---------

// Rows of the template folder and file of a box once the program has posted, uploaded and pulled them back:
// both rows and the file's current version carry provider numbers, no posting or transfer is pending, and
// the stand-in holds the chunks of every version.
bool templatesSettled(vt::E2eClient& c, vt::Standin& s) {
  const std::string pending = std::to_string(FILE_POSTING_VERSION | FILE_DOWNLOADING);
  std::string n = c.one("select count(*) from files f, versions v where f.name = 'd000/" + fileName(0) +
                        "' and v.fileId = f.id and v.objectName = f.objectName and f.serverId > 0 and "
                        "v.serverId > 0 and f.state & " + pending + " = 0");
  std::string folders =
      c.one("select count(*) from files where name = 'd000' and serverId > 0 and state & " + pending + " = 0");
  if (n != std::to_string(kBoxes) || folders != std::to_string(kBoxes)) return false;
  for (const std::string& id : c.rows("select serverId from boxes")) {
    Json r = s.control("GET", "records?boxId=" + id + "&kind=versions");
    if (!r.contains("records") || r["records"].empty()) return false;
    for (const auto& v : r["records"])
      if (!v.contains("chunks") || v["chunks"].empty()) return false;
  }
  return true;
}

bool makeBoxes(vt::E2eClient& c, vt::Standin& s) {
  for (int b = 0; b < kBoxes; ++b) {
    Json r = c.action({{"action", "newBox"}, {"name", boxName(b)}, {"description", "idle"}});
    if (r.value("rc", -1) != 0) {
      std::printf("newBox %s failed: %s\n", boxName(b).c_str(), r.dump().c_str());
      return false;
    }
  }
  for (int b = 0; b < kBoxes; ++b) {
    fs::create_directories(c.boxFile(boxName(b), "d000"));
    vt::writeFile(c.boxFile(boxName(b), "d000/" + fileName(0)), "file 0 of " + boxName(b) + "\n");
  }
  // The program's own timers: the activity pass, the folder thread, the upload and the pull of its own records.
  if (!vt::waitFor([&] { return templatesSettled(c, s); }, 30000, 30000)) {
    std::printf("the template rows did not settle\n");
    for (const std::string& r : c.rows("select id, boxId, name, serverId, state, objectName from files"))
      std::printf("  file %s\n", r.c_str());
    for (const std::string& r : c.rows("select id, fileId, serverId, state, objectName from versions"))
      std::printf("  version %s\n", r.c_str());
    return false;
  }
  return true;
}

// ---- step 2: the other files, on disk and as rows copied from the templates ----------------

std::vector<std::string> columns(const std::string& table) {
  std::vector<std::string> out;
  if (sqlQuery("pragma table_info(" + table + ")", {}, 0, 0) == 0)
    while (sqlNext()) out.push_back(sqlText(1));
  (void)sqlFinish();
  return out;
}

// "insert into T (every column but id) select <the same, with `set` ones as ?> from T where id = ?": a copy of
// the row with the named columns given, in the order of `set`.
std::string copyStatement(const std::string& table, const std::vector<std::string>& set) {
  std::string cols, values;
  for (const std::string& c : columns(table)) {
    if (c == "id") continue;
    if (!cols.empty()) cols += ", ", values += ", ";
    cols += c;
    values += std::find(set.begin(), set.end(), c) == set.end() ? c : "?";
  }
  // Parameters bind in the order they stand: the set columns in the table's order.
  return "insert into " + table + " (" + cols + ") select " + values + " from " + table + " where id = ?";
}

std::vector<std::string> inTableOrder(const std::string& table, const std::vector<std::string>& set) {
  std::vector<std::string> out;
  for (const std::string& c : columns(table))
    if (std::find(set.begin(), set.end(), c) != set.end()) out.push_back(c);
  return out;
}

struct Template {
  int64_t boxId = 0, folderId = 0, fileId = 0, versionId = 0;
  std::string uid;
};

bool readTemplate(const std::string& box, Template& t) {
  bool ok = sqlQuery("select b.id, d.id, f.id, v.id, b.uid from boxes b, files d, files f, versions v where b.name = ? and "
                     "d.boxId = b.id and d.name = 'd000' and f.boxId = b.id and f.name = ? and v.fileId = f.id and "
                     "v.objectName = f.objectName",
                     {box, "d000/" + fileName(0)}, 1, 0) == 0;
  if (ok) {
    t.boxId = sqlInt64(0);
    t.folderId = sqlInt64(1);
    t.fileId = sqlInt64(2);
    t.versionId = sqlInt64(3);
    t.uid = sqlText(4);
  }
  (void)sqlFinish();
  return ok;
}

std::string objectNameFor(const std::string& what) {
  std::string h = HashOfString(what, "sha-1");
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  return h;
}

// Values a copied row takes, by column name.
SqlArgs argsFor(const std::vector<std::string>& order, const std::map<std::string, SqlValue>& values, int64_t from) {
  SqlArgs args;
  for (const std::string& c : order) args.push_back(values.at(c));
  args.push_back(from);
  return args;
}

// Fills every box up to `files` files: folders d000.. of 200 files each.
bool fillBoxes(const std::string& root, int files, int64_t& nextServerId) {
  const std::vector<std::string> folderSet = inTableOrder("files", {"name", "objectName", "serverId"});
  const std::vector<std::string> fileSet = folderSet;
  const std::vector<std::string> versionSet =
      inTableOrder("versions", {"fileId", "serverId", "size", "modDate", "chkSum", "objectName"});
  const std::string copyFile = copyStatement("files", {"name", "objectName", "serverId"});
  const std::string copyVersion =
      copyStatement("versions", {"fileId", "serverId", "size", "modDate", "chkSum", "objectName"});
  for (int b = 0; b < kBoxes; ++b) {
    const std::string box = boxName(b);
    Template t;
    if (!readTemplate(box, t)) {
      std::printf("no template rows in %s\n", box.c_str());
      return false;
    }
    if (b == 0) {
      // The store holds the plain content of the template's version (what the copies mimic).
      std::string object, sum;
      if (sqlQuery("select objectName, chkSum from versions where id = ?", {t.versionId}, 1, 0) == 0) {
        object = sqlText(0);
        sum = sqlText(1);
      }
      (void)sqlFinish();
      std::string held = getFileChkSum(getCachePath(t.uid, object), true);
      if (held.empty() || !equalsIgnoreCase(held, sum)) {
        std::printf("the object store does not hold the template's content as expected\n");
        return false;
      }
    }
    if (sqlExec("begin immediate") != 0) return false;
    int folders = (files + kPerFolder - 1) / kPerFolder;
    for (int f = 0; f < folders; ++f) {
      const std::string folder = folderName(f);
      fs::create_directories(root + box + "/" + folder);
      if (f > 0) {
        // A folder row keeps its digest in the object name: none yet, the folder threads store it.
        std::map<std::string, SqlValue> v{{"name", folder}, {"objectName", ""}, {"serverId", nextServerId++}};
        if (sqlExec(copyFile, argsFor(folderSet, v, t.folderId)) != 0) return false;
      }
      for (int i = f * kPerFolder; i < std::min(files, (f + 1) * kPerFolder); ++i) {
        if (i == 0) continue;  // the template itself
        const std::string name = folder + "/" + fileName(i);
        const std::string path = root + box + "/" + name;
        const std::string text = "file " + std::to_string(i) + " of " + box + "\n";
        vt::writeFile(path, text);
        // A synchronised version keeps its content in the object store too (the template's version is
        // marked so): the copy is written there as the program keeps it.
        const std::string object = objectNameFor(box + "/" + name);
        const std::string stored = getCachePath(t.uid, object);
        if (stored.empty()) return false;
        fs::create_directories(fs::path(stored).parent_path());
        vt::writeFile(stored, text);
        std::map<std::string, SqlValue> fv{{"name", name}, {"objectName", object}, {"serverId", nextServerId++}};
        if (sqlExec(copyFile, argsFor(fileSet, fv, t.fileId)) != 0) return false;
        std::map<std::string, SqlValue> vv{{"fileId", getLastInsertId()},
                                           {"serverId", nextServerId++},
                                           {"size", static_cast<int64_t>(text.size())},
                                           {"modDate", fileDateText(path, 1)},
                                           {"chkSum", getFileChkSum(path, true)},
                                           {"objectName", object}};
        if (sqlExec(copyVersion, argsFor(versionSet, vv, t.versionId)) != 0) return false;
      }
    }
    if (sqlExec("commit") != 0) return false;
  }
  return true;
}

// ---- step 3: the program's own folder threads compare every folder and store its digest ----------

std::atomic<int64_t> fakeMicros{0};
std::atomic<int64_t> posts{0};
int64_t noFile(syncEntry&, const BoxCredentials&) { return ++posts, 0; }
int64_t noVersion(syncEntry&) { return ++posts, 0; }
int64_t noRename(syncEntry&, syncEntry&) { return ++posts, 0; }
int64_t noRemove(syncEntry&, int64_t) { return ++posts, 0; }
int64_t noPerm(syncEntry&) { return ++posts, 0; }

int64_t count(const std::string& sql) {
  int64_t n = 0;
  if (sqlQuery(sql, {}, 1, 1) == 0) n = sqlInt64(0);
  (void)sqlFinish();
  return n;
}

bool claimsReleased() {
  return lockedValueAdd(&appState.folderThreadCount, 0) == 0 &&
         count("select count(*) from files where lastActivity is not null or folderActivity is not null or "
               "state & " + std::to_string(FILE_FOLDER_THREAD_OWNS) + " != 0") == 0;
}

// Activity passes back to back, the clock 11 s on each time, until every claim is released (bounded).
bool passesUntilSettled() {
  for (int pass = 0; pass < 1000; ++pass) {
    fakeMicros += 11000000;
    (void)activityProcessor();
    while (lockedValueAdd(&appState.folderThreadCount, 0) > 0) {
      WaitOn on;
      on.waker = &folderSlotWaker();
      (void)waitUntil(on, waitDeadlineIn(100));
    }
    if (claimsReleased()) return true;
  }
  return false;
}

// Steps 2 and 3 in this process, on the stopped program's home.
bool prepareRows(const std::string& home, const std::string& root, int files) {
  setenv("HOME", home.c_str(), 1);
  if (InitCryptoDLL() != 1 || setDataPaths(defaultDataFolder()) != 0) return false;
  setDbPath("");
  (void)setLogLevel(LL_CRIT);
  appState.machineKey = GetSecuredKeyCode("", "", "");
  int64_t end = 0;
  if (loadSettings(0, &end) != 0) {
    std::printf("the settings do not load\n");
    return false;
  }
  setThreadName("tActivity");
  ThreadBlock& tb = threadBlock();
  if (openDb(tb.db, "") != 0) return false;
  int64_t nextServerId = 1000000;  // far above what the stand-in numbered
  auto t = Clock::now();
  bool ok = fillBoxes(root, files, nextServerId);
  std::printf("prepared %d files in %d boxes in %.1f s\n", files * kBoxes, kBoxes, secondsSince(t));
  if (ok) {
    appState.famQueue = queueNew(0, nullptr);
    SyncActions& a = syncActions();
    a.postFile = noFile;
    a.postVersion = noVersion;
    a.postRename = noRename;
    a.postRemove = noRemove;
    a.postPerm = noPerm;
    fakeMicros = unixMicros();
    setClockHook([] { return fakeMicros.load(); });
    t = Clock::now();
    // The first pass compares every folder in full; the rescan after it finds every digest stored.
    (void)famScan();
    ok = passesUntilSettled();
    int64_t hashed = fileChkSumCount();
    (void)famScan();
    ok = ok && passesUntilSettled();
    int64_t without = count("select count(*) from files where perms & " + std::to_string(FILE_PERM_FOLDER) +
                            " != 0 and name != '' and (objectName is null or objectName = '')");
    std::printf("folder threads over every folder: %.1f s, %lld postings asked for, %lld contents hashed on the "
                "second pass, %lld folders without a digest\n",
                secondsSince(t), static_cast<long long>(posts.load()),
                static_cast<long long>(fileChkSumCount() - hashed), static_cast<long long>(without));
    ok = ok && posts == 0;
    setClockHook({});
    (void)queueFree(std::move(appState.famQueue));
  }
  (void)closeDb(tb.db);
  return ok;
}

// ---- the measured runs ----------------------------------------------------------------------

std::string readProc(const std::string& path) { return vt::readFile(path); }

struct ThreadSample {
  std::string name;
  int64_t switches = 0;
  int64_t ticks = 0;
};

int64_t switchesOf(const std::string& status) {
  int64_t n = 0;
  for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
    size_t at = status.find(key);
    if (at != std::string::npos) n += std::atoll(status.c_str() + at + std::strlen(key));
  }
  return n;
}

// utime + stime of a stat line (fields 14 and 15, counted after the parenthesised name).
int64_t ticksOf(const std::string& stat) {
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> f;
  size_t at = close + 2;
  while (at < stat.size() && f.size() < 13) {
    size_t sp = stat.find(' ', at);
    if (sp == std::string::npos) sp = stat.size();
    f.push_back(stat.substr(at, sp - at));
    at = sp + 1;
  }
  return f.size() >= 13 ? std::atoll(f[11].c_str()) + std::atoll(f[12].c_str()) : 0;
}

std::map<std::string, ThreadSample> threads(pid_t pid) {
  std::map<std::string, ThreadSample> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string dir = e.path().string();
    ThreadSample s;
    s.name = readProc(dir + "/comm");
    if (!s.name.empty() && s.name.back() == '\n') s.name.pop_back();
    s.switches = switchesOf(readProc(dir + "/status"));
    s.ticks = ticksOf(readProc(dir + "/stat"));
    out[e.path().filename().string()] = s;
  }
  return out;
}

int64_t processTicks(pid_t pid) { return ticksOf(readProc("/proc/" + std::to_string(pid) + "/stat")); }

std::string loadAverage() {
  std::string s = readProc("/proc/loadavg");
  size_t n = 0, at = 0;
  while (n < 3 && (at = s.find(' ', at + 1)) != std::string::npos) ++n;
  return s.substr(0, at);
}

pid_t startProgram(const std::string& exe, const std::string& home, bool window) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    if (key == "HOME" || key == "WAYLAND_DISPLAY" || key == "VANTORO_E2E_ACTIONS") continue;
    if (key == "DISPLAY" && !window) continue;
    env.push_back(entry);
  }
  env.push_back("HOME=" + home);
  std::vector<std::string> args = {exe, "-l", home + "/idle.log"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (home + "/idle.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// The windows of the program that are on screen (mapped and viewable), by xdotool; "" when none.
std::string visibleWindows(pid_t pid, const std::string& scratch) {
  ::unlink(scratch.c_str());
  pid_t tool = bench::spawn({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}, scratch);
  int status = 0;
  if (tool > 0) (void)waitpid(tool, &status, 0);
  std::string out = readProc(scratch);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

// The per-thread table of a process between two samples, one line per thread.
void printThreads(const std::map<std::string, ThreadSample>& before, const std::map<std::string, ThreadSample>& after,
                  double span, bool withIds) {
  std::printf("  %-22s %10s %12s\n", "thread", "CPU % core", "wake-ups/s");
  std::vector<std::pair<std::string, std::string>> lines;
  for (auto& [tid, th] : after) {
    auto b = before.find(tid);
    int64_t sw = th.switches - (b == before.end() ? 0 : b->second.switches);
    int64_t tk = th.ticks - (b == before.end() ? 0 : b->second.ticks);
    const std::string name = withIds ? th.name + " " + tid : th.name;
    char line[112];
    std::snprintf(line, sizeof line, "  %-22s %10.3f %12.2f", name.c_str(),
                  100.0 * static_cast<double>(tk) / static_cast<double>(kTicks) / span,
                  static_cast<double>(sw) / span);
    lines.emplace_back(name, line);
  }
  std::sort(lines.begin(), lines.end());
  for (auto& l : lines) std::printf("%s\n", l.second.c_str());
}

int64_t switchesOf(const std::map<std::string, ThreadSample>& threads) {
  int64_t n = 0;
  for (auto& [tid, th] : threads) n += th.switches;
  return n;
}

// Start-up is over once the process used no more than 1 % of a core over 10 s, at least 15 s after its start
// (at most 600 s). The span covers a whole pull period (10 s): over a shorter one, the gap between the first
// pull passes after the start, which still catch up with the provider, passed for rest. The seconds it took;
// -1 when it did not settle.
double settle(pid_t pid) {
  auto t = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  for (int i = 0; i < 60; ++i) {
    int64_t a = processTicks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    if ((processTicks(pid) - a) * 100 <= kTicks * 10) return secondsSince(t);
  }
  return -1;
}

// Requests of the box endpoint in the stand-in's log from `since` on, counted by operation.
std::map<std::string, int> boxRequests(vt::Standin& s, int64_t since) {
  std::map<std::string, int> out;
  Json reply = s.control("GET", "log?since=" + std::to_string(since));
  if (reply.contains("entries"))
    for (const auto& e : reply["entries"]) {
      std::string op = e.value("op", "");
      out[e.value("endpoint", "") + ":" + (op.empty() ? "?" : op)]++;
    }
  return out;
}

int64_t logNext(vt::Standin& s) {
  Json reply = s.control("GET", "log?since=0&endpoint=none");
  return reply.value("next", int64_t{0});
}

// Anything sent to the box endpoint but a pull or a download.
bool isPosting(const std::string& key) {
  return key.rfind("box:", 0) == 0 && key != "box:pull" && key != "box:requestFile";
}

std::string stats(std::vector<double> v, const char* format) {
  std::sort(v.begin(), v.end());
  char out[160];
  std::string f = std::string("min ") + format + " median " + format + " max " + format;
  std::snprintf(out, sizeof out, f.c_str(), v.front(), v[(v.size() - 1) / 2], v.back());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs, also into a file
  bool window = false, peer = false;
  std::vector<std::string> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--window") window = true;
    else if (a == "--peer") peer = true;
    else numbers.push_back(a);
  }
  int secs = numbers.size() > 0 ? std::atoi(numbers[0].c_str()) : 120;
  int runs = numbers.size() > 1 ? std::atoi(numbers[1].c_str()) : 3;
  int files = numbers.size() > 2 ? std::atoi(numbers[2].c_str()) : 20000;
  if (window && !std::getenv("DISPLAY")) {
    std::printf("--window needs a display (DISPLAY)\n");
    return 1;
  }
  if (peer && !syncthingpeer::Peer::installed()) {
    std::printf("--peer needs /usr/bin/syncthing\n");
    return 1;
  }
  const std::string bin = fs::path(argv[0]).parent_path().string();
  const std::string program = fs::absolute(bin + "/vantoro").string();
  const std::string e2eProgram = vt::binaryDir() + "/bin/vantoro_e2e";
  if (access(program.c_str(), X_OK) != 0 || access(e2eProgram.c_str(), X_OK) != 0) {
    std::printf("needs %s and %s\n", program.c_str(), e2eProgram.c_str());
    return 1;
  }
  std::printf("load average at start: %s (%u cores)\n", loadAverage().c_str(), std::thread::hardware_concurrency());

  vt::Standin standin({"--quiet"});
  if (!standin.ok()) {
    std::printf("the stand-in did not start: %s\n", standin.output().c_str());
    return 1;
  }
  vt::E2eClient client("idle", standin, standin.info()["accounts"][0]);
  auto t = Clock::now();
  if (!client.writeSettings() || !client.start()) {
    std::printf("the program did not start: %s\n", client.output().c_str());
    return 1;
  }
  bool made = makeBoxes(client, standin);
  int stopped = client.stop();
  if (!made || stopped != 0) {
    fs::copy_file(client.logPath(), "/tmp/boxes-idle-failed.log", fs::copy_options::overwrite_existing);
    std::printf("preparation failed (exit %d); log copied to /tmp/boxes-idle-failed.log\n", stopped);
    return 1;
  }
  std::printf("5 boxes made and their first file synchronised by the program in %.1f s\n", secondsSince(t));
  if (!prepareRows(client.home(), client.boxRoot(), files)) {
    std::printf("preparing the rows failed\n");
    return 1;
  }

  // For looking into the prepared store afterwards: BOXES_IDLE_KEEP_DB=<path> keeps a copy of it.
  if (const char* keep = std::getenv("BOXES_IDLE_KEEP_DB"); keep && *keep)
    fs::copy_file(client.dataFolder() + "vantoro.sqlite", keep, fs::copy_options::overwrite_existing);

  // BOXES_IDLE_KEEP=<folder>: the prepared home stays there (hard links) for a look with other flags.
  if (const char* keep = std::getenv("BOXES_IDLE_KEEP"); keep && *keep)
    (void)bench::runTool({"cp", "-al", fs::path(client.home()).parent_path().string(), keep});

  // The release program beside the test build's copy (its crypto library and CA bundle are there).
  const std::string exe = fs::path(client.home()).parent_path().string() + "/bin/vantoro";
  fs::copy_file(program, exe, fs::copy_options::overwrite_existing);

  // The peer on the same files, settled after its first scan before any run.
  syncthingpeer::Peer syncthing;
  if (peer) {
    auto p = Clock::now();
    bool ok = syncthing.start(fs::path(client.home()).parent_path().string() + "/syncthing");
    for (int b = 0; ok && b < kBoxes; ++b)
      ok = syncthing.addFolder(boxName(b), client.boxRoot() + boxName(b), "sendreceive", true, 3600);
    for (int b = 0; ok && b < kBoxes; ++b) ok = syncthing.waitIndexed(boxName(b), files, 1800) >= 0;
    const double indexed = secondsSince(p);
    if (!ok || settle(syncthing.pid()) < 0) {
      std::printf("syncthing did not index the boxes and settle\n");
      return 1;
    }
    std::printf("syncthing indexed the %d files of the 5 boxes in %.0f s and settled after %.0f s\n", files * kBoxes,
                indexed, secondsSince(p));
  }

  std::vector<double> wake, cpu, stop, settled, peerWake, peerCpu;
  for (int r = 1; r <= runs; ++r) {
    pid_t pid = startProgram(exe, client.home(), window);
    if (pid <= 0) return 1;
    double s = settle(pid);
    std::string shown;
    if (window) {
      shown = visibleWindows(pid, fs::path(client.home()).parent_path().string() + "/xdotool.out");
      if (shown.empty()) {
        std::printf("run %d: the main window is not on screen\n", r);
        kill(pid, SIGTERM);
        (void)waitpid(pid, nullptr, 0);
        return 1;
      }
    }
    int64_t mark = logNext(standin);
    auto before = threads(pid);
    std::map<std::string, ThreadSample> peerBefore;
    if (peer) peerBefore = threads(syncthing.pid());
    int64_t c0 = processTicks(pid);
    int64_t p0 = peer ? processTicks(syncthing.pid()) : 0;
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    auto after = threads(pid);
    std::map<std::string, ThreadSample> peerAfter;
    if (peer) peerAfter = threads(syncthing.pid());
    int64_t c1 = processTicks(pid);
    int64_t p1 = peer ? processTicks(syncthing.pid()) : 0;
    double span = secondsSince(t0);
    auto requests = boxRequests(standin, mark);
    int64_t sw0 = 0, sw1 = 0;
    for (auto& [tid, th] : before) sw0 += th.switches;
    for (auto& [tid, th] : after) sw1 += th.switches;
    auto k0 = Clock::now();
    kill(pid, SIGTERM);
    int status = 0;
    (void)waitpid(pid, &status, 0);
    double exitMs = secondsSince(k0) * 1000;
    double w = static_cast<double>(sw1 - sw0) / span;
    double c = 100.0 * static_cast<double>(c1 - c0) / static_cast<double>(kTicks) / span;
    int postings = 0;
    std::string seen;
    for (auto& [op, n] : requests) {
      if (isPosting(op)) postings += n;
      seen += " " + op + "=" + std::to_string(n);
    }
    std::printf("run %d: settled after %.0f s; wake-ups/s %.2f  CPU %% of a core %.3f  SIGTERM to exit %.0f ms "
                "(exit %d)  load %s\n",
                r, s, w, c, exitMs, WIFEXITED(status) ? WEXITSTATUS(status) : -1, loadAverage().c_str());
    if (window) std::printf("  main window on screen (X windows %s)\n", shown.c_str());
    std::printf("  stand-in requests in the window:%s  (postings: %d)\n", seen.empty() ? " none" : seen.c_str(),
                postings);
    printThreads(before, after, span, false);
    if (peer) {
      const double pw = static_cast<double>(switchesOf(peerAfter) - switchesOf(peerBefore)) / span;
      const double pc = 100.0 * static_cast<double>(p1 - p0) / static_cast<double>(kTicks) / span;
      std::printf("  syncthing on the same files: wake-ups/s %.2f  CPU %% of a core %.3f\n", pw, pc);
      printThreads(peerBefore, peerAfter, span, true);
      peerWake.push_back(pw);
      peerCpu.push_back(pc);
    }
    wake.push_back(w);
    cpu.push_back(c);
    stop.push_back(exitMs);
    settled.push_back(s);
  }
  // With the main window open the targets are tighter than headless.
  std::printf("wake-ups/s:       %s   (target <= %s)\n", stats(wake, "%.2f").c_str(), window ? "2" : "5");
  std::printf("CPU %% of a core:  %s   (target <= %s)\n", stats(cpu, "%.3f").c_str(), window ? "0.25" : "0.5");
  std::printf("SIGTERM to exit:  %s ms   (target <= 200)\n", stats(stop, "%.0f").c_str());
  std::printf("start-up settled: %s s\n", stats(settled, "%.0f").c_str());
  if (peer && !peerCpu.empty()) {
    std::printf("syncthing wake-ups/s: %s\n", stats(peerWake, "%.2f").c_str());
    std::printf("syncthing CPU %%:      %s   (%d files in 5 folders)\n", stats(peerCpu, "%.3f").c_str(),
                files * kBoxes);
    // Ticks are 10 ms: a peer at rest may show none in a run, which gives no ratio.
    std::vector<double> ratio;
    for (size_t i = 0; i < cpu.size(); ++i)
      if (peerCpu[i] > 0) ratio.push_back(cpu[i] / peerCpu[i]);
    if (ratio.empty())
      std::printf("vantoro / syncthing CPU: none (syncthing showed no tick of CPU)\n");
    else
      std::printf("vantoro / syncthing CPU: %s (over the %zu runs where syncthing showed CPU)\n",
                  stats(ratio, "%.3f").c_str(), ratio.size());
  }
  auto v = standin.violations();
  std::printf("stand-in protocol violations: %zu\n", v.size());
  return 0;
}
