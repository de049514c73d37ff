// Websocket connection and frames against a raw peer that splits and merges writes, plain and over TLS, and against the provider stand-in.
#include <gtest/gtest.h>

#include "net/curlWs.h"
#include "net/ws_support.h"
#include "net/wslayFrames.h"

namespace {

using wst::RawPeer;
using wst::RawWsServer;
using wst::Recorder;

// Receives until the condition holds (bounded in time).
bool pump(WsConnection& ws, const std::function<bool()>& done, int64_t timeoutMs = 5000) {
  // Polls every 5 ms. The handle is tested before each receive because a receive can release it
  // when the connection ends; done() is still asked afterwards, so a condition may wait for
  // exactly that. Receive results are dropped, since the condition alone decides.
  return vt::waitUntil(
      [&] {
        if (ws.curlHandle) (void)CURL_recv(&ws);
        return done();
      },
      timeoutMs, 5);
}

// Joins the payloads of all parts whatever their opcode, so it gives the message text only where
// no control frames were recorded.
std::string joined(Recorder& rec) {
  std::lock_guard<std::mutex> lock(rec.mutex);
  std::string all;
  for (const auto& p : rec.parts) all += p.payload;
  return all;
}

// Runs each test twice, over plain TCP and over TLS. The tests script the server's side in a
// lambda that gets the peer, and drive the client side from the test body. Variables that a script
// fills are read after server.finish().
class WsRaw : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }
  // Opens a connection to the server and returns CURL_openSocket's result.
  int64_t open(RawWsServer& server, WsConnection& ws, Recorder* rec = nullptr) {
    EXPECT_TRUE(server.ok());
    ws.url = server.url("/sub/vnws");
    // Attached before the connection is opened, because frames can arrive together with the
    // handshake reply.
    if (rec) rec->attach(&ws);
    return CURL_openSocket(&ws);
  }
};

// ------------------------------------------------------------------ handshake

TEST_P(WsRaw, RequestLinesAndAcceptedReply) {
  std::string request;
  RawWsServer server(tls(), [&](RawPeer& peer) {
    request = peer.readRequest();
    peer.writeAll(wst::acceptReply(request));
    peer.readsEnd(3000);
  });
  WsConnection ws;
  ASSERT_EQ(open(server, ws), 0);
  EXPECT_EQ(ws.connected, 1);
  EXPECT_EQ(ws.curlCode, 0);
  EXPECT_EQ(ws.httpCode, 101);
  EXPECT_TRUE(ws.curlHandle);
  EXPECT_GT(deadlineRemaining(&ws.idleDeadline), 590000);
  EXPECT_EQ(CURL_closeSocket(&ws, 0), 0);
  // The script fills request, so it has to be finished before the lines are taken apart.
  server.finish();

  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < request.size()) {
    size_t eol = request.find("\r\n", pos);
    lines.push_back(request.substr(pos, eol - pos));
    pos = eol + 2;
  }
  // The request line, six headers and the empty line that ends the header block.
  ASSERT_EQ(lines.size(), 8u) << request;
  EXPECT_EQ(lines[0], "GET /sub/vnws HTTP/1.1");
  EXPECT_EQ(lines[1], "Host: 127.0.0.1");
  EXPECT_EQ(lines[2], "Accept: */*");
  EXPECT_EQ(lines[3], "Upgrade: WebSocket");
  EXPECT_EQ(lines[4], "Connection: Upgrade");
  EXPECT_EQ(lines[5], "Sec-WebSocket-Version: 13");
  ASSERT_EQ(lines[6].rfind("Sec-WebSocket-Key: ", 0), 0u);
  // 19 is the length of "Sec-WebSocket-Key: ". The 24 characters left are what 16 bytes give in
  // base64.
  std::string key = lines[6].substr(19);
  EXPECT_EQ(key.size(), 24u);
  // The client must have worked out the same accept value from its key that the server derives,
  // since the reply is checked against it.
  EXPECT_EQ(ws.expectedAccept, wst::acceptFor(key));
  EXPECT_EQ(lines[7], "");
}

