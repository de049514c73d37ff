// The confirmation window on the private X server: the caption shown as
// plain text, a wrong code told and the same code kept, the right one typed
// in lower case with blanks confirming, Cancel and the title bar's close not
// confirming, the dialog handlers called while the user types, and a
// definition that does not parse logged whole.
#include <gtest/gtest.h>

#include "core/appstate.h"
#include "core/lang.h"
#include "gui/dialogs/confirm.h"
#include "gui/guitest.h"
#include "gui/mainwindow.h"
#include "support/testsupport.h"
#include "support/xdisplay.h"

namespace confirm_window_test {

constexpr int64_t kCancel = 80;
constexpr int64_t kOk = 81;

int64_t confirmWindow() { return isWidget(kOk) && gtk_widget_get_mapped(widgetHandle(kOk)) ? widgetWindow(kOk) : 0; }

// The code the window asks for: the last three characters of its label.
std::string shownCode() {
  const std::string label = widgetText(dialogWidget(confirmWindow(), "lblConfirm"));
  return label.size() < 3 ? "" : label.substr(label.size() - 3);
}

std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

int64_t typedChanges = 0;
int64_t countTypedChanges(int64_t event, int64_t type, int64_t widget, int64_t window, int64_t) {
  if (event == WE_WIDGET && type == WT_CHANGE && widget == dialogWidget(window, "confirm")) ++typedChanges;
  return 0;
}

class ConfirmWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vt::guiUp());
    ASSERT_EQ(loadAppLanguage("en"), 0);
    installGuiDialogs();
    if (!guiState().dialogHandlers) guiState().dialogHandlers = newHandlerList();
    saved_ = *guiState().dialogHandlers;
    guiState().dialogHandlers->clear();
  }
  void TearDown() override {
    *guiState().dialogHandlers = saved_;
    setConfirmDefinition("");
    if (guard_) g_source_remove(guard_);
  }
  // A test whose steps went wrong ends its window instead of hanging.
  void guard() {
    if (guard_) g_source_remove(guard_);
    guard_ = g_timeout_add(20000, [](gpointer d) -> gboolean {
      static_cast<ConfirmWindow*>(d)->guard_ = 0;
      if (confirmWindow()) (void)postWindowEvent(WE_CLOSE, confirmWindow(), 0);
      return G_SOURCE_REMOVE;
    }, this);
  }
  HandlerList saved_;
  guint guard_ = 0;
};

TEST_F(ConfirmWindow, AWrongCodeIsToldAndTheSameCodeThenConfirms) {
  const std::string caption = "Delete <b>\"Team & Co\"</b>?";
  std::string code, captionShown, codeAfter;
  bool told = false;
  typedChanges = 0;
  addHandler(guiState().dialogHandlers.get(), "typed", &countTypedChanges, 0);
  vt::Injector inject;
  inject.add([&](GtkWindow*) {
    if (!confirmWindow()) return false;
    code = shownCode();
    captionShown = widgetText(dialogWidget(confirmWindow(), "caption"));
    // Typed for real into the field that has the focus.
    std::string wrong = code == "ZZZ" ? "YYY" : "ZZZ";
    return vt::clickToType(dialogWidget(confirmWindow(), "confirm")) && vt::xtestType(wrong) &&
           vt::clickWidget(kOk);
  });
  inject.add([&](GtkWindow* w) {
    if (!vt::isMessageWith(w, appText(143))) return false;
    told = confirmWindow() != 0;
    gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
    return true;
  });
  inject.add([&](GtkWindow*) {
    if (!confirmWindow()) return false;
    codeAfter = shownCode();
    setWidgetText(dialogWidget(confirmWindow(), "confirm"), " " + lowered(code) + " ");
    return vt::clickWidget(kOk);
  });
  inject.start();
  guard();
  EXPECT_EQ(wConfirm(0, caption), 0);
  EXPECT_EQ(inject.done(), 3u);
  EXPECT_TRUE(told);
  EXPECT_EQ(code.size(), 3u);
  EXPECT_EQ(codeAfter, code);
  EXPECT_EQ(captionShown, caption + "\n ");
  // Passes that a typed character ended still ran the handlers.
  EXPECT_GE(typedChanges, 3);
}

TEST_F(ConfirmWindow, CancelAndTheTitleBarCloseDoNotConfirm) {
  for (bool titleBar : {false, true}) {
    SCOPED_TRACE(titleBar);
    vt::Injector inject;
    inject.add([&](GtkWindow*) {
      const int64_t win = confirmWindow();
      if (!win) return false;
      // The right code is typed: only OK would confirm it.
      setWidgetText(dialogWidget(win, "confirm"), shownCode());
      if (titleBar) return vt::xCloseRequest(windowXid(win));
      return vt::clickWidget(kCancel);
    });
    inject.start();
    guard();
    EXPECT_EQ(wConfirm(0, "Sure?"), 2);
    EXPECT_EQ(inject.done(), 1u);
    EXPECT_EQ(confirmWindow(), 0);
  }
}

TEST_F(ConfirmWindow, ADefinitionThatDoesNotParseIsLoggedWholeAndDoesNotConfirm) {
  vt::LogCapture log;
  const std::string broken = "<window name=\"confirm\">\n  <vbox>\n    <nonsense/>\n  </vbox>\n</window>\n";
  setConfirmDefinition(broken);
  EXPECT_EQ(wConfirm(0, "Sure?"), 2);
  const std::string text = log.text();
  EXPECT_NE(text.find("xml error: "), std::string::npos) << text;
  EXPECT_NE(text.find(" (Line: 3) start:"), std::string::npos) << text;
  EXPECT_NE(text.find(" end:"), std::string::npos) << text;
  // The log keeps one entry per line: its line feeds come escaped.
  std::string escaped;
  for (char c : broken) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  EXPECT_NE(text.find(" size:" + std::to_string(broken.size()) + " " + escaped), std::string::npos) << text;
  EXPECT_NE(text.find("CRIT"), std::string::npos) << text;
}

}  // namespace confirm_window_test
