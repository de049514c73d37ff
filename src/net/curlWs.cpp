/*
 * Opens a websocket over a curl connection that only connects, and moves its raw bytes with
 * bounded retries. CURL_openSocket connects, sends the upgrade request, reads the reply and
 * compares its accept value with the one computed from a fresh key; bytes behind the reply stay in
 * the receive buffer for the frame layer. Sending works on a borrowed buffer set by
 * wsSetSendBuffer, and _curlCb_send does this for each piece the frame layer hands over. All of
 * this state is in WsConnection, and a null curlHandle means closed.
 */
#include "net/curlWs.h"
#include "core/strings.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <wslay/wslay.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/result.h"
#include "net/mime.h"

namespace {

constexpr const char* kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr int64_t kRetrySleepMs = 10;
constexpr int64_t kRetryLimitMs = 8000;

// Position just past the blank line that ends a header block, or 0 when there is none yet.
int64_t headerEnd(const uint8_t* data, int64_t length) {
  // Callers pass the buffer from its start each time, so a blank line split over two receives is
  // still found. With one byte before the blank line the match is at 1 and the result is 5; fewer
  // than four bytes give 0.
  for (int64_t i = 0; i + 3 < length; ++i) {
    if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n') return i + 4;
  }
  return 0;
}

}  // namespace

void WslayFrameContextDeleter::operator()(wslay_frame_context* ctx) const {
  if (ctx) wslay_frame_context_free(ctx);
}

// ---------------------------------------------------------------- retry windows

int64_t startTimeout(Timeout* timeout, int64_t sleepMs, int64_t limitMs) {
  timeout->startMs = timerMs();
  timeout->endMs = timeout->startMs + limitMs;
  timeout->sleepMs = sleepMs;
  timeout->checks = 0;
  // A step of 0 switches the count limit off, and only the clock ends the window.
  timeout->maxChecks = sleepMs > 0 ? limitMs / sleepMs : 0;
  return 0;
}

int64_t timeoutReached(Timeout* timeout) {
  if (timeout->sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout->sleepMs));
  ++timeout->checks;
  int64_t now = timerMs();
  if (now < timeout->startMs) timeout->startMs = now;  // the system time went back
  // endMs stays put when the clock jumps back, so the clock alone could stretch the window. The
  // count below bounds it: 8000 ms in steps of 10 ms gives maxChecks 800, and check 801 ends the
  // window.
  if (timeout->endMs >= timeout->startMs && now >= timeout->endMs) return 1;
  // A clock that stands still (a test's injected time) must not hold the
  // caller for ever: the window also ends after as many steps as it spans.
  if (timeout->maxChecks > 0 && timeout->checks > timeout->maxChecks) return 1;
  return 0;
}

// ---------------------------------------------------------------- small helpers

std::string memoryToBase64(const void* data, size_t length) { return base64Encode(data, length); }

bool wsRandomBytes(uint8_t* buffer, size_t length) {
  if (length == 0) return true;
  return RAND_bytes(buffer, static_cast<int>(length)) == 1;
}

std::string wsAcceptFor(const std::string& key) {
  // The key goes in as its Base64 text, not as the raw bytes behind it; the 20-byte digest becomes
  // 28 characters.
  std::string text = key + kWsGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return memoryToBase64(digest, sizeof(digest));
}

std::string wsUpgradeRequest(const WsConnection* ws, const std::string& key) {
  std::string request = "GET /" + CURL_getUrlPart(ws->url, "/PT/") + " HTTP/1.1\r\n";
  request += "Host: " + CURL_getUrlPart(ws->url, "/WS/") + "\r\n";
  request += "Accept: */*\r\n";
  request += "Upgrade: WebSocket\r\n";
  request += "Connection: Upgrade\r\n";
  request += "Sec-WebSocket-Version: 13\r\n";
  request += "Sec-WebSocket-Key: " + key + "\r\n";
  if (!ws->protocol.empty()) request += "Sec-WebSocket-Protocol: " + ws->protocol + "\r\n";
  request += "\r\n";
  return request;
}

int64_t wsSetSendBuffer(WsConnection* ws, const uint8_t* data, int64_t length) {
  ws->sendData = data;
  ws->sendLength = data ? length : 0;
  ws->sendDone = 0;
  return 0;
}

int64_t wsResetResponse(WsConnection* ws) {
  ws->httpCode = 0;
  ws->curlCode = 0;
  ws->response.clear();
  ws->headers.clear();
  ws->lastError = 0;
  return 0;
}

