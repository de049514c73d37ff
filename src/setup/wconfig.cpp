#include "setup/wconfig.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "app/reset.h"
#include "app/updatecheck.h"
#include "core/appstate.h"
#include "core/configkeys.h"
#include "core/dates.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/result.h"
#include "crypto/settings.h"
#include "gui/guistate.h"
#include "gui/checkconfig.h"
#include "gui/dialogs/frame.h"
#include "gui/notifier.h"
#include "gui/providercall.h"
#include "gui/messageboxes.h"
#include "gui/toolkit/toolkit.h"
#include "gui/winhelpers.h"
#include "net/smtp.h"
#include "setup/configrules.h"
#include "setup/getsmtp.h"
#include "setup/proxydialog.h"
#include "setup/smtpquestions.h"
#include "setup/smtprules.h"
#include "store/smtppin.h"

namespace {

// What the open settings window keeps besides its widgets. A certificate the
// user accepts (the test mail's question, or the assistant's finding) waits
// here until OK: Cancel must leave the stored settings as they were.
struct ConfigWindowState {
  int64_t window = 0;
  bool closeAsked = false;  // a close request that came while a call ran
  bool certificateDecided = false;
  int64_t ignoreCertificate = 0;  // the pending smtpIgnoreSslError
  std::string pinServer;          // the server text the pending pin belongs to
  std::string pin;                // "sha256//..." of the accepted key
};

// The one open settings window (GUI thread only).
ConfigWindowState* openConfigWindow = nullptr;

int64_t configWidget(int64_t window, std::string_view name) { return dialogWidget(window, name); }

// The network work of the window runs on a thread of its own; the window
// keeps drawing and its handlers keep running, clicks are dropped, and a
// close request is answered once the work is done.
int64_t runConfigCall(ConfigWindowState& state, ProviderWork work) {
  ProviderCallOptions options;
  // Not the window itself: its close request must reach onEvent to wait there.
  options.window = 0;
  options.cancellable = false;
  options.progress.show = true;
  options.progress.mode = PROGRESS_CREEP;
  options.progress.width = 200;
  options.progress.height = 30;
  const int64_t window = state.window;
  // The window takes no input while the call runs.
  options.busy.window = window;
  options.busy.parts = BUSY_WHOLE_WINDOW;
  options.onEvent = [&state, window](int64_t event) {
    if (event == WE_CLOSE && eventWindow() == window) state.closeAsked = true;
    (void)callHandlers(guiState().dialogHandlers.get(), event, eventType(), eventWidget(), eventWindow());
    return false;
  };
  return runProviderCall(std::move(work), options);
}

// ---- the test mail -------------------------------------------------------------------

struct TestMailOutcome {
  std::string error;      // "" sent
  int64_t curlCode = 0;
  std::string pin;        // read after a certificate failure ("" when it could not be)
};

void testMail(ConfigWindowState& state) {
  const int64_t w = state.window;
  const std::string typedServer = widgetText(configWidget(w, "smtpServer"));
  bool refused = false;
  const std::string server = smtpServerAddress(typedServer, widgetText(configWidget(w, "smtpPort")), &refused);
  if (refused) {
    (void)showErrorBox(appText(149));
    return;
  }
  MailMessage m;
  m.fromAddress = widgetText(configWidget(w, "smtpSender"));
  m.to = m.fromAddress;
  m.replyToAddress = widgetText(configWidget(w, "replyTo"));
  m.subject = appText(136);
  m.body = appText(137);
  m.smtpServer = server;
  m.smtpUser = widgetText(configWidget(w, "smtpUser"));
  m.smtpPass = widgetText(configWidget(w, "smtpPass"));
  m.useTls = widgetState(configWidget(w, "smtpUseTls")) != 0 ? 1 : 0;
  // A certificate accepted in this window counts for its own test mails
  // before it is stored.
  const bool pending = state.certificateDecided;
  m.ignoreSsl = pending ? state.ignoreCertificate : std::strtoll(getSetting("smtpIgnoreSslError").c_str(), nullptr, 10);
  if (pending && m.ignoreSsl != 0 && state.pinServer == typedServer) m.pinnedKey = state.pin;

  auto outcome = std::make_shared<TestMailOutcome>();
  (void)runConfigCall(state, [m, outcome, pending, typedServer](const std::atomic<bool>&) mutable {
    if (!pending && m.ignoreSsl != 0) m.pinnedKey = smtpPinnedKey(typedServer);
    int64_t code = 0;
    outcome->error = CURL_SendMail(&m, nullptr, &code);
    outcome->curlCode = code;
    if (!outcome->error.empty() && testMailFailureAction(code, m.smtpUser, m.smtpPass) == TMF_ASK_CERTIFICATE) {
      int64_t pinCode = 0;
      outcome->pin = smtpServerKeyPin(m.smtpServer, &pinCode);
    }
    return 0;
  });

  if (outcome->error.empty()) {
    (void)showInfoBox(appTextFmt(147, {{"RECIP", m.fromAddress}}));
    return;
  }
  TestMailFailure action = testMailFailureAction(outcome->curlCode, m.smtpUser, m.smtpPass);
  // Without the server's key there is nothing the user could accept.
  if (action == TMF_ASK_CERTIFICATE && outcome->pin.empty()) action = TMF_SHOW_ERROR;
  switch (action) {
    case TMF_ASK_CERTIFICATE:
      if (askIgnoreSslError(typedServer, outcome->pin) == 1) {
        state.certificateDecided = true;
        state.ignoreCertificate = 1;
        state.pinServer = typedServer;
        state.pin = outcome->pin;
      }
      return;
    case TMF_ASK_WITHOUT_TLS:
      if (askRetryWithoutTls() == 1) setWidgetState(configWidget(w, "smtpUseTls"), 0);
      return;
    case TMF_SHOW_ERROR:
      (void)showErrorBox(appTextFmt(146, {{"ERROR", outcome->error}}));
      return;
  }
}

// ---- the login test ---------------------------------------------------------------------

void loginTest(ConfigWindowState& state) {
  const std::string password = widgetText(configWidget(state.window, "vantixPass"));
  (void)runConfigCall(state, [password](const std::atomic<bool>&) { return checkLogin(password, true); });
}

// ---- the mail assistant -------------------------------------------------------------------

void mailAssistant(ConfigWindowState& state) {
  const int64_t w = state.window;
  SmtpWizardData data;
  data.server = widgetText(configWidget(w, "smtpServer"));
  data.mailAddress = widgetText(configWidget(w, "smtpUser"));
  data.password = widgetText(configWidget(w, "smtpPass"));
  if (getSMTP(data, getSetting("locale"), w) != 1) return;
  if (data.server.empty() && data.mailAddress.empty()) return;
  setWidgetText(configWidget(w, "smtpServer"), data.server);
  setWidgetText(configWidget(w, "smtpUser"), data.mailAddress);
  setWidgetText(configWidget(w, "smtpPass"), data.password);
  setWidgetText(configWidget(w, "smtpPort"), "");
  setWidgetState(configWidget(w, "smtpUseTls"), data.useTls != 0 ? 1 : 0);
  setWidgetText(configWidget(w, "smtpSender"), data.mailAddress);
  // The assistant's certificate decision waits for OK like the test mail's,
  // with the key the user agreed to there.
  state.certificateDecided = true;
  state.ignoreCertificate = data.ignoreSsl != 0 && !data.pinnedKey.empty() ? 1 : 0;
  state.pinServer = data.server;
  state.pin = state.ignoreCertificate != 0 ? data.pinnedKey : "";
}

// ---- loading and saving -----------------------------------------------------------------

void loadKey(int64_t window, const ConfigKey& key) {
  const int64_t widget = configWidget(window, key.name);
  if (widget == 0) return;
  const std::string value = getSetting(key.name);
  switch (configWidgetFor(key)) {
    case CW_CHECKBOX:
      setWidgetState(widget, checkedByValue(value) ? 1 : 0);
      break;
    case CW_CHOICE: {
      const int64_t number = std::strtoll(value.c_str(), nullptr, 10);
      for (int64_t i = 0; i < countWidgetItems(widget); ++i)
        if (widgetItemData(widget, i) == number) setWidgetState(widget, i);
      break;
    }
    case CW_TEXT:
      setWidgetText(widget, value);
      break;
    case CW_NONE:
      break;
  }
}

// A value the window leaves as it found it is not written again: a key the
// file does not hold stays out of it, rather than coming back as "".
void storeChanged(const std::string& name, const std::string& value) {
  if (value != getSetting(name)) setSetting(name, value);
}

void storeKey(int64_t window, const ConfigKey& key) {
  const int64_t widget = configWidget(window, key.name);
  if (widget == 0) return;
  switch (configWidgetFor(key)) {
    case CW_CHECKBOX:
      storeChanged(key.name, valueOfChecked(widgetState(widget) != 0));
      break;
    case CW_CHOICE: {
      // No item chosen (a stored value none of them carries): it stays.
      const int64_t item = widgetState(widget);
      if (item >= 0 && item < countWidgetItems(widget)) storeChanged(key.name, std::to_string(widgetItemData(widget, item)));
      break;
    }
    case CW_TEXT:
      storeChanged(key.name, widgetText(widget));
      break;
    case CW_NONE:
      break;
  }
}

void fillWindow(int64_t window) {
  disableWidget(configWidget(window, "driveLetter"), true);
  const int64_t shortcut = configWidget(window, "explorerShortcut");
  setWidgetText(shortcut, appText(255));
  disableWidget(shortcut, true);
  const int64_t mode = configWidget(window, "networkMode");
  for (int64_t i = 0; i < 3; ++i) {
    (void)addWidgetItem(mode, i, appText(240 + i));
    setWidgetItemData(mode, i, 240 + i);
  }
  auto keys = configKeys();
  for (const ConfigKey& k : *keys) loadKey(window, k);
  fillLanguageCombo(configWidget(window, "locale"), getSetting("locale"), appState.appLang);
  hideWidget(configWidget(window, "smtpCopyMe"), true);
  if (getSetting("enableNetworkMode") == "0") disableWidget(mode, true);
}

void saveWindow(ConfigWindowState& state) {
  const int64_t window = state.window;
  const std::string localeBefore = getSetting("locale");
  auto keys = configKeys();
  for (const ConfigKey& k : *keys) storeKey(window, k);
  setSetting("locale", languageCodeOfCombo(configWidget(window, "locale"), appState.appLang));
  if (getSetting("enableEventInfo") == "0") (void)notifierClear(1);
  if (state.certificateDecided) {
    const std::string server = getSetting("smtpServer");
    if (state.ignoreCertificate != 0 && state.pinServer == server) {
      if (setSmtpPinnedKey(server, state.pin) != 0)
        VLOG(LL_WARN, "The accepted certificate of " + server + " could not be kept");
      setSetting("smtpIgnoreSslError", "1");
    } else {
      setSetting("smtpIgnoreSslError", "0");
    }
  }
  (void)saveSettings();
  if (getSetting("locale") != localeBefore && askYesNo(appText(156), appText(157)) == 1) {
    {
      std::lock_guard<std::mutex> lock(appState.textMutex);
      appState.restartArgs = "-d";
    }
    appState.quitFlag = true;
  }
}

// The reset asks twice; true when it was asked for (the window then closes).
bool resetClient() {
  if (askYesNo(appText(47), appText(48)) != 1) return false;
  const int64_t keep = askYesNo(appText(140), appText(134)) == 1 ? 1 : 0;
  (void)requestClientReset(keep);
  return true;
}

enum class LoopEnd { Cancel, Ok, Reset };

// One widget event of the window; true when it ends the window with `end`.
bool configClick(ConfigWindowState& state, int64_t widget, LoopEnd* end) {
  const int64_t window = state.window;
  const auto is = [&](std::string_view name) { return widget == configWidget(window, name); };
  if (is("butOk")) {
    *end = LoopEnd::Ok;
    return true;
  }
  if (is("butCancel")) return true;
  if (is("btnTest")) (void)notifierAdd(clockText(localNow()) + " " + appText(228), 0);
  if (is("proxyConf")) (void)getProxyForApplication(window, "");
  if (is("resetConfig") && resetClient()) {
    *end = LoopEnd::Reset;
    return true;
  }
  if (is("checkConfig")) loginTest(state);
  if (is("smtpCheck")) (void)sendTestMail(window);
  if (is("smtpWizard")) mailAssistant(state);
  if (is("btnCheckUpdate")) (void)runUpdateCheck(true);
  if (is("enableNetworkMode"))
    disableWidget(configWidget(window, "networkMode"), widgetState(configWidget(window, "enableNetworkMode")) == 0);
  if (is("helpBoxRoot")) (void)showInfoBox(appText(247));
  if (is("helpNetworkMode")) (void)showInfoBox(appText(246));
  return false;
}

}  // namespace

