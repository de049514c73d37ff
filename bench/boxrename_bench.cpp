// Renaming a box folder onto another file system: the copy fallback against
// the copy tool of the system, on the same tree and the same file system.
//
//   build/release/bin/bench_boxrename_bench [files=10000] [MiB=1024] [base folder=/tmp] [runs=3] [threads=0]
//
// A tree of `files` files in 100 folders, `MiB` in all. The rename is forced
// to answer EXDEV (the move's own seam), so copyFolderAcross copies the tree
// (the files on a few threads, one file-system sync before the new name
// appears) and takes the source away (moved into a hidden folder, deleted by
// a background thread). Against: `cp -a` of the same tree, `cp -a` followed
// by a sync of the file system (what our copy promises before the source
// goes), and that followed by `rm -rf` of a tree of the same size (the whole
// of a move across file systems done by hand). Everything is synced before
// each timed step, so no step pays for the last one's writes; the background
// deletion is waited for (and timed) before the next run. Each run prints
// its times and the load average (`threads`: how many threads copy files,
// 0 the move's usual number); the end prints min/median/max of the
// ratios yardstick time / our time (target: at least 0.7 against `cp -a`).
//
// Where the time goes: `cp -a` returns with its data still in the page
// cache, while our copy returns only once it is on disk, so against `cp -a`
// the figure is bounded by the disk's write speed; the disk starts on each
// file while the next is copied, so that the final sync has little left but
// the flush of the disk's cache (on a virtual disk: the host writing out
// everything the copy wrote).
// Each run also prints what the disk did during our copy, from the kernel's
// counters for the device holding the tree (the whole device: other
// programs' writes count too): how much was written, and how long its cache
// flushes took. On a virtual disk whose flush makes the host write out all it
// was handed, the final sync is mostly that flush, not data still waiting in
// our page cache, and while the flush runs the disk takes no other writes.
// Deleting a synced tree costs far more than copying it on a file system
// mounted with `discard` and without a journal: every unlink waits for the
// disk to discard the file's blocks (tens of seconds for this tree on a busy
// disk). Hence the deletion runs in the background.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/movefolder.h"
#include "core/programs.h"
#include "core/strings.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void syncAll(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)syncfs(fd);
    (void)close(fd);
  }
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

bool makeTree(const std::string& root, int64_t files, int64_t bytes) {
  const int64_t each = bytes / files;
  std::string block(static_cast<size_t>(each), '\0');
  uint32_t x = 12345;
  for (int64_t i = 0; i < files; ++i) {
    for (char& c : block) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    const std::string folder = root + "/d" + std::to_string(i % 100);
    if (i < 100 && !fs::create_directories(folder)) return false;
    if (SaveFile(folder + "/f" + std::to_string(i) + ".bin", block, true) != 1) return false;
  }
  return true;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string text;
  std::getline(in, text);
  const size_t third = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
  return third == std::string::npos ? text : text.substr(0, third);
}

// The kernel's counters for the block device holding `folder`
// (/sys/dev/block/<major>:<minor>/stat); empty when there are none (a file
// system without a device) or the kernel keeps no flush counters.
std::vector<long long> diskCounters(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return {};
  std::ifstream in("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                   "/stat");
  std::vector<long long> v;
  for (long long x; in >> x;) v.push_back(x);
  return v.size() >= 17 ? v : std::vector<long long>{};
}

// What the disk did between two readings of its counters.
struct DiskWork {
  bool known = false;
  long long writes = 0, writtenMiB = 0, flushes = 0;
  double flushSeconds = 0;
};

DiskWork diskWork(const std::vector<long long>& before, const std::vector<long long>& after) {
  DiskWork w;
  if (before.empty() || after.empty()) return w;
  w.known = true;
  w.writes = after[4] - before[4];
  w.writtenMiB = (after[6] - before[6]) / 2048;  // 512-byte sectors
  w.flushes = after[15] - before[15];
  w.flushSeconds = static_cast<double>(after[16] - before[16]) / 1000.0;
  return w;
}

struct RunTimes {
  double cp, cpSync, cpSyncRm, ours, oursCopy, removal;
  DiskWork oursDisk;
};

// min, median, max
std::string spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  char out[96];
  std::snprintf(out, sizeof out, "%.2f / %.2f / %.2f", v.front(), v[v.size() / 2], v.back());
  return out;
}

