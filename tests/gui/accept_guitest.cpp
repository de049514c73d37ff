// The accept invitation window against the provider stand-in: an invitation
// that another account composed is handed over as the drops thread hands it
// (application event 10), the window shows it, and Accept has the clearing
// service release the box key and records the box; a box already known, a box
// the user's list holds and a refused key each end as their own message.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/appevents.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/lang.h"
#include "crypto/settings.h"
#include "gui/appeventhandler.h"
#include "gui/dialogs/accept.h"
#include "gui/guitest.h"
#include "gui/help.h"
#include "gui/notifier.h"
#include "gui/winhelpers.h"
#include "protocol/boxlist.h"
#include "protocol/container.h"
#include "protocol/proto_fixture.h"
#include "gui/appwindows.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kAcceptButton = 61;
constexpr int64_t kIgnoreButton = 60;
const std::string kInviteBoxKey = "A0B1C2D3E4F5061728394A5B6C7D8E9FA0B1C2D3E4F5061728394A5B6C7D8E9F";
const std::string kInviteObject = "0123456789abcdef0123456789abcdef01234567";

class AcceptWindow : public vt::ProtoHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    ProtoHome::SetUp();
    installGuiDialogs();
    compileNamePatterns();
    forgetAcceptAnswer();
    (void)notifierClear(1);
    setShowHelpBoxHook([this](const std::string& text) { helpCalls_.push_back(text); });
    ASSERT_NE(standin_.addAccount("friend", "friend-password", "friend@vantoro.test", "Friend"), 0);
  }
  void TearDown() override {
    setShowHelpBoxHook({});
    forgetAcceptAnswer();
    (void)notifierClear(1);
    appState.invalidNamePattern.reset();
    ProtoHome::TearDown();
  }
  std::string one(const std::string& sql) { return Raw(dbFile()).one(sql); }

  // An invitation container that account "friend" composes for `recipient`
  // through the clearing service.
  std::string invitationFor(const std::string& recipient, const std::string& boxName, int64_t permissions,
                            int64_t serverId = 4711, const std::string& description = "Shared plans") {
    const std::string user = getSetting("vantixUser"), password = getSetting("vantixPass");
    freeThreadSession();
    setSetting("vantixUser", "friend");
    setSetting("vantixPass", "friend-password");
    int64_t tid = 0, error = -1;
    std::string text = composeVantoro(standin_.providerUrl(), recipient, "Friend", "friend@vantoro.test", serverId,
                                      boxName, description, kInviteObject, kInviteBoxKey, "C0DEC0DEC0DE", "Join",
                                      permissions, "friend@vantoro.test", tid, error);
    freeThreadSession();
    setSetting("vantixUser", user);
    setSetting("vantixPass", password);
    EXPECT_FALSE(text.empty()) << error;
    return text;
  }
  std::string demoEmail() { return standin_.demo()["email"].get<std::string>(); }
  // The record the drops thread would post for the file.
  std::unique_ptr<InvitationRecord> offerOf(const std::string& text, bool fromFile = true) {
    int64_t error = 0;
    std::unique_ptr<InvitationRecord> rec = readVantoro("", text, error);
    EXPECT_TRUE(rec) << error;
    if (rec) rec->fromFile = fromFile ? 1 : 0;
    return rec;
  }
  // The event as the GUI loop takes it.
  void handle(std::unique_ptr<InvitationRecord> rec) {
    auto event = std::make_unique<aevEvent>();
    event->type = AEV_INVITATION;
    event->payload = OwnedAny(std::move(rec));
    (void)handleAppEvent(std::move(event));
  }
  // The demo account's box list as the stand-in stores it.
  std::vector<std::string> listedUids() {
    std::vector<std::string> out;
    const vt::Standin::Json accounts = standin_.control("GET", "accounts");
    for (const auto& a : accounts["accounts"]) {
      if (a.value("mainEmail", "") != demoEmail()) continue;
      for (const auto& entry : a["boxList"]) out.push_back(entry.value("zuid", ""));
    }
    return out;
  }
  std::vector<std::string> notifications() {
    std::vector<std::string> out;
    for (const toastEntry& e : notifierTicker().entries()) out.push_back(e.text);
    return out;
  }

  static int64_t acceptWindow() {
    return isWidget(kAcceptButton) && gtk_widget_get_mapped(widgetHandle(kAcceptButton)) ? widgetWindow(kAcceptButton)
                                                                                       : 0;
  }
  static std::string title(int64_t window) {
    const char* t = gtk_window_get_title(GTK_WINDOW(windowHandle(window)));
    return t ? t : "";
  }
  // Types the name (unless empty) and clicks a button of the open window.
  static vt::Injector::Step click(int64_t button, const std::string& name = "") {
    return [button, name](GtkWindow*) {
      int64_t win = acceptWindow();
      if (!win) return false;
      if (!name.empty()) setWidgetText(dialogWidget(win, "boxName"), name);
      return vt::clickWidget(button);
    };
  }
  // Answers the message box that holds `text`, noting that it came.
  static vt::Injector::Step answer(const std::string& text, bool* seen) {
    return [text, seen](GtkWindow* w) {
      if (!vt::isMessageWith(w, text)) return false;
      *seen = true;
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
      return true;
    };
  }

  std::vector<std::string> helpCalls_;
};

