#include "core/programs.h"

#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/result.h"
#include "core/strings.h"

extern char** environ;

namespace {

// A started program and the read ends of its captured streams.
struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output, or -1 when not captured
  int err = -1;  // standard error, or -1 when not captured
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t fa;
  SpawnActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// A pipe whose ends close on exec; only the parent's read end is non-blocking,
// the program writes to a normal blocking pipe.
bool makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  int flags = fcntl(fds[0], F_GETFL);
  fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
  return true;
}

// Starts the program from an argument vector: no shell sees the arguments.
// The name is looked up in PATH when it holds no "/".
bool spawn(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
           bool captureOut, bool captureErr, Child& child) {
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]})
      if (fd >= 0) close(fd);
  };
  if ((captureOut && !makePipe(outPipe)) || (captureErr && !makePipe(errPipe))) {
    closeAll();
    return false;
  }
  SpawnActions actions;
  if (captureOut) posix_spawn_file_actions_adddup2(&actions.fa, outPipe[1], STDOUT_FILENO);
  if (captureErr) posix_spawn_file_actions_adddup2(&actions.fa, errPipe[1], STDERR_FILENO);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions.fa, folder.c_str());

  // The program starts with no blocked signals and default handlers, whatever
  // the calling thread had.
  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions.fa, &attr.attr, argv.data(), environ);
  if (outPipe[1] >= 0) close(outPipe[1]);
  if (errPipe[1] >= 0) close(errPipe[1]);
  outPipe[1] = errPipe[1] = -1;
  if (rc != 0) {
    closeAll();
    return false;
  }
  child.pid = pid;
  child.out = outPipe[0];
  child.err = errPipe[0];
  return true;
}

// Reads whatever is available now; false at the end of the stream.
bool drain(int& fd, std::string& into) {
  char buf[4096];
  while (fd >= 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    close(fd);  // end of stream or error
    fd = -1;
  }
  return false;
}

void reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Collects the captured streams until they end, or until the program has ended
// and what it left in the pipes is read (a program that leaves a child behind
// holding the pipe does not block us). The exit code is not looked at.
void collect(Child& child, std::string& out, std::string& err) {
  bool exited = false;
  while (child.out >= 0 || child.err >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (child.out >= 0) fds[n++] = {child.out, POLLIN, 0};
    if (child.err >= 0) fds[n++] = {child.err, POLLIN, 0};
    poll(fds, n, 5);
    drain(child.out, out);
    drain(child.err, err);
    if (exited) break;
    int status = 0;
    pid_t r = waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid || (r < 0 && errno == ECHILD)) exited = true;  // one more round reads the rest
  }
  if (!exited) reap(child.pid);
}

std::string joinArgs(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

// Starts a program without waiting. A thread of its own collects its exit, so
// it leaves no zombie behind.
bool startDetached(const std::string& program, const std::vector<std::string>& args, const std::string& folder) {
  Child child;
  if (!spawn(program, args, folder, false, false, child)) return false;
  try {
    std::thread([pid = child.pid] { reap(pid); }).detach();
  } catch (const std::system_error& e) {
    // The program runs; only its exit stays uncollected.
    VLOG(LL_WARN, std::string("Cannot start a thread to collect ") + program + ": " + e.what());
  }
  return true;
}

}  // namespace

std::vector<std::string> splitParameters(std::string_view p) {
  std::vector<std::string> args;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  size_t i = 0;
  while (i < p.size()) {
    if (blank(p[i])) {
      ++i;
      continue;
    }
    if (p[i] == '"') {
      // Runs to the next quote, or to the end of the line.
      size_t end = i + 1;
      while (end < p.size() && p[end] != '"' && p[end] != '\n') ++end;
      args.emplace_back(p.substr(i + 1, end - i - 1));
      i = (end < p.size() && p[end] == '"') ? end + 1 : end;
      continue;
    }
    size_t end = i;
    while (end < p.size() && !blank(p[end])) ++end;
    args.emplace_back(p.substr(i, end - i));
    i = end;
  }
  return args;
}

std::string runArgv(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
                    int64_t wait, const std::string& separator, bool* started) {
  if (started) *started = true;
  VLOG(LL_VERB, "running program:" + program + " params:" + joinArgs(args) + " wd:" + folder +
                    " waiting for result: " + (wait == 1 ? "yes" : "no"));
  if (wait != 1) {
    if (!startDetached(program, args, folder)) {
      VLOG(LL_CRIT, "execution of program failed!");
      if (started) *started = false;
    }
    return "";
  }
  std::string out, err;
  Child child;
  if (!spawn(program, args, folder, true, true, child)) {
    VLOG(LL_CRIT, "execution of program failed!");
    if (started) *started = false;
  } else {
    collect(child, out, err);
  }
  // Every line, the last one too when it has no line feed, ends with the separator.
  std::string result;
  size_t start = 0;
  while (start < out.size()) {
    size_t lf = out.find('\n', start);
    if (lf == std::string::npos) lf = out.size();
    result += out.substr(start, lf - start) + separator;
    start = lf + 1;
  }
  std::string errText;
  for (char c : err)
    if (c != '\n') errText += c;
  VLOG(LL_VERB, "result stdout: [" + result + "]");
  VLOG(LL_VERB, "result stderr: [" + errText + "]");
  return result;
}

