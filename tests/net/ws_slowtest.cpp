// Websocket sends that run into the 8-second send window of a peer that reads nothing.
#include <gtest/gtest.h>

#include "net/curlWs.h"
#include "net/ws_support.h"
#include "net/wslayFrames.h"

namespace {

TEST(WsSlow, FrameSentOnlyInPartClosesTheConnection) {
  std::atomic<bool> done{false};
  wst::RawWsServer server(false, [&](wst::RawPeer& peer) {
    peer.writeAll(wst::acceptReply(peer.readRequest()));
    // Reads nothing more: the client's send stalls once the socket buffers are full.
    vt::waitUntil([&] { return done.load(); }, 30000, 20);
  });
  ASSERT_TRUE(server.ok());
  WsConnection ws;
  wst::Recorder rec;
  rec.attach(&ws);
  ws.url = server.url("/vnws");
  ASSERT_EQ(CURL_openSocket(&ws), 0);
  std::string huge(64 * 1024 * 1024, 'q');
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CURL_sendString(&ws, huge), 99);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  done = true;
  EXPECT_FALSE(ws.curlHandle);  // the peer could not make sense of anything sent after a cut frame
  EXPECT_GE(seconds, 7);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec.parts[0].opcode, 8);
  EXPECT_TRUE(rec.parts[0].nullPayload);
  EXPECT_EQ(CURL_sendString(&ws, "later"), 99);
}

}  // namespace
