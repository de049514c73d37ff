// Renaming a box folder onto another file system: the copy fallback against
// the copy tool of the system, on the same tree and the same file system.
//
//   build/release/bin/bench_boxrename_bench [files=10000] [MiB=1024] [base folder=/tmp]
//
// A tree of `files` files in 100 folders, `MiB` in all. The rename is forced
// to answer EXDEV (the move's own seam), so copyFolderAcross copies the tree
// (every file through copyFileToNew, one file-system sync before the new name
// appears) and deletes the source. Against: `cp -a` of the same tree, and
// `cp -a` followed by a sync of the file system (what our copy promises before
// it deletes the source), and that followed by `rm -rf` of a tree of the same
// size (the whole of a move across file systems). Everything is synced before each timed run, so no
// run pays for the last one's writes. Printed: throughput of each and the
// ratios yardstick time / our time (target: at least 0.7 against `cp -a`).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

}  // namespace

int main(int argc, char** argv) {
  const int64_t files = argc > 1 ? std::atoll(argv[1]) : 10000;
  const int64_t mib = argc > 2 ? std::atoll(argv[2]) : 1024;
  const std::string base = argc > 3 ? argv[3] : "/tmp";
  if (files < 100 || mib < 1) {
    std::fprintf(stderr, "files must be 100 or more, MiB 1 or more\n");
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
  std::printf("tree: %lld files, %lld MiB in %s\n", static_cast<long long>(files), static_cast<long long>(mib),
              dir.c_str());
  if (!makeTree(dir + "/src", files, bytes)) {
    std::fprintf(stderr, "cannot make the tree\n");
    fs::remove_all(dir);
    return 1;
  }

  // cp -a, then cp -a with a sync; the tree read once more in between, so
  // every run reads from the page cache alike.
  syncAll(dir);
  auto t0 = Clock::now();
  (void)RunProgramOutputArgv("cp", {"-a", dir + "/src", dir + "/cp"}, "", "");
  const double cp = seconds(t0);
  fs::remove_all(dir + "/cp");
  syncAll(dir);
  t0 = Clock::now();
  (void)RunProgramOutputArgv("cp", {"-a", dir + "/src", dir + "/cpsync"}, "", "");
  syncAll(dir + "/cpsync");
  const double cpSync = seconds(t0);
  // What a move across file systems does besides: delete a tree of that size
  // (`rm -rf`; on a file system mounted with discard this is not free).
  t0 = Clock::now();
  (void)RunProgramOutputArgv("rm", {"-rf", dir + "/cpsync"}, "", "");
  const double cpSyncRm = cpSync + seconds(t0);
  syncAll(dir);

  MoveFolderSeam seam;
  seam.crossDevice = true;
  setMoveFolderSeam(seam);
  t0 = Clock::now();
  int rc = renameFolderNoReplace(dir + "/src", dir + "/moved");
  if (rc == EXDEV) rc = copyFolderAcross(dir + "/src", dir + "/moved");
  const double ours = seconds(t0);
  const bool whole = rc == 0 && !fs::exists(dir + "/src");
  int64_t counted = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir + "/moved", fs::directory_options::none))
    if (e.is_regular_file()) ++counted;
  fs::remove_all(dir);
  if (!whole || counted != files) {
    std::fprintf(stderr, "the move failed: %d, %lld files\n", rc, static_cast<long long>(counted));
    return 1;
  }

  const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("cp -a:              %8.3f s  %8.1f MiB/s\n", cp, mb / cp);
  std::printf("cp -a + sync:       %8.3f s  %8.1f MiB/s\n", cpSync, mb / cpSync);
  std::printf("cp -a + sync + rm:  %8.3f s  %8.1f MiB/s\n", cpSyncRm, mb / cpSyncRm);
  std::printf("copyFolderAcross:   %8.3f s  %8.1f MiB/s (copy, sync, source deleted)\n", ours, mb / ours);
  std::printf("ratio vs cp -a:        %.2f (target >= 0.7)\n", cp / ours);
  std::printf("ratio vs cp -a + sync: %.2f\n", cpSync / ours);
  std::printf("ratio vs cp -a + sync + rm -rf: %.2f\n", cpSyncRm / ours);
  return 0;
}
