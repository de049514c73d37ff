// The account setup wizard on the private display against the provider
// stand-in: both pages at scale 1 and 2 with their buttons in place and
// hover working; a lookup login typed and clicked; the lookup's refusals
// (dialog codes 5 and 55 lead to the provider page with the address, where
// the stand-in picked from the list fills and locks the URL; 10 keeps the
// page); Escape and the close button end it empty; a close during a slow
// lookup returns at once while the bar moves; the password reset's notices.
#include "setup/wizard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/dpiscale.h"
#include "core/errors.h"
#include "core/modulelang.h"
#include "crypto/hash.h"
#include "crypto/kelvox.h"
#include "gui/guitest.h"
#include "gui/progress.h"
#include "gui/providercall.h"
#include "sdk/sdksession.h"
#include "setup/canvasbutton.h"
#include "setup/forgotpassword.h"
#include "setup/providerlist.h"
#include "setup/proxydialog.h"
#include "setup/wizardpages.h"
#include "support/netservers.h"
#include "support/standin.h"

namespace {

using WJson = vt::Standin::Json;

constexpr const char* kNewUser = "newbie";
constexpr const char* kNewEmail = "new@vantoro.test";
constexpr const char* kNewPassword = "new-Password-7";

vt::Standin* wizardStandin = nullptr;

const CanvasButton* wizardButton(int64_t widget) {
  // The result points into the live button list, so it holds only while the page is open: closing
  // a page empties that list. A widget that is not a registered button gives null, which callers
  // check first.
  for (const CanvasButton& b : canvasButtonStyle().buttons)
    if (b.widget == widget) return &b;
  return nullptr;
}

// The face the button shows in the middle of its top strip: 1 hover, 0 normal, -1 neither.
int wizardFace(int64_t widget) {
  const CanvasButton* b = wizardButton(widget);
  const int64_t shown = widgetPixels(widget);
  if (!b || !shown) return -1;
  // For a button 190 wide the point compared is (95, 2) in all three images. Hover is tested
  // first, so two faces that had the same colour at this point would count as hover.
  const Colour c = imagePoint(shown, b->width / 2, 2);
  if (c == imagePoint(b->hoverFace, b->width / 2, 2)) return 1;
  if (c == imagePoint(b->normalFace, b->width / 2, 2)) return 0;
  return -1;
}

// Moves the pointer into the middle of the button and runs the hover pass
// until the pointer is seen there (bounded).
bool hoverInto(int64_t window, int64_t widget) {
  const CanvasButton* b = wizardButton(widget);
  if (!b) return false;
  int x = 0, y = 0;
  if (!vt::widgetPoint(widgetHandle(widget), 0.5, 0.5, &x, &y) || !vt::xtestMove(x, y)) return false;
  // The page may need some time to see the pointer, so the pass is repeated up to 100 times with
  // 10 ms between. The pass is called by hand because the tests that use this open their pages
  // without getConfig_run.
  for (int i = 0; i < 100; ++i) {
    (void)trackCanvasButtons(window);
    if (wizardFace(widget) == 1) return true;
    vt::settle(10);
  }
  return false;
}

// When VANTORO_SCREENS names a folder, the screen is kept there as <name>.png
// for a person to look at.
void keepScreen(const std::string& name) {
  const char* folder = std::getenv("VANTORO_SCREENS");
  // An unset and an empty variable both mean that no screenshot is taken at all.
  if (!folder || !*folder) return;
  vt::TempDir dir("wizshot");
  int64_t shot = vt::screenshot(dir);
  if (shot) (void)savePngFile(shot, std::string(folder) + "/" + name + ".png");
  freeImage(shot);
}

// Pixels of the bar's colour inside the progress window on screen.
int64_t barPixels() {
  const ProgressState& p = progressState();
  vt::TempDir dir("wizbar");
  const int64_t shot = vt::screenshot(dir);
  int64_t count = 0;
  // Two rows at the top and bottom and one column at each side are left out, so the window's edge
  // does not count. A window 20 high is read over 16 rows. The comparison takes the low 24 bits
  // only, so the top byte of a pixel plays no part.
  for (int64_t y = p.y + 2; y < p.y + p.height - 2; ++y)
    for (int64_t x = p.x + 1; x < p.x + p.width - 1; ++x)
      if ((imagePoint(shot, x, y) & 0xffffff) == (RGBA(24, 116, 205) & 0xffffff)) ++count;
  freeImage(shot);
  return count;
}

// Runs the wizard with its message boxes replaced by recorders. getConfig_run returns only when
// the wizard has ended, so a test queues its injector steps first, starts the injector and then
// calls run(); the steps act on the page from within that call. What the wizard would have told
// the user ends up in boxes_ and codes_, which later steps also read to learn that a refusal has
// come.
class Wizard : public vt::TempHome {
 protected:
  static void SetUpTestSuite() {
    wizardStandin = new vt::Standin();
    if (wizardStandin->ok()) (void)wizardStandin->addAccount(kNewUser, kNewPassword, kNewEmail, "New One");
  }
  static void TearDownTestSuite() {
    delete wizardStandin;
    wizardStandin = nullptr;
  }
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_TRUE(vt::guiUp());
    ASSERT_EQ(InitCryptoDLL(), 1);
    ASSERT_TRUE(standin().ok()) << standin().output();
    standin().routeClient();
    // The log counts of a test include its own requests only because the log is emptied here.
    standin().clearLog();
    standin().control("POST", "faults/clear");
    ASSERT_EQ(getConfig_loadLanguage("en"), 0);
    ASSERT_EQ(getProxy_loadLanguage("en"), 0);
    // The fetched provider list outlives a page, as the scale test relies on, so each test has to
    // drop what an earlier one left.
    resetProviderListForTest();
    setDpiScaleForTest(1.0f);
    // The new sink's functions capture this fixture. TearDown must put the old sink back before
    // the fixture is destroyed, or a later message would reach a dead object.
    oldSink_ = messageSink();
    MessageSink sink;
    sink.here = [] { return onGuiThread(); };
    // The recorders return at once instead of waiting for a person, so the wizard goes on as if
    // the box had been dismissed. The prefix tells an error from a notice with the same text.
    sink.errorBox = [this](const std::string& text) {
      boxes_.push_back("error:" + text);
      return int64_t{0};
    };
    sink.infoBox = [this](const std::string& text) {
      boxes_.push_back("info:" + text);
      return int64_t{0};
    };
    sink.errorDialog = [this](int64_t code, const std::string&, const std::string&, const std::string&) {
      codes_.push_back(code);
      return int64_t{0};
    };
    setMessageSink(sink);
    // A step that never comes must fail the test, not hang it.
    watchdog_ = g_timeout_add(30000, [](gpointer) -> gboolean {
      if (wizardPage().window) (void)postWindowEvent(WE_CLOSE, wizardPage().window, 0);
      // The timer keeps running, so it tries again every 30 seconds if one close was not enough.
      // It also means the source still exists when TearDown removes it.
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  void TearDown() override {
    // The timer goes first, so that it cannot fire into the next test.
    g_source_remove(watchdog_);
    setMessageSink(oldSink_);
    setDpiScaleForTest(0.0f);
    (void)endProviderCalls();
    if (standin().ok()) {
      // The streamed part is evaluated only when the expectation fails, so front() is not called
      // on an empty list.
      EXPECT_TRUE(standin().violations().empty()) << standin().violations().front().dump();
    }
    vt::TempHome::TearDown();
  }
  static vt::Standin& standin() { return *wizardStandin; }

  // An injector step on the wizard's page `which` once it is on screen.
  static vt::Injector::Step onPage(int64_t which, std::function<bool()> act) {
    // The step outlives this call, so both arguments are captured by value. A step that returns
    // false stays at the head of the queue and is tried again; one that returns true lets the next
    // step begin. The page is read anew at each try, because the wizard may have replaced its
    // window since.
    return [which, act](GtkWindow* w) {
      const WizardPage& p = wizardPage();
      if (p.page != which || p.window == 0 || GTK_WIDGET(w) != windowHandle(p.window)) return false;
      // An insensitive window takes no input, so the step waits until the page is usable again.
      if (!gtk_widget_get_sensitive(GTK_WIDGET(w))) return false;
      return act();
    };
  }
  // Types the login into the page's fields and clicks "Login".
  static bool typeAndLogin(const std::string& name, const std::string& password) {
    setWidgetText(wizardPage().loginName, name);
    setWidgetText(wizardPage().password, password);
    // The text changes get time to be worked off before the click arrives.
    vt::settle(30);
    return vt::clickWidget(wizardPage().loginButton);
  }
  SetupResult run(ProxySettings proxy = {}) {
    SetupResult r;
    // The last argument is the sign-up page; with an empty one the "Sign Up" button is disabled.
    // The checks are EXPECT and not ASSERT because this function returns a value, and ASSERT works
    // only in a function returning void.
    EXPECT_EQ(getConfig_run(&r, proxy, 0, "", "https://www.vantoro.test/index.php?PageID=portfolio-vantoro"), 0);
    EXPECT_EQ(wizardPage().window, 0) << "the wizard's window is closed";
    EXPECT_TRUE(canvasButtonStyle().buttons.empty()) << "its buttons are released";
    return r;
  }

  MessageSink oldSink_;
  guint watchdog_ = 0;
  std::vector<std::string> boxes_;
  std::vector<int64_t> codes_;
};

TEST_F(Wizard, PagesAndButtonsScaleTogether) {
  SdkSession* session = vantixNewSession("", "", "", "", "");
  ASSERT_NE(session, nullptr);
  // The pages are opened directly here, with no wizard loop, so each one opened must be closed by
  // the test before the next.
  for (float scale : {1.0f, 2.0f}) {
    SCOPED_TRACE(scale);
    setDpiScaleForTest(scale);
    const auto s = [scale](int64_t v) { return scaleValue(v, scale); };
    const std::string tag = scale == 1.0f ? "1" : "2";

    ASSERT_EQ(getConfig_openLookupPage(), 0);
    WizardPage page = wizardPage();
    ASSERT_TRUE(vt::shown(page.window));
    EXPECT_EQ(windowWidth(page.window), s(310));
    EXPECT_EQ(windowHeight(page.window), s(347));
    // Places and sizes are those at scale 1 and go through s() before the comparison, so 190 by 45
    // is expected as 380 by 90 at scale 2. The page is 310 wide: a button at 60 with width 190
    // leaves 60 at the right, and the lower pair leaves 30 at each side.
    const struct {
      int64_t widget, x, y, w, h;
    } lookupButtons[] = {{page.proxyButton, 60, 194, 190, 25},
                         {page.loginButton, 60, 243, 190, 45},
                         {page.forgotButton, 30, 312, 110, 25},
                         {page.signUpButton, 170, 312, 110, 25}};
    for (const auto& b : lookupButtons) {
      const CanvasButton* r = wizardButton(b.widget);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->x, s(b.x));
      EXPECT_EQ(r->y, s(b.y));
      EXPECT_EQ(r->width, s(b.w));
      EXPECT_EQ(r->height, s(b.h));
    }
    // The doubled e-mail field ends above the doubled "Login" button.
    int fx = 0, fy = 0, bx = 0, by = 0;
    // The point (0, 1) is the field's lower left corner and (0, 0) the button's upper left one.
    // Both are screen positions with y growing downwards, so the smaller y is the higher one.
    ASSERT_TRUE(vt::widgetPoint(widgetHandle(page.loginName), 0, 1, &fx, &fy));
    ASSERT_TRUE(vt::widgetPoint(widgetHandle(page.loginButton), 0, 0, &bx, &by));
    EXPECT_LT(fy, by);
    EXPECT_TRUE(hoverInto(page.window, page.loginButton));
    EXPECT_TRUE(hoverInto(page.window, page.forgotButton));
    EXPECT_EQ(wizardFace(page.loginButton), 0) << "the button left is painted normal again";
    keepScreen("wizard_lookup_" + tag);
    getConfig_closePage();
    EXPECT_TRUE(canvasButtonStyle().buttons.empty());

    ASSERT_EQ(getConfig_openProviderPage(session, ""), 0);
    page = wizardPage();
    ASSERT_TRUE(vt::shown(page.window));
    EXPECT_EQ(windowWidth(page.window), s(310));
    EXPECT_EQ(windowHeight(page.window), s(461));
    const CanvasButton* login = wizardButton(page.loginButton);
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->x, s(60));
    EXPECT_EQ(login->y, s(357));
    EXPECT_EQ(login->height, s(45));
    // Position 0 is the custom entry and position 1 the fetched provider. The other tests select
    // by these numbers.
    ASSERT_EQ(countWidgetItems(page.selector), 2);
    EXPECT_EQ(widgetItemText(page.selector, 0), "Custom Provider");
    EXPECT_EQ(widgetItemText(page.selector, 1), standin().configuration()["providerName"].get<std::string>());
    EXPECT_TRUE(hoverInto(page.window, page.signUpButton));
    EXPECT_TRUE(hoverInto(page.window, page.proxyButton));
    keepScreen("wizard_provider_" + tag);
    getConfig_closePage();
  }
  // The list was fetched once, over https from the site, for both pages.
  EXPECT_EQ(standin().log("site", "providerlist").size(), 1u);
  vantixFreeSession(session);
}

TEST_F(Wizard, CustomUrlComesBackAndAChosenProviderStaysLocked) {
  SdkSession* session = vantixNewSession("", "", "", "", "");
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(getConfig_openProviderPage(session, ""), 0);
  WizardPage page = wizardPage();
  ASSERT_TRUE(vt::shown(page.window));
  // This text is overwritten when the provider is selected below, so it can come back later only
  // if the wizard has stored it.
  setWidgetText(page.providerUrl, "https://typed.example/");
  setWidgetState(page.selector, 1);
  // The test takes over each selector change by calling updateStatusText itself. A change handled
  // gives 0.
  EXPECT_EQ(updateStatusText(), 0);
  EXPECT_EQ(widgetText(page.providerUrl), standin().providerUrl());
  EXPECT_FALSE(gtk_widget_get_sensitive(widgetHandle(page.providerUrl)));
  EXPECT_EQ(updateStatusText(), 1) << "no change: the position comes back";
  setWidgetState(page.selector, 0);
  EXPECT_EQ(updateStatusText(), 0);
  EXPECT_EQ(widgetText(page.providerUrl), "https://typed.example/");
  EXPECT_TRUE(gtk_widget_get_sensitive(widgetHandle(page.providerUrl)));
  // The page is closed with the provider selected, so that the next page has a choice to bring
  // back.
  setWidgetState(page.selector, 1);
  EXPECT_EQ(updateStatusText(), 0);
  getConfig_closePage();

  // A new page shows the provider chosen last, with its URL, locked.
  ASSERT_EQ(getConfig_openProviderPage(session, ""), 0);
  page = wizardPage();
  EXPECT_EQ(widgetState(page.selector), 1);
  EXPECT_EQ(widgetText(page.providerUrl), standin().providerUrl());
  EXPECT_FALSE(gtk_widget_get_sensitive(widgetHandle(page.providerUrl)));
  getConfig_closePage();
  vantixFreeSession(session);
}

TEST_F(Wizard, WithoutASignUpPageSignUpIsDisabledOnEveryPage) {
  bool lookupDisabled = false, providerDisabled = false;
  vt::Injector inject;
  inject.add(onPage(PAGE_LOOKUP, [&] {
    // The result goes into a flag that is checked after the run. The button is looked up for null
    // first, since a page without it must give false and not crash.
    lookupDisabled = wizardButton(wizardPage().signUpButton) && wizardButton(wizardPage().signUpButton)->disabled == 1;
    // The menu entry leads straight to the provider page, without a login or a refused lookup.
    return postWindowEvent(WE_MENU, wizardPage().window, 0, 0, WIZARD_MENU_PROVIDER) == 0;
  }));
  inject.add(onPage(PAGE_PROVIDER, [&] {
    providerDisabled = wizardButton(wizardPage().signUpButton) && wizardButton(wizardPage().signUpButton)->disabled == 1;
    return postWindowEvent(WE_CLOSE, wizardPage().window, 0) == 0;
  }));
  inject.start();
  SetupResult r;
  ProxySettings proxy;
  // run() always passes a sign-up page, so the wizard is called directly with an empty one.
  EXPECT_EQ(getConfig_run(&r, proxy, 0, "", ""), 0);
  EXPECT_EQ(inject.done(), 2u);
  EXPECT_TRUE(lookupDisabled);
  EXPECT_TRUE(providerDisabled);
  EXPECT_TRUE(r.configJson.empty());
}

TEST_F(Wizard, LookupLoginTypedAndClicked) {
  vt::Injector inject;
  // Blanks and capitals are typed on purpose: the hash expected below is that of the trimmed
  // address in lower case.
  inject.add(onPage(PAGE_LOOKUP, [] { return typeAndLogin(" New@Vantoro.Test ", kNewPassword); }));
  inject.start();
  SetupResult r = run();
  ASSERT_FALSE(r.configJson.empty()) << ::testing::PrintToString(codes_);
  WJson conf = WJson::parse(r.configJson);
  EXPECT_EQ(conf["user"]["userName"], kNewUser);
  EXPECT_EQ(conf["providerUrl"], standin().providerUrl());
  EXPECT_EQ(r.password, kNewPassword);
  EXPECT_TRUE(codes_.empty());
  auto lookups = standin().log("lookup", "lookupProvider");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0]["data"]["emailHash"], HashOfString(kNewEmail, "sha-256"));
  EXPECT_EQ(standin().log("sdk", "login").size(), 1u);
  EXPECT_EQ(runningProviderCalls(), 0);
}

