// HTTP requests against a loopback server: GET and multipart POST, file parts, error statuses, output files, progress and speed limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "core/appstate.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "net/curl_include.h"
#include "net/http.h"
#include "net/pool.h"
#include "support/netservers.h"
#include "support/testsupport.h"

namespace {

// Drives the HTTP client, mostly through CURL_doRequest, against servers on the loopback interface
// and checks what it leaves in the request: status, curl code, response text, headers and output
// file. The plain fixture holds a server and a temporary directory, while the HTTPS and proxy
// cases first issue server certificates from the test CA. A failed transfer returns 99, whereas an
// HTTP error status is a normal result and returns 0. The stall cases run the request on a second
// thread and end it through the shared appState.quitFlag or the request's own time limit.
int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// The plain HTTP server of most cases.
struct HttpFixture : ::testing::Test {
  // A fatal failure in SetUp keeps the test body from running, so the cases can take the server as
  // up.
  void SetUp() override { ASSERT_TRUE(server.ok()); }
  vt::HttpTestServer server;
  vt::TempDir dir{"http"};
};

HttpRequest request(const std::string& url) {
  HttpRequest r;
  // EXPECT instead of ASSERT, because a fatal gtest assertion works only in a function that
  // returns void.
  EXPECT_EQ(CURL_InitRequest(url, &r, nullptr), 0);
  return r;
}

TEST_F(HttpFixture, NoFieldsIsAGet) {
  HttpRequest r = request(server.url("/echo"));
  ASSERT_EQ(CURL_doRequest(&r), 0);
  EXPECT_EQ(r.httpCode, 200);
  EXPECT_EQ(r.curlCode, 0);
  // rfind with start 0 can match only at position 0, which makes it a prefix test. The reply of
  // /echo starts with the method the server saw.
  EXPECT_EQ(r.response.rfind("METHOD GET\n", 0), 0u) << r.response;
  EXPECT_EQ(CURL_Get(server.url("/echo"), nullptr).rfind("METHOD GET\n", 0), 0u);
}

TEST_F(HttpFixture, FieldsMakeAMultipartPostWithoutFilenames) {
  std::string payload(100000, 'p');
  // A bare line feed inside the file must arrive as written, since the payload is searched for
  // below as one piece.
  payload[5] = '\n';
  vt::writeFile(dir / "part.bin", payload);
  HttpRequest r = request(server.url("/echo"));
  // The second member tells what the first one holds: 0 sends the string itself, 1 takes it as the
  // path of a file whose bytes are sent.
  r.fields["data"] = FormField{R"({"op":"ping"})", 0, {}};
  r.fields["file"] = FormField{dir / "part.bin", 1, {}};
  ASSERT_EQ(CURL_doRequest(&r), 0);
  ASSERT_EQ(r.httpCode, 200);
  EXPECT_EQ(r.response.rfind("METHOD POST\nCT multipart/form-data; boundary=", 0), 0u) << r.response.substr(0, 200);
  EXPECT_NE(r.response.find("Content-Disposition: form-data; name=\"data\"\r\n\r\n{\"op\":\"ping\"}\r\n"), std::string::npos);
  EXPECT_NE(r.response.find("Content-Disposition: form-data; name=\"file\"\r\n\r\n" + payload + "\r\n"),
            std::string::npos);
  EXPECT_EQ(r.response.find("filename"), std::string::npos);
  // No part carries a type of its own: the only Content-Type is the request's.
  size_t body = r.response.find("\n\n");
  EXPECT_EQ(r.response.find("Content-Type", body), std::string::npos);
}

TEST_F(HttpFixture, FilePartHeadersAreSent) {
  vt::writeFile(dir / "part.bin", "xyz");
  HttpRequest r = request(server.url("/echo"));
  r.fields["file"] = FormField{dir / "part.bin", 1, {{"Check-Sum", "ABC"}}};
  ASSERT_EQ(CURL_doRequest(&r), 0);
  // One search string covers the order as well: the extra header stands directly after
  // Content-Disposition and before the empty line that ends the part's header.
  EXPECT_NE(r.response.find("Content-Disposition: form-data; name=\"file\"\r\nCheck-Sum: ABC\r\n\r\nxyz\r\n"),
            std::string::npos)
      << r.response;
}

TEST_F(HttpFixture, FilePartThatCannotBeOpenedIsNotSent) {
  vt::writeFile(dir / "out.bin", "previous content");
  // The first path does not exist, the second is a directory. On Linux a directory can be opened
  // for reading and fails only at the first read, so testing the open call alone would miss it.
  for (std::string missing : {dir / "missing.bin", dir.path()}) {
    HttpRequest r = request(server.url("/echo"));
    r.fields["a"] = FormField{"text", 0, {}};
    r.fields["file"] = FormField{missing, 1, {}};
    r.outFile = dir / "out.bin";
    EXPECT_EQ(CURL_doRequest(&r), 99) << missing;
    // Only the return value reports this failure. No transfer ran, so curlCode stays 0, and a
    // caller that looks at curlCode alone would take the request for a success.
    EXPECT_EQ(r.curlCode, 0);
    EXPECT_EQ(r.httpCode, 0);
  }
  EXPECT_EQ(server.requestLog().find("POST"), std::string::npos) << server.requestLog();
  // A form that cannot be built must leave the old output file alone. Truncating it before the
  // parts are opened would lose its content for a request that is never sent.
  EXPECT_EQ(vt::readFile(dir / "out.bin"), "previous content");
}

TEST_F(HttpFixture, ErrorStatusIsAResultWithItsBody) {
  for (int code : {404, 500}) {
    HttpRequest r = request(server.url("/status/" + std::to_string(code)));
    ASSERT_EQ(CURL_doRequest(&r), 0);
    EXPECT_EQ(r.httpCode, code);
    EXPECT_EQ(r.response, "error body " + std::to_string(code));
  }
  // CURL_Get hands back only the text, so its caller cannot tell this error body from an ordinary
  // reply.
  EXPECT_EQ(CURL_Get(server.url("/status/404"), nullptr), "error body 404");
  HttpRequest toFile = request(server.url("/status/404"));
  toFile.outFile = dir / "err.txt";
  ASSERT_EQ(CURL_doRequest(&toFile), 0);
  EXPECT_EQ(vt::readFile(dir / "err.txt"), "error body 404");
}

TEST_F(HttpFixture, RefusedPort) {
  HttpRequest r = request("http://127.0.0.1:" + std::to_string(vt::freeLoopbackPort()) + "/x");
  EXPECT_EQ(CURL_doRequest(&r), 99);
  // 7 is CURLE_COULDNT_CONNECT: nothing listens on the port, so the attempt ends before any HTTP
  // status exists.
  EXPECT_EQ(r.curlCode, 7);
  EXPECT_EQ(r.httpCode, 0);
  EXPECT_EQ(r.response, "");
  EXPECT_EQ(CURL_Get(r.url, nullptr), "");
}

TEST_F(HttpFixture, BodyReplacesExistingOutputFile) {
  // The old file is far longer than the 25 bytes that follow, so writing over it without
  // truncating would leave a tail of o's.
  vt::writeFile(dir / "chunk", std::string(50000, 'o'));
  HttpRequest r = request(server.url("/bytes/25"));
  r.outFile = dir / "chunk";
  ASSERT_EQ(CURL_doRequest(&r), 0);
  EXPECT_EQ(vt::readFile(dir / "chunk"), "0123456789012345678901234");
  EXPECT_EQ(r.bytesWritten, 25);
  EXPECT_EQ(r.response, "");
}

TEST_F(HttpFixture, OutputFileThatCannotBeCreated) {
  HttpRequest r = request(server.url("/bytes/25"));
  r.outFile = dir / "no/such/folder/file";
  // A different return value from the 99 of a failed transfer, so a caller can tell a local file
  // problem from a network one.
  EXPECT_EQ(CURL_doRequest(&r), 70);
  EXPECT_EQ(r.curlCode, 0);
}

// Receives the running total, not the size of one block: the test below expects a rising series
// that ends at the full 300000 bytes.
void countProgress(int64_t bytes, void* data) {
  auto* seen = static_cast<std::vector<int64_t>*>(data);
  seen->push_back(bytes);
}

TEST_F(HttpFixture, ProgressReportsEveryWrite) {
  std::vector<int64_t> seen;
  HttpRequest r = request(server.url("/bytes/300000"));
  r.outFile = dir / "big";
  r.progressCb = &countProgress;
  r.progressData = &seen;
  ASSERT_EQ(CURL_doRequest(&r), 0);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 300000);
  struct stat st {};
  ASSERT_EQ(stat((dir / "big").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 300000);
}

TEST_F(HttpFixture, DownloadSpeedLimit) {
  HttpRequest r = request(server.url("/bytes/300000"));
  r.outFile = dir / "slow";
  // 300000 bytes at 200000 bytes per second take 1.5 s. The bound of 1400 ms below leaves 100 ms
  // of slack.
  r.maxSpeed = 200000;
  auto t = std::chrono::steady_clock::now();
  ASSERT_EQ(CURL_doRequest(&r), 0);
  // The limit is an average from the first write: the last write cannot finish
  // before bytes / limit seconds have passed since the first one.
  EXPECT_GE(msSince(t), 1400);
  EXPECT_EQ(vt::readFile(dir / "slow").size(), 300000u);
}

TEST_F(HttpFixture, UploadSpeedLimit) {
  vt::writeFile(dir / "up.bin", std::string(300000, 'u'));
  HttpRequest r = request(server.url("/upload"));
  r.fields["file"] = FormField{dir / "up.bin", 1, {}};
  // The multipart framing makes the body a little larger than the file, so at this limit the
  // upload takes slightly more than 1.5 s.
  r.maxUploadSpeed = 200000;
  auto t = std::chrono::steady_clock::now();
  ASSERT_EQ(CURL_doRequest(&r), 0);
  EXPECT_GE(msSince(t), 1400);
  // Asserted, because substr(9) below throws on a reply shorter than the nine characters of this
  // prefix.
  ASSERT_EQ(r.response.rfind("received ", 0), 0u) << r.response;
  EXPECT_GT(std::stoll(r.response.substr(9)), 300000);  // the part plus its framing
}

TEST_F(HttpFixture, HeadersOfTheReply) {
  HttpRequest r = request(server.url("/headers"));
  ASSERT_EQ(CURL_doRequest(&r), 0);
  // The list keeps the shape of the raw header block. The status line comes first with an empty
  // name, and the empty line that ends the block is the last entry, with both parts empty. With
  // the two headers looked for below, that makes at least four entries.
  ASSERT_GE(r.headers.size(), 4u);
  EXPECT_EQ(r.headers.front().name, "");
  EXPECT_EQ(r.headers.front().value.rfind("HTTP/1.", 0), 0u);
  EXPECT_EQ(r.headers.back().name, "");
  EXPECT_EQ(r.headers.back().value, "");
  bool sawType = false, sawTest = false;
  for (const auto& h : r.headers) {
    if (h.name == "Content-Type") sawType = h.value == "text/html; charset=UTF-8";
    // Only the first colon divides name from value, so a later one stays in the value.
    if (h.name == "X-Test") sawTest = h.value == "a: b";
  }
  EXPECT_TRUE(sawType);
  EXPECT_TRUE(sawTest);
}

// A server that sends more than a reply may hold: the transfer ends at the
// cap and nothing of the body is kept, in memory or on disk.
TEST_F(HttpFixture, BodiesEndAtTheirCap) {
  struct Case {
    const char* what;
    std::string path;
    bool toFile;
    // With 0 the built-in limit for replies held in memory applies, HTTP_MEMORY_REPLY_MAX, as the
    // second case shows by announcing one byte more than that.
    int64_t maxBytes;
    // A body of exactly the cap passes and one byte more fails: 1000 of 1000 is kept, 1001 of 1000
    // is not.
    bool over;
  } cases[] = {
      {"endless into memory", "/endless", false, 0, true},
      {"announced past the memory cap", "/bytes/" + std::to_string(HTTP_MEMORY_REPLY_MAX + 1), false, 0, true},
      {"endless into a file", "/endless", true, 1 << 20, true},
      {"announced past a file cap", "/bytes/1001", true, 1000, true},
      {"exactly at a file cap", "/bytes/1000", true, 1000, false},
      {"exactly at a memory cap", "/bytes/1000", false, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest r = request(server.url(c.path));
    r.maxBytes = c.maxBytes;
    if (c.toFile) r.outFile = dir / "body.bin";
    EXPECT_EQ(CURL_doRequest(&r), c.over ? 99 : 0);
    EXPECT_EQ(r.overCap, c.over ? 1 : 0);
    if (c.over) {
      // Two ways to the same end: a length announced in advance can be refused by curl's own size
      // limit, while an endless body has to be stopped as it is written. Either code counts here.
      EXPECT_TRUE(r.curlCode == CURLE_WRITE_ERROR || r.curlCode == CURLE_FILESIZE_EXCEEDED) << r.curlCode;
      EXPECT_TRUE(r.response.empty());
      // The cases share this path, and the one exactly at the file cap leaves the file behind.
      // Cases over their cap must therefore stand before it in the table, even those that stay in
      // memory.
      EXPECT_FALSE(std::filesystem::exists(dir / "body.bin"));
    } else if (c.toFile) {
      EXPECT_EQ(std::filesystem::file_size(dir / "body.bin"), 1000u);
    } else {
      EXPECT_EQ(r.response.size(), 1000u);
    }
  }
}

TEST_F(HttpFixture, BodyEndsAtNulByte) {
  HttpRequest r = request(server.url("/nul"));
  ASSERT_EQ(CURL_doRequest(&r), 0);
  // The text in memory stops before the first NUL byte, so response is no place to take binary
  // data from.
  EXPECT_EQ(r.response, "abc");
}

TEST_F(HttpFixture, OneThreadReusesItsConnection) {
  // The count at the end selects pool entries by thread name, so the name must be set before the
  // first request.
  setThreadName("reuser");
  std::string first = CURL_Get(server.url("/peer"), nullptr);
  std::string second = CURL_Get(server.url("/peer"), nullptr);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  std::string other;
  // Joined at once, so other is read only after its writer has ended and needs no lock.
  std::thread([&] {
    setThreadName("reuser2");
    other = CURL_Get(server.url("/peer"), nullptr);
  }).join();
  EXPECT_NE(other, first);
  size_t mine = 0;
  for (const auto& e : curlPoolSnapshot()) mine += e.lockedBy == "reuser";
  EXPECT_EQ(mine, 1u);
}

// The kernel's view of our end of an idle pooled connection: the timer kind
// ("tr") of the established socket whose peer is the port, or -1.
int idleTimerKindOfConnectionTo(int port) {
  std::istringstream table(vt::readFile("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  char peer[16];
  // /proc/net/tcp writes a port as four upper-case hexadecimal digits, for example :1F90 for 8080.
  // The colon is part of the pattern.
  snprintf(peer, sizeof peer, ":%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer;
    // The blanks in the table separate these fields. The send and receive queues are joined by a
    // colon and read as one, and the timer field starts with its kind, so 02:000004A3 gives 2.
    fields >> sl >> local >> remote >> state >> queues >> timer;
    // State 01 is ESTABLISHED. Matching the remote column picks the client's socket, because the
    // server's own end has the port in the local column.
    if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 5) == peer)
      return std::stoi(timer.substr(0, timer.find(':')), nullptr, 16);
  }
  return -1;
}

// A connection kept for reuse has TCP keep-alive on, so a peer that vanished
// silently is found out.
TEST_F(HttpFixture, PooledConnectionHasKeepAlive) {
  ASSERT_FALSE(CURL_Get(server.url("/peer"), nullptr).empty());
  // Assigned inside the polling lambda, so that the failure message shows the last kind seen.
  int kind = -1;
  EXPECT_TRUE(vt::waitUntil([&] { return (kind = idleTimerKindOfConnectionTo(server.port())) == 2; }, 3000))
      << "timer kind " << kind << " (2 is the keep-alive timer)";
}

TEST_F(HttpFixture, PooledHandleForgetsTheFormOfTheLastRequest) {
  HttpRequest post = request(server.url("/echo"));
  post.fields["data"] = FormField{"x", 0, {}};
  ASSERT_EQ(CURL_doRequest(&post), 0);
  // Runs on the same thread as the POST and can get the same pooled handle. A form still set on
  // that handle would turn this request into a POST.
  HttpRequest get = request(server.url("/echo"));
  ASSERT_EQ(CURL_doRequest(&get), 0);
  EXPECT_EQ(get.response.rfind("METHOD GET\n", 0), 0u) << get.response;
}

// HTTPS against a server whose certificate the test CA signed: the client trusts
// it through the CA bundle beside the program, with every check on.
struct HttpsFixture : ::testing::Test {
  void SetUp() override { ASSERT_FALSE(vt::testCa().cert.empty()); }
  vt::TempDir dir{"https"};
};

TEST_F(HttpsFixture, TrustedServer) {
  auto [cert, key] = vt::issueServerCert(dir.path(), {"localhost"}, {"127.0.0.1"});
  vt::HttpTestServer server(cert, key);
  ASSERT_TRUE(server.ok());
  HttpRequest r = request(server.url("/echo"));
  ASSERT_EQ(CURL_doRequest(&r), 0) << r.curlCode;
  EXPECT_EQ(r.httpCode, 200);
  EXPECT_EQ(usedCaCertsFile(), vt::binaryDir() + "/bin/cacert.pem");
}

// A bundle that appears while the program runs counts from the next request:
// one that does not hold the test CA refuses the server, and its removal
// brings back the bundle beside the program.
TEST_F(HttpsFixture, ABundlePlacedWhileRunningCountsFromTheNextRequest) {
  auto [cert, key] = vt::issueServerCert(dir.path(), {"localhost"}, {"127.0.0.1"});
  vt::HttpTestServer server(cert, key);
  ASSERT_TRUE(server.ok());
  const std::string placed = dir.path() + "/cacert.pem";
  vt::TempDir elsewhere("https-other");
  const std::string other = vt::issueServerCert(elsewhere.path(), {"other.example.org"}, {}).first;
  // The path is set while no file exists there. As long as that is so, the bundle beside the
  // program applies, which the first step checks.
  setCurlCaCertsFile(placed);
  // The steps build on each other, because each leaves its file at placed or removes it: none, a
  // foreign certificate, none again, then a copy of the bundle with the test CA.
  struct Step {
    const char* bundle;  // written to `placed` first; nullptr removes it
    bool trusted;
    bool placedUsed;
  } steps[] = {{nullptr, true, false}, {"other", false, true}, {nullptr, true, false}, {"ca", true, true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.bundle ? s.bundle : "none");
    if (!s.bundle)
      std::filesystem::remove(placed);
    else  // another server's certificate: it vouches for nothing this server shows
      vt::writeFile(placed, vt::readFile(std::string(s.bundle) == "ca" ? vt::binaryDir() + "/bin/cacert.pem" : other));
    // The second step is refused only if a new handshake takes place. Reusing the connection that
    // the first step left in the pool would succeed without looking at the changed bundle.
    HttpRequest r = request(server.url("/echo"));
    const int64_t rc = CURL_doRequest(&r);
    EXPECT_EQ(rc == 0 && r.httpCode == 200, s.trusted) << r.curlCode;
    EXPECT_EQ(usedCaCertsFile(), s.placedUsed ? placed : vt::binaryDir() + "/bin/cacert.pem");
  }
  // The setting outlives this test, so it is reset for the tests that follow.
  setCurlCaCertsFile("");
}

TEST_F(HttpsFixture, CertificateForAnotherHostIsRefused) {
  // The certificate comes from the trusted CA but names another host and no address, so only the
  // host check can refuse it.
  auto [cert, key] = vt::issueServerCert(dir.path(), {"other.example.org"}, {});
  vt::HttpTestServer server(cert, key);
  ASSERT_TRUE(server.ok());
  for (uint8_t ctxIgnore : {0, 1}) {
    CurlContext ctx;
    ctx.ignoreSslCerts = ctxIgnore;
    HttpRequest r;
    CURL_InitRequest(server.url("/echo"), &r, &ctx);
    int64_t rc = CURL_doRequest(&r);
#ifdef VANTORO_DEV_BUILD
    // Only the developer build lets a context switch the checks off.
    if (ctxIgnore) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(r.httpCode, 200);
      continue;
    }
#endif
    EXPECT_EQ(rc, 99);
    EXPECT_EQ(r.curlCode, CURLE_PEER_FAILED_VERIFICATION) << int(ctxIgnore);
    EXPECT_EQ(r.httpCode, 0);
  }
}

// A real forwarding proxy between client and server.
struct ProxyFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_FALSE(vt::testCa().cert.empty());
    auto [cert, key] = vt::issueServerCert(dir.path(), {"localhost"}, {"127.0.0.1"});
    https = std::make_unique<vt::HttpTestServer>(cert, key);
    ASSERT_TRUE(https->ok());
    ASSERT_TRUE(http.ok());
  }
  vt::TempDir dir{"proxy"};
  vt::HttpTestServer http;
  // Created in SetUp, because the server needs its certificate and key first.
  std::unique_ptr<vt::HttpTestServer> https;
};