// A server reply and the state it must leave in the connection. The reply is a function of the
// request because a valid accept value depends on the key sent there.
struct ReplyCase {
  const char* name;
  // The reply for a request; cut points of the reply's write (empty = one write).
  std::function<std::string(const std::string&)> reply;
  // Offsets into the whole reply, in rising order: {10, 34} means bytes 0 to 9, then 10 to 33,
  // then the rest.
  std::vector<size_t> cuts;
  int64_t result;
  int64_t curlCode;
  int64_t httpCode;
  int32_t lastError;
};

// The accepted cases differ only in where the reply is cut, so the header parser must not depend
// on whole lines per receive. Refusals return 99 with curl code 23, libcurl's CURLE_WRITE_ERROR;
// httpCode and lastError tell them apart, and -200 stands for a wrong accept value.
std::vector<ReplyCase> replyCases() {
  return {
      {"accepted_in_two_writes", [](const std::string& r) { return wst::acceptReply(r); }, {40}, 0, 0, 101, 0},
      {"accepted_header_by_header", [](const std::string& r) { return wst::acceptReply(r); }, {10, 34, 55, 76, 100},
       0, 0, 101, 0},
      {"not_found",
       [](const std::string&) { return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); },
       {},
       99,
       23,
       404,
       0},
      {"wrong_accept",
       [](const std::string&) {
         // The accept value is fixed and not computed from the request, so it does not belong to
         // the key the client has just sent. Status 101 alone must not be enough.
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
       },
       {},
       99,
       23,
       101,
       -200},
      {"status_200_with_right_accept",
       [](const std::string& r) {
         // Swaps only the status line: everything from the first CR LF on, including the right
         // accept value, is kept. The case expects success, so the accept value decides and not
         // the status.
         std::string reply = wst::acceptReply(r);
         return "HTTP/1.1 200 OK" + reply.substr(reply.find("\r\n"));
       },
       {},
       0,
       0,
       200,
       0},
  };
}

TEST_P(WsRaw, HandshakeReplies) {
  for (const ReplyCase& c : replyCases()) {
    SCOPED_TRACE(c.name);
    RawWsServer server(tls(), [&](RawPeer& peer) {
      std::string request = peer.readRequest();
      peer.writeSplit(c.reply(request), c.cuts);
      peer.readsEnd(2000);
    });
    WsConnection ws;
    EXPECT_EQ(open(server, ws), c.result);
    EXPECT_EQ(ws.curlCode, c.curlCode);
    EXPECT_EQ(ws.httpCode, c.httpCode);
    EXPECT_EQ(ws.lastError, c.lastError);
    // A handle remains exactly when the open succeeded; a refused handshake must not leave one
    // behind.
    EXPECT_EQ(static_cast<bool>(ws.curlHandle), c.result == 0);
    if (ws.curlHandle) (void)CURL_closeSocket(&ws, 0);
    server.finish();
  }
}

TEST_P(WsRaw, FrameInTheSameWriteAsTheReply) {
  RawWsServer server(tls(), [&](RawPeer& peer) {
    std::string request = peer.readRequest();
    // Reply and two frames go out as one block. Bytes that follow the header block in the same
    // receive belong to the frames and must not be lost with the handshake.
    peer.writeAll(wst::acceptReply(request) + wst::frameBytes(1, true, "[\"first\"]") +
                  wst::frameBytes(1, true, "[\"second\"]"));
    peer.readsEnd(3000);
  });
  WsConnection ws;
  Recorder rec;
  ASSERT_EQ(open(server, ws, &rec), 0);
  ASSERT_TRUE(pump(ws, [&] { return rec.size() >= 2; }));
  EXPECT_EQ(rec.parts[0].payload, "[\"first\"]");
  EXPECT_EQ(rec.parts[0].fin, 1);
  EXPECT_EQ(rec.parts[1].payload, "[\"second\"]");
  (void)CURL_closeSocket(&ws, 0);
}

