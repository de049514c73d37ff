// The invitation mail through a real local SMTP server (aiosmtpd): envelope, attachment name, type and bytes, the To header, and a failed send told to the user.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/lang.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "core/programs.h"
#include "net/smtp.h"
#include "protocol/invitemail.h"
#include "sdk/session.h"
#include "support/apprecorder.h"
#include "support/datahome.h"
#include "support/netservers.h"
#include "support/smtpserver.h"
#include "support/standin.h"
#include "store/db.h"
#include "store/smtppin.h"
#include "support/testsupport.h"

namespace {

using vt::SmtpEvent;
using vt::SmtpServer;

// The a-umlaut takes two bytes, so size() is 83 for 82 characters. The attachment checks below
// compare bytes, and a conversion that counts characters would show up there.
const std::string kContainer =
    "Type=vantoro\nRecipient=bob@example.org\nSender=Ann\nBoxName=Pl\xC3\xA4ne\nAccessCode=ABCDEF\n";

// The header block and the parts of a composed message.
std::string headerOf(const std::string& mail) { return mail.substr(0, mail.find("\r\n\r\n")); }

// Returns the whole line, name included and without its line break, or "" when the header is
// missing. The line break put in front lets the very first header match like the others, and tying
// the match to a line start keeps a name from being found inside another header's value. A folded
// header gives only its first line.
std::string headerLine(const std::string& mail, const std::string& name) {
  std::string h = "\r\n" + headerOf(mail);
  size_t at = h.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // Steps over the line break that was matched. Otherwise the next search would find that same one
  // and the result would be empty.
  at += 2;
  // For the last header the search finds no further line break, and substr then simply runs to the
  // end of the block.
  return h.substr(at, h.find("\r\n", at) - at);
}

// The attachment part's headers and its decoded content.
struct Attachment {
  std::string headers;
  std::string content;
};
// Finds the part by its content type and leaves both fields empty if there is none. The headers
// start at Content-Type, so anything the part carries before that line is not in them.
Attachment attachmentOf(const std::string& mail) {
  Attachment a;
  size_t at = mail.find("Content-Type: application/vnd.vantoro");
  if (at == std::string::npos) return a;
  size_t body = mail.find("\r\n\r\n", at);
  a.headers = mail.substr(at, body - at);
  // The base64 alphabet has no hyphen, so the first line that starts with two of them is the
  // boundary closing the part. The 4 skips the blank line between headers and content.
  size_t end = mail.find("\r\n--", body + 4);
  std::string b64;
  // The base64 text is wrapped into lines; they are joined again before decoding.
  for (char c : mail.substr(body + 4, end - body - 4)) {
    if (c != '\r' && c != '\n') b64 += c;
  }
  a.content = Base64DecodeString(b64, TF_UTF8);
  return a;
}

class InvitationMail : public vt::TempHome {
 protected:
  // gtest builds a new fixture for each test, so the server is already up here with its port
  // known, and each test counts its messages from 0.
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_TRUE(server_.ok());
    // The doubled backslashes put a literal backslash and n into the language text, while the
    // messages expected further down contain real line feeds. <ERROR> is the place for the reason
    // of the failure.
    ASSERT_EQ(langLoad("ID\ten\n146\tFailed to send message. Error message:\\n\\n<ERROR>.\n"
                       "149\tPort 465 is not supported.\n",
                       "en", appState.appLang),
              0);
    setSetting("name", "Ann Example");
    setSetting("smtpServer", "127.0.0.1:" + std::to_string(server_.port()));
    setSetting("smtpUser", "");
    setSetting("smtpPass", "");
    setSetting("smtpUseTls", "0");
    setSetting("smtpIgnoreSslError", "0");
  }
  // The port is cleared as well because the settings test ends with 465 in it. The base class goes
  // last, in the reverse order of SetUp.
  void TearDown() override {
    setSetting("smtpServer", "");
    setSetting("smtpPort", "");
    vt::TempHome::TearDown();
  }

  SmtpServer server_;
};

