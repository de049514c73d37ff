// Test harness: loopback servers, child processes and the test CA for the network tests.
#include "support/netservers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace vt {

namespace {

// The pointers borrow the strings of argv, which must outlive the result. The closing null is how
// the spawn call finds the end of the list.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Polls every 5 ms, because waitpid itself has no timeout. True means the child has been reaped
// and status is filled; false means the time ran out or waitpid failed. The state is checked
// before the clock, so even a timeout of 0 looks once.
bool waitPid(pid_t pid, int* status, int64_t timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0) return false;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

}  // namespace

int makeSelfSignedCert(const std::string& cert, const std::string& key, const std::string& name,
                       const std::string& altNames) {
  const bool ip = name.find_first_not_of("0123456789.") == std::string::npos;
  const std::string alt = altNames.empty() ? (ip ? "IP:" : "DNS:") + name : altNames;
  return runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                     "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=" + alt});
}

int runProgram(const std::vector<std::string>& argv, std::string* output, int64_t timeoutMs) {
  ChildProcess child;
  if (!child.start(argv, output != nullptr)) return -1;
  if (output) {
    output->clear();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The pipe is emptied while the program runs, since a program that fills it would block on
    // writing and not exit. Each round waits up to 200 ms for a line and then checks for the exit.
    while (std::chrono::steady_clock::now() < end) {
      std::string line = child.readLine(200);
      if (!line.empty()) *output += line + "\n";
      int status = 0;
      if (waitpid(child.pid(), &status, WNOHANG) == child.pid()) {
        // Output written just before the exit can still be in the pipe or the line buffer, so it
        // is fetched before the exit code is returned.
        for (std::string rest; !(rest = child.readLine(50)).empty();) *output += rest + "\n";
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    // On a timeout the program is still running; the destructor of child stops it on the way out.
    return -1;
  }
  int status = 0;
  if (!waitPid(child.pid(), &status, timeoutMs)) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const std::vector<std::string>& argv, bool pipeStdout, const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (pipeStdout) {
    // Both ends close on exec, so the child keeps only the copy made as its descriptor 1, and
    // children started meanwhile do not hold the pipe open.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    std::string target = logPath.empty() ? "/dev/null" : logPath;
    // Appending keeps the earlier text when a process is started again with the same log, as
    // TinyProxy does between its attempts.
    posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in the order they were added, so descriptor 1 must already be the log when
    // it is copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto args = argvOf(argv);
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (pipeStdout) {
    // The parent has to give up its own write end, or readLine would not see the end of the output
    // when the child exits.
    close(fds[1]);
    out_ = fds[0];
  }
  // posix_spawnp returns the error number itself. Setting pid_ back to -1 keeps stop() from
  // waiting for or signalling a process that was not started.
  if (rc != 0) {
    pid_ = -1;
    if (out_ >= 0) close(out_);
    out_ = -1;
    return false;
  }
  return true;
}

std::string ChildProcess::readLine(int64_t timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // Buffered lines come first, before the pipe and the clock are looked at: if one read brings
    // "a\nb\n", this call returns "a" and the next one "b" without waiting, even when the pipe has
    // closed by then.
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return "";
    // The time left is worked out anew each round, so output arriving in pieces without a newline
    // can't stretch the wait beyond timeoutMs.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

// A child that has already exited is reaped here without a signal; otherwise it gets 3 seconds
// after SIGTERM and up to 3 more after SIGKILL. Resetting pid_ and out_ makes a second call, or
// one on an object that was not started, do nothing.
void ChildProcess::stop() {
  if (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) {
      kill(pid_, SIGTERM);
      if (!waitPid(pid_, &status, 3000)) {
        kill(pid_, SIGKILL);
        waitPid(pid_, &status, 3000);
      }
    }
    pid_ = -1;
  }
  if (out_ >= 0) close(out_);
  out_ = -1;
}

const TestCa& testCa() {
  static TestCa ca;
  static std::once_flag once;
  // call_once covers the threads of this process; the file lock below covers the other processes.
  std::call_once(once, [] {
    std::string build = vt::binaryDir();
    ca.dir = build + "/testca";
    ca.cert = ca.dir + "/ca.pem";
    ca.key = ca.dir + "/ca.key";
    mkdir(ca.dir.c_str(), 0700);
    // Test programs of one build tree run in parallel: one of them makes the CA.
    int lock = open((ca.dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) flock(lock, LOCK_EX);
    // The check comes after the lock is taken, so a program that had to wait finds the finished
    // pair and does not make a second CA.
    if (readFile(ca.cert).empty() || readFile(ca.key).empty()) {
      std::string tmpKey = ca.key + ".tmp", tmpCert = ca.cert + ".tmp";
      int rc = runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", tmpKey, "-out", tmpCert, "-days", "3650", "-subj",
                           "/CN=Vantoro Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"});
      if (rc == 0) {
        // The files get their final names only once openssl has succeeded, so an interrupted run
        // leaves no half-written file that the check above would accept.
        rename(tmpKey.c_str(), ca.key.c_str());
        rename(tmpCert.c_str(), ca.cert.c_str());
      }
    }
    std::string pem = readFile(ca.cert);
    std::string bundle = build + "/bin/cacert.pem";
    // The bundle is replaced only when it differs, and by a rename, so a program reading it at
    // that moment sees the old or the new text whole.
    if (!pem.empty() && readFile(bundle) != pem) {
      std::string tmp = bundle + ".tmp" + std::to_string(getpid());
      writeFile(tmp, pem);
      rename(tmp.c_str(), bundle.c_str());
    }
    if (lock >= 0) close(lock);
  });
  return ca;
}

std::pair<std::string, std::string> issueServerCert(const std::string& dir, const std::vector<std::string>& dnsNames,
                                                    const std::vector<std::string>& ipAddresses) {
  const TestCa& ca = testCa();
  static std::atomic<int> counter{0};
  // The counter gives each certificate of this process its own file names, so several can share
  // one dir.
  std::string stem = dir + "/server" + std::to_string(counter++);
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  writeFile(stem + ".ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" + san + "\n");
  std::string cn = dnsNames.empty() ? (ipAddresses.empty() ? "server" : ipAddresses[0]) : dnsNames[0];
  runProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              stem + ".key", "-out", stem + ".csr", "-subj", "/CN=" + cn});
  // Time, process id and counter keep serials of the one CA apart: at second 1700000000, process
  // 12345 and counter 1 give 1700000000345 followed by 1, so 17000000003451.
  std::string serial = std::to_string(static_cast<long long>(time(nullptr)) * 1000 + getpid() % 1000) +
                       std::to_string(counter.load());
  runProgram({"openssl", "x509", "-req", "-in", stem + ".csr", "-CA", ca.cert, "-CAkey", ca.key, "-set_serial",
              serial, "-days", "365", "-extfile", stem + ".ext", "-out", stem + ".pem"});
  return {stem + ".pem", stem + ".key"};
}

