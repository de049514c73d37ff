/*
 * Asks the user a question in a dialog and returns the answer as a number. The labels are split
 * from one string, a window definition is built around them as XML, and a DialogFrame opens and
 * runs it. A label's position ties the steps together: the first label becomes the widget btn1 and
 * the result 1. signRequester wraps the same path with the program's own sign image.
 */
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

namespace {

// Attribute text; CR LF becomes one break, which the escaping keeps as a
// character reference so that the parser does not fold it into a blank.
std::string attrText(const std::string& text) {
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the CR of a CR LF pair is dropped; a lone CR stays, also as the last character.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  return escapeXmlAttr(lf);
}

}  // namespace

// The first empty field ends the list: "Yes", tab, "No", two tabs, "More" gives Yes and No, and an
// empty string gives no label. A tab at the very end adds nothing.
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
  // Without a remember text the checkbox does not exist, and xmlRequester then leaves the sign of
  // the result alone.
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
  // A parent that is gone is treated like none: the dialog is centred on the screen and opened
  // with 0 as its parent.
  const bool onParent = parent != 0 && isWindow(parent);
  FrameSpec spec;
  // The caller's texts are in it, escaped: no marker is filled.
  spec.text = requesterDefinition(title, text, labels, rememberText, imageWidth(image), imageHeight(image), onParent);
  spec.fillMarkers = false;
  spec.programLook = false;
  spec.mainDialog = false;
  spec.escapeCloses = true;
  // The only loop while it asks: no dialog handlers, no pass without an event.
  spec.waitMs = -1;
  spec.callHandlers = false;
  spec.fill = [image](int64_t window) { setWidgetImage(dialogWidget(window, "imgSign"), image); };
  DialogFrame frame(spec);
  if (frame.open(onParent ? parent : 0) != 0) return 0;
  std::vector<int64_t> buttonWidgets;
  // The names must match those written by requesterDefinition, which count from 1.
  for (size_t i = 0; i < labels.size(); ++i) buttonWidgets.push_back(frame.widget("btn" + std::to_string(i + 1)));
  frame.onEvent = [&](int64_t event) {
    if (event != WE_WIDGET || eventType() != 0 || eventWindow() != frame.window()) return;
    for (size_t i = 0; i < buttonWidgets.size(); ++i)
      if (buttonWidgets[i] != 0 && eventWidget() == buttonWidgets[i]) {
        frame.result = static_cast<int64_t>(i) + 1;
        frame.quit = true;
      }
  };
  int64_t result = frame.run();
  const int64_t remember = frame.widget("chkRemember");
  // The second button with the box ticked gives -2. A result of 0 stays 0, so a choice to remember
  // shows only together with a button. The box is read before the frame closes.
  if (remember && widgetState(remember) != 0) result = -result;
  frame.close();
  return result;
}

int64_t signRequester(const std::string& title, const std::string& text, const std::string& buttons,
                      const std::string& rememberText, int64_t parent) {
  // The image belongs to this function: xmlRequester only shows it, so it is freed after the
  // dialog has ended.
  int64_t sign = programImage("requester");
  int64_t result = xmlRequester(sign, title, text, buttons, rememberText, parent);
  (void)freeImage(sign);
  return result;
}
