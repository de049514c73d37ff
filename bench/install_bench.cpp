// The installed program's start: from its start to its "Opened db" log line,
// the program of the Debian package (unpacked into a private root, its
// private library found through LD_LIBRARY_PATH as the installed run path
// finds it in /usr/lib/vantoro) against the build tree's program (library
// beside it). Both headless, in a HOME of their own with a set-up account's
// settings; runs alternate, the medians are compared.
//   build/release/bin/bench_install_bench [package.deb] [runs=15]
// (default package: build/release/package/vantoro_*.deb, from scripts/package.sh)
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "benchproc.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string ownFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? fs::path(std::string(buf, static_cast<size_t>(n))).parent_path().string() : ".";
}

std::string findPackage() {
  const fs::path folder = fs::path(ownFolder()).parent_path() / "package";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("vantoro_", 0) == 0 && e.path().extension() == ".deb") return e.path().string();
  }
  return "";
}

// A set-up account's settings, without secrets: enough for the start to go
// on to its database.
void writeSettings(const std::string& home) {
  const std::string data = home + "/.vantix/vantoro";
  fs::create_directories(data);
  chmod(data.c_str(), 0700);
  std::string text = "\xEF\xBB\xBF";
  for (const char* line : {"providerUrl = http://127.0.0.1:9/", "providerName = Bench", "providerData = x",
                           "email = bench@example.com", "vantixUser = bench", "chkAutoStart = 1"})
    text += std::string(line) + "\n";
  FILE* f = std::fopen((data + "/vantoro.ini").c_str(), "w");
  if (f) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// Seconds from the start of `program` to its "Opened db" line; -1 when it
// did not come within 60 s. The program is ended (SIGTERM, then SIGKILL after
// 60 s) before this returns.
double startToDatabase(const std::string& program, const std::string& libraryPath, const std::string& home) {
  fs::remove_all(home);
  writeSettings(home);
  const std::string log = home + "/log.txt";
  std::vector<std::string> args = {program, "-l", log, "-v"};
  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  if (!libraryPath.empty()) env.push_back("LD_LIBRARY_PATH=" + libraryPath);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const Clock::time_point start = Clock::now();
  const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return -1;
  double seconds = -1;
  const Clock::time_point deadline = start + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    if (bench::readAll(log).find("Opened db with handle") != std::string::npos) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  kill(pid, SIGTERM);
  const Clock::time_point end = Clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string deb = argc > 1 && *argv[1] ? argv[1] : findPackage();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  if (deb.empty() || !fs::exists(deb)) {
    std::fprintf(stderr, "install_bench: no package (run scripts/package.sh first, or name the .deb)\n");
    return 2;
  }
  char pattern[] = "/tmp/vantoro-install-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 2;
  const std::string scratch = pattern;
  const std::string root = scratch + "/root";
  if (!bench::runTool({"dpkg-deb", "-x", deb, root})) {
    std::fprintf(stderr, "install_bench: dpkg-deb -x %s failed\n", deb.c_str());
    fs::remove_all(scratch);
    return 2;
  }
  const std::string installed = root + "/usr/bin/vantoro";
  const std::string built = ownFolder() + "/vantoro";
  std::vector<double> installedTimes, builtTimes;
  // One start of each first, unmeasured: the page cache holds both afterwards.
  (void)startToDatabase(installed, root + "/usr/lib/vantoro", scratch + "/home");
  (void)startToDatabase(built, "", scratch + "/home");
  for (int i = 0; i < runs; ++i) {
    const double a = startToDatabase(installed, root + "/usr/lib/vantoro", scratch + "/home");
    const double b = startToDatabase(built, "", scratch + "/home");
    if (a > 0) installedTimes.push_back(a);
    if (b > 0) builtTimes.push_back(b);
  }
  fs::remove_all(scratch);
  if (installedTimes.empty() || builtTimes.empty()) {
    std::fprintf(stderr, "install_bench: a program did not reach its database (%zu installed, %zu built runs)\n",
                 installedTimes.size(), builtTimes.size());
    return 1;
  }
  const double mi = median(installedTimes), mb = median(builtTimes);
  std::printf("start to \"Opened db\", median of %d runs each: installed %.1f ms, build tree %.1f ms\n", runs,
              mi * 1000, mb * 1000);
  std::printf("installed_vs_build_tree %.3f (target <= 1.1)\n", mi / mb);
  return 0;
}
