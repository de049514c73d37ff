// Debian's syncthing as the peer of the folder benchmarks: a home of its own, a configuration kept on
// loopback (no discovery, relays, port mapping or usage reports) and its REST interface on a free port of
// 127.0.0.1, through which folders are added and their state is read.
#pragma once
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "benchproc.h"

extern char** environ;

namespace syncthingpeer {

class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { stop(); }

  static bool installed() { return access(kProgram, X_OK) == 0; }

  // Starts syncthing with its home `home` (made when missing) and waits until
  // its REST interface answers; false when it cannot run or does not answer.
  bool start(const std::string& home) {
    if (!installed()) return false;
    std::filesystem::create_directories(home);
    port_ = freePort();
    key_ = "vantoro-bench-" + std::to_string(getpid());
    if (!configure(home)) return false;
    const std::string address = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::string> args = {kProgram,         "serve",  "--home",         home,         "--no-browser",
                                     "--no-restart",   "--no-upgrade", "--no-default-folder", "--gui-address", address,
                                     "--gui-apikey",   key_};
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (home + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.emplace_back("STNOUPGRADE=1");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    for (int i = 0; i < 300; ++i) {
      if (!rest("GET", "/rest/system/ping").empty()) return true;
      usleep(100000);
    }
    stop();
    return false;
  }

  // Adds a folder of type `type` ("sendonly", "sendreceive"); `watch` turns
  // its file-system watcher on (changes reported after 10 s), `rescanS` is
  // its full rescan period.
  bool addFolder(const std::string& id, const std::string& path, const std::string& type, bool watch, int rescanS) {
    nlohmann::json f = {{"id", id},           {"label", id},           {"path", path},
                        {"type", type},       {"fsWatcherEnabled", watch}, {"fsWatcherDelayS", 10},
                        {"rescanIntervalS", rescanS}};
    bool added = false;
    (void)rest("POST", "/rest/config/folders", f.dump(), &added);
    return added;
  }

  // Waits until the folder is idle with at least `files` files indexed: the
  // seconds it took, or -1 when that does not come within `boundSeconds`.
  double waitIndexed(const std::string& id, int64_t files, int boundSeconds) {
    const auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < boundSeconds * 20; ++i) {
      const std::string s = rest("GET", "/rest/db/status?folder=" + id);
      if (!s.empty()) {
        nlohmann::json j = nlohmann::json::parse(s, nullptr, false);
        if (j.is_object() && j.value("state", "") == "idle" && j.value("localFiles", int64_t{0}) >= files)
          return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
      }
      usleep(50000);
    }
    return -1;
  }

  pid_t pid() const { return pid_; }

  // SIGTERM, then SIGKILL after 5 s.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(50000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  static constexpr const char* kProgram = "/usr/bin/syncthing";

  static int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    close(fd);
    return port;
  }

  // A configuration of its own, kept on loopback.
  bool configure(const std::string& home) {
    if (!bench::runTool({kProgram, "generate", "--home", home, "--no-default-folder"})) return false;
    const std::string cfg = home + "/config.xml";
    std::string text = bench::readAll(cfg);
    if (text.empty()) return false;
    auto swap = [&text](const std::string& from, const std::string& to) {
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    };
    for (const char* tag : {"globalAnnounceEnabled", "localAnnounceEnabled", "relaysEnabled", "natEnabled",
                            "crashReportingEnabled", "autoUpgradeIntervalH"})
      swap(std::string("<") + tag + ">true<", std::string("<") + tag + ">false<");
    swap("<listenAddress>default</listenAddress>", "<listenAddress>tcp://127.0.0.1:0</listenAddress>");
    swap("<urAccepted>0</urAccepted>", "<urAccepted>-1</urAccepted>");
    FILE* f = std::fopen(cfg.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && written;
  }

  static size_t collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }

  // One REST call; the body of the reply, "" on failure (`ok` tells an empty
  // reply from a failure).
  std::string rest(const std::string& method, const std::string& path, const std::string& body = "",
                   bool* ok = nullptr) {
    CURL* c = curl_easy_init();
    std::string out;
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    struct curl_slist* headers = curl_slist_append(nullptr, ("X-API-Key: " + key_).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    }
    long code = 0;
    if (curl_easy_perform(c) != CURLE_OK) out.clear();
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (ok) *ok = code == 200;
    return code == 200 ? out : "";
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string key_;
};

}  // namespace syncthingpeer