TEST_F(AcceptWindow, AnInvitationIsShownAndAcceptedIntoABoxOfItsOwn) {
  const std::string text = invitationFor(demoEmail(), "Team", 1);
  std::string shownTitle, shownSender, shownNotice;
  bool rememberEnabled = true;
  vt::Injector inject;
  inject.add([&](GtkWindow*) {
    int64_t win = acceptWindow();
    if (!win) return false;
    shownTitle = title(win);
    shownSender = widgetText(dialogWidget(win, "lblSenderName"));
    shownNotice = widgetText(dialogWidget(win, "lblPermNotice"));
    rememberEnabled = gtk_widget_is_sensitive(widgetHandle(dialogWidget(win, "chkRemember")));
    return vt::clickWidget(kAcceptButton);
  });
  inject.start();
  handle(offerOf(text));
  EXPECT_EQ(inject.done(), 1u);
  EXPECT_EQ(shownTitle, appText(69));
  EXPECT_EQ(shownSender, "Friend <friend@vantoro.test>");
  EXPECT_EQ(shownNotice, appText(178));
  EXPECT_FALSE(rememberEnabled);

  EXPECT_EQ(standin_.log("sdk", "requestKey").size(), 1u);
  int64_t error = 0;
  std::unique_ptr<InvitationRecord> read = readVantoro("", text, error);
  ASSERT_TRUE(read);
  EXPECT_EQ(one("select uid from boxes where name = 'Team'"), read->zUid);
  EXPECT_EQ(one("select state from boxes where name = 'Team'"), std::to_string(0x12));
  EXPECT_EQ(one("select providerUrl from boxes where name = 'Team'"), normaliseProviderUrl(standin_.providerUrl()));
  EXPECT_EQ(one("select objectName from boxes where name = 'Team'"), kInviteObject);
  EXPECT_EQ(listedUids(), std::vector<std::string>{read->zUid});
  EXPECT_EQ(notifications(), std::vector<std::string>{appTextFmt(70, {{"NAME", "Team"}})});
  EXPECT_EQ(helpCalls_, std::vector<std::string>{homePath("Vantoro/") + "Team"});
  EXPECT_TRUE(overlayMap().empty());

  // The same file again: the box is known, nothing more is asked.
  (void)notifierClear(1);
  vt::Injector again;
  again.add(click(kAcceptButton, "Team 2"));
  again.start();
  handle(offerOf(text));
  EXPECT_EQ(again.done(), 1u);
  EXPECT_EQ(notifications(), std::vector<std::string>{appTextFmt(102, {{"NAME", "Team"}})});
  EXPECT_EQ(standin_.log("sdk", "requestKey").size(), 1u);
  EXPECT_EQ(one("select count(*) from boxes"), "1");

  // Known only to the box list (this computer forgot it): told, not installed.
  Raw(dbFile()).exec("delete from boxes");
  bool told = false;
  vt::Injector listed;
  listed.add(click(kAcceptButton, "Team 3"));
  listed.add(answer(appTextFmt(103, {{"NAME", "Team"}, {"EMAIL", demoEmail()}}), &told));
  listed.start();
  handle(offerOf(text));
  EXPECT_EQ(listed.done(), 2u);
  EXPECT_TRUE(told);
  EXPECT_EQ(one("select count(*) from boxes"), "0");
  EXPECT_EQ(standin_.log("sdk", "requestKey").size(), 1u);
  EXPECT_EQ(helpCalls_.size(), 1u);
}

