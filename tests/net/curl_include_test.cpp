// The transport helpers: URL parts, header parsing, error texts, CA search, certificate mode, pool keys and the debug log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/log.h"
#include "core/threadblock.h"
#include "net/curl_include.h"
#include "net/http.h"
#include "net/pool.h"
#include "support/casename.h"
#include "support/testsupport.h"

namespace {

struct UrlPartCase {
  const char* url;
  const char* code;
  const char* expected;
};

class UrlPart : public ::testing::TestWithParam<UrlPartCase> {};

TEST_P(UrlPart, Cuts) {
  const auto& c = GetParam();
  EXPECT_EQ(CURL_getUrlPart(c.url, c.code), c.expected) << c.url << " " << c.code;
}

constexpr const char* kFull = "https://ann:s3cret@box.example.org:8443/a/b.php?x=1&y=2#frag";

INSTANTIATE_TEST_SUITE_P(
    Table, UrlPart,
    ::testing::Values(UrlPartCase{kFull, "/PC/", "https"}, UrlPartCase{kFull, "/US/", "ann"},
                      UrlPartCase{kFull, "/PS/", "s3cret"}, UrlPartCase{kFull, "/WS/", "box.example.org"},
                      UrlPartCase{kFull, "/PO/", "8443"}, UrlPartCase{kFull, "/PT/", "a/b.php"},
                      UrlPartCase{kFull, "/PM/", "x=1&y=2"}, UrlPartCase{kFull, "/XX/", ""},
                      UrlPartCase{"https://box.example.org/vnws", "/PO/", ""},
                      UrlPartCase{"https://box.example.org/vnws", "/US/", ""},
                      UrlPartCase{"https://box.example.org/vnws", "/PS/", ""},
                      UrlPartCase{"https://box.example.org/vnws", "/PM/", ""},
                      UrlPartCase{"https://ann@box.example.org/", "/PS/", ""},
                      UrlPartCase{"https://ann@box.example.org/", "/US/", "ann"},
                      UrlPartCase{"wss://box.example.org:443/vnws", "/PT/", "vnws"},
                      UrlPartCase{"box.example.org/x", "/PC/", "box.example.org/x"},
                      UrlPartCase{"box.example.org/x", "/WS/", "box.example.org"},
                      UrlPartCase{"http://127.0.0.1:8080", "/WS/", "127.0.0.1"},
                      UrlPartCase{"http://127.0.0.1:8080", "/PO/", "8080"}),
    [](const auto& info) { return vt::caseName(info.index, info.param.code); });

struct HeaderCase {
  const char* line;
  const char* name;
  const char* value;
  int64_t httpCode;  // -1: unchanged
};

class HeaderParser : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderParser, SplitsAtFirstColonAndReadsStatus) {
  const auto& c = GetParam();
  HttpRequest request;
  request.httpCode = -1;
  EXPECT_EQ(_curl_handleHeader(c.line, &request), 0);
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].name, c.name);
  EXPECT_EQ(request.headers[0].value, c.value);
  EXPECT_EQ(request.httpCode, c.httpCode);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderParser,
    ::testing::Values(HeaderCase{"Content-Type: text/html; charset=UTF-8\r\n", "Content-Type", "text/html; charset=UTF-8", -1},
                      HeaderCase{"X-Test:  a: b \r\n", "X-Test", "a: b", -1},
                      HeaderCase{"HTTP/1.1 200 OK\r\n", "", "HTTP/1.1 200 OK", 200},
                      HeaderCase{"HTTP/1.1 404 Not Found\n", "", "HTTP/1.1 404 Not Found", 404},
                      HeaderCase{"HTTP/2 500\r\n", "", "HTTP/2 500", 500},
                      HeaderCase{"HTTP/1.1 abc\r\n", "", "HTTP/1.1 abc", 0},
                      HeaderCase{"http/1.1 200 OK\r\n", "", "http/1.1 200 OK", -1},
                      HeaderCase{"\r\n", "", "", -1}),
    [](const auto& info) { return vt::caseName(info.index, info.param.line); });

TEST(HeaderParser, LastStatusLineWins) {
  HttpRequest request;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "Server: x\r\n", "\r\n"})
    ASSERT_EQ(_curl_handleHeader(line, &request), 0);
  EXPECT_EQ(request.httpCode, 201);
  ASSERT_EQ(request.headers.size(), 5u);
  EXPECT_EQ(request.headers[3].name, "Server");
}

