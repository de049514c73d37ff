/*
 * Listens on a WebSocket per provider for box uids that changed and puts them into pullQueue; the
 * pulling itself happens elsewhere. wsThread refreshes the subscriptions from the table boxes
 * whenever subscriptionsChanged is set, polls the boxes once per cycle and then alternates
 * wsWaitPass with wsSleep. Received frames reach wsCb, which gathers messages and passes them to
 * parseSubscribe, pullBox or doClose. providerMap owns the connections and boxMap entries point
 * into it, so an entry must go before its connection does. Where no usable socket serves a box,
 * shouldPull lets polling stand in.
 */
#include "protocol/tWs.h"
#include "core/strings.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/appstate.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/threadblock.h"
#include "core/wait.h"
#include "net/wslayFrames.h"
#include "sdk/session.h"
#include "store/boxcreds.h"
#include "store/db.h"

namespace {

// The constants ending in Ms go with the timer clock and the deadlines, those ending in S are
// added to unixSeconds(). Mixing the two would make a wait a thousand times too long or too short.
constexpr int64_t kCycleMs = 30000;
// Counted from the last refresh that still listed a box of the provider. Only a refresh looks at
// it, so the connection can stay longer.
constexpr int64_t kProviderGraceMs = 120000;
constexpr int64_t kRetryAfterFailureS = 600;
constexpr int64_t kRetryAfterNoWsS = 86400;
constexpr int64_t kRetryAfterEarlyCloseS = 60;
constexpr int64_t kCloseWaitMs = 1000;
constexpr const char* kZBase32 = "ybndrfg8ejkmcpqxot1uwisza345h769";

// Boxes the thread serves: at the provider, not deleted, with usable credentials.
std::string servedBoxes() { return "serverId > 0 and state & " + std::to_string(BOX_MASK_WORKER_SKIP) + " = 0"; }

// Brings spellings of one provider to one map key: "p", "p/" and "p//" all become "p/". The
// socket's URL is built from the key and relies on that single slash.
std::string providerKey(const std::string& providerUrl) {
  std::string key = providerUrl;
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key + "/";
}

// A connection that went away takes its confirmations with it: the provider
// knows nothing of the boxes on the next one. Refusals stay.
void forgetSubscriptions(WsThreadState& ts, ProviderConnection& pc) {
  for (const std::string& uid : pc.boxset) {
    auto it = ts.boxMap.find(uid);
    if (it != ts.boxMap.end()) it->second.subscribed = 0;
  }
  // The rest of a half-received message will not arrive on another connection, so what was
  // gathered is dropped. Left in place, it would be joined to the first frame of the next one.
  pc.fragments = 0;
  pc.message.clear();
  pc.overCap = 0;
}

int64_t sendText(ProviderConnection& pc, const std::string& text) { return CURL_sendString(&pc.ws, text); }

}  // namespace

// ---------------------------------------------------------------- small tests

bool deadlinePassed(const DeadlineTimer& timer) { return deadlineRemaining(&timer) < 1; }

// A connection whose idle deadline ran out counts as gone even while its handle exists; the next
// wsSubscribe then opens a new socket.
bool wsUsable(const ProviderConnection& pc) { return pc.ws.curlHandle != nullptr && !deadlinePassed(pc.ws.idleDeadline); }

bool isBoxUid(const std::string& uid) {
  if (uid.size() != 32) return false;
  // strchr also finds the terminating zero of the alphabet string, so a zero byte in the uid has
  // to be excluded separately.
  return std::all_of(uid.begin(), uid.end(), [](char c) { return std::strchr(kZBase32, c) != nullptr && c != 0; });
}

std::string snipForLog(const std::string& text, int64_t maxLength) {
  if (static_cast<int64_t>(text.size()) <= maxLength) return text;
  // The 16 is the length of the snip marker. With maxLength 80 a text of 100 characters keeps (80
  // - 16) / 2 = 32 from each end; the length in front comes on top of that. Below 16 the half
  // would turn negative, so it is held at 0 and only the length and the marker remain.
  int64_t half = (maxLength - 16) / 2;
  if (half < 0) half = 0;
  return " len:" + numText(static_cast<int64_t>(text.size())) + " " + text.substr(0, static_cast<size_t>(half)) +
         "  ...[snip]...  " + text.substr(text.size() - static_cast<size_t>(half));
}

