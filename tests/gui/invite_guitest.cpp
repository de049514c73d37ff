// The invite window against the provider stand-in: what it opens with, the
// address checks that keep it open, an invitation sent under the overlay
// while the window keeps moving and drawing, a refused one shown over it, the
// personal message kept as the box's template, and the mail through a local
// SMTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/lang.h"
#include "gui/dialogs/invite.h"
#include "gui/guitest.h"
#include "gui/appwindows.h"
#include "gui/winhelpers.h"
#include "protocol/boxlist.h"
#include "protocol/proto_fixture.h"
#include "support/smtpserver.h"

// Named: the test files of a program are compiled together in batches.
namespace invite_guitest {

constexpr int64_t kCancel = 30;
constexpr int64_t kInvite = 31;

// The HTML part of a composed mail, its quoted-printable form decoded.
std::string htmlPartOf(const std::string& mail) {
  size_t at = mail.find("Content-Type: text/html");
  if (at == std::string::npos) return "";
  size_t body = mail.find("\r\n\r\n", at) + 4;
  std::string qp = mail.substr(body, mail.find("\r\n--", body) - body), out;
  for (size_t i = 0; i < qp.size(); ++i) {
    if (qp[i] != '=') {
      out += qp[i];
    } else if (qp.compare(i + 1, 2, "\r\n") == 0) {
      i += 2;
    } else if (i + 2 < qp.size()) {
      out += static_cast<char>(std::stoi(qp.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

class InviteWindow : public vt::ProtoHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    ProtoHome::SetUp();
    installGuiDialogs();
    box_ = makeBox("Team");
    ASSERT_GT(box_.boxId, 0);
    // The provider's templates, as its configuration writes them.
    Json conf = standin_.configuration();
    vt::writeFile(dataDir() + "/boxInviteEN.html", Base64DecodeString(conf["boxInviteEN"].get<std::string>(), TF_UTF8));
    setSetting("providerHomepage", "https://provider.test/home");
  }
  void TearDown() override {
    setSetting("providerHomepage", "");
    ProtoHome::TearDown();
  }
  std::string one(const std::string& sql) { return Raw(dbFile()).one(sql); }

  // The invite window's number while it is on screen, 0 while there is none.
  static int64_t mappedWindow() {
    return isWidget(kInvite) && gtk_widget_get_mapped(widgetHandle(kInvite)) ? widgetWindow(kInvite) : 0;
  }
  // The same once the window is laid out and filled (lets GTK work: not for timers).
  static int64_t inviteWindow() {
    int64_t win = mappedWindow();
    if (!win) return 0;
    // The definition's window shows before the window fills it.
    return vt::shown(win) && widgetText(dialogWidget(win, "lblInfo")) != "-" ? win : 0;
  }
  static std::string field(const char* name) { return widgetText(dialogWidget(inviteWindow(), name)); }
  // Steps that fill the fields and then click "Invite now" (apart: a field
  // that grows the window brings a resize, whose pass drops waiting clicks).
  static void fillAndInvite(vt::Injector& inject, const std::string& email, const std::string& name,
                            int64_t roleIndex = 0) {
    auto filledAt = std::make_shared<std::chrono::steady_clock::time_point>();
    inject.add([=](GtkWindow*) {
      int64_t win = inviteWindow();
      if (!win) return false;
      setWidgetText(dialogWidget(win, "email"), email);
      setWidgetText(dialogWidget(win, "name"), name);
      setWidgetText(dialogWidget(win, "notes"), "Our notes");
      setWidgetState(dialogWidget(win, "roles"), roleIndex);
      *filledAt = std::chrono::steady_clock::now();
      return true;
    });
    inject.add([=](GtkWindow*) {
      return std::chrono::steady_clock::now() - *filledAt > std::chrono::milliseconds(400) && inviteWindow() &&
             vt::clickWidget(kInvite);
    });
  }
  static bool hasText(GtkWindow* w, const std::string& text) {
    std::vector<std::string> labels;
    vt::labelsBelow(GTK_WIDGET(w), &labels);
    for (const std::string& l : labels)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // A step that answers the message box that shows `text`, noting that the
  // invite window was still open under it.
  static vt::Injector::Step answer(const std::string& text, bool* windowOpen = nullptr) {
    return [=](GtkWindow* w) {
      if (!GTK_IS_DIALOG(w) || !hasText(w, text)) return false;
      if (windowOpen) *windowOpen = inviteWindow() != 0;
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
      return true;
    };
  }
  static vt::Injector::Step click(int64_t button) {
    return [=](GtkWindow*) { return inviteWindow() && vt::clickWidget(button); };
  }

  BoxCredentials box_;
};

TEST_F(InviteWindow, OpensWithTheDefaultMessageAndTheCheapestRole) {
  std::string msg, role, info;
  vt::Injector inject;
  inject.add([&](GtkWindow*) {
    if (!inviteWindow()) return false;
    msg = field("msg");
    role = field("roles");
    info = field("lblInfo");
    return vt::clickWidget(kCancel);
  });
  inject.start();
  EXPECT_EQ(wInvite(0, box_.boxId, "Team"), 0);
  EXPECT_EQ(msg, appTextFmt(87, {{"BOXNAME", "Team"}, {"MYNAME", getSetting("name")}}));
  EXPECT_NE(msg.find("[NAME]"), std::string::npos);
  EXPECT_EQ(role, appText(58));
  EXPECT_EQ(info, appTextFmt(85, {{"NAME", "Team"}}) + "\n ");

  clearLog();
  EXPECT_EQ(wInvite(0, 0, "Team"), 0);
  EXPECT_EQ(logLines("wInvite called with invalid BoxID").size(), 1u);
}

TEST_F(InviteWindow, AnInvalidAddressAndTheOwnerAreRefusedWithTheValuesKept) {
  const std::string owner = getSetting("email");
  std::string upper = owner;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  bool keptName = false;
  vt::Injector inject;
  fillAndInvite(inject, "a@b", "Al");
  inject.add(answer(appText(89)));
  fillAndInvite(inject, "  " + upper + " ", "Boss", 1);
  inject.add(answer(appTextFmt(129, {{"EMAIL", upper}})));
  inject.add([&](GtkWindow*) {
    if (!inviteWindow()) return false;
    keptName = field("name") == "Boss" && field("notes") == "Our notes";
    return vt::clickWidget(kCancel);
  });
  inject.start();
  EXPECT_EQ(wInvite(0, box_.boxId, "Team"), 0);
  EXPECT_EQ(inject.done(), 7u);
  EXPECT_TRUE(keptName);
  EXPECT_TRUE(standin_.log("box", "boxInvite").empty());
  EXPECT_EQ(one("select count(*) from users where boxId = " + std::to_string(box_.boxId)), "1");
}

TEST_F(InviteWindow, AnInvitationRunsUnderTheOverlayWhileTheWindowMovesAndDraws) {
  standin_.fault({{"kind", "delay"}, {"ms", 3000}, {"op", "boxInvite"}, {"endpoint", "box"}});
  vt::TempDir shots("shots");
  bool overlaySeen = false, infoOverWindow = false;
  int64_t movedX = -1, repainted = 0;
  vt::Injector inject;
  fillAndInvite(inject, "friend@example.test", "J\xC3\xBCrgen <J>", 1);
  // The test's own blocking calls (xdotool, the screenshot) are not the
  // window's, and neither is the time the machine's other programs kept the
  // GUI thread from a CPU: the gaps count the thread's own time.
  struct Ticks {
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    double lastWaitMs = vt::runQueueWaitMs();
    bool counting = false, paused = false;
    double worstMs = 0;
    int64_t samples = 0;
  } ticks;
  inject.add([&](GtkWindow*) {
    int64_t win = inviteWindow();
    if (!win || !overlayMap().count(std::to_string(win))) return false;
    ticks.paused = true;
    overlaySeen = true;
    (void)vt::xdotool({"windowmove", vt::xidOf(appText(52)), "220", "140"});
    ticks.paused = false;
    ticks.counting = false;
    return true;
  });
  inject.add([&](GtkWindow*) {
    int64_t win = inviteWindow();
    if (!win || windowX(win) != 220) return false;
    movedX = windowX(win);
    ticks.paused = true;
    vt::settle(300);
    // The window's own background drawn at its new place, beside the picture.
    int64_t shot = vt::screenshot(shots);
    for (int64_t y = 160; y < 200; ++y)
      for (int64_t x = 222; x < 232; ++x)
        if ((imagePoint(shot, x, y) & 0xffffff) == 0xF0F0F0) ++repainted;
    (void)freeImage(shot);
    ticks.paused = false;
    ticks.counting = false;
    return true;
  });
  inject.add(answer(appText(88), &infoOverWindow));
  guint tick = g_timeout_add(10, [](gpointer d) -> gboolean {
    auto* t = static_cast<Ticks*>(d);
    auto now = std::chrono::steady_clock::now();
    const double waitMs = vt::runQueueWaitMs();
    int64_t win = mappedWindow();
    bool busy = win && overlayMap().count(std::to_string(win)) && !t->paused;
    if (busy && t->counting) {
      const double gapMs = std::chrono::duration<double, std::milli>(now - t->last).count();
      t->worstMs = std::max(t->worstMs, gapMs - (waitMs - t->lastWaitMs));
      ++t->samples;
    }
    t->counting = busy;
    t->last = now;
    t->lastWaitMs = waitMs;
    return G_SOURCE_CONTINUE;
  }, &ticks);
  inject.start();
  EXPECT_EQ(wInvite(0, box_.boxId, "Team"), 0);
  g_source_remove(tick);
  EXPECT_EQ(inject.done(), 5u);
  EXPECT_TRUE(overlaySeen);
  EXPECT_EQ(movedX, 220);
  EXPECT_GT(repainted, 100);
  EXPECT_TRUE(infoOverWindow);
  EXPECT_GT(ticks.samples, 100);
  // A loop held by the call would miss the stand-in's whole 3 s delay; a
  // third of it leaves room for a loaded machine's page faults and late
  // wake-ups, which the run-queue wait above does not take out.
  EXPECT_LT(ticks.worstMs, 1000);
  EXPECT_TRUE(overlayMap().empty());

  // The chosen role (the second of the list: Read/Write) reached the provider.
  auto invites = standin_.log("box", "boxInvite");
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0]["data"]["userRole"].dump(), "4") << invites[0].dump();
  EXPECT_EQ(one("select roleId || '|' || name from users where email = 'friend@example.test'"),
            "4|J\xC3\xBCrgen <J>");
  // One mail, the provider's template filled, the container attached.
  Json mails = standin_.control("GET", "mails")["mails"];
  ASSERT_EQ(mails.size(), 1u) << mails.dump();
  const std::string mime = mails[0]["mime"].get<std::string>();
  EXPECT_NE(mime.find("application/vnd.vantoro"), std::string::npos);
  const std::string html = htmlPartOf(mime);
  EXPECT_NE(html.find("(en) "), std::string::npos);
  EXPECT_NE(html.find("invites J&#252;rgen &lt;J&gt; to the vantoro Team."), std::string::npos) << html;
  EXPECT_NE(html.find("Hello J&#252;rgen &lt;J&gt;,"), std::string::npos) << html;
  EXPECT_NE(html.find("href=\"https://provider.test/home\""), std::string::npos) << html;
}

TEST_F(InviteWindow, ARefusedInvitationShowsItsErrorOverTheOpenWindow) {
  standin_.fault({{"kind", "code"}, {"code", 43}, {"op", "boxInvite"}, {"endpoint", "box"}});
  bool openUnderError = false, kept = false;
  vt::Injector inject;
  fillAndInvite(inject, "friend@example.test", "Fred");
  inject.add([&](GtkWindow* w) {
    const char* title = gtk_window_get_title(w);
    if (!title || getErrorMessage(2000) != title) return false;
    openUnderError = inviteWindow() != 0;
    vt::closeNow(w);
    return true;
  });
  inject.add([&](GtkWindow*) {
    if (!inviteWindow() || !overlayMap().empty()) return false;
    kept = field("email") == "friend@example.test" && field("name") == "Fred";
    return vt::clickWidget(kCancel);
  });
  inject.start();
  EXPECT_EQ(wInvite(0, box_.boxId, "Team"), 0);
  EXPECT_EQ(inject.done(), 4u);
  EXPECT_TRUE(openUnderError);
  EXPECT_TRUE(kept);
}

TEST_F(InviteWindow, ThePersonalMessageIsKeptAsTheBoxTemplate) {
  // Sets the message, then (apart: a resize pass drops waiting events) asks
  // the window to close; returns what the window offered first.
  auto editAndClose = [&](const std::string& message) {
    std::string offered;
    auto editedAt = std::make_shared<std::chrono::steady_clock::time_point>();
    vt::Injector inject;
    inject.add([&, editedAt](GtkWindow*) {
      if (!inviteWindow()) return false;
      offered = field("msg");
      setWidgetText(dialogWidget(inviteWindow(), "msg"), message);
      *editedAt = std::chrono::steady_clock::now();
      return true;
    });
    inject.add([&, editedAt](GtkWindow*) {
      if (std::chrono::steady_clock::now() - *editedAt < std::chrono::milliseconds(400) || !inviteWindow())
        return false;
      (void)postWindowEvent(WE_CLOSE, inviteWindow(), 0);
      return true;
    });
    inject.start();
    EXPECT_EQ(wInvite(0, box_.boxId, "Team"), 0);
    EXPECT_EQ(inject.done(), 2u);
    return offered;
  };
  const std::string standard = appTextFmt(87, {{"BOXNAME", "Team"}, {"MYNAME", getSetting("name")}});
  EXPECT_EQ(editAndClose("  Come in!  "), standard);
  EXPECT_EQ(getBoxTemplate(box_.boxId), "  Come in!  ");
  // Offered trimmed next time; an emptied message brings the standard one back.
  EXPECT_EQ(editAndClose(""), "Come in!");
  EXPECT_EQ(getBoxTemplate(box_.boxId), "");
  EXPECT_EQ(editAndClose("x"), standard);
}

TEST_F(InviteWindow, WithAnSmtpServerTheMailGoesThere) {
  vt::SmtpServer smtp;
  ASSERT_TRUE(smtp.ok());
  setSetting("smtpServer", "127.0.0.1:" + std::to_string(smtp.port()));
  setSetting("smtpUseTls", "0");
  vt::Injector inject;
  fillAndInvite(inject, "friend@example.test", "Fred");
  inject.add(answer(appText(88)));
  inject.start();
  EXPECT_EQ(wInvite(0, box_.boxId, "Team"), 0);
  EXPECT_EQ(inject.done(), 3u);
  setSetting("smtpServer", "");
  std::string mail = smtp.message(0);
  EXPECT_NE(htmlPartOf(mail).find("invites Fred to the vantoro Team."), std::string::npos) << mail;
  EXPECT_NE(mail.find("application/vnd.vantoro"), std::string::npos);
  EXPECT_TRUE(standin_.control("GET", "mails")["mails"].empty());
}

// The mail fails on its way out (nothing listens at the server's port): the
// window tells why, over itself, and stays open for another try.
TEST_F(InviteWindow, AFailedMailIsShownWithItsOwnText) {
  setSetting("smtpServer", "127.0.0.1:" + std::to_string(vt::freeLoopbackPort()));
  setSetting("smtpUseTls", "0");
  std::string shown;
  bool openUnder = false;
  vt::Injector inject;
  fillAndInvite(inject, "friend@example.test", "Fred");
  inject.add([&](GtkWindow* w) {
    const char* title = gtk_window_get_title(w);
    const bool errorDialog = title && getErrorMessage(2000) == title;
    if (!GTK_IS_MESSAGE_DIALOG(w) && !errorDialog) return false;
    std::vector<std::string> labels;
    vt::labelsBelow(GTK_WIDGET(w), &labels);
    for (const std::string& l : labels) shown += l + "|";
    openUnder = inviteWindow() != 0;
    if (GTK_IS_DIALOG(w))
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    else
      vt::closeNow(w);
    return true;
  });
  inject.add([&](GtkWindow*) { return inviteWindow() && overlayMap().empty() && vt::clickWidget(kCancel); });
  inject.start();
  EXPECT_EQ(wInvite(0, box_.boxId, "Team"), 0);
  setSetting("smtpServer", "");
  EXPECT_EQ(inject.done(), 4u);
  EXPECT_TRUE(openUnder);
  const std::string failed = langUnescape(appTextFmt(146, {{"ERROR", ""}}));
  EXPECT_NE(shown.find(failed.substr(0, failed.find('\n'))), std::string::npos) << shown;
  EXPECT_EQ(shown.find(getErrorMessage(0)), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Status-Code"), std::string::npos) << shown;
}


// What a person types into the address field, key by key ('\b' is
// Backspace), and what the field then holds: its text and the selection
// (from, to in characters; equal where only the caret stands).
struct Typed {
  std::string keys;
  std::string text;
  int from, to;
};

// Types each row's keys into the window's address field one key per tick of
// `everyMs`, reads the field once it has held one state for a while (or its
// deadline passed), empties it as a person does (Ctrl+A, Backspace) and goes
// on with the next row; then cancels the window.
class AddressTyper {
 public:
  AddressTyper(const std::vector<Typed>& rows, int everyMs) : rows_(rows), everyMs_(everyMs) {}
  ~AddressTyper() {
    if (source_) g_source_remove(source_);
  }
  // Starts once the field has the keyboard.
  void start(int64_t field) {
    field_ = field;
    source_ = g_timeout_add(static_cast<guint>(everyMs_), [](gpointer d) -> gboolean {
      auto* self = static_cast<AddressTyper*>(d);
      if (self->tick()) return G_SOURCE_CONTINUE;
      self->source_ = 0;
      return G_SOURCE_REMOVE;
    }, this);
  }
  const std::vector<Typed>& seen() const { return seen_; }

 private:
  using Clock = std::chrono::steady_clock;
  Typed now() const {
    Typed t;
    t.text = widgetText(field_);
    gint from = 0, to = 0;
    GtkEditable* e = GTK_EDITABLE(widgetHandle(field_));
    if (!gtk_editable_get_selection_bounds(e, &from, &to)) from = to = gtk_editable_get_position(e);
    t.from = from;
    t.to = to;
    return t;
  }
  static bool same(const Typed& a, const Typed& b) { return a.text == b.text && a.from == b.from && a.to == b.to; }
  bool tick() {
    if (!isWidget(field_)) return false;
    if (row_ >= rows_.size()) return !vt::clickWidget(kCancel);
    const Typed& want = rows_[row_];
    if (key_ < want.keys.size()) {
      const char c = want.keys[key_++];
      (void)(c == '\b' ? vt::xtestKey("BackSpace") : vt::xtestType(std::string(1, c)));
      if (key_ == want.keys.size()) typedAt_ = stableSince_ = Clock::now(), last_ = now();
      return true;
    }
    if (!cleared_) {
      // The field's state is taken once it has held for 500 ms, the expected
      // one or not: a late change would show there. At most 8 s.
      const Typed t = now();
      if (!same(t, last_)) stableSince_ = Clock::now(), last_ = t;
      const bool settled = Clock::now() - stableSince_ > std::chrono::milliseconds(500);
      if (!(settled && (same(t, want) || Clock::now() - typedAt_ > std::chrono::seconds(8)))) return true;
      Typed got = t;
      got.keys = want.keys;
      seen_.push_back(got);
      (void)vt::xtestKey("a", "Control_L");
      (void)vt::xtestKey("BackSpace");
      cleared_ = true;
      clearedAt_ = Clock::now();
      return true;
    }
    if (!widgetText(field_).empty() && Clock::now() - clearedAt_ < std::chrono::seconds(5)) return true;
    ++row_;
    key_ = 0;
    cleared_ = false;
    return true;
  }

  std::vector<Typed> rows_;
  int everyMs_;
  int64_t field_ = 0;
  guint source_ = 0;
  size_t row_ = 0, key_ = 0;
  bool cleared_ = false;
  Clock::time_point typedAt_, stableSince_, clearedAt_;
  Typed last_;
  std::vector<Typed> seen_;
};

// A member's address and the owner's own complete as they are typed: the
// rest of the address is offered selected, the next key replaces it, and
// what is typed in full stays exactly as typed, quick or slow.
TEST_F(InviteWindow, TypedAddressesCompleteAndStayAsTyped) {
  const std::string owner = getSetting("email");
  ASSERT_EQ(owner, "demo@vantoro.test");
  Raw(dbFile()).exec("insert into users (microTime, boxId, roleId, email, name) values (1, " +
                     std::to_string(box_.boxId) + ", 3, 'friend@vantoro.test', 'Friend')");
  const std::vector<Typed> rows = {
      {"fri", "friend@vantoro.test", 3, 19},  // a known address's first letters
      {"friend@vantoro.test", "friend@vantoro.test", 19, 19},
      {"demo@vantoro.test", "demo@vantoro.test", 17, 17},  // the owner's own
      {"frank@example.com", "frank@example.com", 17, 17},  // unknown, same first letters
      {"fri\b", "fri", 3, 3},  // Backspace takes the offered rest
      {"fri\b\b", "fr", 2, 2},  // and deleting never completes
      {"frank@example.com,fri", "frank@example.com,friend@vantoro.test", 21, 37},
      {"frank@example.com,friend@vantoro.test", "frank@example.com,friend@vantoro.test", 37, 37},
  };
  for (int everyMs : {15, 300}) {
    SCOPED_TRACE("a key every " + std::to_string(everyMs) + " ms");
    AddressTyper typer(rows, everyMs);
    vt::Injector inject(3000);
    inject.add([&](GtkWindow*) { return inviteWindow() && vt::clickWidget(dialogWidget(inviteWindow(), "email")); });
    inject.add([&](GtkWindow* w) {
      const int64_t field = dialogWidget(inviteWindow(), "email");
      if (!field || GTK_WIDGET(w) != gtk_widget_get_toplevel(widgetHandle(field)) || !gtk_window_is_active(w) ||
          gtk_window_get_focus(w) != widgetHandle(field))
        return false;
      typer.start(field);
      return true;
    });
    inject.start();
    EXPECT_EQ(wInvite(0, box_.boxId, "Team"), 0);
    ASSERT_EQ(typer.seen().size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const Typed& got = typer.seen()[i];
      EXPECT_EQ(got.text, rows[i].text) << "typed " << rows[i].keys;
      EXPECT_EQ(got.from, rows[i].from) << "typed " << rows[i].keys;
      EXPECT_EQ(got.to, rows[i].to) << "typed " << rows[i].keys;
    }
  }
}

}  // namespace invite_guitest
