// How long an edit saved on one client takes to be in place on another that
// shares the box, through the provider stand-in on loopback, and where the
// time goes.
//
// Two whole clients (vantoro_e2e, started by the end-to-end harness of
// tests/support): A owns the box "Box", B was invited and accepted with local
// copies. A edits one file of at most 1 MiB, one edit at a time, each waiting
// until B has the new content: first with the notification websocket up, then
// with every websocket upgrade refused (B only learns of changes by polling).
//
// Per edit the latency save -> in place on B and its segments:
//   save -> updateFile         A's folder claim and posting (the request's
//                              arrival at the stand-in)
//   updateFile -> B pull       the first pull of B whose reply carries the
//                              new version (woken by the websocket, or polling)
//   B pull -> requestFile      B waits for the version to age and for its
//                              next pull pass, then queues the download
//   requestFile -> in place    download, decryption and placement on B
// While polling, each edit starts after a pause of 0 to 30 s so that the
// edits meet B's polling cycle at every point of it.
// Stand-in times come from its request log (time of arrival), the save and
// the in-place times from this process (inotify on B's box folder, with a
// 10 ms poll beside it); all are the same machine's wall clock.
//
// The last segment is set against the curl program fetching the same chunk
// with B's own request from the same stand-in, right after each edit:
// ratio = last segment / curl.
//
// Usage: bench_e2e_latency_bench [--edits N] [--modes ws,poll]
//   N also from VANTORO_LATENCY_EDITS (default 50). A full run takes about
//   20 s per edit with the websocket and about 45 s per edit polling.
// Needs /usr/bin/python3 with the stand-in's packages and the curl program;
// built with the tests (it uses their harness), run by hand.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "benchproc.h"
#include "support/e2eclient.h"
#include "support/standin.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;
using Json = vt::E2eClient::Json;

namespace {

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string loadAverage() {
  std::string text = vt::readFile("/proc/loadavg");
  std::string out;
  int fields = 0;
  for (char c : text) {
    if (c == ' ' && ++fields == 3) break;
    out += c;
  }
  return out;
}

// Saved as an editor that writes in place does; the time after the close.
double save(const std::string& path, const std::string& bytes) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return nowSeconds();
}

// Watches B's box folder: wakes on every inotify event there and at least
// every 10 ms, and looks at the file again only when its inode, size or
// modification time changed.
class Arrival {
 public:
  explicit Arrival(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0)
      (void)inotify_add_watch(fd_, folder.c_str(),
                              IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_ATTRIB);
  }
  ~Arrival() {
    if (fd_ >= 0) close(fd_);
  }
  Arrival(const Arrival&) = delete;
  Arrival& operator=(const Arrival&) = delete;

  // The time `path` first holds `bytes`; nullopt after `timeoutS`.
  std::optional<double> wait(const std::string& path, const std::string& bytes, double timeoutS) {
    const double end = nowSeconds() + timeoutS;
    struct Seen {
      ino_t ino = 0;
      off_t size = -1;
      int64_t mtimeNs = 0;
      bool operator==(const Seen&) const = default;
    } seen;
    for (;;) {
      struct stat st{};
      if (stat(path.c_str(), &st) == 0) {
        Seen now{st.st_ino, st.st_size, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
        if (!(now == seen)) {
          seen = now;
          if (static_cast<size_t>(st.st_size) == bytes.size() && vt::readFile(path) == bytes) return nowSeconds();
        }
      }
      if (nowSeconds() > end) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        char buf[4096];
        while (read(fd_, buf, sizeof buf) > 0) {
        }
      }
    }
  }

 private:
  int fd_;
};

struct Edit {
  size_t size = 0;
  double save = 0, update = 0, pull = 0, request = 0, inPlace = 0;
  double curl = -1;  // seconds, -1 when the tool failed
  bool complete = false;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  // Nearest rank: the smallest value with at least q of the values at or below it.
  size_t rank = static_cast<size_t>(std::max(1.0, std::ceil(q * static_cast<double>(v.size()))));
  return v[std::min(rank, v.size()) - 1];
}

class Run {
 public:
  bool setUp(std::string& error);
  void tearDown();
  std::vector<Edit> edits(const std::string& mode, int count);
  int violations() { return static_cast<int>(standin_->violations().size()); }

