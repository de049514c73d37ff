/*
 * Sends a finished message through the thread's SDK session, which is freed afterwards only if it
 * was opened here; a failed send without an error code returns 99, so 0 always means sent.
 */
#include "protocol/invitemailprovider.h"

#include "core/threadblock.h"
#include "sdk/account.h"
#include "sdk/sdksession.h"
#include "sdk/session.h"

int64_t sendMailThroughProvider(const std::string& senderAddress, const std::string& recipientAddress,
                                const std::string& mime) {
  int64_t reused = 1;
  if (int64_t rc = getSession(reused); rc != 0) return rc;
  int64_t result = 0;
  if (vantixSendEmail(threadBlock().sdkSession, senderAddress, recipientAddress, mime) == 0) {
    result = sdkLastError();
    if (result == 0) result = 99;
  }
  if (reused == 0) freeThreadSession();
  return result;
}
