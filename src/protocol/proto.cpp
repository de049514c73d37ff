// The box, member, event and list requests, and the credential check before every box request.
#include "protocol/proto.h"

#include <mutex>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "core/errors.h"
#include "core/lang.h"
#include "core/log.h"
#include "core/safepath.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "crypto/hash.h"
#include "protocol/boxlist.h"
#include "protocol/boxrequest.h"
#include "protocol/container.h"
#include "protocol/invitemail.h"
#include "sdk/sdkrequest.h"
#include "sdk/sdksession.h"
#include "sdk/session.h"
#include "store/boxcreds.h"
#include "store/boxuid.h"
#include "store/db.h"

namespace {

std::mutex hooksMutex;
std::shared_ptr<ProviderRequestHooks> requestHooks;  // guarded by hooksMutex

// Hands out a copy of the shared pointer, so the caller can use the hooks after the lock is
// released, and they stay alive for the running call even when setProviderRequestHooks replaces
// them meanwhile.
std::shared_ptr<ProviderRequestHooks> hooks() {
  std::lock_guard<std::mutex> lock(hooksMutex);
  return requestHooks;
}

// A failure of a request the user's account makes (the box list, metrics):
// the GUI thread shows the error dialog at once; a worker must never open a
// window and hands it to the GUI as an error event instead.
void reportAccountFailure(int64_t code, const std::string& text) {
  if (threadBlock().threadName == "main")
    showErrorDialog(code, text);
  else
    aevPush(AEV_ERROR, code, text);
}

// A decimal number that the provider sends as a string; 0 for anything else.
int64_t stringNumber(const Json* reply, const char* name) {
  const Json* m = jsonMemberOfType(reply, name, JSON_STRING);
  if (!m) return 0;
  const std::string& text = m->get_ref<const std::string&>();
  // Eighteen digits are at most 999999999999999999, which fits int64_t, so std::stoll cannot
  // overflow; a text of nineteen digits gives 0. Callers cannot tell such a 0 from a real "0".
  if (text.empty() || text.size() > 18 || IsAllDigits(text, false) != 1) return 0;
  return std::stoll(text);
}

// A box container for the log: its sealed lines are left out as well.
std::string maskedContainer(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; the output gets a newline after
    // it all the same.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    size_t eq = line.find('=');
    std::string key = eq == std::string::npos ? "" : line.substr(0, eq);
    // The text before the first "=" has to match exactly: "AccessCode=abc" is logged as
    // "AccessCode=---ACCESSCODE---", while a line with another key passes unchanged. A further
    // container field that must stay out of the log needs its key here.
    if (key == "AccessCode" || key == "ObjectName" || key == "ProviderUrl") line = key + "=---ACCESSCODE---";
    out += line + "\n";
    start = end + 1;
  }
  return out;
}

// One plain SDK request whose reply is decrypted ("getBoxList",
// "getMetrics"). After error 1 (the provider forgot the session) the thread
// logs in again and asks once more.
JsonDoc accountRequest(const std::string& op) {
  // getSession sets this when the thread already had a session. Such a session belongs to an outer
  // caller and has to outlive this request; one opened here is freed here.
  int64_t reused = 0;
  if (int64_t rc = getSession(reused); rc != 0) {
    // Callers learn the reason for an empty reply from sdkLastError, so the code of a failed login
    // has to be stored there too.
    threadBlock().sdkLastError = rc;
    return nullptr;
  }
  BoxRequest request = BoxRequest::object();
  request["op"] = op;
  const std::string text = composeOrdered(request);
  JsonDoc reply = getEncodedResponse(threadBlock().sdkSession, text, "", 0, 1, "", "");
  if (!reused) freeThreadSession();
  // Only a missing reply together with code 1 leads to the second attempt. A reply is returned as
  // it is, and any other code is left for the caller to report.
  if (reply || threadBlock().sdkLastError != 1) return reply;

  VLOG(LL_WARN, "the provider no longer knows the session; logging in again for " + op);
  // The old session has to go first, even a reused one, or getSession could hand back the very
  // session the provider has forgotten.
  freeThreadSession();
  if (getSession(reused) != 0) return nullptr;
  reply = getEncodedResponse(threadBlock().sdkSession, text, "", 0, 1, "", "");
  freeThreadSession();
  return reply;
}

}  // namespace

