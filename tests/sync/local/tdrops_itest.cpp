// The drops folder on real folders: invitations and command files through the real monitor and thread, the scan, copies dragged onto the window.
#include "sync/local/tDrops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store/dbtestutil.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/dates.h"
#include "core/datapaths.h"
#include "core/queue.h"
#include "protocol/container.h"
#include "protocol/proto.h"
#include "sdk/session.h"
#include "support/datahome.h"
#include "support/standin.h"

namespace fs = std::filesystem;

namespace {

// No scripted provider here: the invitation is composed at the stand-in.
class Drops : public vt::DbHome {
 protected:
  void SetUp() override {
    DbHome::SetUp();
    boxRoot_ = homePath("Vantoro/");
    fs::create_directories(boxRoot_);
    setSetting("boxRoot", boxRoot_);
    ASSERT_EQ(setDataPaths(dataDir()), 0);
    drops_ = dataPaths().drops;
    fs::create_directories(drops_);
    oldQueue_ = std::move(appState.dropsQueue);
    appState.dropsQueue = queueNew(0, fevFreeQueued);
    appState.quitFlag = false;
    appState.dropsNextScan = 0;
    appState.startedMinimized = false;
    setRestartArgs("");
    setSetting("enableNetworkMode", "0");
    setSetting("enableEventInfo", "0");  // the notices have tests of their own
  }
  void TearDown() override {
    stopThread();
    (void)stopDropsMonitor();
    setDropsDeleteHook({});
    (void)queueFree(std::move(appState.dropsQueue));
    appState.dropsQueue = std::move(oldQueue_);
    appState.quitFlag = false;
    appState.dropsNextScan = 0;
    appState.startedMinimized = false;
    setRestartArgs("");
    for (const char* key : {"enableNetworkMode", "enableEventInfo", "boxRoot", "providerUrl"}) setSetting(key, "");
    DbHome::TearDown();
  }

  const std::string& boxRoot() const { return boxRoot_; }

  static void setRestartArgs(const std::string& v) {
    std::lock_guard<std::mutex> lock(appState.textMutex);
    appState.restartArgs = v;
  }
  static std::string restartArgs() {
    std::lock_guard<std::mutex> lock(appState.textMutex);
    return appState.restartArgs;
  }

  void startThread(bool withMonitor) {
    if (withMonitor) {
      ASSERT_EQ(startDropsMonitor(), 0);
    }
    ended_ = false;
    thread_ = std::thread([this] {
      dropThread(&appState);
      ended_ = true;
    });
  }
  // Quit ends the thread promptly; the deadline is only a generous bound.
  bool stopThread() {
    if (!thread_.joinable()) return true;
    appState.quitFlag = true;
    bool ended = vt::waitUntil([&] { return ended_.load(); }, 10000);
    if (ended)
      thread_.join();
    else
      thread_.detach();
    return ended;
  }

  // Application events taken off the queue directly, payloads included.
  void drain() {
    while (auto e = queueTryPopAs<aevEvent>(appState.appEventQueue.get())) seen_.push_back(std::move(e));
  }
  size_t count(int64_t type) {
    drain();
    size_t n = 0;
    for (auto& e : seen_) n += e->type == type;
    return n;
  }
  bool waitForEvent(int64_t type, size_t n = 1) {
    return vt::waitUntil([&] { return count(type) >= n; }, 10000);
  }
  bool waitForLog(const std::string& needle, size_t n = 1) {
    return vt::waitUntil([&] { return logLines(needle).size() >= n; }, 10000);
  }
  // One event through the thread's queue, as the monitor or the window pushes it.
  void push(int64_t kind, const std::string& file, const std::string& dest = "", int64_t time = 0) {
    (void)famEvPush(appState.dropsQueue.get(), kind, time, file, dest);
  }
  // Waits until the thread has handled everything pushed so far: a marker
  // event that nothing acts on goes through the queue last.
  // Monitor events seen meanwhile are held for a second of the fake clock,
  // so the clock moves on while it waits.
  bool settle(vt::FakeClock& clock) {
    std::string marker = drops_ + "marker-" + std::to_string(++markers_);
    push(FEV_DELETED, marker);
    const std::string done = "Deleting time: 0 type: deleted file: [" + marker + "]";
    return vt::waitUntil(
        [&] {
          clock.advanceMs(100);
          return !logLines(done).empty();
        },
        10000, 20);
  }
  bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }

