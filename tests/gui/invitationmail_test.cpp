// The invitation mail text without a window: which template is taken for the
// user's language, and how each placeholder is filled, markup in names and
// unsafe provider addresses included.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/log.h"
#include "gui/invitationmail.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

// Runs each test in a temporary home with known provider settings. Error dialogs are collected in
// dialogs_ instead of being shown, so a test can check their code and text.
class InvitationMail : public vt::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_EQ(loadAppLanguage("en"), 0);
    ASSERT_EQ(setDataPaths(homePath(".vantix/vantoro/")), 0);
    fs::create_directories(dataPaths().dataFolder);
    // The old values are read before the lines below overwrite them, so that TearDown can put them
    // back.
    for (const char* key : {"locale", "providerName", "providerUrl", "providerHomepage", "name"})
      saved_.emplace_back(key, getSetting(key));
    setSetting("locale", "en");
    setSetting("providerName", "Prov");
    setSetting("providerUrl", "https://p.test/");
    setSetting("providerHomepage", "https://p.test/home");
    setSetting("name", "Sam");
    oldSink_ = messageSink();
    MessageSink sink;
    // The callback holds a pointer to this fixture, so the former sink must be back in place
    // before the fixture is gone; TearDown sees to that.
    sink.errorDialog = [this](int64_t code, const std::string& detail, const std::string&, const std::string&) {
      dialogs_.push_back(std::to_string(code) + ":" + detail);
      return int64_t{0};
    };
    setMessageSink(sink);
  }
  void TearDown() override {
    setInstallFolderForTest("");
    setMessageSink(oldSink_);
    // Undone here rather than in the test that hides them, so the templates come back even when
    // that test stops early.
    hideCarriedInvitationTemplates(false);
    for (const auto& [key, value] : saved_) setSetting(key, value);
    TempHome::TearDown();
  }
  // A provider template of the data folder.
  void providerTemplate(const std::string& lang, const std::string& text) {
    // The folder and file name are joined without a separator, so dataFolder has to end in a
    // slash. For "DE" the file is boxInviteDE.html; an empty text leaves a file of 0 bytes.
    vt::writeFile(dataPaths().dataFolder + "boxInvite" + lang + ".html", text);
  }

  std::vector<std::pair<std::string, std::string>> saved_;
  MessageSink oldSink_;
  std::vector<std::string> dialogs_;
};

// The language is settled before the source. English templates lie beside the German ones as
// decoys, and none of them may be taken while a German one can be found in a later source.
TEST_F(InvitationMail, ProviderThenInstalledThenCarriedTemplate) {
  vt::TempDir installed("share");
  setInstallFolderForTest(installed.path());
  setSetting("locale", "de");
  providerTemplate("DE", "");
  providerTemplate("EN", "english [LANGUAGE]");
  // A provider template of 0 bytes is passed over: the installed one for DE.
  vt::writeFile(installed / "vantoro_invitation_DE.html", "installed [LANGUAGE] [TITLE]");
  vt::writeFile(installed / "vantoro_invitation_EN.html", "installed english");
  EXPECT_EQ(buildInvitationHtml("N", "Box", "M"), "installed DE Box");
  // Nothing installed: the copy the program carries.
  fs::remove(installed / "vantoro_invitation_DE.html");
  // The installed English file is still there, yet the carried German one is used. Its title
  // stands between escaped quotes.
  std::string carried = buildInvitationHtml("N", "Box", "M");
  EXPECT_NE(carried.find("<html lang=\"DE\">"), std::string::npos) << carried;
  EXPECT_NE(carried.find("&quot;Box&quot;"), std::string::npos) << carried;
  // The provider's own template comes first.
  providerTemplate("DE", "provider [LANGUAGE] [TITLE]");
  EXPECT_EQ(buildInvitationHtml("N", "Box", "M"), "provider DE Box");
  setInstallFolderForTest("");
  EXPECT_TRUE(dialogs_.empty());
}

// The whole setting must match a known language, in either case: "FR" passes, while "de/../fr"
// does not count as "de". Anything else, the empty value included, gives EN, so the setting's raw
// text never becomes part of a file name.
TEST_F(InvitationMail, TheLanguageSuffixIsOneOfTheTablesLanguages) {
  struct Case {
    std::string locale, suffix;
  };
  const Case cases[] = {{"de", "DE"}, {"FR", "FR"}, {"cn", "CN"}, {"en", "EN"},
                        {"../../x", "EN"}, {"", "EN"}, {"xx", "EN"}, {"de/../fr", "EN"}};
  for (const Case& c : cases) {
    setSetting("locale", c.locale);
    EXPECT_EQ(invitationLocale(), c.suffix) << c.locale;
  }
  // A locale that would climb out of the data folder reads the English template.
  providerTemplate("EN", "[LANGUAGE] inside");
  setSetting("locale", "../../x");
  EXPECT_EQ(buildInvitationHtml("", "", ""), "EN inside");
}

