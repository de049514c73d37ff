// A real local SMTP server for tests: tests/net/smtp_server.py (aiosmtpd) in a child process.
#pragma once
#include <string>
#include <vector>

#include "support/netservers.h"
#include "support/testsupport.h"

namespace vt {

// One line of the server's event file: what happened, on which connection,
// whether that connection was under TLS, and the event's own fields.
struct SmtpEvent {
  std::string ev;
  int conn = 0;
  bool tls = false;
  std::vector<std::string> fields;
};

class SmtpServer {
 public:
  struct Options {
    int port = 0;  // 0: an ephemeral port
    std::string cert;
    std::string key;
    bool anyPassword = false;
    std::string user;  // the login it accepts; "" keeps the server's "user"
  };
  SmtpServer();  // ephemeral port, no TLS, no login
  explicit SmtpServer(const Options& o);
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::vector<SmtpEvent> events() const;
  std::vector<SmtpEvent> eventsOf(const std::string& ev) const;
  // Waits (bounded) until `count` events of a kind were recorded.
  bool waitForEvents(const std::string& ev, size_t count) const;
  // The bytes of the n-th received message, waiting (bounded) for it; "" when none came.
  std::string message(size_t n) const;

 private:
  TempDir dir_{"smtpsrv"};
  std::string events_;
  ChildProcess child_;
  int port_ = 0;
};

// Port 25 is one for the whole machine: test runs of other build trees may
// want it at the same time. The holder of this lock owns it (the server
// search tries its candidates without a port, so its servers listen there).
class Port25Lock {
 public:
  Port25Lock();
  ~Port25Lock();
  Port25Lock(const Port25Lock&) = delete;
  Port25Lock& operator=(const Port25Lock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// A fake `nslookup` in `fake`: each domain "<d>.test" has the mail exchanger
// "mx1.<d>.localhost" (which resolves to the loopback address); every other
// name is unknown.
void fakeMailExchangers(FakePrograms& fake);

}  // namespace vt
