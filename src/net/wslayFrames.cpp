/*
 * Sends and receives WebSocket frames with wslay's frame-level calls over the curl handle in
 * WsConnection. Outgoing data becomes one masked frame per call, and a frame that cannot be sent
 * whole ends the connection. Incoming bytes go from curl into recvBuffer, from there through
 * wslay's parser, and as frame parts to _curlCb_recvSink, which answers pings and close requests
 * and calls onMessage. Half-read frames stay in the WsConnection between passes of CURL_recv.
 * Nearly every step can drop curlHandle, so the code tests it again after such calls.
 */
#include "net/wslayFrames.h"
#include "core/strings.h"

#include <wslay/wslay.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/redact.h"
#include "core/result.h"

namespace {

// Raw receives that one pass may make; a busy peer cannot hold the thread,
// the rest is read by the next pass.
constexpr int64_t kMaxRecvsPerPass = 16;
// Frame parts that one pass hands on at most (bounded even for a flood of empty frames).
constexpr int64_t kMaxPartsPerPass = 4096;

// Sends one whole frame; a frame that went out only in part ends the connection
// (what the peer reads after it would be garbage). lost: tell the message
// callback as for any other loss.
int64_t sendWhole(WsConnection* ws, const uint8_t* data, int64_t length, uint8_t opcode, bool tellCallback) {
  ws->sendStalled = 0;
  int64_t sent = wsl_send(data, length, &_curlCb_send, ws, opcode, 1);
  if (sent == length) return 0;
  // With the handle already gone there is nothing left to close, and the loss is not reported from
  // here.
  if (ws->curlHandle) {
    VLOG(LL_WARN, "frame sent only in part, closing the connection");
    if (tellCallback) {
      wsConnectionLost(ws);
    } else {
      _curl_cleanup(ws);
    }
  }
  return RC_FAILURE;
}

}  // namespace

// ---------------------------------------------------------------- sending

int wsGenMask(uint8_t* buffer, size_t length, void*) { return wsRandomBytes(buffer, length) ? 0 : -1; }

// Returns the payload bytes sent or a negative wslay error. The context lives for this call only,
// so a partly sent frame cannot be resumed later. An empty payload that goes out gives 0, which
// equals its length and counts as complete.
int64_t wsl_send(const uint8_t* data, int64_t length, ssize_t (*sendCb)(const uint8_t*, size_t, int, void*),
                 void* cbData, uint8_t opcode, uint8_t fin) {
  wslay_frame_callbacks callbacks{};
  callbacks.send_callback = sendCb;
  callbacks.recv_callback = nullptr;
  callbacks.genmask_callback = &wsGenMask;
  wslay_frame_context_ptr raw = nullptr;
  if (wslay_frame_context_init(&raw, &callbacks, cbData) != 0 || !raw) return WSLAY_ERR_NOMEM;
  WslayFrameContext ctx(raw);
  wslay_frame_iocb iocb{};
  iocb.fin = fin;
  iocb.rsv = 0;
  iocb.opcode = opcode;
  iocb.payload_length = static_cast<uint64_t>(length);
  // The WebSocket protocol requires every frame from a client to be masked; wslay fetches the key
  // through wsGenMask.
  iocb.mask = 1;
  iocb.data = data;
  iocb.data_length = static_cast<size_t>(length);
  int64_t result = wslay_frame_send(ctx.get(), &iocb);
  if (result < 0) {
    VLOG(LL_WARN, "got wslf_send error:" + numText(result));
  } else if (result != length) {
    VLOG(LL_WARN, "only sent " + numText(result) + " of " + numText(length) + " bytes");
  }
  return result;
}

int64_t wsSendFrame(WsConnection* ws, const uint8_t* data, int64_t length, uint8_t opcode) {
  wsResetResponse(ws);
  if (!ws->curlHandle) {
    ws->curlCode = CURLE_SEND_ERROR;
    return RC_FAILURE;
  }
  int64_t rc = sendWhole(ws, data, length, opcode, true);
  // A code already set while sending is kept; the general one only fills the gap.
  if (rc != 0 && ws->curlCode == 0) ws->curlCode = CURLE_SEND_ERROR;
  return rc;
}