TEST_P(WsRaw, NoServerListening) {
  WsConnection ws;
  // The port was free a moment ago, so nothing should be listening on it.
  ws.url = std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(vt::freeLoopbackPort()) + "/vnws";
  EXPECT_EQ(CURL_openSocket(&ws), 99);
  EXPECT_EQ(ws.curlCode, CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(ws.curlHandle);
}

TEST_P(WsRaw, ReopeningReplacesTheOldHandle) {
  // Atomic because both servers run the same script and count into it.
  std::atomic<int> served{0};
  auto script = [&](RawPeer& peer) {
    std::string request = peer.readRequest();
    peer.writeAll(wst::acceptReply(request));
    ++served;
    peer.readsEnd(3000);
  };
  RawWsServer first(tls(), script), second(tls(), script);
  WsConnection ws;
  ASSERT_EQ(open(first, ws), 0);
  ws.url = second.url("/vnws");
  ASSERT_EQ(CURL_openSocket(&ws), 0);  // the first connection is released, not leaked
  // The script waits for the end of the stream, which it sees only if opening the second
  // connection closed the first.
  first.finish();                      // its peer saw the end of the stream
  EXPECT_EQ(served.load(), 2);
  (void)CURL_closeSocket(&ws, 0);
}

// ------------------------------------------------------------------ frames

TEST_P(WsRaw, NothingWaiting) {
  RawWsServer server(tls(), [&](RawPeer& peer) {
    peer.writeAll(wst::acceptReply(peer.readRequest()));
    peer.readsEnd(3000);
  });
  WsConnection ws;
  Recorder rec;
  ASSERT_EQ(open(server, ws, &rec), 0);
  // No data is not an error: the call returns 0, CURLE_AGAIN tells the reason, and the handle
  // stays usable.
  EXPECT_EQ(CURL_recv(&ws), 0);
  EXPECT_EQ(ws.curlCode, CURLE_AGAIN);
  EXPECT_EQ(rec.size(), 0u);
  EXPECT_TRUE(ws.curlHandle);
  (void)CURL_closeSocket(&ws, 0);
}

TEST_P(WsRaw, PingIsAnsweredWithTheSamePayload) {
  // The ping is 6 bytes, 2 of header and 4 of payload, cut at 1 and 3: the header itself is split,
  // and its second byte arrives with the first payload byte. The payload contains a NUL and a byte
  // that is not valid UTF-8, so it must be handled by length and not as text.
  RawPeer::Frame pong;
  RawWsServer server(tls(), [&](RawPeer& peer) {
    peer.writeAll(wst::acceptReply(peer.readRequest()));
    // The ping's header and payload arrive in separate receives.
    peer.writeSplit(wst::frameBytes(9, true, std::string("p\0n\xFF", 4)), {1, 3});
    peer.readFrame(&pong);
    peer.readsEnd(3000);
  });
  WsConnection ws;
  Recorder rec;
  ASSERT_EQ(open(server, ws, &rec), 0);
  ASSERT_TRUE(pump(ws, [&] { return rec.size() >= 1; }));
  EXPECT_EQ(rec.parts[0].opcode, 9);
  EXPECT_EQ(rec.parts[0].payload, std::string("p\0n\xFF", 4));
  (void)CURL_closeSocket(&ws, 0);
  server.finish();
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_TRUE(pong.fin);
  // Frames from a client to a server must be masked, control frames included.
  EXPECT_TRUE(pong.masked);
  EXPECT_EQ(pong.payload, std::string("p\0n\xFF", 4));
}

TEST_P(WsRaw, PeerCloseIsEchoedAndReleases) {
  RawPeer::Frame echo;
  bool ended = false;
  RawWsServer server(tls(), [&](RawPeer& peer) {
    peer.writeAll(wst::acceptReply(peer.readRequest()));
    peer.writeAll(wst::frameBytes(8, true, wst::closePayload(1000, "bye")));
    peer.readFrame(&echo);
    ended = peer.readsEnd(3000);
  });
  WsConnection ws;
  Recorder rec;
  ASSERT_EQ(open(server, ws, &rec), 0);
  // The test never closes the connection itself; receiving the peer's close has to answer it and
  // release the handle.
  ASSERT_TRUE(pump(ws, [&] { return !ws.curlHandle; }));
  // An orderly close is no failure, unlike the hang-up in PeerHangingUpReleasesAtOnce.
  EXPECT_EQ(ws.curlCode, 0);
  server.finish();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec.parts[0].opcode, 8);
  EXPECT_EQ(rec.parts[0].payload, wst::closePayload(1000, "bye"));
  EXPECT_EQ(echo.opcode, 8);
  EXPECT_TRUE(echo.masked);
  EXPECT_EQ(echo.payload, wst::closePayload(1000, "bye"));
  // The peer saw the stream end after the echo, so the client really let go of the connection.
  EXPECT_TRUE(ended);
}

