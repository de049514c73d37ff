// The account setup's provider requests: the lookup with login and the
// password reset run on a one-shot thread "tPLS" while the window that asked
// keeps its pass.
//
// GUI thread only, apart from getConfig_plsThread.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/appstate.h"
#include "net/ProxyAutoConfig.h"

enum PlsOp : uint8_t { PLS_CONFIGURATION = 1, PLS_RESET = 2 };

// One request. The thread works on its own copy; the caller gets the copy's
// answer back once the thread has ended.
struct PlsRequest {
  uint8_t op = PLS_CONFIGURATION;
  int64_t errorCode = 0;
  std::string result;  // op 1: the configuration or "FAIL"; op 2: "done"
  std::string loginName;
  std::string password;
  std::string providerUrl;  // empty: found by the lookup service
  ProxyChoice proxy;
};

// The thread's work: names the thread "tPLS" while it runs (its own name
// comes back after), calls the SDK and writes the error code, then the
// result. 0.
int64_t getConfig_plsThread(PlsRequest& request);

// Runs the request on its thread under the progress window over `window`
// and returns once it has ended (true, the answer in `request`) or the
// window was closed meanwhile (false: the thread runs on with its copy and
// its answer is dropped). `pass` runs on every other event meanwhile, so the
// window keeps its own pass (hover).
bool runAccountRequest(PlsRequest& request, int64_t window, const std::function<void()>& pass);