void fillLanguageCombo(int64_t combo, std::string_view code, const LangTable& table) {
  clearWidgetItems(combo);
  std::vector<std::string> names;
  {
    std::shared_lock<std::shared_mutex> lock(table.lock);
    names = table.names;
  }
  for (size_t i = 0; i < names.size(); ++i) (void)addWidgetItem(combo, static_cast<int64_t>(i), names[i]);
  const int64_t selected = languageIndexOfCode(table, code);
  setWidgetState(combo, selected);
}

std::string languageCodeOfCombo(int64_t combo, const LangTable& table) {
  return languageCodeOfName(table, widgetText(combo));
}

int64_t askRetryWithoutTls() { return askYesNo(appText(140), appText(145)) == 1 ? 1 : 0; }

int64_t sendTestMail(int64_t dialog) {
  if (!openConfigWindow || openConfigWindow->window != dialog) return 0;
  testMail(*openConfigWindow);
  return 0;
}

int64_t wConfig(int64_t parent, uint8_t* saved) {
  if (saved) *saved = 0;
  FrameSpec spec;
  spec.name = "config";
  spec.programLook = false;
  spec.failResult = RC_FAILURE;
  spec.fill = fillWindow;
  DialogFrame frame(spec);
  const bool withParent = parent > 0 && isWindow(parent);
  if (const int64_t rc = frame.open(withParent ? parent : 0); rc != 0) return rc;

  ConfigWindowState state;
  state.window = frame.window();
  ConfigWindowState* outer = openConfigWindow;
  openConfigWindow = &state;
  LoopEnd end = LoopEnd::Cancel;
  frame.onEvent = [&](int64_t event) {
    // Its own widgets, whichever window the event names.
    if (event == WE_WIDGET && widgetWindow(eventWidget()) == state.window && configClick(state, eventWidget(), &end))
      frame.quit = true;
  };
  // A close request that came while a call ran.
  frame.onPass = [&] {
    if (state.closeAsked) frame.quit = true;
  };
  (void)frame.run();
  if (end == LoopEnd::Ok) saveWindow(state);
  openConfigWindow = outer;

  frame.close();
  if (withParent && isWindow(parent)) setActiveWindow(parent);
  if (saved) *saved = end == LoopEnd::Ok ? 1 : 0;
  return 0;
}