TEST_P(WsRaw, OwnCloseCarries1001AndEndsWhenThePeerAnswers) {
  RawPeer::Frame close;
  bool moreAfterEcho = false;
  RawWsServer server(tls(), [&](RawPeer& peer) {
    peer.writeAll(wst::acceptReply(peer.readRequest()));
    if (peer.readFrame(&close)) peer.writeAll(wst::frameBytes(8, true, close.payload));
    RawPeer::Frame extra;
    moreAfterEcho = peer.readFrame(&extra);  // the client must not echo our echo
  });
  WsConnection ws;
  Recorder rec;
  ASSERT_EQ(open(server, ws, &rec), 0);
  auto start = std::chrono::steady_clock::now();
  // The second argument is the longest wait for the peer's answer, in milliseconds.
  EXPECT_EQ(CURL_closeSocket(&ws, 1000), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(ws.curlHandle);
  EXPECT_EQ(ws.closeSent, 1);
  server.finish();
  EXPECT_EQ(close.opcode, 8);
  EXPECT_TRUE(close.masked);
  // The status is sent with the high byte first: 3 * 256 + 233 = 1001.
  EXPECT_EQ(close.payload, std::string("\x03\xE9", 2));
  EXPECT_FALSE(moreAfterEcho);
  EXPECT_LT(ms, 900);  // ended by the echo, not by the wait
  // The peer's answer also reaches the callback, once.
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec.parts[0].opcode, 8);
  // Closing a connection that has no handle any more returns 77 and does nothing to the results
  // above.
  EXPECT_EQ(CURL_closeSocket(&ws, 1000), 77);
}

TEST_P(WsRaw, OwnCloseWithoutAnswerEndsHard) {
  RawPeer::Frame close;
  RawWsServer server(tls(), [&](RawPeer& peer) {
    peer.writeAll(wst::acceptReply(peer.readRequest()));
    peer.readFrame(&close);
    peer.readsEnd(3000);
  });
  WsConnection ws;
  ASSERT_EQ(open(server, ws), 0);
  // The peer reads the close frame but does not answer. The call still returns 0 and releases the
  // handle once the 200 ms are over.
  EXPECT_EQ(CURL_closeSocket(&ws, 200), 0);
  EXPECT_FALSE(ws.curlHandle);
  server.finish();
  EXPECT_EQ(close.payload, std::string("\x03\xE9", 2));
}

TEST_P(WsRaw, MessageInThreeFragments) {
  RawWsServer server(tls(), [&](RawPeer& peer) {
    peer.writeAll(wst::acceptReply(peer.readRequest()));
    // The first fragment carries the text opcode 1, the later ones opcode 0, and only the last has
    // the final flag. Control frames may come between the fragments of a message.
    peer.writeAll(wst::frameBytes(1, false, "[\"ab") + wst::frameBytes(0, false, "cd") +
                  wst::frameBytes(9, true, "") +  // a ping between the fragments
                  wst::frameBytes(0, true, "ef\"]"));
    RawPeer::Frame pong;
    peer.readFrame(&pong);  // the answer to the ping
    peer.readsEnd(3000);
  });
  WsConnection ws;
  Recorder rec;
  ASSERT_EQ(open(server, ws, &rec), 0);
  // A part may reach the callback in pieces when the bytes arrive so; what
  // counts is the order, the opcodes and that only the last piece ends the message.
  ASSERT_TRUE(pump(ws, [&] {
    std::lock_guard<std::mutex> lock(rec.mutex);
    // The opcode is tested as well, because the ping is also a final frame and would otherwise end
    // the wait too early.
    return !rec.parts.empty() && rec.parts.back().fin == 1 && rec.parts.back().opcode == 0;
  }));
  std::string text;
  size_t pings = 0;
  for (size_t i = 0; i < rec.parts.size(); ++i) {
    const auto& p = rec.parts[i];
    if (p.opcode == 9) {
      ++pings;
      EXPECT_EQ(text, "[\"abcd") << "the ping comes between the second and third fragment";
      continue;
    }
    // Only the first piece of the message reports opcode 1. Every later piece reports 0, even if
    // it belongs to the first fragment.
    EXPECT_EQ(p.opcode, text.empty() ? 1 : 0) << i;
    EXPECT_EQ(p.fin, i + 1 == rec.parts.size() ? 1 : 0) << i;
    text += p.payload;
  }
  EXPECT_EQ(pings, 1u);

  EXPECT_EQ(text, "[\"abcdef\"]");
  (void)CURL_closeSocket(&ws, 0);
}

