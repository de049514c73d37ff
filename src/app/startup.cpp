#include "app/startup.h"

#include <atomic>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "app/instance.h"
#include "app/mainloop.h"
#include "app/reset.h"
#include "box/box.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/configkeys.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/log.h"
#include "core/modulelang.h"
#include "core/movefolder.h"
#include "core/programs.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "crypto/machinekey.h"
#include "crypto/settings.h"
#include "net/curl_include.h"
#include "protocol/boxrequest.h"
#include "sdk/sdkglobals.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/pullmigrate.h"
#include "sync/local/fev.h"
#include "sync/local/postingrecord.h"
#include "sync/local/tDrops.h"
#include "sync/local/tFam.h"
#include "sync/local/ulrequest.h"
#include "sync/pull/dlrequests.h"
#include "sync/workers.h"

namespace {

// ---------------------------------------------------------------- threads

struct ThreadDone {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

std::mutex threadsMutex;
std::map<std::thread::id, std::shared_ptr<ThreadDone>> launched;

std::string hexId(std::thread& t) {
  std::ostringstream s;
  s << std::uppercase << std::hex << static_cast<unsigned long long>(t.native_handle());
  return s.str();
}

// ---------------------------------------------------------------- signals

extern "C" void onQuitSignal(int) { appState.quitFlag.request(); }

// ---------------------------------------------------------------- queues

// A queue that a thread still running may touch is closed (its waiters wake
// and leave) but stays where it is, slot and memory: such a thread may read
// the slot again at any time (the notification thread re-reads pullQueue, any
// thread's aevPush reads appEventQueue), and the process ends under it.
void retireQueue(WorkQueue& queue) {
  queue.closed = true;
  int64_t waiters = lockedValueAdd(&queue.waiters, 0);
  for (int64_t i = 0; i <= waiters; ++i) queue.semaphore.signal();
}

void releaseQueue(std::unique_ptr<WorkQueue>& queue, bool usersEnded) {
  if (!queue) return;
  if (!usersEnded) {
    retireQueue(*queue);
    return;
  }
  // Every thread that used it has ended: nobody reads the slot any more.
  (void)queueFree(std::move(queue));
  queue.reset();
}

// ---------------------------------------------------------------- start-up pieces

void makeDataFolders(const DataPaths& p) {
  // ~/.vantix/ too: nothing before this point makes it, so that a start
  // that ends early (the usage, an autostart without settings) leaves the
  // home folder untouched.
  (void)mkDir(p.dataFolder, false, 1);
  // The data folder holds the settings, the database and the logs: only the
  // user may enter it, whatever the umask or an older version left.
  chmod(p.dataFolder.c_str(), 0700);
  for (const std::string& f : {p.cache, p.drops, p.post, p.uploads, p.downloads}) (void)mkDir(f, false, 0);
}

void makeTmpFolders(const DataPaths& p) {
  (void)removeStaleTempFiles(p.dataFolder);
  whackFile(p.tmp);
  (void)mkDir(p.tmp, false, 0);
  (void)mkDir(p.restored, false, 0);
}

void launchWorkers() {
  appState.pullThreadHandle = launchBgTread(pullThread, &appState, "tPull");
  appState.pushThreadHandle = launchBgTread(pushThread, &appState, "tPush");
  appState.wsThreadHandle = launchBgTread(wsThread, &appState, "tWs");
  appState.uploadThreadHandle = launchBgTread(ulThread, &appState, "tUpload");
  appState.downloadThreadHandle = launchBgTread(dlThread, &appState, "tDownload");
  appState.activityThreadHandle = launchBgTread(activityThread, &appState, "tActivity");
}

// drops/: its monitor, one look at what lies there already, and the thread
// that acts on both.
void startDropsWatch() {
  (void)startDropsMonitor();
  (void)scanDrops(&appState);
  VLOG(LL_VERB, "Launch drops fam processor thread");
  appState.dropsThreadHandle = launchBgTread(dropThread, &appState, "tDrops");
}

// Local changes: the box root's monitor feeds the file-alteration thread.
// Started here for both loops, before either runs; the main window starts
// none of them, and shutdownWorkers waits for the threads and stops both
// monitors after the loop has ended.
void startLocalChangeWatch() {
  (void)startBoxRootMonitor();
  VLOG(LL_VERB, "Launch fam processor thread");
  appState.famThreadHandle = launchBgTread(famThread, &appState, "tFam");
  startDropsWatch();
}

void createQueues() {
  appState.famQueue = queueNew(0, fevFreeQueued);
  appState.dropsQueue = queueNew(0, fevFreeQueued);
  appState.appEventQueue = queueNew(0, aevFreeQueued);
  appState.pullQueue = queueNew(0, [](QueueItem item) { (void)freeQueueString(std::move(item)); });
  appState.pullRequestQueue = queueNew(0, [](QueueItem item) { (void)freeQueueString(std::move(item)); });
  appState.uploadQueue = queueNew(0, ulFreeQueued);
  appState.downloadQueue = queueNew(0, dlFreeQueued);
  lockedValueSet(&appState.folderThreadCount, 0);
  lockedValueSet(&appState.transferCount, 0);
  lockedValueSet(&appState.activityHoldOff, 20);
}

}  // namespace

bool shutdownWorkers() {
  bool famEnded = waitForThread(appState.famThreadHandle, 1000);
  // The monitor feeds famQueue: it stops after its consumer, and the queue
  // is freed only when its reader has ended too.
  bool famReaderEnded = stopBoxRootMonitor();
  bool dropsEnded = waitForThread(appState.dropsThreadHandle, 1000);
  bool dropsReaderEnded = stopDropsMonitor();
  bool wsEnded = waitForThread(appState.wsThreadHandle, 1000);
  bool activityEnded = waitForThread(appState.activityThreadHandle, 1000);
  bool pushEnded = waitForThread(appState.pushThreadHandle, 1000);
  bool pullEnded = waitForThread(appState.pullThreadHandle, 1000);
  bool uploadEnded = waitForThread(appState.uploadThreadHandle, 1000);
  bool downloadEnded = waitForThread(appState.downloadThreadHandle, 1000);

  int64_t deadline = unixSeconds() + 10;
  while (lockedValueAdd(&appState.folderThreadCount, 0) > 0 && unixSeconds() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool foldersEnded = lockedValueAdd(&appState.folderThreadCount, 0) <= 0;

  bool all = famEnded && famReaderEnded && dropsEnded && dropsReaderEnded && wsEnded && activityEnded && pushEnded &&
             pullEnded && uploadEnded && downloadEnded && foldersEnded;
  // The pattern is read by the folder, monitor and push threads without a
  // lock: it goes only when none of them can still be running.
  if (all) appState.ignorePattern.reset();
  // Who may still touch each queue: its producers and its consumer.
  releaseQueue(appState.downloadQueue, pullEnded && downloadEnded);
  releaseQueue(appState.uploadQueue, pushEnded && uploadEnded);
  releaseQueue(appState.pullQueue, wsEnded && pullEnded);
  releaseQueue(appState.pullRequestQueue, wsEnded && pushEnded && foldersEnded);
  releaseQueue(appState.appEventQueue, all);
  releaseQueue(appState.famQueue, famEnded && famReaderEnded);
  releaseQueue(appState.dropsQueue, dropsEnded && dropsReaderEnded);
  return all;
}

namespace {

void restartProgram(const OptionMap& options, const std::string& restartArgs) {
  const ProgramInfo& info = programInfo();
  std::string optionText;
  std::string logValue = optionValue(options, "l");
  if (!logValue.empty()) {
    if (optionSet(options, "v")) optionText = "-v ";
    optionText += "-l " + logValue + " ";
  }
  if (fileSizeQuery(info.programPath) < 0) {
    VLOG(LL_WARN, "Can't restart " + info.programPath + " " + optionText + restartArgs);
    return;
  }
  VLOG(LL_INFO, "Restarting " + info.programPath + " " + optionText + restartArgs);
  // The new instance must be able to take the lock while this one ends.
  releaseInstanceLock();
  (void)runArgv(info.programPath, restartArgv(options, restartArgs), "", 0, "");
}

// The values fixed before the start-up runs.
void initialiseGlobals() {
  std::string lang = GetSystemLanguage();
  (void)getProxy_loadLanguage(lang);
  (void)getConfig_loadLanguage(lang);
  (void)au_loadLanguage(lang);
  (void)getSMTP_loadLanguage(lang);
  (void)programInfo();
  appState.providerAllowsClient = true;
  initConfigKeys();
}

}  // namespace

std::thread launchBgTread(void (*proc)(AppState*), AppState* param, const std::string& name) {
  auto done = std::make_shared<ThreadDone>();
  std::thread t;
  std::lock_guard<std::mutex> lock(threadsMutex);
  try {
    t = std::thread([proc, param, done] {
      proc(param);
      std::lock_guard<std::mutex> l(done->mutex);
      done->done = true;
      done->cv.notify_all();
    });
  } catch (const std::exception& e) {
    VLOG(LL_CRIT, "Cannot start thread " + name + ": " + e.what());
    return t;
  }
  launched[t.get_id()] = done;
  VLOG(LL_VERB, "Launched thread: " + name + " id:" + hexId(t));
  return t;
}

bool waitForThread(std::thread& handle, int64_t ms) {
  if (!handle.joinable()) return true;
  std::shared_ptr<ThreadDone> done;
  {
    std::lock_guard<std::mutex> lock(threadsMutex);
    auto it = launched.find(handle.get_id());
    if (it != launched.end()) {
      done = it->second;
      launched.erase(it);
    }
  }
  bool ended = true;
  if (done) {
    std::unique_lock<std::mutex> l(done->mutex);
    ended = done->cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return done->done; });
  }
  if (ended)
    handle.join();
  else
    handle.detach();
  return ended;
}

