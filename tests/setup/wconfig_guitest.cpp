// The settings window on the private display with real clicks: every shown
// key loads into its widget and OK stores what the widgets hold; OK without
// changes rewrites the settings file with the same values and asks nothing;
// a new language asks for the restart; the network mode's box enables its
// choice; the test notice and the notices cleared by OK; the proxy dialog
// opens over the window; Cancel keeps everything.
#include "setup/wconfig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/configkeys.h"
#include "core/datapaths.h"
#include "core/modulelang.h"
#include "setup/configrules.h"
#include "setup/configwindow.h"

namespace {

using vt::ConfigWindowHome;

// What the window's widget of a key shows, read the way OK stores it.
std::string shownValue(int64_t window, const ConfigKey& key) {
  const int64_t w = dialogWidget(window, key.name);
  switch (configWidgetFor(key)) {
    case CW_CHECKBOX:
      return valueOfChecked(widgetState(w) != 0);
    case CW_CHOICE:
      return widgetState(w) < 0 ? "" : std::to_string(widgetItemData(w, widgetState(w)));
    default:
      return widgetText(w);
  }
}

// A value of the key's kind that differs from `value`.
std::string otherValue(const ConfigKey& key, const std::string& value) {
  switch (configWidgetFor(key)) {
    case CW_CHECKBOX:
      return value == "1" ? "0" : "1";
    case CW_CHOICE:
      return value == "242" ? "240" : "242";
    default:
      return key.name == "smtpPort" ? "587" : value + "-" + key.name;
  }
}

void putValue(int64_t window, const ConfigKey& key, const std::string& value) {
  const int64_t w = dialogWidget(window, key.name);
  switch (configWidgetFor(key)) {
    case CW_CHECKBOX:
      setWidgetState(w, value == "1");
      break;
    case CW_CHOICE:
      for (int64_t i = 0; i < countWidgetItems(w); ++i)
        if (std::to_string(widgetItemData(w, i)) == value) setWidgetState(w, i);
      break;
    default:
      setWidgetText(w, value);
  }
}

class SettingsWindow : public ConfigWindowHome {
 protected:
  std::string settingsFile() const { return dataPaths().settingsFile; }
};

TEST_F(SettingsWindow, EveryShownKeyLoadsAndOkStoresWhatTheWidgetsHold) {
  auto keys = configKeys();
  std::map<std::string, std::string> before, shown, typed;
  for (const ConfigKey& k : *keys) {
    if (configWidgetFor(k) == CW_NONE) continue;
    std::string v = configWidgetFor(k) == CW_CHECKBOX ? (k.defaultValue == "1" ? "0" : "1")
                    : configWidgetFor(k) == CW_CHOICE ? "240"
                    : k.name == "smtpPort"            ? "2525"
                                                      : "v-" + k.name;
    setSetting(k.name, v);
    before[k.name] = v;
  }
  setSetting("enableNetworkMode", "1");
  before["enableNetworkMode"] = "1";
  const std::string hiddenBefore = getSetting("lastUpdate");
  bool asked = false;
  vt::Injector inject;
  inject.add(onConfig([&](int64_t w) {
    for (const ConfigKey& k : *keys) {
      if (configWidgetFor(k) == CW_NONE) continue;
      shown[k.name] = shownValue(w, k);
      typed[k.name] = otherValue(k, before[k.name]);
      putValue(w, k, typed[k.name]);
    }
    return clickConfig(w, 0, "butOk");
  }));
  inject.add([&](GtkWindow* w) {
    if (GTK_IS_DIALOG(w)) asked = true;
    return false;
  });
  inject.start();
  uint8_t saved = 9;
  EXPECT_EQ(wConfig(0, &saved), 0);
  EXPECT_EQ(saved, 1);
  EXPECT_GE(inject.done(), 1u);
  EXPECT_FALSE(asked);
  for (const auto& [key, value] : before) {
    SCOPED_TRACE(key);
    EXPECT_EQ(shown[key], value);
    EXPECT_EQ(getSetting(key), typed[key]);
  }
  EXPECT_EQ(getSetting("lastUpdate"), hiddenBefore);
  EXPECT_GT(vt::readFile(settingsFile()).find("smtpServer = " + typed["smtpServer"]), 0u);
}

TEST_F(SettingsWindow, OkWithoutChangesRewritesTheSameValuesAndAsksNothing) {
  setSetting("smtpServer", "mail.example");
  setSetting("networkMode", "242");
  setSetting("enableNetworkMode", "0");
  ASSERT_EQ(saveSettings(), 0);
  const auto before = settingsSnapshot();
  std::filesystem::remove(settingsFile());
  bool disabledMode = false, asked = false;
  vt::Injector inject;
  inject.add(onConfig([&](int64_t w) {
    disabledMode = !gtk_widget_get_sensitive(widgetHandle(dialogWidget(w, "networkMode")));
    return clickConfig(w, 0, "butOk");
  }));
  inject.add([&](GtkWindow* w) {
    if (GTK_IS_DIALOG(w)) asked = true;
    return false;
  });
  inject.start();
  uint8_t saved = 0;
  EXPECT_EQ(wConfig(0, &saved), 0);
  EXPECT_EQ(saved, 1);
  EXPECT_TRUE(disabledMode);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(std::filesystem::exists(settingsFile()));
  EXPECT_EQ(settingsSnapshot(), before);
  EXPECT_FALSE(appState.quitFlag.load());
}

TEST_F(SettingsWindow, ANewLanguageAsksForTheRestart) {
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    setSetting("locale", "en");
    appState.quitFlag = false;
    bool asked = false;
    std::string chosen;
    vt::Injector inject;
    inject.add(onConfig([&](int64_t w) {
      const int64_t combo = dialogWidget(w, "locale");
      if (countWidgetItems(combo) < 2 || widgetState(combo) != 0) return false;
      setWidgetState(combo, 1);
      chosen = widgetText(combo);
      return clickConfig(w, 1, "butOk");
    }));
    inject.add(answer(appText(157), yes, &asked));
    inject.start();
    uint8_t saved = 0;
    EXPECT_EQ(wConfig(0, &saved), 0);
    EXPECT_EQ(inject.done(), 2u);
    EXPECT_TRUE(asked);
    EXPECT_EQ(getSetting("locale"), languageCodeOfName(appState.appLang, chosen));
    EXPECT_NE(getSetting("locale"), "en");
    EXPECT_EQ(appState.quitFlag.load(), yes);
    std::lock_guard<std::mutex> lock(appState.textMutex);
    EXPECT_EQ(appState.restartArgs, yes ? "-d" : "");
  }
  appState.quitFlag = false;
}