// One run on the tree at dir/src; the tree is back at dir/src afterwards.
bool oneRun(const std::string& dir, int64_t files, int64_t threads, RunTimes& t) {
  // cp -a, then cp -a with a sync; the tree read once more in between, so
  // every run reads from the page cache alike.
  syncAll(dir);
  auto t0 = Clock::now();
  (void)RunProgramOutputArgv("cp", {"-a", dir + "/src", dir + "/cp"}, "", "");
  t.cp = seconds(t0);
  fs::remove_all(dir + "/cp");
  syncAll(dir);
  t0 = Clock::now();
  (void)RunProgramOutputArgv("cp", {"-a", dir + "/src", dir + "/cpsync"}, "", "");
  syncAll(dir + "/cpsync");
  t.cpSync = seconds(t0);
  // What a move across file systems does besides: delete a tree of that size
  // (`rm -rf`; on a file system mounted with discard this is not free).
  t0 = Clock::now();
  (void)RunProgramOutputArgv("rm", {"-rf", dir + "/cpsync"}, "", "");
  t.cpSyncRm = t.cpSync + seconds(t0);
  syncAll(dir);

  MoveFolderSeam seam;
  seam.crossDevice = true;
  seam.copyThreads = threads;
  // When the last file was copied: the rest is the sync, the new name and
  // moving the source aside.
  Clock::time_point lastFile{};
  seam.afterFile = [&lastFile](int64_t) { lastFile = Clock::now(); };
  setMoveFolderSeam(seam);
  const std::vector<long long> diskBefore = diskCounters(dir);
  t0 = Clock::now();
  int rc = renameFolderNoReplace(dir + "/src", dir + "/moved");
  if (rc == EXDEV) rc = copyFolderAcross(dir + "/src", dir + "/moved");
  t.ours = seconds(t0);
  t.oursDisk = diskWork(diskBefore, diskCounters(dir));
  t.oursCopy = std::chrono::duration<double>(lastFile - t0).count();
  setMoveFolderSeam({});
  t0 = Clock::now();
  const bool removed = waitForSetAsideFolders(600000);
  t.removal = seconds(t0);
  const bool whole = rc == 0 && removed && !fs::exists(dir + "/src");
  int64_t counted = 0;
  if (rc == 0)
    for (const auto& e : fs::recursive_directory_iterator(dir + "/moved", fs::directory_options::none))
      if (e.is_regular_file()) ++counted;
  if (!whole || counted != files) {
    std::fprintf(stderr, "the move failed: %d, %lld files\n", rc, static_cast<long long>(counted));
    return false;
  }
  // The next run copies the same tree.
  if (renameFolderNoReplace(dir + "/moved", dir + "/src") != 0) return false;
  // Nothing else of ours is left beside it.
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "src") {
      std::fprintf(stderr, "left behind: %s\n", e.path().c_str());
      return false;
    }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t files = argc > 1 ? std::atoll(argv[1]) : 10000;
  const int64_t mib = argc > 2 ? std::atoll(argv[2]) : 1024;
  const std::string base = argc > 3 ? argv[3] : "/tmp";
  const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
  const int64_t threads = argc > 5 ? std::atoll(argv[5]) : 0;
  if (files < 100 || mib < 1 || runs < 1 || threads < 0) {
    std::fprintf(stderr, "files must be 100 or more, MiB and runs 1 or more, threads 0 or more\n");
    return 2;
  }
  std::string templ = base + "/boxrename-XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = name.data();
  const int64_t bytes = mib * 1024 * 1024;
  std::printf("tree: %lld files, %lld MiB in %s; copying threads: %lld\n", static_cast<long long>(files),
              static_cast<long long>(mib), dir.c_str(), static_cast<long long>(threads));
  if (!makeTree(dir + "/src", files, bytes)) {
    std::fprintf(stderr, "cannot make the tree\n");
    fs::remove_all(dir);
    return 1;
  }

  const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::vector<double> vsCp, vsCpSync, vsCpSyncRm;
  for (int i = 0; i < runs; ++i) {
    const std::string load = loadAverage();
    RunTimes t{};
    if (!oneRun(dir, files, threads, t)) {
      fs::remove_all(dir);
      return 1;
    }
    std::printf("run %d (load %s)\n", i + 1, load.c_str());
    std::printf("  cp -a:              %8.3f s  %8.1f MiB/s\n", t.cp, mb / t.cp);
    std::printf("  cp -a + sync:       %8.3f s  %8.1f MiB/s\n", t.cpSync, mb / t.cpSync);
    std::printf("  cp -a + sync + rm:  %8.3f s  %8.1f MiB/s\n", t.cpSyncRm, mb / t.cpSyncRm);
    std::printf("  copyFolderAcross:   %8.3f s  %8.1f MiB/s (copy, sync, source moved away)\n", t.ours, mb / t.ours);
    std::printf("    of which copying:  %.3f s; the sync, the new name and the move aside: %.3f s\n", t.oursCopy,
                t.ours - t.oursCopy);
    if (t.oursDisk.known)
      std::printf("    the disk meanwhile: %lld MiB in %lld writes; %lld cache flushes, waited on for %.3f s\n",
                  t.oursDisk.writtenMiB, t.oursDisk.writes, t.oursDisk.flushes, t.oursDisk.flushSeconds);
    std::printf("  then, in the background: source deleted in %.3f s\n", t.removal);
    vsCp.push_back(t.cp / t.ours);
    vsCpSync.push_back(t.cpSync / t.ours);
    vsCpSyncRm.push_back(t.cpSyncRm / t.ours);
  }
  fs::remove_all(dir);
  std::printf("ratios over %d runs, min / median / max:\n", runs);
  std::printf("  vs cp -a:                 %s (target >= 0.7)\n", spread(vsCp).c_str());
  std::printf("  vs cp -a + sync:          %s\n", spread(vsCpSync).c_str());
  std::printf("  vs cp -a + sync + rm -rf: %s\n", spread(vsCpSyncRm).c_str());
  return 0;
}