std::string wsLogText(const std::string& text) {
  // Subscribe messages carry the box's access code.
  static const std::string marker = "\"accessCode\":\"";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(marker, pos);
    if (at == std::string::npos) break;
    size_t valueStart = at + marker.size();
    size_t valueEnd = valueStart;
    while (valueEnd < text.size() && text[valueEnd] != '"') {
      // A backslash takes the next character with it, so in a\"b the escaped quote does not end
      // the value. A value without a closing quote is masked to the end of the text.
      if (text[valueEnd] == '\\' && valueEnd + 1 < text.size()) ++valueEnd;
      ++valueEnd;
    }
    out += text.substr(pos, valueStart - pos);
    out += redactSecret(std::string_view(text).substr(valueStart, valueEnd - valueStart));
    // Continues at the closing quote, which is copied with the next piece.
    pos = valueEnd;
  }
  out += text.substr(pos);
  return out;
}

int64_t CURL_sendString(WsConnection* ws, const std::string& text) {
  if (isLogLevel(LL_VERB)) {
    // Masking comes before shortening: a cut between marker and value would leave the value
    // unrecognised in the tail.
    std::string shown = wsLogText(text);
    if (shown.size() < 221) {
      VLOG(LL_VERB, "sending '" + shown + "'");
    } else {
      VLOG(LL_VERB, "sending len:" + numText(static_cast<int64_t>(shown.size())) + " '" + shown.substr(0, 100) +
                        "  ...[snip]...  " + shown.substr(shown.size() - 100) + "'");
    }
  }
  return wsSendFrame(ws, reinterpret_cast<const uint8_t*>(text.data()), static_cast<int64_t>(text.size()), 1);
}

// ---------------------------------------------------------------- receiving

ssize_t _curlCb_recvSrc(uint8_t* buffer, size_t length, int, void* userData) {
  auto* ws = static_cast<WsConnection*>(userData);
  VLOG(LL_VERB, "filled:" + numText(ws->recvLength) + " read:" + numText(ws->recvRead));
  // The socket is read only when the buffer is used up. With 10 bytes buffered and 4 asked for, 4
  // are delivered and the next call continues at offset 4.
  if (ws->recvRead >= ws->recvLength) {
    ws->recvRead = 0;
    ws->recvLength = 0;
    if (!ws->curlHandle || ws->peerClosed || ws->passRecvCalls >= kMaxRecvsPerPass) return 0;
    ++ws->passRecvCalls;
    ws->passRecvCode = _curl_recv(ws);
    // wslay takes 0 as "no data yet" and reports WSLAY_ERR_WANT_READ, so a real receive error
    // reaches CURL_recv only through passRecvCode.
    if (ws->passRecvCode != CURLE_OK) return 0;
    ws->passRecvBytes += ws->recvLength;
    if (ws->recvLength == 0) return 0;
  }
  int64_t n = std::min<int64_t>(static_cast<int64_t>(length), ws->recvLength - ws->recvRead);
  std::memcpy(buffer, ws->recvBuffer.data() + ws->recvRead, static_cast<size_t>(n));
  ws->recvRead += n;
  VLOG(LL_VERB, "asked for " + numText(static_cast<int64_t>(length)) + " delivered " + numText(n));
  if (ws->recvRead >= ws->recvLength) {
    VLOG(LL_VERB, "reset inPtr to start");
    ws->recvRead = 0;
    ws->recvLength = 0;
  }
  return static_cast<ssize_t>(n);
}