TEST_F(SettingsWindow, NetworkModeBoxTogglesItsChoice) {
  setSetting("enableNetworkMode", "0");
  std::vector<bool> sensitive;
  vt::Injector inject;
  for (bool expected : {true, false}) {
    inject.add(onConfig([&](int64_t w) { return clickConfig(w, 1, "enableNetworkMode"); }));
    // The window handles the click between two steps: look again until it has.
    inject.add(onConfig([&, expected](int64_t w) {
      vt::settle(30);
      if (gtk_widget_get_sensitive(widgetHandle(dialogWidget(w, "networkMode"))) != expected) return false;
      sensitive.push_back(expected);
      return true;
    }));
  }
  inject.add(onConfig([&](int64_t w) { return clickConfig(w, 0, "butOk"); }));
  inject.start();
  EXPECT_EQ(wConfig(0, nullptr), 0);
  EXPECT_EQ(sensitive, (std::vector<bool>{true, false}));
  EXPECT_EQ(getSetting("enableNetworkMode"), "0");
}

TEST_F(SettingsWindow, TestNoticeAndUntickedNoticesClearedByOk) {
  setSetting("enableEventInfo", "1");
  size_t afterTest = 0;
  std::string text;
  vt::Injector inject;
  inject.add(onConfig([&](int64_t w) { return clickConfig(w, 3, "btnTest"); }));
  inject.add(onConfig([&](int64_t w) {
    if (notifierTicker().entries().empty()) return false;
    afterTest = notifierTicker().entries().size();
    text = notifierTicker().entries().back().text;
    return clickConfig(w, 3, "enableEventInfo");
  }));
  inject.add(onConfig([&](int64_t w) {
    if (widgetState(dialogWidget(w, "enableEventInfo")) != 0) return false;
    return clickConfig(w, 3, "butOk");
  }));
  inject.start();
  EXPECT_EQ(wConfig(0, nullptr), 0);
  EXPECT_EQ(inject.done(), 3u);
  EXPECT_EQ(afterTest, 1u);
  // "hh:ii:ss This is a test notifier."
  ASSERT_EQ(text.size(), 9 + appText(228).size()) << text;
  EXPECT_EQ(text.substr(9), appText(228));
  EXPECT_EQ(text[2], ':');
  EXPECT_EQ(text[5], ':');
  EXPECT_EQ(text[8], ' ');
  EXPECT_TRUE(notifierTicker().entries().empty());
  EXPECT_EQ(getSetting("enableEventInfo"), "0");
}

TEST_F(SettingsWindow, ProxyDialogOpensOverTheWindow) {
  GtkWidget* config = nullptr;
  GtkWindow* proxyParent = nullptr;
  vt::Injector inject;
  inject.add(onConfig([&](int64_t w) {
    config = windowHandle(w);
    return clickConfig(w, 0, "proxyConf");
  }));
  inject.add([&](GtkWindow* w) {
    const char* title = gtk_window_get_title(w);
    if (!title || std::string(title) != "Proxy Settings (optional)") return false;
    proxyParent = gtk_window_get_transient_for(w);
    const int64_t n = vt::toolkitWindowNumber(w);
    return n != 0 && postWindowEvent(WE_CLOSE, n, 0) == 0;
  });
  inject.add(onConfig([&](int64_t w) { return clickConfig(w, 0, "butCancel"); }));
  inject.start();
  uint8_t saved = 9;
  EXPECT_EQ(wConfig(0, &saved), 0);
  EXPECT_EQ(inject.done(), 3u);
  EXPECT_EQ(saved, 0);
  ASSERT_NE(config, nullptr);
  // Both windows are gone by now: their addresses are compared, never cast.
  EXPECT_EQ(static_cast<void*>(proxyParent), static_cast<void*>(config));
}

