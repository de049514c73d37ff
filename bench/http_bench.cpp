// Transfer speed and CPU cost of the HTTP layer over TLS on loopback.
//
//   upload:   a 100 MiB file as a streamed multipart part (POST /upload)
//   download: a 100 MiB body written into a file (GET /download)
//
// Yardsticks, each doing the same transfer to the same server in the same run:
//   lib   the transfer library driven directly in this process with one
//         reused handle (so, like the client, it keeps its connection)
//   tool  the curl program, which also pays its start and a new handshake
//
// The server runs in a child process, so the CPU time of this process is the
// client's (helper threads included) and the tool's comes from its rusage.
//
// Counters: client_MBps, lib_MBps, tool_MBps; ratio = client / lib and
// ratio_tool = client / tool (1.0 = as fast); client_cpu_s, lib_cpu_s and
// tool_cpu_s = CPU seconds per transfer (user + system).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/curl_include.h"
#include "net/http.h"

// Times one 100 MiB transfer three ways per iteration and keeps a separate Spent for each way,
// which report() turns into rates and ratios. The first call of server() makes a self-signed
// certificate with the openssl program, binds a loopback port and forks the child that answers
// there. The benchmarks then take the address from url() and give cert() to each client as its CA
// file. Files pass through the one directory of workDir(), which main empties at the end. A failed
// transfer ends its benchmark with an error before report(), so no rate comes from a partial run.
extern char** environ;

