#include "setup/getsmtp.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "core/errors.h"
#include "core/log.h"
#include "core/modulelang.h"
#include "gui/dialogs/frame.h"
#include "gui/providercall.h"
#include "gui/toolkit/toolkit.h"
#include "net/smtp.h"
#include "setup/setuppicture.h"
#include "setup/smtpquestions.h"
#include "setup/smtprules.h"

namespace {

constexpr int64_t kSmtpReturnKey = 0xff0d;  // GDK_KEY_Return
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
  // The window takes no input while the servers are tried.
  options.busy.window = window;
  options.busy.parts = BUSY_WHOLE_WINDOW;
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
  std::shared_ptr<SmtpProbeShared> shared = probeSmtpServers(window, g, mail, password);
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

}  // namespace

int64_t getSMTP(SmtpWizardData& data, std::string_view locale, int64_t parentWindow) {
  if (!locale.empty()) (void)getSMTP_loadLanguage(locale);
  SmtpWidgets g;
  FrameSpec spec = plainModalSpec("getSMTP", getSmtpLang(), "getSMTP");
  spec.focus = "strMail";
  spec.fill = [&g, &data](int64_t window) {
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
    // Return checks, as the check button does.
    addKeyboardShortcut(window, kSmtpReturnKey, kSmtpCheckMenu);
  };
  DialogFrame frame(spec);
  const bool withParent = parentWindow > 0 && isWindow(parentWindow);
  if (frame.open(withParent ? parentWindow : 0) != 0) return 0;
  const int64_t window = frame.window();

  std::string pendingPin;
  bool taken = false;
  frame.onEvent = [&](int64_t event) {
    if (event == WE_MENU && eventWindow() == window) {
      if (eventMenu() == kSmtpCheckMenu) runSmtpCheck(window, g, pendingPin);
      return;
    }
    if (event != WE_WIDGET) return;
    const int64_t widget = eventWidget();
    if (widget == g.check) {
      runSmtpCheck(window, g, pendingPin);
      return;
    }
    if (eventType() != WT_LEFT_CLICK) return;
    if (widget == g.cancel) frame.quit = true;
    if (widget == g.ok) taken = frame.quit = true;
  };
  (void)frame.run();
  if (taken) {
    data.ignoreSsl = widgetState(g.ignoreSsl) ? 1 : 0;
    data.useTls = widgetState(g.useTls) ? 1 : 0;
    data.mailAddress = widgetText(g.username);
    data.server = widgetText(g.server);
    data.password = widgetText(g.password);
    data.pinnedKey = data.ignoreSsl ? pendingPin : "";
  }
  frame.close();
  return taken ? 1 : 0;
}
