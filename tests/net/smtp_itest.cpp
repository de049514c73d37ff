// SMTP sending and the server search against a real local SMTP server (aiosmtpd).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <vector>
#include <sstream>

#include "core/log.h"
#include "net/mime.h"
#include "net/smtp.h"
#include "support/netservers.h"
#include "support/smtpserver.h"
#include "support/testsupport.h"

namespace {

using vt::SmtpEvent;
using vt::SmtpServer;

// Pins the two random strings the mail composer asks for. SmtpSend composes its message twice,
// once in composed() and once inside CURL_SendMail, and compares the bytes, so both runs must draw
// the same values. The object has to be alive during both; its destructor puts empty hooks back so
// that later tests do not inherit the fixed strings.
class FixedRandom {
 public:
  FixedRandom() {
    mimeSetRandomHooks([] { return std::string("vnqFIXEDvnq@mail.vantoro.net"); },
                       [] { return std::string("fedcba9876543210fedcba9876543210"); });
  }
  ~FixedRandom() { mimeSetRandomHooks({}, {}); }
};

// The recipients cover three notations: a display name with brackets, a list split by a semicolon,
// and a bare address. The envelope expected in SmtpSend is derived from them. The body holds a
// line with a lone dot, which would end the SMTP data early if it were not escaped on the way. The
// fixed date keeps two compositions equal.
MailMessage testMessage(int port) {
  MailMessage m;
  m.fromName = "Ann Sender";
  m.fromAddress = "Ann <ann@example.org>";
  m.to = "Bob <bob@example.org>";
  m.cc = "carl@example.org; Dora <dora@example.org>";
  m.bcc = "eve@example.org";
  // The literal is split before the last letter because a hex escape takes in every hex digit that
  // follows: written together, \x9Fe would be read as one number too large for a char.
  m.subject = "Gr\xC3\xBC\xC3\x9F" "e";
  m.body = "Hello.\nA line with a dot:\n.\nend";
  m.date = 1767225600;
  m.smtpServer = "localhost:" + std::to_string(port);
  return m;
}

// Takes the message by value, so composing here cannot change the one the caller sends afterwards.
std::string composed(MailMessage m) {
  std::string out;
  EXPECT_EQ(mimeToBuffer(&m, &out), 0);
  return out;
}

// curl ends the data with CR LF "." CR LF; the CR LF before the dot belongs to
// the end marker when the message itself does not end in one.
std::string receivedMessage(const SmtpEvent& data) {
  std::string bytes = vt::readFile(data.fields.at(0));
  // The size test comes first because size() - 2 would wrap around for fewer than two bytes. At
  // most one CR LF is removed, so further blank lines at the end still count in the comparison.
  if (bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, "\r\n") == 0) bytes.resize(bytes.size() - 2);
  return bytes;
}

// One combination of what the server offers and what the message asks for. serverTls and useTls
// are separate because encryption also happens when only the server brings it up; expectTls states
// the outcome.
struct TransportCase {
  const char* name;
  bool serverTls;   // the server offers STARTTLS
  int64_t useTls;   // the message asks for TLS
  bool login;
  bool expectTls;   // the session is encrypted
};

class SmtpSend : public ::testing::TestWithParam<TransportCase> {};

