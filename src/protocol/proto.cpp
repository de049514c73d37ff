// The box, member, event and list requests, and the credential check before every box request.
#include "protocol/proto.h"

#include <mutex>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "protocol/boxrequest.h"
#include "store/boxcreds.h"
#include "sync/local/fs.h"

namespace {

std::mutex hooksMutex;
std::shared_ptr<ProviderRequestHooks> requestHooks;  // guarded by hooksMutex

std::shared_ptr<ProviderRequestHooks> hooks() {
  std::lock_guard<std::mutex> lock(hooksMutex);
  return requestHooks;
}

// What the thread's SDK block holds after a request that got no reply.
int64_t noConnection() {
  ThreadBlock& tb = threadBlock();
  tb.sdkLastError = PROTO_NO_CONNECTION;
  tb.sdkLastErrorText = getErrorMessage(PROTO_NO_CONNECTION);
  return PROTO_NO_CONNECTION;
}

}  // namespace

void setProviderRequestHooks(std::shared_ptr<ProviderRequestHooks> h) {
  std::lock_guard<std::mutex> lock(hooksMutex);
  requestHooks = std::move(h);
}

std::string postNewBox(const std::string& name, const std::string& description, const std::string& accessCode,
                       const std::string& boxKey, int64_t& serverId, int64_t& microTime, int64_t& error) {
  auto h = hooks();
  if (h && h->newBox) return h->newBox(name, description, accessCode, boxKey, serverId, microTime, error);
  error = noConnection();
  aevPush(AEV_ERROR, error, threadBlock().sdkLastErrorText);
  return "";
}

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
  if (code == PROTO_NO_CONNECTION) return code;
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
  return noConnection();
}

int64_t postDeleteBox(const BoxCredentials& creds) {
  auto h = hooks();
  if (h && h->deleteBox) return h->deleteBox(creds);
  if (int64_t rc = verifyBoxCreds(creds); rc != 0) return rc;
  BoxRequest request = boxRequestBase(creds, "deleteBox");
  request["boxName"] = creds.name;
  JsonDoc reply = postToBox(creds.boxId, creds.providerUrl, composeBoxRequest(request), "");
  int64_t code = lastBoxError();
  if (code != PROTO_NO_CONNECTION && !reply)
    VLOG(LL_CRIT, "Failed to delete box id:" + std::to_string(creds.boxId) + ". Ec:" + std::to_string(code) + " " +
                      lastBoxErrorText());
  return code;
}

int64_t postNewEvent(const BoxCredentials& creds, int64_t type, int64_t subjectNodeId, int64_t subjectId,
                     const std::string& detail1, const std::string& detail2) {
  if (int64_t rc = verifyBoxCreds(creds); rc != 0) return rc;
  std::string d1 = detail1, d2 = detail2, recipe;
  if (type & EVENT_ENCRYPTED_DETAILS) {
    std::string iv;
    int64_t rc = newCipherRecipe(iv, recipe);
    if (rc == 0) rc = encryptBoxValue(detail1, creds.boxKey, iv, d1);
    if (rc == 0) rc = encryptBoxValue(detail2, creds.boxKey, iv, d2);
    if (rc != 0) return rc;
  }
  std::string file;
  if (type & EVENT_PUBLISH) {
    // The published copy is the cached plain object named by the second detail.
    file = getCachePath(creds.uid, detail2);
    if (file.empty()) return PROTO_INVALID_ARGUMENT;
    d2.clear();
  }
  BoxRequest request = boxRequestBase(creds, "push");
  request["dataType"] = "event";
  request["type"] = type;
  request["subjectNodeId"] = subjectNodeId;
  request["subjectId"] = subjectId;
  request["detail1"] = d1;
  request["detail2"] = d2;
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
  int64_t code = noConnection();
  showErrorDialog(code, threadBlock().sdkLastErrorText);
  return nullptr;
}

int64_t postSetBoxList(const BoxListJson& list) {
  auto h = hooks();
  if (h && h->setBoxList) return h->setBoxList(list);
  int64_t code = noConnection();
  showErrorDialog(code, threadBlock().sdkLastErrorText);
  return code;
}

int64_t verifyCredsOf(const std::string& email, const std::string& accessCode, const std::string& boxName) {
  if (CheckEmail(email, false) == 0 && !accessCode.empty()) return 0;
  if (appState.diagnosticsMode)
    VLOG(LL_CRIT, "ignoring broken credentials of box " + boxName + " for diagnostics");
  else
    VLOG(LL_CRIT, "got broken credentials of box " + boxName + ". Requests for it are not sent");
  return PROTO_BROKEN_CREDENTIALS;
}
