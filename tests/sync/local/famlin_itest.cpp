// The inotify monitor on real folders: moves paired and unpaired, watches kept in step, links not followed, lost events, the watch limit, stopping.
#include "sync/local/famLin.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "core/lang.h"
#include "core/log.h"
#include "support/casename.h"
#include "support/apprecorder.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

// Collects the events a monitor hands on.
struct Collector {
  // Guards events: the monitor's callback appends to the list while the test thread searches or
  // counts it.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<fevRecord> events;

  // The callback keeps a pointer to this collector, so the collector must outlive any monitor it
  // is given to.
  FamEventFn fn() {
    return [this](const fevRecord& e, void*) -> int64_t {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(e);
      cv.notify_all();
      return 0;
    };
  }
  std::vector<fevRecord> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  // Searches the whole list on each wake-up, so an event that came before the call counts too.
  // False means the timeout passed. match runs with the mutex held and must not call back into the
  // collector.
  bool waitFor(const std::function<bool(const fevRecord&)>& match, int64_t timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const fevRecord& e : events)
        if (match(e)) return true;
      return false;
    });
  }
  // All three fields must be equal, and an empty dest is a value, not a wildcard: waiting for a
  // move of a/f with dest "" is not met by the paired move a/f to a/g.
  bool waitFor(int64_t kind, const std::string& file, const std::string& dest = "", int64_t timeoutMs = 5000) {
    return waitFor([&](const fevRecord& e) { return e.type == kind && e.file == file && e.dest == dest; },
                   timeoutMs);
  }
  // Counts only what has arrived so far and does not wait; call settle() first when a late
  // duplicate must be caught.
  size_t count(const std::function<bool(const fevRecord&)>& match) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const fevRecord& e : events) n += match(e) ? 1 : 0;
    return n;
  }
};

void touch(const std::string& path) { vt::writeFile(path, "x"); }

// root is the monitored tree and outside an unwatched sibling in the same temporary home, so a
// rename between them is a plain move. The members are public because the case table's lambdas use
// them from outside the class.
class Monitor : public vt::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // Ends in a slash, unlike outside: paths below root are made by appending a name without a
    // leading slash.
    root = homePath("root/");
    outside = homePath("outside");
    fs::create_directories(root);
    fs::create_directories(outside);
    fam_resetWatchLimit();
  }
  void TearDown() override {
    // Comes before the hooks are reset and the home is torn down, as the monitor uses both. The
    // pointer is null when a test has already handed its monitor over.
    if (monitor) (void)fam_killMonitor(std::move(monitor));
    fam_setPauseBeforeReadHook({});
    fam_setFailAddWatchAfter(-1);
    fam_resetWatchLimit();
    TempHome::TearDown();
  }

 public:
  // A failed ASSERT in here leaves only this helper, not the test that called it.
  void start() {
    monitor = fam_monitorFilePath(root, {}, events.fn(), {}, nullptr);
    ASSERT_TRUE(monitor);
  }
  // Every event made before this call has been handed on once the marker's
  // creation arrives (the kernel keeps their order).
  void settle() {
    // Each marker needs a new name: old events stay in the list, so a reused name would match at
    // once and settle nothing.
    static int n = 0;
    std::string marker = root + "marker" + std::to_string(++n);
    touch(marker);
    ASSERT_TRUE(events.waitFor(FEV_CREATED, marker));
  }
  bool watched(const std::string& path) {
    auto all = fam_watchedPaths(*monitor);
    return std::find(all.begin(), all.end(), path) != all.end();
  }

  std::string root, outside;
  // Declared before monitor and so destroyed after it, since the monitor's callback points here.
  Collector events;
  std::shared_ptr<FolderMonitor> monitor;
};

// What prepare makes is already there when the monitor starts; what check makes has to reach it as
// events.
struct MonitorCase {
  const char* name;
  std::function<void(Monitor&)> prepare;  // before the monitor starts
  std::function<void(Monitor&)> check;    // acts and checks
};

std::string r(Monitor& t, const std::string& rel) { return t.root + rel; }

