#include "setup/wizard.h"

#include <chrono>
#include <thread>

#include "core/appstate.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/modulelang.h"
#include "core/programs.h"
#include "core/strings.h"
#include "gui/progress.h"
#include "gui/toolkit/toolkit.h"
#include "net/ProxyAutoConfig.h"
#include "sdk/sdksession.h"
#include "sdk/session.h"
#include "setup/canvasbutton.h"
#include "setup/accountrequests.h"
#include "setup/forgotpassword.h"
#include "setup/providerlist.h"
#include "setup/proxydialog.h"
#include "setup/wizardpages.h"

namespace {

bool isEmptyProxy(const ProxySettings& p) { return p.selection == 0 && p.server.empty() && p.pacFile.empty(); }

// The environment's proposal applied whole: the selection together with the
// server or script it names, so the lookup already goes through it and the
// proxy dialog shows what is in force.
void applyEnvironmentProxy(ProxySettings& proxy) {
  const std::string proposal = getProxy_fromEnvironment();
  if (proposal.empty()) return;
  if (proposal.rfind("PAC:", 0) == 0) {
    proxy.selection = 2;
    proxy.pacFile = proposal.substr(4);
  } else {
    proxy.selection = 1;
    proxy.server = proposal;
  }
}

// What the wizard keeps between its passes.
struct WizardRun {
  SetupResult* result = nullptr;
  ProxySettings* proxy = nullptr;
  std::string signUpUrl;
  SdkSession* session = nullptr;
  ProxyChoice proxyOut;
  // The last attempt on the lookup page: carried to the provider page.
  std::string lastEmail, lastPassword;
  bool done = false;  // a login succeeded
  bool closed = false;
};

void resolveProxy(WizardRun& run) { (void)GetProxyForUrl(lookupServiceUrl(), &run.proxyOut, run.proxy); }

void disableSignUpWhenNone(const WizardRun& run) {
  if (run.signUpUrl.empty()) (void)disableCanvasButton(wizardPage().signUpButton, 1);
}

void openProviderPageWith(WizardRun& run, const std::string& url, const std::string& user,
                          const std::string& password) {
  getConfig_closePage();
  (void)getConfig_openProviderPage(run.session, url);
  setWidgetText(wizardPage().loginName, user);
  setWidgetText(wizardPage().password, password);
  disableSignUpWhenNone(run);
}

void loginAttempt(WizardRun& run) {
  const WizardPage& page = wizardPage();
  PlsRequest request;
  request.op = PLS_CONFIGURATION;
  // The password goes out as typed; only its length is judged trimmed.
  const std::string password = widgetText(page.password);
  if (page.page == PAGE_LOOKUP) {
    const std::string email = lookupAddress(widgetText(page.loginName));
    run.lastEmail = email;
    run.lastPassword = password;
    if (lookupLoginRefused(email, password)) {
      (void)showErrorBox(getConfig_text(20));
      return;
    }
    request.loginName = email;
  } else {
    const std::string url = widgetText(page.providerUrl);
    const std::string user = Trim(widgetText(page.loginName));
    if (providerLoginRefused(url, user, password)) {
      (void)showErrorBox(getConfig_text(21));
      return;
    }
    request.loginName = user;
    request.providerUrl = Trim(url);
  }
  request.password = password;
  resolveProxy(run);
  request.proxy = run.proxyOut;

  const int64_t window = page.window;
  const bool finished = runAccountRequest(request, window, [window] { (void)trackCanvasButtons(window); });
  if (!finished) {
    // The window was closed while the request ran: the wizard ends.
    run.closed = true;
    return;
  }
  int64_t code = request.errorCode;
  std::string text = request.result == "FAIL" ? "" : request.result;
  // A configuration the program could not run with is no success: storing it
  // would leave an account that opens the wizard again at the next start.
  if (!text.empty() && code == 0 && checkSetupConfiguration(text) != 0) {
    VLOG(LL_WARN, "The provider's configuration lacks what an account needs; login refused");
    code = 59;
    text.clear();
  }
  if (code == 0 && text.empty()) code = 59;
  if (code == 5 || code == 55) {
    (void)showErrorDialog(code, "", "", "");
    openProviderPageWith(run, "", run.lastEmail, run.lastPassword);
    return;
  }
  if (code == 0) {
    run.result->configJson = text;
    run.result->password = password;
    run.done = true;
    return;
  }
  (void)showErrorDialog(code, "", "", "");
  if (isWindow(wizardPage().window)) setActiveWindow(wizardPage().window);
}

// One widget or shortcut event of the wizard window.
void wizardInput(WizardRun& run, int64_t event) {
  const WizardPage& page = wizardPage();
  if (event == WE_MENU) {
    const int64_t menu = eventMenu();
    if (menu == WIZARD_MENU_RETURN) loginAttempt(run);
    if (menu == WIZARD_MENU_ESCAPE) run.closed = true;
    if (menu == WIZARD_MENU_PROVIDER && page.page == PAGE_LOOKUP)
      openProviderPageWith(run, "", run.lastEmail, run.lastPassword);
    return;
  }
  const int64_t widget = eventWidget();
  if (widget == page.selector && page.selector != 0) {
    (void)updateStatusText();
    return;
  }
  if (eventType() != WT_LEFT_CLICK) return;
  if (widget == page.loginButton) {
    loginAttempt(run);
  } else if (widget == page.proxyButton) {
    (void)getProxy(*run.proxy, page.window, "");
    run.result->proxy = *run.proxy;
    resolveProxy(run);
    setWidgetFocus(wizardPage().loginName);
  } else if (widget == page.forgotButton) {
    (void)getconfig_ResetPassword(*run.proxy, page.window, Trim(widgetText(page.loginName)));
  } else if (widget == page.signUpButton && !run.signUpUrl.empty()) {
    openUrlOrFile(run.signUpUrl);
  }
}

}  // namespace

