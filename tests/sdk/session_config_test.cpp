// Applying a provider configuration: which settings change, which are kept, and the files written into the data folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "net/curl_include.h"
#include "sdk/session.h"
#include "support/testsupport.h"

namespace {

// Starts each test from a data folder and a full set of old provider settings, so that a test can
// tell a setting that was replaced or emptied from one that was kept.
class ApplyConfig : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_EQ(InitCryptoDLL(), 1);
    // Drops a key remembered from an earlier test, so that getMachineKey works for this test's
    // home.
    forgetMachineKey();
    appState.machineKey = getMachineKey();
    // The paths must be set before dataPaths() is used to create the folder.
    ASSERT_EQ(setDataPaths(defaultDataFolder()), 0);
    ASSERT_EQ(mkDir(dataPaths().dataFolder, false, 1), 0);
    folder_ = dataPaths().dataFolder;
    setSetting("providerName", "Old Name");
    setSetting("providerUrl", "https://old.example/");
    setSetting("providerData", "2|OLDSIG|OLDKEY");
    setSetting("providerHomepage", "https://old.example/home");
    setSetting("confChkSum", "OLD");
    setSetting("publishLimit", "777");
  }
  std::string folder_;
};

TEST_F(ApplyConfig, MembersGoToTheSettingsAndFiles) {
  // "PNG" header bytes with a zero byte inside, and an HTML template.
  const std::string config =
      R"({"providerName":"New","providerData":"3|SIG|KEY","providerUrl":"https://new.example/",)"
      R"("providerHomepage":"https://new.example/home","confChkSum":"NEW","publishLimit":"5000",)"
      R"("providerLogo":"iVBORw0KGgoAAAANSUhEUg==","boxInviteEN":"PGh0bWw+w6Q8L2h0bWw+"})";
  EXPECT_EQ(applyProviderConfig(config), 0);
  EXPECT_EQ(getSetting("providerName"), "New");
  EXPECT_EQ(getSetting("providerData"), "3|SIG|KEY");
  EXPECT_EQ(getSetting("providerUrl"), "https://new.example/");
  EXPECT_EQ(getSetting("providerHomepage"), "https://new.example/home");
  EXPECT_EQ(getSetting("confChkSum"), "NEW");
  EXPECT_EQ(getSetting("publishLimit"), "5000");
  // The length 16 is given because the data contains zero bytes; without it the string would end
  // at the first one, after 8 bytes.
  EXPECT_EQ(vt::readFile(folder_ + "Logo.png"), std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  // The decoded template begins directly with "<html>"; the three bytes EF BB BF, the UTF-8 byte
  // order mark, are put in front when the file is written.
  EXPECT_EQ(vt::readFile(folder_ + "boxInviteEN.html"), "\xEF\xBB\xBF<html>\xC3\xA4</html>");
  EXPECT_EQ(fileSizeQuery(folder_ + "boxInviteDE.html"), -1) << "only templates that came are written";
  EXPECT_NE(vt::readFile(dataPaths().settingsFile).find("New"), std::string::npos) << "the settings were saved";
}

TEST_F(ApplyConfig, MissingMembers) {
  vt::writeFile(folder_ + "Logo.png", "old logo");
  EXPECT_EQ(applyProviderConfig(R"({"providerName":"Only a name","publishLimit":""})"), 0);
  EXPECT_EQ(getSetting("providerName"), "Only a name");
  EXPECT_EQ(getSetting("providerHomepage"), "") << "a missing homepage empties the setting";
  EXPECT_EQ(getSetting("confChkSum"), "");
  EXPECT_EQ(getSetting("publishLimit"), "777") << "an empty limit keeps the stored one";
  EXPECT_EQ(vt::readFile(folder_ + "Logo.png"), "old logo") << "no logo: the old one stays";
  // The account must still be able to log in.
  EXPECT_EQ(getSetting("providerUrl"), "https://old.example/");
  EXPECT_EQ(getSetting("providerData"), "2|OLDSIG|OLDKEY");
}

TEST_F(ApplyConfig, UnusableProviderMembersKeepTheStoredOnes) {
  // Empty texts, wrong JSON types, null and a URL without https all count as unusable. None of
  // them is an error: the call still returns 0 and the stored pair stays.
  const char* configs[] = {
      R"({"providerUrl":"","providerData":""})",
      R"({"providerUrl":42,"providerData":["x"]})",
      R"({"providerUrl":"http://plain.example/","providerData":null})",
  };
  for (const char* c : configs) {
    SCOPED_TRACE(c);
    EXPECT_EQ(applyProviderConfig(c), 0);
    EXPECT_EQ(getSetting("providerUrl"), "https://old.example/");
    EXPECT_EQ(getSetting("providerData"), "2|OLDSIG|OLDKEY");
  }
}

TEST_F(ApplyConfig, TextThatIsNoJsonObjectChangesNothing) {
  // The array and the quoted text are valid JSON but have no members, so they are refused with 99
  // just like broken text.
  for (const char* c : {"not json", "", "[1,2]", "\"text\""}) {
    EXPECT_EQ(applyProviderConfig(c), 99) << c;
    EXPECT_EQ(getSetting("providerName"), "Old Name");
  }
  // The settings made in SetUp live in memory only, so a file here could only come from
  // applyProviderConfig.
  EXPECT_EQ(fileSizeQuery(dataPaths().settingsFile), -1) << "nothing saved";
}

TEST_F(ApplyConfig, UnwritableFilesDoNotStopTheRest) {
  ASSERT_EQ(mkDir(folder_ + "Logo.png", false, 0), 0);  // a folder where the file should go
  // The logo cannot be written over a folder, yet the name is applied, the template is written and
  // the result is still 0.
  EXPECT_EQ(applyProviderConfig(R"({"providerName":"New","providerLogo":"iVBORw0KGgo=","boxInviteFR":"PHA+PC9wPg=="})"), 0);
  EXPECT_EQ(getSetting("providerName"), "New");
  EXPECT_EQ(vt::readFile(folder_ + "boxInviteFR.html"), "\xEF\xBB\xBF<p></p>");
}

}  // namespace

