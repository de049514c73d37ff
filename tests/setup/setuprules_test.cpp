// The wizard's decisions without a window: which logins go out, which
// provider list entries are offered and in what order, which finished
// configurations are taken, what a setup stores, and the reset notices.
#include "setup/setuprules.h"

#include <gtest/gtest.h>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/modulelang.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "support/testsupport.h"

namespace {

// One row type serves two tables, and the columns change meaning between them: the lookup page
// reads a as the address and b as the password and leaves c empty, the provider page reads a as
// the URL, b as the user and c as the password.
struct SetupRuleCase {
  const char* a;
  const char* b;
  const char* c;
  bool refused;
};

TEST(SetupRules, LookupPageLogins) {
  // The length is counted without the outer blanks, but inner ones count: "  12345  " comes down
  // to five characters and is refused, while " 12345 6" keeps its inner blank, makes seven and
  // passes.
  const SetupRuleCase cases[] = {
      {"new@vantoro.test", "12345", "", true},       // five characters
      {"new@vantoro.test", "123456", "", false},     // six
      {"new@vantoro.test", "  12345  ", "", true},   // five once trimmed
      {"new@vantoro.test", " 12345 6", "", false},
      {"", "123456", "", true},
      {"not-an-address", "123456", "", true},
  };
  for (const SetupRuleCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(lookupLoginRefused(c.a, c.b), c.refused);
  }
  // The address loses its outer blanks and its capitals, so two spellings of one address give the
  // same lookup.
  EXPECT_EQ(lookupAddress("  New@Vantoro.Test "), "new@vantoro.test");
}

TEST(SetupRules, ProviderPageLogins) {
  const SetupRuleCase cases[] = {
      {"https://", "ab", "123456", false},
      {" HTTPS://X ", "ab", "123456", false},
      {"https://x/", "a", "123456", true},       // a one-character user
      {"https://x/", " a ", "123456", true},
      {"https://x/", "ab", "12345", true},
      {"http://x", "ab", "123456", true},        // the password would travel in the clear
      {"ftp://x", "ab", "123456", true},
      {"", "ab", "123456", true},
  };
  for (const SetupRuleCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b + " / " + c.c);
    EXPECT_EQ(providerLoginRefused(c.a, c.b, c.c), c.refused);
  }
}

TEST(SetupRules, OnlyHttpsIsAWebUrl) {
  const std::pair<const char*, int64_t> cases[] = {{"https://", 1},        {" HTTPS://X ", 1}, {"https://p/x", 1},
                                                   {"http://x", 0},        {"HTTP://X", 0},    {"ftp://x", 0},
                                                   {"https:/x", 0},        {"", 0},            {"x https://", 0}};
  for (auto [url, web] : cases) EXPECT_EQ(getConfig_isWebUrl(url), web) << url;
}

class ProviderListText : public ::testing::Test {
 protected:
  // The tests of this fixture compare with texts such as "Custom Provider", so the English table
  // has to be loaded before they run.
  void SetUp() override { ASSERT_EQ(getConfig_loadLanguage("en"), 0); }
};