TEST_P(SmtpSend, EnvelopeInOrderAndDataEqualsComposedBytes) {
  const TransportCase& c = GetParam();
  vt::TempDir certs;
  SmtpServer::Options o;
  // For the plain case cert and key stay unset, and the server then offers no STARTTLS.
  if (c.serverTls) std::tie(o.cert, o.key) = vt::issueServerCert(certs.path(), {"localhost"}, {"127.0.0.1"});
  SmtpServer server(o);
  ASSERT_TRUE(server.ok());
  FixedRandom random;

  MailMessage m = testMessage(server.port());
  m.useTls = c.useTls;
  if (c.login) {
    m.smtpUser = "user";
    m.smtpPass = "secret";
  }
  const std::string expected = composed(m);
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int64_t code = -1;
  EXPECT_EQ(CURL_SendMail(&m, nullptr, &code), "");
  EXPECT_EQ(code, 0);
  // The server reports its events on its own time, so the test waits for the last one of the
  // transfer before it looks at the list.
  ASSERT_TRUE(server.waitForEvents("data", 1));

  std::vector<std::string> order;
  for (const SmtpEvent& e : server.events()) {
    // The connection is made before STARTTLS can take effect, so this event would not fit the
    // encryption check below.
    if (e.ev == "connect") continue;
    order.push_back(e.ev + (e.fields.empty() || e.ev == "data" ? "" : " " + e.fields[0]));
    EXPECT_EQ(e.tls, c.expectTls) << e.ev;
  }
  std::vector<std::string> want;
  if (c.login) want.push_back("auth user");
  // One sender, then four recipients in the order To, Cc, Bcc: one from To, two from Cc and one
  // from Bcc.
  want.insert(want.end(), {"mail ann@example.org", "rcpt bob@example.org", "rcpt carl@example.org",
                           "rcpt dora@example.org", "rcpt eve@example.org", "data"});
  EXPECT_EQ(order, want);
  if (c.login) {
    auto auth = server.eventsOf("auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].fields.at(1), "secret");
  }
  EXPECT_EQ(receivedMessage(server.eventsOf("data").at(0)), expected);
  // The envelope's bcc recipient is named in no header.
  EXPECT_EQ(expected.find("eve@"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, SmtpSend,
    ::testing::Values(TransportCase{"plainServer", false, 0, false, false},
                      TransportCase{"startTlsRequired", true, 1, true, true},
                      // Without required TLS the client still upgrades when the server offers it.
                      TransportCase{"startTlsOffered", true, 0, true, true}),
    [](const ::testing::TestParamInfo<TransportCase>& info) { return std::string(info.param.name); });

// Runs a STARTTLS server that takes any password, so a test can change the login without setting
// up accounts. Each test gets a server of its own, which makes connection numbers and event counts
// start afresh.
class SmtpTlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [cert, key] = vt::issueServerCert(certs_.path(), {"localhost"}, {"127.0.0.1"});
    // The pin is computed from the PEM text, so the file is read first; cert itself is only the
    // path.
    pin_ = publicKeyPinOfPem(vt::readFile(cert));
    SmtpServer::Options o;
    o.cert = cert;
    o.key = key;
    o.anyPassword = true;
    server_ = std::make_unique<SmtpServer>(o);
    // A fatal failure in SetUp keeps the test body from running, so tests may use server_ without
    // checking it.
    ASSERT_TRUE(server_->ok());
  }
  MailMessage message(const std::string& password) {
    MailMessage m = testMessage(server_->port());
    m.useTls = 1;
    m.smtpUser = "user";
    m.smtpPass = password;
    return m;
  }
  // Declared before server_ and therefore destroyed after it: the certificate files outlast the
  // server that was started with them.
  vt::TempDir certs_;
  std::string pin_;  // the public key of the server's certificate
  std::unique_ptr<SmtpServer> server_;
};

TEST_F(SmtpTlsServer, HandleReuseWithinTwoSecondsOnly) {
  vt::FakeClock clock;
  // One send: advanceMs passes on the fake clock before it, and expectedConnection is the server's
  // number for the connection that carried the mail.
  struct Step {
    const char* what;
    std::string password;
    int64_t ignoreSsl;
    int64_t advanceMs;
    int expectedConnection;
  };
  // Traced through: the first mail opens connection 1, and a pause of exactly 2000 ms still reuses
  // it. A new password opens 2 and a new certificate mode opens 3, although only 10 ms have passed
  // each time. A pause of 2001 ms with nothing else changed opens 4.
  const Step steps[] = {
      {"first send", "pw1", 0, 0, 1},
      {"same login 2000 ms later", "pw1", 0, 2000, 1},
      {"changed password", "pw2", 0, 10, 2},
      {"changed certificate mode", "pw2", 1, 10, 3},
      {"more than 2000 ms later", "pw2", 1, 2001, 4},
  };
  int sends = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    clock.advanceMs(s.advanceMs);
    MailMessage m = message(s.password);
    m.ignoreSsl = s.ignoreSsl;
    // Ignoring the certificate check is not enough to log in; without the matching pin the send
    // would be refused, as LoginOnlyToThePinnedCertificate shows.
    if (s.ignoreSsl) m.pinnedKey = pin_;
    ASSERT_EQ(CURL_SendMail(&m, nullptr, nullptr), "");
    ++sends;
    // Waiting for as many data events as there were sends makes back() the mail of this step and
    // not of the one before.
    ASSERT_TRUE(server_->waitForEvents("data", static_cast<size_t>(sends)));
    EXPECT_EQ(server_->eventsOf("data").back().conn, s.expectedConnection);
  }
  // One login per connection: the reused handle did not log in again.
  auto auth = server_->eventsOf("auth");
  // Five mails over four connections give four logins. Entry 0 is pw1 and entry 1 is the first
  // login after the password changed.
  ASSERT_EQ(auth.size(), 4u);
  EXPECT_EQ(auth[1].fields.at(1), "pw2");
}

