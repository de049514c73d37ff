// The notification thread against two provider stand-ins: subscriptions, notifications, local requests, removal, restarts and refusals.
#include <gtest/gtest.h>

#include <thread>

#include "core/appstate.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/queue.h"
#include "net/ws_support.h"
#include "protocol/tWs.h"
#include "store/dbtestutil.h"
#include "sync/workers.h"

namespace {

struct StandInBox {
  int64_t boxId = 0;
  std::string uid, email, accessCode, boxKey;
  std::string json;
};

// Boxes made at a running stand-in through its own test client.
std::vector<StandInBox> makeBoxes(const wst::StandIn& standin, int count) {
  std::string ready = standin.stateDir() + "/../boxes-ready.json";
  vt::writeFile(ready, jsonCompose(Json{{"port", standin.port()},
                                        {"providerUrl", standin.providerUrl()},
                                        {"caFile", standin.caFile()},
                                        {"demo", {{"userName", "demo"}, {"password", "demo-password"},
                                                  {"email", "demo@vantoro.test"}}}}));
  std::string out;
  int rc = vt::runProgram({"/usr/bin/python3", vt::sourceDir() + "/tests/protocol/tws_helper.py",
                           "boxes", ready, std::to_string(count)},
                          &out, 60000);
  std::vector<StandInBox> boxes;
  JsonDoc doc = jsonParse(out);
  if (rc != 0 || !doc || !doc->is_array()) {
    ADD_FAILURE() << "tws_helper.py: " << out;
    return boxes;
  }
  for (const Json& b : *doc) {
    StandInBox box;
    box.boxId = jsonGetNumber(&b, "boxId", 0);
    box.uid = jsonGetString(&b, "uid", "");
    box.email = jsonGetString(&b, "email", "");
    box.accessCode = jsonGetString(&b, "accessCode", "");
    box.boxKey = jsonGetString(&b, "boxKey", "");
    boxes.push_back(box);
  }
  return boxes;
}

class WsThreadStandIn : public vt::DbHome {
 protected:
  void SetUp() override {
    DbHome::SetUp();
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    setCurlCaCertsFile(a.caFile());
    setSetting("providerUrl", a.providerUrl());
    openMain();
    appState.quitFlag = false;
    appState.subscriptionsChanged = false;
    appState.pullQueue = queueNew(0, {});
    appState.pullRequestQueue = queueNew(0, {});
    boxesA = makeBoxes(a, 2);
    boxesB = makeBoxes(b, 1);
    ASSERT_EQ(boxesA.size(), 2u);
    ASSERT_EQ(boxesB.size(), 1u);
    for (const auto& box : boxesA) addRow(a, box);
    for (const auto& box : boxesB) addRow(b, box);
  }
  void TearDown() override {
    stopThread();
    (void)queueFree(std::move(appState.pullQueue));
    (void)queueFree(std::move(appState.pullRequestQueue));
    setSetting("providerUrl", "");
    setCurlCaCertsFile("");
    DbHome::TearDown();
  }

  void addRow(const wst::StandIn& s, const StandInBox& box) {
    Raw raw(dbFile());
    raw.exec("insert into boxes (providerUrl, serverId, uid, name, boxKey, email, accessCode) values ('" +
             s.providerUrl() + "', " + std::to_string(box.boxId) + ", '" + box.uid + "', 'box" + box.uid +
             "', 'KEY', '" + box.email + "', '" + box.accessCode + "')");
  }
  void startThread() { thread = std::thread(wsThread, &appState); }
  // Sets the quit flag and waits for the thread; the milliseconds it took.
  int64_t stopThread() {
    if (!thread.joinable()) return 0;
    appState.quitFlag = true;
    auto start = std::chrono::steady_clock::now();
    thread.join();
    appState.quitFlag = false;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }

  // Takes what arrived on the pull queue into `pulled`.
  void collect() {
    while (auto s = queueTryPopAs<std::string>(appState.pullQueue.get())) pulled.push_back(*s);
  }
  size_t pullsOf(const std::string& uid) const { return std::count(pulled.begin(), pulled.end(), uid); }
  bool waitPulls(const std::string& uid, size_t n, int64_t timeoutMs = 10000) {
    return vt::waitUntil(
        [&] {
          collect();
          return pullsOf(uid) >= n;
        },
        timeoutMs, 10);
  }
  // The ws messages of one operation that a stand-in received.
  static std::vector<Json> messages(const wst::StandIn& s, const std::string& wsOp) {
    std::vector<Json> out;
    for (const Json& e : s.wsLog("message"))
      if (e.contains("wsOp") && e["wsOp"] == wsOp) out.push_back(e["data"]);
    return out;
  }
  static size_t subscribesOf(const wst::StandIn& s, const std::string& uid) {
    size_t n = 0;
    for (const Json& m : messages(s, "subscribe"))
      if (m["boxes"][0]["uid"] == uid) ++n;
    return n;
  }
  void notify(const wst::StandIn& s, const StandInBox& box) {
    s.control("POST", "notify", "{\"boxId\":" + std::to_string(box.boxId) + "}");
  }
  void removeRow(const StandInBox& box) {
    Raw(dbFile()).exec("update boxes set state = state | 64 where uid = '" + box.uid + "'");
    appState.subscriptionsChanged = true;
  }

