// The settings window's network tools with real clicks: the login test
// against the provider stand-in (also while the provider is slow: the window
// keeps drawing, the progress bar and the notice popup move, clicks do
// nothing), and the test mail against a real local SMTP server: what the mail
// holds, an untrusted certificate held pending until OK, a server that
// withholds STARTTLS, port 465, and the invitations going where the test
// mail went.
#include "setup/wconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/threadblock.h"
#include "gui/progress.h"
#include "net/curl_include.h"
#include "net/smtp.h"
#include "protocol/invitemail.h"
#include "setup/configwindow.h"
#include "store/smtppin.h"
#include "support/smtpserver.h"

namespace {

using vt::ConfigWindowHome;
using vt::SmtpServer;

// The text the error dialog shows for an SDK code.
std::string sdkErrorText(int64_t code) {
  std::string message, additional;
  errorDialogTexts(code, "", "", "", &message, &additional);
  return message;
}

class SettingsWindowCalls : public ConfigWindowHome {
 protected:
  // The mail servers' certificates come from the tests' CA, the stand-in's
  // from its own: the bundle trusts both.
  void SetUp() override {
    ConfigWindowHome::SetUp();
    caBefore_ = curlCaCertsFile();
    const std::string bundle = bundleDir_ / "both.pem";
    vt::writeFile(bundle, vt::readFile(standin_.caFile()) + vt::readFile(vt::testCa().cert));
    setCurlCaCertsFile(bundle);
  }
  void TearDown() override {
    setCurlCaCertsFile(caBefore_);
    ConfigWindowHome::TearDown();
  }
  vt::TempDir bundleDir_{"cabundle"};
  std::string caBefore_;

  // The e-mail tab's fields for a server on this machine.
  void mailSettings(int port, const std::string& user, const std::string& password, bool tls) {
    setSetting("smtpServer", "localhost");
    setSetting("smtpPort", std::to_string(port));
    setSetting("smtpSender", "ann@example.test");
    setSetting("replyTo", "reply@example.test");
    setSetting("smtpUser", user);
    setSetting("smtpPass", password);
    setSetting("smtpUseTls", tls ? "1" : "0");
  }
  // Presses "Send test e-mail".
  static vt::Injector::Step testMailClick() {
    return onConfig([](int64_t w) { return clickConfig(w, 2, "smtpCheck"); });
  }
  static vt::Injector::Step leave(const char* button) {
    return onConfig([button](int64_t w) { return clickConfig(w, 2, button); });
  }
};

TEST_F(SettingsWindowCalls, LoginTestTellsTheOutcomeAndSetsTheAccountFlags) {
  appState.loginDone = false;
  appState.providerAllowsClient = false;
  bool told = false, refused = false;
  bool afterRight = false, afterOther = true;
  vt::Injector inject(1500);
  inject.add(onConfig([](int64_t w) { return clickConfig(w, 0, "checkConfig"); }));
  inject.add(closeMessage(appText(72), &told));
  inject.add(onConfig([&](int64_t w) {
    afterRight = appState.providerAllowsClient.load();
    // An account whose member information does not name the product.
    standin_.setConfig({{"memberInfo", "member"}});
    return clickConfig(w, 0, "checkConfig");
  }));
  inject.add(closeMessage(appText(72)));
  inject.add(onConfig([&](int64_t w) {
    afterOther = appState.providerAllowsClient.load();
    setWidgetText(dialogWidget(w, "vantixPass"), "not the password");
    return clickConfig(w, 0, "checkConfig");
  }));
  inject.add(closeErrorDialogWith(sdkErrorText(10), &refused));
  inject.add(leave("butCancel"));
  inject.start();
  EXPECT_EQ(wConfig(0, nullptr), 0);
  EXPECT_EQ(inject.done(), 7u);
  EXPECT_TRUE(told);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(appState.loginDone.load());
  EXPECT_TRUE(afterRight);
  EXPECT_FALSE(afterOther);
  EXPECT_EQ(standin_.log("sdk", "login").size(), 3u);
  EXPECT_EQ(standin_.log("sdk", "disconnect").size(), 2u);
  // The typed password was only tried: the stored one stays.
  EXPECT_EQ(getSetting("vantixPass"), standin_.demo()["password"].get<std::string>());
}

TEST_F(SettingsWindowCalls, ASlowLoginKeepsTheWindowDrawingAndTakesNoClicks) {
  standin_.fault({{"kind", "delay"}, {"ms", 3000}, {"op", "login"}, {"endpoint", "sdk"}});
  int64_t firstValue = -1, laterValue = -1;
  double firstScroll = -1, laterScroll = -1;
  bool barOnScreen = false;
  size_t testNotices = 0;
  auto start = std::chrono::steady_clock::now();
  vt::Injector inject(1500);
  inject.add(onConfig([&](int64_t w) {
    (void)notifierAdd("a notice that scrolls in", 0);
    return clickConfig(w, 0, "checkConfig");
  }));
  inject.add([&](GtkWindow* w) {
    const int64_t config = vt::configWindowNumber(w);
    if (!config || progressState().window == -1) return false;
    firstValue = progressState().value;
    firstScroll = notifierTicker().scroll();
    start = std::chrono::steady_clock::now();
    // A click on "Test" in the waiting window: it must do nothing.
    (void)clickConfig(config, 3, "btnTest");
    return true;
  });
  inject.add([&](GtkWindow*) {
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1200)) return false;
    if (progressState().window == -1) return true;  // the call ended early: the checks below fail
    laterValue = progressState().value;
    laterScroll = notifierTicker().scroll();
    barOnScreen = windowVisible(progressState().window);
    return true;
  });
  inject.add(closeMessage(appText(72)));
  inject.add(leave("butCancel"));
  inject.start();
  EXPECT_EQ(wConfig(0, nullptr), 0);
  EXPECT_EQ(inject.done(), 5u);
  EXPECT_GE(firstValue, 0);
  EXPECT_GT(laterValue, firstValue);
  EXPECT_GT(laterScroll, firstScroll);
  EXPECT_TRUE(barOnScreen);
  // The click on "Test" while the login ran added no notice.
  for (const toastEntry& e : notifierTicker().entries())
    if (e.text.find(appText(228)) != std::string::npos) ++testNotices;
  EXPECT_EQ(testNotices, 0u);
}

