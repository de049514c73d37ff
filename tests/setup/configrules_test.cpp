// The settings window's and the SMTP assistant's rules without a window:
// which widget each configuration key gets, where a test mail goes, what a
// failed one asks, how a probe's answer reads, and the language choice.
#include "setup/configrules.h"

#include <gtest/gtest.h>

#include <string>

#include "core/configkeys.h"
#include "core/lang.h"
#include "setup/smtprules.h"

namespace {

// Each row is looked up by name in the list from configKeys() and its widget worked out by
// configWidgetFor(). The CW_NONE rows matter as much as the others: they hold keys that exist but
// must not turn up in the window.
TEST(SettingsRules, EveryKeyGetsTheWidgetItsFlagsName) {
  struct WidgetCase {
    const char* key;
    ConfigWidget widget;
  };
  const WidgetCase cases[] = {
      {"boxRoot", CW_TEXT},           {"vantixPass", CW_TEXT},       {"smtpServer", CW_TEXT},
      {"driveLetter", CW_TEXT},       {"speedUpload", CW_TEXT},      {"smtpPort", CW_TEXT},
      {"networkMode", CW_CHOICE},     {"chkAutoStart", CW_CHECKBOX}, {"smtpUseTls", CW_CHECKBOX},
      {"smtpCopyMe", CW_CHECKBOX},    {"explorerShortcut", CW_CHECKBOX},
      {"locale", CW_NONE},            {"smtpIgnoreSslError", CW_NONE}, {"lastUpdate", CW_NONE},
      {"keyTest", CW_NONE},           {"winMainW", CW_NONE},         {"providerUrl", CW_NONE},
  };
  auto keys = configKeys();
  for (const WidgetCase& c : cases) {
    SCOPED_TRACE(c.key);
    const ConfigKey* k = findConfigKey(*keys, c.key);
    // Stops the test at a key the list lacks, since the next line dereferences the pointer.
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(configWidgetFor(*k), c.widget);
  }
  // The window shows exactly the keys of its four tabs.
  std::string shown;
  // Joins the names in list order, each with a space after it, so a missing key, an extra one or a
  // changed order all fail the one comparison. A key newly given a widget has to be added to the
  // expected text at its place in the list.
  for (const ConfigKey& k : *keys)
    if (configWidgetFor(k) != CW_NONE) shown += k.name + " ";
  EXPECT_EQ(shown,
            "boxRoot chkAutoStart driveLetter explorerShortcut enableEventInfo enableNetworkMode networkMode "
            "speedDownload speedUpload providerName vantixUser vantixPass smtpServer smtpPort smtpUseTls "
            "smtpSender replyTo smtpUser smtpPass smtpCopyMe ");
}

// Reading is wider than storing: "2" counts as checked, but a checked box is stored as "1". Empty
// text and words such as "yes" count as unchecked.
TEST(SettingsRules, CheckBoxesReadNumbersAndStoreZeroOrOne) {
  EXPECT_TRUE(checkedByValue("1"));
  EXPECT_TRUE(checkedByValue("2"));
  EXPECT_FALSE(checkedByValue("0"));
  EXPECT_FALSE(checkedByValue(""));
  EXPECT_FALSE(checkedByValue("yes"));
  EXPECT_EQ(valueOfChecked(true), "1");
  EXPECT_EQ(valueOfChecked(false), "0");
}

TEST(SettingsRules, FailedTestMailAsksOnlyWhatCanHelp) {
  struct FailureCase {
    int64_t code;
    const char* user;
    const char* password;
    TestMailFailure action;
  };
  // For 51, 35 and 60 the certificate question comes with or without a login. Only for 64 do the
  // credentials decide: user and password must both be empty, and either one alone already leads
  // to the plain error.
  const FailureCase cases[] = {
      {51, "", "", TMF_ASK_CERTIFICATE},   {35, "u", "p", TMF_ASK_CERTIFICATE},
      {60, "u", "", TMF_ASK_CERTIFICATE},  {64, "", "", TMF_ASK_WITHOUT_TLS},
      // A password never goes out without TLS: going without it cannot help.
      {64, "u", "p", TMF_SHOW_ERROR},      {64, "", "p", TMF_SHOW_ERROR},
      {64, "u", "", TMF_SHOW_ERROR},
      // A receive error is no TLS matter.
      {56, "", "", TMF_SHOW_ERROR},        {67, "u", "p", TMF_SHOW_ERROR},
      {7, "", "", TMF_SHOW_ERROR},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(testMailFailureAction(c.code, c.user, c.password), c.action);
  }
}

TEST(SettingsRules, ProbeAnswerMarkers) {
  struct MarkerCase {
    const char* answer;
    const char* server;
    bool tls, ignore;
  };
  // A marker counts only at the end of the answer and is cut off, while a port before it stays in
  // the server name. [ERR] sets both flags, as TLS did work there, only without the certificate
  // check.
  const MarkerCase cases[] = {
      {"h[TLS]", "h", true, false},
      {"h[ERR]", "h", true, true},
      {"h:587", "h:587", false, false},
      {"smtp.example:587[TLS]", "smtp.example:587", true, false},
      {"", "", false, false},
      {"[TLS]h", "[TLS]h", false, false},
  };
  for (const MarkerCase& c : cases) {
    SCOPED_TRACE(c.answer);
    SmtpProbeAnswer a = readSmtpProbeAnswer(c.answer);
    EXPECT_EQ(a.server, c.server);
    EXPECT_EQ(a.useTls, c.tls);
    EXPECT_EQ(a.ignoreCertificate, c.ignore);
  }
}

TEST(SettingsRules, LanguageChoiceFindsCodesAndNames) {
  LangTable table;
  // Names and codes belong together by position: "de" is found at 1, the place of "Deutsch", and
  // "Français" at 2 gives "fr".
  table.names = {"English", "Deutsch", "Français"};
  table.codes = {"en", "de", "fr"};
  EXPECT_EQ(languageIndexOfCode(table, "de"), 1);
  EXPECT_EQ(languageIndexOfCode(table, "cn"), -1);
  // Empty text must count as not found, not match the first entry.
  EXPECT_EQ(languageIndexOfCode(table, ""), -1);
  EXPECT_EQ(languageCodeOfName(table, "Français"), "fr");
  EXPECT_EQ(languageCodeOfName(table, "Klingon"), "");
  EXPECT_EQ(languageCodeOfName(table, ""), "");
}

}  // namespace