TEST_F(ProxyFixture, HttpsTunnelsAndHttpIsForwarded) {
  vt::TinyProxy proxy;
  ASSERT_TRUE(proxy.ok());
  int64_t err = -1;
  auto ctx = CURL_NewContext(proxy.address(), "", "", &err, 0);
  ASSERT_NE(ctx, nullptr);
  HttpRequest tls;
  CURL_InitRequest(https->url("/echo"), &tls, ctx.get());
  ASSERT_EQ(CURL_doRequest(&tls), 0) << tls.curlCode;
  EXPECT_EQ(tls.httpCode, 200);
  // The proxy is a separate program and writes its log in its own time, hence the polling. For a
  // tunnel it sees only host and port, not the path.
  EXPECT_TRUE(vt::waitUntil([&] { return proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(https->port())) != std::string::npos; }, 3000))
      << proxy.log();

  HttpRequest plain;
  CURL_InitRequest(http.url("/echo"), &plain, ctx.get());
  ASSERT_EQ(CURL_doRequest(&plain), 0) << plain.curlCode;
  EXPECT_EQ(plain.httpCode, 200);
  // A request forwarded without a tunnel carries the full URL in its request line, so the whole
  // address shows up in the log.
  std::string expected = "GET " + http.url("/echo");
  EXPECT_TRUE(vt::waitUntil([&] { return proxy.log().find(expected) != std::string::npos; }, 3000)) << proxy.log();
  EXPECT_EQ(proxy.log().find("CONNECT 127.0.0.1:" + std::to_string(http.port())), std::string::npos);
}