// ---------------------------------------------------------------- outgoing messages

std::string wsSubscribeMessage(const std::string& uid, const std::string& email, const std::string& accessCode,
                               int64_t boxId) {
  // The message holds the box's access code, which is why doSubscribe logs the uid and not this
  // text.
  Json box = Json::object();
  box["uid"] = uid;
  box["email"] = email;
  box["accessCode"] = accessCode;
  box["boxId"] = boxId;
  Json message = Json::object();
  message["op"] = "subscribe";
  message["boxes"] = Json::array({box});
  return jsonCompose(message);
}

std::string wsUnsubscribeMessage(const std::set<std::string>& uids) {
  Json list = Json::array();
  for (const std::string& uid : uids) {
    if (isBoxUid(uid)) {
      list.push_back(uid);
    } else {
      VLOG(LL_WARN, "not a box uid, left out: [" + snipForLog(uid, 80) + "]");
    }
  }
  // An empty result means there is nothing to send; wsSubscribe checks for it.
  if (list.empty()) return "";
  Json message = Json::object();
  message["op"] = "unsubscribe";
  message["boxes"] = list;
  return jsonCompose(message);
}

std::string wsLogoutMessage() {
  Json message = Json::object();
  message["op"] = "logout";
  return jsonCompose(message);
}

// ---------------------------------------------------------------- queues

int64_t pullBox(const std::string& uid) {
  // Uses the global appState, while dispatchRequest and pollBoxes go through ts.app. A result of 0
  // does not tell whether the push worked.
  VLOG(LL_VERB, "uid:" + uid);
  (void)queuePushString(appState.pullQueue.get(), uid);
  return 0;
}

int64_t pullRequest(const std::string& uid) {
  // wsSleep waits on this queue, so a request ends the thread's sleep, and wsWaitPass then takes
  // it out.
  VLOG(LL_VERB, "uid:" + uid);
  (void)queuePushString(appState.pullRequestQueue.get(), uid);
  return 0;
}

// Returns 1 when the caller has to queue a pull itself because no usable socket would announce
// changes. A usable connection or a refused box gives 0. An unknown box gives 0 too, but asks for
// a refresh that will add it.
int64_t shouldPull(WsThreadState& ts, const std::string& uid) {
  auto it = ts.boxMap.find(uid);
  if (it == ts.boxMap.end() || !it->second.conn) {
    VLOG(LL_WARN, "no boxStat by the uid '" + uid + "' in boxMap, triggering update");
    ts.app->subscriptionsChanged = true;
    return 0;
  }
  BoxStat& stat = it->second;
  if (!stat.refused && !wsUsable(*stat.conn)) {
    // A new connection is asked for only once the waiting time set by an earlier failure is over;
    // until then the box is merely polled. A retryAt of 0 means no wait is set.
    if (stat.conn->retryAt == 0 || stat.conn->retryAt < unixSeconds()) {
      VLOG(LL_VERB, "fire off reconnection attempt for uid:" + uid);
      ts.app->subscriptionsChanged = true;
    }
    return 1;
  }
  return 0;
}

int64_t dispatchRequest(WsThreadState& ts, const std::string& uid) {
  VLOG(LL_VERB, "uid:" + uid);
  // A box with a usable socket is left alone even though it was asked for.
  if (shouldPull(ts, uid) == 1) (void)queuePushString(ts.app->pullQueue.get(), uid);
  return 0;
}

// ---------------------------------------------------------------- incoming messages

