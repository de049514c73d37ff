// Transfer speed of the HTTP layer on loopback, as a ratio against the curl
// command-line tool doing the same transfer to the same local server in the same run.
//
//   upload:   a 100 MiB file as a streamed multipart part (POST /upload)
//   download: a 100 MiB body written into a file (GET /download)
//
// Counters: client_MBps and tool_MBps (averaged over the iterations) and
// ratio = client_MBps / tool_MBps (1.0 = as fast as the tool).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"

extern char** environ;

namespace {

constexpr int64_t kSize = 100LL * 1024 * 1024;

// A minimal keep-alive HTTP/1.1 server: GET /download sends kSize bytes,
// POST /upload reads and discards the body.
class LoopbackServer {
 public:
  LoopbackServer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_, 16) != 0) return;
    socklen_t len = sizeof(addr);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    shutdown(listen_, SHUT_RDWR);
    close(listen_);
    if (acceptor_.joinable()) acceptor_.join();
    // Pooled client connections stay open: wake their workers.
    for (int fd : clients_) shutdown(fd, SHUT_RDWR);
    for (auto& t : workers_) t.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  bool ok() const { return port_ > 0; }

 private:
  void acceptLoop() {
    while (!stop_) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      clients_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }
  static bool sendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void serve(int fd) {
    std::vector<char> buf(1 << 20);
    std::string pending;
    while (!stop_) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
          close(fd);
          return;
        }
        pending.append(buf.data(), static_cast<size_t>(n));
      }
      std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      std::string lower = head;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      int64_t length = 0;
      size_t cl = lower.find("content-length:");
      if (cl != std::string::npos) length = std::atoll(lower.c_str() + cl + 15);
      if (lower.find("expect: 100-continue") != std::string::npos) {
        const char* cont = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!sendAll(fd, cont, std::strlen(cont))) break;
      }
      int64_t got = std::min<int64_t>(length, static_cast<int64_t>(pending.size()));
      pending.erase(0, static_cast<size_t>(got));
      while (got < length) {
        ssize_t n = recv(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(buf.size(), length - got)), 0);
        if (n <= 0) {
          close(fd);
          return;
        }
        got += n;
      }
      if (head.rfind("GET /download", 0) == 0) {
        std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(kSize) + "\r\n\r\n";
        if (!sendAll(fd, h.data(), h.size())) break;
        std::fill(buf.begin(), buf.end(), 'd');
        for (int64_t sent = 0; sent < kSize;) {
          size_t n = static_cast<size_t>(std::min<int64_t>(buf.size(), kSize - sent));
          if (!sendAll(fd, buf.data(), n)) {
            close(fd);
            return;
          }
          sent += static_cast<int64_t>(n);
        }
      } else {
        std::string body = "received " + std::to_string(got);
        std::string h = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
        if (!sendAll(fd, h.data(), h.size())) break;
      }
    }
    close(fd);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> clients_;  // touched by the acceptor only until it has been joined
};

LoopbackServer& server() {
  static LoopbackServer s;
  return s;
}

std::string workDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/vantoro-http-bench-XXXXXX";
    const char* made = mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

std::string uploadFile() {
  static std::string path = [] {
    std::string p = workDir() + "/upload.bin";
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(1 << 20, 'u');
    for (int64_t i = 0; i < kSize; i += static_cast<int64_t>(block.size())) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return p;
  }();
  return path;
}

double seconds(const std::function<bool()>& run, bool* ok) {
  auto t = std::chrono::steady_clock::now();
  *ok = run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

bool runTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void report(benchmark::State& state, double clientSeconds, double toolSeconds, int64_t iterations) {
  double mb = static_cast<double>(kSize) / (1024.0 * 1024.0) * static_cast<double>(iterations);
  double client = mb / clientSeconds, tool = mb / toolSeconds;
  state.counters["client_MBps"] = client;
  state.counters["tool_MBps"] = tool;
  state.counters["ratio"] = client / tool;
}

void BM_Upload100MiB(benchmark::State& state) {
  if (!server().ok()) return state.SkipWithError("no loopback server");
  std::string file = uploadFile();
  double client = 0, tool = 0;
  int64_t n = 0;
  for (auto _ : state) {
    bool ok = false;
    client += seconds([&] {
      HttpRequest r;
      CURL_InitRequest(server().url("/upload"), &r, nullptr);
      r.fields["data"] = FormField{"{}", 0, {}};
      r.fields["file"] = FormField{file, 1, {}};
      return CURL_doRequest(&r) == 0 && r.httpCode == 200;
    }, &ok);
    if (!ok) return state.SkipWithError("client upload failed");
    tool += seconds([&] {
      return runTool({"curl", "-s", "-o", "/dev/null", "-F", "data={}", "-F", "file=@" + file, server().url("/upload")});
    }, &ok);
    if (!ok) return state.SkipWithError("curl tool upload failed");
    ++n;
  }
  report(state, client, tool, n);
}

void BM_Download100MiB(benchmark::State& state) {
  if (!server().ok()) return state.SkipWithError("no loopback server");
  std::string clientOut = workDir() + "/client.bin", toolOut = workDir() + "/tool.bin";
  double client = 0, tool = 0;
  int64_t n = 0;
  for (auto _ : state) {
    bool ok = false;
    client += seconds([&] {
      HttpRequest r;
      CURL_InitRequest(server().url("/download"), &r, nullptr);
      r.outFile = clientOut;
      return CURL_doRequest(&r) == 0 && r.bytesWritten == kSize;
    }, &ok);
    if (!ok) return state.SkipWithError("client download failed");
    tool += seconds([&] { return runTool({"curl", "-s", "-o", toolOut, server().url("/download")}); }, &ok);
    if (!ok) return state.SkipWithError("curl tool download failed");
    ++n;
  }
  report(state, client, tool, n);
}

BENCHMARK(BM_Upload100MiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download100MiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string dir = workDir();
  for (const char* f : {"/upload.bin", "/client.bin", "/tool.bin"}) std::remove((dir + f).c_str());
  rmdir(dir.c_str());
  return 0;
}
