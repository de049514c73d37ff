// The box client's provider session against the stand-in: one login per operation, refused passwords, a changed provider configuration and the shared connection context.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/files.h"
#include "core/threadblock.h"
#include "crypto/kelvox.h"
#include "crypto/machinekey.h"
#include "net/curl_include.h"
#include "sdk/sdksession.h"
#include "sdk/session.h"
#include "support/apprecorder.h"
#include "support/datahome.h"
#include "support/standin.h"
#include "support/testsupport.h"

namespace {

using SJson = vt::Standin::Json;

class SessionTest : public vt::TempHome {
 protected:
  void SetUp() override {
    vt::TempHome::SetUp();
    ASSERT_TRUE(standin_.ok()) << standin_.output();
    ASSERT_NO_FATAL_FAILURE(vt::prepareDataFolder());
    // appState outlives a single test, so the flags a former test may have changed are put back
    // before anything logs in.
    appState.loginDone = false;
    appState.passwordValid = true;
    SJson conf = standin_.configuration();
    setSetting("providerUrl", standin_.providerUrl());
    setSetting("providerData", conf["providerData"].get<std::string>());
    setSetting("vantixUser", standin_.demo()["userName"].get<std::string>());
    setSetting("vantixPass", standin_.demo()["password"].get<std::string>());
    // The configuration that the account holds already.
    setSetting("confChkSum", conf["confChkSum"].get<std::string>());
    // Comes last, so the request counts in the tests start from zero here.
    standin_.clearLog();
  }
  void TearDown() override {
    freeThreadSession();
    // front() is safe to write here although the list is normally empty: the message after << is
    // evaluated only when the expectation fails.
    EXPECT_TRUE(standin_.violations().empty()) << standin_.violations().front().dump();
    vt::TempHome::TearDown();
  }

  vt::Standin standin_;
};

// Follows the calling pattern for getSession(): the out value says whether a session was already
// there, and only the caller that got 0 frees it. Here outer is 0 and inner is 1, so one login and
// one disconnect serve both operations.
TEST_F(SessionTest, NestedOperationsShareOneLogin) {
  int64_t outer = -1;
  ASSERT_EQ(getSession(outer), 0) << threadBlock().sdkLastError;
  EXPECT_EQ(outer, 0) << "the first call made the session";
  SdkSession* made = threadBlock().sdkSession;
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->connected, 1);
  EXPECT_EQ(made->appName, "vantoro manager");
  EXPECT_EQ(made->appVersion, " 1.5.3-4343");

  int64_t inner = -1;
  ASSERT_EQ(getSession(inner), 0);
  EXPECT_EQ(inner, 1) << "a nested operation reuses it";
  EXPECT_EQ(threadBlock().sdkSession, made);
  // inner is 1, so the call is skipped, as in a real nested operation. Freeing here would pull the
  // session from under the outer one.
  if (!inner) freeThreadSession();
  EXPECT_EQ(threadBlock().sdkSession, made) << "the nested operation does not free it";

  EXPECT_EQ(standin_.log("sdk", "login").size(), 1u);
  EXPECT_TRUE(appState.loginDone.load());
  EXPECT_TRUE(standin_.log("sdk", "getConfiguration").empty()) << "the configuration did not change";

  if (!outer) freeThreadSession();
  EXPECT_EQ(threadBlock().sdkSession, nullptr);
  EXPECT_EQ(standin_.log("sdk", "disconnect").size(), 1u);
}