TEST_F(AcceptWindow, AKeyTheProviderRefusesIsToldAndOnlyAnOfferLeavesTheList) {
  // Addressed to someone else: the clearing service refuses (25).
  const std::string text = invitationFor("someone@vantoro.test", "Theirs", 0xFFFF);
  std::string dialogText;
  auto refusal = [&](GtkWindow* w) {
    const char* t = gtk_window_get_title(w);
    if (!t || getErrorMessage(2000) != t) return false;
    std::vector<std::string> labels;
    vt::labelsBelow(GTK_WIDGET(w), &labels);
    for (const std::string& l : labels) dialogText += l + "\n";
    vt::closeNow(w);
    return true;
  };
  vt::Injector inject;
  inject.add(click(kAcceptButton));
  inject.add(refusal);
  inject.start();
  handle(offerOf(text));
  EXPECT_EQ(inject.done(), 2u);
  EXPECT_NE(dialogText.find("someone@vantoro.test"), std::string::npos) << dialogText;
  EXPECT_EQ(one("select count(*) from boxes"), "0");
  EXPECT_TRUE(listedUids().empty());

  // The same box offered from the user's list loses its entry there.
  std::unique_ptr<InvitationRecord> offer = offerOf(text, false);
  ASSERT_TRUE(offer);
  ASSERT_EQ(addToBoxList(offer->zUid, offer->hexUid, "Theirs", "", text), 0);
  ASSERT_EQ(listedUids().size(), 1u);
  dialogText.clear();
  vt::Injector again;
  again.add(click(kAcceptButton));
  again.add(refusal);
  again.start();
  handle(std::move(offer));
  EXPECT_EQ(again.done(), 2u);
  EXPECT_NE(dialogText.find("someone@vantoro.test"), std::string::npos) << dialogText;
  EXPECT_TRUE(listedUids().empty());
  EXPECT_TRUE(helpCalls_.empty());
}

TEST_F(AcceptWindow, NamesThatCannotBeTheBoxFolderKeepTheWindowOpen) {
  const std::string text = invitationFor(demoEmail(), "Plans ^2^ & co", 0xFFFF);
  Raw(dbFile()).exec("insert into boxes (providerUrl, serverId, uid, name, description, objectName, boxKey, email, "
                     "accessCode, state) values ('https://p.test/', 1, 'otheruid', 'Other', '', 'o', 'K', 'a@b.c', "
                     "'c', 0)");
  fs::create_directories(homePath("Vantoro/Stray"));
  std::string shownName, shownNotice = "unset";
  bool refused125 = false, refused73 = false, refused76 = false;
  vt::Injector inject;
  inject.add([&](GtkWindow*) {
    int64_t win = acceptWindow();
    if (!win) return false;
    shownName = widgetText(dialogWidget(win, "boxName"));
    shownNotice = widgetText(dialogWidget(win, "lblPermNotice"));
    setWidgetText(dialogWidget(win, "boxName"), "con");
    return vt::clickWidget(kAcceptButton);
  });
  inject.add(answer(appTextFmt(125, {{"FILE", "con"}}), &refused125));
  inject.add(click(kAcceptButton, "Other"));
  inject.add(answer(appTextFmt(73, {{"NAME", "Other"}}), &refused73));
  inject.add(click(kAcceptButton, "Stray"));
  inject.add(answer(appTextFmt(76, {{"NAME", "Stray"}}), &refused76));
  inject.add(click(kIgnoreButton));
  inject.start();
  handle(offerOf(text));
  EXPECT_EQ(inject.done(), 7u);
  // Texts from the invitation are shown as they are.
  EXPECT_EQ(shownName, "Plans ^2^ & co");
  EXPECT_EQ(shownNotice, "");
  EXPECT_TRUE(refused125 && refused73 && refused76);
  EXPECT_EQ(one("select count(*) from boxes"), "1");
  EXPECT_TRUE(standin_.log("sdk", "requestKey").empty());
}

