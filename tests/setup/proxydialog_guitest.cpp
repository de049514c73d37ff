// The proxy dialog on the private display, driven by real clicks: a blank
// server is refused in red and a server typed with blanks is kept as typed;
// every way out but Save leaves the record as it was; Save on the
// application's record goes through setProxySettings, after which a provider
// call's request passes the proxy (and the proxy password reaches no log
// line); without the PAC library a stored auto-config choice becomes "none",
// also when the dialog is cancelled.
#include "setup/proxydialog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/appstate.h"
#include "core/modulelang.h"
#include "gui/guitest.h"
#include "gui/providercall.h"
#include "net/ProxyAutoConfig.h"
#include "net/http.h"
#include "sdk/session.h"
#include "support/netservers.h"

namespace {

constexpr const char* kTitle = "Proxy Settings (optional)";

// The toolkit's number of the open proxy dialog; 0 while there is none.
int64_t dialogWindow(GtkWindow* w) {
  const char* title = gtk_window_get_title(w);
  if (!title || std::string(title) != kTitle) return 0;
  // A definition without ids: its window has one of the toolkit's own numbers.
  for (int64_t n = 1000000; n < 1100000; ++n)
    if (isWindow(n) && windowHandle(n) == GTK_WIDGET(w)) return n;
  return 0;
}

int64_t widget(int64_t window, const char* name) { return dialogWidget(window, name); }

// The colour on screen in the middle of a widget.
Colour colourOnScreen(int64_t widget) {
  int x = 0, y = 0;
  vt::TempDir dir("shot");
  if (!vt::widgetPoint(widgetHandle(widget), 0.9, 0.5, &x, &y)) return 0;
  int64_t shot = vt::screenshot(dir);
  Colour c = imagePoint(shot, x, y) & 0xffffff;
  freeImage(shot);
  return c;
}

class ProxyDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    ASSERT_EQ(getProxy_loadLanguage("en"), 0);
    saved_ = proxySettings();
    // A step that never matches must fail the test, not hang it: the dialog
    // is closed after 20 s.
    watchdog_ = g_timeout_add(20000, [](gpointer) -> gboolean {
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next)
        if (int64_t w = dialogWindow(GTK_WINDOW(l->data))) (void)postWindowEvent(WE_CLOSE, w, 0);
      g_list_free(tops);
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  void TearDown() override {
    g_source_remove(watchdog_);
    setProxySettings(saved_);
    pac_setLibraryForTest("");
  }
  // Runs `act` once on the open dialog (with its window number) from inside
  // the dialog's own pass.
  static vt::Injector::Step onDialog(std::function<bool(int64_t window)> act) {
    return [act](GtkWindow* w) {
      int64_t window = dialogWindow(w);
      return window != 0 && act(window);
    };
  }
  ProxySettings saved_;
  guint watchdog_ = 0;
};

TEST_F(ProxyDialog, BlankServerTurnsRedThenTheServerIsStoredAsTyped) {
  ProxySettings s;
  s.selection = 0;
  s.user = "kept";
  Colour before = 0, refused = 0;
  bool stillOpen = false;
  vt::Injector inject;
  inject.add(onDialog([&](int64_t w) {
    before = colourOnScreen(widget(w, "strProxyURL"));
    if (!vt::clickWidget(widget(w, "cboProxy2"))) return false;
    vt::settle(50);
    setWidgetText(widget(w, "strProxyURL"), "    ");
    return vt::clickWidget(widget(w, "btnOK"));
  }));
  // The theme draws the entry's background over its own by a few levels.
  auto red = [](Colour c) { return Red(c) > 245 && Green(c) > 40 && Green(c) < 62 && Blue(c) > 40 && Blue(c) < 62; };
  int looks = 0;
  inject.add(onDialog([&](int64_t w) {
    // The dialog handles the click between two steps: look again until the
    // field has turned (a bounded number of times). A click a loaded machine
    // lost is made again now and then: a blank server is refused each time.
    vt::settle(60);  // GTK draws the change
    refused = colourOnScreen(widget(w, "strProxyURL"));
    if (!red(refused) && ++looks < 150) {
      if (looks % 25 == 0) (void)vt::clickWidget(widget(w, "btnOK"));
      return false;
    }
    stillOpen = true;
    setWidgetText(widget(w, "strProxyURL"), " proxy.example:3128 ");
    return vt::clickWidget(widget(w, "btnOK"));
  }));
  inject.start();
  EXPECT_EQ(getProxy(s, -1, ""), 0);
  EXPECT_EQ(inject.done(), 2u);
  EXPECT_TRUE(stillOpen);
  EXPECT_FALSE(red(before)) << std::hex << before;
  EXPECT_TRUE(red(refused)) << std::hex << refused;
  EXPECT_EQ(s.selection, 1);
  EXPECT_EQ(s.server, " proxy.example:3128 ");
  EXPECT_EQ(s.user, "kept");
}

TEST_F(ProxyDialog, EveryWayOutButSaveChangesNothing) {
  enum Way { CANCEL, ESCAPE, CLOSE };
  for (Way way : {CANCEL, ESCAPE, CLOSE}) {
    SCOPED_TRACE(way);
    ProxySettings s{1, "proxy.example:3128", "/etc/proxy.pac", "ann", "secret"};
    vt::Injector inject;
    inject.add(onDialog([&](int64_t w) {
      // Edits first: another mode and other values.
      if (!vt::clickWidget(widget(w, "cboProxy1"))) return false;
      setWidgetText(widget(w, "strProxyUsername"), "bob");
      vt::settle(50);
      if (way == CANCEL) return vt::clickWidget(widget(w, "btnCancel"));
      if (way == CLOSE) return postWindowEvent(WE_CLOSE, w, 0) == 0;
      // The keyboard follows the pointer without a window manager.
      if (!vt::clickWidget(widget(w, "strProxyPACURL"))) return false;
      vt::settle(50);
      return vt::xtestKey("Escape");
    }));
    inject.start();
    EXPECT_EQ(getProxy(s, -1, ""), 0);
    EXPECT_EQ(inject.done(), 1u);
    EXPECT_EQ(s.selection, 1);
    EXPECT_EQ(s.server, "proxy.example:3128");
    EXPECT_EQ(s.pacFile, "/etc/proxy.pac");
    EXPECT_EQ(s.user, "ann");
    EXPECT_EQ(s.password, "secret");
  }
}

TEST_F(ProxyDialog, SavedProxyCarriesTheNextProviderCall) {
  vt::TinyProxy proxy;
  ASSERT_TRUE(proxy.ok());
  vt::HttpTestServer server;
  ASSERT_TRUE(server.ok());
  setProxySettings(ProxySettings{});
  const std::string password = "Pr0xyPassw0rd-91";
  vt::LogCapture log;
  int64_t parent = openWindow(TK_AUTO, 40, 40, 300, 200, "parent", WF_SYSMENU | WF_TITLEBAR);
  ASSERT_TRUE(vt::shown(parent));
  bool parentDisabled = false;
  vt::Injector inject;
  inject.add(onDialog([&](int64_t w) {
    parentDisabled = !gtk_widget_get_sensitive(windowHandle(parent));
    if (!vt::clickWidget(widget(w, "cboProxy2"))) return false;
    vt::settle(50);
    setWidgetText(widget(w, "strProxyURL"), proxy.address());
    setWidgetText(widget(w, "strProxyUsername"), "ann");
    setWidgetText(widget(w, "strProxyPassword"), password);
    return vt::clickWidget(widget(w, "btnOK"));
  }));
  inject.start();
  EXPECT_EQ(getProxyForApplication(parent, ""), 0);
  EXPECT_EQ(inject.done(), 1u);
  EXPECT_TRUE(parentDisabled);
  EXPECT_TRUE(gtk_widget_get_sensitive(windowHandle(parent)));
  ProxySettings stored = proxySettings();
  EXPECT_EQ(stored.selection, 1);
  EXPECT_EQ(stored.server, proxy.address());
  EXPECT_EQ(stored.user, "ann");
  EXPECT_EQ(stored.password, password);

  ProviderCallOptions options;
  options.window = parent;
  options.withoutDatabase = true;
  const std::string url = server.url("/echo");
  int64_t code = runProviderCall(
      [url](const std::atomic<bool>&) {
        std::shared_ptr<const CurlContext> ctx = getCurlCtx();
        HttpRequest r;
        CURL_InitRequest(url, &r, ctx.get());
        return CURL_doRequest(&r) == 0 ? r.httpCode : int64_t{-1};
      },
      options);
  EXPECT_EQ(code, 200);
  EXPECT_NE(proxy.log().find("GET " + url), std::string::npos) << proxy.log();
  EXPECT_EQ(log.text().find(password), std::string::npos);
  closeWindow(parent);
}

TEST_F(ProxyDialog, WithoutThePacLibraryAnAutoConfigChoiceBecomesNone) {
  pac_setLibraryForTest("libvantoro-no-such-pacparser.so");
  ProxySettings s{2, "", "/etc/proxy.pac", "", ""};
  bool pacDisabled = false, noneShown = false;
  vt::Injector inject;
  inject.add(onDialog([&](int64_t w) {
    pacDisabled = !gtk_widget_get_sensitive(widgetHandle(widget(w, "cboProxy3")));
    noneShown = widgetState(widget(w, "cboProxy1")) == 1 && widgetState(widget(w, "cboProxy3")) == 0;
    return vt::clickWidget(widget(w, "btnCancel"));
  }));
  inject.start();
  EXPECT_EQ(getProxy(s, -1, ""), 0);
  EXPECT_EQ(inject.done(), 1u);
  EXPECT_TRUE(pacDisabled);
  EXPECT_TRUE(noneShown);
  EXPECT_EQ(s.selection, 0);
  EXPECT_EQ(s.pacFile, "/etc/proxy.pac");
}

}  // namespace