// Installing a null pointer takes the hooks away, and the requests go to the provider again.
void setProviderRequestHooks(std::shared_ptr<ProviderRequestHooks> h) {
  std::lock_guard<std::mutex> lock(hooksMutex);
  requestHooks = std::move(h);
}

std::shared_ptr<ProviderRequestHooks> providerRequestHooks() { return hooks(); }

// Works in three stages under one session: the owner's name and a note are encrypted with the new
// box key, the box is registered at the provider, and its container goes into the user's box list.
// Hooks without a newBox function leave the real request in place. When no session can be had,
// serverId and microTime are not written.
std::string postNewBox(const std::string& name, const std::string& description, const std::string& accessCode,
                       const std::string& boxKey, int64_t& serverId, int64_t& microTime, int64_t& error) {
  auto h = hooks();
  if (h && h->newBox) return h->newBox(name, description, accessCode, boxKey, serverId, microTime, error);
  int64_t reused = 0;
  if ((error = getSession(reused)) != 0) return "";

  const std::string email = getSetting("email");
  const std::string ownName = getSetting("name");
  std::string iv, recipe, encName, encNotes, objectName;
  // From here on code holds the first failure, and each later stage runs only while it is 0.
  // Nothing returns early, because the session has to be freed at the end.
  int64_t code = newCipherRecipe(iv, recipe);
  // Both values are encrypted with the one iv that was made together with recipe. The request
  // carries that recipe as "cipher", so a value encrypted with another iv would not fit it.
  if (code == 0) code = encryptBoxValue(ownName, boxKey, iv, encName);
  if (code == 0) code = encryptBoxValue(appText(16), boxKey, iv, encNotes);
  int64_t boxId = 0, stamp = 0;
  if (code == 0) {
    // The operation "createBox" is passed to getEncodedResponse as an argument, whereas
    // accountRequest writes its operation into the request text as "op".
    BoxRequest request = BoxRequest::object();
    request["userEmail"] = email;
    request["userName"] = encName;
    request["userNotes"] = encNotes;
    request["userCode"] = accessCode;
    request["cipher"] = recipe;
    JsonDoc reply = getEncodedResponse(threadBlock().sdkSession, composeOrdered(request), "createBox", 1, 1, "", "");
    if (!reply) {
      code = threadBlock().sdkLastError;
      // A missing reply must not count as success, even when the SDK left no code.
      if (code == 0) code = PROTO_BROKEN_CREDENTIALS;
      // Maintenance of the provider's box service (53) is not worth a
      // message when a worker meets it; it tries again later.
      if (code != 53 || threadBlock().threadName == "main") aevPush(AEV_ERROR, code, threadBlock().sdkLastErrorText);
    } else {
      // A missing or malformed number becomes 0 here and does not fail the creation.
      boxId = stringNumber(reply.get(), "boxId");
      stamp = stringNumber(reply.get(), "microTime");
      objectName = jsonGetString(reply.get(), "objectName", "");
      // The object name comes from the provider, so it is checked before it enters the container
      // or is returned. For a bad one PROTO_BAD_REPLY also keeps the container from being made.
      if (!isValidObjectName(objectName)) {
        VLOG(LL_CRIT, "The provider's new box has an unusable object name [" + objectName.substr(0, 200) + "]");
        objectName.clear();
        code = PROTO_BAD_REPLY;
      }
    }
  }
  if (code == 0) {
    // The owner of a box being created is its creator.
    const std::string providerUrl = getSetting("providerUrl");
    // Compared with the same call in postNewUser, email stands here in the places of the
    // recipient, the sender and the owner.
    int64_t transactionId = 0;
    std::string container =
        composeVantoro(providerUrl, email, ownName, email, boxId, name, description, objectName, boxKey, accessCode,
                       appTextFmt(83, {{"BOXNAME", name}}), VNX_OWNER_PERMISSIONS, email, transactionId, code);
    if (code != 0) {
      VLOG(LL_CRIT, "Failed to create vantoro file. Ec:" + std::to_string(code));
    } else {
      // Only the log gets the masked text; the box list gets the full container. The result of
      // addToBoxList is not looked at, so a box that could not be listed still counts as created.
      VLOG(LL_VERB, "tid:" + std::to_string(transactionId) + " container:\n" + maskedContainer(container));
      (void)addToBoxList(makeBoxUid(boxId, providerUrl, BOX_UID_ZBASE32), makeBoxUid(boxId, providerUrl, BOX_UID_HEX),
                         name, description, container);
    }
  }
  if (!reused) freeThreadSession();
  VLOG(LL_VERB, "boxId:" + std::to_string(boxId) + " objectName:" + objectName);
  serverId = boxId;
  microTime = stamp;
  error = code;
  return objectName;
}