TEST(CurlErrorText, ProxyHintOnlyFor35) {
  std::string t35 = _curl_errorText(35);
  EXPECT_EQ(t35.rfind("SSL connect error", 0), 0u) << t35;
  EXPECT_NE(t35.find(". Most likely your proxy server intercepts the SSL connection or does not allow you to connect "
                     "to all CRL of the certificates. Best to look into the proxy server logfile to find blocked calls."),
            std::string::npos);
  EXPECT_EQ(_curl_errorText(7), "Couldn't connect to server");
}

TEST(CurlVersion, LineNamesLibraryTlsAndFeatures) {
  std::string line = CURL_getVersionInfo();
  EXPECT_EQ(line.rfind("cURL Version: 7.", 0), 0u) << line;
  EXPECT_NE(line.find(") SSLVersion: OpenSSL/"), std::string::npos) << line;
  EXPECT_NE(line.find(" LibZVersion: "), std::string::npos) << line;
  EXPECT_NE(line.find(" Features: SSL"), std::string::npos) << line;
  EXPECT_NE(curlApi(), nullptr);
}

TEST(CurlCaSearch, FirstExistingHonoursFolderMarker) {
  vt::TempDir dir("ca");
  vt::writeFile(dir / "bundle.pem", "");
  std::string folder = dir.path() + "/";
  EXPECT_EQ(_curl_firstExisting({"", dir / "missing.pem", dir / "bundle.pem"}), dir / "bundle.pem");
  // A path ending in "/" qualifies only as a folder; a folder without it does not qualify as a file.
  EXPECT_EQ(_curl_firstExisting({dir / "bundle.pem/", dir.path(), folder}), folder);
  EXPECT_EQ(_curl_firstExisting({"", dir / "nothing"}), "");
}

// The update traffic's context keeps every check on, in every build and under every switch.
TEST(CertMode, StrictContextIgnoresEverySwitch) {
  CurlContext ctx;
  ctx.strictCerts = 1;
  ctx.ignoreSslCerts = 1;
  setenv("VN_IGNORESSL", "1", 1);
  for (const char* url : {"https://h/x", "wss://h/vnws", "smtps://h:465"})
    for (int64_t ignore : {0, 1}) EXPECT_EQ(curlCertMode(url, &ctx, ignore), 0) << url << ignore;
  unsetenv("VN_IGNORESSL");
}

struct CertModeCase {
  const char* url;
  uint8_t ctxIgnore;
  int64_t ignoreSsl;
  const char* envIgnore;
  int64_t release;
  int64_t dev;
};

class CertMode : public ::testing::TestWithParam<CertModeCase> {};

TEST_P(CertMode, ChecksStayOnInReleaseBuilds) {
  const auto& c = GetParam();
  CurlContext ctx;
  ctx.ignoreSslCerts = c.ctxIgnore;
  if (c.envIgnore) setenv("VN_IGNORESSL", c.envIgnore, 1);
  else unsetenv("VN_IGNORESSL");
#ifdef VANTORO_DEV_BUILD
  int64_t expected = c.dev;
#else
  int64_t expected = c.release;
#endif
  EXPECT_EQ(curlCertMode(c.url, &ctx, c.ignoreSsl), expected);
  unsetenv("VN_IGNORESSL");
}

INSTANTIATE_TEST_SUITE_P(Table, CertMode,
                         ::testing::Values(CertModeCase{"https://h/x", 0, 0, nullptr, 0, 0},
                                           CertModeCase{"https://h/x", 1, 0, nullptr, 0, 2},
                                           CertModeCase{"https://h/x", 0, 1, nullptr, 0, 2},
                                           CertModeCase{"wss://h/vnws", 1, 1, nullptr, 0, 2},
                                           CertModeCase{"https://h/x", 0, 0, "1", 0, 1},
                                           CertModeCase{"https://h/x", 0, 0, "0", 0, 0},
                                           CertModeCase{"https://h/x", 0, 0, "yes", 0, 0},
                                           // The mail sender's own setting (confirmed by the user) holds in every build.
                                           CertModeCase{"SMTP://mail.example.org", 0, 1, nullptr, 2, 2},
                                           CertModeCase{"smtps://mail.example.org", 1, 0, nullptr, 0, 2}),
    [](const auto& info) { return vt::caseName(info.index, info.param.url); });