const MonitorCase kCases[] = {
    {"rename in a folder gives one move with both paths",
     [](Monitor& t) { touch(r(t, "a/f")); },
     [](Monitor& t) {
       fs::rename(r(t, "a/f"), r(t, "a/g"));
       EXPECT_TRUE(t.events.waitFor(FEV_MOVED, r(t, "a/f"), r(t, "a/g")));
       t.settle();
       // The kernel reports a rename as two records, source and destination. After settle() a
       // stray half reported on its own would be in the list and make this count 2 or more.
       EXPECT_EQ(t.events.count([](const fevRecord& e) { return e.type == FEV_MOVED; }), 1u);
     }},
    {"move out of the tree gives the source and an empty destination",
     [](Monitor& t) { touch(r(t, "a/f")); },
     [](Monitor& t) {
       // The destination folder has no watch, so only the source half of the move ever comes.
       fs::rename(r(t, "a/f"), t.outside + "/f");
       EXPECT_TRUE(t.events.waitFor(FEV_MOVED, r(t, "a/f"), ""));
     }},
    {"move into the tree gives an empty source",
     [](Monitor& t) {
       fs::create_directories(r(t, "a"));
       touch(t.outside + "/f");
     },
     [](Monitor& t) {
       fs::rename(t.outside + "/f", r(t, "a/f"));
       EXPECT_TRUE(t.events.waitFor(FEV_MOVED, "", r(t, "a/f")));
     }},
    {"a tree moved in is watched down to its deepest folder",
     [](Monitor& t) { fs::create_directories(t.outside + "/t/u/v"); },
     [](Monitor& t) {
       fs::rename(t.outside + "/t", r(t, "t"));
       ASSERT_TRUE(t.events.waitFor(FEV_MOVED, "", r(t, "t")));
       // inotify watches are not recursive and the move names only t, so this file is seen only if
       // the monitor has added watches down to t/u/v by the time it reports the move.
       touch(r(t, "t/u/v/x"));
       EXPECT_TRUE(t.events.waitFor(FEV_CREATED, r(t, "t/u/v/x")));
     }},
    {"a watched folder renamed reports under its new path",
     [](Monitor& t) { fs::create_directories(r(t, "a/deep")); },
     [](Monitor& t) {
       fs::rename(r(t, "a"), r(t, "b"));
       ASSERT_TRUE(t.events.waitFor(FEV_MOVED, r(t, "a"), r(t, "b")));
       // A kernel watch follows the folder itself through a rename, and its records carry only a
       // name. The path in front comes from the monitor, which must have changed a/deep to b/deep.
       touch(r(t, "b/deep/x"));
       EXPECT_TRUE(t.events.waitFor(FEV_CREATED, r(t, "b/deep/x")));
       EXPECT_FALSE(t.watched(r(t, "a/deep")));
     }},
    {"a/b moved out leaves the watch of its sibling a/bc",
     [](Monitor& t) {
       fs::create_directories(r(t, "a/b"));
       fs::create_directories(r(t, "a/bc"));
     },
     [](Monitor& t) {
       // The text a/bc begins with a/b, so dropping watches by bare prefix would lose the sibling
       // as well; the match has to end at a slash.
       fs::rename(r(t, "a/b"), t.outside + "/b");
       ASSERT_TRUE(t.events.waitFor(FEV_MOVED, r(t, "a/b"), ""));
       touch(r(t, "a/bc/x"));
       EXPECT_TRUE(t.events.waitFor(FEV_CREATED, r(t, "a/bc/x")));
       EXPECT_FALSE(t.watched(r(t, "a/b")));
     }},
    {"a/b renamed to a/x leaves a/bc its path",
     [](Monitor& t) {
       fs::create_directories(r(t, "a/b"));
       fs::create_directories(r(t, "a/bc"));
     },
     [](Monitor& t) {
       // Replacing the bare prefix a/b by a/x would turn a/bc into a/xc, and the file below would
       // be reported as a/xc/y.
       fs::rename(r(t, "a/b"), r(t, "a/x"));
       ASSERT_TRUE(t.events.waitFor(FEV_MOVED, r(t, "a/b"), r(t, "a/x")));
       touch(r(t, "a/bc/y"));
       EXPECT_TRUE(t.events.waitFor(FEV_CREATED, r(t, "a/bc/y")));
       EXPECT_TRUE(t.watched(r(t, "a/bc")));
       EXPECT_TRUE(t.watched(r(t, "a/x")));
     }},
    {"chmod of a folder reports attributes and adds no second watch",
     [](Monitor& t) { fs::create_directories(r(t, "a/b/c")); },
     [](Monitor& t) {
       size_t before = fam_watchedPaths(*t.monitor).size();
       ASSERT_EQ(chmod(r(t, "a").c_str(), 0700), 0);
       EXPECT_TRUE(t.events.waitFor(FEV_ATTRIB, r(t, "a")));
       // The marker is a file, not a folder, so it adds no watch and the two counts can be
       // compared.
       t.settle();
       EXPECT_EQ(fam_watchedPaths(*t.monitor).size(), before);
     }},
    {"a deleted folder reports its contents and itself, and its watches go",
     [](Monitor& t) { touch(r(t, "a/b/f")); },
     [](Monitor& t) {
       fs::remove_all(r(t, "a/b"));
       EXPECT_TRUE(t.events.waitFor(FEV_DELETED, r(t, "a/b/f")));
       EXPECT_TRUE(t.events.waitFor(FEV_DELETED, r(t, "a/b")));
       t.settle();
       EXPECT_FALSE(t.watched(r(t, "a/b")));
     }},
    {"links in a box are never followed; a box folder placed by a link is",
     [](Monitor& t) {
       fs::create_directories(r(t, "Box/real"));
       fs::create_directory_symlink(r(t, "Box"), r(t, "Box/loop"));
       fs::create_directory_symlink("/", r(t, "Box/slash"));
       // Stands at the same level as the link Placed, which is followed, but leads back to the
       // root: following it would walk the same tree again.
       fs::create_directory_symlink(t.root, r(t, "Self"));
       fs::create_directories(t.outside + "/placed/in");
       fs::create_directory_symlink(t.outside + "/placed", r(t, "Placed"));
     },
     [](Monitor& t) {
       // rfind with position 0 tests for a prefix. A folder reached through a link is therefore
       // listed under the link's path, not its target's.
       for (const std::string& p : fam_watchedPaths(*t.monitor)) EXPECT_EQ(p.rfind(t.root, 0), 0u) << p;
       EXPECT_FALSE(t.watched(r(t, "Box/loop")));
       EXPECT_FALSE(t.watched(r(t, "Box/slash")));
       EXPECT_FALSE(t.watched(r(t, "Self")));
       EXPECT_TRUE(t.watched(r(t, "Box/real")));
       EXPECT_TRUE(t.watched(r(t, "Placed/in")));
       // Made just before x in the same folder, so its record comes first: once x is reported, the
       // link has been dealt with and no settle() is needed.
       fs::create_directory_symlink("/", r(t, "Box/real/later"));
       touch(r(t, "Box/real/x"));
       EXPECT_TRUE(t.events.waitFor(FEV_CREATED, r(t, "Box/real/x")));
       EXPECT_FALSE(t.watched(r(t, "Box/real/later")));
       // Written through the real path, yet expected under Placed, the path by which the monitor
       // reached the folder.
       touch(t.outside + "/placed/in/y");
       EXPECT_TRUE(t.events.waitFor(FEV_CREATED, r(t, "Placed/in/y")));
     }},
};