 private:
  int subscribed();
  bool refuseWebsockets();
  void analyse(Edit& e);
  std::vector<Json> newEntries();

  std::unique_ptr<vt::Standin> standin_;
  std::unique_ptr<vt::E2eClient> a_, b_;
  std::unique_ptr<Arrival> arrival_;
  std::string aFile_, bFile_;
  int64_t cursor_ = 0;         // the stand-in's log read up to here
  unsigned seed_ = 1;
  Json lastRequest_;           // B's requestFile of the last edit, for the tool
};

bool Run::setUp(std::string& error) {
  standin_ = std::make_unique<vt::Standin>(std::vector<std::string>{"--quiet"});
  if (!standin_->ok()) {
    error = "the stand-in did not start: " + standin_->output();
    return false;
  }
  const auto& accounts = standin_->info()["accounts"];
  a_ = std::make_unique<vt::E2eClient>("a", *standin_, accounts[0]);
  b_ = std::make_unique<vt::E2eClient>("b", *standin_, accounts[1]);
  if (!a_->writeSettings() || !b_->writeSettings() || !a_->start() || !b_->start()) {
    error = "the clients did not start:\n" + a_->output() + b_->output();
    return false;
  }
  // A makes the box and invites B; B gets the mailed invitation in its drops
  // folder and accepts it with local copies.
  Json made = a_->action({{"action", "newBox"}, {"name", "Box"}, {"description", "latency"}});
  Json invited = a_->action({{"action", "invite"}, {"box", "Box"}, {"email", b_->email()}, {"name", "Friend"},
                             {"role", 4}, {"subject", "Join"}, {"body", "<p>Hello [NAME]</p>"}});
  if (made.value("rc", -1) != 0 || invited.value("rc", -1) != 0) {
    error = "box or invitation failed: " + made.dump() + invited.dump();
    return false;
  }
  std::string container;
  if (!vt::waitFor([&] { return !(container = vt::invitationFromMails(*standin_, b_->email())).empty(); }, 0)) {
    error = "no invitation mail";
    return false;
  }
  vt::writeFile(b_->drops() + "vantoro_invitation.vnxo", container);
  if (!vt::waitFor([&] { return !b_->events(10).empty(); }, 0)) {
    error = "B did not announce the invitation";
    return false;
  }
  Json accepted = b_->action({{"action", "accept"}, {"name", "Box"}, {"localCopies", 1}});
  if (accepted.value("rc", -1) != 0 ||
      !vt::waitFor([&] { return fs::is_directory(b_->boxFile("Box", "")); }, 0)) {
    error = "B did not accept: " + accepted.dump();
    return false;
  }
  aFile_ = a_->boxFile("Box", "edited.bin");
  bFile_ = b_->boxFile("Box", "edited.bin");
  arrival_ = std::make_unique<Arrival>(b_->boxFile("Box", ""));
  // The file the edits change, there on both sides before the first edit.
  const std::string first = vt::patternBytes(4096, 0);
  (void)save(aFile_, first);
  if (!arrival_->wait(bFile_, first, 240)) {
    error = "the first version of the file did not reach B:\n" + b_->log().substr(0, 4000);
    return false;
  }
  return true;
}

void Run::tearDown() {
  arrival_.reset();
  // The clients' logs and the stand-in's request log outlive the run, for a
  // look at a slow or lost edit.
  const std::string kept = vt::tempRoot() + "/latency-logs-" + std::to_string(getpid());
  if (a_ && b_ && standin_) {
    vt::writeFile(kept + "/a.log", a_->log());
    vt::writeFile(kept + "/b.log", b_->log());
    if (standin_->ok()) vt::writeFile(kept + "/standin-log.json", standin_->control("GET", "log?since=0").dump(1));
    std::printf("# logs kept in %s\n", kept.c_str());
  }
  for (auto* c : {a_.get(), b_.get()})
    if (c && c->pid() > 0) (void)c->stop();
  a_.reset();
  b_.reset();
  standin_.reset();
}

int Run::subscribed() {
  int n = 0;
  Json ws = standin_->control("GET", "ws");
  if (ws.contains("connections"))
    for (const auto& c : ws["connections"])
      if (!c["subscriptions"].empty()) ++n;
  return n;
}