TEST(CurlContextTest, NewContextProvesTheSettings) {
  int64_t err = -1;
  auto ctx = CURL_NewContext("127.0.0.1:3128", "u", "p", &err, 0);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(ctx->proxyServer, "127.0.0.1:3128");
  EXPECT_EQ(ctx->proxyUser, "u");
  EXPECT_EQ(ctx->proxyPassword, "p");
  EXPECT_EQ(CURL_FreeContext(ctx), 0);
  EXPECT_EQ(ctx, nullptr);
}

TEST(CurlPoolKey, CarriesCertModeAndNoProxyPassword) {
  setThreadName("keytest");
  CurlContext a{"proxy.local:3128", "ann", "topsecret-password", 0};
  CurlContext b{"proxy.local:3128", "ann", "other-password", 0};
  std::string ka = curlPoolKey("https://box.example.org:8443/x", &a, 1, 0);
  std::string kb = curlPoolKey("https://box.example.org:8443/x", &b, 1, 0);
  EXPECT_EQ(ka.find("topsecret"), std::string::npos) << ka;
  EXPECT_NE(ka, kb);  // another password must not reuse a handle authenticated with the first
  EXPECT_EQ(ka, curlPoolKey("https://box.example.org:8443/y", &a, 1, 0));
  EXPECT_EQ(ka.rfind("https|8443|box.example.org|1|0|proxy.local:3128,ann,#", 0), 0u) << ka;
  EXPECT_EQ(ka.substr(ka.size() - 8), "|keytest");
  // The mail sender's certificate switch changes the key, so such a handle never serves a checked request.
  EXPECT_NE(curlPoolKey("smtp://mail.example.org", nullptr, 1, 1), curlPoolKey("smtp://mail.example.org", nullptr, 1, 0));
}

TEST(CurlPoolKey, UnnamedThreadGetsHexName) {
  std::string key, name;
  std::thread([&] {
    setThreadName("");
    key = curlPoolKey("http://h/", nullptr, 1, 0);
    name = threadBlock().threadName;
  }).join();
  ASSERT_EQ(name.rfind("thread_", 0), 0u);
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 7), std::string::npos) << name;
  EXPECT_EQ(key, "http||h|1|0|,,|" + name);  // no port in the URL: empty
}

}  // namespace

namespace {

TEST(CurlDebugLog, CredentialsAndBodiesStayOutOfTheLog) {
  vt::LogCapture capture;
  std::string head =
      "CONNECT h:443 HTTP/1.1\r\nProxy-Authorization: Basic YW5uOnNlY3JldA==\r\nAuthorization: Bearer tok123\r\n\r\n";
  std::string body = R"({"password":"hunter2"})";
  std::string text = "\nConnected to h\r\n";
  EXPECT_EQ(_curlCb_debug(nullptr, CURLINFO_HEADER_OUT, head.data(), head.size(), nullptr), 0);
  EXPECT_EQ(_curlCb_debug(nullptr, CURLINFO_DATA_OUT, body.data(), body.size(), nullptr), 0);
  EXPECT_EQ(_curlCb_debug(nullptr, CURLINFO_TEXT, text.data(), text.size(), nullptr), 0);
  std::string log = capture.text();
  EXPECT_EQ(log.find("YW5uOnNlY3JldA"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok123"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_NE(log.find("Proxy-Authorization: ---PASSWORD---"), std::string::npos) << log;
  EXPECT_NE(log.find("CURL: [22 bytes of data]"), std::string::npos) << log;
  EXPECT_NE(log.find("CURL: Connected to h\n"), std::string::npos) << log;
}

}  // namespace

namespace {

TEST(CurlCertSwitch, EnvironmentSwitchOnlyInTheDeveloperBuildAndLoudly) {
  vt::LogCapture capture(LL_WARN);
  setenv("VN_IGNORESSL", "1", 1);
  for (int i = 0; i < 2; ++i) {
    CurlHandle h = _curl_initConnection("https://box.example.org/", nullptr, 1, 0);
    EXPECT_NE(h, nullptr);
  }
  unsetenv("VN_IGNORESSL");
  std::string log = capture.text();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("CRIT: _curl_initConnection(", at)) != std::string::npos; ++at) ++lines;
#ifdef VANTORO_DEV_BUILD
  EXPECT_EQ(lines, 2u) << log;  // one per handle
#else
  EXPECT_EQ(lines, 0u) << log;
#endif
}

}  // namespace