// ---------------------------------------------------------------- raw send and receive

int64_t _curl_send(WsConnection* ws) {
  int64_t code = 0;
  if (ws->sendData && ws->sendDone < ws->sendLength) {
    const CurlApi* api = curlApi();
    if (!ws->curlHandle || !api) {
      code = CURLE_SEND_ERROR;
    } else {
      size_t sent = 0;
      code = api->easy_send(ws->curlHandle.get(), ws->sendData + ws->sendDone,
                            static_cast<size_t>(ws->sendLength - ws->sendDone), &sent);
      ws->sendDone += static_cast<int64_t>(sent);
    }
  }
  // curl may take only a part. Of 100 bytes a first call may take 60, which leaves sendDone at 60
  // and sendData set; the next takes 40, and the null sendData then marks the buffer as done.
  if (ws->sendData && ws->sendDone >= ws->sendLength) ws->sendData = nullptr;
  ws->curlCode = code;
  return code;
}

int64_t _curl_trySend(WsConnection* ws, int64_t sleepMs, int64_t limitMs) {
  Timeout timeout;
  startTimeout(&timeout, sleepMs, limitMs);
  for (;;) {
    int64_t code = _curl_send(ws);
    bool pending = ws->sendData != nullptr && ws->sendDone < ws->sendLength;
    if (code == CURLE_AGAIN || (code == CURLE_OK && pending)) {
      // One window covers the whole buffer and is not restarted by progress, so a peer that takes
      // bytes slowly can time out too. The result is CURLE_AGAIN even when the last attempt sent
      // something.
      if (timeoutReached(&timeout)) return CURLE_AGAIN;
      continue;
    }
    if (code == CURLE_OK) return 0;
    VLOG(LL_WARN, "send failed with ec:" + numText(code) + " - " + _curl_errorText(code));
    return code;
  }
}

int64_t _curl_recv(WsConnection* ws) {
  const CurlApi* api = curlApi();
  if (!ws->curlHandle || !api) return CURLE_RECV_ERROR;
  if (ws->recvBuffer.size() < static_cast<size_t>(kWsRecvBufferSize)) ws->recvBuffer.resize(kWsRecvBufferSize);
  // New bytes go behind the ones already there: with 16000 of 16384 bytes filled, at most 384 are
  // received.
  int64_t room = static_cast<int64_t>(ws->recvBuffer.size()) - ws->recvLength;
  if (room <= 0) return CURLE_AGAIN;  // the owner must consume first
  size_t got = 0;
  int64_t code = api->easy_recv(ws->curlHandle.get(), ws->recvBuffer.data() + ws->recvLength,
                                static_cast<size_t>(room), &got);
  ws->recvLength += static_cast<int64_t>(got);
  if (code == CURLE_OK && got == 0) {
    // A successful receive of nothing: the peer closed the TCP connection.
    ws->peerClosed = 1;
    VLOG(LL_VERB, "peer closed the connection");
  }
  if (code != CURLE_OK && code != CURLE_AGAIN)
    VLOG(LL_WARN, "receive failed with ec:" + numText(code) + " - " + _curl_errorText(code));
  return code;
}

int64_t _curl_tryRecv(WsConnection* ws, int64_t sleepMs, int64_t limitMs) {
  Timeout timeout;
  startTimeout(&timeout, sleepMs, limitMs);
  for (;;) {
    int64_t code = _curl_recv(ws);
    // Also reached when the peer closed the connection, so a caller has to look at peerClosed as
    // well.
    if (code == CURLE_OK) return 0;
    if (code == CURLE_AGAIN) {
      if (timeoutReached(&timeout)) return CURLE_AGAIN;
      continue;
    }
    VLOG(LL_WARN, "receive failed with ec:" + numText(code) + " - " + _curl_errorText(code));
    return code;
  }
}

// ---------------------------------------------------------------- release

int64_t _curl_cleanup(WsConnection* ws) {
  if (ws->curlHandle) {
    VLOG(LL_VERB, "cleanup socket");
    ws->curlHandle.reset();
  } else {
    VLOG(LL_CRIT, "socket already cleaned up");
  }
  // What was received on this connection belongs to it alone.
  ws->frameCtx.reset();
  ws->recvRead = 0;
  ws->recvLength = 0;
  ws->framePayloadDone = 0;
  ws->controlPayload.clear();
  ws->peerClosed = 0;
  return 0;
}