int64_t parseSubscribe(ProviderConnection& pc, const Json& document) {
  // Each element answers for one box and is judged alone, so a bad one is skipped and the others
  // still count. Accepted or refused, a known box gets one pull.
  WsThreadState& ts = *pc.owner;
  VLOG(LL_VERB, "doing " + numText(static_cast<int64_t>(document.size())) + " elements");
  for (const Json& element : document) {
    std::string uid = jsonGetString(&element, "uid", "");
    VLOG(LL_VERB, "doing uid:" + uid);
    if (uid.size() < 32) {
      VLOG(LL_WARN, "uid [" + uid + "] is too short");
      continue;
    }
    auto it = ts.boxMap.find(uid);
    if (it == ts.boxMap.end()) {
      VLOG(LL_WARN, "we have no uid entry [" + uid + "]");
      continue;
    }
    std::string status = jsonGetString(&element, "status", "");
    if (status == "ok") {
      it->second.refused = 0;
      it->second.subscribed = 1;
    } else {
      VLOG(LL_WARN, "status [" + status + "] not valid");
      // Keeps shouldPull from polling the box and updateSubscriptions from adding it again on this
      // connection. A new connection subscribes the whole boxset, refused boxes included, and an
      // "ok" there lifts the refusal.
      it->second.refused = 1;
      it->second.subscribed = 0;
    }
    (void)pullBox(uid);
  }
  return 0;
}

// Called once per frame, with data pointing to the connection. Fragments are gathered in
// pc.message until a frame with fin set; fragments counts the frames held so far, so three frames
// take it to 1, 2 and back to 0. Each path returns length, so the frame counts as consumed even
// when its content was unusable.
int64_t wsCb(const uint8_t* payload, int64_t length, uint8_t opcode, uint8_t fin, void* data) {
  auto& pc = *static_cast<ProviderConnection*>(data);
  VLOG(LL_VERB, "len:" + numText(length) + " op:" + hexText(opcode) + " fin:" + numText(fin) + " pc:" + pc.ws.url);
  // With no fragments waiting, a close is handled at once; otherwise the text gathered so far is
  // looked at first.
  if (opcode == 8 && pc.fragments == 0) {
    (void)doClose(payload, length, pc, 1);
    return length;
  }
  if (opcode == 9) {
    VLOG(LL_VERB, "ignoring handled ping");
    return length;
  }
  if (opcode != 8) {
    // A frame without content may come with a null payload, from which a std::string must not be
    // built.
    std::string text = payload ? std::string(reinterpret_cast<const char*>(payload), static_cast<size_t>(length))
                               : std::string();
    VLOG(LL_VERB, "got '" + snipForLog(text, 250) + "'");
    if (pc.fragments == 0) pc.overCap = 0;
    // The size is tested before the text is appended, so a message never grows past the limit. For
    // a first frame the old content of pc.message does not count, since it would be replaced.
    if (pc.overCap || static_cast<int64_t>((pc.fragments == 0 ? 0 : pc.message.size()) + text.size()) > WS_MESSAGE_MAX) {
      if (!pc.overCap)
        VLOG(LL_CRIT, "A message from " + pc.ws.url + " went past " + numText(WS_MESSAGE_MAX) + " bytes; it is dropped");
      pc.overCap = 1;
      pc.message.clear();
      // clear() alone would keep the large buffer allocated for as long as the connection lives.
      pc.message.shrink_to_fit();
      if (fin == 0) {
        // The remaining frames still have to be counted until fin, or the next one would be taken
        // for the start of a new message.
        ++pc.fragments;
        return length;
      }
      // The last frame of the dropped message: nothing of it is handled.
      pc.fragments = 0;
      pc.overCap = 0;
      return length;
    }
    if (pc.fragments == 0) {
      pc.message = std::move(text);
    } else {
      pc.message += text;
    }
    if (fin == 0) {
      ++pc.fragments;
      return length;
    }
    pc.fragments = 0;
  }
  // A complete message (or the text gathered before a close). It is taken out
  // of the connection, so nothing of it is handled twice.
  std::string message;
  message.swap(pc.message);
  pc.fragments = 0;
  std::vector<JsonDoc> documents;
  if (jsonParseMulti(message, documents, true) != 1) {
    VLOG(LL_CRIT, "Unable to parse response JSON from [" + pc.ws.url + "] Response [" + message + "]");
    return length;
  }
  for (const JsonDoc& doc : documents) {
    const Json& root = *doc;
    // The first element decides the kind of array: a string means a list of changed uids, anything
    // else the answers to subscriptions. Other documents are only logged.
    if (!root.is_array() || root.empty()) {
      VLOG(LL_VERB, "Not interested in part of response JSON from [" + pc.ws.url + "] Response [" +
                        jsonCompose(root) + "]");
    } else if (!root[0].is_string()) {
      VLOG(LL_VERB, "parsing subscribe");
      (void)parseSubscribe(pc, root);
    } else {
      VLOG(LL_VERB, "triggering pulls");
      for (const Json& element : root) {
        std::string uid = element.is_string() ? element.get<std::string>() : std::string();
        // Only uids of this connection's own boxes are pulled, so one provider cannot trigger
        // pulls for another's. An element that is not a string becomes "", which the refresh query
        // keeps out of boxset.
        if (pc.boxset.count(uid)) {
          (void)pullBox(uid);
        } else {
          VLOG(LL_WARN, "uid [" + uid + "] not found");
        }
      }
    }
  }
  if (opcode == 8) (void)doClose(payload, length, pc, 0);
  return length;
}