// The member's name and notes are encrypted under the box key before anything is sent. userCode is
// cleared when that preparation fails, but keeps the generated code after a failed request, so
// only a result of 0 makes it usable.
int64_t postBoxInvite(const BoxCredentials& creds, int64_t roleNodeId, int64_t roleId, const std::string& email,
                      const std::string& name, const std::string& notes, std::string& userCode) {
  if (int64_t rc = verifyBoxCreds(creds); rc != 0) return rc;
  userCode = generateCode();
  std::string iv, recipe, encName, encNotes;
  int64_t rc = newCipherRecipe(iv, recipe);
  // An empty name or note is sent as one blank, so that it always encrypts
  // to a whole block.
  if (rc == 0) rc = encryptBoxValue(name.empty() ? " " : name, creds.boxKey, iv, encName);
  if (rc == 0) rc = encryptBoxValue(notes.empty() ? " " : notes, creds.boxKey, iv, encNotes);
  // A code that is not exactly 16 characters long is treated like a failed encryption: nothing is
  // sent.
  if (rc != 0 || userCode.size() != 16) {
    userCode.clear();
    return rc != 0 ? rc : PROTO_BROKEN_CREDENTIALS;
  }
  BoxRequest request = boxRequestBase(creds, "boxInvite");
  request["userRoleNodeId"] = roleNodeId;
  request["userRole"] = roleId;
  request["userEmail"] = email;
  request["userName"] = encName;
  request["userNotes"] = encNotes;
  request["userCode"] = userCode;
  request["cipher"] = recipe;
  JsonDoc reply = postToBox(creds.boxId, creds.providerUrl, composeBoxRequest(request), "");
  int64_t code = lastBoxError();
  // An unreachable provider is returned without the CRIT line that the other failures get.
  if (code == PROTO_NO_CONNECTION) return code;
  // Both signs of failure count: an error code that comes with a reply, and a missing reply with
  // code 0. The latter becomes PROTO_BROKEN_CREDENTIALS, so that 0 keeps meaning accepted.
  if (!reply || code != 0) {
    VLOG(LL_CRIT, "Failed to invite " + email + ". Ec:" + std::to_string(code) + " " + lastBoxErrorText());
    return code != 0 ? code : PROTO_BROKEN_CREDENTIALS;
  }
  return 0;
}