HttpTestServer::HttpTestServer(const std::string& certPath, const std::string& keyPath) {
  log_ = dir_ / "requests.log";
  tls_ = !certPath.empty();
  std::vector<std::string> argv = {"/usr/bin/python3", vt::sourceDir() + "/tests/support/http_test_server.py",
                                   "--log", log_};
  if (tls_) {
    argv.insert(argv.end(), {"--cert", certPath, "--key", keyPath});
  }
  if (!child_.start(argv, true)) return;
  // The server picks its port and reports it in its first line: "PORT 8443" sets port_ to 8443.
  // With no such line within 15 seconds port_ stays 0 and ok() is false.
  std::string line = child_.readLine(15000);
  if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
}

std::string HttpTestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

int freeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, which getsockname then reads back; the result is 0
  // if any step fails.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

TinyProxy::TinyProxy(const std::string& user, const std::string& password) {
  logPath_ = dir_ / "tinyproxy.log";
  // Another process can take the port between its release and the proxy's own bind, so each
  // attempt picks a new one and writes a new configuration.
  for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
    int port = freeLoopbackPort();
    std::string conf = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nTimeout 120\nLogLevel Connect\nMaxClients 64\nAllow 127.0.0.1\n";
    if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
    writeFile(dir_ / "tinyproxy.conf", conf);
    child_.stop();
    // If the program can't be started at all, another port would not help, so this gives up and
    // ok() stays false.
    if (!child_.start({"tinyproxy", "-d", "-c", dir_ / "tinyproxy.conf"}, false, logPath_)) return;
    bool up = waitUntil([&] { return canConnect(port); }, 5000, 10);
    // port_ is set only once the proxy accepts connections, which both ends the loop and makes
    // ok() true.
    if (up) port_ = port;
  }
}

}  // namespace vt