TEST_F(SettingsWindowCalls, TestMailGoesToTheSenderOverStartTlsWithLoginAndTheInvitationsFollow) {
  vt::TempDir certs;
  SmtpServer::Options o;
  std::tie(o.cert, o.key) = vt::issueServerCert(certs.path(), {"localhost"}, {"127.0.0.1"});
  SmtpServer server(o);
  ASSERT_TRUE(server.ok());
  mailSettings(server.port(), "user", "secret", true);
  bool told = false;
  vt::Injector inject(1500);
  inject.add(testMailClick());
  inject.add(closeMessage(appTextFmt(147, {{"RECIP", "ann@example.test"}}), &told));
  inject.add(leave("butCancel"));
  inject.start();
  EXPECT_EQ(wConfig(0, nullptr), 0);
  EXPECT_EQ(inject.done(), 3u);
  EXPECT_TRUE(told);
  ASSERT_TRUE(server.waitForEvents("data", 1));
  auto auth = server.eventsOf("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_TRUE(auth[0].tls);
  const std::string mail = server.message(0);
  // The body goes quoted-printable: its last full stop is encoded.
  const std::string body = appText(137);
  for (const std::string& part : {std::string("From:  <ann@example.test>"), std::string("\nTo: ann@example.test"),
                                  std::string("Reply-To: reply@example.test"), "Subject: " + appText(136),
                                  body.substr(0, body.size() - 1)}) {
    EXPECT_NE(mail.find(part), std::string::npos) << part << "\n" << mail;
  }
  auto rcpt = server.eventsOf("rcpt");
  ASSERT_EQ(rcpt.size(), 1u);
  EXPECT_NE(rcpt[0].fields.at(0).find("ann@example.test"), std::string::npos);

  // The server on its own port that took the test mail takes the
  // invitations these settings send (from a worker, as the box model does).
  int64_t sent = -1;
  std::thread worker([&] {
    setThreadName("push");
    sent = sendInvitationMail("ann@example.test", "Bob", "bob@example.test", "Type=vantoro\n", 1, "Join", "Hello");
  });
  worker.join();
  EXPECT_EQ(sent, 0);
  ASSERT_TRUE(server.waitForEvents("data", 2));
  rcpt = server.eventsOf("rcpt");
  ASSERT_EQ(rcpt.size(), 2u);
  EXPECT_EQ(rcpt[1].fields.at(0), "bob@example.test");
  for (const vt::SmtpEvent& e : server.eventsOf("auth")) EXPECT_TRUE(e.tls);
}

// A self-signed certificate: the question shows the key; Yes lets the next
// test mail of the window through, and only OK stores the acceptance.
TEST_F(SettingsWindowCalls, AnAcceptedCertificateWaitsForOk) {
  vt::TempDir certs;
  SmtpServer::Options o;
  o.cert = certs / "self.pem";
  o.key = certs / "self.key";
  ASSERT_EQ(vt::makeSelfSignedCert(o.cert, o.key, "localhost", "DNS:localhost,IP:127.0.0.1"), 0);
  SmtpServer server(o);
  ASSERT_TRUE(server.ok());
  const std::string pin = publicKeyPinOfPem(vt::readFile(o.cert));
  ASSERT_FALSE(pin.empty());
  for (bool ok : {false, true}) {
    SCOPED_TRACE(ok);
    mailSettings(server.port(), "user", "secret", true);
    bool asked = false, sent = false;
    const size_t sentBefore = server.eventsOf("data").size();
    vt::Injector inject(1500);
    inject.add(testMailClick());
    inject.add(answer(pin, true, &asked));
    inject.add(testMailClick());
    inject.add(closeMessage(appTextFmt(147, {{"RECIP", "ann@example.test"}}), &sent));
    inject.add(leave(ok ? "butOk" : "butCancel"));
    inject.start();
    EXPECT_EQ(wConfig(0, nullptr), 0);
    EXPECT_EQ(inject.done(), 5u);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(server.waitForEvents("data", sentBefore + 1));
    EXPECT_EQ(smtpPinnedKey("localhost"), ok ? pin : "");
    EXPECT_EQ(getSetting("smtpIgnoreSslError"), ok ? "1" : "0");
  }
  for (const vt::SmtpEvent& e : server.eventsOf("auth")) EXPECT_TRUE(e.tls);
}

// A server (or someone between) that withholds STARTTLS: with a login set
// the password never goes out and the failure is told; without one the user
// may go on without TLS.
TEST_F(SettingsWindowCalls, WithheldStartTlsSendsNoPassword) {
  SmtpServer server;
  ASSERT_TRUE(server.ok());
  mailSettings(server.port(), "user", "secret", true);
  bool failed = false, asked = false;
  int64_t tlsAfter = -1;
  vt::Injector inject(1500);
  inject.add(testMailClick());
  inject.add(closeMessage(appTextFmt(146, {{"ERROR", ""}}).substr(0, 20), &failed));
  inject.add(onConfig([](int64_t w) {
    setWidgetText(dialogWidget(w, "smtpUser"), "");
    setWidgetText(dialogWidget(w, "smtpPass"), "");
    return clickConfig(w, 2, "smtpCheck");
  }));
  inject.add(answer(appText(145), true, &asked));
  inject.add(onConfig([&](int64_t w) {
    // The window takes the answer between two steps: look again until it has.
    tlsAfter = widgetState(dialogWidget(w, "smtpUseTls"));
    return tlsAfter == 0 && clickConfig(w, 2, "butCancel");
  }));
  inject.start();
  EXPECT_EQ(wConfig(0, nullptr), 0);
  EXPECT_EQ(inject.done(), 5u);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(asked);
  EXPECT_EQ(tlsAfter, 0);
  EXPECT_TRUE(server.eventsOf("auth").empty());
  EXPECT_TRUE(server.eventsOf("data").empty());
  EXPECT_EQ(getSetting("smtpUseTls"), "1");
}

TEST_F(SettingsWindowCalls, Port465IsRefusedBeforeSending) {
  SmtpServer server;
  ASSERT_TRUE(server.ok());
  mailSettings(server.port(), "", "", false);
  setSetting("smtpPort", "465");
  bool refused = false;
  vt::Injector inject(1500);
  inject.add(testMailClick());
  inject.add(closeMessage(appText(149).substr(0, 30), &refused));
  inject.add(leave("butCancel"));
  inject.start();
  EXPECT_EQ(wConfig(0, nullptr), 0);
  EXPECT_EQ(inject.done(), 3u);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(server.events().empty());
}

}  // namespace