TEST_F(Wizard, RefusedInputKeepsThePageEscapeAndCloseEndIt) {
  enum Way { ESCAPE, CLOSE };
  for (Way way : {ESCAPE, CLOSE}) {
    SCOPED_TRACE(way);
    boxes_.clear();
    vt::Injector inject;
    // The address is the one that works elsewhere, so it is the password that is refused, with
    // text 20 and before any request is sent.
    inject.add(onPage(PAGE_LOOKUP, [] { return typeAndLogin(kNewEmail, " 12345 "); }));
    inject.add(onPage(PAGE_LOOKUP, [this, way] {
      // The box of the first step shows that the refusal has been handled. This works in the
      // second round only because boxes_ is cleared at the start of each.
      if (boxes_.empty()) return false;
      if (way == CLOSE) return postWindowEvent(WE_CLOSE, wizardPage().window, 0) == 0;
      // The keyboard follows the pointer without a window manager.
      if (!vt::clickWidget(wizardPage().password)) return false;
      vt::settle(30);
      return vt::xtestKey("Escape");
    }));
    inject.start();
    SetupResult r = run();
    EXPECT_EQ(inject.done(), 2u);
    EXPECT_TRUE(r.configJson.empty());
    EXPECT_EQ(boxes_, std::vector<std::string>{"error:" + getConfig_text(20)});
    EXPECT_TRUE(standin().log("lookup").empty()) << "nothing went out";
  }
}