namespace {

// Shared by the server's reply, the upload file and the rate in report(). Keep it a multiple of 1
// MiB, because uploadFile() writes whole blocks of that size.
constexpr int64_t kSize = 100LL * 1024 * 1024;

// The directory is made on the first call and remembered. The server asks for it before forking,
// so parent and child use the same paths.
std::string workDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/vantoro-http-bench-XXXXXX";
    const char* made = mkdtemp(tmpl);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

// Running totals in seconds over the iterations of one benchmark; report() divides them by the
// number of transfers.
struct Spent {
  double wall = 0, cpu = 0;
};

// Covers the threads of this process but not its children, so neither the server nor the curl
// program is counted here.
double processCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A steady clock, so a change of the system time during a transfer cannot distort a difference of
// two readings.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Runs a program (no shell) and adds its wall and CPU time; false unless it exits 0.
bool runProgram(const std::vector<std::string>& args, Spent* spent) {
  // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // closing null ends the list for posix_spawnp.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const double t = now();
  pid_t pid;
  posix_spawn_file_actions_t quiet;  // the programs' chatter stays off the figures
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  // Must follow the opening of /dev/null as descriptor 1, since the actions run in order and this
  // one copies 1 onto 2.
  posix_spawn_file_actions_adddup2(&quiet, 1, 2);
  const int spawned = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  // posix_spawnp returns an error number rather than -1, so anything but 0 means that no child was
  // started and there is none to wait for.
  if (spawned != 0) return false;
  int status = 0;
  rusage ru{};
  // wait4 gives the resource usage of this one child, where getrusage would give the sum over the
  // children waited for so far.
  if (wait4(pid, &status, 0, &ru) != pid) return false;
  if (spent) {
    // The wall time began before the spawn, so it includes the start of the program. Time is added
    // even when the program then reports failure.
    spent->wall += now() - t;
    spent->cpu += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Times one in-process run: wall and this process's CPU.
bool measure(const std::function<bool()>& run, Spent* spent) {
  // Both clocks are read right around run(), so work the caller does outside the callback is not
  // counted.
  const double t = now(), c = processCpu();
  const bool ok = run();
  spent->wall += now() - t;
  spent->cpu += processCpu() - c;
  return ok;
}

// A minimal keep-alive HTTPS/1.1 server in a child process: GET /download
// sends kSize bytes, POST /upload reads and discards the body.
class TlsServer {
 public:
  // Each early return leaves port_ at 0, which is how ok() tells that the server did not come up.
  TlsServer() {
    cert_ = workDir() + "/cert.pem";
    const std::string key = workDir() + "/key.pem";
    // The address is named as a subjectAltName because clients connect to the bare IP and check it
    // against the certificate. Being self-signed, the certificate also serves as the CA file that
    // verifies it.
    if (!runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", key, "-out", cert_, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1"},
                    nullptr))
      return;
    int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0 here, so the kernel picks a free one. Listening before the fork
    // lets early connections wait in the backlog, and the parent needs no signal that the child is
    // ready.
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listenFd, 16) != 0) return;
    socklen_t len = sizeof(addr);
    // Reads back the port that the kernel chose; it is still in network byte order until ntohs
    // below.
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Forked before this process starts any thread of its own.
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a benchmark that crashed
      serveForever(listenFd, cert_, key);
      _exit(0);
    }
    // The child keeps its own copy. With this one closed, connections are refused if the child
    // dies instead of waiting in a queue that nobody accepts from.
    close(listenFd);
    if (pid_ > 0) port_ = ntohs(addr.sin_port);
  }
  ~TlsServer() {
    // The check matters because pid_ starts at -1, and kill(-1) would signal every process this
    // user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& cert() const { return cert_; }
  bool ok() const { return port_ > 0; }

 private:
  // Runs in the child and does not return: each way out is _exit, which skips the static
  // destructors and exit handlers copied from the parent.
  static void serveForever(int listenFd, const std::string& cert, const std::string& key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
      _exit(1);
    for (;;) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) _exit(0);
      // One thread per connection, because the client and the library handle may both keep theirs
      // open between transfers, and a single loop would be stuck on the first.
      std::thread([ctx, fd] { serve(ctx, fd); }).detach();
    }
  }
  static bool writeAll(SSL* ssl, const char* p, size_t n) {
    while (n > 0) {
      // SSL_write takes an int length, so a call is capped at 1 MiB; the loop moves on by what was
      // really written.
      int w = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // Owns the socket and the SSL object of one connection, and frees both once session() returns,
  // whatever the reason.
  static void serve(SSL_CTX* ctx, int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) session(ssl);
    SSL_free(ssl);
    close(fd);
  }
  // Handles requests one after another until the peer closes or a read or write fails. pending
  // holds bytes received but not yet used, which may be the start of a body or of the next
  // request.
  static void session(SSL* ssl) {
    std::vector<char> buf(1 << 20);
    std::string pending;
    for (;;) {
      size_t end;
      // A read may end anywhere, so the whole of pending is searched again after each one until
      // the blank line that ends the headers is there.
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) return;
        pending.append(buf.data(), static_cast<size_t>(n));
      }
      std::string head = pending.substr(0, end + 4);
      pending.erase(0, end + 4);
      // Header names are case-insensitive, so they are looked up in a lower-case copy; the request
      // line is matched in the original head.
      std::string lower = head;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      int64_t length = 0;
      size_t cl = lower.find("content-length:");
      // 15 is the length of "content-length:", and atoll skips the space after it. Without the
      // header the length stays 0 and no body is read, as for a GET.
      if (cl != std::string::npos) length = std::atoll(lower.c_str() + cl + 15);
      // curl holds back a large body for a while when it has sent this header; answering at once
      // keeps that wait out of the upload times.
      if (lower.find("expect: 100-continue") != std::string::npos) {
        const char* cont = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!writeAll(ssl, cont, std::strlen(cont))) return;
      }
      // Part of the body may have arrived with the headers. With a length of 1000 and 300 bytes
      // pending, got starts at 300 and the loop below reads the other 700.
      int64_t got = std::min<int64_t>(length, static_cast<int64_t>(pending.size()));
      pending.erase(0, static_cast<size_t>(got));
      while (got < length) {
        // Never asks for more than the rest of this body, so the next request on the connection is
        // not swallowed.
        int n = SSL_read(ssl, buf.data(), static_cast<int>(std::min<int64_t>(static_cast<int64_t>(buf.size()), length - got)));
        if (n <= 0) return;
        got += n;
      }
      if (head.rfind("GET /download", 0) == 0) {
        std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                        std::to_string(kSize) + "\r\n\r\n";
        if (!writeAll(ssl, h.data(), h.size())) return;
        // Filled for each download, since the reads above use the same buffer.
        std::fill(buf.begin(), buf.end(), 'd');
        for (int64_t sent = 0; sent < kSize;) {
          size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), kSize - sent));
          if (!writeAll(ssl, buf.data(), n)) return;
          sent += static_cast<int64_t>(n);
        }
      } else {
        // Any other request ends here, uploads included. The exact Content-Length lets the client
        // see the end of the reply and keep the connection.
        std::string body = "received " + std::to_string(got);
        std::string h = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
        if (!writeAll(ssl, h.data(), h.size())) return;
      }
    }
  }

  std::string cert_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Built on the first call, which is when the child is forked, and destroyed at normal exit, which
