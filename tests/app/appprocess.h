// Runs private copies of the built program as child processes, each under the test's own HOME.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/testsupport.h"

extern char** environ;

namespace vt {

// A copy of the program under a unique short name (the process table keeps
// only 15 characters of a command name), with the crypto library beside it.
class AppProcessTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    binDir_ = std::make_unique<TempDir>("bin");
    static int counter = 0;
    exeName_ = "vt" + std::to_string(getpid() % 100000) + "n" + std::to_string(counter++);
    ASSERT_LE(exeName_.size(), 15u);
    namespace fs = std::filesystem;
    const std::string built = vt::binaryDir() + "/bin/";
    fs::copy_file(built + "vantoro", binDir_->path() + "/" + exeName_);
    fs::copy_file(built + "libkelvox.so", binDir_->path() + "/libkelvox.so");
  }

  void TearDown() override {
    for (auto& [pid, done] : children_) {
      if (!done) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
      }
      expectNoToolkitComplaints(outputOf(pid), exeName_ + " (" + std::to_string(pid) + ")");
    }
    TempHome::TearDown();
  }

  const std::string& exeName() const { return exeName_; }
  std::string exePath() const { return binDir_->path() + "/" + exeName_; }
  std::string dataFolder() const { return home() + "/.vantix/vantoro/"; }
  std::string outputOf(pid_t pid) const { return readFile(binDir_->path() + "/out-" + std::to_string(pid)); }

  // DISPLAY for the programs started from now on ("" none, the default).
  void useDisplay(const std::string& display) { display_ = display; }
  // Further environment entries for the programs started from now on.
  void addEnv(const std::string& key, const std::string& value) { extraEnv_[key] = value; }

  // Starts the copy with the arguments; standard output and error go to a file.
  pid_t start(const std::vector<std::string>& args) {
    std::string out = binDir_->path() + "/out-pending-" + std::to_string(children_.size());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string path = exePath();
    std::vector<char*> argv{path.data()};
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The program sees a display only when the test asks for one.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      std::string key = entry.substr(0, entry.find('='));
      if (key != "DISPLAY" && !extraEnv_.count(key)) env.push_back(entry);
    }
    if (!display_.empty()) env.push_back("DISPLAY=" + display_);
    for (const auto& [key, value] : extraEnv_) env.push_back(key + "=" + value);
    // An earlier test of this process that changed the environment and did
    // not put it back would otherwise show as this program failing far from
    // the cause (GTK aborts, for one, on a data folder without its MIME
    // database): it is named here.
    for (const std::string& left : envNamingRemovedTempPaths(env))
      ADD_FAILURE() << "the program would inherit " << left << ", a folder an earlier test removed";
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << "cannot start " << path;
    if (rc != 0) return -1;
    std::filesystem::rename(out, binDir_->path() + "/out-" + std::to_string(pid));
    children_[pid] = false;
    return pid;
  }

  // The exit code, or -1 when the process did not end in time (or ended by a signal).
  int waitExit(pid_t pid, int64_t timeoutMs = 30000) {
    int code = -1;
    bool ended = waitUntil(
        [&] {
          int status = 0;
          pid_t r = waitpid(pid, &status, WNOHANG);
          if (r != pid) return false;
          children_[pid] = true;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        },
        timeoutMs, 10);
    return ended ? code : -1;
  }

  // Whether the process still runs (without reaping it).
  bool running(pid_t pid) {
    if (children_[pid]) return false;
    siginfo_t info{};
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
  }

  // Waits until the log file holds the text.
  bool waitForLog(const std::string& logPath, const std::string& text, int64_t timeoutMs = 30000) {
    return waitUntil([&] { return readFile(logPath).find(text) != std::string::npos; }, timeoutMs, 20);
  }

 private:
  std::unique_ptr<TempDir> binDir_;
  std::string exeName_;
  std::map<pid_t, bool> children_;
  std::string display_;
  std::map<std::string, std::string> extraEnv_;
};

}  // namespace vt