namespace {

// Threads that use the shared context while another one keeps replacing it:
// every user holds its own reference, so none reads a freed context.
TEST(SharedContext, ReplacedWhileInUse) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> users;
  for (int i = 0; i < 4; ++i) {
    users.emplace_back([&] {
      // Bounded by its own count as well as by the flag, so a reader ends even if the replacing
      // loop is slow.
      for (int n = 0; n < 2000 && !stop; ++n) {
        // This copy of the pointer keeps the context alive for the whole round, even if it is
        // replaced between the reads below.
        std::shared_ptr<const CurlContext> ctx = getCurlCtx();
        if (!ctx) continue;
        std::string copy = ctx->proxyServer + ctx->proxyUser;
        // Gives the replacing thread a chance to run between two reads of the same context.
        std::this_thread::yield();
        copy += ctx->proxyPassword;
        ++reads;
      }
    });
  }
  for (int n = 0; n < 200; ++n) {
    ProxySettings p;
    p.selection = 1;
    // Ports 3000 to 3199, so each replacement carries a different text.
    p.server = "127.0.0.1:" + std::to_string(3000 + n);
    setProxySettings(p);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop = true;
  // The threads use stop and reads by reference, so they must end before these locals go out of
  // scope.
  for (auto& t : users) t.join();
  // The context is shared by the whole process, so the proxy is taken out again for later tests.
  setProxySettings(ProxySettings{});
  // Without at least one completed read the test would have shown nothing.
  EXPECT_GT(reads.load(), 0);
  std::shared_ptr<const CurlContext> last = getCurlCtx();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->proxyServer, "");
}

}  // namespace
