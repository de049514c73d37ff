// The notification thread's message handling, pull decision and outgoing messages, on connections that are down.
#include <gtest/gtest.h>

#include "core/appstate.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/queue.h"
#include "protocol/tWs.h"
#include "support/testsupport.h"

namespace {

// Hand-made WebSocket frames go into wsCb, and the tests read the result in three places: the uids
// on appState.pullQueue, the flags in ts.boxMap and the gathering state of the connection. The
// fixture builds one connection that serves kA and kB, so frames, closes and pull decisions run in
// a fixed order on the test's own thread. The queues and subscriptionsChanged belong to the global
// appState and are therefore set up and given back around every test. The last two tests need no
// connection and check composed text.
const std::string kA = "ybndrfg8ejkmcpqxot1uwisza345h769";
const std::string kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
// As long as the other two uids, but entered in neither boxset nor boxMap, so it is a box this
// connection does not serve.
const std::string kOther = "cccccccccccccccccccccccccccccccc";

class WsThreadLogic : public ::testing::Test {
 protected:
  void SetUp() override {
    appState.pullQueue = queueNew(0, {});
    appState.pullRequestQueue = queueNew(0, {});
    appState.subscriptionsChanged = false;
    ts.app = &appState;
    auto pc = std::make_unique<ProviderConnection>();
    pc->owner = &ts;
    pc->ws.url = "https://p.test/vnws";
    pc->boxset = {kA, kB};
    // Taken before the move: the map then owns the connection, and the raw pointer stays good
    // because moving a unique_ptr leaves the object where it is.
    conn = pc.get();
    ts.providerMap["https://p.test/"] = std::move(pc);
    for (const auto& uid : {kA, kB}) {
      BoxStat stat;
      stat.conn = conn;
      stat.serverId = 4;
      ts.boxMap[uid] = stat;
    }
  }
  void TearDown() override {
    (void)queueFree(std::move(appState.pullQueue));
    (void)queueFree(std::move(appState.pullRequestQueue));
    appState.subscriptionsChanged = false;
  }
  // Empties the queue in order, so a later call returns just what was queued since this one.
  std::vector<std::string> pulls() {
    std::vector<std::string> out;
    while (auto s = queueTryPopAs<std::string>(appState.pullQueue.get())) out.push_back(*s);
    return out;
  }
  // The defaults make a complete text message. By the WebSocket standard opcode 0 continues a
  // message, 8 closes and 9 pings; fin 0 says that more frames follow.
  void frame(const std::string& text, uint8_t opcode = 1, uint8_t fin = 1) {
    (void)wsCb(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int64_t>(text.size()), opcode, fin, conn);
  }