// A box name and description that reorder themselves are shown as what they
// are where the user decides; the name taken unchanged is refused as a folder
// name, and an edited one is taken as typed.
TEST_F(AcceptWindow, AHostileNameIsShownAsWhatItIsAndRefusedAsTheFolderName) {
  const std::string hostile = "Evil\u202Etxt.exe";
  const std::string text = invitationFor(demoEmail(), hostile, 0xFFFF, 4711, "Read\u202Emeht\nzero\u200Bwidth");
  vt::TempDir shots("acceptshots");
  std::string gtkName, gtkDesc;
  int64_t drawn = 0;
  bool refused = false;
  vt::Injector inject;
  inject.add([&](GtkWindow*) {
    int64_t win = acceptWindow();
    if (!win || !vt::shown(win)) return false;
    gtkName = vt::gtkFieldText(widgetHandle(dialogWidget(win, "boxName")));
    gtkDesc = vt::gtkFieldText(widgetHandle(dialogWidget(win, "boxDesc")));
    vt::settle(200);
    drawn = vt::screenshot(shots);
    vt::keepShot(drawn, "accept-hostile-name.png");
    return vt::clickWidget(kAcceptButton);
  });
  // The message box shows the name as the field did.
  inject.add(answer(appTextFmt(125, {{"FILE", "Evil<U+202E>txt.exe"}}), &refused));
  // The user types a name of their own over the field, key by key: Home and
  // Shift+End select what it holds, "Evil" is typed once the field shows it
  // all selected, and Accept clicked once the field reads "Evil". Keys a
  // loaded machine delivered elsewhere (the field not yet given the keyboard
  // back after the message box) are pressed again at a later tick, from what
  // the field then shows.
  inject.add([&](GtkWindow*) {
    int64_t win = acceptWindow();
    GtkWidget* field = win ? widgetHandle(dialogWidget(win, "boxName")) : nullptr;
    if (!field || !GTK_IS_ENTRY(field)) return false;
    const char* text = gtk_entry_get_text(GTK_ENTRY(field));
    if (std::string(text) == "Evil") return vt::clickWidget(kAcceptButton);
    int start = 0, end = 0;
    const bool whole = gtk_widget_has_focus(field) &&
                       gtk_editable_get_selection_bounds(GTK_EDITABLE(field), &start, &end) && start == 0 &&
                       end == static_cast<int>(g_utf8_strlen(text, -1));
    if (whole)
      (void)vt::xtestType("Evil");
    else if (vt::clickToType(dialogWidget(win, "boxName")))
      (void)(vt::xtestKey("Home") && vt::xtestKey("End", "Shift_L"));
    vt::settle(100);
    return false;
  });
  inject.start();
  // Steps that went wrong end the window instead of hanging the test.
  const guint guard = g_timeout_add(60000, [](gpointer) -> gboolean {
    if (int64_t win = acceptWindow()) (void)postWindowEvent(WE_CLOSE, win, 0);
    return G_SOURCE_CONTINUE;
  }, nullptr);
  handle(offerOf(text));
  g_source_remove(guard);
  EXPECT_EQ(inject.done(), 3u);
  EXPECT_NE(drawn, 0);
  (void)freeImage(drawn);
  EXPECT_EQ(gtkName, "Evil<U+202E>txt.exe");
  EXPECT_EQ(gtkDesc, "Read<U+202E>meht\nzero<U+200B>width");
  EXPECT_TRUE(refused);
  // The description nobody edited is stored as it came.
  EXPECT_EQ(one("select description from boxes where name = 'Evil'"), "Read\u202Emeht\nzero\u200Bwidth");
  EXPECT_FALSE(fs::exists(homePath("Vantoro/") + hostile));
}