TEST_F(ProxyFixture, ProxyCredentials) {
  vt::TinyProxy proxy("ann", "pw1");
  ASSERT_TRUE(proxy.ok());
  for (std::string password : {"pw1", "wrong"}) {
    CurlContext ctx{proxy.address(), "ann", password, 0};
    HttpRequest r;
    CURL_InitRequest(http.url("/echo"), &r, &ctx);
    // A refusal by the proxy is itself an HTTP reply and no transport error, so the call returns 0
    // for both passwords.
    ASSERT_EQ(CURL_doRequest(&r), 0) << r.curlCode;
    // The proxy refuses a wrong password (this proxy answers 401 rather than 407).
    if (password == "pw1") EXPECT_EQ(r.httpCode, 200);
    else EXPECT_TRUE(r.httpCode == 401 || r.httpCode == 407) << r.httpCode;
  }
}

}  // namespace

namespace {

// A server that stops sending halfway through the body.
struct StallFixture : HttpFixture {
  // The flag belongs to the whole process. Left set, it would end the requests of later tests.
  void TearDown() override { appState.quitFlag = false; }
  // Runs the request on its own thread and waits (bounded) for its end.
  int64_t runStalled(HttpRequest& r, int64_t* elapsedMs, const std::function<void()>& whileStalled) {
    // Atomic, because this thread polls it while the worker runs. result can stay a plain
    // variable, since it is read only after the join.
    std::atomic<bool> done{false};
    int64_t result = -1;
    auto t = std::chrono::steady_clock::now();
    std::thread worker([&] {
      result = CURL_doRequest(&r);
      done = true;
    });
    // The request must have reached the server before whileStalled runs. Otherwise the test would
    // show only that no transfer starts, not that a running one ends.
    EXPECT_TRUE(vt::waitUntil([&] { return server.requestLog().find("GET /stall/") != std::string::npos; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    whileStalled();
    bool ended = vt::waitUntil([&] { return done.load(); }, 20000);
    // The function goes on to the join even after a failure, because destroying a joinable thread
    // ends the program through std::terminate.
    EXPECT_TRUE(ended);
    if (!ended) appState.quitFlag = true;  // let the worker go before joining
    worker.join();
    *elapsedMs = msSince(t);
    return result;
  }
};

TEST_F(StallFixture, QuitFlagEndsATransferAtOnce) {
  vt::LogCapture log;
  HttpRequest r = request(server.url("/stall/5000"));
  int64_t elapsed = 0;
  int64_t rc = runStalled(r, &elapsed, [] { appState.quitFlag = true; });
  EXPECT_EQ(rc, 99);
  EXPECT_EQ(r.curlCode, CURLE_ABORTED_BY_CALLBACK);
  // The status line arrived before the stall, so a failed transfer can carry a 200. The return
  // value has to be checked first.
  EXPECT_EQ(r.httpCode, 200);
  EXPECT_LT(elapsed, 5000);
  // An ordinary stop is no failure in the log.
  EXPECT_NE(log.text().find(": INFO: CURL_doRequest(http.cpp:"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(": CRIT: "), std::string::npos) << log.text();
}

TEST_F(StallFixture, QuitFlagEndsAThrottledDownload) {
  HttpRequest r = request(server.url("/stall/200000"));
  r.outFile = dir / "throttled";
  r.maxSpeed = 1000;  // the first block alone would hold the thread for minutes
  int64_t elapsed = 0;
  int64_t rc = runStalled(r, &elapsed, [] { appState.quitFlag = true; });
  EXPECT_EQ(rc, 99);
  EXPECT_EQ(r.curlCode, CURLE_ABORTED_BY_CALLBACK);
  // This holds only if the wait that enforces maxSpeed watches the flag too. Looking at it between
  // blocks would come far too late.
  EXPECT_LT(elapsed, 5000);
}

TEST_F(StallFixture, RequestKeptOnQuitEndsByItsOwnLimit) {
  vt::LogCapture log;
  // Set before the request starts, so keepOnQuit has to work from the first moment and not only
  // against a change during the transfer.
  appState.quitFlag = true;
  HttpRequest r = request(server.url("/stall/5000"));
  r.keepOnQuit = 1;
  r.maxTimeMs = 1500;
  int64_t elapsed = 0;
  int64_t rc = runStalled(r, &elapsed, [] {});
  EXPECT_EQ(rc, 99);
  EXPECT_EQ(r.curlCode, CURLE_OPERATION_TIMEDOUT);
  // The flag was set all along, so an end this close to the 1500 ms limit shows that only the time
  // limit took effect.
  EXPECT_GE(elapsed, 1400);
  // Not ended by the quit flag: a failure in the log, quitting or not.
  EXPECT_NE(log.text().find(": CRIT: CURL_doRequest(http.cpp:"), std::string::npos) << log.text();
}

}  // namespace