int64_t _curlCb_recvSink(const uint8_t* payload, int64_t length, uint8_t opcode, uint8_t fin, WsConnection* ws) {
  VLOG(LL_VERB, "op:" + hexText(opcode) + " fin:" + numText(fin));
  // Every frame part, control frames included, restarts the idle deadline.
  deadlineStart(&ws->idleDeadline, kWsIdleMs, 0);
  if (opcode == 9) {
    VLOG(LL_VERB, "got ping will pong");
    (void)sendWhole(ws, payload, length, 10, true);
  }
  // Without a callback the full length stands, so a close request is then echoed whole.
  int64_t result = length;
  if (ws->onMessage) result = ws->onMessage(payload, length, opcode, fin, ws->onMessageData);
  if (opcode == 8) {
    if (ws->curlHandle && !ws->closeSent) {
      VLOG(LL_VERB, "will reply to close request");
      // The callback's result sets how much of the close payload is echoed: 2 of 20 bytes returns
      // just the status code, a negative result sends an empty close frame.
      int64_t echo = std::clamp<int64_t>(result, 0, length);
      (void)sendWhole(ws, payload, echo, 8, false);
    } else {
      VLOG(LL_VERB, "finishing my own close request");
    }
    // A failed echo has already cleaned up, hence the second test of the handle.
    if (ws->curlHandle) _curl_cleanup(ws);
  }
  return result;
}

std::string wsFrameDebugText(const wslay_frame_iocb* iocb) {
  return "iocb fin:" + numText(iocb->fin) + " rsv:" + numText(iocb->rsv) + " opcode:" + numText(iocb->opcode) +
         " payload_length:" + numText(static_cast<int64_t>(iocb->payload_length)) + " mask:" + numText(iocb->mask) +
         " data_length:" + numText(static_cast<int64_t>(iocb->data_length));
}

int64_t CURL_recv(WsConnection* ws) {
  if (!ws->curlHandle) return RC_FAILURE;
  // Kept across passes because it holds the parser's position; a new context in mid-frame would
  // read payload bytes as a header.
  if (!ws->frameCtx) {
    wslay_frame_callbacks callbacks{};
    callbacks.recv_callback = &_curlCb_recvSrc;
    wslay_frame_context_ptr raw = nullptr;
    if (wslay_frame_context_init(&raw, &callbacks, ws) != 0 || !raw) {
      VLOG(LL_WARN, "connection corrupt got wslay ec:" + numText(WSLAY_ERR_NOMEM));
      ws->lastError = WSLAY_ERR_NOMEM;
      wsConnectionLost(ws);
      ws->curlCode = 1;
      return RC_FAILURE;
    }
    ws->frameCtx.reset(raw);
  }
  // Preset so that a pass that never gets as far as _curl_recv does not look like a receive error.
  ws->passRecvCode = CURLE_AGAIN;
  ws->passRecvBytes = 0;
  ws->passRecvCalls = 0;
  int64_t parts = 0;
  int64_t frameError = 0;
  while (ws->curlHandle && parts < kMaxPartsPerPass) {
    wslay_frame_iocb iocb{};
    ssize_t r = wslay_frame_recv(ws->frameCtx.get(), &iocb);
    if (r < 0) {
      if (r != WSLAY_ERR_WANT_READ) frameError = r;
      break;
    }
    ++parts;
    if (isLogLevel(LL_VERB)) VLOG(LL_VERB, wsFrameDebugText(&iocb) + " bytes:" + numText(r));
    // A frame ends when its whole payload has arrived, whatever the parts.
    ws->framePayloadDone += iocb.data_length;
    // A payload of 10000 bytes may come as 4096, 4096 and 1808; only the third part reaches the
    // total. An empty frame is complete at once.
    bool complete = ws->framePayloadDone >= iocb.payload_length;
    if (complete) ws->framePayloadDone = 0;
    if (iocb.opcode >= 8) {
      // Control frames are short (at most 125 bytes) and are handled whole.
      ws->controlPayload.append(reinterpret_cast<const char*>(iocb.data), iocb.data_length);
      if (!complete) continue;
      std::string whole;
      // Empties the shared buffer before the sink runs, so the next control frame starts clean
      // even if the sink closes the connection.
      whole.swap(ws->controlPayload);
      _curlCb_recvSink(reinterpret_cast<const uint8_t*>(whole.data()), static_cast<int64_t>(whole.size()),
                       iocb.opcode, iocb.fin, ws);
    } else {
      // wslay repeats the frame's fin on every part; passing 0 until the last one keeps the
      // receiver from ending the message early.
      _curlCb_recvSink(iocb.data, static_cast<int64_t>(iocb.data_length), iocb.opcode,
                       complete ? iocb.fin : 0, ws);
    }
  }
  if (!ws->curlHandle) {
    // Closed by a close frame, or a pong or echo that could not be sent.
    ws->curlCode = 0;
    return 0;
  }
  if (frameError != 0) {
    VLOG(LL_WARN, "connection corrupt got wslay ec:" + numText(frameError));
    ws->lastError = static_cast<int32_t>(frameError);
    wsConnectionLost(ws);
    ws->curlCode = 1;
    return RC_FAILURE;
  }
  if (ws->passRecvCode != CURLE_OK && ws->passRecvCode != CURLE_AGAIN) {
    // Copied first, so the reported code does not depend on what wsConnectionLost leaves in ws.
    int64_t code = ws->passRecvCode;
    VLOG(LL_WARN, " connection gone");
    wsConnectionLost(ws);
    ws->curlCode = code;
    return RC_FAILURE;
  }
  // Bytes received before the peer closed are still parsed; the loss is reported once the buffer
  // is used up.
  if (ws->peerClosed && ws->recvRead >= ws->recvLength) {
    VLOG(LL_WARN, " connection gone");
    wsConnectionLost(ws);
    ws->curlCode = CURLE_RECV_ERROR;
    return RC_FAILURE;
  }
  // Parts can also come from bytes buffered by an earlier pass, so they count as success without a
  // new receive.
  ws->curlCode = (ws->passRecvBytes > 0 || parts > 0) ? 0 : ws->passRecvCode;
  return 0;
}