int64_t postNewUser(const BoxCredentials& creds, int64_t roleNodeId, int64_t roleId, const std::string& email,
                    const std::string& name, const std::string& notes, const std::string& subject,
                    const std::string& body) {
  auto h = hooks();
  if (h && h->newUser) return h->newUser(creds, roleNodeId, roleId, email, name, notes, subject, body);
  std::string userCode;
  // This step has to come first: the container made below carries the userCode that it produces,
  // and the mail carries the container.
  if (int64_t rc = postBoxInvite(creds, roleNodeId, roleId, email, name, notes, userCode); rc != 0) return rc;

  if (sqlQuery("select perms from roles where id = ?", {roleId}, 1, 0) != 0) {
    VLOG(LL_CRIT, "Failed to retrieve permissions for role:" + std::to_string(roleId));
    return PROTO_BROKEN_CREDENTIALS;
  }
  // The value is copied out before sqlFinish ends the query it belongs to.
  const int64_t perms = sqlInt(0);
  sqlFinish();
  const std::string owner = getBoxOwner(creds.boxId);

  int64_t transactionId = 0, code = 0;
  // The invited address is the recipient and creds.email the sender, while the owner is looked up
  // separately, since the inviting member need not own the box.
  std::string container = composeVantoro(creds.providerUrl, email, getSetting("name"), creds.email, creds.serverId,
                                         creds.name, creds.description, creds.objectName, creds.boxKey, userCode,
                                         subject, perms, owner, transactionId, code);
  if (code != 0) {
    VLOG(LL_CRIT, "Failed to create vantoro file. Ec:" + std::to_string(code));
    return code;
  }
  VLOG(LL_VERB, "tid:" + std::to_string(transactionId) + " container:\n" + maskedContainer(container));
  return sendInvitationMail(creds.email, name, email, container, transactionId, subject, body);
}

int64_t postDeleteBox(const BoxCredentials& creds) {
  auto h = hooks();
  if (h && h->deleteBox) return h->deleteBox(creds);
  if (int64_t rc = verifyBoxCreds(creds); rc != 0) return rc;
  BoxRequest request = boxRequestBase(creds, "deleteBox");
  request["boxName"] = creds.name;
  JsonDoc reply = postToBox(creds.boxId, creds.providerUrl, composeBoxRequest(request), "");
  // lastBoxError tells about the latest box request, so it is read right after postToBox.
  int64_t code = lastBoxError();
  if (code != PROTO_NO_CONNECTION && !reply)
    VLOG(LL_CRIT, "Failed to delete box id:" + std::to_string(creds.boxId) + ". Ec:" + std::to_string(code) + " " +
                      lastBoxErrorText());
  return code;
}

// The bits of type decide how the details travel. With type 0x20, 0x20 & 0x62 is 0x20, so both
// details are encrypted; with 0x80 that test gives 0 and the publish branch runs instead. A type
// with none of these bits sends both details as they are.
int64_t postNewEvent(const BoxCredentials& creds, int64_t type, int64_t subjectNodeId, int64_t subjectId,
                     const std::string& detail1, const std::string& detail2) {
  if (int64_t rc = verifyBoxCreds(creds); rc != 0) return rc;
  std::string d1 = detail1, d2 = detail2, recipe;
  if (type & EVENT_ENCRYPTED_DETAILS) {
    std::string iv;
    int64_t rc = newCipherRecipe(iv, recipe);
    if (rc == 0) rc = encryptBoxValue(detail1, creds.boxKey, iv, d1);
    if (rc == 0) rc = encryptBoxValue(detail2, creds.boxKey, iv, d2);
    // d1 and d2 start as the plain details, so going on after a failed encryption would send them
    // readable.
    if (rc != 0) return rc;
  }
  std::string file;
  if (type & EVENT_PUBLISH) {
    // The published copy is the cached plain object named by the second detail.
    file = getCachePath(creds.uid, detail2);
    if (file.empty()) return PROTO_INVALID_ARGUMENT;
    // The path was made from detail2, and the file goes along with the request; the name itself is
    // not sent.
    d2.clear();
  }
  BoxRequest request = boxRequestBase(creds, "push");
  request["dataType"] = "event";
  request["type"] = type;
  request["subjectNodeId"] = subjectNodeId;
  request["subjectId"] = subjectId;
  request["detail1"] = d1;
  request["detail2"] = d2;
  // "cipher" is present only when the details were encrypted, and one recipe serves both.
  if (!recipe.empty()) request["cipher"] = recipe;
  JsonDoc reply = postToBox(creds.boxId, creds.providerUrl, composeBoxRequest(request), file);
  int64_t code = lastBoxError();
  if (code != PROTO_NO_CONNECTION && !reply)
    VLOG(LL_CRIT, "Failed to push event typeId:" + std::to_string(type) + " subject:" + std::to_string(subjectId) +
                      " to provider: " + creds.providerUrl + ". Ec:" + std::to_string(code) + " " +
                      lastBoxErrorText());
  VLOG(LL_VERB, "ec:" + std::to_string(code));
  return code;
}

