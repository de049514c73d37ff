// A server that goes silent ends the request within the low-speed window.
#include <gtest/gtest.h>

#include <chrono>

#include "net/http.h"
#include "support/netservers.h"

namespace {

// A silent server must not hold a worker for ever: below 1 byte/s for the
// window (a minute; two seconds here) ends the transfer, although the request
// has no overall time limit.
TEST(HttpStall, SilentServerEndsWithinTheLowSpeedWindow) {
  setLowSpeedWindowSec(2);
  vt::HttpTestServer server;
  ASSERT_TRUE(server.ok());
  HttpRequest r;
  CURL_InitRequest(server.url("/stall/5000"), &r, nullptr);
  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(CURL_doRequest(&r), 99);
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t).count();
  EXPECT_EQ(r.curlCode, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(r.httpCode, 200);
  EXPECT_GE(s, 1);
  EXPECT_LE(s, 30);
  setLowSpeedWindowSec(60);
}

}  // namespace
