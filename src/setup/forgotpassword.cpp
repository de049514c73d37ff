/*
 * Shows a modal window that asks for an address and sends one password reset for it. The frame's
 * event handler checks the address, picks the proxy and hands the request to the provider-call
 * thread, then shows the outcome. An invalid address keeps the window open for another try, while
 * a sent request ends it whatever the answer.
 */
#include "setup/forgotpassword.h"

#include "core/errors.h"
#include "core/log.h"
#include "core/modulelang.h"
#include "core/strings.h"
#include "gui/dialogs/frame.h"
#include "gui/toolkit/toolkit.h"
#include "setup/accountrequests.h"
#include "setup/setuppicture.h"
#include "setup/setuprules.h"

int64_t getconfig_ResetPassword(const ProxySettings& proxySettings, int64_t parentWindow, const std::string& email) {
  // The field is prefilled only with an address that passes the check (0); otherwise it starts
  // empty.
  const std::string address = !email.empty() && CheckEmail(email, false) == 0 ? email : "";
  FrameSpec spec = plainModalSpec("getconfigreset", getConfigLang(), "getconfig_ResetPassword");
  spec.focus = "strMail";
  spec.fill = [&address](int64_t window) {
    showSetupPicture(dialogWidget(window, "imgPwd"), "setup_reset", 48, 53);
    setWidgetText(dialogWidget(window, "strMail"), address);
  };
  DialogFrame frame(spec);
  const bool withParent = parentWindow > 0 && isWindow(parentWindow);
  if (frame.open(withParent ? parentWindow : 0) != 0) return 0;
  const int64_t field = frame.widget("strMail");
  const int64_t ok = frame.widget("btnOK");
  const int64_t cancel = frame.widget("btnCancel");

  frame.onEvent = [&](int64_t event) {
    if (event != WE_WIDGET || eventType() != WT_LEFT_CLICK) return;
    if (eventWidget() == cancel) frame.quit = true;
    if (eventWidget() != ok) return;
    // Sent as typed; the check allows blanks around it.
    const std::string typed = widgetText(field);
    // Only the check sees the trimmed copy. Blanks alone trim to an empty text, which is left to
    // CheckEmail.
    if (typed.empty() || CheckEmail(Trim(typed), false) != 0) {
      (void)showErrorBox(getConfig_text(22));
      return;
    }
    PlsRequest request;
    request.op = PLS_RESET;
    request.loginName = typed;
    (void)GetProxyForUrl(lookupServiceUrl(), &request.proxy, &proxySettings);
    // Blocks this handler until the request ends or the window is closed; errorCode holds the
    // answer only when this returns true.
    const bool finished = runAccountRequest(request, frame.window(), nullptr);
    frame.quit = true;
    if (!finished) return;  // the dialog was closed meanwhile
    // A request that went through gets the neutral notice, whether the
    // address is known or not; a failure says so.
    if (resetNoticeText(request.errorCode) == 23)
      (void)showInfoBox(getConfig_text(23));
    else
      (void)showErrorBox(getConfig_text(32));
  };
  (void)frame.run();
  // Runs after the loop has ended, so the notice boxes appear while the frame is still open.
  frame.close();
  return 0;
}
