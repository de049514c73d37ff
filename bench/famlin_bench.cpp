// The inotify monitor against plain inotify code in the same run, and the SQL that the file-alteration
// thread makes for a burst of changes.
//
//   build/release/bin/bench_famlin_bench [folders=10000] [files=100000]
//
// 1. Watch set-up of a tree of `folders` folders: fam_monitorFilePath against nftw + inotify_add_watch.
// 2. `files` file creations until the last one's event reaches onEvent, against a bare read loop on an
//    inotify instance with the same mask.
// 3. The burst's events through famProcessor: updates made, against the bound of one per folder row and
//    column per second.
// Ratios are plain time / monitor time (1.0: as fast as the plain code; the target is 0.8 or more).
// Everything lives on /dev/shm when it exists, so that the disk does not decide.
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "store/db.h"
#include "sync/local/famLin.h"
#include "sync/local/tFam.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void makeTree(const std::string& root, int folders) {
  int side = static_cast<int>(std::ceil(std::sqrt(folders)));
  int made = 0;
  for (int i = 0; i < side && made < folders; ++i) {
    fs::create_directories(root + "/d" + std::to_string(i));
    ++made;
    for (int j = 0; j < side - 1 && made < folders; ++j, ++made)
      fs::create_directories(root + "/d" + std::to_string(i) + "/e" + std::to_string(j));
  }
}

int g_fd = -1;
int addOne(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_D) inotify_add_watch(g_fd, path, FAM_WATCH_MASK | IN_ONLYDIR | IN_DONT_FOLLOW);
  return 0;
}

double plainSetup(const std::string& root) {
  auto t = Clock::now();
  g_fd = inotify_init1(IN_CLOEXEC);
  nftw(root.c_str(), addOne, 64, FTW_PHYS);
  double s = secondsSince(t);
  close(g_fd);
  return s;
}

double monitorSetup(const std::string& root) {
  auto t = Clock::now();
  auto m = fam_monitorFilePath(root, {}, [](const fevRecord&, void*) -> int64_t { return 0; }, {}, nullptr);
  double s = secondsSince(t);
  (void)fam_killMonitor(std::move(m));
  return s;
}

void createFiles(const std::string& dir, int files, int folders) {
  for (int i = 0; i < files; ++i) {
    std::string p = dir + "/f" + std::to_string(i % folders) + "/n" + std::to_string(i);
    int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) close(fd);
  }
  int fd = open((dir + "/last").c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd >= 0) close(fd);
}

// A bare reader: watches the folders and reads until it sees "last" created.
double plainBurst(const std::string& dir, int files, int folders, bool* overflow) {
  int fd = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(fd, dir.c_str(), FAM_WATCH_MASK);
  for (int f = 0; f < folders; ++f) inotify_add_watch(fd, (dir + "/f" + std::to_string(f)).c_str(), FAM_WATCH_MASK);
  std::atomic<bool> seen{false};
  std::thread reader([&] {
    std::vector<uint64_t> buf(FAM_READ_BUFFER / 8);
    char* bytes = reinterpret_cast<char*>(buf.data());
    while (!seen) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t got = read(fd, bytes, FAM_READ_BUFFER);
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
        auto* ev = reinterpret_cast<inotify_event*>(bytes + at);
        if (ev->mask & IN_Q_OVERFLOW) *overflow = true;
        if ((ev->mask & IN_CREATE) && ev->len && std::strcmp(ev->name, "last") == 0) seen = true;
        at += sizeof(inotify_event) + ev->len;
      }
    }
  });
  auto t = Clock::now();
  createFiles(dir, files, folders);
  reader.join();
  double s = secondsSince(t);
  close(fd);
  return seen ? s : -1;
}

struct Sink {
  std::mutex mutex;
  std::condition_variable cv;
  bool last = false;
  bool overflow = false;
  std::vector<fevRecord> events;
};