// From now on every websocket upgrade is answered 404 and the open
// connections are lost: both clients fall back to polling.
bool Run::refuseWebsockets() {
  standin_->fault(Json{{"kind", "ws404"}, {"count", 1000000}});
  (void)standin_->control("POST", "ws/drop");
  return vt::waitFor([&] { return subscribed() == 0; }, 0, 30000);
}

std::vector<Json> Run::newEntries() {
  Json reply = standin_->control("GET", "log?since=" + std::to_string(cursor_) + "&endpoint=box");
  std::vector<Json> out;
  if (!reply.contains("entries")) return out;
  for (const auto& e : reply["entries"]) out.push_back(e);
  cursor_ = reply.value("next", cursor_);
  return out;
}

void Run::analyse(Edit& e) {
  std::vector<Json> entries = newEntries();
  auto from = [](const Json& x, const std::string& email) {
    return x.contains("data") && x["data"].is_object() && x["data"].value("email", "") == email;
  };
  std::string object;
  for (const auto& x : entries)
    if (x.value("op", "") == "updateFile" && from(x, a_->email()) && x.value("time", 0.0) >= e.save &&
        x.contains("reply") && x["reply"].value("status", "") == "OK") {
      e.update = x["time"].get<double>();
      object = x["reply"].value("objectName", "");
      break;
    }
  if (object.empty()) return;
  for (const auto& x : entries) {
    if (x.value("op", "") != "pull" || !from(x, b_->email()) || !x.contains("reply")) continue;
    bool carries = false;
    for (const auto& r : x["reply"].value("records", Json::array()))
      if (r.value("table", "") == "versions" && r.value("objectName", "") == object) carries = true;
    if (carries) {
      e.pull = x["time"].get<double>();
      break;
    }
  }
  for (const auto& x : entries)
    if (x.value("op", "") == "requestFile" && from(x, b_->email()) && x["data"].value("objectName", "") == object) {
      e.request = x["time"].get<double>();
      lastRequest_ = x["data"];
      break;
    }
  e.complete = e.update > 0 && e.pull > 0 && e.request > 0;
}