int64_t doClose(const uint8_t* payload, int64_t length, ProviderConnection& pc, int64_t noPendingMessage) {
  uint16_t status = 0;
  std::string reason = CURL_getCloseStatus(payload, length, &status);
  if (!pc.boxset.empty()) {
    VLOG(LL_VERB, "provider " + pc.ws.url + " closed w/code:" + numText(status) + " desc:" + reason);
    // Asks for a refresh, which opens the socket again unless retryAt forbids it. A connection
    // whose boxset was emptied at logout skips this, so its close brings no reconnection.
    if (noPendingMessage != 0) pc.owner->app->subscriptionsChanged = true;
  } else {
    VLOG(LL_VERB, "closing con from " + pc.ws.url + " w/code:" + numText(status) + " desc:" + reason);
  }
  // A provider that closes before it confirmed any subscription would be
  // asked again at once, in a loop that keeps the thread and the provider
  // busy: such a close waits a minute, with the boxes polled meanwhile.
  bool served = false;
  for (const std::string& uid : pc.boxset) {
    auto it = pc.owner->boxMap.find(uid);
    if (it != pc.owner->boxMap.end() && it->second.subscribed) served = true;
  }
  if (!served) {
    VLOG(LL_WARN, "provider " + pc.ws.url + " closed before serving a box; next attempt in " +
                      numText(kRetryAfterEarlyCloseS) + " s");
    pc.retryAt = unixSeconds() + kRetryAfterEarlyCloseS;
  }
  // Has to follow the loop above, which reads the subscribed marks that are cleared here.
  forgetSubscriptions(*pc.owner, pc);
  return 0;
}

// ---------------------------------------------------------------- subscriptions

int64_t doSubscribe(WsThreadState& ts, ProviderConnection& pc, const std::set<std::string>& uids) {
  // The result is 1 for success, unlike the send calls, where 0 is success; having nothing to
  // subscribe counts as success.
  if (uids.empty()) return 1;
  for (const std::string& uid : uids) {
    VLOG(LL_VERB, "subscribing to uid:" + uid);
    BoxStat empty;
    auto it = ts.boxMap.find(uid);
    const BoxStat& stat = it == ts.boxMap.end() ? empty : it->second;
    int64_t rc = sendText(pc, wsSubscribeMessage(uid, stat.email, stat.accessCode, stat.serverId));
    if (rc != 0) {
      VLOG(LL_CRIT, "send failed ret: " + numText(rc) + " curl ec:" + numText(pc.ws.curlCode) +
                        " wslay ec:" + numText(pc.ws.lastError));
      pc.retryAt = unixSeconds() + kRetryAfterFailureS;
      // The first failed send ends the loop, so the remaining boxes stay unsubscribed until a
      // later refresh.
      return 0;
    }
  }
  return 1;
}

int64_t postLogout(ProviderConnection& pc) {
  int64_t rc = sendText(pc, wsLogoutMessage());
  if (rc != 0)
    VLOG(LL_CRIT, "send failed ret: " + numText(rc) + " curl ec:" + numText(pc.ws.curlCode) + " wslay ec:" + numText(pc.ws.lastError));
  // Set even when the send failed, so the logout is tried once and not again at each refresh.
  pc.loggedOut = 1;
  return 0;
}