double monitorBurst(const std::string& dir, int files, int folders, Sink& sink) {
  auto m = fam_monitorFilePath(
      dir, {},
      [&sink](const fevRecord& e, void*) -> int64_t {
        std::lock_guard<std::mutex> lock(sink.mutex);
        if (e.type == FEV_RESCAN) sink.overflow = true;
        sink.events.push_back(e);
        if (e.type == FEV_CREATED && e.file.size() >= 5 && e.file.compare(e.file.size() - 5, 5, "/last") == 0) {
          sink.last = true;
          sink.cv.notify_all();
        }
        return 0;
      },
      {}, nullptr);
  auto t = Clock::now();
  createFiles(dir, files, folders);
  bool ok;
  {
    std::unique_lock<std::mutex> lock(sink.mutex);
    ok = sink.cv.wait_for(lock, std::chrono::seconds(60), [&] { return sink.last; });
  }
  double s = secondsSince(t);
  (void)fam_killMonitor(std::move(m));
  return ok ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int folders = argc > 1 ? std::atoi(argv[1]) : 10000;
  int files = argc > 2 ? std::atoi(argv[2]) : 100000;
  std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string work = base + "/famlin-bench-" + std::to_string(getpid());
  fs::create_directories(work);

  // 1. Watch set-up, best of five each, alternating.
  std::string tree = work + "/tree";
  makeTree(tree, folders);
  double plain = 1e9, mine = 1e9;
  for (int i = 0; i < 5; ++i) {
    plain = std::min(plain, plainSetup(tree));
    mine = std::min(mine, monitorSetup(tree));
  }
  std::printf("watch set-up of %d folders: plain %.1f ms, monitor %.1f ms, ratio %.2f\n", folders, plain * 1000,
              mine * 1000, plain / mine);

  // 2. The burst: a box "B" with ten folders in a box root.
  std::string root = work + "/root/";
  std::string box = root + "B";
  const int burstFolders = 10;
  auto freshBox = [&] {
    fs::remove_all(box);
    for (int f = 0; f < burstFolders; ++f) fs::create_directories(box + "/f" + std::to_string(f));
  };
  freshBox();
  bool plainOverflow = false;
  double plainTime = plainBurst(box, files, burstFolders, &plainOverflow);
  freshBox();
  Sink sink;
  double monTime = monitorBurst(box, files, burstFolders, sink);
  std::printf("%d creations to the last event: plain %.1f ms%s, monitor %.1f ms%s, ratio %.2f\n", files,
              plainTime * 1000, plainOverflow ? " (overflowed)" : "", monTime * 1000,
              sink.overflow ? " (overflowed: rescan event)" : "", plainTime / monTime);

  // 3. The burst's events through the stamping, on a database of its own.
  setenv("HOME", work.c_str(), 1);
  fs::create_directories(work + "/.vantix/vantoro");
  (void)setDataPaths(work + "/.vantix/vantoro/");
  setDbPath("");
  setThreadName("tFam");
  ThreadBlock& tb = threadBlock();
  if (openDb(tb.db, "") != 0) {
    std::printf("no database\n");
    return 1;
  }
  setSetting("boxRoot", root);
  appState.ignorePattern = std::make_shared<RegexPattern>(compileRegex("^(~.*|.*~|\\..*|.*\\.)$", RX_CASELESS));
  appState.invalidNamePattern = std::make_shared<RegexPattern>(compileRegex("[:*?]", RX_CASELESS));
  (void)sqlExec("insert into boxes (providerUrl, serverId, uid, name, boxKey, email, accessCode, state) values "
                "('https://p/', 1, 'u', 'B', 'K', 'a@b.c', 'x', 0)");
  int64_t boxId = getLastInsertId();
  (void)sqlExec("insert into files (boxId, name, perms) values (?, '', 16384)", {boxId});
  for (int f = 0; f < burstFolders; ++f)
    (void)sqlExec("insert into files (boxId, name, perms) values (?, ?, 16384)", {boxId, "f" + std::to_string(f)});
  int before = sqlite3_total_changes(tb.db);
  auto t = Clock::now();
  for (const fevRecord& e : sink.events) (void)famProcessor(e);
  double s = secondsSince(t);
  int updates = sqlite3_total_changes(tb.db) - before;
  int64_t rows = burstFolders + 1;
  int64_t bound = rows * 2 * (static_cast<int64_t>(s) + 2);
  std::printf("%zu events stamped in %.2f s: %d updates, bound %lld (%lld folder rows, 2 columns, per second)\n",
              sink.events.size(), s, updates, static_cast<long long>(bound), static_cast<long long>(rows));
  (void)closeDb(tb.db);
  fs::remove_all(work);
  return 0;
}
