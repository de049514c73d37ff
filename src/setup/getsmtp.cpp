#include "setup/getsmtp.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/errors.h"
#include "core/log.h"
#include "core/modulelang.h"
#include "core/xmldialog.h"
#include "gui/providercall.h"
#include "gui/toolkit/toolkit.h"
#include "net/smtp.h"
#include "setup/setuppicture.h"
#include "setup/smtpquestions.h"
#include "setup/smtprules.h"

namespace {

constexpr int64_t kSmtpEscapeKey = 0xff1b;  // GDK_KEY_Escape
constexpr int64_t kSmtpReturnKey = 0xff0d;  // GDK_KEY_Return
constexpr int64_t kSmtpCloseMenu = 778;
constexpr int64_t kSmtpCheckMenu = 779;
// A candidate of the server search, handed from the search's thread to the
// window; eventData() is its index in SmtpProbeShared::shown.
constexpr int64_t WE_SMTP_CANDIDATE = WE_USER + 20;

struct SmtpWidgets {
  int64_t mail = 0, password = 0, check = 0, server = 0, username = 0, useTls = 0, ignoreSsl = 0, ok = 0,
          cancel = 0;
};

// What the search's thread hands to the window. The thread holds it too, so
// it lives until both are done with it.
struct SmtpProbeShared {
  std::mutex mutex;
  std::vector<std::string> shown;  // every candidate, in the order tried
  std::string result;
  int64_t found = 0;
  std::string pin;  // the key pin of a server that works only without certificate checks
};

// What a check found, as the window shows it; all empty when it found nothing.
void showSmtpFinding(const SmtpWidgets& g, const std::string& server, const std::string& mail, int64_t useTls,
                     int64_t ignoreSsl) {
  setWidgetText(g.server, server);
  setWidgetText(g.username, mail);
  setWidgetState(g.useTls, useTls);
  setWidgetState(g.ignoreSsl, ignoreSsl);
}

// Runs the server search for the address and password off the GUI thread;
// the window shows each candidate as it is tried, the progress window runs
// and the window's input is dropped meanwhile.
std::shared_ptr<SmtpProbeShared> probeSmtpServers(int64_t window, const SmtpWidgets& g, const std::string& mail,
                                                  const std::string& password) {
  auto shared = std::make_shared<SmtpProbeShared>();
  ProviderCallOptions options;
  options.window = window;
  options.withoutDatabase = true;  // the search needs no database
  options.progress.show = true;
  options.progress.caption = getSMTP_text(14);
  options.onEvent = [&](int64_t event) {
    if (event != WE_SMTP_CANDIDATE || eventWindow() != window) return false;
    std::string text;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      const auto index = static_cast<size_t>(eventData());
      if (index < shared->shown.size()) text = shared->shown[index];
    }
    setWidgetText(g.server, text);
    return false;
  };
  const int64_t serverWidget = g.server;
  (void)runProviderCall(
      [shared, window, serverWidget, mail, password](const std::atomic<bool>&) {
        auto status = [&](const std::string& text) {
          int64_t index = 0;
          {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->shown.push_back(text);
            index = static_cast<int64_t>(shared->shown.size()) - 1;
          }
          (void)postWindowEvent(WE_SMTP_CANDIDATE, window, serverWidget, 0, index);
        };
        int64_t found = 0;
        const std::string result = CURL_getSmtpSettings(mail, mail, password, &found, status);
        // The key the user is asked about is read here, off the GUI thread;
        // only that key is trusted later, never any certificate.
        std::string pin;
        const SmtpProbeAnswer finding = readSmtpProbeAnswer(result);
        if (found == 1 && finding.ignoreCertificate) pin = smtpServerKeyPin(finding.server, nullptr);
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->result = result;
        shared->found = found;
        shared->pin = pin;
        return int64_t{0};
      },
      options);
  return shared;
}