// stops it.
TlsServer& server() {
  static TlsServer s;
  return s;
}

std::string uploadFile() {
  static std::string path = [] {
    std::string p = workDir() + "/upload.bin";
    std::ofstream out(p, std::ios::binary);
    std::vector<char> block(1 << 20, 'u');
    // Writes 100 blocks of 1 MiB. The file is made once, before the timed loop, and sent by all
    // three ways.
    for (int64_t i = 0; i < kSize; i += static_cast<int64_t>(block.size())) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return p;
  }();
  return path;
}

// The transfer library with one handle kept for every transfer of a benchmark.
class LibHandle {
 public:
  LibHandle() : h_(curl_easy_init()) {}
  ~LibHandle() { curl_easy_cleanup(h_); }
  // Posts the same two parts, data and file, as the client and the curl program do. The file part
  // is read from disk during the transfer.
  bool upload(const std::string& url, const std::string& file) {
    // Clears the options of the last transfer, among them pointers to its finished locals, but
    // keeps live connections, so later transfers need no new handshake.
    curl_easy_reset(h_);
    common(url);
    curl_mime* mime = curl_mime_init(h_);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "data");
    curl_mime_data(part, "{}", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    curl_mime_filedata(part, file.c_str());
    curl_easy_setopt(h_, CURLOPT_MIMEPOST, mime);
    std::string reply;
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, toString);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &reply);
    const bool ok = perform();
    // The handle refers to the form during the transfer, so it is freed only after perform().
    curl_mime_free(mime);
    return ok;
  }
  // Sets *written to the bytes that reached the file, even when the transfer fails; if the file
  // cannot be opened it is left alone, so the caller starts it at 0.
  bool download(const std::string& url, const std::string& outPath, int64_t* written) {
    curl_easy_reset(h_);
    common(url);
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    Sink sink{fd, 0};
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, toFile);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &sink);
    const bool ok = perform();
    close(fd);
    *written = sink.written;
    return ok;
  }

 private:
  struct Sink {
    int fd;
    int64_t written;
  };
  // Must come after curl_easy_reset, which would wipe these options. libcurl copies the strings,
  // so a temporary URL is fine.
  void common(const std::string& url) {
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_CAINFO, server().cert().c_str());
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
  }
  // curl_easy_perform succeeds for an HTTP error reply too, so the status is checked separately.
  bool perform() {
    long code = 0;
    if (curl_easy_perform(h_) != CURLE_OK) return false;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &code);
    return code == 200;
  }
  static size_t toString(char* p, size_t size, size_t n, void* data) {
    static_cast<std::string*>(data)->append(p, size * n);
    return size * n;
  }
  // write() may take less than it is given, hence the loop. Returning 0 for a non-empty block
  // makes libcurl abort the transfer with a write error.
  static size_t toFile(char* p, size_t size, size_t n, void* data) {
    auto* sink = static_cast<Sink*>(data);
    size_t left = size * n;
    while (left > 0) {
      ssize_t w = write(sink->fd, p, left);
      if (w <= 0) return 0;
      p += w;
      left -= static_cast<size_t>(w);
      sink->written += w;
    }
    return size * n;
  }
  CURL* h_;
};