void wsConnectionLost(WsConnection* ws) {
  // The handle is the mark of an open connection, so a second call for the same loss does not
  // report it again. It is released before the callback runs, which therefore sees a closed
  // connection.
  if (!ws->curlHandle) return;
  _curl_cleanup(ws);
  if (ws->onMessage) ws->onMessage(nullptr, 0, 8, 1, ws->onMessageData);
}

ssize_t _curlCb_send(const uint8_t* data, size_t length, int, void* userData) {
  auto* ws = static_cast<WsConnection*>(userData);
  // One send window per frame: once it ran out, the rest of the frame is not tried.
  if (ws->sendStalled) return 0;
  wsSetSendBuffer(ws, data, static_cast<int64_t>(length));
  int64_t code = _curl_trySend(ws, kRetrySleepMs, kRetryLimitMs);
  if (code == 0) {
    wsSetSendBuffer(ws, nullptr, 0);
    return static_cast<ssize_t>(length);
  }
  VLOG(LL_WARN, "Error sending. Curl ec:" + numText(code));
  // Saved first, because wsSetSendBuffer sets sendDone back to 0 and the frame layer needs the
  // count of bytes that went out.
  ssize_t done = static_cast<ssize_t>(ws->sendDone);
  wsSetSendBuffer(ws, nullptr, 0);
  // Set again because _curl_trySend can time out after a partial send that left curlCode at 0.
  ws->curlCode = code;
  // A real failure ends the connection; a time-out is judged by the frame's sender.
  if (code == CURLE_AGAIN) {
    ws->sendStalled = 1;
  } else {
    // This runs the message callback, so ws is not touched afterwards.
    wsConnectionLost(ws);
  }
  return done;
}

// ---------------------------------------------------------------- opening

