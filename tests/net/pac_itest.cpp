// Proxy scripts fetched over HTTPS: certificate checks, caching and a rule that leads through a proxy.
#include <gtest/gtest.h>

#include <memory>

#include "core/clock.h"
#include "core/log.h"
#include "net/ProxyAutoConfig.h"
#include "net/curl_include.h"
#include "net/http.h"
#include "support/netservers.h"
#include "support/testsupport.h"

// The script engine inside pacparser keeps the answers of FindProxyForURL in a
// cache of its own and does not free it when the engine is cleaned up.
extern "C" const char* __lsan_default_suppressions() { return "leak:GetProxyAutoConfig\n"; }

namespace {

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}

// Scripts served over HTTPS by a server that the test CA vouches for.
struct PacServerFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_FALSE(vt::testCa().cert.empty());
    log_ = std::make_unique<vt::LogCapture>();
    pac_ClearFetchCache();
  }
  void TearDown() override {
    log_.reset();
    pac_FreePacLib();
    pac_ClearFetchCache();
  }
  vt::TempDir dir{"pacsrv"};
  std::unique_ptr<vt::LogCapture> log_;
};

TEST_F(PacServerFixture, ScriptFromHttpsIsCheckedAndKeptForAFewMinutes) {
  auto [cert, key] = vt::issueServerCert(dir.path(), {"localhost"}, {"127.0.0.1"});
  vt::HttpTestServer server(cert, key);
  ASSERT_TRUE(server.ok());
  vt::FakeClock clock;
  std::string location = server.url("/pac/PROXY%20p9:1");
  auto asked = [&] { return occurrences(server.requestLog(), "GET /pac/"); };
  EXPECT_EQ(GetProxyAutoConfig(location, "https://box.example.org/"), "PROXY p9:1");
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(GetProxyAutoConfig(location, "https://box.example.org/"), "PROXY p9:1");
  EXPECT_EQ(asked(), 1u) << "kept";
  clock.advanceMs(300001);
  EXPECT_EQ(GetProxyAutoConfig(location, "https://box.example.org/"), "PROXY p9:1");
  EXPECT_EQ(asked(), 2u) << "fetched again after five minutes";
  std::string log = log_->text();
  EXPECT_EQ(occurrences(log, "Try loading pac from URL [" + location + "]"), 3u);
  EXPECT_EQ(occurrences(log, "Parsing PAC file content."), 1u);
}

TEST_F(PacServerFixture, ScriptFromServerWithWrongCertificateIsNotUsed) {
  auto [cert, key] = vt::issueServerCert(dir.path(), {"other.example.org"}, {});
  vt::HttpTestServer server(cert, key);
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(GetProxyAutoConfig(server.url("/pac/PROXY%20p9:1"), "https://box.example.org/"), "DIRECT");
  EXPECT_EQ(server.requestLog(), "");
  EXPECT_NE(log_->text().find("No valid PAC file content found! Use fallback with DIRECT."),
            std::string::npos);
  EXPECT_FALSE(pac_IsLoaded());
}

// A script decides where all traffic goes: one fetched over plain http
// (which anybody on the way could replace) is not even asked for.
TEST_F(PacServerFixture, ScriptOverPlainHttpIsNotFetched) {
  vt::HttpTestServer server;
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(GetProxyAutoConfig(server.url("/pac/PROXY%20p9:1"), "https://box.example.org/"), "DIRECT");
  EXPECT_EQ(server.requestLog(), "");
  EXPECT_NE(log_->text().find("A proxy script is taken only over https or from a local file"),
            std::string::npos);
}

// The rule of a script leads a real request through a real proxy.
TEST_F(PacServerFixture, RuleLeadsThroughTheProxy) {
  vt::HttpTestServer target;
  ASSERT_TRUE(target.ok());
  vt::TinyProxy proxy;
  ASSERT_TRUE(proxy.ok());
  vt::writeFile(dir / "proxy.pac", "function FindProxyForURL(url, host) { return \"PROXY " + proxy.address() +
                                       "; DIRECT\"; }\n");
  ProxySettings settings;
  settings.selection = 2;
  settings.pacFile = dir / "proxy.pac";
  settings.server = "configured.example.org:3128";
  settings.user = "ann";
  settings.password = "Proxy-Password-Of-Another-Proxy";
  ProxyChoice choice;
  ASSERT_EQ(GetProxyForUrl(target.url("/echo"), &choice, &settings), 0);
  ASSERT_EQ(choice.proxyServer, proxy.address());
  // The script names a proxy that is not the configured one: it gets no login.
  EXPECT_EQ(choice.proxyUser, "");
  EXPECT_EQ(choice.proxyPassword, "");
  int64_t err = -1;
  auto ctx = CURL_NewContext(choice.proxyServer, choice.proxyUser, choice.proxyPassword, &err, 0);
  ASSERT_NE(ctx, nullptr);
  HttpRequest r;
  CURL_InitRequest(target.url("/echo"), &r, ctx.get());
  ASSERT_EQ(CURL_doRequest(&r), 0) << r.curlCode;
  EXPECT_EQ(r.httpCode, 200);
  EXPECT_TRUE(vt::waitUntil([&] { return proxy.log().find("GET " + target.url("/echo")) != std::string::npos; }, 3000))
      << proxy.log();
}

}  // namespace