// A refused password comes back as code 10, clears passwordValid and posts one event for each
// attempt, with nothing cached in the thread, so the next call logs in afresh.
TEST_F(SessionTest, RefusedPasswordPostsCheckPasswordOncePerAttempt) {
  vt::AppEventRecorder recorder;
  setSetting("vantixPass", "wrong-password");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // 42 is a value getSession() gives neither for a new session (0) nor for a reused one (1), so
    // any write on the failure path would show.
    int64_t reused = 42;
    EXPECT_EQ(getSession(reused), 10);
    EXPECT_EQ(reused, 42) << "not written on failure";
    EXPECT_EQ(threadBlock().sdkSession, nullptr) << "no session is left in the thread";
    EXPECT_FALSE(appState.passwordValid.load());
    // The recorder is shared by both rounds, so the count grows with them: 1 after the first
    // attempt, 2 after the second.
    EXPECT_EQ(recorder.events(AEV_CHECK_PASSWORD).size(), static_cast<size_t>(attempt));
  }
  EXPECT_FALSE(appState.loginDone.load());

  setSetting("vantixPass", standin_.demo()["password"].get<std::string>());
  int64_t reused = -1;
  ASSERT_EQ(getSession(reused), 0);
  EXPECT_TRUE(appState.passwordValid.load());
  // Still 2: the successful login sets passwordValid again without posting another event.
  EXPECT_EQ(recorder.events(AEV_CHECK_PASSWORD).size(), 2u);
}

// Every login tells whether the account may make boxes of its own, from the
// member information it brings; a login that fails leaves the flag alone.
TEST_F(SessionTest, EachLoginSetsWhetherTheAccountMayMakeBoxes) {
  // The rows pin down the match: "vantoro" may stand anywhere in the text and in either letter
  // case, while "member" alone or an empty text does not allow boxes.
  struct Case {
    const char* memberInfo;
    bool allows;
  } cases[] = {{"vantoro member", true}, {"member", false}, {"VANTORO", true}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memberInfo);
    standin_.setConfig({{"memberInfo", c.memberInfo}});
    // Preset to the opposite of the expected value, so the check passes only if the login really
    // wrote the flag.
    appState.providerAllowsClient = !c.allows;
    int64_t reused = -1;
    ASSERT_EQ(getSession(reused), 0);
    EXPECT_EQ(appState.providerAllowsClient.load(), c.allows);
    EXPECT_EQ(accountAllowsBoxes(c.memberInfo), c.allows);
    // Without this the next getSession() would reuse the cached session, and the wrong password
    // below would never be tried.
    freeThreadSession();

    setSetting("vantixPass", "wrong-password");
    EXPECT_EQ(getSession(reused), 10);
    EXPECT_EQ(appState.providerAllowsClient.load(), c.allows);
    // The right password has to be back before the next row, whose first step is a login that must
    // succeed.
    setSetting("vantixPass", standin_.demo()["password"].get<std::string>());
  }
  // The last row leaves the flag false; later tests in the same process find it true again.
  appState.providerAllowsClient = true;
}

// Code 46 at login is handed back unchanged and, unlike code 10, neither clears passwordValid nor
// posts the password event.
TEST_F(SessionTest, OtherRefusalsDoNotTouchThePassword) {
  vt::AppEventRecorder recorder;
  standin_.fault({{"kind", "code"}, {"code", 46}, {"op", "login"}, {"endpoint", "sdk"}});
  int64_t reused = 0;
  EXPECT_EQ(getSession(reused), 46);
  EXPECT_TRUE(appState.passwordValid.load());
  EXPECT_TRUE(recorder.events(AEV_CHECK_PASSWORD).empty());
}