// Several threads send at once through the one cached handle: every mail
// arrives whole, none is mixed into another's transfer.
TEST_F(SmtpTlsServer, ThreadsSendingAtOnceShareTheCacheSafely) {
  // Eight mails in all. Even and odd threads use different passwords, so the cached handle of one
  // group does not fit the other and has to be replaced while other threads are sending.
  constexpr int kThreads = 4, kEach = 2;
  std::vector<std::thread> threads;
  // Atomic because the sending threads all count into it.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        MailMessage m = message(t % 2 ? "pw-odd" : "pw-even");
        m.subject = "mail " + std::to_string(t) + "-" + std::to_string(i);
        if (!CURL_SendMail(&m, nullptr, nullptr).empty()) ++failures;
      }
    });
  // The threads hold references to failures and to the fixture, so they must have ended before the
  // results are read and the locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(server_->waitForEvents("data", kThreads * kEach));
  std::set<std::string> subjects;
  for (const SmtpEvent& e : server_->eventsOf("data")) {
    const std::string bytes = vt::readFile(e.fields.at(0));
    // The leading CR LF ties the match to the start of a header line. Adding 2 skips it, so the
    // stored text is, for example, "Subject: mail 1-0".
    const size_t at = bytes.find("\r\nSubject: mail ");
    ASSERT_NE(at, std::string::npos);
    subjects.insert(bytes.substr(at + 2, bytes.find("\r\n", at + 2) - at - 2));
  }
  // The set drops duplicates: one mail arriving twice in place of another would leave fewer than
  // eight subjects.
  EXPECT_EQ(subjects.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(SmtpTlsServer, ConnectOnlyLogsInAndSendsNothing) {
  MailMessage m = message("pw");
  m.connectOnly = 1;
  EXPECT_EQ(CURL_SendMail(&m, nullptr, nullptr), "");
  // The login event shows that the session got that far, which gives the two empty lists below
  // their meaning.
  ASSERT_TRUE(server_->waitForEvents("auth", 1));
  EXPECT_TRUE(server_->eventsOf("mail").empty());
  EXPECT_TRUE(server_->eventsOf("data").empty());
}

TEST_F(SmtpTlsServer, CommandsCannotBeSmuggledThroughAnAddress) {
  MailMessage m = message("pw");
  // The line breaks would turn the rest of the address into SMTP commands of its own if they were
  // passed on as they are. The result of the send is ignored, since both a refusal and a delivery
  // are acceptable here.
  m.to = "bob@example.org\r\nRCPT TO:smuggled@example.org\r\nNOOP";
  (void)CURL_SendMail(&m, nullptr, nullptr);
  // Whatever the server makes of the odd addresses, no extra command reached it.
  auto rcpt = server_->eventsOf("rcpt");
  // The message has four recipients: this one entry in To, two in Cc and one in Bcc. A fifth RCPT
  // could only come from the injected text.
  EXPECT_LE(rcpt.size(), 4u);
  for (const SmtpEvent& e : rcpt) {
    EXPECT_NE(e.fields.at(0), "smuggled@example.org");
  }
  for (const SmtpEvent& e : server_->eventsOf("mail")) EXPECT_EQ(e.fields.at(0).find('\n'), std::string::npos);
}

TEST_F(SmtpTlsServer, TheLoginNeverReachesTheLog) {
  const std::string password = "pw-7c1e9-secret";
  std::string log;
  {
    vt::LogCapture capture;
    MailMessage m = message(password);
    EXPECT_EQ(CURL_SendMail(&m, nullptr, nullptr), "");
    // The text is copied while the capture still exists; the checks below run after it has ended.
    log = capture.text();
  }
  // Without this check an empty log would pass the search for secrets below.
  ASSERT_NE(log.find("AUTH"), std::string::npos);  // the exchange was logged, masked
  // This is the form AUTH PLAIN sends: NUL, user, NUL, password, here 1 + 4 + 1 + 15 = 21 bytes.
  // The length must be given, because a string built from the bare literal would stop at the first
  // NUL and be empty.
  const std::string plainLogin("\0user\0pw-7c1e9-secret", 21);
  // Looks for the password as it is, inside the encoded PLAIN login, and encoded by itself as AUTH
  // LOGIN sends it.
  for (const std::string& secret : {password, base64Encode(plainLogin.data(), plainLogin.size()),
                                    base64Encode(password.data(), password.size())}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// A server that offers STARTTLS with a certificate the client does not trust:
// even when TLS is not required the client upgrades, so the login is sent only
// once the user has accepted that very certificate (its public key is pinned);
// another certificate is refused before AUTH.
TEST(SmtpUntrustedServerTest, LoginOnlyToThePinnedCertificate) {
  vt::TempDir certs;
  SmtpServer::Options o;
  o.cert = certs / "self.pem";
  o.key = certs / "self.key";
  // Both certificates carry the same names and differ in their keys, so only the pin can tell them
  // apart.
  auto selfSigned = [](const std::string& cert, const std::string& key) {
    return vt::makeSelfSignedCert(cert, key, "localhost", "DNS:localhost,IP:127.0.0.1");
  };
  ASSERT_EQ(selfSigned(o.cert, o.key), 0);
  ASSERT_EQ(selfSigned(certs / "other.pem", certs / "other.key"), 0);
  SmtpServer server(o);
  ASSERT_TRUE(server.ok());

  const std::string serverName = "localhost:" + std::to_string(server.port());
  int64_t code = -1;
  const std::string pin = smtpServerKeyPin(serverName, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(pin, publicKeyPinOfPem(vt::readFile(o.cert)));
  ASSERT_EQ(pin.rfind("sha256//", 0), 0u) << pin;
  const std::string otherPin = publicKeyPinOfPem(vt::readFile(certs / "other.pem"));
  // An empty or equal second pin would turn the cases for a foreign certificate into repeats of
  // the others.
  ASSERT_FALSE(otherPin.empty());
  ASSERT_NE(otherPin, pin);
  EXPECT_TRUE(server.eventsOf("auth").empty()) << "reading the certificate logs in nowhere";

  struct Case {
    int64_t useTls, ignoreSsl;
    std::string pinned;
    // Only the last row is delivered. Ignoring the check without a pin fails just as strict
    // checking does, and a pin of another key fails with and without required TLS.
    bool sent;
  } cases[] = {{0, 0, "", false}, {1, 0, "", false}, {0, 1, "", false},
               {0, 1, otherPin, false}, {1, 1, otherPin, false}, {0, 1, pin, true}};
  size_t sends = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("useTls " + std::to_string(c.useTls) + " ignoreSsl " + std::to_string(c.ignoreSsl) + " pin " +
                 c.pinned);
    MailMessage m = testMessage(server.port());
    m.useTls = c.useTls;
    m.ignoreSsl = c.ignoreSsl;
    m.pinnedKey = c.pinned;
    m.smtpUser = "user";
    m.smtpPass = "secret";
    // Reset for each case, so a refusal has to write a code of its own instead of showing the one
    // from the round before.
    code = 0;
    const std::string err = CURL_SendMail(&m, nullptr, &code);
    EXPECT_EQ(err.empty(), c.sent) << err;
    EXPECT_EQ(code == 0, c.sent);
    if (c.sent) {
      ++sends;
      ASSERT_TRUE(server.waitForEvents("data", sends));
    }
    // The server's list grows over all cases, so it is compared with the running count: 0 through
    // the five refused cases, 1 after the accepted one.
    EXPECT_EQ(server.eventsOf("auth").size(), sends) << "no login before the certificate is accepted";
    for (const SmtpEvent& e : server.eventsOf("auth")) EXPECT_TRUE(e.tls);
  }
}

// A server without STARTTLS (or a man in the middle that strips it): with a
// password set, TLS is required whatever the setting says, so the password
// never goes out in the clear. Without a login the mail still goes.
TEST(SmtpUntrustedServerTest, NoPasswordWithoutTls) {
  // Default options carry no certificate, so STARTTLS is not offered.
  SmtpServer server;
  ASSERT_TRUE(server.ok());
  for (bool login : {true, false}) {
    SCOPED_TRACE(login);
    MailMessage m = testMessage(server.port());
    m.useTls = 0;
    if (login) {
      m.smtpUser = "user";
      m.smtpPass = "secret";
    }
    int64_t code = 0;
    const std::string err = CURL_SendMail(&m, nullptr, &code);
    EXPECT_EQ(err.empty(), !login) << err;
    if (!login) {
      EXPECT_TRUE(server.waitForEvents("data", 1));
    }
    // Holds in both rounds: in the first the send fails before the login, in the second there is
    // none to make.
    EXPECT_TRUE(server.eventsOf("auth").empty());
  }
}

TEST(SmtpFailureTest, RefusedLoginAndUnreachableServer) {
  vt::TempDir certs;
  SmtpServer::Options o;
  std::tie(o.cert, o.key) = vt::issueServerCert(certs.path(), {"localhost"}, {"127.0.0.1"});
  SmtpServer server(o);
  ASSERT_TRUE(server.ok());
  MailMessage m = testMessage(server.port());
  m.useTls = 1;
  m.smtpUser = "user";
  m.smtpPass = "wrong";
  int64_t code = 0;
  std::string err = CURL_SendMail(&m, nullptr, &code);
  EXPECT_NE(err.find("denied"), std::string::npos) << err;
  // 67 is libcurl's CURLE_LOGIN_DENIED.
  EXPECT_EQ(code, 67);
  EXPECT_TRUE(server.eventsOf("mail").empty());
  // The failed handle is gone: the right password opens a new connection.
  m.smtpPass = "secret";
  EXPECT_EQ(CURL_SendMail(&m, nullptr, &code), "");
  ASSERT_TRUE(server.waitForEvents("data", 1));
  // The refused login used connection 1, so 2 shows that its handle was not taken up again.
  EXPECT_EQ(server.eventsOf("data")[0].conn, 2);

  // A port where nobody listens any more.
  int deadPort = 0;
  {
    // Starting a server and letting it go out of scope yields a port number that was just in use
    // and has no listener now.
    SmtpServer gone(SmtpServer::Options{});
    ASSERT_TRUE(gone.ok());
    deadPort = gone.port();
  }
  MailMessage n = testMessage(deadPort);
  EXPECT_NE(CURL_SendMail(&n, nullptr, &code), "");
  EXPECT_NE(code, 0);
}

// The server search tries candidates without a port, so its server listens on
// port 25. Every scenario runs in this one test: parallel test processes must
// not compete for the port.
TEST(SmtpProbeTest, ScenariosOnPort25) {
  // Ports below 1024 are reserved for root on a usual Unix system, so the test is skipped for
  // other users instead of failing.
  if (geteuid() != 0) GTEST_SKIP() << "port 25 needs root";
  // Taken before the first server starts and, as an earlier local, released after the last one is
  // gone.
  vt::Port25Lock portLock;
  ASSERT_TRUE(portLock.held());
  vt::FakePrograms fake;
  // The nslookup answers come from here, so the .test domains lead to mx1 hosts under .localhost,
  // where the local server listens.
  vt::fakeMailExchangers(fake);
  vt::TempDir certs;
  auto [cert, key] = vt::issueServerCert(certs.path(), {"mx1.tlsdomain.localhost", "mx1.baddomain.localhost",
                                                              "mx1.denieddomain.localhost"}, {});
  SmtpServer::Options trustedOn25;
  trustedOn25.port = 25;
  trustedOn25.cert = cert;
  trustedOn25.key = key;

  {
    SCOPED_TRACE("a STARTTLS server is found and logged in to");
    SmtpServer server(trustedOn25);
    ASSERT_TRUE(server.ok());
    std::vector<std::string> shown;
    int64_t found = 0;
    EXPECT_EQ(CURL_getSmtpSettings("user@tlsdomain.test", "user", "secret", &found,
                                   [&](const std::string& s) { shown.push_back(s); }),
              "mx1.tlsdomain.localhost[TLS]");
    EXPECT_EQ(found, 1);
    EXPECT_EQ(shown, (std::vector<std::string>{"mx1.tlsdomain.localhost (TLS)"}));
    auto auth = server.eventsOf("auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_TRUE(auth[0].tls);
    EXPECT_EQ(auth[0].fields.at(1), "secret");
    // The search stops after the login; it sends no mail.
    EXPECT_TRUE(server.eventsOf("data").empty());
    auto calls = fake.calls("nslookup");
    ASSERT_FALSE(calls.empty());
    // The dot at the end marks the name as complete, so the resolver does not append a search
    // domain.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"-q=MX", "tlsdomain.test."}));
  }
  {
    SCOPED_TRACE("a login refused over verified TLS is reported, not a server without TLS");
    SmtpServer server(trustedOn25);
    ASSERT_TRUE(server.ok());
    // Starts at 1 so that the 0 expected below must be written by the call.
    int64_t found = 1;
    EXPECT_EQ(CURL_getSmtpSettings("user@denieddomain.test", "user", "wrong", &found, nullptr), "Login denied");
    EXPECT_EQ(found, 0);
    EXPECT_EQ(server.eventsOf("auth").size(), 1u);
    EXPECT_EQ(server.eventsOf("connect").size(), 1u) << "no fall-back after the refusal";
  }
  {
    SCOPED_TRACE("a server without STARTTLS gets no password");
    SmtpServer::Options o;
    o.port = 25;
    SmtpServer server(o);
    ASSERT_TRUE(server.ok());
    int64_t found = 0;
    EXPECT_EQ(CURL_getSmtpSettings("user@plaindomain.test", "user", "secret", &found, nullptr),
              "mx1.plaindomain.localhost");
    EXPECT_EQ(found, 1);
    // Shows that the server was reached, so the missing login is a decision of the client and not
    // a failed connection.
    EXPECT_FALSE(server.eventsOf("connect").empty());
    EXPECT_TRUE(server.eventsOf("auth").empty());
  }
  {
    SCOPED_TRACE("a server whose certificate fails gets no password");
    vt::TempDir other;
    // A certificate from a CA that the client does not trust.
    std::string selfCert = other / "self.pem", selfKey = other / "self.key";
    ASSERT_EQ(vt::makeSelfSignedCert(selfCert, selfKey, "mx1.baddomain.localhost"), 0);
    SmtpServer::Options o;
    o.port = 25;
    o.cert = selfCert;
    o.key = selfKey;
    SmtpServer server(o);
    ASSERT_TRUE(server.ok());
    int64_t found = 0;
    // The server still counts as found, but the [ERR] suffix marks its certificate as failed;
    // compare [TLS] for a good one and no suffix for a server without STARTTLS.
    EXPECT_EQ(CURL_getSmtpSettings("user@baddomain.test", "user", "secret", &found, nullptr),
              "mx1.baddomain.localhost[ERR]");
    EXPECT_EQ(found, 1);
    EXPECT_TRUE(server.eventsOf("auth").empty());
  }
}

}  // namespace