TEST_F(InvitationMail, ReachesTheServerWithTheContainerAttached) {
  ASSERT_EQ(sendInvitationMail("ann@example.org", "Bob Builder", "bob@example.org", kContainer, 4242,
                               "Join my box", "Hello Bob,\nplease join."),
            0);
  // Asserted not to be empty before it is taken apart, so a lost mail fails here and not as a row
  // of missing headers.
  std::string mail = server_.message(0);
  ASSERT_FALSE(mail.empty());
  auto mailFrom = server_.eventsOf("mail");
  ASSERT_EQ(mailFrom.size(), 1u);
  EXPECT_EQ(mailFrom[0].fields.at(0), "ann@example.org");
  auto rcpt = server_.eventsOf("rcpt");
  ASSERT_EQ(rcpt.size(), 1u);
  EXPECT_EQ(rcpt[0].fields.at(0), "bob@example.org");

  EXPECT_EQ(headerLine(mail, "From"), "From: Ann Example <ann@example.org>");
  EXPECT_EQ(headerLine(mail, "To"), "To: Bob Builder <bob@example.org>");
  EXPECT_EQ(headerLine(mail, "Subject"), "Subject: Join my box");
  Attachment a = attachmentOf(mail);
  EXPECT_NE(a.headers.find("Content-Type: application/vnd.vantoro; name=\"vantoro_4242.vnxo\""), std::string::npos)
      << a.headers;
  EXPECT_NE(a.headers.find("filename=\"vantoro_4242.vnxo\""), std::string::npos) << a.headers;
  // The announced size is that of the decoded container, 83, not of the longer base64 text.
  EXPECT_NE(a.headers.find("size=" + std::to_string(kContainer.size())), std::string::npos) << a.headers;
  EXPECT_EQ(a.content, kContainer) << "the attachment is the container's UTF-8 bytes, no NUL after them";
  // The body was given with a bare line feed and must arrive with CRLF, the line ending SMTP
  // requires.
  EXPECT_NE(mail.find("Hello Bob,\r\nplease join"), std::string::npos) << mail;
}

// The server and port of the settings, as the test mail reads them: a
// server on another port than 25 carries the invitations too.
TEST_F(InvitationMail, GoesToTheServerAndPortOfTheSettings) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    // The port may stand in its own setting or behind the address. In the third case both are
    // given, and the mail arrives only if the one in the address wins over 25.
    std::string server, port;
  } cases[] = {{"127.0.0.1", port}, {"127.0.0.1:" + port, ""}, {"127.0.0.1:" + port, "25"}};
  // Index of the next message and, after the loop, the number of mails delivered: 3.
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " port " + c.port);
    setSetting("smtpServer", c.server);
    setSetting("smtpPort", c.port);
    ASSERT_EQ(sendInvitationMail("ann@example.org", "Bob", "bob@example.org", kContainer, 1, "s", "b"), 0);
    EXPECT_FALSE(server_.message(n++).empty());
  }
  // Port 465 is refused as for the test mail, before any connection.
  setSetting("smtpServer", "127.0.0.1");
  setSetting("smtpPort", "465");
  vt::AppEventRecorder recorder;
  // Run under a worker's thread name so that the refusal is reported as an error event, which the
  // recorder can count.
  std::thread worker([&] {
    setThreadName("push");
    EXPECT_EQ(sendInvitationMail("ann@example.org", "Bob", "bob@example.org", kContainer, 1, "s", "b"), 98);
  });
  worker.join();
  auto errors = recorder.events(AEV_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].file, "Port 465 is not supported.");
  // Still the 3 mails of the loop; the refused send added none.
  EXPECT_EQ(server_.eventsOf("data").size(), n);
}

