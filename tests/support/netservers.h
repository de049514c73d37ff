// Test harness for the transport: a test CA, a local HTTP(S) server, a forwarding proxy and child processes.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/testsupport.h"

namespace vt {

// Runs a program from an argument vector (no shell) and waits for it at most
// timeoutMs; returns its exit code (-1 when it could not run or was killed).
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr, int64_t timeoutMs = 30000);

// A self-signed RSA certificate for `name` (also its only DNS or IP alternative
// name unless `altNames` gives them, as "DNS:a,IP:b"), valid two days, written
// with its key by the openssl tool; its exit code.
int makeSelfSignedCert(const std::string& cert, const std::string& key, const std::string& name,
                       const std::string& altNames = "");

// A child process that is stopped (SIGTERM, then SIGKILL) and reaped by the destructor.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Starts argv; its standard output goes to a pipe (readLine) when pipeStdout,
  // else with standard error to `logPath` ("" = /dev/null).
  bool start(const std::vector<std::string>& argv, bool pipeStdout, const std::string& logPath = "");
  // One line of the piped output, waiting at most timeoutMs; "" on timeout or end.
  std::string readLine(int64_t timeoutMs);
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// The test CA of the build tree, made once with the openssl tool. Its certificate
// is placed beside the test programs as cacert.pem, the first place where the
// program looks for its CA bundle, so the client trusts the local servers with
// its certificate checks on.
struct TestCa {
  std::string dir;
  std::string cert;
  std::string key;
};
const TestCa& testCa();

// A server certificate signed by the test CA for the given DNS names and IP
// addresses, written into `dir`; returns {certificate path, key path}.
std::pair<std::string, std::string> issueServerCert(const std::string& dir, const std::vector<std::string>& dnsNames,
                                                    const std::vector<std::string>& ipAddresses);

// The local HTTP(S) server of tests/support/http_test_server.py (routes listed there).
class HttpTestServer {
 public:
  // Plain HTTP when certPath is empty.
  explicit HttpTestServer(const std::string& certPath = "", const std::string& keyPath = "");
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" + path
  std::string url(const std::string& path) const;
  // The request lines seen so far ("METHOD path" per line).
  std::string requestLog() const { return readFile(log_); }

 private:
  TempDir dir_{"httpsrv"};
  std::string log_;
  ChildProcess child_;
  int port_ = 0;
  bool tls_ = false;
};

// tinyproxy in the foreground on an ephemeral port; its log shows every request.
class TinyProxy {
 public:
  // With a user, the proxy asks for Basic authentication.
  explicit TinyProxy(const std::string& user = "", const std::string& password = "");
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return readFile(logPath_); }

 private:
  TempDir dir_{"tinyproxy"};
  std::string logPath_;
  ChildProcess child_;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int freeLoopbackPort();

}  // namespace vt
