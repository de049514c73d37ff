// The container operations that need the provider's clearing service, until
// the SDK's clearing transactions exist in this build: no container can be
// registered or opened, as if the provider could not be reached (58).
#include "core/log.h"
#include "core/threadblock.h"
#include "protocol/container.h"

namespace {
constexpr int64_t kNoConnection = 58;
}

std::string composeVantoro(const std::string&, const std::string&, const std::string&, const std::string&, int64_t,
                           const std::string&, const std::string&, const std::string&, const std::string&,
                           const std::string&, const std::string&, int64_t, const std::string&,
                           int64_t& transactionId, int64_t& error) {
  VLOG(LL_WARN, "the clearing service cannot be reached");
  transactionId = 0;
  error = kNoConnection;
  threadBlock().sdkLastError = kNoConnection;
  return "";
}

int64_t decryptVantoro(InvitationRecord* record) {
  if (!record) return 77;
  VLOG(LL_WARN, "the clearing service cannot be reached");
  threadBlock().sdkLastError = kNoConnection;
  return kNoConnection;
}