TEST_F(Wizard, LookupRefusalsLeadToTheProviderPageWithTheAddress) {
  for (const char* status : {"NOSUPPORT", "ERROR"}) {
    SCOPED_TRACE(status);
    codes_.clear();
    resetProviderListForTest();
    standin().fault({{"kind", "status"}, {"status", status}, {"op", "lookupProvider"}, {"endpoint", "lookup"}});
    bool carried = false, locked = false;
    vt::Injector inject;
    inject.add(onPage(PAGE_LOOKUP, [] { return typeAndLogin(kNewEmail, kNewPassword); }));
    inject.add(onPage(PAGE_PROVIDER, [&] {
      const WizardPage& p = wizardPage();
      carried = widgetText(p.loginName) == kNewEmail && widgetText(p.password) == kNewPassword;
      // The step ends right after the selection. The URL is checked in a step of its own, so the
      // window can process the change in between.
      gtk_combo_box_set_active(GTK_COMBO_BOX(widgetHandle(p.selector)), 1);
      return true;
    }));
    inject.add(onPage(PAGE_PROVIDER, [&] {
      const WizardPage& p = wizardPage();
      if (widgetText(p.providerUrl) != standin().providerUrl()) return false;
      locked = !gtk_widget_get_sensitive(widgetHandle(p.providerUrl));
      return typeAndLogin(kNewUser, kNewPassword);
    }));
    inject.start();
    SetupResult r = run();
    EXPECT_EQ(inject.done(), 3u);
    EXPECT_EQ(codes_, std::vector<int64_t>{std::string(status) == "ERROR" ? 55 : 5});
    EXPECT_TRUE(carried);
    EXPECT_TRUE(locked);
    ASSERT_FALSE(r.configJson.empty());
    EXPECT_EQ(WJson::parse(r.configJson)["user"]["userName"], kNewUser);
  }
}