// The name is changed for display only. Each separator or bracket becomes one blank, so "Builder,
// Bob" keeps its own blank and gets two, and the ">; " in the last case leaves three. Non-ASCII
// names are Q-encoded byte by byte: the o-umlaut gives =C3=B6.
TEST_F(InvitationMail, RecipientNameIsOnlyShown) {
  struct Case {
    std::string name;
    std::string to;
  } cases[] = {
      {"Bob", "To: Bob <bob@example.org>"},
      {"B\xC3\xB6rge", "To: =?UTF-8?Q?B=C3=B6rge?= <bob@example.org>"},
      // Separators and angle brackets in a name would name more recipients
      // or another address.
      {"Builder, Bob", "To: Builder  Bob <bob@example.org>"},
      {"Bob <mallory@example.org>; eve@example.org", "To: Bob  mallory@example.org   eve@example.org <bob@example.org>"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(sendInvitationMail("ann@example.org", c.name, "bob@example.org", kContainer, 1, "s", "b"), 0) << c.name;
    std::string mail = server_.message(n++);
    EXPECT_EQ(headerLine(mail, "To"), c.to) << c.name;
  }
  // The envelope decides who gets the mail, so it must hold the bare address for every name, once
  // per send.
  for (const SmtpEvent& e : server_.eventsOf("rcpt")) EXPECT_EQ(e.fields.at(0), "bob@example.org");
  EXPECT_EQ(server_.eventsOf("rcpt").size(), n);
}

TEST_F(InvitationMail, FailedSendIsToldToTheUserOnceAndGives98) {
  // Nothing listens on a port that is free, so the connection itself fails.
  setSetting("smtpServer", "127.0.0.1:" + std::to_string(vt::freeLoopbackPort()));
  vt::AppEventRecorder recorder;
  // Starts at a value the send is not expected to give, so a thread that never got there cannot
  // pass.
  int64_t workerResult = -1;
  std::thread worker([&] {
    setThreadName("push");
    workerResult = sendInvitationMail("ann@example.org", "Bob", "bob@example.org", kContainer, 1, "s", "b");
  });
  worker.join();
  EXPECT_EQ(workerResult, 98);
  auto errors = recorder.events(AEV_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 is a prefix test: it looks at the start of the text and nowhere else.
  EXPECT_EQ(errors[0].file.rfind("Failed to send message. Error message:\n\n", 0), 0u) << errors[0].file;
  // Longer than the fixed text with its closing dot, so a reason was really put in for <ERROR>.
  EXPECT_GT(errors[0].file.size(), std::string("Failed to send message. Error message:\n\n.").size());
  EXPECT_TRUE(recorder.messages().empty());

  int64_t mainResult = -1;
  // This is a spawned thread too; the name "main" alone makes the send take the GUI thread's way
  // of reporting.
  std::thread gui([&] {
    setThreadName("main");
    mainResult = sendInvitationMail("ann@example.org", "Bob", "bob@example.org", kContainer, 1, "s", "b");
  });
  gui.join();
  EXPECT_EQ(mainResult, 98);
  auto boxes = recorder.messages();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].kind, vt::RecordedMessage::ErrorBox);
  EXPECT_EQ(boxes[0].text.rfind("Failed to send message. Error message:\n\n", 0), 0u);
  EXPECT_EQ(recorder.events(AEV_ERROR).size(), 1u) << "the GUI thread shows it at once, without an event";
}

// A mail server whose certificate no CA vouches for: the user accepts its
// key once, later sends reach that server, and a server that shows another
// key on the same address is refused.
std::string selfSignedCert(const std::string& dir, const std::string& name) {
  // The key lies beside the certificate under the same stem, which serverWith relies on. The
  // result of the call is not looked at here; the test reads both certificates back instead.
  const std::string cert = dir + "/" + name + ".pem", key = dir + "/" + name + ".key";
  (void)vt::makeSelfSignedCert(cert, key, "127.0.0.1");
  return cert;
}

TEST_F(InvitationMail, AcceptedCertificateKeyIsTheOnlyOneTrusted) {
  vt::TempDir certs("smtpcerts");
  const std::string first = selfSignedCert(certs.path(), "first");
  const std::string second = selfSignedCert(certs.path(), "second");
  ASSERT_FALSE(vt::readFile(first).empty() || vt::readFile(second).empty()) << "openssl made no certificates";
  // Port 0 lets the system choose, and the test then reads the number back; a fixed port puts the
  // second server at the first one's address.
  auto serverWith = [&](const std::string& cert, int port) {
    SmtpServer::Options o;
    o.port = port;
    o.cert = cert;
    // Cuts the four characters of ".pem", so first.pem leads to first.key.
    o.key = cert.substr(0, cert.size() - 4) + ".key";
    o.anyPassword = true;
    return std::make_unique<SmtpServer>(o);
  };
  // The accepted key is kept in the database.
  setDbPath(homePath("vantoro.sqlite"));
  ASSERT_EQ(openDb(threadBlock().db, ""), 0);
  // A failed ASSERT returns from the test at once, so the closing sits in a destructor. Being
  // declared before the server, it runs after the server is gone. The pointer is cleared so that
  // the thread block keeps no closed database.
  struct CloseDb {
    ~CloseDb() {
      (void)closeDb(threadBlock().db);
      threadBlock().db = nullptr;
      setDbPath("");
    }
  } closeAtEnd;
  auto server = serverWith(first, 0);
  ASSERT_TRUE(server->ok());
  const std::string address = "127.0.0.1:" + std::to_string(server->port());
  setSetting("smtpServer", address);
  setSetting("smtpUseTls", "1");
  setSetting("smtpUser", "user");
  setSetting("smtpPass", "secret");
  // Even with this setting on, the first send below must fail: it does not stand in for accepting
  // the key.
  setSetting("smtpIgnoreSslError", "1");
  auto send = [] { return sendInvitationMail("ann@example.org", "Bob", "bob@example.org", kContainer, 7, "s", "b"); };

  EXPECT_EQ(smtpPinnedKey(address), "");
  EXPECT_EQ(send(), INVITE_SMTP_FAILED) << "a certificate that does not verify and was never accepted";
  EXPECT_TRUE(server->eventsOf("data").empty());

  ASSERT_EQ(acceptSmtpCertificate(address), 0);
  // The pin is kept per address and derived from the public key of the certificate the server
  // showed.
  EXPECT_EQ(smtpPinnedKey(address), publicKeyPinOfPem(vt::readFile(first)));
  ASSERT_EQ(send(), 0);
  EXPECT_FALSE(server->message(0).empty());

  // Another key at the same address: refused before anything is sent.
  const int port = server->port();
  // The old server has to go first because it holds the port. Assigning directly would build the
  // new one while the old one was still listening.
  server.reset();
  server = serverWith(second, port);
  ASSERT_TRUE(server->ok());
  EXPECT_EQ(send(), INVITE_SMTP_FAILED);
  EXPECT_TRUE(server->eventsOf("auth").empty()) << "no password goes to a server with another key";
  EXPECT_TRUE(server->eventsOf("data").empty());

  // Accepting again replaces the pin; an empty pin removes it.
  ASSERT_EQ(acceptSmtpCertificate(address), 0);
  EXPECT_EQ(smtpPinnedKey(address), publicKeyPinOfPem(vt::readFile(second)));
  ASSERT_EQ(setSmtpPinnedKey(address, ""), 0);
  EXPECT_EQ(smtpPinnedKey(address), "");
}

