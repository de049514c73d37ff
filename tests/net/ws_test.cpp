// Websocket handshake texts, close status, log masking and retry windows, without a network.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "net/curlWs.h"
#include "net/wslayFrames.h"
#include "support/casename.h"
#include "support/testsupport.h"

namespace {

// Calls the websocket helpers directly and compares their results with fixed values. The handshake
// tests go from random bytes to a base64 key, to the upgrade request that carries the key, to the
// accept value a server must answer with. The frame tests cover the close payload, the text shown
// in logs and calls on a connection that was never opened. The timeout tests move a fake clock by
// hand, so no real time has to pass.
TEST(WsHandshake, AcceptOfTheRfcExampleKey) {
  EXPECT_EQ(wsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const unsigned char sample[] = "the sample nonce";
  EXPECT_EQ(memoryToBase64(sample, 16), "dGhlIHNhbXBsZSBub25jZQ==");
}

struct RequestCase {
  const char* url;
  const char* protocol;
  const char* requestLine;
  const char* hostLine;
};

class WsUpgradeRequest : public ::testing::TestWithParam<RequestCase> {};

// The expected request is built from the case's own lines, so port, query, fragment and user info
// must be gone from what the client sends. The protocol header appears for "chat" and is left out
// for an empty protocol.
TEST_P(WsUpgradeRequest, LinesInOrder) {
  const RequestCase& c = GetParam();
  WsConnection ws;
  ws.url = c.url;
  ws.protocol = c.protocol;
  std::string expected = std::string(c.requestLine) + "\r\n" + c.hostLine +
                         "\r\nAccept: */*\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: KEY\r\n";
  if (*c.protocol) expected += std::string("Sec-WebSocket-Protocol: ") + c.protocol + "\r\n";
  expected += "\r\n";
  EXPECT_EQ(wsUpgradeRequest(&ws, "KEY"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, WsUpgradeRequest,
    ::testing::Values(RequestCase{"https://provider.example:8443/a/vnws?x=1#frag", "", "GET /a/vnws HTTP/1.1",
                                  "Host: provider.example"},
                      RequestCase{"https://user:pw@127.0.0.1/vnws", "", "GET /vnws HTTP/1.1", "Host: 127.0.0.1"},
                      RequestCase{"http://host/", "chat", "GET / HTTP/1.1", "Host: host"}),
    [](const auto& info) { return vt::caseName(info.index, info.param.url); });

TEST(WsHandshake, KeysAreFreshRandomBytes) {
  uint8_t a[16] = {}, b[16] = {};
  ASSERT_TRUE(wsRandomBytes(a, sizeof(a)));
  ASSERT_TRUE(wsRandomBytes(b, sizeof(b)));
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 16), std::string(reinterpret_cast<char*>(b), 16));
  std::string key = memoryToBase64(a, sizeof(a));
  // Sixteen bytes are five groups of three plus one byte: 20 characters, then 4 more that end in
  // "==".
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key.substr(22), "==");
}

TEST(WsFrames, CloseStatus) {
  // The first two bytes are the status, high byte first: 0x03E8 is 1000. The rest is the UTF-8
  // reason.
  const uint8_t normal[] = {0x03, 0xE8, 'b', 'y', 'e', ' ', 0xC3, 0xA4};
  uint16_t status = 7;
  EXPECT_EQ(CURL_getCloseStatus(normal, sizeof(normal), &status), "bye \xC3\xA4");
  EXPECT_EQ(status, 1000);
  EXPECT_EQ(CURL_getCloseStatus(normal, 2, nullptr), "");
  // The 7 is a marker: with fewer than two payload bytes the status must stay as the caller set
  // it.
  status = 7;
  EXPECT_EQ(CURL_getCloseStatus(normal, 1, &status), "");
  EXPECT_EQ(status, 7);
  EXPECT_EQ(CURL_getCloseStatus(nullptr, 0, &status), "");
  EXPECT_EQ(status, 7);
}

TEST(WsFrames, LoggedTextsHideAccessCodes) {
  std::string text =
      R"({"op":"subscribe","boxes":[{"uid":"u1","email":"a@b.c","accessCode":"S3CRET-code","boxId":4}]})";
  std::string shown = wsLogText(text);
  EXPECT_EQ(shown.find("S3CRET-code"), std::string::npos);
  EXPECT_NE(shown.find("\"uid\":\"u1\""), std::string::npos);
  EXPECT_NE(shown.find("\"boxId\":4"), std::string::npos);
  EXPECT_EQ(wsLogText(R"({"op":"logout"})"), R"({"op":"logout"})");
}

TEST(WsFrames, ClosedConnectionSendsNothing) {
  WsConnection ws;
  EXPECT_EQ(CURL_closeSocket(&ws, 1000), 77);
  EXPECT_EQ(CURL_sendString(&ws, "x"), 99);
  EXPECT_EQ(CURL_recv(&ws), 99);
}

TEST(WsTimeout, EndsAlsoWhenTheClockStandsStill) {
  vt::FakeClock clock;
  Timeout t;
  startTimeout(&t, 1, 20);
  // The clock never moves in this loop, so the timeout has to end by the calls themselves. The cap
  // of 1000 turns an endless wait into a failed check.
  int checks = 0;
  while (!timeoutReached(&t) && checks < 1000) ++checks;
  EXPECT_LE(checks, 21);
  startTimeout(&t, 0, 5000);
  EXPECT_EQ(timeoutReached(&t), 0);
  clock.advanceMs(5000);
  EXPECT_EQ(timeoutReached(&t), 1);
}

TEST(WsTimeout, ClockGoingBackRestartsTheWindow) {
  vt::FakeClock clock;
  Timeout t;
  startTimeout(&t, 0, 1000);
  // After the jump back, the window counts from the earlier time: 61000 ms later its 1000 ms are
  // over.
  clock.advanceMs(-60000);
  EXPECT_EQ(timeoutReached(&t), 0);
  clock.advanceMs(60000 + 1000);
  EXPECT_EQ(timeoutReached(&t), 1);
}

}  // namespace