  std::string boxRoot_;
  std::string drops_;
  std::unique_ptr<WorkQueue> oldQueue_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  std::vector<std::unique_ptr<aevEvent>> seen_;
  int markers_ = 0;
};

const std::string kBoxKey = "A0B1C2D3E4F5061728394A5B6C7D8E9FA0B1C2D3E4F5061728394A5B6C7D8E9F";
const std::string kObject = "0123456789abcdef0123456789abcdef01234567";

TEST_F(Drops, InvitationCopiedIntoTheWatchedFolderIsHandedOnOnceAfterOneSecond) {
  // The invitation is composed by an inviting account through the clearing service.
  vt::Standin standin;
  ASSERT_TRUE(standin.ok()) << standin.output();
  ASSERT_NO_FATAL_FAILURE(vt::prepareDataFolder(dataDir()));
  vt::Standin::Json conf = standin.configuration();
  setSetting("providerUrl", standin.providerUrl());
  setSetting("providerData", conf["providerData"].get<std::string>());
  setSetting("confChkSum", conf["confChkSum"].get<std::string>());
  setSetting("vantixUser", "demo");
  setSetting("vantixPass", "demo-password");
  int64_t tid = 0, error = -1;
  const std::string text =
      composeVantoro(standin.providerUrl(), "friend@vantoro.test", "Demo Sender", "demo@vantoro.test", 4711,
                     "House plans", "desc", kObject, kBoxKey, "C0DEC0DEC0DE", "Join", 0x13, "demo@vantoro.test", tid,
                     error);
  freeThreadSession();
  for (const char* key : {"providerData", "confChkSum", "vantixUser", "vantixPass"}) setSetting(key, "");
  ASSERT_FALSE(text.empty()) << error << log();

  vt::FakeClock clock;
  // Monitor events carry the timer's value, and 0 would mean "not held": the
  // timer starts at the first reading.
  (void)timerMs();
  clock.advanceMs(5000);
  ASSERT_NO_FATAL_FAILURE(startThread(true));
  // Written in two steps, each seen by the monitor, as a copy of a larger file is.
  const std::string path = drops_ + "invite.vnxo";
  const std::string modified = "type: modified file: [" + path + "]";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size() / 2)).flush();
    ASSERT_TRUE(waitForLog("Adding time: ", 1));
    ASSERT_TRUE(waitForLog(modified, 1));
    size_t before = logLines(modified).size();
    out.write(text.data() + text.size() / 2, static_cast<std::streamsize>(text.size() - text.size() / 2)).flush();
    ASSERT_TRUE(waitForLog(modified, before + 1));
  }
  // Held for one second of the program's clock after the first event.
  ASSERT_TRUE(waitForLog("will wait 1000 milliseconds")) << log();
  EXPECT_EQ(count(AEV_INVITATION), 0u);
  EXPECT_TRUE(exists(path));

  clock.advanceMs(1000);
  ASSERT_TRUE(waitForEvent(AEV_INVITATION));
  ASSERT_TRUE(waitForLog("Ignoring non existant " + path));
  EXPECT_FALSE(exists(path));
  ASSERT_TRUE(settle(clock));
  ASSERT_EQ(count(AEV_INVITATION), 1u);
  for (auto& e : seen_) {
    if (e->type != AEV_INVITATION) continue;
    InvitationRecord* rec = e->payload.get<InvitationRecord>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->fromFile, 1);
    EXPECT_EQ(rec->boxName, "House plans");
    EXPECT_EQ(rec->recipient, "friend@vantoro.test");
  }
  EXPECT_TRUE(stopThread());
}