TEST_F(ProviderListText, OffersHttpsEntriesInCaseInsensitiveOrder) {
  const std::string text = "   "  // blanks before the object are fine
                           R"({"zeta":{"url":"https://z.example/","logo":"L","country":"DE"},)"
                           R"("Alpha":{"url":"https://a.example/"},)"
                           R"("beta":{"url":"HTTPS://b.example/"},)"
                           R"("Empty":{"url":""},)"
                           R"("Plain":{"url":"http://plain.example/"},)"
                           R"("NoUrl":{"logo":"x"}})";
  vt::LogCapture log;
  // Both captures have to exist before the parse, since they are asked afterwards what was logged
  // and shown meanwhile.
  MessageCapture shown;
  ProviderList list = parseProviderList(text, "https://www.vantoro.test/providerlist.json");
  EXPECT_TRUE(list.downloaded);
  EXPECT_EQ(list.names, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  EXPECT_EQ(list.entries.size(), 6u) << "every member is kept";
  EXPECT_EQ(list.entries["zeta"].country, "DE");
  EXPECT_EQ(list.urls.count("Plain"), 0u) << "a plain HTTP provider is never offered";
  EXPECT_EQ(list.urls.count("Empty"), 0u);
  // The selector puts its own fixed entry before the provider names, so a name's position here is
  // one higher than in list.names.
  EXPECT_EQ(providerSelectorItems(list), (std::vector<std::string>{"Custom Provider", "Alpha", "beta", "zeta"}));
  EXPECT_TRUE(shown.take().empty());
  EXPECT_NE(log.text().find("got JSON result from https://www.vantoro.test/providerlist.json ["), std::string::npos);
  // Leaving out three of the six members is normal work: it raises neither a critical log line nor
  // a message box.
  EXPECT_EQ(log.text().find("CRIT"), std::string::npos);
}

TEST_F(ProviderListText, ReplyThatIsNoObject) {
  // What separates the rows is how the reply starts, not whether it is valid JSON: "[1,2]" parses
  // but is reported as a failed download, while the cut-off object gets only the invalid JSON line
  // and no box.
  struct {
    const char* text;
    bool downloadLine;  // the "Can not download" line and the error box
  } cases[] = {
      {"<html><body>Service temporarily unavailable</body></html>", true},
      {"", true},
      {"[1,2]", true},
      {"{\"broken\": ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    vt::LogCapture log;
    MessageCapture shown;
    ProviderList list = parseProviderList(c.text, "https://site/providerlist.json");
    const std::string lines = log.text();
    EXPECT_EQ(lines.find("Can not download the Provider-List from https://site/providerlist.json") != std::string::npos,
              c.downloadLine);
    EXPECT_NE(lines.find("Invalid JSON in the Provider-List from https://site/providerlist.json. Dialog will be empty."),
              std::string::npos);
    std::vector<CapturedMessage> messages = shown.take();
    // This has to be an ASSERT, because messages[0] is read below and would be out of range if no
    // box had come.
    ASSERT_EQ(messages.size(), c.downloadLine ? 1u : 0u);
    if (c.downloadLine) {
      EXPECT_EQ(messages[0].kind, CapturedMessage::ERROR_BOX);
      EXPECT_EQ(messages[0].text, getConfig_text(1));
    }
    EXPECT_EQ(providerSelectorItems(list), std::vector<std::string>{"Custom Provider"});
  }
}

TEST(SetupRules, FinishedConfigurationsThatCannotBeUsed) {
  // The rows below each break something this one has: user missing or not an object, a plain HTTP
  // or missing URL, empty provider data, an empty name. They share one code, 59, so a caller
  // cannot tell from it which part was wrong.
  const std::string good =
      R"({"providerName":"P","providerUrl":"https://p.example/","providerData":"2|S|K","user":{"userName":"u"}})";
  EXPECT_EQ(checkSetupConfiguration(good), 0);
  const char* bad[] = {
      "",
      "not json",
      R"({"providerName":"P","providerUrl":"https://p.example/","providerData":"2|S|K"})",
      R"({"providerName":"P","providerUrl":"https://p.example/","providerData":"2|S|K","user":"u"})",
      R"({"providerName":"P","providerUrl":"http://p.example/","providerData":"2|S|K","user":{}})",
      R"({"providerName":"P","providerData":"2|S|K","user":{}})",
      R"({"providerName":"P","providerUrl":"https://p.example/","providerData":"","user":{}})",
      R"({"providerName":"","providerUrl":"https://p.example/","providerData":"2|S|K","user":{}})",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_EQ(checkSetupConfiguration(b), 59);
  }
}

TEST(SetupRules, ResetNotices) {
  // The codes do not split at a threshold: 52 gives text 32 although the higher 54 gives 23.
  // Turning the choice into a range comparison would break one of these rows.
  const std::pair<int64_t, int64_t> cases[] = {{0, 23}, {5, 23}, {54, 23}, {55, 32}, {59, 32},
                                               {58, 32}, {52, 32}, {64, 32}};
  for (auto [code, text] : cases) EXPECT_EQ(resetNoticeText(code), text) << code;
}

class SetupStore : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    // This call reports success with 1, the path and folder calls below with 0.
    ASSERT_EQ(InitCryptoDLL(), 1);
    // Any key held from an earlier test is dropped first, so that the next line does not simply
    // hand it back.
    forgetMachineKey();
    appState.machineKey = getMachineKey();
    ASSERT_EQ(setDataPaths(defaultDataFolder()), 0);
    // The test reads the saved settings file back from disk, so its folder has to exist before
    // anything is stored.
    ASSERT_EQ(mkDir(dataPaths().dataFolder, false, 1), 0);
  }
};

TEST_F(SetupStore, AccountProxyAndProviderAreStoredThePasswordSealed) {
  SetupResult r;
  r.configJson =
      R"({"providerName":"Stand-in","providerUrl":"https://127.0.0.1:4443/","providerData":"2|S|K",)"
      R"("user":{"userName":"newbie","mainEmail":"new@vantoro.test","realName":"New One",)"
      R"("emails":["new@vantoro.test",7,"other@vantoro.test"]}})";
  // The outer blanks are there on purpose: the login rules ignore them when counting, but the
  // stored password has to keep them.
  r.password = " secret-Pass-42 ";
  r.proxy.selection = 1;
  r.proxy.server = "proxy.example:3128";
  ASSERT_EQ(storeSetupResult(r), 0);
  EXPECT_EQ(getSetting("vantixUser"), "newbie");
  EXPECT_EQ(getSetting("vantixPass"), " secret-Pass-42 ") << "the password as typed";
  EXPECT_EQ(getSetting("email"), "new@vantoro.test");
  EXPECT_EQ(getSetting("name"), "New One");
  // The list becomes one comma-separated string. The number 7 among the addresses is skipped
  // without failing the store.
  EXPECT_EQ(getSetting("emails"), "new@vantoro.test,other@vantoro.test");
  EXPECT_EQ(getSetting("providerUrl"), "https://127.0.0.1:4443/");
  EXPECT_EQ(proxySettings().selection, 1);
  EXPECT_EQ(proxySettings().server, "proxy.example:3128");
  const std::string file = vt::readFile(dataPaths().settingsFile);
  EXPECT_NE(file.find("newbie"), std::string::npos) << "the settings were saved";
  // The search text leaves out the blanks, so a trimmed copy in clear text would be found as well.
  EXPECT_EQ(file.find("secret-Pass-42"), std::string::npos) << "the password is sealed";

  // The copy keeps a usable password and proxy but lacks the provider's URL and data. Its
  // different user name would show up in the settings if anything were written before the check.
  SetupResult unusable = r;
  unusable.configJson = R"({"providerName":"X","user":{"userName":"other"}})";
  // Here the refusal is 99, not the 59 that checkSetupConfiguration gives for an unusable
  // configuration.
  EXPECT_EQ(storeSetupResult(unusable), 99);
  EXPECT_EQ(getSetting("vantixUser"), "newbie") << "nothing stored";
}

}  // namespace
