// The client end of a websocket over a connect-only curl connection: the upgrade handshake and the bounded raw send and receive.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/queue.h"
#include "net/http.h"

struct wslay_frame_context;

// Called for every frame part received: (payload, length, opcode, fin, data);
// returns the length it was given. fin is 1 only on the part that completes a
// final frame. Also called once with (null, 0, 8, 1, data) when the connection
// is lost without a close frame (a send that failed, the peer closing TCP).
using WsMessageCb = int64_t (*)(const uint8_t* payload, int64_t length, uint8_t opcode, uint8_t fin, void* data);

struct WslayFrameContextDeleter {
  void operator()(wslay_frame_context* ctx) const;
};
using WslayFrameContext = std::unique_ptr<wslay_frame_context, WslayFrameContextDeleter>;

// Size of a connection's receive buffer.
constexpr int64_t kWsRecvBufferSize = 16384;
// How long a connection may stay silent before its owner treats it as down.
constexpr int64_t kWsIdleMs = 600000;

// One websocket connection. The HTTP fields used are url, ctx (set by the
// caller), httpCode and headers (of the upgrade reply) and curlCode.
struct WsConnection : HttpRequest {
  WsConnection() = default;
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  std::string protocol;             // sent as Sec-WebSocket-Protocol when not empty
  WsMessageCb onMessage = nullptr;
  void* onMessageData = nullptr;
  int32_t lastError = 0;            // -200 wrong accept, -500 no frame context, else the frame layer's code
  CurlHandle curlHandle;            // null while the connection is closed
  std::string expectedAccept;
  uint8_t connected = 0;            // the current handshake's reply carried expectedAccept
  int32_t socketFd = -1;            // only logged
  DeadlineTimer idleDeadline;       // restarted by every frame part received
  uint8_t closeSent = 0;

  // Bytes being sent (owned by the caller for the duration of the send).
  const uint8_t* sendData = nullptr;
  int64_t sendLength = 0;
  int64_t sendDone = 0;
  uint8_t sendStalled = 0;          // the frame being sent ran out of its send window

  // Receive side. The buffer, its unread bytes and the frame context live as
  // long as the connection, so that a frame split over receives, or several
  // frames in one receive, arrive whole and in order.
  std::vector<uint8_t> recvBuffer;  // kWsRecvBufferSize bytes once opened
  int64_t recvRead = 0;             // next byte not yet handed to the frame layer
  int64_t recvLength = 0;           // bytes filled from the start
  WslayFrameContext frameCtx;       // receive frame context
  uint64_t framePayloadDone = 0;    // payload bytes of the current frame handed on so far
  std::string controlPayload;       // a control frame's payload while its parts arrive
  uint8_t peerClosed = 0;           // a raw receive found the TCP connection closed
  int64_t passRecvCode = 0;         // result of the last raw receive of the current pass
  int64_t passRecvBytes = 0;        // bytes received by the current pass
  int64_t passRecvCalls = 0;        // raw receives made by the current pass
};

// A retry window on the elapsed-milliseconds clock.
struct Timeout {
  int64_t startMs = 0;
  int64_t endMs = 0;
  int64_t sleepMs = 0;
  int64_t checks = 0;     // checks made so far
  int64_t maxChecks = 0;  // limit / sleep: also ends the window when the clock stands still
};

int64_t startTimeout(Timeout* timeout, int64_t sleepMs, int64_t limitMs);
// Sleeps the step first; 1 once the window has passed.
int64_t timeoutReached(Timeout* timeout);

// Opens the connection and runs the upgrade handshake. 0 open and accepted, 99
// otherwise (closed; curlCode, httpCode, headers and lastError tell why).
[[nodiscard]] int64_t CURL_openSocket(WsConnection* ws);
curl_socket_t _curlCb_openSock(void* clientData, curlsocktype purpose, struct curl_sockaddr* address);

// The upgrade request for this connection and key.
std::string wsUpgradeRequest(const WsConnection* ws, const std::string& key);
// The accept value that a key requires (RFC 6455).
std::string wsAcceptFor(const std::string& key);
// Fills the buffer from a cryptographically strong source; false when it failed.
bool wsRandomBytes(uint8_t* buffer, size_t length);
// Standard Base64 with "=" padding.
std::string memoryToBase64(const void* data, size_t length);

int64_t wsSetSendBuffer(WsConnection* ws, const uint8_t* data, int64_t length);
int64_t wsResetResponse(WsConnection* ws);

// One attempt to hand the unsent bytes to curl / to receive into the free part of the buffer.
int64_t _curl_send(WsConnection* ws);
int64_t _curl_recv(WsConnection* ws);
// The same, repeated every sleepMs while curl would block, for at most limitMs.
int64_t _curl_trySend(WsConnection* ws, int64_t sleepMs, int64_t limitMs);
int64_t _curl_tryRecv(WsConnection* ws, int64_t sleepMs, int64_t limitMs);

// The frame layer's send callback: the bytes taken (all of them, or what went
// out before a failure).
ssize_t _curlCb_send(const uint8_t* data, size_t length, int flags, void* ws);

// Releases the curl handle and the receive state. Returns 0.
int64_t _curl_cleanup(WsConnection* ws);
// Releases the connection and tells the message callback with an empty close.
void wsConnectionLost(WsConnection* ws);
