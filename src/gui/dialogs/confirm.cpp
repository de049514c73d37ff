/*
 * Makes the user type back a short random code before an action goes ahead. wConfirm draws the
 * code, has a DialogFrame show it, and lets the frame's loop run until a button or a close request
 * ends it. The result starts as not confirmed and only a matching entry turns it to 0, so every
 * other way out counts as a refusal.
 */
#include "gui/dialogs/confirm.h"

#include "core/errors.h"
#include "core/lang.h"
#include "core/strings.h"
#include "gui/dialogs/frame.h"
#include "gui/toolkit/toolkit.h"
#include "gui/winhelpers.h"

namespace {

constexpr int64_t kConfirmCancel = 80;
constexpr int64_t kConfirmOk = 81;
// Not confirmed: Cancel, the close request, a window that could not be built.
constexpr int64_t kNotConfirmed = 2;

std::string& definitionOverride() {
  static std::string text;
  return text;
}

std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

std::string confirmCode(std::string_view random) {
  // Upper case comes first, so small letters are swapped too: "io7" becomes "IO7", then "LX7".
  std::string code = upperAscii(random);
  for (char& c : code) {
    if (c == 'I') c = 'L';
    if (c == 'O') c = 'X';
  }
  return code;
}

// Only the typed side is folded, so `code` must already be upper case: " ab7 " matches "AB7". An
// empty code matches nothing, not even empty input.
bool confirmCodeTyped(std::string_view typed, std::string_view code) {
  return !code.empty() && upperAscii(Trim(typed)) == code;
}

void setConfirmDefinition(std::string text) { definitionOverride() = std::move(text); }

int64_t wConfirm(int64_t parent, const std::string& caption) {
  const std::string code = confirmCode(RandomString(3));
  FrameSpec spec;
  spec.name = "confirm";
  spec.text = definitionOverride();
  spec.mainDialog = true;
  spec.failResult = kNotConfirmed;
  spec.logDefinition = true;
  spec.styledLabels = {"caption", "lblConfirm"};
  spec.focus = "confirm";
  // Texts set as plain text: a box name in the caption is never markup.
  spec.fill = [&caption, &code](int64_t window) {
    setWidgetText(dialogWidget(window, "caption"), caption + "\n ");
    setWidgetText(dialogWidget(window, "lblConfirm"), appTextFmt(141, {{"CODE", code}}));
    (void)showDialogPicture(dialogWidget(window, "imgBox"), "dialog_warning");
  };
  DialogFrame frame(spec);
  frame.result = kNotConfirmed;
  frame.closeResult = kNotConfirmed;
  auto ok = [&frame, &code] {
    if (confirmCodeTyped(widgetText(frame.widget("confirm")), code)) {
      frame.result = 0;
      frame.quit = true;
      return;
    }
    // The same code stays: the user corrects the typing.
    (void)showInfoBox(appText(143));
  };
  // Set once the frame exists, because the actions capture it, but before open(), which creates
  // the buttons from this list.
  frame.spec().buttons = {{kConfirmCancel, appText(20), "btn_cross",
                           [&frame] {
                             frame.result = kNotConfirmed;
                             frame.quit = true;
                           }},
                          {kConfirmOk, appText(19), "btn_check", ok}};
  if (frame.open(parent) != 0) return kNotConfirmed;
  const int64_t result = frame.run();
  frame.close();
  return result;
}