  wst::StandIn a, b;
  std::vector<StandInBox> boxesA, boxesB;
  std::vector<std::string> pulled;
  std::thread thread;
};

TEST_F(WsThreadStandIn, SubscribesNotifiesAndDispatches) {
  startThread();
  // One subscribe per box; every answered subscription is followed by a pull.
  for (const auto& box : boxesA) ASSERT_TRUE(waitPulls(box.uid, 1)) << box.uid;
  ASSERT_TRUE(waitPulls(boxesB[0].uid, 1));
  for (const auto& box : boxesA) EXPECT_EQ(subscribesOf(a, box.uid), 1u);
  EXPECT_EQ(subscribesOf(b, boxesB[0].uid), 1u);
  for (const Json& m : messages(a, "subscribe")) {
    const StandInBox& box = m["boxes"][0]["uid"] == boxesA[0].uid ? boxesA[0] : boxesA[1];
    EXPECT_EQ(m["boxes"][0]["accessCode"], box.accessCode);
    EXPECT_EQ(m["boxes"][0]["boxId"], box.boxId);
    EXPECT_EQ(m["boxes"][0]["email"], box.email);
  }

  // A notification puts its uid on the pull queue.
  notify(a, boxesA[1]);
  ASSERT_TRUE(waitPulls(boxesA[1].uid, 2));
  EXPECT_EQ(pullsOf(boxesA[0].uid), 1u);

  // A local request while the box's connection is up is dropped: the
  // provider's own notification brings the change.
  (void)pullRequest(boxesB[0].uid);
  EXPECT_FALSE(waitPulls(boxesB[0].uid, 2, 500));

  // A request for a box the thread does not know refreshes the subscriptions.
  size_t refreshes = logLines("updateSubscriptions").size();
  (void)pullRequest(std::string(32, 'y'));
  ASSERT_TRUE(vt::waitUntil([&] { return logLines("updateSubscriptions").size() > refreshes; }, 5000, 10));
  EXPECT_FALSE(logLines("no boxStat by the uid").empty());

  // Removing a box of a provider that keeps others unsubscribes it.
  removeRow(boxesA[0]);
  ASSERT_TRUE(vt::waitUntil([&] { return !messages(a, "unsubscribe").empty(); }, 5000, 20));
  EXPECT_EQ(messages(a, "unsubscribe")[0]["boxes"], Json::array({boxesA[0].uid}));
  // Removing the last box of a provider logs out there.
  removeRow(boxesB[0]);
  ASSERT_TRUE(vt::waitUntil([&] { return !messages(b, "logout").empty(); }, 5000, 20));
  EXPECT_TRUE(messages(a, "logout").empty());

  // The quit flag ends the thread within a wait pass, far inside the 30-second cycle.
  EXPECT_LT(stopThread(), 3000);
  for (const auto& box : boxesA) EXPECT_EQ(log().find(box.accessCode), std::string::npos) << "access code in the log";
  EXPECT_EQ(a.violations(), 0u);
  EXPECT_EQ(b.violations(), 0u);
}

// A provider that sends a message without end in fragments: the message is
// dropped whole at the cap, nothing of it is pulled, and the connection goes
// on serving notifications.
TEST_F(WsThreadStandIn, AnEndlessFragmentedMessageIsDroppedAndTheConnectionLives) {
  b.control("POST", "faults", R"({"kind":"wsFlood","op":"subscribe","bytes":4194304,"frame":65536})");
  startThread();
  ASSERT_TRUE(waitPulls(boxesB[0].uid, 1)) << "the reply after the flood still subscribes";
  EXPECT_EQ(logLines("went past 1048576 bytes; it is dropped").size(), 1u);
  notify(b, boxesB[0]);
  ASSERT_TRUE(waitPulls(boxesB[0].uid, 2)) << "notifications still arrive";
  for (const std::string& uid : pulled) EXPECT_EQ(uid.find("xxxx"), std::string::npos);
  EXPECT_LT(stopThread(), 3000);
  EXPECT_EQ(b.violations(), 0u);
}

TEST_F(WsThreadStandIn, RefusedSubscriptionIsNeitherPolledNorPassedOn) {
  b.control("POST", "faults", R"({"kind":"refuse","op":"subscribe","status":"denied"})");
  startThread();
  ASSERT_TRUE(waitPulls(boxesB[0].uid, 1));  // the refusal's one pull
  ASSERT_TRUE(waitPulls(boxesA[0].uid, 1));
  // B goes down: its box is refused, so it is neither polled nor passed on.
  b.stop();
  (void)pullRequest(boxesB[0].uid);
  // A's boxes still answer to local requests only through notifications.
  EXPECT_FALSE(waitPulls(boxesB[0].uid, 2, 1500));
  EXPECT_EQ(stopThread() < 3000, true);
}

TEST_F(WsThreadStandIn, StandInRestartedIsNoticedPolledAndResubscribed) {
  vt::FakeClock clock;
  startThread();
  for (const auto& box : boxesA) ASSERT_TRUE(waitPulls(box.uid, 1));
  ASSERT_TRUE(waitPulls(boxesB[0].uid, 1));
  int port = a.port();

  // The stand-in goes away: the client notices at once and polls A's boxes.
  a.stop();
  for (const auto& box : boxesA) ASSERT_TRUE(waitPulls(box.uid, 2, 5000)) << "polled while down";
  // A local request for a box of the lost connection is passed on now.
  (void)pullRequest(boxesA[0].uid);
  ASSERT_TRUE(waitPulls(boxesA[0].uid, 3, 5000));
  EXPECT_EQ(pullsOf(boxesB[0].uid), 1u);  // B is unaffected

  // Back on the same port; once the retry time has passed, a request makes
  // the thread reconnect, and every box of the provider is subscribed again.
  ASSERT_TRUE(a.start());
  ASSERT_EQ(a.port(), port);
  a.control("POST", "log/clear");
  clock.advanceMs(601 * 1000);
  (void)pullRequest(boxesA[1].uid);
  for (const auto& box : boxesA)
    ASSERT_TRUE(vt::waitUntil([&] { return subscribesOf(a, box.uid) == 1; }, 10000, 20)) << box.uid;
  size_t before = pullsOf(boxesA[0].uid);
  ASSERT_TRUE(waitPulls(boxesA[0].uid, before + 1, 5000));  // the new subscription's reply
  collect();
  before = pullsOf(boxesA[0].uid);
  notify(a, boxesA[0]);
  ASSERT_TRUE(waitPulls(boxesA[0].uid, before + 1, 5000));
  EXPECT_EQ(a.violations(), 0u);
}

TEST_F(WsThreadStandIn, NoWebsocketAtTheProviderMeansNoNewAttemptForADay) {
  b.control("POST", "faults", R"({"kind":"ws404","op":"upgrade","count":100})");
  vt::FakeClock clock;
  startThread();
  ASSERT_TRUE(waitPulls(boxesA[0].uid, 1));
  auto upgrades = [&] { return b.wsLog("upgrade").size(); };
  ASSERT_TRUE(vt::waitUntil([&] { return upgrades() == 1; }, 5000, 20));
  ASSERT_TRUE(waitPulls(boxesB[0].uid, 1));  // polled: its connection is down

  clock.advanceMs(86399LL * 1000);
  (void)pullRequest(boxesB[0].uid);
  appState.subscriptionsChanged = true;
  ASSERT_TRUE(waitPulls(boxesB[0].uid, 2));  // passed on while down
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(upgrades(), 1u);

  clock.advanceMs(2000);
  (void)pullRequest(boxesB[0].uid);
  ASSERT_TRUE(vt::waitUntil([&] { return upgrades() == 2; }, 5000, 20));
}

// A provider that closes every connection right after the upgrade is not
// asked again in a tight loop: the next attempt waits a minute, and its boxes
// are polled meanwhile.
TEST_F(WsThreadStandIn, AProviderClosingAtOnceIsAskedAgainAfterAMinute) {
  b.control("POST", "faults", R"({"kind":"wsClose","op":"upgrade","count":100})");
  vt::FakeClock clock;
  startThread();
  auto upgrades = [&] { return b.wsLog("upgrade").size(); };
  ASSERT_TRUE(vt::waitUntil([&] { return upgrades() >= 1; }, 5000, 20));
  ASSERT_TRUE(vt::waitUntil([&] { return !logLines("closed before serving a box").empty(); }, 5000, 20));
  (void)pullRequest(boxesB[0].uid);
  appState.subscriptionsChanged = true;
  ASSERT_TRUE(waitPulls(boxesB[0].uid, 1));  // polled: its connection is down
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(upgrades(), 1u) << "no new connection within the minute";

  clock.advanceMs(61 * 1000);
  (void)pullRequest(boxesB[0].uid);
  ASSERT_TRUE(vt::waitUntil([&] { return upgrades() == 2; }, 5000, 20));
  EXPECT_EQ(b.violations(), 0u);
}

}  // namespace