// For example, 5 transfers make 500 MiB; 2 s for the client is 250 per second and 2.5 s for the
// library is 200, so ratio is 1.25 and the client was faster.
void report(benchmark::State& state, const Spent& client, const Spent& lib, const Spent& tool, int64_t n) {
  if (n == 0) return;
  const double mb = static_cast<double>(kSize) / (1024.0 * 1024.0) * static_cast<double>(n);
  const double c = mb / client.wall, l = mb / lib.wall, t = mb / tool.wall;
  state.counters["client_MBps"] = c;
  state.counters["lib_MBps"] = l;
  state.counters["tool_MBps"] = t;
  state.counters["ratio"] = c / l;
  state.counters["ratio_tool"] = c / t;
  state.counters["client_cpu_s"] = client.cpu / static_cast<double>(n);
  state.counters["lib_cpu_s"] = lib.cpu / static_cast<double>(n);
  state.counters["tool_cpu_s"] = tool.cpu / static_cast<double>(n);
}

void BM_Upload100MiB(benchmark::State& state) {
  if (!server().ok()) return state.SkipWithError("no loopback server");
  setCurlCaCertsFile(server().cert());
  const std::string file = uploadFile();
  LibHandle lib;
  Spent client, direct, tool;
  int64_t n = 0;
  // The three ways take turns within an iteration, so a change in machine load tends to touch them
  // all. The library's own time per iteration covers the sum of the three; the counters come from
  // the separate totals.
  for (auto _ : state) {
    if (!measure([&] {
          HttpRequest r;
          CURL_InitRequest(server().url("/upload"), &r, nullptr);
          r.fields["data"] = FormField{"{}", 0, {}};
          r.fields["file"] = FormField{file, 1, {}};
          return CURL_doRequest(&r) == 0 && r.httpCode == 200;
        }, &client))
      return state.SkipWithError("client upload failed");
    if (!measure([&] { return lib.upload(server().url("/upload"), file); }, &direct))
      return state.SkipWithError("library upload failed");
    if (!runProgram({"curl", "-s", "-o", "/dev/null", "--cacert", server().cert(), "-F", "data={}", "-F",
                     "file=@" + file, server().url("/upload")},
                    &tool))
      return state.SkipWithError("curl tool upload failed");
    ++n;
  }
  report(state, client, direct, tool, n);
}

void BM_Download100MiB(benchmark::State& state) {
  if (!server().ok()) return state.SkipWithError("no loopback server");
  setCurlCaCertsFile(server().cert());
  const std::string clientOut = workDir() + "/client.bin", libOut = workDir() + "/lib.bin",
                    toolOut = workDir() + "/tool.bin";
  LibHandle lib;
  Spent client, direct, tool;
  int64_t n = 0;
  for (auto _ : state) {
    if (!measure([&] {
          HttpRequest r;
          CURL_InitRequest(server().url("/download"), &r, nullptr);
          r.outFile = clientOut;
          // The size is compared as well, so a download cut short is an error and not a fast
          // result.
          return CURL_doRequest(&r) == 0 && r.bytesWritten == kSize;
        }, &client))
      return state.SkipWithError("client download failed");
    int64_t written = 0;
    if (!measure([&] { return lib.download(server().url("/download"), libOut, &written) && written == kSize; },
                 &direct))
      return state.SkipWithError("library download failed");
    if (!runProgram({"curl", "-s", "--cacert", server().cert(), "-o", toolOut, server().url("/download")}, &tool))
      return state.SkipWithError("curl tool download failed");
    ++n;
  }
  report(state, client, direct, tool, n);
}

// A fixed count skips the library's search for a suitable number of iterations. Five of them move
// 1500 MiB, 500 by each way.
BENCHMARK(BM_Upload100MiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Download100MiB)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)server();  // the server's child is forked before any thread starts
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string dir = workDir();
  // rmdir removes only an empty directory, so a new file made in workDir() has to be added to this
  // list.
  for (const char* f : {"/upload.bin", "/client.bin", "/lib.bin", "/tool.bin", "/cert.pem", "/key.pem"})
    std::remove((dir + f).c_str());
  rmdir(dir.c_str());
  return 0;
}