void installQuitSignals() {
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // A starter (scripts/run.sh) may hand them over blocked, so that a stop
  // sent while the program was still loading is not lost: it comes now.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

int64_t startupCleanup() {
  // 0x2 too: a kill between the placement's rename and its row update would
  // otherwise keep the version from being checked again for good.
  (void)sqlExec("update versions set state = state & ~ 262790");
  (void)sqlExec("update files set lastActivity = null, folderActivity = null, state = state & ~ 252707460");
  (void)sqlExec("update files set state = state & ~ 4194304 where 0 = perms & 8388608");
  (void)sqlExec("delete from versions where serverId = 0");
  (void)sqlExec("delete from files where serverId = 0");
  (void)sqlExec("delete from settings where section = ?", {"fileDeleted"});
  // Before any folder pass compares disk and rows: what a pull changed on
  // disk and did not live to write into its rows. Then what an earlier
  // program kept of the pull in sections of its own.
  finishDiskSteps();
  migratePullSections();

  // Read every row first: removing a box runs statements of its own on this
  // connection, which would end the open query after the first box.
  struct BoxRow {
    int64_t id;
    int64_t state;
    std::string name;
  };
  std::vector<BoxRow> rows;
  if (sqlQuery("select id, state, name from boxes where state & 131136 != 0") == 0) {
    do {
      rows.push_back({sqlInt64(0), sqlInt64(1), sqlText(2)});
    } while (sqlNext());
  }
  (void)sqlFinish();
  for (const BoxRow& r : rows) {
    if (r.state & 0x20000)
      aevPush(AEV_BOX_GONE, r.id, r.name);
    else
      (void)removeBox(r.id, false, false);
  }
  return 0;
}

bool isStaleTempName(const std::string& name) {
  for (const char* marker : {".tmp-", ".new-"}) {
    size_t at = name.rfind(marker);
    if (at == std::string::npos || at == 0) continue;
    std::string rest = name.substr(at + 5);
    if (rest.size() < 6) continue;
    for (size_t i = 0; i < 6; ++i)
      if (!std::isalnum(static_cast<unsigned char>(rest[i]))) return false;
    std::string tail = rest.substr(6);
    if (tail.empty()) return true;
    return std::string(marker) == ".new-" && (tail == "-journal" || tail == "-wal" || tail == "-shm");
  }
  return false;
}

int64_t removeStaleTempFiles(const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::vector<std::string> doomed;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // symlink_status: a link is removed as a link, never followed.
    if (!isStaleTempName(name) || !std::filesystem::is_regular_file(it->symlink_status(ec))) continue;
    doomed.push_back(it->path().string());
  }
  int64_t removed = 0;
  for (const std::string& path : doomed) {
    if (::unlink(path.c_str()) == 0) {
      ++removed;
      VLOG(LL_INFO, "Removed the temporary file " + path + " of an earlier run");
    }
  }
  return removed;
}

