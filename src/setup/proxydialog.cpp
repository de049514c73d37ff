/*
 * Edits one proxy record in a modal window and reads the proxy variables of the environment.
 * getProxy fills the widgets from the record and hands left clicks to proxyClick, which switches
 * the option group or checks the fields and writes them back. The fill callback has to run before
 * a click is handled, since it supplies the widget ids both sides share. getProxyForApplication
 * runs the same dialog on a copy and stores the result only if a value differs.
 */
#include "setup/proxydialog.h"

#include <cmath>
#include <cstdlib>

#include "core/dpiscale.h"
#include "core/log.h"
#include "core/modulelang.h"
#include "core/strings.h"
#include "gui/dialogs/frame.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/imageset.h"
#include "gui/toolkit/toolkit.h"
#include "net/ProxyAutoConfig.h"
#include "setup/setuppicture.h"

namespace {

constexpr int64_t kRefusedBackground = RGBA(255, 50, 50);

// The ids stay 0 until fill looks them up. An index in options is the selection value itself, so
// options[2] is auto-config.
struct Widgets {
  int64_t options[3] = {0, 0, 0};
  int64_t server = 0, pacFile = 0, user = 0, password = 0, ok = 0, cancel = 0, image = 0;
};

// An unset variable reads as "", since a std::string must not be built from a null pointer.
std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Sets all three options, so exactly one is on for 0 to 2. Selection 1 locks only pacFile;
// selection 0 locks all four fields.
void showSelection(const Widgets& g, int64_t selection) {
  for (int64_t i = 0; i < 3; ++i) setWidgetState(g.options[i], i == selection ? 1 : 0);
  ProxyFields f = proxyFieldsFor(selection);
  disableWidget(g.server, !f.server);
  disableWidget(g.pacFile, !f.pacFile);
  disableWidget(g.user, !f.user);
  disableWidget(g.password, !f.password);
}

int64_t selectedOption(const Widgets& g) {
  for (int64_t i = 0; i < 3; ++i)
    if (widgetState(g.options[i])) return i;
  // With no option set, the choice counts as no proxy.
  return 0;
}

// One click of the window; true when the user saved into `settings`.
bool proxyClick(int64_t widget, const Widgets& g, ProxySettings& settings) {
  for (int64_t i = 0; i < 3; ++i) {
    if (widget != g.options[i]) continue;
    showSelection(g, i);
    // Focus moves only after showSelection has unlocked the field.
    if (i == 1) setWidgetFocus(g.server);
    if (i == 2) setWidgetFocus(g.pacFile);
  }
  if (widget != g.ok) return false;
  const int64_t selection = selectedOption(g);
  const std::string server = widgetText(g.server), pacFile = widgetText(g.pacFile);
  // Checked before the first write, so a refused save leaves the record as it was and the window
  // open.
  const int64_t refused = proxySaveRefusal(selection, server, pacFile);
  if (refused != 0) {
    setWidgetColours(refused == 1 ? g.server : g.pacFile, -1, kRefusedBackground);
    return false;
  }
  // As typed: a proxy name may be meant with its blanks.
  settings.selection = selection;
  settings.server = server;
  settings.pacFile = pacFile;
  settings.user = widgetText(g.user);
  settings.password = widgetText(g.password);
  return true;
}

}  // namespace

ProxyFields proxyFieldsFor(int64_t selection) {
  switch (selection) {
    case 1:
      return {true, false, true, true};
    case 2:
      return {false, true, true, true};
    default:
      return {false, false, false, false};
  }
}

int64_t proxySaveRefusal(int64_t selection, std::string_view server, std::string_view pacFile) {
  if (selection == 1 && Trim(server).empty()) return 1;
  if (selection == 2 && Trim(pacFile).empty()) return 2;
  return 0;
}

std::string getProxy_fromEnvironment() {
  std::string value = environmentValue("auto_proxy");
  if (!value.empty()) return "PAC:" + value;
  value = environmentValue("https_proxy");
  if (!value.empty()) return value;
  return environmentValue("http_proxy");
}

int64_t getProxy(ProxySettings& settings, int64_t parentWindow, std::string_view locale) {
  // Has to come before plainModalSpec, which takes the texts from getProxyLang().
  if (!locale.empty()) (void)getProxy_loadLanguage(locale);
  Widgets g;
  FrameSpec spec = plainModalSpec("getproxy", getProxyLang(), "getProxy");
  spec.waitMs = 100;
  spec.fill = [&g, &settings](int64_t window) {
    // Widget names count from 1: index 0 looks up cboProxy1.
    for (int64_t i = 0; i < 3; ++i) g.options[i] = dialogWidget(window, "cboProxy" + std::to_string(i + 1));
    g.server = dialogWidget(window, "strProxyURL");
    g.pacFile = dialogWidget(window, "strProxyPACURL");
    g.user = dialogWidget(window, "strProxyUsername");
    g.password = dialogWidget(window, "strProxyPassword");
    g.ok = dialogWidget(window, "btnOK");
    g.cancel = dialogWidget(window, "btnCancel");
    showSetupPicture(dialogWidget(window, "imgProxy"), "setup_proxy", 48, 48);
    setWidgetText(g.server, settings.server);
    setWidgetText(g.pacFile, settings.pacFile);
    setWidgetText(g.user, settings.user);
    setWidgetText(g.password, settings.password);
    if (!pac_IsAvailable()) {
      // Without the library a script cannot be run: the record says so at once.
      if (settings.selection == 2) settings.selection = 0;
      // showSelection never touches the lock of an option, so this one lasts.
      disableWidget(g.options[2], true);
    }
    // A stored value outside 0 to 2, such as 7, is shown as 0; the record keeps it until a save.
    showSelection(g, settings.selection >= 0 && settings.selection <= 2 ? settings.selection : 0);
  };
  DialogFrame frame(spec);
  const bool withParent = parentWindow > 0 && isWindow(parentWindow);
  if (frame.open(withParent ? parentWindow : 0) != 0) return 0;
  frame.onEvent = [&](int64_t event) {
    if (event != WE_WIDGET || eventType() != WT_LEFT_CLICK) return;
    // Cancel is tested first, so proxyClick does not run for it and no field is copied.
    if (eventWidget() == g.cancel || proxyClick(eventWidget(), g, settings)) frame.quit = true;
  };
  (void)frame.run();
  frame.close();
  return 0;
}

int64_t getProxyForApplication(int64_t parentWindow, std::string_view locale) {
  ProxySettings before = proxySettings();
  ProxySettings edited = before;
  (void)getProxy(edited, parentWindow, locale);
  // getProxy returns 0 for save and cancel alike, so only comparing tells a change. A selection
  // that fill reset from 2 to 0 counts as one, even after Cancel.
  if (edited.selection != before.selection || edited.server != before.server || edited.pacFile != before.pacFile ||
      edited.user != before.user || edited.password != before.password)
    setProxySettings(edited);
  return 0;
}