TEST_F(Wizard, WrongPasswordKeepsTheLookupPage) {
  // The refusal gives code 10. The second step accepts the lookup page only, so if the wizard
  // moved on to the provider page, done() would stay at 1.
  standin().fault({{"kind", "status"}, {"status", "INVALID"}, {"op", "lookupProvider"}, {"endpoint", "lookup"}});
  vt::Injector inject;
  inject.add(onPage(PAGE_LOOKUP, [] { return typeAndLogin(kNewEmail, kNewPassword); }));
  inject.add(onPage(PAGE_LOOKUP, [this] {
    if (codes_.empty()) return false;
    return postWindowEvent(WE_CLOSE, wizardPage().window, 0) == 0;
  }));
  inject.start();
  SetupResult r = run();
  EXPECT_EQ(inject.done(), 2u);
  EXPECT_EQ(codes_, std::vector<int64_t>{10});
  EXPECT_TRUE(r.configJson.empty());
}

TEST_F(Wizard, CloseDuringASlowLookupReturnsAtOnceWhileTheBarMoved) {
  standin().fault({{"kind", "delay"}, {"ms", 5000}, {"op", "lookupProvider"}, {"endpoint", "lookup"}});
  int64_t firstBar = -1, laterBar = -1;
  vt::Injector inject;
  inject.add(onPage(PAGE_LOOKUP, [] { return typeAndLogin(kNewEmail, kNewPassword); }));
  // The two steps that watch the bar do not use onPage, which would pass over the page while it is
  // insensitive. A progress window of -1 means there is none.
  inject.add([&](GtkWindow*) {
    if (progressState().window == -1 || progressState().value < 2) return false;
    firstBar = barPixels();
    keepScreen("wizard_progress_1");
    return true;
  });
  inject.add([&](GtkWindow*) {
    // The second picture waits for a value well above the first, 12 against 2, so the growth shows
    // in pixels.
    if (progressState().value < 12) return false;
    laterBar = barPixels();
    keepScreen("wizard_progress_2");
    return postWindowEvent(WE_CLOSE, wizardPage().window, 0) == 0;
  });
  inject.start();
  SetupResult r = run();
  EXPECT_EQ(inject.done(), 3u);
  EXPECT_TRUE(r.configJson.empty());
  EXPECT_GT(laterBar, firstBar) << "the bar moved while the lookup waited";
  EXPECT_EQ(progressState().window, -1);
  // The request still runs (the stand-in holds it 5 s): the close did not wait for it.
  EXPECT_EQ(runningProviderCalls(), 1);
  EXPECT_TRUE(vt::waitUntil([] { return runningProviderCalls() == 0; }, 20000));
}

