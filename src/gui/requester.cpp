#include "gui/requester.h"

#include "core/appstate.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/xmldialog.h"
#include "gui/dialogs/frame.h"
#include "gui/toolkit/draw.h"
#include "gui/toolkit/image.h"
#include "gui/toolkit/imageset.h"
#include "gui/toolkit/toolkit.h"
#include "gui/toolkit/keys.h"

namespace {

// Escape reaches the requester as this menu event of its window.
constexpr int64_t kRequesterEscapeMenu = 23421;

// Attribute text; CR LF becomes one break, which the escaping keeps as a
// character reference so that the parser does not fold it into a blank.
std::string attrText(const std::string& text) {
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  return escapeXmlAttr(lf);
}

}  // namespace

std::vector<std::string> requesterLabels(const std::string& buttons) {
  std::vector<std::string> labels;
  size_t start = 0;
  while (start <= buttons.size()) {
    size_t tab = buttons.find('\t', start);
    std::string field = buttons.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    if (field.empty()) break;
    labels.push_back(std::move(field));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return labels;
}

std::string requesterDefinition(const std::string& title, const std::string& text,
                                const std::vector<std::string>& labels, const std::string& rememberText,
                                int64_t imageWidth, int64_t imageHeight, bool onParent) {
  std::string d = "<window name=\"requester\" text=\"" + attrText(title) +
                  "\" minwidth=\"50\" minheight=\"50\" margin=\"0\" flags=\"sysmenu titlebar tool " +
                  (onParent ? "windowcentered" : "screencentered") + "\">\n";
  d += " <singlebox margin=\"10\">\n  <hbox expand=\"3\">\n";
  d += "   <vbox expand=\"2\">\n    <image name=\"imgSign\" width=\"" + std::to_string(imageWidth) + "\" height=\"" +
       std::to_string(imageHeight) + "\"/>\n    <empty/>\n   </vbox>\n";
  d += "   <empty/>\n";
  d += "   <vbox expand=\"1\">\n    <text text=\"" + attrText(text) + "\"/>\n    <empty/>\n";
  if (!rememberText.empty()) d += "    <checkbox name=\"chkRemember\" text=\"" + attrText(rememberText) + "\"/>\n";
  d += "    <hbox expand=\"1\">\n     <empty/>\n";
  for (size_t i = 0; i < labels.size(); ++i)
    d += "     <button name=\"btn" + std::to_string(i + 1) + "\" text=\"" + attrText(labels[i]) + "\"/>\n";
  d += "    </hbox>\n   </vbox>\n  </hbox>\n </singlebox>\n</window>\n";
  return d;
}

int64_t xmlRequester(int64_t image, const std::string& title, const std::string& text, const std::string& buttons,
                     const std::string& rememberText, int64_t parent) {
  const std::vector<std::string> labels = requesterLabels(buttons);
  const bool onParent = parent != 0 && isWindow(parent);
  XmlDialog def = parseXmlDialog(requesterDefinition(title, text, labels, rememberText, imageWidth(image),
                                                     imageHeight(image), onParent));
  if (!def.ok()) {
    VLOG(LL_CRIT, "xml error: " + def.message + " (Line: " + std::to_string(def.line) + ")");
    return 0;
  }
  int64_t win = dialogOpen(def, onParent ? parent : 0);
  if (!win) {
    VLOG(LL_CRIT, "Can not open dialog: " + dialogError());
    return 0;
  }
  setWidgetImage(dialogWidget(win, "imgSign"), image);
  addKeyboardShortcut(win, kKeyEscape, kRequesterEscapeMenu);
  std::vector<int64_t> buttonWidgets;
  for (size_t i = 0; i < labels.size(); ++i) buttonWidgets.push_back(dialogWidget(win, "btn" + std::to_string(i + 1)));
  const int64_t remember = dialogWidget(win, "chkRemember");
  dialogRefresh(win);
  hideWindow(win, false);

  int64_t result = 0;
  for (bool done = false; !done;) {
    int64_t event = waitWindowEventOrQuit();
    if (appState.quitFlag.load()) break;
    if (event == WE_NONE || eventType() != 0 || eventWindow() != win) continue;
    if (event == WE_WIDGET) {
      for (size_t i = 0; i < buttonWidgets.size(); ++i)
        if (buttonWidgets[i] != 0 && eventWidget() == buttonWidgets[i]) {
          result = static_cast<int64_t>(i) + 1;
          done = true;
        }
    } else if (event == WE_CLOSE || (event == WE_MENU && eventMenu() == kRequesterEscapeMenu)) {
      done = true;
    }
  }
  if (remember && widgetState(remember) != 0) result = -result;
  dialogFree(win);
  return result;
}

int64_t signRequester(const std::string& title, const std::string& text, const std::string& buttons,
                      const std::string& rememberText, int64_t parent) {
  int64_t sign = programImage("requester");
  int64_t result = xmlRequester(sign, title, text, buttons, rememberText, parent);
  (void)freeImage(sign);
  return result;
}