// Without an SMTP server of one's own the provider sends the mail.
class InvitationMailByProvider : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_TRUE(standin_.ok()) << standin_.output();
    // An ASSERT that fails inside a helper leaves only the helper; this macro ends SetUp as well.
    ASSERT_NO_FATAL_FAILURE(vt::prepareDataFolder());
    vt::Standin::Json conf = standin_.configuration();
    setSetting("providerUrl", standin_.providerUrl());
    setSetting("providerData", conf["providerData"].get<std::string>());
    setSetting("confChkSum", conf["confChkSum"].get<std::string>());
    setSetting("vantixUser", "demo");
    setSetting("vantixPass", "demo-password");
    setSetting("name", "Demo User");
    // The empty server is what sends the mail through the provider.
    setSetting("smtpServer", "");
    standin_.clearLog();
  }
  void TearDown() override {
    freeThreadSession();
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(standin_.violations().empty()) << standin_.violations().front().dump();
    vt::TempHome::TearDown();
  }

  vt::Standin standin_;
};

TEST_F(InvitationMailByProvider, ProviderGetsTheWholeMessage) {
  ASSERT_EQ(sendInvitationMail("demo@vantoro.test", "Friend User", "friend@vantoro.test", kContainer, 77,
                               "Join my box", "<html><body><p>Hello</p></body></html>"),
            0)
      << threadBlock().sdkLastErrorText;
  EXPECT_EQ(threadBlock().sdkSession, nullptr) << "the session made for the mail is freed";
  vt::Standin::Json mails = standin_.control("GET", "mails");
  ASSERT_EQ(mails["mails"].size(), 1u) << mails.dump();
  const auto& m = mails["mails"][0];
  EXPECT_EQ(m["sender"], "demo@vantoro.test");
  // The provider gets the bare address as recipient, while the name appears only in the To header.
  EXPECT_EQ(m["recipients"], vt::Standin::Json::array({"friend@vantoro.test"}));
  const std::string mime = m["mime"].get<std::string>();
  EXPECT_EQ(headerLine(mime, "To"), "To: Friend User <friend@vantoro.test>");
  EXPECT_EQ(headerLine(mime, "From"), "From: Demo User <demo@vantoro.test>");
  EXPECT_NE(mime.find("multipart/alternative"), std::string::npos) << "the HTML body got its text rendering";
  Attachment a = attachmentOf(mime);
  EXPECT_NE(a.headers.find("name=\"vantoro_77.vnxo\""), std::string::npos) << a.headers;
  EXPECT_EQ(a.content, kContainer);
}

TEST_F(InvitationMailByProvider, ProviderRefusalIsTheResult) {
  // The provider's code comes back unchanged, 46 in and 46 out, and is not folded into the 98 of a
  // failed SMTP send.
  standin_.fault({{"kind", "code"}, {"code", 46}, {"op", "sendEmail"}, {"endpoint", "sdk"}});
  EXPECT_EQ(sendInvitationMail("demo@vantoro.test", "Friend", "friend@vantoro.test", kContainer, 1, "s", "b"), 46);
  // A malformed address has its own code, 72. Neither send leaves a mail at the provider.
  EXPECT_EQ(sendInvitationMail("demo@vantoro.test", "Friend", "not an address", kContainer, 1, "s", "b"), 72);
  EXPECT_TRUE(standin_.control("GET", "mails")["mails"].empty());
}

}  // namespace