TEST_F(Wizard, EnvironmentProxyCarriesLookupAndLoginWithoutTheDialog) {
  vt::TinyProxy proxy;
  ASSERT_TRUE(proxy.ok());
  const std::string server = "http://" + proxy.address();
  // Only https_proxy may supply the proposal, so the other variable is taken out first.
  unsetenv("auto_proxy");
  setenv("https_proxy", server.c_str(), 1);
  vt::Injector inject;
  inject.add(onPage(PAGE_LOOKUP, [] { return typeAndLogin(kNewEmail, kNewPassword); }));
  inject.start();
  SetupResult r = run(ProxySettings{});
  // This comes before the first ASSERT, which would leave the test and let the later ones run with
  // the proxy still set.
  unsetenv("https_proxy");
  ASSERT_FALSE(r.configJson.empty()) << ::testing::PrintToString(codes_) << proxy.log();
  // The proposal applies whole: the selection with its server.
  EXPECT_EQ(r.proxy.selection, 1);
  EXPECT_EQ(r.proxy.server, server);
  const std::string log = proxy.log();
  const std::string port = std::to_string(standin().port());
  EXPECT_NE(log.find("CONNECT"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.1:" + port), std::string::npos) << "lookup and login went through the proxy: " << log;
  EXPECT_EQ(standin().log("lookup", "lookupProvider").size(), 1u);
  EXPECT_EQ(standin().log("sdk", "login").size(), 1u);
}

TEST_F(Wizard, ResetNotices) {
  // A known address, an unknown one and the status NOACCESS all give notice 23, so the user cannot
  // tell from it whether an account exists. Only a failed request gives text 32, as an error.
  struct {
    const char* name;
    const char* address;
    const char* status;  // a lookup fault, or "" for the stand-in's own answer
    bool stopped;
    int64_t text;
  } cases[] = {
      {"known", kNewEmail, "", false, 23},         {"unknown", "nobody@vantoro.test", "", false, 23},
      {"noaccess", kNewEmail, "NOACCESS", false, 23}, {"error", kNewEmail, "ERROR", false, 32},
      {"stopped", kNewEmail, "", true, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    if (*c.status)
      standin().fault({{"kind", "status"}, {"status", c.status}, {"op", "passwordReset"}, {"endpoint", "lookup"}});
    if (c.stopped) standin().stop();
    vt::Injector inject;
    inject.add([&](GtkWindow* w) {
      const char* title = gtk_window_get_title(w);
      if (!title || std::string(title) != "Forgot Password") return false;
      // The injector hands over a GTK window, while dialogWidget wants the window's number. The
      // numbers from 1000000 to 1099999 are searched for the one with this handle.
      for (int64_t n = 1000000; n < 1100000; ++n) {
        if (!isWindow(n) || windowHandle(n) != GTK_WIDGET(w)) continue;
        // The dialog must open with the address already filled in; otherwise the step never
        // finishes and done() stays at 0.
        if (widgetText(dialogWidget(n, "strMail")) != c.address) return false;
        return vt::clickWidget(dialogWidget(n, "btnOK"));
      }
      return false;
    });
    inject.start();
    EXPECT_EQ(getconfig_ResetPassword(ProxySettings{}, -1, c.address), 0);
    EXPECT_EQ(inject.done(), 1u);
    const std::string kind = c.text == 23 ? "info:" : "error:";
    EXPECT_EQ(boxes_, std::vector<std::string>{kind + getConfig_text(c.text)});
    if (c.stopped) {
      ASSERT_TRUE(standin().start());
      standin().routeClient();
    } else {
      auto resets = standin().log("lookup", "passwordReset");
      ASSERT_FALSE(resets.empty());
      EXPECT_EQ(resets.back()["data"]["emailHash"], HashOfString(c.address, "sha-256"));
    }
    // With the log emptied, the last reset found in the next case is that case's own.
    standin().clearLog();
  }
}

}  // namespace