int64_t wsSubscribe(WsThreadState& ts, ProviderConnection& pc) {
  int64_t now = unixSeconds();
  // The wait holds back new subscriptions on an open socket as well, not only a new connection.
  if (now < pc.retryAt) return 0;
  bool opened = false;
  if (!wsUsable(pc)) {
    forgetSubscriptions(ts, pc);
    // The context in force now (a proxy change replaces it); the connection keeps it alive.
    std::shared_ptr<const CurlContext> ctx = getCurlCtx();
    // ws.ctx is a plain pointer, so ctxRef has to hold the context as long as the socket uses it.
    // When there is no current context, the previous one stays.
    if (ctx) pc.ctxRef = std::move(ctx);
    pc.ws.ctx = pc.ctxRef.get();
    VLOG(LL_VERB, "opening socket to:" + pc.ws.url);
    int64_t rc = CURL_openSocket(&pc.ws);
    if (rc != 0) {
      VLOG(LL_VERB, "socket open failed ec:" + numText(rc) + " curlEc:" + numText(pc.ws.curlCode) +
                        " http code:" + numText(pc.ws.httpCode));
      // A 404 waits 86400 s, any other failure 600 s. Meanwhile shouldPull returns 1 for the
      // provider's boxes, so they are polled.
      if (pc.ws.httpCode == 404) {
        VLOG(LL_VERB, "provider doesn't support WS we'll retry tomorrow");
        pc.retryAt = now + kRetryAfterNoWsS;
      } else {
        VLOG(LL_VERB, "provider has issues we'll retry later");
        pc.retryAt = now + kRetryAfterFailureS;
      }
      return 0;
    }
    pc.retryAt = 0;
    opened = true;
  }
  if (opened) {
    // A new connection carries no subscription yet: every box of the provider
    // is subscribed on it, not only the ones this refresh added.
    VLOG(LL_VERB, "subscribing to initial boxset");
    (void)doSubscribe(ts, pc, pc.boxset);
    return 0;
  }
  if (pc.toAdd.empty() && pc.toDel.empty()) return 0;
  VLOG(LL_VERB, "subscribing to new boxes");
  // Additions go before removals; when one fails, the removals are not sent either.
  if (doSubscribe(ts, pc, pc.toAdd) == 0) return 0;
  if (!pc.toDel.empty()) {
    VLOG(LL_VERB, "unsubscribing obsolete boxes");
    std::string message = wsUnsubscribeMessage(pc.toDel);
    if (!message.empty() && sendText(pc, message) != 0) pc.retryAt = unixSeconds() + kRetryAfterFailureS;
  }
  return 0;
}