class MonitorTable : public Monitor, public ::testing::WithParamInterface<size_t> {};

TEST_P(MonitorTable, Case) {
  const MonitorCase& c = kCases[GetParam()];
  SCOPED_TRACE(c.name);
  c.prepare(*this);
  start();
  c.check(*this);
}

// The parameter is an index and the range follows the table's size, so a new entry in kCases runs
// without a change here.
INSTANTIATE_TEST_SUITE_P(Monitor, MonitorTable, ::testing::Range<size_t>(0, std::size(kCases)),
    [](const auto& info) { return vt::caseName(info.index, kCases[info.param].name); });

// An empty handler, not SIG_IGN: an ignored signal would not interrupt poll, and the default
// action of SIGUSR1 would end the process.
extern "C" void ignoreSignal(int) {}

TEST_F(Monitor, ASignalDuringPollDoesNotEndTheReader) {
  struct sigaction sa {};
  sa.sa_handler = ignoreSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  start();
  // Aimed at the reader's own thread; a signal sent to the process could be taken by another one.
  pthread_kill(monitor->thread.native_handle(), SIGUSR1);
  touch(root + "after-signal");
  EXPECT_TRUE(events.waitFor(FEV_CREATED, root + "after-signal"));
  sigaction(SIGUSR1, &old, nullptr);
}

