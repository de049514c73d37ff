// The account setup until the setup wizard exists: the program goes on
// without an account, so that it can run headless.
#include "core/log.h"
#include "core/settings.h"

int64_t runAccountSetup() {
  VLOG(LL_WARN, "The account setup is not available in this build; going on without an account");
  return 0;
}
