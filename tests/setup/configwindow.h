// The settings window's test harness: the window found among the toplevels,
// its tabs switched, and a data folder with the stand-in's account.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/appstate.h"
#include "core/configkeys.h"
#include "core/errors.h"
#include "core/modulelang.h"
#include "core/lang.h"
#include "crypto/settings.h"
#include "gui/guistate.h"
#include "gui/guitest.h"
#include "gui/notifier.h"
#include "protocol/proto_fixture.h"
#include "setup/wconfig.h"

namespace vt {

// The toolkit's number of the window behind a toplevel; 0 for none of its.
inline int64_t toolkitWindowNumber(GtkWindow* w) {
  // A definition without ids: its window has one of the toolkit's own numbers.
  for (int64_t n = 1000000; n < 1100000; ++n)
    if (isWindow(n) && windowHandle(n) == GTK_WIDGET(w)) return n;
  return 0;
}

// The toolkit's number of the open settings window behind `w`; 0 for any
// other toplevel.
inline int64_t configWindowNumber(GtkWindow* w) {
  const char* title = gtk_window_get_title(w);
  if (!title || std::string(title) != appText(23)) return 0;
  return toolkitWindowNumber(w);
}

// Shows the tab at `page` (0 the account, 1 the program, 2 e-mail, 3 the
// system) so that its widgets can be clicked.
inline void showConfigTab(int64_t window, int page) {
  GtkWidget* tabs = widgetBelow(windowHandle(window), [](GtkWidget* g) { return GTK_IS_NOTEBOOK(g); });
  if (tabs) gtk_notebook_set_current_page(GTK_NOTEBOOK(tabs), page);
  settle(80);
}

// The settings window over a data folder with its database, the account at
// the stand-in and the notification popup registered as a per-pass handler.
class ConfigWindowHome : public ProtoHome {
 protected:
  void SetUp() override {
    ProtoHome::SetUp();
    ASSERT_TRUE(guiUp());
    // The data folder's recorder took the message boxes over; this window's
    // are shown, as in the program.
    installGuiDialogs();
    ASSERT_EQ(loadAppLanguage("en"), 0);
    ASSERT_EQ(getProxy_loadLanguage("en"), 0);
    // Every key the window shows at its default, whatever a test before left.
    auto keys = configKeys();
    for (const ConfigKey& k : *keys)
      if (!(k.flags & CK_HIDDEN) && !(k.flags & CK_ACCOUNT)) setSetting(k.name, k.defaultValue);
    setSetting("smtpIgnoreSslError", "0");
    setSetting("locale", "en");
    if (!guiState().dialogHandlers) guiState().dialogHandlers = std::make_unique<HandlerList>();
    (void)notifierOpen(guiState().dialogHandlers.get(), "vantoro", 2);
    (void)notifierClear(1);
    {
      std::lock_guard<std::mutex> lock(appState.textMutex);
      appState.restartArgs.clear();
    }
    appState.settingsReset = false;
    // A step that never matches must fail the test, not hang it.
    watchdog_ = g_timeout_add(40000, [](gpointer) -> gboolean {
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        if (GTK_IS_DIALOG(l->data)) gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_DELETE_EVENT);
        else if (int64_t w = toolkitWindowNumber(GTK_WINDOW(l->data))) (void)postWindowEvent(WE_CLOSE, w, 0);
      }
      g_list_free(tops);
      return G_SOURCE_CONTINUE;
    }, nullptr);
  }
  void TearDown() override {
    g_source_remove(watchdog_);
    (void)notifierClear(1);
    {
      std::lock_guard<std::mutex> lock(appState.textMutex);
      appState.restartArgs.clear();
    }
    appState.settingsReset = false;
    auto keys = configKeys();
    for (const ConfigKey& k : *keys)
      if (!(k.flags & CK_HIDDEN) && !(k.flags & CK_ACCOUNT)) setSetting(k.name, k.defaultValue);
    setSetting("smtpIgnoreSslError", "0");
    ProtoHome::TearDown();
  }

  // Runs `act` once on the open settings window from inside its own pass,
  // once the window takes input: a call the window runs (the login test)
  // keeps it disabled until the messages it brought are closed and the call
  // has returned, and a click landing before that is dropped, as a user's
  // would be. A step that means to click the disabled window finds the
  // window with configWindowNumber itself.
  static Injector::Step onConfig(std::function<bool(int64_t window)> act) {
    return [act](GtkWindow* w) {
      const int64_t window = configWindowNumber(w);
      return window != 0 && gtk_widget_is_sensitive(GTK_WIDGET(w)) && act(window);
    };
  }
  // Answers the next Yes/No question whose text holds `text`: Yes or No.
  static Injector::Step answer(const std::string& text, bool yes, bool* seen = nullptr) {
    return [text, yes, seen](GtkWindow* w) {
      if (!isMessageWith(w, text)) return false;
      if (seen) *seen = true;
      gtk_dialog_response(GTK_DIALOG(w), yes ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
      return true;
    };
  }
  // Closes the next message box that holds `text`.
  static Injector::Step closeMessage(const std::string& text, bool* seen = nullptr) {
    return [text, seen](GtkWindow* w) {
      if (!isMessageWith(w, text)) return false;
      if (seen) *seen = true;
      gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
      return true;
    };
  }
  // Closes the next error dialog (its own window, titled by the error table)
  // one of whose labels holds `text`.
  static Injector::Step closeErrorDialogWith(const std::string& text, bool* seen = nullptr) {
    return [text, seen](GtkWindow* w) {
      const char* title = gtk_window_get_title(w);
      if (!title || getErrorMessage(2000) != title) return false;
      std::vector<std::string> labels;
      labelsBelow(GTK_WIDGET(w), &labels);
      bool found = false;
      for (const std::string& l : labels) found = found || l.find(text) != std::string::npos;
      if (!found) return false;
      if (seen) *seen = true;
      vt::closeNow(w);
      return true;
    };
  }
  // Clicks the named widget of the window, on its tab.
  static bool clickConfig(int64_t window, int tab, const char* name) {
    showConfigTab(window, tab);
    return clickWidget(dialogWidget(window, name));
  }

  guint watchdog_ = 0;
};

}  // namespace vt