TEST_P(WsRaw, FramesSplitAndMergedAcrossWrites) {
  // Three frames, the second one's header cut in two and the third glued to the
  // second's tail: every frame arrives whole and in order, nothing is dropped.
  std::string a = wst::frameBytes(1, true, "[\"one\"]");
  // 300 bytes do not fit the short length field, so this header has 4 bytes instead of 2.
  std::string b = wst::frameBytes(1, true, std::string(300, 'x'));
  std::string c = wst::frameBytes(1, true, "[\"three\"]");
  std::string all = a + b + c;
  RawWsServer server(tls(), [&](RawPeer& peer) {
    peer.writeAll(wst::acceptReply(peer.readRequest()));
    // The first frame is 2 + 7 = 9 bytes, so the cuts fall at 10, 12 and 209. The writes are:
    // frame one with the first header byte of frame two; two more header bytes; the last header
    // byte with 196 bytes of payload; the remaining 104 with frame three.
    peer.writeSplit(all, {a.size() + 1, a.size() + 3, a.size() + 200});
    peer.readsEnd(3000);
  });
  WsConnection ws;
  Recorder rec;
  ASSERT_EQ(open(server, ws, &rec), 0);
  std::vector<std::string> messages;
  std::string gathering;
  ASSERT_TRUE(pump(ws, [&] {
    std::lock_guard<std::mutex> lock(rec.mutex);
    // The recorder keeps all parts, so each poll rebuilds the messages from the start; without
    // clearing they would be counted again every time.
    messages.clear();
    gathering.clear();
    for (const auto& p : rec.parts) {
      gathering += p.payload;
      if (p.fin) {
        messages.push_back(gathering);
        gathering.clear();
      }
    }
    return messages.size() >= 3;
  }));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "[\"one\"]");
  EXPECT_EQ(messages[1], std::string(300, 'x'));
  EXPECT_EQ(messages[2], "[\"three\"]");
  (void)CURL_closeSocket(&ws, 0);
}

TEST_P(WsRaw, OneFrameOf100KB) {
  std::string payload;
  // Rising numbers make the text differ from place to place, so a lost, repeated or swapped block
  // shows up, which a single repeated letter would hide.
  for (int i = 0; payload.size() < 100 * 1024; ++i) payload += std::to_string(i) + ",";
  payload.resize(100 * 1024);
  RawWsServer server(tls(), [&](RawPeer& peer) {
    peer.writeAll(wst::acceptReply(peer.readRequest()));
    std::string frame = wst::frameBytes(1, true, payload);
    peer.writeSplit(frame, {5000, 40000, 70001});
    peer.readsEnd(3000);
  });
  WsConnection ws;
  Recorder rec;
  ASSERT_EQ(open(server, ws, &rec), 0);
  ASSERT_TRUE(pump(ws, [&] {
    std::lock_guard<std::mutex> lock(rec.mutex);
    return !rec.parts.empty() && rec.parts.back().fin == 1;
  }));
  EXPECT_EQ(joined(rec), payload);
  // Pieces before the last must not claim to end the message, although the frame on the wire has
  // the final flag set.
  for (size_t i = 0; i + 1 < rec.parts.size(); ++i) EXPECT_EQ(rec.parts[i].fin, 0) << i;
  // A frame of this size, sent in four writes, is handed on as it arrives and not collected first.
  EXPECT_GT(rec.size(), 1u);
  (void)CURL_closeSocket(&ws, 0);
}

