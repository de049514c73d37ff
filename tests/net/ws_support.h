// Test harness of the websocket tests: a raw TCP (and TLS) websocket peer that splits and merges writes on purpose, and the provider stand-in as a child process.
#pragma once
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "net/curlWs.h"
#include "net/mime.h"
#include "support/netservers.h"
#include "support/standin.h"
#include "support/testsupport.h"

namespace wst {

inline std::string acceptFor(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64Encode(digest, sizeof(digest));
}

// A server frame (unmasked) with this opcode, fin and payload.
inline std::string frameBytes(int opcode, bool fin, const std::string& payload) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F));
  size_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  return out + payload;
}

inline std::string closePayload(uint16_t status, const std::string& reason) {
  std::string p;
  p += static_cast<char>(status >> 8);
  p += static_cast<char>(status & 0xFF);
  return p + reason;
}

// The value of a header line of a request ("" when missing).
inline std::string headerValue(const std::string& request, const std::string& name) {
  size_t pos = 0;
  while (pos < request.size()) {
    size_t eol = request.find("\r\n", pos);
    if (eol == std::string::npos) eol = request.size();
    std::string line = request.substr(pos, eol - pos);
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
      std::string v = line.substr(name.size() + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
    pos = eol + 2;
  }
  return "";
}

// The upgrade reply that accepts this request.
inline std::string acceptReply(const std::string& request) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         acceptFor(headerValue(request, "Sec-WebSocket-Key")) + "\r\n\r\n";
}

// One accepted connection of the raw server. Every read waits at most 10 s.
class RawPeer {
 public:
  RawPeer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  bool writeAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                       : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Writes the bytes in pieces cut at the given offsets, pausing between them
  // so that each piece reaches the client in a receive of its own.
  bool writeSplit(const std::string& bytes, const std::vector<size_t>& cuts, int pauseMs = 40) {
    size_t from = 0;
    for (size_t cut : cuts) {
      if (!writeAll(bytes.substr(from, cut - from))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      from = cut;
    }
    return writeAll(bytes.substr(from));
  }

  // Reads until the blank line that ends the request.
  std::string readRequest() {
    while (pending_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) break;
    }
    size_t end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) return "";
    std::string request = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    return request;
  }

  struct Frame {
    int opcode = -1;
    bool fin = false;
    bool masked = false;
    std::string maskKey;  // the four mask bytes as sent
    std::string payload;
  };
  // One client frame, unmasked; false at the end of the stream or after 10 s.
  bool readFrame(Frame* frame) {
    std::string head;
    if (!readExact(2, &head)) return false;
    auto b0 = static_cast<uint8_t>(head[0]), b1 = static_cast<uint8_t>(head[1]);
    frame->fin = (b0 & 0x80) != 0;
    frame->opcode = b0 & 0x0F;
    frame->masked = (b1 & 0x80) != 0;
    uint64_t n = b1 & 0x7F;
    std::string ext;
    if (n == 126) {
      if (!readExact(2, &ext)) return false;
      n = (static_cast<uint8_t>(ext[0]) << 8) | static_cast<uint8_t>(ext[1]);
    } else if (n == 127) {
      if (!readExact(8, &ext)) return false;
      n = 0;
      for (char c : ext) n = (n << 8) | static_cast<uint8_t>(c);
    }
    std::string mask;
    if (frame->masked && !readExact(4, &mask)) return false;
    frame->maskKey = mask;
    if (!readExact(static_cast<size_t>(n), &frame->payload)) return false;
    if (frame->masked)
      for (size_t i = 0; i < frame->payload.size(); ++i) frame->payload[i] = static_cast<char>(frame->payload[i] ^ mask[i % 4]);
    return true;
  }
  // True when the client closed its side (or went away) within timeoutMs, with nothing more sent.
  bool readsEnd(int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      if (!pending_.empty()) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[256];
        int n = ssl_ ? SSL_read(ssl_, buf, sizeof(buf)) : static_cast<int>(::recv(fd_, buf, sizeof(buf), 0));
        if (n <= 0) return true;
        pending_.append(buf, static_cast<size_t>(n));
        return false;
      }
    }
    return false;
  }
  // Closes the TCP connection without a close frame.
  void hangUp() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
  }
  int fd() const { return fd_; }

 private:
  bool fill() {
    char buf[16384];
    int n = ssl_ ? SSL_read(ssl_, buf, sizeof(buf)) : static_cast<int>(::recv(fd_, buf, sizeof(buf), 0));
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool readExact(size_t n, std::string* out) {
    while (pending_.size() < n) {
      if (!fill()) return false;
    }
    *out = pending_.substr(0, n);
    pending_.erase(0, n);
    return true;
  }

  int fd_;
  SSL* ssl_;
  std::string pending_;
};