TEST_F(Drops, WatchedFolderRefusesStraysAndEndsOnQuit) {
  vt::FakeClock clock;
  // Monitor events carry the timer's value, and 0 would mean "not held": the
  // timer starts at the first reading.
  (void)timerMs();
  clock.advanceMs(5000);
  ASSERT_NO_FATAL_FAILURE(startThread(true));

  // A damaged invitation, a text file and a FIFO with an invitation's name.
  vt::writeFile(drops_ + "broken.vnxo", "Recipient: x\nthis is not a container\n");
  vt::writeFile(drops_ + "notes.txt", "shopping list");
  ASSERT_EQ(mkfifo((drops_ + "x.vnxo").c_str(), 0600), 0);
  ASSERT_TRUE(waitForLog("Adding time: ", 3));
  ASSERT_TRUE(waitForLog("type: created file: [" + drops_ + "x.vnxo]"));
  ASSERT_TRUE(waitForLog("type: modified file: [" + drops_ + "notes.txt]"));
  clock.advanceMs(1000);
  ASSERT_TRUE(settle(clock));
  EXPECT_FALSE(exists(drops_ + "broken.vnxo"));
  EXPECT_FALSE(exists(drops_ + "notes.txt"));
  EXPECT_FALSE(exists(drops_ + "x.vnxo"));
  EXPECT_EQ(logLines("Handling new invitation " + drops_ + "notes.txt").size(), 1u) << "read and refused";
  EXPECT_EQ(logLines("Handling new invitation " + drops_ + "x.vnxo").size(), 0u) << "never opened";
  EXPECT_EQ(count(AEV_INVITATION), 0u);

  // The restore trigger of a second start.
  vt::writeFile(drops_ + "restore", "");
  ASSERT_TRUE(waitForLog("type: created file: [" + drops_ + "restore]"));
  clock.advanceMs(1000);
  ASSERT_TRUE(waitForEvent(AEV_RESTORE));
  EXPECT_FALSE(exists(drops_ + "restore"));

  // "quit": the thread sets the flag and ends by it.
  vt::writeFile(drops_ + "quit", "");
  ASSERT_TRUE(waitForLog("type: created file: [" + drops_ + "quit]"));
  clock.advanceMs(1000);
  ASSERT_TRUE(vt::waitUntil([&] { return ended_.load(); }, 10000));
  EXPECT_TRUE(appState.quitFlag.load());
  EXPECT_FALSE(exists(drops_ + "quit"));
  EXPECT_EQ(restartArgs(), "");
  EXPECT_TRUE(stopThread());
  EXPECT_EQ(logLines("Closed db handle").size(), 1u);
}

TEST_F(Drops, TriggerFiles) {
  struct Case {
    const char* name;
    bool minimized;
    bool deleteFails;
    bool quits;
    std::string args;
    bool stays;
  } cases[] = {
      {"quit", false, false, true, "", false},
      {"quit", false, true, true, "", true},  // the flag is set all the same
      {"restart", false, false, true, "-d", false},
      {"restart", true, false, true, "-d -m", false},
      {"restart", false, true, false, "", true},  // no restart while the trigger stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.minimized ? " minimized" : "") + (c.deleteFails ? " undeletable" : ""));
    appState.quitFlag = false;
    setRestartArgs("");
    appState.startedMinimized = c.minimized;
    setDropsDeleteHook(c.deleteFails ? [](const std::string&) { return false; }
                                     : std::function<bool(const std::string&)>());
    clearLog();
    const std::string path = drops_ + c.name;
    vt::writeFile(path, "");
    EXPECT_EQ(dropProcessor(fevRecord{FEV_CREATED, path, "", 0}), 0);
    EXPECT_EQ(appState.quitFlag.load(), c.quits);
    EXPECT_EQ(restartArgs(), c.args);
    EXPECT_EQ(exists(path), c.stays);
    auto failed = logLines("Failed to delete " + path);
    ASSERT_EQ(failed.size(), c.deleteFails ? 1u : 0u);
    if (c.deleteFails) {
      EXPECT_NE(failed[0].find("CRIT: "), std::string::npos) << failed[0];
    }
    fs::remove(path);
  }
  setDropsDeleteHook({});

  // A trigger already gone is only logged.
  appState.quitFlag = false;
  EXPECT_EQ(dropProcessor(fevRecord{FEV_MODIFIED, drops_ + "quit", "", 0}), 0);
  EXPECT_FALSE(appState.quitFlag.load());
  EXPECT_EQ(logLines("Ignoring non existant " + drops_ + "quit").size(), 1u);

  // A file moved into the folder under the name "quit" counts by its new name.
  vt::writeFile(homePath("elsewhere/quit"), "");
  fs::rename(homePath("elsewhere/quit"), drops_ + "quit");
  EXPECT_EQ(dropProcessor(fevRecord{FEV_MOVED, "", drops_ + "quit", 0}), 0);
  EXPECT_TRUE(appState.quitFlag.load());
  appState.quitFlag = false;
}