TEST_P(WsRaw, PeerHangingUpReleasesAtOnce) {
  RawWsServer server(tls(), [&](RawPeer& peer) {
    peer.writeAll(wst::acceptReply(peer.readRequest()));
    peer.writeAll(wst::frameBytes(1, true, "[\"last\"]"));
    peer.hangUp();
  });
  WsConnection ws;
  Recorder rec;
  ASSERT_EQ(open(server, ws, &rec), 0);
  // Keeps the result of the last receive, the one that released the handle; pump() would drop it.
  int64_t result = 0;
  ASSERT_TRUE(vt::waitUntil(
      [&] {
        if (ws.curlHandle) result = CURL_recv(&ws);
        return !ws.curlHandle;
      },
      5000, 5));
  EXPECT_EQ(result, 99);
  // The frame sent before the hang-up is still delivered, and the loss is reported after it.
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec.parts[0].payload, "[\"last\"]");
  EXPECT_EQ(rec.parts[1].opcode, 8);  // the callback learns of the loss as an empty close
  EXPECT_TRUE(rec.parts[1].nullPayload);
}

TEST_P(WsRaw, TextMessagesGoOutMaskedInOneFrame) {
  // Sized up front, because the server's script writes into both elements by reference.
  std::vector<RawPeer::Frame> frames(2);
  RawWsServer server(tls(), [&](RawPeer& peer) {
    peer.writeAll(wst::acceptReply(peer.readRequest()));
    peer.readFrame(&frames[0]);
    peer.readFrame(&frames[1]);
  });
  WsConnection ws;
  ASSERT_EQ(open(server, ws), 0);
  std::string umlauts = "{\"op\":\"gr\xC3\xBC\xC3\x9F\"}";
  // More than 65535 bytes, so the frame needs the 64-bit length field; the text above gets by with
  // the short one.
  std::string big(70000, 'z');
  EXPECT_EQ(CURL_sendString(&ws, umlauts), 0);
  EXPECT_EQ(CURL_sendString(&ws, big), 0);
  // Waits until the script has read both frames; only then may the test look at them.
  server.finish();
  EXPECT_EQ(frames[0].opcode, 1);
  EXPECT_TRUE(frames[0].fin);
  EXPECT_TRUE(frames[0].masked);
  EXPECT_EQ(frames[0].payload, umlauts);
  EXPECT_EQ(frames[1].payload, big);
  // Each frame has its own unpredictable mask.
  EXPECT_EQ(frames[0].maskKey.size(), 4u);
  // The masks are random 4-byte values, so two equal ones are possible in principle but only about
  // once in four billion runs.
  EXPECT_NE(frames[0].maskKey, frames[1].maskKey);
  EXPECT_NE(frames[0].maskKey, std::string(4, '\0'));
  (void)CURL_closeSocket(&ws, 0);
}

TEST_P(WsRaw, BrokenFrameClosesTheConnection) {
  RawWsServer server(tls(), [&](RawPeer& peer) {
    peer.writeAll(wst::acceptReply(peer.readRequest()));
    // A ping may not be fragmented: the stream cannot be trusted after it.
    peer.writeAll(wst::frameBytes(9, false, "x"));
    peer.readsEnd(3000);
  });
  WsConnection ws;
  Recorder rec;
  ASSERT_EQ(open(server, ws, &rec), 0);
  int64_t result = 0;
  ASSERT_TRUE(vt::waitUntil(
      [&] {
        if (ws.curlHandle) result = CURL_recv(&ws);
        return !ws.curlHandle;
      },
      5000, 5));
  // A protocol error ends the connection like a lost peer, with result 99. The negative lastError
  // marks the frame layer as its source.
  EXPECT_EQ(result, 99);
  EXPECT_EQ(ws.curlCode, 1);
  EXPECT_LT(ws.lastError, 0);
}

// The parameter becomes the end of the test name, so a failure shows at once whether it concerns
// plain or tls.
INSTANTIATE_TEST_SUITE_P(Transport, WsRaw, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "tls" : "plain"; });

// ------------------------------------------------------------------ against the provider stand-in

class WsStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin.ok());
    // The certificate authority is set for the whole process, so it has to be in place before a
    // test opens its connection.
    setCurlCaCertsFile(standin.caFile());
  }
  void TearDown() override {
    EXPECT_EQ(standin.violations(), 0u);
    setCurlCaCertsFile("");
  }
  int64_t open(WsConnection& ws, Recorder& rec) {
    ws.url = standin.providerUrl() + "vnws";
    rec.attach(&ws);
    return CURL_openSocket(&ws);
  }
  wst::StandIn standin;
};

