// Until the SDK can hand mail to the provider in this build, the provider
// cannot be reached for it (58).
#include "protocol/invitemailprovider.h"

#include "core/log.h"
#include "core/threadblock.h"

int64_t sendMailThroughProvider(const std::string&, const std::string&, const std::string&) {
  VLOG(LL_WARN, "the provider cannot be reached to send the mail");
  threadBlock().sdkLastError = 58;
  return 58;
}