TEST_F(Drops, ScanKeepsOnlyPlainInvitationFiles) {
  vt::FakeClock clock;
  vt::writeFile(drops_ + "a.vnxo", "x");
  vt::writeFile(drops_ + "b.vnx", "x");
  vt::writeFile(drops_ + "notes.txt", "unread");
  vt::writeFile(drops_ + "restore", "");
  vt::writeFile(drops_ + "folder/inner.vnxo", "x");
  vt::writeFile(homePath("precious.vnxo"), "keep me");
  fs::create_symlink(homePath("precious.vnxo"), drops_ + "link.vnxo");
  ASSERT_EQ(mkfifo((drops_ + "pipe.vnxo").c_str(), 0600), 0);

  // The periodic rescan of the monitor's lost events runs the same scan.
  for (bool viaRescan : {false, true}) {
    SCOPED_TRACE(viaRescan ? "rescan event" : "scan");
    for (const char* net : {"0", "1"}) {
      SCOPED_TRACE(std::string("network mode ") + net);
      setSetting("enableNetworkMode", net);
      if (viaRescan)
        EXPECT_EQ(dropProcessor(fevRecord{FEV_RESCAN, drops_, "", 5}), 0);
      else
        EXPECT_EQ(scanDrops(&appState), 0);
      EXPECT_EQ(appState.dropsNextScan.load(), net[0] == '1' ? UTCToLocal(0) + 3 : 0);
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(drops_)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.vnxo", "b.vnx"}));
  }
  EXPECT_EQ(vt::readFile(homePath("precious.vnxo")), "keep me") << "a link is removed, never followed";
  EXPECT_TRUE(logLines("Handling new invitation").empty()) << "a scan reads nothing";

  // Every look queued the two invitation files, unheld (time 0).
  std::vector<std::string> queued;
  while (auto e = queueTryPopAs<fevRecord>(appState.dropsQueue.get())) {
    EXPECT_EQ(e->type, FEV_MODIFIED);
    EXPECT_EQ(e->time, 0);
    queued.push_back(e->file.substr(drops_.size()));
  }
  EXPECT_EQ(queued.size(), 8u);
  EXPECT_EQ(std::count(queued.begin(), queued.end(), "a.vnxo"), 4);
}

TEST_F(Drops, NetworkModeScansEveryThreeSecondsNormalModeOnce) {
  vt::FakeClock clock;
  for (const char* net : {"1", "0"}) {
    SCOPED_TRACE(std::string("network mode ") + net);
    setSetting("enableNetworkMode", net);
    appState.quitFlag = false;
    clearLog();
    ASSERT_EQ(scanDrops(&appState), 0);  // the start-up's look
    ASSERT_NO_FATAL_FAILURE(startThread(false));
    // No monitor: only a scan can find this one.
    vt::writeFile(drops_ + "stray.txt", "x");
    clock.advanceMs(3000);
    if (net[0] == '1') {
      ASSERT_TRUE(vt::waitUntil([&] { return !exists(drops_ + "stray.txt"); }, 10000));
      EXPECT_GE(logLines("Time to scan:").size(), 1u);
      // And again three seconds later.
      vt::writeFile(drops_ + "stray.txt", "x");
      clock.advanceMs(3000);
      ASSERT_TRUE(vt::waitUntil([&] { return !exists(drops_ + "stray.txt"); }, 10000));
    } else {
      ASSERT_TRUE(settle(clock));
      clock.advanceMs(3000);
      ASSERT_TRUE(settle(clock));
      EXPECT_TRUE(exists(drops_ + "stray.txt"));
      EXPECT_TRUE(logLines("Time to scan:").empty());
    }
    EXPECT_TRUE(stopThread());
    fs::remove(drops_ + "stray.txt");
  }
}

class CopyRequests : public Drops {
 protected:
  void SetUp() override {
    Drops::SetUp();
    target_ = boxRoot() + "Team/docs";
    fs::create_directories(target_);
    src_ = homePath("desk");
    vt::writeFile(src_ + "/one.txt", "first file");
    vt::writeFile(src_ + "/two.bin", std::string("\0\1\2 second", 10));
    vt::writeFile(src_ + "/tree/sub/deep.txt", "deep");
    fs::create_symlink("/", src_ + "/tree/root-link");
    fs::create_symlink("sub/deep.txt", src_ + "/tree/relative-link");
    ASSERT_EQ(mkfifo((src_ + "/tree/pipe").c_str(), 0600), 0);
  }
  void copy(const std::string& from, const std::string& to) {
    EXPECT_EQ(dropProcessor(fevRecord{FEV_COPY, from, to, 0}), 0);
  }
  // Every entry below a folder, links not followed: "path kind [content or link target]".
  static std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = it->path().string().substr(dir.size() + 1);
      if (it->is_symlink())
        out.push_back(rel + " link " + fs::read_symlink(it->path()).string());
      else if (it->is_directory())
        out.push_back(rel + " dir");
      else if (it->is_regular_file())
        out.push_back(rel + " file " + vt::readFile(it->path().string()));
      else
        out.push_back(rel + " other");
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string target_, src_;
};

TEST_F(CopyRequests, FilesAndFoldersLandInTheBoxFolderWithLinksKeptAsLinks) {
  copy(src_ + "/one.txt", target_ + "/one.txt");
  copy(src_ + "/two.bin", target_ + "/two.bin");
  copy(src_ + "/tree", target_ + "/tree");
  EXPECT_EQ(vt::readFile(target_ + "/one.txt"), "first file");
  EXPECT_EQ(vt::readFile(target_ + "/two.bin"), std::string("\0\1\2 second", 10));
  EXPECT_EQ(listing(target_ + "/tree"), (std::vector<std::string>{"relative-link link sub/deep.txt",
                                                                  "root-link link /", "sub dir",
                                                                  "sub/deep.txt file deep"}));
  EXPECT_TRUE(logLines("Failed to copy").empty());

  // Copied again over what is there: files are replaced, a link at the
  // target is replaced and what it pointed at is left alone.
  vt::writeFile(homePath("outside.txt"), "not yours");
  fs::remove(target_ + "/one.txt");
  fs::create_symlink(homePath("outside.txt"), target_ + "/one.txt");
  vt::writeFile(src_ + "/tree/sub/deep.txt", "deeper");
  copy(src_ + "/one.txt", target_ + "/one.txt");
  copy(src_ + "/tree", target_ + "/tree");
  EXPECT_FALSE(fs::is_symlink(target_ + "/one.txt"));
  EXPECT_EQ(vt::readFile(target_ + "/one.txt"), "first file");
  EXPECT_EQ(vt::readFile(homePath("outside.txt")), "not yours");
  EXPECT_EQ(vt::readFile(target_ + "/tree/sub/deep.txt"), "deeper");
  EXPECT_TRUE(logLines("Failed to copy").empty());
  // No temporary names are left behind.
  for (const auto& e : fs::recursive_directory_iterator(target_))
    EXPECT_EQ(e.path().string().find(".tvnz~"), std::string::npos) << e.path();
}

TEST_F(CopyRequests, RefusedTargets) {
  fs::create_directories(target_ + "/inner");
  vt::writeFile(target_ + "/self.txt", "me");
  fs::create_symlink(homePath("desk"), boxRoot() + "Team/escape");
  struct Case {
    const char* name;
    std::string from, to;
    std::string line;
  } cases[] = {
      {"folder onto its own sub-folder", target_, target_ + "/inner/again", "Failed to copy directory ["},
      {"folder onto itself", target_, target_, "Failed to copy directory ["},
      {"file onto itself", target_ + "/self.txt", target_ + "/self.txt", "Failed to copy file ["},
      {"file from outside onto itself", src_ + "/one.txt", src_ + "/one.txt", "Failed to copy file ["},
      {"target outside the box root", src_ + "/one.txt", homePath("elsewhere.txt"), "Failed to copy file ["},
      {"target through a link out of the root", src_ + "/tree", boxRoot() + "Team/escape/tree2",
       "Failed to copy directory ["},
      {"target with ..", src_ + "/one.txt", boxRoot() + "Team/../../x.txt", "Failed to copy file ["},
      {"source missing", src_ + "/none", target_ + "/none", "Failed to copy file ["},
  };
  std::vector<std::string> boxes = listing(boxRoot()), desk = listing(src_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    copy(c.from, c.to);
    auto lines = logLines(c.line + c.from + "] to [" + c.to + "]");
    ASSERT_EQ(lines.size(), 1u) << log();
    EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
    // Written as it stands: no procedure prefix.
    EXPECT_EQ(lines[0].find("copyFailed("), std::string::npos) << lines[0];
  }
  EXPECT_EQ(listing(boxRoot()), boxes);
  EXPECT_EQ(listing(src_), desk);
  EXPECT_FALSE(exists(homePath("elsewhere.txt")));
}

}  // namespace
