#include "gui/checkconfig.h"

#include <memory>

#include "core/appstate.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/log.h"
#include "gui/imgbutton.h"
#include "gui/mainwindow.h"
#include "gui/providercall.h"
#include "gui/winhelpers.h"
#include "net/curl_include.h"
#include "sdk/login.h"
#include "sdk/sdksession.h"
#include "sdk/session.h"

namespace {

// The step's code, told to the user when asked for; the session goes.
int64_t loginStepFailed(SdkSession* session, bool showMessages) {
  const int64_t code = vantixGetLastError();
  if (showMessages) (void)showErrorDialog(code, "");
  vantixFreeSession(session);
  return code;
}

}  // namespace

int64_t checkLogin(const std::string& password, bool showMessages) {
  SdkSession* session =
      vantixNewSession(getSetting("providerUrl"), getSetting("providerData"), getSetting("vantixUser"), password, "");
  if (!session) {
    // The account's settings themselves are unusable: always worth telling,
    // and no reason to doubt the password.
    (void)showErrorDialog(vantixGetLastError(), "");
    return 0;
  }
  (void)vantixSetAppInfo(session, SESSION_APP_NAME, SESSION_APP_VERSION);
  if (std::shared_ptr<const CurlContext> ctx = getCurlCtx()) {
    if (!vantixSetProxy(session, ctx->proxyServer, ctx->proxyUser, ctx->proxyPassword))
      return loginStepFailed(session, showMessages);
  }
  if (!vantixLogin(session)) return loginStepFailed(session, showMessages);
  appState.loginDone = true;
  const bool before = appState.providerAllowsClient.exchange(accountAllowsBoxes(session->userState));
  VLOG(LL_VERB, "providerAllowsClient is now " + std::to_string(appState.providerAllowsClient.load() ? 1 : 0) +
                    " (was " + std::to_string(before ? 1 : 0) + ")");
  (void)vantixLogout(session);
  vantixFreeSession(session);
  if (showMessages) (void)showInfoBox(appText(72));
  return 0;
}

int64_t CheckConfig(const std::string& password, bool showMessages, int64_t window,
                    std::function<void(int64_t event)> pass) {
  if (window == -1) window = guiState().mainWindow ? mainWindowState().window : 0;
  ProviderCallOptions options;
  options.window = window;
  options.busy.window = window;
  // The login itself is harmless, but its outcome changes what the program
  // believes of the account: it is seen through.
  options.cancellable = false;
  options.onEvent = [window, pass = std::move(pass)](int64_t event) {
    if (pass) {
      pass(event);
    } else {
      if (window > 0) (void)imgButtonsHover(window);
      (void)callHandlers(guiState().dialogHandlers.get(), event, eventType(), eventWidget(), eventWindow());
    }
    return false;
  };
  // No database is needed: the settings window may test a login before any
  // box exists.
  options.withoutDatabase = true;
  const int64_t code =
      runProviderCall([password, showMessages](const std::atomic<bool>&) { return checkLogin(password, showMessages); },
                      options);
  return code;
}