std::unique_ptr<BoxListJson> postGetBoxList() {
  auto h = hooks();
  if (h && h->getBoxList) return h->getBoxList();
  JsonDoc reply = accountRequest("getBoxList");
  if (!reply) {
    reportAccountFailure(threadBlock().sdkLastError, threadBlock().sdkLastErrorText);
    return nullptr;
  }
  // The reply is written out and parsed again to get it into the ordered type the callers work
  // with. A text that does not parse comes back as a discarded value, not as an exception.
  BoxListJson list = jsonParseOrdered(jsonCompose(*reply));
  if (list.is_discarded()) {
    threadBlock().sdkLastError = PROTO_BAD_REPLY;
    return nullptr;
  }
  return std::make_unique<BoxListJson>(std::move(list));
}

JsonDoc postGetMetrics() {
  JsonDoc reply = accountRequest("getMetrics");
  // PROTO_INVALID_ARGUMENT stays silent for the user; the caller still finds it in sdkLastError.
  if (!reply && threadBlock().sdkLastError != PROTO_INVALID_ARGUMENT)
    reportAccountFailure(threadBlock().sdkLastError, threadBlock().sdkLastErrorText);
  return reply;
}

int64_t postSetBoxList(const BoxListJson& list) {
  auto h = hooks();
  if (h && h->setBoxList) return h->setBoxList(list);
  int64_t reused = 0;
  if (int64_t rc = getSession(reused); rc != 0) return rc;
  JsonDoc reply = getEncodedResponse(threadBlock().sdkSession, composeOrdered(list), "setBoxList", 1, 0, "", "");
  // Freed before the reply is judged, so each return below leaves no session of this call behind.
  if (!reused) freeThreadSession();
  if (!reply) {
    int64_t code = threadBlock().sdkLastError;
    if (code == 0) code = PROTO_BROKEN_CREDENTIALS;
    reportAccountFailure(code, threadBlock().sdkLastErrorText);
    return code;
  }
  // A reply alone is no success: a missing "status" reads as "" and is handled as a refusal.
  if (jsonGetString(reply.get(), "status", "") == "OK") return 0;
  int64_t code = jsonGetNumber(reply.get(), "code", 0);
  const std::string desc = jsonGetString(reply.get(), "desc", "");
  VLOG(LL_CRIT, "Failed to post box list ec:" + std::to_string(code) + " desc: [" + desc + "]");
  // A refusal without a code must not read as success.
  if (code == 0) code = PROTO_BROKEN_CREDENTIALS;
  reportAccountFailure(code, desc);
  return code;
}

int64_t verifyCredsOf(const std::string& email, const std::string& accessCode, const std::string& boxName) {
  // CheckEmail answers 0 for a valid address, the reverse of this function's own 1.
  if (CheckEmail(email, false) == 0 && !accessCode.empty()) return 1;
  // Diagnostics mode changes only the log text; the result is 0 either way.
  if (appState.diagnosticsMode)
    VLOG(LL_CRIT, "ignoring broken credentials of box " + boxName + " for diagnostics");
  else
    VLOG(LL_CRIT, "got broken credentials of box " + boxName + ". Requests for it are not sent");
  return 0;
}