std::string CURL_getCloseStatus(const uint8_t* payload, int64_t length, uint16_t* status) {
  if (!payload || length < 2) return "";
  // The status is big-endian: 0x03 0xE9 gives 3 * 256 + 233 = 1001. With fewer than two bytes
  // *status stays untouched.
  uint16_t code = static_cast<uint16_t>(payload[0] * 256 + payload[1]);
  std::string reason(reinterpret_cast<const char*>(payload + 2), static_cast<size_t>(length - 2));
  VLOG(LL_VERB, "statusCode:" + numText(code) + " statusText '" + reason + "'");
  if (status) *status = code;
  return reason;
}

int64_t CURL_closeSocket(WsConnection* ws, int64_t waitMs) {
  VLOG(LL_VERB, "closing socket");
  if (!ws->curlHandle) {
    VLOG(LL_VERB, "socket already closed");
    return RC_INVALID;
  }
  // Set before any receiving, so that the sink takes the peer's close frame as the answer and does
  // not echo it.
  ws->closeSent = 1;
  const uint8_t goingAway[2] = {0x03, 0xE9};
  (void)sendWhole(ws, goingAway, 2, 8, false);
  if (waitMs > 0) {
    Timeout timeout;
    startTimeout(&timeout, 10, waitMs);
    // Data frames that arrive during the wait still go to onMessage. With waitMs 0 the handle is
    // dropped right after the close frame.
    while (ws->curlHandle) {
      (void)CURL_recv(ws);
      if (!ws->curlHandle) {
        VLOG(LL_VERB, "done closing");
        break;
      }
      if (timeoutReached(&timeout)) break;
    }
  }
  if (ws->curlHandle) {
    VLOG(LL_WARN, "closing it the hard way");
    _curl_cleanup(ws);
  }
  return 0;
}