// A quit signal while an offer shows ends the window unanswered: nothing is
// installed or asked of the provider, and a ticked "Do not ask again" is not
// remembered.
TEST_F(AcceptWindow, AQuitSignalWhileAnOfferShowsAnswersNothing) {
  const std::string text = invitationFor(demoEmail(), "Team", 0xFFFF);
  {
    vt::QuitSignal quit;
    vt::Injector inject;
    inject.add(quit.step([](GtkWindow*) {
      const int64_t win = acceptWindow();
      if (!win) return false;
      setWidgetState(dialogWidget(win, "chkRemember"), 1);
      return true;
    }));
    inject.start();
    handle(offerOf(text, false));
    EXPECT_TRUE(quit.sent());
    EXPECT_EQ(acceptWindow(), 0);
  }
  EXPECT_EQ(one("select count(*) from boxes"), "0");
  EXPECT_TRUE(standin_.log("sdk", "requestKey").empty());
  EXPECT_TRUE(helpCalls_.empty());
  vt::Injector next;
  next.add(click(kIgnoreButton));
  next.start();
  handle(offerOf(text, false));
  EXPECT_EQ(next.done(), 1u);
}

// "Do not ask again" on an offer answers the offers of the next 30 seconds
// (each renewing it) with the same choice; a collision brings the window back
// and ends the memory; a closed window remembers nothing.
TEST_F(AcceptWindow, ARememberedAnswerLastsThirtySecondsFromTheLastOfferItAnswered) {
  std::vector<std::string> texts;
  for (int64_t i = 0; i < 6; ++i)
    texts.push_back(invitationFor(demoEmail(), "Offer" + std::to_string(i), 0xFFFF, 5000 + i));
  fs::create_directories(homePath("Vantoro/Stray"));
  vt::FakeClock clock;
  (void)timerMs();
  clock.advanceMs(100000);
  auto offer = [&](int64_t i) { return offerOf(texts[static_cast<size_t>(i)], false); };
  auto installed = [&](int64_t i) {
    return one("select state from boxes where name = 'Offer" + std::to_string(i) + "'");
  };
  // Ticks "Do not ask again", unticks the local copies and accepts.
  auto rememberAccept = [](GtkWindow*) {
    int64_t win = acceptWindow();
    if (!win) return false;
    setWidgetState(dialogWidget(win, "chkRemember"), 1);
    setWidgetState(dialogWidget(win, "doDownload"), 0);
    return vt::clickWidget(kAcceptButton);
  };

  vt::Injector first;
  first.add(rememberAccept);
  first.start();
  handle(offer(0));
  ASSERT_EQ(first.done(), 1u);
  EXPECT_EQ(installed(0), std::to_string(0x2));

  // 10 s later: accepted unseen, with the same choice. The step that would
  // have answered a window is disarmed before the next offer, which it would
  // otherwise answer in that offer's own step's place.
  clock.advanceMs(10000);
  {
    vt::Injector unseen;
    unseen.add(click(kIgnoreButton));
    unseen.start();
    handle(offer(1));
    EXPECT_EQ(unseen.done(), 0u);
  }
  EXPECT_EQ(installed(1), std::to_string(0x2));

  // 35 s after that one: shown again.
  clock.advanceMs(35000);
  vt::Injector shown;
  shown.add(click(kIgnoreButton));
  shown.start();
  handle(offer(2));
  EXPECT_EQ(shown.done(), 1u);
  EXPECT_EQ(installed(2), "<none>");

  // Remembered again; the next offer's name is taken: the window comes with
  // the message, and the memory is gone.
  vt::Injector again;
  again.add(rememberAccept);
  again.start();
  handle(offer(3));
  ASSERT_EQ(again.done(), 1u);
  clock.advanceMs(5000);
  std::unique_ptr<InvitationRecord> colliding = offer(4);
  colliding->boxName = "Stray";
  bool refused = false;
  vt::Injector collision;
  collision.add(answer(appTextFmt(76, {{"NAME", "Stray"}}), &refused));
  collision.add(click(kIgnoreButton));
  collision.start();
  handle(std::move(colliding));
  EXPECT_EQ(collision.done(), 2u);
  EXPECT_TRUE(refused);
  clock.advanceMs(1000);
  vt::Injector cleared;
  cleared.add([](GtkWindow*) {
    int64_t win = acceptWindow();
    if (!win) return false;
    // Ticked, then closed: a close request answers nothing.
    setWidgetState(dialogWidget(win, "chkRemember"), 1);
    (void)postWindowEvent(WE_CLOSE, win, 0);
    return true;
  });
  cleared.start();
  handle(offer(5));
  EXPECT_EQ(cleared.done(), 1u);
  EXPECT_EQ(installed(5), "<none>");
  clock.advanceMs(1000);
  vt::Injector afterClose;
  afterClose.add(click(kIgnoreButton));
  afterClose.start();
  handle(offer(5));
  EXPECT_EQ(afterClose.done(), 1u);
  EXPECT_EQ(installed(5), "<none>");
}

