#include "protocol/boxrequest.h"

#include <memory>
#include <mutex>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "crypto/kelvox.h"
#include "crypto/randomhex.h"
#include "net/http.h"
#include "protocol/proto.h"
#include "sdk/session.h"
#include "store/boxcreds.h"
#include "store/db.h"
#include "store/dbconst.h"

namespace {

void setBoxError(int64_t code, const std::string* text) {
  ThreadBlock& tb = threadBlock();
  tb.sdkLastError = code;
  if (text) tb.sdkLastErrorText = *text;
}

// The box's folder name for the texts shown to the user; "" when the row is gone.
std::string boxNameOf(int64_t boxId) {
  if (sqlQuery("select name from boxes where id = ?", {boxId}, 1, 0) != 0) return "";
  std::string name = sqlText(0);
  sqlFinish();
  return name;
}

// The box the provider does not know (48): marked deleted and refused, and
// reported, once per box and run. Two threads that get 48 for the same box at
// the same time report it once.
void markVanished(int64_t boxId, const std::string& boxName) {
  std::lock_guard<std::mutex> lock(appState.vanishedBoxMutex);
  const std::string key = std::to_string(boxId);
  if (appState.vanishedBoxes.count(key)) return;
  appState.vanishedBoxes[key] = 1;
  (void)sqlExec("update boxes set state = state | " + std::to_string(BOX_GONE | BOX_DELETED) + " where id = ?",
                {boxId});
  aevPush(AEV_BOX_GONE, boxId, boxName);
}

// The text was parsed with the depth bound; the walk keeps its own bound all
// the same, so that it cannot outgrow the stack whatever it is handed.
void maskMembers(BoxRequest& value, int64_t depth = 0) {
  if (depth > JSON_MAX_DEPTH) {
    value = "---DEEP---";
    return;
  }
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if ((it.key() == "accessCode" || it.key() == "userCode") && it.value().is_string())
        it.value() = "---ACCESSCODE---";
      else
        maskMembers(it.value(), depth + 1);
    }
  } else if (value.is_array()) {
    for (auto& v : value) maskMembers(v, depth + 1);
  }
}

}  // namespace

namespace {
std::mutex boxGoneMutex;
BoxGoneHandler installedBoxGoneHandler;
}  // namespace

void setBoxGoneHandler(BoxGoneHandler handler) {
  std::lock_guard<std::mutex> lock(boxGoneMutex);
  installedBoxGoneHandler = std::move(handler);
}

BoxGoneHandler boxGoneHandler() {
  std::lock_guard<std::mutex> lock(boxGoneMutex);
  return installedBoxGoneHandler;
}

int64_t speedLimitOf(const char* key) {
  // A value that is not a plain number (or absurdly large) means no limit.
  const std::string text = Trim(getSetting(key));
  if (text.empty() || text.size() > 12 || IsAllDigits(text, false) != 1) return 0;
  return std::stoll(text) * 1000;
}

std::string clientVersionText() { return Trim(SESSION_APP_VERSION); }

BoxRequest boxRequestBase(const BoxCredentials& creds, const std::string& op) {
  BoxRequest r = BoxRequest::object();
  r["clientOs"] = "linux";
  r["clientVersion"] = clientVersionText();
  r["op"] = op;
  r["email"] = creds.email;
  r["accessCode"] = creds.accessCode;
  r["boxId"] = creds.serverId;
  return r;
}