int64_t getConfig_run(SetupResult* result, ProxySettings& proxySettings, uint8_t startOnProviderPage,
                      const std::string& providerUrlPrefill, const std::string& signUpUrl) {
  if (!result) return 0;
  result->configJson.clear();
  result->password.clear();
  if (isEmptyProxy(proxySettings)) applyEnvironmentProxy(proxySettings);
  result->proxy = proxySettings;

  WizardRun run;
  run.result = result;
  run.proxy = &proxySettings;
  run.signUpUrl = signUpUrl;
  resolveProxy(run);
  // The session that fetches the provider list; released when the wizard ends.
  run.session = vantixNewSession("", "", "", "", "");
  if (run.session) {
    (void)vantixSetProxy(run.session, run.proxyOut.proxyServer, run.proxyOut.proxyUser, run.proxyOut.proxyPassword);
    (void)vantixSetAppInfo(run.session, SESSION_APP_NAME, SESSION_APP_VERSION);
  }
  if (startOnProviderPage)
    (void)getConfig_openProviderPage(run.session, providerUrlPrefill);
  else
    (void)getConfig_openLookupPage();
  disableSignUpWhenNone(run);

  // A quit signal (SIGTERM, SIGINT) ends the wizard as closing it would.
  while (!run.done && !run.closed && !appState.quitFlag.load() && isWindow(wizardPage().window)) {
    const int64_t event = waitWindowEvent(10);
    stepProgressWindow(0);
    (void)trackCanvasButtons(wizardPage().window);
    const int64_t window = wizardPage().window;
    if (event == WE_CLOSE && eventWindow() == window) break;
    if ((event == WE_WIDGET && widgetWindow(eventWidget()) == window) ||
        (event == WE_MENU && eventWindow() == window))
      wizardInput(run, event);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  closeProgressWindow();
  getConfig_closePage();
  if (run.session) vantixFreeSession(run.session);
  return 0;
}

int64_t runAccountSetupWizard() {
  (void)getConfig_loadLanguage(getSetting("locale"));
  ProxySettings proxy = proxySettings();
  SetupResult result;
  (void)getConfig_run(&result, proxy, 0, "", signUpPageUrl());
  if (result.configJson.empty()) return 99;
  return storeSetupResult(result);
}