TEST_F(AcceptWindow, TheKeyRequestRunsUnderTheOverlayWhileTheWindowMovesAndDraws) {
  const std::string text = invitationFor(demoEmail(), "Slow", 0xFFFF);
  standin_.fault({{"kind", "delay"}, {"ms", 2000}, {"op", "requestKey"}, {"endpoint", "sdk"}});
  vt::TempDir shots("acceptshots");
  bool overlaySeen = false;
  int64_t movedX = -1, repainted = 0;
  vt::BusyTicks ticks([] {
    int64_t win = acceptWindow();
    return win && overlayMap().count(std::to_string(win)) > 0;
  });
  vt::Injector inject;
  inject.add(click(kAcceptButton));
  inject.add([&](GtkWindow*) {
    int64_t win = acceptWindow();
    if (!win || !overlayMap().count(std::to_string(win))) return false;
    ticks.pause(true);
    overlaySeen = true;
    std::string xid = vt::xdotool({"search", "--onlyvisible", "--name", "^" + appText(69) + "$"});
    xid = xid.substr(0, xid.find('\n'));
    (void)vt::xdotool({"windowmove", xid, "230", "150"});
    // A close request while the key is on its way waits for it.
    (void)postWindowEvent(WE_CLOSE, win, 0);
    ticks.pause(false);
    return true;
  });
  inject.add([&](GtkWindow*) {
    int64_t win = acceptWindow();
    if (!win || windowX(win) != 230) return false;
    movedX = windowX(win);
    ticks.pause(true);
    vt::settle(300);
    // The window's background drawn at its new place, beside the banner.
    int64_t shot = vt::screenshot(shots);
    for (int64_t y = 150 + 100; y < 150 + 140; ++y)
      for (int64_t x = 232; x < 242; ++x)
        if ((imagePoint(shot, x, y) & 0xffffff) == 0xF0F0F0) ++repainted;
    (void)freeImage(shot);
    ticks.pause(false);
    return true;
  });
  inject.start();
  handle(offerOf(text));
  ticks.stop();
  EXPECT_EQ(inject.done(), 3u);
  EXPECT_TRUE(overlaySeen);
  EXPECT_EQ(movedX, 230);
  EXPECT_GT(repainted, 100);
  EXPECT_GT(ticks.samples(), 50);
  RecordProperty("worstTickMs", static_cast<int>(ticks.worstMs()));
  EXPECT_EQ(one("select count(*) from boxes where name = 'Slow'"), "1");
  EXPECT_TRUE(overlayMap().empty());
}

}  // namespace
