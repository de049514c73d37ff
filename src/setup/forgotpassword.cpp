#include "setup/forgotpassword.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/modulelang.h"
#include "core/strings.h"
#include "core/xmldialog.h"
#include "gui/dialogs/modal.h"
#include "gui/toolkit/keys.h"
#include "gui/toolkit/toolkit.h"
#include "setup/accountrequests.h"
#include "setup/setuppicture.h"
#include "setup/setuprules.h"

namespace {

constexpr int64_t kResetEscapeMenu = 778;

}  // namespace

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
  ModalOver modal(parentWindow);
  showSetupPicture(dialogGadget(window, "imgPwd"), "setup_reset", 48, 53);
  const int64_t field = dialogGadget(window, "strMail");
  const int64_t ok = dialogGadget(window, "btnOK");
  const int64_t cancel = dialogGadget(window, "btnCancel");
  setWidgetText(field, address);
  addKeyboardShortcut(window, kKeyEscape, kResetEscapeMenu);
  dialogRefresh(window);
  hideWindow(window, false);
  setWidgetFocus(field);

  while (isWindow(window)) {
    const int64_t event = waitWindowEvent(-1);
    if ((event == WE_CLOSE && eventWindow() == window) || event == WE_QUIT) break;
    if (event == WE_MENU && eventMenu() == kResetEscapeMenu) break;
    if (event != WE_WIDGET || eventType() != WT_LEFT_CLICK) continue;
    if (eventWidget() == cancel) break;
    if (eventWidget() != ok) continue;
    // Sent as typed; the check allows blanks around it.
    const std::string typed = widgetText(field);
    if (typed.empty() || CheckEmail(Trim(typed), false) != 0) {
      (void)ErrorMessage(getConfig_text(22));
      continue;
    }
    PlsRequest request;
    request.op = PLS_RESET;
    request.loginName = typed;
    (void)GetProxyForUrl(lookupServiceUrl(), &request.proxy, &proxySettings);
    const bool finished = runAccountRequest(request, window, nullptr);
    if (!finished) break;  // the dialog was closed meanwhile
    // A request that went through gets the neutral notice, whether the
    // address is known or not; a failure says so.
    if (resetNoticeText(request.errorCode) == 23)
      (void)MessageInfo(getConfig_text(23));
    else
      (void)ErrorMessage(getConfig_text(32));
    break;
  }

  dialogFree(window);
  modal.end();
  return 0;
}
