// Test harness: a loopback SMTP server that records the exchange.
#include "support/smtpserver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace vt {

// Runs an SMTP server script in a child process and lets a test read back what it did. The
// constructor starts the child and takes the port from its first line of output; after that the
// two sides share only an event file in a temporary folder, parsed afresh on each query. A message
// is found through the path that its "data" event carries. The port lock and the fake nslookup
// stand apart from the server class.
SmtpServer::SmtpServer() : SmtpServer(Options{}) {}

SmtpServer::SmtpServer(const Options& o) {
  events_ = dir_ / "events";
  std::vector<std::string> argv = {"/usr/bin/python3", vt::sourceDir() + "/tests/net/smtp_server.py",
                                   "--port", std::to_string(o.port), "--events", events_};
  if (!o.cert.empty()) argv.insert(argv.end(), {"--cert", o.cert, "--key", o.key});
  if (o.anyPassword) argv.push_back("--any-password");
  if (!o.user.empty()) argv.insert(argv.end(), {"--user", o.user});
  // Read even when the options name a port, because ok() rests on it: atoi gives 0 for text that
  // is no number.
  if (child_.start(argv, true, "")) port_ = std::atoi(child_.readLine(15000).c_str());
}

std::vector<SmtpEvent> SmtpServer::events() const {
  std::vector<SmtpEvent> out;
  std::istringstream in(readFile(events_));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits at each tab and keeps empty parts: "data\t1\t0\t/x" gives four, and the last becomes
    // fields[0].
    while (true) {
      size_t tab = line.find('\t', start);
      parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (parts.size() < 3) continue;
    SmtpEvent e;
    e.ev = parts[0];
    e.conn = std::atoi(parts[1].c_str());
    e.tls = parts[2] == "1";
    e.fields.assign(parts.begin() + 3, parts.end());
    out.push_back(e);
  }
  return out;
}

std::vector<SmtpEvent> SmtpServer::eventsOf(const std::string& ev) const {
  std::vector<SmtpEvent> out;
  for (const SmtpEvent& e : events())
    if (e.ev == ev) out.push_back(e);
  return out;
}

bool SmtpServer::waitForEvents(const std::string& ev, size_t count) const {
  return waitUntil([&] { return eventsOf(ev).size() >= count; }, 10000);
}

std::string SmtpServer::message(size_t n) const {
  // n counts from zero, so message 0 needs one "data" event.
  if (!waitForEvents("data", n + 1)) return "";
  return readFile(eventsOf("data")[n].fields.at(0));
}

Port25Lock::Port25Lock() {
  // The file only carries the lock and stays in place. Closing the descriptor gives the lock up,
  // and O_CLOEXEC keeps started programs from holding it on.
  fd_ = open("/tmp/vantoro-test-port25.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  // Non-blocking tries every 50 ms bound the wait to five minutes, where a blocking flock could
  // hang.
  held_ = waitUntil([this] { return flock(fd_, LOCK_EX | LOCK_NB) == 0; }, 300000, 50);
}

Port25Lock::~Port25Lock() {
  if (fd_ >= 0) close(fd_);
}

void fakeMailExchangers(FakePrograms& fake) {
  // The second argument is matched with its final dot: "alpha.test." gives d=alpha and the
  // exchanger mx1.alpha.localhost.
  fake.addScript("nslookup",
                 "case \"$2\" in\n"
                 "  *.test.) d=${2%.test.}; printf 'Non-authoritative answer:\\n%s.test\\tmail exchanger = 10 "
                 "mx1.%s.localhost.\\n' \"$d\" \"$d\" ;;\n"
                 "  *) printf '** server can'\"'\"'t find %s: NXDOMAIN\\n' \"$1\" ;;\n"
                 "esac\n");
}

}  // namespace vt