TEST_F(SettingsWindow, CancelAndCloseKeepEverything) {
  setSetting("smtpServer", "kept.example");
  for (bool close : {false, true}) {
    SCOPED_TRACE(close);
    const auto before = settingsSnapshot();
    vt::Injector inject;
    inject.add(onConfig([&](int64_t w) {
      setWidgetText(dialogWidget(w, "smtpServer"), "changed.example");
      if (close) return postWindowEvent(WE_CLOSE, w, 0) == 0;
      return clickConfig(w, 0, "butCancel");
    }));
    inject.start();
    uint8_t saved = 9;
    EXPECT_EQ(wConfig(0, &saved), 0);
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(settingsSnapshot(), before);
  }
}

// The reset asks twice and only asks for the work: the window closes unsaved
// and the program is to stop and start again; the shutdown resets. No at the
// first question changes nothing and keeps the window open.
TEST_F(SettingsWindow, ResetAsksTwiceAndLeavesTheWorkToTheShutdown) {
  struct ResetCase {
    bool first, second;
    const char* marker;  // "" none
  };
  const ResetCase cases[] = {{false, false, ""}, {true, true, "1"}, {true, false, "0"}};
  const std::string marker = dataPaths().resetMarker;
  for (const ResetCase& c : cases) {
    SCOPED_TRACE(std::string(c.first ? "Yes" : "No") + (c.second ? " Yes" : " No"));
    appState.quitFlag = false;
    appState.settingsReset = false;
    bool stayedOpen = false;
    vt::Injector inject;
    inject.add(onConfig([](int64_t w) { return clickConfig(w, 0, "resetConfig"); }));
    inject.add(answer(appText(48).substr(0, 40), c.first));
    if (c.first) {
      inject.add(answer(appText(134).substr(0, 40), c.second));
    } else {
      inject.add(onConfig([&](int64_t w) {
        stayedOpen = true;
        return clickConfig(w, 0, "butCancel");
      }));
    }
    inject.start();
    uint8_t saved = 9;
    EXPECT_EQ(wConfig(0, &saved), 0);
    EXPECT_EQ(inject.done(), 3u);
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(stayedOpen, !c.first);
    EXPECT_EQ(vt::readFile(marker), c.marker);
    EXPECT_EQ(appState.settingsReset.load(), c.first);
    EXPECT_EQ(appState.quitFlag.load(), c.first);
    std::lock_guard<std::mutex> lock(appState.textMutex);
    EXPECT_EQ(appState.restartArgs, c.first ? "-d" : "");
    appState.restartArgs.clear();
  }
  std::filesystem::remove(marker);
  appState.quitFlag = false;
  appState.settingsReset = false;
}

// The assistant left by its close request, or by "Take it" without a check
// (nothing found: an empty server and address), changes nothing in the
// e-mail tab, and OK then stores the fields as they were.
TEST_F(SettingsWindow, AnAssistantThatFoundNothingChangesNothing) {
  ASSERT_EQ(getSMTP_loadLanguage("en"), 0);
  setSetting("smtpServer", "mail.example");
  setSetting("smtpPort", "587");
  setSetting("smtpUser", "ann@example.test");
  setSetting("smtpSender", "ann@example.test");
  setSetting("smtpUseTls", "1");
  const char* mailKeys[] = {"smtpServer", "smtpPort", "smtpUser", "smtpPass", "smtpSender", "smtpUseTls",
                            "smtpIgnoreSslError"};
  std::map<std::string, std::string> before;
  for (const char* k : mailKeys) before[k] = getSetting(k);
  for (bool take : {false, true}) {
    SCOPED_TRACE(take);
    bool assistantSeen = false;
    vt::Injector inject;
    inject.add(onConfig([](int64_t w) { return clickConfig(w, 2, "smtpWizard"); }));
    inject.add([&](GtkWindow* w) {
      const char* title = gtk_window_get_title(w);
      if (!title || std::string(title) != getSMTP_text(1)) return false;
      const int64_t n = vt::toolkitWindowNumber(w);
      if (n == 0) return false;
      assistantSeen = true;
      return take ? vt::clickWidget(dialogWidget(n, "btnOK")) : postWindowEvent(WE_CLOSE, n, 0) == 0;
    });
    inject.add(onConfig([](int64_t w) { return clickConfig(w, 2, "butOk"); }));
    inject.start();
    uint8_t saved = 0;
    EXPECT_EQ(wConfig(0, &saved), 0);
    EXPECT_EQ(inject.done(), 3u);
    EXPECT_TRUE(assistantSeen);
    EXPECT_EQ(saved, 1);
    for (const char* k : mailKeys) EXPECT_EQ(getSetting(k), before[k]) << k;
  }
}

}  // namespace
