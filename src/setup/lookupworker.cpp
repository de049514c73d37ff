#include "setup/lookupworker.h"

#include <cmath>
#include <memory>

#include "core/dpiscale.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/modulelang.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "core/xmldialog.h"
#include "gui/providercall.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/imageset.h"
#include "gui/toolkit/toolkit.h"
#include "sdk/account.h"
#include "sdk/lookup.h"
#include "sdk/sdksession.h"
#include "setup/setuppicture.h"
#include "setup/setuprules.h"
#include "gui/toolkit/keys.h"

namespace {

constexpr int64_t kLookupEscapeMenu = 778;

}  // namespace

int64_t getConfig_plsThread(PlsRequest& request) {
  // The request runs on the provider-call thread, which goes on to serve
  // other calls under its own name afterwards.
  const ThreadNameScope name("tPLS");
  request.errorCode = 0;
  if (request.op == PLS_CONFIGURATION) {
    std::string json = vantixGetConfiguration(request.loginName, request.password, request.providerUrl,
                                              request.proxy.proxyServer, request.proxy.proxyUser,
                                              request.proxy.proxyPassword);
    // The error belongs to this thread's SDK state: read it here.
    if (json.empty()) request.errorCode = vantixGetLastError();
    request.result = json.empty() ? "FAIL" : json;
  } else {
    request.errorCode = vantixResetPassword(request.loginName, request.proxy.proxyServer, request.proxy.proxyUser,
                                            request.proxy.proxyPassword);
    request.result = "done";
  }
  return 0;
}

bool runPlsRequest(PlsRequest& request, int64_t window, const std::function<void()>& pass) {
  // The thread gets a copy of its own: a window closed meanwhile returns at
  // once, and the thread must not write into a frame that is gone.
  auto shared = std::make_shared<PlsRequest>(request);
  shared->result.clear();
  ProviderCallOptions options;
  options.window = window;
  options.cancellable = true;
  options.withoutDatabase = true;
  options.progress.show = true;
  options.progress.mode = PROGRESS_CREEP;
  options.progress.width = 200;
  options.progress.height = 30;
  options.onEvent = [pass](int64_t) {
    if (pass) pass();
    return false;
  };
  const int64_t rc = runProviderCall(
      [shared](const std::atomic<bool>&) {
        (void)getConfig_plsThread(*shared);
        return int64_t{0};
      },
      options);
  if (rc == PROVIDER_CALL_CANCELLED) return false;
  request.errorCode = shared->errorCode;
  request.result = shared->result;
  return true;
}

int64_t getconfig_ResetPassword(const ProxySettings& proxySettings, int64_t parentWindow, const std::string& email) {
  const std::string address = !email.empty() && CheckEmail(email, false) == 0 ? email : "";
  XmlDialog definition = loadXmlDialog(getConfigLang(), "getconfigreset", '~');
  if (!definition.ok()) {
    VLOG(LL_CRIT, "getconfig_ResetPassword XML error: " + definition.message + " (Line: " +
                      std::to_string(definition.line) + ")");
    return 0;
  }
  const bool withParent = parentWindow > 0 && isWindow(parentWindow);
  const int64_t window = dialogOpen(definition, withParent ? parentWindow : 0);
  if (window == 0) {
    VLOG(LL_CRIT, "Can not open XML getconfig_ResetPassword dialog: " + dialogError());
    return 0;
  }
  if (withParent) disableWindow(parentWindow, true);
  showSetupPicture(dialogWidget(window, "imgPwd"), "setup_reset", 48, 53);
  const int64_t field = dialogWidget(window, "strMail");
  const int64_t ok = dialogWidget(window, "btnOK");
  const int64_t cancel = dialogWidget(window, "btnCancel");
  setWidgetText(field, address);
  addKeyboardShortcut(window, kKeyEscape, kLookupEscapeMenu);
  dialogRefresh(window);
  hideWindow(window, false);
  setWidgetFocus(field);

  while (isWindow(window)) {
    const int64_t event = waitWindowEvent(-1);
    if ((event == WE_CLOSE && eventWindow() == window) || event == WE_QUIT) break;
    if (event == WE_MENU && eventMenu() == kLookupEscapeMenu) break;
    if (event != WE_WIDGET || eventType() != WT_LEFT_CLICK) continue;
    if (eventWidget() == cancel) break;
    if (eventWidget() != ok) continue;
    // Sent as typed; the check allows blanks around it.
    const std::string typed = widgetText(field);
    if (typed.empty() || CheckEmail(Trim(typed), false) != 0) {
      (void)showErrorBox(getConfig_text(22));
      continue;
    }
    PlsRequest request;
    request.op = PLS_RESET;
    request.loginName = typed;
    (void)GetProxyForUrl(lookupServiceUrl(), &request.proxy, &proxySettings);
    const bool finished = runPlsRequest(request, window, nullptr);
    if (!finished) break;  // the dialog was closed meanwhile
    // A request that went through gets the neutral notice, whether the
    // address is known or not; a failure says so.
    if (resetNoticeText(request.errorCode) == 23)
      (void)showInfoBox(getConfig_text(23));
    else
      (void)showErrorBox(getConfig_text(32));
    break;
  }

  dialogFree(window);
  if (withParent && isWindow(parentWindow)) {
    disableWindow(parentWindow, false);
    setActiveWindow(parentWindow);
  }
  return 0;
}