std::vector<Edit> Run::edits(const std::string& mode, int count) {
  std::vector<Edit> out;
  if (mode == "poll") {
    if (!refuseWebsockets()) {
      std::printf("# the websockets stayed subscribed after the drop\n");
      return out;
    }
  } else if (!vt::waitFor([&] { return subscribed() >= 2; }, 0, 60000)) {
    std::printf("# the clients did not subscribe the box on the websocket\n");
    return out;
  }
  (void)newEntries();  // what came before the first edit
  const std::string caFile = standin_->caFile();
  const std::string url = standin_->providerUrl() + "box.php";
  const std::string fetched = b_->home() + "/../curl-chunk";
  std::printf("# %s: %d edits, load average before %s\n", mode.c_str(), count, loadAverage().c_str());
  std::printf("%4s %8s %8s %8s %8s %8s %8s %8s\n", "edit", "bytes", "total", "toUpd", "toPull", "toReq", "toPlace",
              "curl");
  for (int i = 0; i < count; ++i) {
    Edit e;
    // Sizes spread over 1 KiB .. 1 MiB, the same sequence in every run.
    e.size = 1024 + static_cast<size_t>((seed_ * 2654435761u) >> 8) % (1024 * 1024 - 1024);
    const std::string bytes = vt::patternBytes(e.size, ++seed_);
    if (mode == "poll") {
      // Edits one right after the other would all fall at the same point of
      // B's 30 s polling cycle (the previous edit arrived just after a
      // poll); a pause of 0 to 30 s, the same sequence in every run, spreads
      // them over the cycle.
      const int64_t pauseMs = static_cast<int64_t>((seed_ * 2246822519u) >> 7) % 30000;
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    e.save = save(aFile_, bytes);
    // Websocket up: about 20 s; polling: up to 30 s more. A lot of margin
    // for a loaded machine, then the edit counts as lost and the run stops.
    auto placed = arrival_->wait(bFile_, bytes, mode == "poll" ? 240 : 180);
    if (!placed) {
      std::printf("# edit %d did not reach B in time; stopping this mode\n", i + 1);
      analyse(e);
      std::printf("#   updateFile %s, B pull %s, requestFile %s\n", e.update > 0 ? "seen" : "missing",
                  e.pull > 0 ? "seen" : "missing", e.request > 0 ? "seen" : "missing");
      break;
    }
    e.inPlace = *placed;
    analyse(e);
    if (e.complete) {
      // The same chunk by the curl program, with B's own request.
      std::error_code ec;
      fs::remove(fetched, ec);
      auto t = std::chrono::steady_clock::now();
      bool ok = bench::runTool({"curl", "-s", "-f", "-o", fetched, "--cacert", caFile, "--form-string",
                                "data=" + lastRequest_.dump(), url});
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
      const auto got = fs::file_size(fetched, ec);
      if (ok && !ec && got > 0) e.curl = s;
    }
    std::printf("%4d %8zu %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f%s\n", i + 1, e.size, e.inPlace - e.save,
                e.update - e.save, e.pull - e.update, e.request - e.pull, e.inPlace - e.request, e.curl,
                e.complete ? "" : "  (segments not found in the stand-in log)");
    std::fflush(stdout);
    out.push_back(e);
  }
  std::printf("# %s: load average after %s\n", mode.c_str(), loadAverage().c_str());
  return out;
}

void summary(const std::string& mode, const std::vector<Edit>& edits, int asked) {
  std::vector<double> total, upd, pull, req, place, curl, ratio;
  for (const Edit& e : edits) {
    total.push_back(e.inPlace - e.save);
    if (!e.complete) continue;
    upd.push_back(e.update - e.save);
    pull.push_back(e.pull - e.update);
    req.push_back(e.request - e.pull);
    place.push_back(e.inPlace - e.request);
    if (e.curl > 0) {
      curl.push_back(e.curl);
      ratio.push_back((e.inPlace - e.request) / e.curl);
    }
  }
  const bool ws = mode == "ws";
  std::printf("\n== %s: %zu of %d edits in place (%zu with every segment)\n",
              ws ? "websocket up" : "websockets refused (polling)", total.size(), asked, place.size());
  std::printf("%-26s %10s %10s   %s\n", "seconds", "median", "p95", "target");
  auto row = [](const char* name, const std::vector<double>& v, const std::string& target) {
    std::printf("%-26s %10.3f %10.3f   %s\n", name, quantile(v, 0.5), quantile(v, 0.95), target.c_str());
  };
  row("save -> in place on B", total, ws ? "p95 <= 24 s" : "p95 <= 54 s");
  row("save -> updateFile", upd, "");
  row("updateFile -> B pull", pull, ws ? "<= 0.5 s" : "");
  row("B pull -> requestFile", req, "");
  row("requestFile -> in place", place, "");
  row("curl, the same chunk", curl, "");
  row("ratio in place / curl", ratio, "<= 5");
  if (!place.empty() && !curl.empty())
    std::printf("%-26s %10.2f %10s   %s\n", "ratio of the medians", quantile(place, 0.5) / quantile(curl, 0.5), "",
                "<= 5");
}

}  // namespace

int main(int argc, char** argv) {
  int count = 50;
  if (const char* env = std::getenv("VANTORO_LATENCY_EDITS"); env && *env) count = std::atoi(env);
  std::vector<std::string> modes = {"ws", "poll"};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--edits" && i + 1 < argc) {
      count = std::atoi(argv[++i]);
    } else if (arg == "--modes" && i + 1 < argc) {
      modes.clear();
      std::string list = argv[++i];
      for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string m = list.substr(start, comma - start);
        if (m == "ws" || m == "poll") modes.push_back(m);
        start = comma + 1;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--edits N] [--modes ws,poll]\n", argv[0]);
      return 2;
    }
  }
  if (count < 1) count = 1;
  std::printf("# e2e latency: %d edits per mode, modes", count);
  for (const auto& m : modes) std::printf(" %s", m.c_str());
  std::printf(", load average %s, %ld cores\n", loadAverage().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  std::fflush(stdout);

  Run run;
  std::string error;
  if (!run.setUp(error)) {
    std::printf("# set-up failed: %s\n", error.c_str());
    run.tearDown();
    return 1;
  }
  std::map<std::string, std::vector<Edit>> results;
  for (const auto& m : modes) results[m] = run.edits(m, count);
  for (const auto& m : modes) summary(m, results[m], count);
  std::printf("\nstand-in protocol violations: %d; load average at the end %s\n", run.violations(),
              loadAverage().c_str());
  run.tearDown();
  return 0;
}