// The message goes in before the name, so a [NAME] written inside the message is filled as well;
// the other way round it would stay in the mail as it stands. Placeholders are case-sensitive, so
// [name] and [Title] remain.
TEST_F(InvitationMail, PlaceholdersAreFilledInTheirOrder) {
  providerTemplate("EN",
                   "[PROVIDERNAME]|[PROVIDERURL]|[PROVIDERHOMEPAGE]|[PROVIDERHP]|[MESSAGE]|[NAME]|[SENDER]|[TITLE]|"
                   "[LANGUAGE]|[name]|[Title]");
  // The two bytes are one UTF-8 character, number 252, and come out as the single entity &#252;. A
  // hex escape swallows any hex digits after it, so the next character in such a literal must not
  // be one.
  setSetting("providerName", "Provider \xC3\xBC & Co");
  setSetting("providerUrl", "https://p.test/a?x=1&y=2");
  setSetting("name", "S\xC3\xA4m <me>");
  // [NAME] is this first argument, while [SENDER] is the "name" setting. In the message the line
  // break becomes <br> after the typed markup is escaped, so <i> shows as text.
  std::string html = buildInvitationHtml("J\xC3\xBCrgen", "Box \"1\"", "Hello [NAME],\n<i>");
  EXPECT_EQ(html,
            "Provider &#252; &amp; Co|https://p.test/a?x=1&y=2|https://p.test/home|https://p.test/home|"
            "Hello J&#252;rgen,<br>&lt;i&gt;|J&#252;rgen|S&#228;m &lt;me&gt;|Box &quot;1&quot;|EN|[name]|[Title]");
}

// Each special character is escaped once: "<" gives &lt; and not &amp;lt;. Both kinds of quotes
// are covered too, so a name cannot end an attribute's value.
TEST_F(InvitationMail, ANameIsTextNeverMarkup) {
  providerTemplate("EN", "<p>[NAME]</p><p>[TITLE]</p>");
  EXPECT_EQ(buildInvitationHtml("<b>A & \"B\"</b>", "<img src=x onerror='y'>", ""),
            "<p>&lt;b&gt;A &amp; &quot;B&quot;&lt;/b&gt;</p><p>&lt;img src=x onerror=&#39;y&#39;&gt;</p>");
}

// An address goes into the mail unescaped, with its & as it is, so one holding a quote, angle
// bracket, space or line break is dropped whole. It also needs http or https, in any case, and
// something after the slashes. A dropped address leaves an empty text and the mail is still built.
TEST_F(InvitationMail, OnlyPlainHttpAddressesReachTheMail) {
  providerTemplate("EN", "<a href=\"[PROVIDERURL]\">[PROVIDERHP]</a>");
  struct Case {
    std::string url;
    bool kept;
  };
  const Case cases[] = {
      {"https://p.test/a?x=1&y=2", true}, {"http://p.test/", true},  {"HTTPS://P.TEST/", true},
      {"javascript:alert(1)", false},     {"https://p.test/\"x", false}, {"https://p.test/'x", false},
      {"https://p.test/<x>", false},      {"https://p.test/a b", false}, {"https://p.test/\n", false},
      {"https://", false},                {"ftp://p.test/", false},
  };
  for (const Case& c : cases) {
    setSetting("providerUrl", c.url);
    setSetting("providerHomepage", c.url);
    // A fresh capture for each address, so a warning from an earlier row cannot pass for this
    // one's.
    vt::LogCapture log(LL_WARN);
    std::string expected = c.kept ? c.url : "";
    EXPECT_EQ(buildInvitationHtml("", "", ""), "<a href=\"" + expected + "\">" + expected + "</a>") << c.url;
    EXPECT_EQ(log.text().find("no plain http(s) address") != std::string::npos, !c.kept) << c.url;
  }
}

// The provider has written no template, the install folder is empty and the carried copies are
// hidden, so each source fails. The result is an empty text, and the dialog names the German file.
TEST_F(InvitationMail, WithoutAnyTemplateTheErrorDialogSaysWhichIsMissing) {
  vt::TempDir installed("share");
  setInstallFolderForTest(installed.path());
  setSetting("locale", "de");
  hideCarriedInvitationTemplates(true);
  EXPECT_EQ(buildInvitationHtml("N", "T", "M"), "");
  // Comparing the whole list also checks that the dialog came exactly once. The -1 before the
  // colon is the error code, as the fixture's sink writes it.
  EXPECT_EQ(dialogs_, std::vector<std::string>{
                          "-1:Missing vantoro_invitation_DE.html. Invitation is canceled. Try re-installing the software!"});
}

}  // namespace