int64_t resumeInterruptedPosts(const DataPaths& paths) {
  VLOG(LL_VERB, "Checking for unfinished posts in [" + paths.post + "]");
  std::vector<std::string> names;
  int64_t rc = findFile(
      paths.post,
      [&](const FindEntry&, const std::string&, const std::string& name, void*) -> int64_t {
        names.push_back(name);
        return 0;
      },
      nullptr, nullptr, false);
  if (rc == FR_CANNOT_OPEN) {
    VLOG(LL_WARN, "ExamineDirectory on [" + paths.post + "] failed!");
    return 0;
  }
  for (const std::string& name : names) {
    std::string entry = paths.post + name;
    std::string p = entry + "/objectName";
    int64_t size = fileSizeQuery(p);
    VLOG(LL_VERB, "Looking at [" + p + "] sz:" + std::to_string(size));
    std::string c;
    if (size > 10) {
      c = Trim(LoadTextFile(p));
      VLOG(LL_VERB, "Contents [" + c + "]");
    }
    // A post that may have reached the provider but has no object name yet
    // stays: its folder pass finds out from a pull whether the provider took
    // it. Its attempt ended with the last run at the latest.
    PostingRecord posting;
    if (c.empty() && readPostingRecord(entry + "/", posting) == 0) {
      if (posting.ended == 0) {
        posting.ended = unixSeconds();
        if (writePostingRecord(entry + "/", posting) != 0) VLOG(LL_WARN, "Cannot mark the unfinished post " + entry);
      }
      VLOG(LL_VERB, "Keeping the unfinished post " + entry + " until a pull tells whether it arrived");
      continue;
    }
    if (!c.empty()) {
      // The name becomes a folder under uploads/: it must be an object name
      // and nothing that reaches out of that folder.
      if (!isValidObjectName(c)) {
        VLOG(LL_WARN, "Dropping the unfinished post [" + entry + "]: its object name is not valid");
      } else {
        VLOG(LL_VERB, "moving " + entry + " to " + paths.uploads + c);
        if (std::rename(entry.c_str(), (paths.uploads + c).c_str()) == 0) continue;
        VLOG(LL_WARN, "Cannot move " + entry + " to " + paths.uploads + c);
        continue;
      }
    }
    whackFile(entry);
  }
  return 0;
}

