#include "setup/accountrequests.h"

#include <memory>

#include "core/threadblock.h"
#include "gui/providercall.h"
#include "sdk/account.h"
#include "sdk/lookup.h"
#include "sdk/sdksession.h"

int64_t getConfig_plsThread(PlsRequest& request) {
  // The request runs on the provider-call thread, which goes on to serve
  // other calls under its own name afterwards.
  const ThreadNameScope name("tPLS");
  request.errorCode = 0;
  if (request.op == PLS_CONFIGURATION) {
    std::string json = vantixGetConfiguration(request.loginName, request.password, request.providerUrl,
                                              request.proxy.proxyServer, request.proxy.proxyUser,
                                              request.proxy.proxyPassword);
    // The error belongs to this thread's SDK state: read it here.
    if (json.empty()) request.errorCode = vantixGetLastError();
    request.result = json.empty() ? "FAIL" : json;
  } else {
    request.errorCode = vantixResetPassword(request.loginName, request.proxy.proxyServer, request.proxy.proxyUser,
                                            request.proxy.proxyPassword);
    request.result = "done";
  }
  return 0;
}

bool runAccountRequest(PlsRequest& request, int64_t window, const std::function<void()>& pass) {
  // The thread gets a copy of its own: a window closed meanwhile returns at
  // once, and the thread must not write into a frame that is gone.
  auto shared = std::make_shared<PlsRequest>(request);
  shared->result.clear();
  ProviderCallOptions options;
  options.window = window;
  options.cancellable = true;
  options.withoutDatabase = true;
  options.progress.show = true;
  options.progress.mode = PROGRESS_CREEP;
  options.progress.width = 200;
  options.progress.height = 30;
  options.onEvent = [pass](int64_t) {
    if (pass) pass();
    return false;
  };
  const int64_t rc = runProviderCall(
      [shared](const std::atomic<bool>&) {
        (void)getConfig_plsThread(*shared);
        return int64_t{0};
      },
      options);
  if (rc == PROVIDER_CALL_CANCELLED) return false;
  request.errorCode = shared->errorCode;
  request.result = shared->result;
  return true;
}