TEST_F(WsStandIn, SubscribeReplyOwnCloseAndEcho) {
  WsConnection ws;
  Recorder rec;
  ASSERT_EQ(open(ws, rec), 0) << ws.curlCode;
  // The uid comes back in the reply, which ties the answer to this request.
  std::string uid(32, 'y');
  ASSERT_EQ(CURL_sendString(&ws, R"({"op":"subscribe","boxes":[{"uid":")" + uid +
                                     R"(","email":"demo@vantoro.test","accessCode":"nope","boxId":999}]})"),
            0);
  ASSERT_TRUE(pump(ws, [&] { return rec.size() >= 1; }));
  EXPECT_EQ(rec.parts[0].payload, R"([{"uid":")" + uid + R"(","status":"unknown box"}])");
  EXPECT_EQ(rec.parts[0].fin, 1);
  EXPECT_EQ(CURL_closeSocket(&ws, 1000), 0);
  EXPECT_FALSE(ws.curlHandle);
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec.parts[1].opcode, 8);  // the stand-in's answer ended the closing
  uint16_t status = 0;
  CURL_getCloseStatus(reinterpret_cast<const uint8_t*>(rec.parts[1].payload.data()),
                      static_cast<int64_t>(rec.parts[1].payload.size()), &status);
  // The raw-peer test reads this code in the frame the client sends; here it is seen coming back
  // through the callback.
  EXPECT_EQ(status, 1001);  // echoed with our own code
}

TEST_F(WsStandIn, Refusals) {
  struct Case {
    const char* fault;
    int64_t httpCode;
    int32_t lastError;
  };
  for (const Case& c : {Case{"ws404", 404, 0}, Case{"wsBadAccept", 101, -200}}) {
    SCOPED_TRACE(c.fault);
    // The fault is ordered before the connection is opened, because it acts on the upgrade request
    // itself.
    standin.control("POST", "faults", std::string(R"({"kind":")") + c.fault + R"(","op":"upgrade"})");
    WsConnection ws;
    Recorder rec;
    EXPECT_EQ(open(ws, rec), 99);
    // The same codes as for the raw peer in replyCases(): 23 for both refusals, with httpCode and
    // lastError telling them apart.
    EXPECT_EQ(ws.curlCode, 23);
    EXPECT_EQ(ws.httpCode, c.httpCode);
    EXPECT_EQ(ws.lastError, c.lastError);
    EXPECT_FALSE(ws.curlHandle);
  }
}

TEST_F(WsStandIn, ServerCloseRightAfterUpgradeAndPings) {
  standin.control("POST", "faults", R"({"kind":"wsClose","op":"upgrade","closeCode":1011})");
  {
    WsConnection ws;
    Recorder rec;
    // The upgrade itself succeeds; the close frame comes after it and is found by receiving.
    ASSERT_EQ(open(ws, rec), 0);
    ASSERT_TRUE(pump(ws, [&] { return !ws.curlHandle; }));
    ASSERT_GE(rec.size(), 1u);
    uint16_t status = 0;
    CURL_getCloseStatus(reinterpret_cast<const uint8_t*>(rec.parts[0].payload.data()),
                        static_cast<int64_t>(rec.parts[0].payload.size()), &status);
    EXPECT_EQ(status, 1011);
  }
  // Set only after the first connection is done, so pings do not mix with the close being tested
  // there.
  standin.control("POST", "config", R"({"pingInterval":0.2})");
  WsConnection ws;
  Recorder rec;
  ASSERT_EQ(open(ws, rec), 0);
  ASSERT_TRUE(pump(ws, [&] {
    std::lock_guard<std::mutex> lock(rec.mutex);
    // Waiting for the second part shows that the connection lived on after the first one.
    return rec.parts.size() >= 2 && rec.parts[1].opcode == 9;
  }));
  EXPECT_EQ(rec.parts[0].payload, "vn");
  EXPECT_TRUE(ws.curlHandle);  // the pongs were taken
  EXPECT_EQ(CURL_closeSocket(&ws, 1000), 0);
}

}  // namespace