std::vector<std::string> restartArgv(const OptionMap& options, const std::string& restartArgs) {
  std::vector<std::string> argv;
  std::string logValue = optionValue(options, "l");
  if (!logValue.empty()) {
    if (optionSet(options, "v")) argv.push_back("-v");
    argv.push_back("-l");
    argv.push_back(logValue);
  }
  for (std::string& a : splitParameters(restartArgs)) argv.push_back(std::move(a));
  return argv;
}

namespace {
std::atomic<MainLoopHook> installedMainLoop{nullptr};
std::atomic<GuiInitHook> guiInitHook{nullptr};
}  // namespace

void setMainLoopHook(MainLoopHook hook) { installedMainLoop.store(hook); }
MainLoopHook mainLoopHook() { return installedMainLoop.load(); }
void setGuiInitHook(GuiInitHook hook) { guiInitHook.store(hook); }

void installBoxModelHandlers() {
  // A member the provider no longer accepts loses the box's records on this
  // computer; the folder and the box-list entry stay (the user's data).
  setBoxGoneHandler([](int64_t boxId) -> int64_t {
    int64_t removed = removeBox(boxId, false, true);
    return removed == BOX_RESULT_NOT_FOUND ? 0 : removed;
  });
}

int vantoroMain(int argc, char** argv) {
  installQuitSignals();
  initialiseGlobals();
  const ProgramInfo& info = programInfo();

  // 1-3: options.
  setThreadName("main");
  OptionMap options;
  const std::vector<std::string> params(argv + (argc > 0 ? 1 : 0), argv + argc);
  (void)parseCommandLine(options, params);
  GuiInitHook initGui = guiInitHook.load();
  const bool withWindows = initGui && initGui();
  if (optionSet(options, "h")) {
    (void)showUsage("");
    return 0;
  }
  // A mistyped option would otherwise be dropped without a word and the
  // program run without what the user asked for.
  if (std::vector<std::string> unknown = unknownOptions(params); !unknown.empty()) {
    (void)showUsage("Unknown option: " + unknown.front());
    return EXIT_UNKNOWN_OPTION;
  }

  // 4-7: logging and the data folder.
  std::string logValue = optionValue(options, "l");
  if (!logValue.empty() && setLogPath(logValue) != 0) {
    // A link or another user's file: the log goes to its usual place instead.
    std::fprintf(stderr, "The log file %s is refused (a link or another user's file); using the default log\n",
                 logEscape(logValue).c_str());
    logValue.clear();
  }
  if (!logValue.empty()) {
    appState.logFile = logValue;
    appState.logLevel = optionSet(options, "v") ? LL_VERB : LL_INFO;
    setLogLevel(appState.logLevel);
    VLOG(LL_INFO, "*** Starting " + info.exeName + "-" + info.appVersionArch + " ***");
  }
  (void)setDataPaths(defaultDataFolder());
  const DataPaths paths = dataPaths();
  if (logValue.empty()) {
    appState.logFile = paths.defaultLogFile;
    appState.logLevel = LL_WARN;
    setLogPath(appState.logFile);
    setLogLevel(appState.logLevel);
  }
  if (initGui && !withWindows) VLOG(LL_WARN, "No display: running without windows");
  VLOG(LL_VERB, CURL_getVersionInfo());

  // 8: started by autostart.
  if (optionSet(options, "m")) {
    if (fileSizeQuery(paths.settingsFile) < 0) return 0;
    appState.startedMinimized = true;
  }

  // 9-13: folders, the instance check and the hand-over. The check comes
  // before tmp/ is emptied: tmp/ belongs to the instance that runs.
  makeDataFolders(paths);
  if (optionSet(options, "d")) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  bool alone = acquireInstanceLock(paths.instanceLock) == 1;
  int64_t count = countOwnProcesses(info.exeName);
  VLOG(LL_INFO, "Number of [" + info.exeName + "] processes for my own user: " + std::to_string(count));
  if (argCount(options) > 0) {
    std::string copied;
    int64_t rc = handOverInvitation(positionalArg(options, 1), paths.drops, &copied);
    if (rc != IR_OK) return static_cast<int>(rc);
  }
  if (!alone) {
    (void)writeRestoreTrigger(paths.restoreTrigger);
    VLOG(LL_VERB, info.exeName + " is already running. Exiting in favor of the other instance.");
    // Started from a terminal, the user would otherwise see it end without a word.
    std::fprintf(stderr, "%s: another instance holds the data folder %s; this one ends\n",
                 info.exeName.c_str(), paths.dataFolder.c_str());
    return 0;
  }
  makeTmpFolders(paths);

  // 14-16: machine key, SDK globals, settings.
  appState.machineKey = GetSecuredKeyCode("", "", "");
  (void)InitGlobals();
  int64_t endCode = 0;
  if (loadSettings(1, &endCode) != 0) return static_cast<int>(endCode);
  if (appState.startedMinimized.load() && getSetting("chkAutoStart") != "1") {
    VLOG(LL_INFO, "End program because auto-start not wanted (but started with -m option).");
    return 0;
  }
  if (optionSet(options, "D")) {
    // The question and the save requester need the windows.
    if (withWindows)
      appState.diagnosticsAtStart = true;
    else
      VLOG(LL_WARN, "Diagnostics mode is not available without a display");
  }

  // 17-21: queues, database, clean-up, workers.
  installBoxModelHandlers();
  createQueues();
  ThreadBlock& tb = threadBlock();
  int64_t dbrc = openDb(tb.db, "");
  if (dbrc == DB_UPDATE_FAILED) return EXIT_SCHEMA_UPDATE_FAILED;
  VLOG(LL_VERB, "Opened db with handle: " + std::to_string(reinterpret_cast<uintptr_t>(tb.db)));
  // A client reset asked for in a run whose workers did not all end runs
  // now, before any worker touches the boxes, and the program starts afresh.
  const bool resetAtStart = runPendingReset();
  if (resetAtStart) {
    appState.settingsReset = true;
    std::lock_guard<std::mutex> lock(appState.textMutex);
    appState.restartArgs = "-d";
  } else {
    (void)startupCleanup();
    (void)resumeInterruptedPosts(paths);
    // A box folder moved across file systems whose old copy was still being
    // deleted, or whose new copy was not finished, when the program ended:
    // deleted now, in the background. A box's own folder is never taken.
    finishLeftoverFolders(getSetting("boxRoot"), [](const std::string& name) { return getBoxId(name) != 0; });
    launchWorkers();
    startLocalChangeWatch();
  }

  // 22: the GUI loop (the headless one unless another was installed; the
  // GUI installs its own only once GTK is up).
  MainLoopHook loop = mainLoopHook();
  int64_t rc = resetAtStart ? 0 : loop ? loop() : mainGui();

  // Shutdown.
  (void)closeDb(tb.db);
  VLOG(LL_VERB, "Closed db handle");
  if (rc == 0 && !appState.settingsReset.load()) (void)saveSettings();
  bool allEnded = shutdownWorkers();
  // The reset the settings window asked for: only now does no worker use
  // the boxes, the caches or the settings. With a worker left running it
  // waits for the next start (its marker stays).
  if (allEnded) (void)runPendingReset();
  whackFile(paths.tmp);
  VLOG(LL_INFO, "*** Ending " + info.exeName + "-" + info.appVersionArch + " returncode:" + std::to_string(rc) +
                    " ***");

  std::string restartArgs;
  {
    std::lock_guard<std::mutex> lock(appState.textMutex);
    restartArgs = appState.restartArgs;
  }
  if (!restartArgs.empty()) restartProgram(options, restartArgs);
  releaseInstanceLock();

  if (!allEnded) {
    // A worker that did not end still uses the program's globals: end the
    // process under it rather than tear them down beneath it.
    std::fflush(nullptr);
    std::_Exit(static_cast<int>(rc));
  }
  return static_cast<int>(rc);
}