TEST_F(SessionTest, ChangedConfigurationIsFetchedAndApplied) {
  const std::string folder = dataPaths().dataFolder;
  vt::writeFile(folder + "Logo.png", "old logo");
  // Any text that differs from the provider's checksum makes the login fetch the configuration.
  setSetting("confChkSum", "an older configuration");
  // A local value that the fetched configuration must overwrite.
  setSetting("publishLimit", "123");
  standin_.setConfig({{"providerName", "Renamed Provider"}, {"providerHomepage", "https://home.example/"}});
  // Read after setConfig(), so conf holds the values of the renamed provider that the login is
  // about to apply.
  SJson conf = standin_.configuration();
  standin_.clearLog();

  int64_t reused = 0;
  ASSERT_EQ(getSession(reused), 0);
  EXPECT_EQ(standin_.log("sdk", "getConfiguration").size(), 1u);
  EXPECT_EQ(getSetting("confChkSum"), conf["confChkSum"].get<std::string>());
  EXPECT_EQ(getSetting("providerName"), "Renamed Provider");
  EXPECT_EQ(getSetting("providerHomepage"), "https://home.example/");
  EXPECT_EQ(getSetting("publishLimit"), conf["publishLimit"].get<std::string>());
  EXPECT_EQ(getSetting("providerUrl"), standin_.providerUrl());

  std::string logo = vt::readFile(folder + "Logo.png");
  ASSERT_GE(logo.size(), 8u);
  EXPECT_EQ(logo.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << "the logo's bytes, zero bytes included";
  for (const char* lang : {"DE", "EN", "FR"}) {
    std::string html = vt::readFile(folder + "boxInvite" + lang + ".html");
    // rfind() with position 0 can match only at the very start, so the file must begin with the
    // UTF-8 byte order mark followed directly by the tag.
    EXPECT_EQ(html.rfind("\xEF\xBB\xBF<html", 0), 0u) << lang << ": " << html;
  }
  EXPECT_NE(vt::readFile(dataPaths().settingsFile).find("Renamed Provider"), std::string::npos)
      << "the settings were saved";

  // The next login finds no difference.
  freeThreadSession();
  // A real second login, since the cached session was just freed. The fetch count stays 1 because
  // the first login stored the new checksum.
  ASSERT_EQ(getSession(reused), 0);
  EXPECT_EQ(standin_.log("sdk", "getConfiguration").size(), 1u);
}

// The first call logs in and sets loginDone; the second returns 0 without another login. Neither
// leaves a session in the thread.
TEST_F(SessionTest, EnsureSessionLogsInOncePerRun) {
  EXPECT_EQ(ensureSession(), 0);
  EXPECT_TRUE(appState.loginDone.load());
  EXPECT_EQ(threadBlock().sdkSession, nullptr) << "the session made for it is not kept";
  EXPECT_EQ(ensureSession(), 0);
  EXPECT_EQ(standin_.log("sdk", "login").size(), 1u);
}

TEST_F(SessionTest, SessionsBelongToTheirThreads) {
  int64_t reused = 0;
  ASSERT_EQ(getSession(reused), 0);
  SdkSession* mine = threadBlock().sdkSession;
  SdkSession* theirs = nullptr;
  int64_t rc = -1;
  std::thread worker([&] {
    int64_t r = 0;
    rc = getSession(r);
    theirs = threadBlock().sdkSession;
    // The thread ends with its session still cached: it is freed with the thread.
  });
  // After the join rc and theirs can be read without a race, and the worker's session is already
  // gone. From here on theirs is only an address to compare or look up and must not be
  // dereferenced.
  worker.join();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(isValidSession(theirs), 0) << "freed when its thread ended";
  EXPECT_EQ(standin_.log("sdk", "login").size(), 2u);
}

// getCurlCtx() hands out a shared context and builds a new one only when the resolved proxy
// changes. Holders keep the old one alive through their shared_ptr.
TEST_F(SessionTest, SharedContextFollowsTheProxyAndOutlivesItsHolders) {
  ProxySettings none;
  setProxySettings(none);
  std::shared_ptr<const CurlContext> first = getCurlCtx();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(getCurlCtx(), first) << "no proxy: the context is kept";

  ProxySettings manual;
  // With selection 1 the server given here is the one used, as the proxyServer of the second
  // context shows.
  manual.selection = 1;
  manual.server = "127.0.0.1:3128";
  manual.user = "u";
  manual.password = "p";
  setProxySettings(manual);
  std::shared_ptr<const CurlContext> second = getCurlCtx();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->proxyServer, "127.0.0.1:3128");
  EXPECT_EQ(getCurlCtx(), second) << "the same resolved proxy keeps the context";
  // The replaced context is still whole for the holder that kept it.
  EXPECT_EQ(first->proxyServer, "");
  // One owner is the local variable itself; a count of 2 would mean that the replaced context is
  // still held elsewhere.
  EXPECT_EQ(first.use_count(), 1) << "the program itself let go of it";
  // Going back to no proxy is a change as well, so a further context is built. It also leaves no
  // proxy set for later tests.
  setProxySettings(none);
  std::shared_ptr<const CurlContext> third = getCurlCtx();
  EXPECT_EQ(third->proxyServer, "");
  EXPECT_NE(third, second);
}

}  // namespace