// Check: probes the servers and shows what was found. `pendingPin` receives
// the key pin the user accepted, "" otherwise.
void runSmtpCheck(int64_t window, const SmtpWidgets& g, std::string& pendingPin) {
  const std::string mail = widgetText(g.mail), password = widgetText(g.password);
  if (!smtpCheckAllowed(mail, password)) return;
  // What an earlier check found belongs to the values it checked: a new
  // check starts empty, so "Take it" never hands back a stale server, nor a
  // candidate that the search only showed while it tried it.
  pendingPin.clear();
  showSmtpFinding(g, "", "", 0, 0);
  setWidgetText(g.check, getSMTP_text(14));
  disableWindow(window, true);
  std::shared_ptr<SmtpProbeShared> shared = probeSmtpServers(window, g, mail, password);
  disableWindow(window, false);
  setWidgetText(g.check, getSMTP_text(13));

  std::string result, pin;
  int64_t found = 0;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    result = shared->result;
    found = shared->found;
    pin = shared->pin;
  }
  const SmtpProbeAnswer finding = readSmtpProbeAnswer(result);
  setWidgetText(g.server, "");
  switch (smtpProbeOutcome(found, result)) {
    case SmtpProbeOutcome::LoginRefused:
      (void)showInfoBox(getSMTP_text(24));
      return;
    case SmtpProbeOutcome::NothingFound:
      (void)showInfoBox(getSMTP_text(26));
      return;
    case SmtpProbeOutcome::PlainOnly:
      VLOG(LL_WARN, "getSMTP: " + finding.server +
                        " takes mail only without TLS; not offered, a password would reach it in the clear");
      (void)showInfoBox(getSMTP_text(26));
      return;
    case SmtpProbeOutcome::AskCertificate:
      if (pin.empty()) {
        VLOG(LL_WARN, "getSMTP: the certificate of " + finding.server + " could not be read; not offered");
        (void)showInfoBox(getSMTP_text(26));
        return;
      }
      if (askIgnoreSslError(finding.server, pin) != 1) {
        (void)showInfoBox(getSMTP_text(26));
        return;
      }
      pendingPin = pin;
      break;
    case SmtpProbeOutcome::TakeTls:
      break;
  }
  showSmtpFinding(g, finding.server, mail, finding.useTls ? 1 : 0, finding.ignoreCertificate ? 1 : 0);
  (void)showInfoBox(getSMTP_text(25));
}

// The modal pass; true when the user took the values.
bool runSmtpAssistant(int64_t window, const SmtpWidgets& g, std::string& pendingPin) {
  while (isWindow(window)) {
    const int64_t event = waitWindowEvent(-1);
    if ((event == WE_CLOSE && eventWindow() == window) || event == WE_QUIT) return false;
    if (event == WE_MENU && eventWindow() == window) {
      if (eventMenu() == kSmtpCloseMenu) return false;
      if (eventMenu() == kSmtpCheckMenu) runSmtpCheck(window, g, pendingPin);
      continue;
    }
    if (event != WE_WIDGET) continue;
    const int64_t widget = eventWidget();
    if (widget == g.check) {
      runSmtpCheck(window, g, pendingPin);
      continue;
    }
    if (eventType() != WT_LEFT_CLICK) continue;
    if (widget == g.cancel) return false;
    if (widget == g.ok) return true;
  }
  return false;
}

}  // namespace

int64_t getSMTP(SmtpWizardData& data, std::string_view locale, int64_t parentWindow) {
  if (!locale.empty()) (void)getSMTP_loadLanguage(locale);
  XmlDialog definition = loadXmlDialog(getSmtpLang(), "getSMTP", '~');
  if (!definition.ok()) {
    VLOG(LL_CRIT, "getSMTP XML error: " + definition.message + " (Line: " + std::to_string(definition.line) + ")");
    return 0;
  }
  const bool withParent = parentWindow > 0 && isWindow(parentWindow);
  const int64_t window = dialogOpen(definition, withParent ? parentWindow : 0);
  if (window == 0) {
    VLOG(LL_CRIT, "Can not open XML getSMTP dialog: " + dialogError());
    return 0;
  }
  if (withParent) disableWindow(parentWindow, true);

  SmtpWidgets g;
  g.mail = dialogWidget(window, "strMail");
  g.password = dialogWidget(window, "strPassword");
  g.check = dialogWidget(window, "btnCheck");
  g.server = dialogWidget(window, "strServer");
  g.username = dialogWidget(window, "strUsername");
  g.useTls = dialogWidget(window, "chkUseTLS");
  g.ignoreSsl = dialogWidget(window, "chkIgnoreSSL");
  g.ok = dialogWidget(window, "btnOK");
  g.cancel = dialogWidget(window, "btnCancel");
  showSetupPicture(dialogWidget(window, "imgSMTP"), "setup_smtp", 48, 48);
  setWidgetText(g.mail, data.mailAddress);
  setWidgetText(g.password, data.password);
  addKeyboardShortcut(window, kSmtpEscapeKey, kSmtpCloseMenu);
  addKeyboardShortcut(window, kSmtpReturnKey, kSmtpCheckMenu);
  dialogRefresh(window);
  hideWindow(window, false);
  setWidgetFocus(g.mail);

  std::string pendingPin;
  const bool taken = runSmtpAssistant(window, g, pendingPin);
  if (taken) {
    data.ignoreSsl = widgetState(g.ignoreSsl) ? 1 : 0;
    data.useTls = widgetState(g.useTls) ? 1 : 0;
    data.mailAddress = widgetText(g.username);
    data.server = widgetText(g.server);
    data.password = widgetText(g.password);
    data.pinnedKey = data.ignoreSsl ? pendingPin : "";
  }

  dialogFree(window);
  if (withParent && isWindow(parentWindow)) {
    disableWindow(parentWindow, false);
    setActiveWindow(parentWindow);
  }
  return taken ? 1 : 0;
}