  WsThreadState ts;
  ProviderConnection* conn = nullptr;
};

TEST_F(WsThreadLogic, TwoDocumentsInOneFrame) {
  // A list of uids is a notification, a list of objects is a subscription reply. The "ok" for kB
  // queues a pull as well, after the one for kA.
  frame("[\"" + kA + "\"]\n[{\"uid\":\"" + kB + "\",\"status\":\"ok\"}]");
  EXPECT_EQ(pulls(), (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(ts.boxMap[kB].subscribed, 1);
  EXPECT_EQ(ts.boxMap[kB].refused, 0);
}

TEST_F(WsThreadLogic, FragmentsAreHandledOnceWhenComplete) {
  std::string text = "[\"" + kA + "\",\"" + kB + "\"]";
  // The text has 71 characters and is cut into 5, 10 and 56. Both cuts fall inside kA, so no piece
  // is JSON on its own.
  frame(text.substr(0, 5), 1, 0);
  frame(text.substr(5, 10), 0, 0);
  EXPECT_TRUE(pulls().empty());
  EXPECT_EQ(conn->fragments, 2);
  frame(text.substr(15), 0, 1);
  EXPECT_EQ(pulls(), (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(conn->fragments, 0);
  EXPECT_TRUE(conn->message.empty());
}

TEST_F(WsThreadLogic, AFragmentedMessagePastTheCapIsDroppedWhole) {
  // A valid notification that a provider pads with blanks past the cap: the
  // gathered text never grows past the cap, and nothing of it is handled.
  const std::string head = "[\"" + kA + "\"";
  const std::string pad(64 * 1024, ' ');
  frame(head, 1, 0);
  int64_t sent = static_cast<int64_t>(head.size());
  for (int i = 0; i < 40; ++i) {  // 2.5 MiB in all
    frame(pad, 0, 0);
    sent += static_cast<int64_t>(pad.size());
    EXPECT_LE(static_cast<int64_t>(conn->message.size()), WS_MESSAGE_MAX);
  }
  ASSERT_GT(sent, WS_MESSAGE_MAX);
  EXPECT_EQ(conn->overCap, 1);
  // This bracket would complete a valid list naming kA. It also ends the dropped message, without
  // which the next one could not start afresh.
  frame("]", 0, 1);
  EXPECT_TRUE(pulls().empty());
  EXPECT_TRUE(conn->message.empty());
  EXPECT_EQ(conn->fragments, 0);
  // The next message is handled as usual.
  frame("[\"" + kB + "\"]");
  EXPECT_EQ(pulls(), (std::vector<std::string>{kB}));
  // One frame past the cap on its own is dropped too.
  frame(head + std::string(WS_MESSAGE_MAX, ' ') + "]");
  EXPECT_TRUE(pulls().empty());
}

TEST_F(WsThreadLogic, UidsTheConnectionDoesNotServeAreNotPulled) {
  frame("[\"" + kOther + "\",\"" + kA + "\"]");
  EXPECT_EQ(pulls(), std::vector<std::string>{kA});
}

TEST_F(WsThreadLogic, PingAndUnparsableTextPullNothing) {
  frame("x", 9);
  frame("[\"" + kA + "\"");  // cut short
  frame("{\"op\":1}[]");
  EXPECT_TRUE(pulls().empty());
  // The broken message is gone: the next one stands alone.
  frame("[\"" + kB + "\"]");
  EXPECT_EQ(pulls(), std::vector<std::string>{kB});
}

TEST_F(WsThreadLogic, CloseWithoutPendingTextAsksForARefresh) {
  ts.boxMap[kA].subscribed = 1;
  ts.boxMap[kB].refused = 1;
  // Status code 1001 in network byte order: 3 * 256 + 233.
  const uint8_t close[] = {0x03, 0xE9};
  (void)wsCb(close, 2, 8, 1, conn);
  EXPECT_TRUE(appState.subscriptionsChanged.load());
  EXPECT_TRUE(pulls().empty());
  // The subscription lived and died with the connection; the refusal stays.
  EXPECT_EQ(ts.boxMap[kA].subscribed, 0);
  EXPECT_EQ(ts.boxMap[kB].refused, 1);
}

TEST_F(WsThreadLogic, CloseWhileGatheringHandlesTheTextOnceAndResets) {
  frame("[\"" + kA, 1, 0);
  // The gathered text is complete JSON now, but fin is 0, so it waits until the close has it
  // handled. Unlike a close with nothing pending, this one asks for no refresh.
  frame("\"]", 0, 0);
  (void)wsCb(nullptr, 0, 8, 1, conn);
  EXPECT_EQ(pulls(), std::vector<std::string>{kA});
  EXPECT_FALSE(appState.subscriptionsChanged.load());
  EXPECT_EQ(conn->fragments, 0);
  frame("[\"" + kB + "\"]");  // the next connection's first message is not appended to the old text
  EXPECT_EQ(pulls(), std::vector<std::string>{kB});
}

TEST_F(WsThreadLogic, SubscriptionReplies) {
  // Three entries: a uid one character short, a box not served here, and kB with an empty status.
  // Just the last one changes a box, and an empty status counts as a refusal.
  frame("[{\"uid\":\"" + kA.substr(0, 31) + "\",\"status\":\"ok\"},{\"uid\":\"" + kOther +
        "\",\"status\":\"ok\"},{\"uid\":\"" + kB + "\",\"status\":\"\"}]");
  EXPECT_EQ(pulls(), std::vector<std::string>{kB});  // refused, and still pulled once
  EXPECT_EQ(ts.boxMap[kB].refused, 1);
  EXPECT_EQ(ts.boxMap[kB].subscribed, 0);
  EXPECT_EQ(ts.boxMap[kA].subscribed, 0);
  frame("[{\"uid\":\"" + kB + "\",\"status\":\"ok\"}]");
  EXPECT_EQ(ts.boxMap[kB].refused, 0);
  EXPECT_EQ(ts.boxMap[kB].subscribed, 1);
}

TEST_F(WsThreadLogic, ShouldPull) {
  vt::FakeClock clock;
  conn->retryAt = unixSeconds() + 3600;
  EXPECT_EQ(shouldPull(ts, kA), 1);
  EXPECT_FALSE(appState.subscriptionsChanged.load());
  conn->retryAt = 0;
  // With the retry time past, the pull decision also asks for a reconnect. The exchange clears the
  // flag, so the next check starts from false.
  EXPECT_EQ(shouldPull(ts, kA), 1);
  EXPECT_TRUE(appState.subscriptionsChanged.exchange(false));
  conn->retryAt = unixSeconds();  // not strictly earlier: no attempt yet
  EXPECT_EQ(shouldPull(ts, kA), 1);
  EXPECT_FALSE(appState.subscriptionsChanged.load());
  ts.boxMap[kA].refused = 1;
  EXPECT_EQ(shouldPull(ts, kA), 0);
  EXPECT_EQ(shouldPull(ts, kOther), 0);
  EXPECT_TRUE(appState.subscriptionsChanged.load());
}

TEST_F(WsThreadLogic, LocalRequestsWhileDown) {
  // A retry an hour away keeps kA from setting the flag, which leaves kOther as its cause.
  conn->retryAt = unixSeconds() + 3600;
  (void)pullRequest(kA);
  (void)pullRequest(kOther);
  (void)wsWaitPass(ts);
  EXPECT_EQ(pulls(), std::vector<std::string>{kA});
  EXPECT_TRUE(appState.subscriptionsChanged.load());  // by the unknown uid
  EXPECT_EQ(queueLength(appState.pullRequestQueue.get()), 0u);
}

TEST(WsMessages, Composed) {
  JsonDoc sub = jsonParse(wsSubscribeMessage(kA, "a@b.c", "co\"de", 12));
  ASSERT_TRUE(sub);
  EXPECT_EQ((*sub)["op"], "subscribe");
  ASSERT_EQ((*sub)["boxes"].size(), 1u);
  EXPECT_EQ((*sub)["boxes"][0]["uid"], kA);
  EXPECT_EQ((*sub)["boxes"][0]["accessCode"], "co\"de");
  EXPECT_EQ((*sub)["boxes"][0]["boxId"], 12);
  EXPECT_EQ((*sub)["boxes"][0].size(), 4u);
  // Two of the four are left out: the text with quotes, and a uid of the right length with a
  // capital letter in it. If none remains, the message is empty rather than a request without
  // boxes.
  JsonDoc unsub = jsonParse(wsUnsubscribeMessage({kB, kA, "x', 'y", kA.substr(1) + "A"}));
  ASSERT_TRUE(unsub);
  EXPECT_EQ(*unsub, Json::parse("{\"op\":\"unsubscribe\",\"boxes\":[\"" + kB + "\",\"" + kA + "\"]}"));
  EXPECT_EQ(wsUnsubscribeMessage({"short"}), "");
  EXPECT_EQ(wsLogoutMessage(), "{\"op\":\"logout\"}");
}

TEST(WsMessages, SnipForLog) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  std::string snipped = snipForLog(text, 250);
  // The limit covers both ends and the marker: 117 + 16 + 117 = 250. The length prefix comes on
  // top.
  EXPECT_EQ(snipped, " len:300 " + text.substr(0, 117) + "  ...[snip]...  " + text.substr(300 - 117));
  EXPECT_EQ(snipForLog(text.substr(0, 250), 250), text.substr(0, 250));
}

}  // namespace