std::string composeBoxRequest(const BoxRequest& request) {
  return request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string maskedRequestText(const std::string& text) {
  BoxRequest parsed = jsonParseOrdered(text);
  if (parsed.is_discarded() || !parsed.is_object()) return "[" + std::to_string(text.size()) + " bytes]";
  maskMembers(parsed);
  return composeBoxRequest(parsed);
}

int64_t lastBoxError() { return threadBlock().sdkLastError; }
std::string lastBoxErrorText() { return threadBlock().sdkLastErrorText; }

std::string serverErrorText(int64_t code, const std::string& /*detail*/, const std::string& value1,
                            const std::string& value2) {
  const std::string no = std::to_string(code);
  const std::string title = getErrorMessage(code, {{"VAL1", value1}, {"VAL2", value2}, {"NO", no}});
  const std::string explanation = getErrorMessage(code + 1000, {{"VAL1", value1}, {"VAL2", value2}, {"NO", no}});
  if (title.empty()) return getErrorMessage(1999);
  if (explanation.empty()) return getErrorMessage(2004);
  return explanation;
}

void notifyOutdatedClient() {
  std::string text = errorCodeText(PROTO_OUTDATED_CLIENT, "", "", "") + "\n\n" +
                     serverErrorText(PROTO_OUTDATED_CLIENT, "", "", "");
  VLOG(LL_VERB, text);
  aevPush(AEV_NOTIFICATION, 0, text);
}

int64_t verifyBoxCreds(const BoxCredentials& creds) {
  if (creds.state & BOX_CREDS_BROKEN) {
    // Already marked and reported when the credentials were loaded.
    VLOG(LL_WARN, "box " + creds.name + " has broken credentials; nothing is sent for it");
    return PROTO_BROKEN_CREDENTIALS;
  }
  if (verifyCredsOf(creds.email, creds.accessCode, creds.name) == 1) return 0;
  // The same marking and the one notice as when the credentials are loaded.
  reportBrokenCredentials(creds.boxId, creds.name);
  return PROTO_BROKEN_CREDENTIALS;
}

namespace {

// The provider's answer judged: the reply when its "status" is "OK" (and for
// the code 47), else none with the code and text set and the codes the
// client acts on acted on.
JsonDoc judgedReply(int64_t boxId, JsonDoc reply) {
  if (jsonGetString(reply.get(), "status", "") == "OK") return reply;

  int64_t code = jsonGetNumber(reply.get(), "code", 0);
  const std::string desc = jsonGetString(reply.get(), "desc", "");
  VLOG(LL_VERB, "Got failure code [" + std::to_string(code) + "] desc [" + desc + "]");
  if (code == 0) code = PROTO_BROKEN_CREDENTIALS;  // 99: a failure without a code
  setBoxError(code, &desc);

  switch (code) {
    case PROTO_OUTDATED_CLIENT:
      notifyOutdatedClient();
      return nullptr;
    case PROTO_BOX_FULL: {
      const std::string name = boxNameOf(boxId);
      aevPush(AEV_NOTIFICATION, 0, appTextFmt(10, {{"BOXNAME", name}}));
      return reply;
    }
    case PROTO_BOX_GONE:
      markVanished(boxId, boxNameOf(boxId));
      return nullptr;
    case PROTO_INVALID_LOGIN: {
      // The provider no longer accepts this member. The box leaves this
      // computer's records, but the user's files and the box-list entry stay:
      // the answer concerns the membership, not the user's data.
      const std::string name = boxNameOf(boxId);
      BoxGoneHandler handler = boxGoneHandler();
      int64_t removed = handler ? handler(boxId) : 0;
      if (removed != 0)
        VLOG(LL_CRIT, "Failed to remove box id:" + std::to_string(boxId) + " ec:" + std::to_string(removed));
      aevPush(AEV_NOTIFICATION, 0, appTextFmt(115, {{"NAME", name}}));
      return nullptr;
    }
    default:
      return nullptr;
  }
}

// A pull answered by a test's provider (ProviderRequestHooks::pull) instead
// of the network: false when none is installed or the request is no pull.
bool hookedPull(int64_t boxId, const std::string& fields, JsonDoc* reply) {
  const std::shared_ptr<ProviderRequestHooks> h = providerRequestHooks();
  if (!h || !h->pull) return false;
  const JsonDoc request = jsonParse(fields);
  if (!request || jsonGetString(request.get(), "op", "") != "pull") return false;
  *reply = h->pull(boxId, *request);
  return true;
}

}  // namespace

JsonDoc postToBox(int64_t boxId, const std::string& providerUrl, const std::string& fields,
                  const std::string& filePath) {
  const std::string url = providerUrl + "box.php";
  // A batch of writes (a folder pass) must not hold the database's write
  // lock while the provider answers.
  (void)dbBatchCommit();
  if (isLogLevel(LL_VERB))
    VLOG(LL_VERB, "url:" + url + " file:" + filePath + " request:" + maskedRequestText(fields));
  if (JsonDoc answer; hookedPull(boxId, fields, &answer)) {
    setBoxError(0, nullptr);
    if (!answer || !answer->is_object()) {
      const int64_t code = answer ? PROTO_BAD_REPLY : PROTO_NO_CONNECTION;
      const std::string text = getErrorMessage(code);
      setBoxError(code, &text);
      return nullptr;
    }
    return judgedReply(boxId, std::move(answer));
  }

  HttpRequest request;
  std::shared_ptr<const CurlContext> ctx = getCurlCtx();
  CURL_InitRequest(url, &request, ctx.get());
  request.fields["data"] = FormField{fields, 0, {}};
  if (!filePath.empty()) {
    request.fields["file"] = FormField{filePath, 1, {}};
    request.maxUploadSpeed = speedLimitOf("speedUpload");
  }
  setBoxError(0, nullptr);
  int64_t rc = CURL_doRequest(&request);
  if (isLogLevel(LL_VERB))
    VLOG(LL_VERB, "rc:" + std::to_string(rc) + " curl:" + std::to_string(request.curlCode) +
                      " response:" + maskedRequestText(request.response));

  if (request.overCap) {
    // Logged where it happened; a reply that does not end is as unusable as
    // one that is not JSON.
    const std::string text = getErrorMessage(PROTO_BAD_REPLY);
    setBoxError(PROTO_BAD_REPLY, &text);
    return nullptr;
  }
  if (request.response.empty()) {
    const std::string text = getErrorMessage(PROTO_NO_CONNECTION);
    setBoxError(PROTO_NO_CONNECTION, &text);
    VLOG(LL_VERB, "Unable to connect to [" + url + "]");
    return nullptr;
  }
  JsonDoc reply = jsonParse(request.response);
  if (!reply || !reply->is_object()) {
    const std::string text = getErrorMessage(PROTO_BAD_REPLY);
    setBoxError(PROTO_BAD_REPLY, &text);
    VLOG(LL_CRIT, "Unable to parse [" + maskedRequestText(fields) + "] response JSON from [" + url + "] Response [" +
                      request.response.substr(0, 2048) + "]");
    return nullptr;
  }
  return judgedReply(boxId, std::move(reply));
}

int64_t newCipherRecipe(std::string& iv, std::string& recipe) {
  int64_t error = 0;
  iv = GenerateRandomHEX(128, &error);
  if (error != 0 || iv.size() != 32) {
    VLOG(LL_CRIT, "Failed to make an IV. ec:" + std::to_string(error));
    iv.clear();
    recipe.clear();
    return error != 0 ? error : PROTO_BROKEN_CREDENTIALS;
  }
  recipe = "cbc-aes-256|" + iv;
  return 0;
}

int64_t encryptBoxValue(const std::string& plain, const std::string& boxKey, const std::string& iv,
                        std::string& out) {
  int64_t error = 0;
  out = EncryptString("cbc-aes-256", plain, boxKey, &error, iv);
  if (error != 0 || (out.empty() && !plain.empty())) {
    VLOG(LL_CRIT, "Failed to encrypt a value of " + std::to_string(plain.size()) + " bytes. ec:" +
                      std::to_string(error));
    out.clear();
    return error != 0 ? error : PROTO_BROKEN_CREDENTIALS;
  }
  return 0;
}
