// Websocket frames and messages on the wslay frame layer: text messages, receive passes, ping, pong and the closing handshake.
#pragma once
#include <cstdint>
#include <string>

#include "net/curlWs.h"

struct wslay_frame_iocb;

// One text message in one masked final frame. 0 sent, 99 failed (the connection is then closed).
[[nodiscard]] int64_t CURL_sendString(WsConnection* ws, const std::string& text);
// One masked final frame with this payload and opcode. 0 sent, 99 failed. A frame
// that went out only in part closes the connection: the peer could not read
// anything after it.
[[nodiscard]] int64_t wsSendFrame(WsConnection* ws, const uint8_t* data, int64_t length, uint8_t opcode);

// One receive pass: every frame part that has arrived goes to the message
// callback. 0 (also when nothing was waiting: curlCode 81), or 99 when the
// connection failed or the peer closed it, and it is now closed.
[[nodiscard]] int64_t CURL_recv(WsConnection* ws);

// The reason of a close frame's payload; *status receives the status code when
// the payload has one.
std::string CURL_getCloseStatus(const uint8_t* payload, int64_t length, uint16_t* status);

// Sends this side's close (status 1001), waits up to waitMs for the peer's close
// and releases the connection. 0, or 77 when it was closed already.
int64_t CURL_closeSocket(WsConnection* ws, int64_t waitMs);

// One frame through its own frame context: payload bytes sent or a negative frame-layer code.
int64_t wsl_send(const uint8_t* data, int64_t length, ssize_t (*sendCb)(const uint8_t*, size_t, int, void*),
                 void* cbData, uint8_t opcode, uint8_t fin);

// Frame-layer callbacks.
ssize_t _curlCb_recvSrc(uint8_t* buffer, size_t length, int flags, void* ws);
int wsGenMask(uint8_t* buffer, size_t length, void* cbData);
// Handles one frame part: restarts the idle deadline, answers ping and close,
// passes it on to the message callback.
int64_t _curlCb_recvSink(const uint8_t* payload, int64_t length, uint8_t opcode, uint8_t fin, WsConnection* ws);

std::string wsFrameDebugText(const wslay_frame_iocb* iocb);
// A sent text as it may appear in a log line: access codes masked, long texts shortened.
std::string wsLogText(const std::string& text);