// A one-connection websocket peer on 127.0.0.1 whose behaviour a test scripts.
// The script runs on the server's thread; the destructor waits for it.
class RawWsServer {
 public:
  using Script = std::function<void(RawPeer&)>;

  RawWsServer(bool tls, Script script) : tls_(tls), script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_, 4) != 0) return;
    socklen_t len = sizeof(addr);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (tls_) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      const auto& cert = serverCert();
      if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.first.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, cert.second.c_str(), SSL_FILETYPE_PEM) != 1) {
        port_ = 0;
        return;
      }
    }
    thread_ = std::thread([this] { run(); });
  }
  ~RawWsServer() {
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  RawWsServer(const RawWsServer&) = delete;
  RawWsServer& operator=(const RawWsServer&) = delete;

  bool ok() const { return port_ > 0; }
  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Waits for the script to end.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  static const std::pair<std::string, std::string>& serverCert() {
    static vt::TempDir dir("wscert");
    static std::pair<std::string, std::string> cert = vt::issueServerCert(dir.path(), {"localhost"}, {"127.0.0.1"});
    return cert;
  }
  void run() {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) return;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ::close(fd);
        return;
      }
    }
    {
      RawPeer peer(fd, ssl);
      script_(peer);
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::close(fd);
  }

  bool tls_;
  Script script_;
  int listen_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

// Records what the message callback of a connection is given.
struct Recorder {
  struct Part {
    int opcode;
    int fin;
    std::string payload;
    bool nullPayload;
  };
  std::mutex mutex;
  std::vector<Part> parts;

  static int64_t cb(const uint8_t* payload, int64_t length, uint8_t opcode, uint8_t fin, void* data) {
    auto* self = static_cast<Recorder*>(data);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->parts.push_back({opcode, fin,
                           payload ? std::string(reinterpret_cast<const char*>(payload), static_cast<size_t>(length))
                                   : std::string(),
                           payload == nullptr});
    return length;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return parts.size();
  }
  void attach(WsConnection* ws) {
    ws->onMessage = &Recorder::cb;
    ws->onMessageData = this;
  }
};

// ---------------------------------------------------------------- the provider stand-in

// The stand-in through the shared driver, restartable on its port and state,
// with the control answers as this file's Json.
class StandIn {
 public:
  // port 0 picks a port; a state folder of an earlier run can be handed in to restart on it.
  explicit StandIn(int port = 0, const std::string& stateDir = "") : s_(port, stateDir) {}

  bool ok() const { return s_.ok(); }
  int port() const { return s_.port(); }
  std::string providerUrl() const { return s_.providerUrl(); }
  std::string caFile() const { return s_.caFile(); }
  const std::string& stateDir() const { return s_.stateDir(); }

  // Stops the process (SIGTERM: it closes its websockets with a close frame), or kills it.
  void stop() { s_.stop(); }
  void kill9() { s_.kill9(); }
  // Starts again on the same port and state.
  bool start() { return s_.start(); }

  // A control request; the parsed answer (null on failure).
  Json control(const std::string& method, const std::string& path, const std::string& body = "") const {
    vt::Standin::Json request;
    if (!body.empty()) request = vt::Standin::Json::parse(body, nullptr, false);
    if (request.is_discarded()) return Json();
    vt::Standin::Json answer = s_.control(method, path, request);
    return answer.is_null() ? Json() : Json::parse(answer.dump(), nullptr, false);
  }
  // The log entries of the websocket endpoint with this op ("" = all).
  std::vector<Json> wsLog(const std::string& op = "") const {
    Json answer = control("GET", "log?endpoint=ws" + (op.empty() ? std::string() : "&op=" + op));
    std::vector<Json> out;
    if (answer.is_object() && answer.contains("entries"))
      for (const auto& e : answer["entries"]) out.push_back(e);
    return out;
  }
  size_t violations() const {
    Json answer = control("GET", "violations");
    return answer.is_object() && answer.contains("violations") ? answer["violations"].size() : 9999;
  }

 private:
  mutable vt::Standin s_;
};

}  // namespace wst