curl_socket_t _curlCb_openSock(void* clientData, curlsocktype, struct curl_sockaddr* address) {
  auto* ws = static_cast<WsConnection*>(clientData);
  // SOCK_CLOEXEC keeps the socket from being inherited by programs that this process starts.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  ws->socketFd = fd;
  VLOG(LL_VERB, "got socket:" + numText(fd));
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int64_t CURL_openSocket(WsConnection* ws) {
  int64_t start = timerMs();
  int64_t code = 0;
  // Unlike wsConnectionLost, this does not tell the message callback.
  if (ws->curlHandle) _curl_cleanup(ws);  // an idle connection being replaced
  ws->connected = 0;
  ws->closeSent = 0;
  wsResetResponse(ws);

  // Runs once; a failing step sets code and breaks out, so that every failure passes the common
  // release at the end.
  do {
    CurlHandle handle = _curl_initConnection(ws->url, ws->ctx, 1, 0);
    if (!handle) {
      VLOG(LL_CRIT, "Failed getting curl handle");
      code = 2;
      break;
    }
    ws->curlHandle = std::move(handle);
    deadlineStart(&ws->idleDeadline, kWsIdleMs, 0);
    ws->recvBuffer.assign(kWsRecvBufferSize, 0);
    ws->recvRead = 0;
    ws->recvLength = 0;

    // A new key for each opening, so the accept value of an earlier handshake does not fit this
    // one.
    uint8_t raw[16];
    if (!wsRandomBytes(raw, sizeof(raw))) {
      VLOG(LL_CRIT, "no random bytes for the handshake key");
      code = 2;
      break;
    }
    std::string key = memoryToBase64(raw, sizeof(raw));
    ws->expectedAccept = wsAcceptFor(key);
    VLOG(LL_VERB, "expecting accept: " + ws->expectedAccept);

    CURL* h = ws->curlHandle.get();
    if ((code = curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &_curlCb_openSock)) != CURLE_OK) {
      VLOG(LL_CRIT, "Error setting CURLOPT_OPENSOCKETFUNCTION. Curl ec:" + numText(code));
      break;
    }
    // _curlCb_openSock casts this pointer back to WsConnection, so it must be set before the
    // connect.
    if ((code = _curl_setoptPtr(h, CURLOPT_OPENSOCKETDATA, ws)) != CURLE_OK) {
      VLOG(LL_CRIT, "Error setting CURLOPT_OPENSOCKETDATA. Curl ec:" + numText(code));
      break;
    }
    // With this option the perform call only connects, including TLS, and sends no HTTP request;
    // the socket is then used through easy_send and easy_recv.
    if ((code = _curl_setoptLong(h, CURLOPT_CONNECT_ONLY, 1L)) != CURLE_OK) {
      VLOG(LL_CRIT, "Error setting CURLOPT_CONNECT_ONLY. Curl ec:" + numText(code));
      break;
    }
    if ((code = _curl_perform(h)) != CURLE_OK) {
      VLOG(LL_CRIT, "Error performing POST. Curl ec:" + numText(code));
      if (code == 23) VLOG(LL_CRIT, "Wslay ec:" + numText(ws->lastError));
      break;
    }

    std::string request = wsUpgradeRequest(ws, key);
    wsSetSendBuffer(ws, reinterpret_cast<const uint8_t*>(request.data()), static_cast<int64_t>(request.size()));
    code = _curl_trySend(ws, kRetrySleepMs, kRetryLimitMs);
    // The buffer points into the local request text, so it must not outlive this block.
    wsSetSendBuffer(ws, nullptr, 0);
    if (code != 0) {
      VLOG(LL_CRIT, "Error posting headers. Curl ec:" + numText(code));
      break;
    }

    // The reply is read up to its blank line; bytes behind it are the first
    // frames and stay in the buffer for the frame layer.
    Timeout timeout;
    // One window for the whole reply. A receive that brought bytes loops again without a check,
    // which stays bounded because a full buffer ends the loop.
    startTimeout(&timeout, kRetrySleepMs, kRetryLimitMs);
    int64_t end = 0;
    for (;;) {
      int64_t rc = _curl_recv(ws);
      if (rc == CURLE_OK) {
        end = headerEnd(ws->recvBuffer.data(), ws->recvLength);
        if (end > 0 || ws->peerClosed || ws->recvLength >= static_cast<int64_t>(ws->recvBuffer.size())) break;
        continue;
      }
      if (rc == CURLE_AGAIN) {
        if (!timeoutReached(&timeout)) continue;
        if (ws->recvLength > 0) break;  // judge what did arrive
      } else {
        VLOG(LL_WARN, "receive failed with ec:" + numText(rc) + " - " + _curl_errorText(rc));
      }
      // Reached by a real failure or by a time-out with nothing received; a time-out after some
      // bytes leaves code at 0, and the partial reply is examined.
      code = rc;
      break;
    }
    if (code != 0) {
      VLOG(LL_CRIT, "Error posting headers. Curl ec:" + numText(code));
      break;
    }
    int64_t headerLength = end > 0 ? end : ws->recvLength;
    std::string reply(reinterpret_cast<const char*>(ws->recvBuffer.data()), static_cast<size_t>(headerLength));
    // With 230 bytes received and a reply of 200, recvRead becomes 200 and the frame layer starts
    // at the 30 bytes behind it. If nothing follows, both counters return to 0 and the whole
    // buffer is free again.
    ws->recvRead = headerLength;
    if (ws->recvRead >= ws->recvLength) ws->recvRead = ws->recvLength = 0;
    std::string block = reply;
    size_t blank = block.find("\r\n\r\n");
    if (blank != std::string::npos) block.resize(blank);
    size_t pos = 0;
    while (pos <= block.size()) {
      size_t eol = block.find("\r\n", pos);
      std::string line = block.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
      size_t before = ws->headers.size();
      _curl_handleHeader(line, &ws->headers, &ws->httpCode);
      // The last header belongs to this line only if the list grew; otherwise an earlier accept
      // header would be judged again.
      if (ws->headers.size() > before && ws->headers.back().name == "Sec-WebSocket-Accept") {
        const std::string& value = ws->headers.back().value;
        if (value == ws->expectedAccept) {
          VLOG(LL_VERB, "accepting WS session:" + value);
          ws->connected = 1;
        } else {
          VLOG(LL_WARN, "WS session:" + value + " does not match:" + ws->expectedAccept);
          ws->lastError = -200;
        }
      }
      if (eol == std::string::npos) break;
      pos = eol + 2;
    }
    // Without a matching accept value the handshake fails whatever the status was; a 404 only
    // lowers the log level.
    if (!ws->connected) {
      code = 23;
      std::string line = "failed getting socket got [" + reply + "]";
      if (ws->httpCode == 404) {
        VLOG(LL_VERB, line);
      } else {
        VLOG(LL_WARN, line);
      }
    }
  } while (false);

  VLOG(LL_VERB, "Last cURL call needed " + numText(timerMs() - start) + "ms.");
  ws->curlCode = code;
  if (code != 0) {
    // The release leaves curlCode, httpCode, headers and lastError alone, so the caller can still
    // read the cause.
    if (ws->curlHandle) _curl_cleanup(ws);
    return RC_FAILURE;
  }
  return 0;
}