// Brings boxMap, providerMap and the sockets in line with the database in a fixed order: listed
// boxes are added and stamped, unlisted ones are erased, then each provider is subscribed, logged
// out or removed. What still carries an older stamp afterwards was not listed this time.
int64_t updateSubscriptions(WsThreadState& ts) {
  // The stamp tells this refresh's listings from older ones, so it must differ
  // from the last one even when the clock did not move.
  int64_t stamp = std::max(timerMs(), ts.lastStamp + 1);
  ts.lastStamp = stamp;
  VLOG(LL_FLOW, "starting");
  // The rows are copied out so that the query is finished before the slow work on the sockets
  // begins.
  struct Row {
    std::string uid, providerUrl, email, accessCode;
    int64_t serverId;
  };
  std::vector<Row> rows;
  if (sqlQuery("select uid, providerUrl, serverId, email, accessCode from boxes where " + servedBoxes() +
                   " and uid != ''",
               {}, 0, 0) == 0) {
    while (sqlNext()) rows.push_back({sqlText(0), sqlText(1), sqlText(3), sqlText(4), sqlInt64(2)});
  }
  sqlFinish();

  for (const Row& row : rows) {
    std::string key = providerKey(row.providerUrl);
    auto found = ts.boxMap.find(row.uid);
    if (found == ts.boxMap.end()) {
      BoxStat stat;
      stat.serverId = row.serverId;
      stat.email = row.email;
      stat.accessCode = row.accessCode;
      found = ts.boxMap.emplace(row.uid, std::move(stat)).first;
      VLOG(LL_VERB, "added new boxStat:" + row.uid + " to boxMap");
    }
    BoxStat& stat = found->second;
    stat.lastSeen = stamp;
    if (!stat.conn) {
      auto& slot = ts.providerMap[key];
      if (!slot) {
        slot = std::make_unique<ProviderConnection>();
        VLOG(LL_VERB, "added new pc:" + key + " to providerMap");
      }
      ProviderConnection& pc = *slot;
      // The connection lives behind a unique_ptr, so its address stays the same while providerMap
      // changes. The callback data and stat.conn both depend on that.
      pc.owner = &ts;
      pc.ws.url = key + "vnws";
      pc.ws.onMessage = &wsCb;
      pc.ws.onMessageData = &pc;
      pc.ctxRef = getCurlCtx();
      pc.ws.ctx = pc.ctxRef.get();
      stat.conn = &pc;
      VLOG(LL_VERB, "set pc:" + key + " for uid:" + row.uid);
    }
    ProviderConnection& pc = *stat.conn;
    // The start value doubles as the mark "listed in this refresh", which the comparisons with
    // stamp below rely on.
    deadlineStart(&pc.seen, kProviderGraceMs, stamp);
    if (!pc.boxset.count(row.uid)) {
      pc.boxset.insert(row.uid);
      pc.toAdd.insert(row.uid);
    }
    // Takes up again the boxes whose earlier subscription was not sent or not answered. toAdd is a
    // set, so a box inserted just above is not sent twice.
    if (!stat.refused && !stat.subscribed && wsUsable(pc)) pc.toAdd.insert(row.uid);
  }

  std::vector<std::string> gone;
  for (auto& [uid, stat] : ts.boxMap) {
    if (stat.lastSeen == stamp) continue;
    // A single unsubscribe is worth sending only if the provider still has listed boxes; otherwise
    // the whole connection is logged out or removed below.
    if (stat.conn && stat.conn->seen.start == stamp) {
      stat.conn->boxset.erase(uid);
      if (wsUsable(*stat.conn)) stat.conn->toDel.insert(uid);
    }
    gone.push_back(uid);
  }
  for (const std::string& uid : gone) ts.boxMap.erase(uid);

  std::vector<std::string> removals;
  for (auto& [key, slot] : ts.providerMap) {
    ProviderConnection& pc = *slot;
    // Say a provider was last listed at stamp 10000. A refresh at 100000 finds 30000 ms of grace
    // left and logs out; one at 140000 is past the end at 130000 and removes it. A socket that is
    // no longer usable is removed without waiting.
    if (pc.seen.start == stamp) {
      (void)wsSubscribe(ts, pc);
    } else if (!wsUsable(pc) || deadlinePassed(pc.seen)) {
      removals.push_back(key);
    } else if (pc.loggedOut == 0) {
      pc.boxset.clear();
      (void)postLogout(pc);
    }
  }
  for (const std::string& key : removals) {
    VLOG(LL_VERB, "removing url:" + key + " from providerMap");
    auto it = ts.providerMap.find(key);
    // Boxes still pointing here were removed from boxMap above.
    (void)CURL_closeSocket(&it->second->ws, kCloseWaitMs);
    ts.providerMap.erase(it);
  }
  for (auto& [key, slot] : ts.providerMap) {
    // Both sets are valid for one refresh only. An addition that was not sent is found again
    // through the subscribed mark.
    slot->toAdd.clear();
    slot->toDel.clear();
  }
  VLOG(LL_FLOW, "finished");
  return 0;
}

// ---------------------------------------------------------------- the thread

int64_t pollBoxes(WsThreadState& ts) {
  std::vector<std::string> uids;
  if (sqlQuery("select uid from boxes where " + servedBoxes(), {}, 0, 0) == 0) {
    while (sqlNext()) uids.push_back(sqlText(0));
  }
  sqlFinish();
  for (const std::string& uid : uids) {
    if (shouldPull(ts, uid) == 1) (void)queuePushString(ts.app->pullQueue.get(), uid);
  }
  return 0;
}

int64_t wsWaitPass(WsThreadState& ts) {
  // Quit is checked before each item, so a long queue does not hold up the end of the program.
  while (!ts.app->quitFlag.load()) {
    auto item = queueTryPopAs<std::string>(ts.app->pullRequestQueue.get());
    if (!item) break;
    (void)dispatchRequest(ts, *item);
  }
  // The callbacks run while this loop walks providerMap. They may only set flags and change
  // entries; adding or erasing connections is left to updateSubscriptions, which runs outside the
  // loop.
  for (auto& [key, slot] : ts.providerMap) {
    ProviderConnection& pc = *slot;
    if (!wsUsable(pc)) continue;
    int64_t rc = CURL_recv(&pc.ws);
    if (rc != 0)
      VLOG(LL_WARN, "receive failed ret: " + numText(rc) + " curl ec:" + numText(pc.ws.curlCode) + " http code:" +
                        numText(pc.ws.httpCode) + " wslay ec:" + numText(pc.ws.lastError));
  }
  return 0;
}

