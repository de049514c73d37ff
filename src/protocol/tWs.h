// The notification thread: one websocket per provider, box subscriptions, and the decision which boxes go to the pull thread.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "core/json.h"
#include "core/wait.h"
#include "net/curlWs.h"

struct AppState;
struct CurlContext;
struct WsThreadState;

// The largest message gathered across its fragments. Notifications and
// subscription replies are short; a provider that sends without end must not
// fill the memory: a longer message is dropped whole, up to its last frame.
inline constexpr int64_t WS_MESSAGE_MAX = 1024 * 1024;

// The websocket connection of one provider and the boxes it serves.
struct ProviderConnection {
  WsConnection ws;                               // url = provider key + "vnws", onMessage = wsCb
  std::shared_ptr<const CurlContext> ctxRef;     // keeps the shared connection context alive while in use
  WsThreadState* owner = nullptr;
  int64_t retryAt = 0;                           // wall-clock seconds before which nothing is tried; 0 = none
  DeadlineTimer seen;                            // started by every refresh that lists a box of this provider
  uint8_t loggedOut = 0;
  int64_t fragments = 0;                         // frames of the message being gathered
  std::string message;                           // text gathered so far
  uint8_t overCap = 0;                           // 1: the message went past WS_MESSAGE_MAX; its frames are dropped
  std::set<std::string> boxset;                  // uids attached to this provider
  std::set<std::string> toAdd;                   // to subscribe in this refresh
  std::set<std::string> toDel;                   // to unsubscribe in this refresh
};

// One box the thread knows.
struct BoxStat {
  ProviderConnection* conn = nullptr;
  int64_t serverId = 0;
  std::string email;
  std::string accessCode;  // secret
  uint8_t subscribed = 0;  // the provider confirmed the subscription on the current connection
  uint8_t refused = 0;     // the provider refused the subscription
  int64_t lastSeen = 0;    // stamp of the last refresh that listed the box
};

// The thread's own state; touched by the websocket thread only.
struct WsThreadState {
  AppState* app = nullptr;
  std::unordered_map<std::string, BoxStat> boxMap;                          // by uid
  std::map<std::string, std::unique_ptr<ProviderConnection>> providerMap;   // by provider key
  int64_t lastStamp = 0;                                                    // of the last refresh
};

// Thread body: runs until the quit flag is set.
void wsThread(AppState* state);

// One cycle's parts, for the thread and its tests.
int64_t updateSubscriptions(WsThreadState& ts);
int64_t wsSubscribe(WsThreadState& ts, ProviderConnection& pc);
// 1 every message sent (or nothing to send), 0 a send failed.
int64_t doSubscribe(WsThreadState& ts, ProviderConnection& pc, const std::set<std::string>& uids);
int64_t postLogout(ProviderConnection& pc);
int64_t doClose(const uint8_t* payload, int64_t length, ProviderConnection& pc, int64_t noPendingMessage);
// Polls every listed box (the 30-second step of the cycle).
int64_t pollBoxes(WsThreadState& ts);
// One wait pass: local pull requests, then a receive on every usable connection.
int64_t wsWaitPass(WsThreadState& ts);
// Sleeps until a socket of a usable connection is readable, a pull request or
// a subscription change comes, quit, or deadlineMs (timerMs()). Returns at once
// (WAIT_READY) when a connection may still hold received bytes.
WaitResult wsSleep(WsThreadState& ts, int64_t deadlineMs);
// Closes every connection (with the peer's close awaited up to waitMs) and forgets both maps.
int64_t wsCloseAll(WsThreadState& ts, int64_t waitMs);

bool wsUsable(const ProviderConnection& pc);
bool deadlinePassed(const DeadlineTimer& timer);

// The outgoing messages.
std::string wsSubscribeMessage(const std::string& uid, const std::string& email, const std::string& accessCode,
                               int64_t boxId);
// Only well-formed uids (32 z-base-32 characters) are listed; "" when none is.
std::string wsUnsubscribeMessage(const std::set<std::string>& uids);
std::string wsLogoutMessage();
bool isBoxUid(const std::string& uid);

// Incoming messages and pull dispatch.
int64_t wsCb(const uint8_t* payload, int64_t length, uint8_t opcode, uint8_t fin, void* pc);
int64_t parseSubscribe(ProviderConnection& pc, const Json& document);
// Puts a copy of the uid on the pull thread's queue. Returns 0.
int64_t pullBox(const std::string& uid);
// Asks the websocket thread for a pull of the box (any thread). Returns 0.
int64_t pullRequest(const std::string& uid);
// Hands a local request on to the pull queue, or drops it.
int64_t dispatchRequest(WsThreadState& ts, const std::string& uid);
// 1 when the box is to be pulled now (its connection is down and it was not refused).
int64_t shouldPull(WsThreadState& ts, const std::string& uid);
std::string snipForLog(const std::string& text, int64_t maxLength);