// The reader stops while the kernel queue overflows: one rescan event, and
// folders made meanwhile are watched afterwards.
TEST_F(Monitor, OverflowGivesOneRescanAndWatchesNewFolders) {
  // The burst runs on memory when it can.
  std::unique_ptr<vt::TempDir> shm;
  if (fs::is_directory("/dev/shm")) {
    char templ[] = "/dev/shm/vt-fam-XXXXXX";
    // mkdtemp writes the final name into templ, which is why it is a writable array and root is
    // built from it afterwards.
    ASSERT_NE(mkdtemp(templ), nullptr);
    root = std::string(templ) + "/";
  }
  int64_t maxQueued = std::stoll(vt::readFile("/proc/sys/fs/inotify/max_queued_events"));
  std::mutex m;
  std::condition_variable cv;
  bool paused = false, release = false;
  // Holds the reader at its first read until release is set; later calls return at once. The 30
  // second limit ends the pause even if no release comes.
  fam_setPauseBeforeReadHook([&] {
    std::unique_lock<std::mutex> lock(m);
    if (release) return;
    paused = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
  });
  fs::create_directories(root + "burst");
  start();
  touch(root + "pause");
  {
    // The burst must not begin before the reader is held, or it would empty the queue as fast as
    // the files fill it.
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return paused; }));
  }
  // One creation record per file is enough to overflow: with a limit of 16384, for example, 17384
  // files are made.
  for (int64_t i = 0; i < maxQueued + 1000; ++i) touch(root + "burst/f" + std::to_string(i));
  // The queue is full by now, so the records of these folders are lost and only a new walk of the
  // tree can find them.
  fs::create_directories(root + "new1/new2");
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(events.waitFor([](const fevRecord& e) { return e.type == FEV_RESCAN; }, 20000));
  settle();
  EXPECT_EQ(events.count([](const fevRecord& e) { return e.type == FEV_RESCAN; }), 1u);
  EXPECT_TRUE(watched(root + "new1/new2"));
  touch(root + "new1/new2/x");
  EXPECT_TRUE(events.waitFor(FEV_CREATED, root + "new1/new2/x"));
  (void)fam_killMonitor(std::move(monitor));
  if (root.rfind("/dev/shm/vt-fam-", 0) == 0) fs::remove_all(root);
}

// The kernel refuses the fourth watch: one CRIT, one notice, one rescan; later
// refusals add nothing.
TEST_F(Monitor, WatchLimitIsReportedOnce) {
  ASSERT_EQ(loadAppLanguage("en"), 0);
  vt::AppEventRecorder recorder;
  vt::LogCapture log;
  // The root and these five folders want six watches, so the limit of three set below is already
  // met while the monitor starts.
  for (const char* d : {"a", "b", "c", "d", "e"}) fs::create_directories(root + d);
  fam_setFailAddWatchAfter(3);
  start();
  ASSERT_TRUE(events.waitFor([](const fevRecord& e) { return e.type == FEV_RESCAN; }));
  EXPECT_TRUE(fam_watchLimitReached());
  // Asks for further watches after the limit was reported, to show that no second report follows.
  fs::create_directories(root + "f/g");
  settle();
  std::string text = log.text();
  size_t crit = 0;
  for (size_t at = text.find("CRIT"); at != std::string::npos; at = text.find("CRIT", at + 1)) ++crit;
  EXPECT_EQ(crit, 1u) << text;
  auto notices = recorder.events(AEV_NOTIFICATION);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].file.find("fs.inotify.max_user_watches"), std::string::npos);
  EXPECT_EQ(events.count([](const fevRecord& e) { return e.type == FEV_RESCAN; }), 1u);
}

TEST_F(Monitor, StopsAtOnceAndSaysWhenThePollFailed) {
  vt::LogCapture log;
  start();
  // A stop request wakes the reader: the bound only catches a reader that
  // never wakes.
  auto begin = std::chrono::steady_clock::now();
  (void)fam_killMonitor(std::move(monitor));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  EXPECT_NE(log.text().find("has been shut down"), std::string::npos);

  start();
  fam_failNextPoll();
  touch(root + "wake");
  std::weak_ptr<FolderMonitor> weak = monitor;
  // Killing the monitor before its reader has ended by itself would test the ordinary stop again.
  ASSERT_TRUE(vt::waitUntil([&] {
    std::lock_guard<std::mutex> lock(monitor->stateMutex);
    return monitor->ended;
  }));
  (void)fam_killMonitor(std::move(monitor));
  EXPECT_NE(log.text().find("is invalid"), std::string::npos);
  EXPECT_NE(log.text().find("Poll failed"), std::string::npos);
  // The weak pointer holds no reference, so this shows that nothing, the reader included, still
  // keeps the monitor alive.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
