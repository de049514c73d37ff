// The SMTP assistant on the private display, against a real SMTP server on
// port 25 whose domain a fake nslookup names (mx1.<d>.localhost): a TLS login
// fills the fields and each candidate was shown while it was tried; a refused
// login, a server that only works without certificate checks (asked with its
// key pin) and a server without TLS end as the texts say; Check needs an
// address with "@" and a password, Return checks, Escape and Cancel change
// nothing.
#include "setup/getsmtp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/lang.h"
#include "core/modulelang.h"
#include "gui/guitest.h"
#include "gui/progress.h"
#include "net/smtp.h"
#include "support/smtpserver.h"

namespace {

constexpr const char* kSmtpAssistTitle = "E-Mail Assistant";

// The toolkit's number of the open assistant; 0 for any other window.
int64_t smtpAssistWindow(GtkWindow* w) {
  const char* title = gtk_window_get_title(w);
  if (!title || std::string(title) != kSmtpAssistTitle) return 0;
  for (int64_t n = 1000000; n < 1100000; ++n)
    if (isWindow(n) && windowHandle(n) == GTK_WIDGET(w)) return n;
  return 0;
}

// What the test saw while the assistant ran.
struct SmtpAssistSeen {
  std::vector<std::string> shown;  // strServer's texts, in order (empty ones left out)
  bool progressWhileShown = true;  // the progress window was up at every candidate
  bool disabledWhileShown = true;  // and the assistant took no input
  std::vector<std::string> messages;
};

void recordSmtpServerText(GtkEditable* editable, gpointer data) {
  auto* seen = static_cast<SmtpAssistSeen*>(data);
  const std::string text = gtk_entry_get_text(GTK_ENTRY(editable));
  if (text.empty()) return;
  seen->shown.push_back(text);
  // The found server is shown after the probe: only candidates count here.
  if (text.find(" (") == std::string::npos) return;
  if (progressState().window == -1) seen->progressWhileShown = false;
  if (gtk_widget_get_sensitive(gtk_widget_get_toplevel(GTK_WIDGET(editable)))) seen->disabledWhileShown = false;
}

class SmtpAssistant : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    ASSERT_EQ(getSMTP_loadLanguage("en"), 0);
    ASSERT_EQ(loadAppLanguage("en"), 0);
    vt::fakeMailExchangers(fake_);
    // A step that never matches must fail the test, not hang it.
    watchdog_ = g_timeout_add(30000, [](gpointer) -> gboolean {
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        if (GTK_IS_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_DELETE_EVENT);
        if (int64_t w = smtpAssistWindow(GTK_WINDOW(l->data))) (void)postWindowEvent(WE_CLOSE, w, 0);
      }
      g_list_free(tops);
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  void TearDown() override { g_source_remove(watchdog_); }

  // Acts once on the open assistant (with its window number).
  static vt::Injector::Step onAssistant(std::function<bool(int64_t window)> act) {
    return [act](GtkWindow* w) {
      const int64_t window = smtpAssistWindow(w);
      return window != 0 && act(window);
    };
  }
  // Types the address and password, watches strServer and clicks Check.
  vt::Injector::Step typeAndCheck(const std::string& mail, const std::string& password) {
    return onAssistant([this, mail, password](int64_t w) {
      GtkWidget* entry = vt::widgetBelow(widgetHandle(dialogWidget(w, "strServer")),
                                         [](GtkWidget* x) { return GTK_IS_ENTRY(x); });
      if (!entry) return false;
      g_signal_connect(entry, "changed", G_CALLBACK(recordSmtpServerText), &seen_);
      setWidgetText(dialogWidget(w, "strMail"), mail);
      setWidgetText(dialogWidget(w, "strPassword"), password);
      return vt::clickWidget(dialogWidget(w, "btnCheck"));
    });
  }
  // Answers the next message box that holds `text` (Yes for a question when `yes`).
  vt::Injector::Step answer(const std::string& text, bool yes = true) {
    return [this, text, yes](GtkWindow* w) {
      if (!GTK_IS_MESSAGE_DIALOG(w) || !vt::isMessageWith(w, text)) return false;
      std::vector<std::string> labels;
      vt::labelsBelow(GTK_WIDGET(w), &labels);
      std::string all;
      for (const std::string& l : labels) all += l + "\n";
      seen_.messages.push_back(all);
      GtkMessageType type = GTK_MESSAGE_INFO;
      g_object_get(w, "message-type", &type, nullptr);
      if (type != GTK_MESSAGE_QUESTION)
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
      else
        gtk_dialog_response(GTK_DIALOG(w), yes ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
      return true;
    };
  }
  static vt::Injector::Step click(const char* name) {
    return onAssistant([name](int64_t w) {
      vt::settle(30);
      return vt::clickWidget(dialogWidget(w, name));
    });
  }

  vt::FakePrograms fake_;
  SmtpAssistSeen seen_;
  guint watchdog_ = 0;
};

// The tests whose server listens on port 25, where the search looks.
class SmtpAssistantOn25 : public SmtpAssistant {
 protected:
  void SetUp() override {
    SmtpAssistant::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "port 25 needs root";
    portLock_.emplace();
    ASSERT_TRUE(portLock_->held());
    options_.port = 25;
  }
  std::optional<vt::Port25Lock> portLock_;
  vt::TempDir certs_;
  vt::SmtpServer::Options options_;
};

const std::string kText24 = "Login failed. Maybe the entered e-mail password is wrong?";
const std::string kText25 = "Test was successful finished.";
const std::string kText26 = "I can't automatically determine the settings for your e-mail account.";

TEST_F(SmtpAssistantOn25, TlsLoginIsTakenAndEachCandidateWasShownWhileTried) {
  vt::SmtpServer::Options& o = options_;
  std::tie(o.cert, o.key) = vt::issueServerCert(certs_.path(), {"mx1.tlsok.localhost"}, {});
  o.user = "ann@tlsok.test";
  vt::SmtpServer server(o);
  ASSERT_TRUE(server.ok());

  int64_t parent = openWindow(TK_AUTO, 40, 40, 300, 200, "settings", WF_SYSMENU | WF_TITLEBAR);
  ASSERT_TRUE(vt::shown(parent));
  bool parentDisabled = false;
  vt::Injector inject;
  inject.add([&, step = typeAndCheck("ann@tlsok.test", "secret")](GtkWindow* w) {
    if (!step(w)) return false;
    parentDisabled = !gtk_widget_get_sensitive(windowHandle(parent));
    return true;
  });
  inject.add(answer(kText25));
  inject.add(click("btnOK"));
  inject.start();
  SmtpWizardData data;
  data.mailAddress = "old@example.test";
  EXPECT_EQ(getSMTP(data, "", parent), 1);
  EXPECT_EQ(inject.done(), 3u);
  EXPECT_TRUE(parentDisabled);
  EXPECT_TRUE(gtk_widget_get_sensitive(windowHandle(parent)));
  closeWindow(parent);

  EXPECT_EQ(seen_.shown, (std::vector<std::string>{"mx1.tlsok.localhost (TLS)", "mx1.tlsok.localhost"}));
  EXPECT_TRUE(seen_.progressWhileShown);
  EXPECT_TRUE(seen_.disabledWhileShown);
  EXPECT_EQ(progressState().window, -1);
  EXPECT_EQ(data.server, "mx1.tlsok.localhost");
  EXPECT_EQ(data.mailAddress, "ann@tlsok.test");
  EXPECT_EQ(data.password, "secret");
  EXPECT_EQ(data.useTls, 1);
  EXPECT_EQ(data.ignoreSsl, 0);
  EXPECT_EQ(data.pinnedKey, "");
  auto auth = server.eventsOf("auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_TRUE(auth[0].tls);
}

// A refused login says so; a server that answers only without TLS is not
// offered (its name goes to the log) and never sees the password; after
// either, "Take it" hands back an empty server and address, not a candidate.
TEST_F(SmtpAssistantOn25, RefusedLoginAndPlainServerOfferNothing) {
  struct PlainCase {
    const char* mail;
    bool tls;
    const std::string& text;
  } cases[] = {{"ann@denied.test", true, kText24}, {"ann@plainonly.test", false, kText26}};
  for (const PlainCase& c : cases) {
    SCOPED_TRACE(c.mail);
    seen_ = {};
    vt::SmtpServer::Options o = options_;
    o.user = c.mail;
    if (c.tls) std::tie(o.cert, o.key) = vt::issueServerCert(certs_.path(), {"mx1.denied.localhost"}, {});
    vt::SmtpServer server(o);
    ASSERT_TRUE(server.ok());
    vt::LogCapture log;
    vt::Injector inject;
    inject.add(typeAndCheck(c.mail, "wrong-Passw0rd"));
    inject.add(answer(c.text));
    inject.add(click("btnOK"));
    inject.start();
    SmtpWizardData data;
    EXPECT_EQ(getSMTP(data, "", 0), 1);
    EXPECT_EQ(inject.done(), 3u);
    EXPECT_EQ(data.server, "");
    EXPECT_EQ(data.mailAddress, "");
    EXPECT_EQ(data.useTls, 0);
    EXPECT_EQ(data.ignoreSsl, 0);
    EXPECT_FALSE(server.eventsOf("connect").empty());
    EXPECT_EQ(log.text().find("wrong-Passw0rd"), std::string::npos);
    if (c.tls) {
      ASSERT_EQ(server.eventsOf("auth").size(), 1u);
      EXPECT_TRUE(server.eventsOf("auth")[0].tls);
    } else {
      EXPECT_TRUE(server.eventsOf("auth").empty());
      EXPECT_NE(log.text().find("mx1.plainonly.localhost takes mail only without TLS"), std::string::npos)
          << log.text();
    }
  }
}

// TLS works only without certificate checks: the question shows the server's
// key pin; Yes ticks both boxes and hands that pin back, No offers nothing.
// The server never sees a login.
TEST_F(SmtpAssistantOn25, UntrustedCertificateIsAskedAboutWithItsPin) {
  vt::SmtpServer::Options& o = options_;
  o.cert = certs_ / "self.pem";
  o.key = certs_ / "self.key";
  ASSERT_EQ(vt::makeSelfSignedCert(o.cert, o.key, "mx1.certyes.localhost",
                                    "DNS:mx1.certyes.localhost,DNS:mx1.certno.localhost"),
            0);
  const std::string pin = publicKeyPinOfPem(vt::readFile(o.cert));
  ASSERT_EQ(pin.rfind("sha256//", 0), 0u);
  for (bool yes : {true, false}) {
    SCOPED_TRACE(yes);
    seen_ = {};
    const std::string mail = yes ? "ann@certyes.test" : "ann@certno.test";
    o.user = mail;
    vt::SmtpServer server(o);
    ASSERT_TRUE(server.ok());
    vt::Injector inject;
    inject.add(typeAndCheck(mail, "secret"));
    inject.add(answer("Should I still trust the server mx1.cert", yes));
    inject.add(answer(yes ? kText25 : kText26));
    inject.add(click("btnOK"));
    inject.start();
    SmtpWizardData data;
    EXPECT_EQ(getSMTP(data, "", 0), 1);
    EXPECT_EQ(inject.done(), 4u);
    ASSERT_FALSE(seen_.messages.empty());
    EXPECT_NE(seen_.messages[0].find(pin), std::string::npos) << seen_.messages[0];
    EXPECT_EQ(data.server, yes ? "mx1.certyes.localhost" : "");
    EXPECT_EQ(data.useTls, yes ? 1 : 0);
    EXPECT_EQ(data.ignoreSsl, yes ? 1 : 0);
    EXPECT_EQ(data.pinnedKey, yes ? pin : "");
    EXPECT_TRUE(server.eventsOf("auth").empty());
  }
}

// Check without an "@" or without a password does nothing (no lookup, no
// message); Escape then leaves with the record as it was.
TEST_F(SmtpAssistant, CheckNeedsAnAddressAndAPasswordAndEscapeChangesNothing) {
  struct Entry {
    const char* mail;
    const char* password;
  } entries[] = {{"ann.example.test", "secret"}, {"ann@example.test", ""}};
  for (const Entry& e : entries) {
    SCOPED_TRACE(std::string(e.mail) + " / " + e.password);
    std::string checkText;
    bool messageShown = false;
    vt::Injector inject;
    inject.add(typeAndCheck(e.mail, e.password));
    inject.add(onAssistant([&](int64_t w) {
      vt::settle(300);
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next)
        if (GTK_IS_MESSAGE_DIALOG(l->data)) messageShown = true;
      g_list_free(tops);
      checkText = widgetText(dialogWidget(w, "btnCheck"));
      if (!vt::clickWidget(dialogWidget(w, "strMail"))) return false;
      vt::settle(50);
      return vt::xtestKey("Escape");
    }));
    inject.start();
    SmtpWizardData data{"smtp.example.test", "kept@example.test", "kept", 1, 0, ""};
    EXPECT_EQ(getSMTP(data, "", 0), 0);
    EXPECT_EQ(inject.done(), 2u);
    EXPECT_FALSE(messageShown);
    EXPECT_EQ(checkText, "Check");
    EXPECT_TRUE(fake_.calls("nslookup").empty());
    EXPECT_EQ(data.server, "smtp.example.test");
    EXPECT_EQ(data.mailAddress, "kept@example.test");
    EXPECT_EQ(data.password, "kept");
    EXPECT_EQ(data.useTls, 1);
  }
}

// Return in the password field runs the check (the lookup is asked, nothing is
// found); Cancel then leaves with the record as it was.
TEST_F(SmtpAssistant, ReturnChecksAndCancelChangesNothing) {
  bool filled = false;
  vt::Injector inject;
  inject.add(onAssistant([&](int64_t w) {
    filled = widgetText(dialogWidget(w, "strMail")) == "ann@nowhere.invalid" &&
             widgetText(dialogWidget(w, "strPassword")) == "secret";
    if (!vt::clickWidget(dialogWidget(w, "strPassword"))) return false;
    vt::settle(50);
    return vt::xtestKey("Return");
  }));
  inject.add(answer(kText26));
  inject.add(click("btnCancel"));
  inject.start();
  SmtpWizardData data{"smtp.example.test", "ann@nowhere.invalid", "secret", 0, 0, ""};
  EXPECT_EQ(getSMTP(data, "", 0), 0);
  EXPECT_EQ(inject.done(), 3u);
  EXPECT_TRUE(filled);
  auto calls = fake_.calls("nslookup");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-q=MX", "nowhere.invalid."}));
  EXPECT_EQ(data.server, "smtp.example.test");
  EXPECT_EQ(data.mailAddress, "ann@nowhere.invalid");
}

// "Take it" without a check hands back no server and no address: the settings
// window then changes nothing.
TEST_F(SmtpAssistant, TakeItWithoutACheckHandsBackNoServer) {
  vt::Injector inject;
  inject.add(click("btnOK"));
  inject.start();
  SmtpWizardData data{"smtp.example.test", "ann@example.test", "secret", 1, 1, "sha256//kept"};
  EXPECT_EQ(getSMTP(data, "", 0), 1);
  EXPECT_EQ(inject.done(), 1u);
  EXPECT_EQ(data.server, "");
  EXPECT_EQ(data.mailAddress, "");
  EXPECT_EQ(data.useTls, 0);
  EXPECT_EQ(data.ignoreSsl, 0);
  EXPECT_EQ(data.pinnedKey, "");
  EXPECT_TRUE(fake_.calls("nslookup").empty());
}

}  // namespace