WaitResult wsSleep(WsThreadState& ts, int64_t deadlineMs) {
  WaitOn on;
  on.queue = ts.app->pullRequestQueue.get();
  on.waker = &ts.app->subscriptionsChanged.waker();
  on.quit = &ts.app->quitFlag;
  for (auto& [key, slot] : ts.providerMap) {
    ProviderConnection& pc = *slot;
    if (!wsUsable(pc)) continue;
    // Bytes already taken from the socket but not yet handed on, or a pass
    // that received something (the TLS layer may hold more): look again first.
    if (pc.ws.passRecvBytes > 0 || pc.ws.recvRead < pc.ws.recvLength) return WAIT_READY;
    curl_socket_t sock = CURL_SOCKET_BAD;
    // A connection without an active socket adds nothing to wait on; the queue, the flag, quit and
    // the deadline still end the sleep.
    if (curl_easy_getinfo(pc.ws.curlHandle.get(), CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK && sock != CURL_SOCKET_BAD)
      on.fds.push_back({static_cast<int>(sock), POLLIN, 0});
  }
  return waitUntil(on, deadlineMs);
}

int64_t wsCloseAll(WsThreadState& ts, int64_t waitMs) {
  for (auto& [key, slot] : ts.providerMap) {
    if (slot->ws.curlHandle) (void)CURL_closeSocket(&slot->ws, waitMs);
  }
  // The entries go first, since they hold plain pointers to the connections destroyed next.
  ts.boxMap.clear();
  ts.providerMap.clear();
  return 0;
}

void wsThread(AppState* state) {
  setThreadName("tWs");
  ThreadBlock& tb = threadBlock();
  int64_t rc = openDb(tb.db, "");
  // A failed open is only logged and the loop runs all the same.
  if (rc != 0) VLOG(LL_WARN, "Cannot open the database: " + numText(rc));
  VLOG(LL_VERB, std::string("db handle ") + (tb.db ? "open" : "missing"));
  WsThreadState ts;
  ts.app = state;
  // Makes the first turn of the loop build the subscriptions without waiting for a change.
  state->subscriptionsChanged = true;
  while (!state->quitFlag.load()) {
    DeadlineTimer cycle;
    deadlineStart(&cycle, kCycleMs, 0);
    // The flag is taken and cleared in one step before the refresh. A change reported while the
    // refresh runs sets it again and gets a refresh of its own; clearing it afterwards would lose
    // that change.
    if (state->subscriptionsChanged.exchange(false)) {
      (void)updateSubscriptions(ts);
      // Opening sockets can take a while, so quit is looked at again before the polling.
      if (state->quitFlag.load()) break;
    }
    (void)pollBoxes(ts);
    // Until the cycle's end the thread sleeps on its sockets, its request
    // queue and the "subscriptions changed" flag; quit wakes it at once. The
    // real-time bound ends the cycle too when a test's clock stands still.
    auto realEnd = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(std::max<int64_t>(0, deadlineRemaining(&cycle)));
    for (;;) {
      (void)wsWaitPass(ts);
      // The flag is only read here; the outer loop clears it when it starts the refresh.
      if (state->quitFlag.load() || state->subscriptionsChanged.load()) {
        VLOG(LL_VERB, "break for update or quit");
        break;
      }
      if (deadlineRemaining(&cycle) <= 0 || std::chrono::steady_clock::now() >= realEnd) break;
      (void)wsSleep(ts, std::min(cycle.end, timerMs() + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            realEnd - std::chrono::steady_clock::now())
                                                            .count()));
    }
  }
  // Connections are let go without a closing handshake: the program is ending.
  ts.providerMap.clear();
  ts.boxMap.clear();
  (void)closeDb(tb.db);
  tb.db = nullptr;
  VLOG(LL_VERB, "Closed db handle");
}
