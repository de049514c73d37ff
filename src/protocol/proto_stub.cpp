// The box model's provider requests until the box protocol exists: every
// request answers "no connection" (58) unless a test has installed answers of
// its own. The credential check is the real one.
#include <mutex>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/threadblock.h"
#include "protocol/proto.h"

namespace {

std::mutex hooksMutex;
std::shared_ptr<ProviderRequestHooks> requestHooks;  // guarded by hooksMutex

// The caller gets its own reference, so a hook runs without the mutex held and may itself install
// other hooks without a deadlock.
std::shared_ptr<ProviderRequestHooks> hooks() {
  std::lock_guard<std::mutex> lock(hooksMutex);
  return requestHooks;
}

// What the thread's SDK block holds after a request that got no reply.
int64_t noConnection() {
  // Code and text are set together, so a caller can read sdkLastErrorText right after this call
  // and get the text that fits the code.
  ThreadBlock& tb = threadBlock();
  tb.sdkLastError = PROTO_NO_CONNECTION;
  tb.sdkLastErrorText = getErrorMessage(PROTO_NO_CONNECTION);
  return PROTO_NO_CONNECTION;
}

}  // namespace

// A null pointer removes the installed answers; after that the requests report "no connection"
// again.
void setProviderRequestHooks(std::shared_ptr<ProviderRequestHooks> h) {
  std::lock_guard<std::mutex> lock(hooksMutex);
  requestHooks = std::move(h);
}

std::string postNewBox(const std::string& name, const std::string& description, const std::string& accessCode,
                       const std::string& boxKey, int64_t& serverId, int64_t& microTime, int64_t& error) {
  // A hook's answer is returned as it is. Without one, serverId and microTime stay as the caller
  // set them, and only error tells of the failure.
  auto h = hooks();
  if (h && h->newBox) return h->newBox(name, description, accessCode, boxKey, serverId, microTime, error);
  error = noConnection();
  aevPush(AEV_ERROR, error, threadBlock().sdkLastErrorText);
  return "";
}

int64_t postNewUser(const BoxCredentials& creds, int64_t roleNodeId, int64_t roleId, const std::string& email,
                    const std::string& name, const std::string& notes, const std::string& subject,
                    const std::string& body) {
  // Without a hook this leaves only the code and the thread's error fields; no event or dialog is
  // raised here.
  auto h = hooks();
  if (h && h->newUser) return h->newUser(creds, roleNodeId, roleId, email, name, notes, subject, body);
  return noConnection();
}

int64_t postDeleteBox(const BoxCredentials& creds) {
  auto h = hooks();
  if (h && h->deleteBox) return h->deleteBox(creds);
  return noConnection();
}

std::unique_ptr<BoxListJson> postGetBoxList() {
  auto h = hooks();
  if (h && h->getBoxList) return h->getBoxList();
  // noConnection has to run before the dialog, since it writes the text the dialog shows.
  int64_t code = noConnection();
  showErrorDialog(code, threadBlock().sdkLastErrorText);
  return nullptr;
}

int64_t postSetBoxList(const BoxListJson& list) {
  auto h = hooks();
  if (h && h->setBoxList) return h->setBoxList(list);
  // As in postGetBoxList, the error text exists only after this call.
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