std::string run(const std::string& program, const std::string& parameters, const std::string& folder, int64_t wait,
                const std::string& separator) {
  return runArgv(program, splitParameters(parameters), folder, wait, separator);
}

std::string RunProgramOutputArgv(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& folder, const std::string& separator) {
  Child child;
  if (!spawn(program, args, folder, true, false, child)) return "";
  std::string out, err;
  collect(child, out, err);
  return out.empty() ? "" : out + separator;
}

std::string RunProgramOutput(const std::string& program, const std::string& parameters, const std::string& folder,
                             const std::string& separator, bool /*hidden*/) {
  return RunProgramOutputArgv(program, splitParameters(parameters), folder, separator);
}

namespace {
std::mutex diskSpaceHookMutex;
DiskSpaceHook diskSpaceHook;
}  // namespace

void setDiskSpaceHook(DiskSpaceHook hook) {
  std::lock_guard<std::mutex> lock(diskSpaceHookMutex);
  diskSpaceHook = std::move(hook);
}

int64_t getDiskSpace(const std::string& givenPath, int64_t* freeBytes, int64_t* totalBytes) {
  {
    std::lock_guard<std::mutex> lock(diskSpaceHookMutex);
    if (diskSpaceHook) return diskSpaceHook(givenPath, freeBytes, totalBytes);
  }
  std::string path = givenPath.empty() ? "." : givenPath;
  struct statvfs vfs {};
  if (statvfs(path.c_str(), &vfs) != 0) {
    VLOG(LL_WARN, "Cannot read the free space of [" + path + "]: " + std::strerror(errno));
    return RC_INVALID;
  }
  // The same figures as df's "avail" and "size".
  int64_t avail = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  int64_t total = static_cast<int64_t>(vfs.f_blocks) * static_cast<int64_t>(vfs.f_frsize);
  VLOG(LL_VERB, "path:" + path + " free:" + std::to_string(avail) + " size:" + std::to_string(total));
  if (freeBytes) *freeBytes = avail;
  if (totalBytes) *totalBytes = total;
  return 0;
}

namespace {

std::string withoutLineEnds(std::string s) {
  std::string a;
  for (char c : s)
    if (c != '\n') a += c;
  a = Trim(a);
  std::string b;
  for (char c : a)
    if (c != '\r') b += c;
  return Trim(b);
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir) return found->pw_dir;
  return "";
}

std::string trimWhite(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Removes every occurrence of `what`, compared without regard to case.
std::string eraseCaseless(std::string s, const std::string& what) {
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  std::string lw = lower(what);
  size_t at;
  while ((at = lower(s).find(lw)) != std::string::npos) s.erase(at, what.size());
  return s;
}

}  // namespace

std::string FindDefaultBrowser() {
  std::string desktop = withoutLineEnds(RunProgramOutputArgv("xdg-settings", {"get", "default-web-browser"}, "", "\n"));
  if (desktop.empty())
    desktop = withoutLineEnds(RunProgramOutputArgv("xdg-mime", {"query", "default", "text/html"}, "", "\n"));
  if (desktop.empty()) {
    VLOG(LL_WARN, "xdg-settings and xdg-mime did not find some desktop file for web! Fallback");
    return "xdg-open";
  }
  VLOG(LL_VERB, "Desktop-file for opening webbrowser: " + desktop);

  std::string found =
      RunProgramOutputArgv("find", {homeFolder() + "/.local", "/usr/share/applications/", "-name", desktop}, "", "\n");
  std::string first = found.substr(0, found.find('\n'));
  std::string file;
  for (char c : first)
    if (c != '\r') file += c;
  file = Trim(file);
  if (file.empty()) {
    VLOG(LL_WARN, "Was not able to locate the desktop file. Fallback to xdg-open.");
    return "xdg-open";
  }
  std::string text = LoadTextFile(file);
  if (text.empty()) {
    VLOG(LL_WARN, "Was not able to load [" + file + "] to parse. Fallback to xdg-open.");
    return "xdg-open";
  }
  std::string result = "xdg-open";
  static const RegexPattern exec = compileRegex("Exec=(\\S*)[\\s\\n]", RX_CASELESS | RX_MULTILINE);
  std::vector<std::string> groups;
  if (regexSearch(exec, text, &groups)) {
    // The match ends with the white-space character after the command,
    // which may be a line end.
    std::string cmd = trimWhite(groups[0]);
    cmd = eraseCaseless(cmd, "Exec=");
    cmd = eraseCaseless(cmd, "Exec =");
    result = trimWhite(cmd);
  }
  VLOG(LL_VERB, "Used executable for opening websites: [" + result + "].");
  return result;
}

void openUrlOrFile(const std::string& target) {
  bool web = target.compare(0, 4, "http") == 0;
  std::string program = web ? FindDefaultBrowser() : "xdg-open";
  // The target is one argument as it stands: no quoting, no splitting.
  (void)runArgv(program, {target}, "", 0, "\n");
}

std::string GetUserName() {
  char buf[256] = {};
  if (getlogin_r(buf, sizeof buf) == 0 && buf[0]) return buf;
  VLOG(LL_INFO, "I got no result from getlogin_() posix function!");
  return "unknown";
}

std::string GetComputerName() {
  char buf[256] = {};
  if (gethostname(buf, 255) != 0) {
    VLOG(LL_WARN, "I got no result from gethostname_() posix function!");
    return "unknown";
  }
  buf[255] = '\0';
  return Trim(buf);
}
