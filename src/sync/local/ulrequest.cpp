/*
 * Carries a publish request from the thread that makes it to the upload queue, and frees it after
 * serving, refusal or shutdown. Ownership moves by unique_ptr, and the log lines share one text
 * form, so a request can be followed from adding to deleting.
 */
#include "sync/local/ulrequest.h"

#include "core/appstate.h"
#include "core/log.h"
#include "core/result.h"

std::string uploadRequestText(const ulRequest& r) {
  return "boxId:" + std::to_string(r.boxId) + " boxName [" + r.boxName + "] file [" + r.file +
         "] fileId:" + std::to_string(r.fileId) + " objectName [" + r.objectName +
         "] nodeId:" + std::to_string(r.nodeId) + " serverVersionId:" + std::to_string(r.serverVersionId);
}

int64_t ulPush(int64_t boxId, const std::string& boxName, const std::string& file, int64_t fileId,
               const std::string& objectName, int64_t nodeId, int64_t serverVersionId) {
  auto request = std::make_unique<ulRequest>();
  request->boxId = boxId;
  request->boxName = boxName;
  request->file = file;
  request->fileId = fileId;
  request->objectName = objectName;
  request->nodeId = nodeId;
  request->serverVersionId = serverVersionId;
  // Logged before the push: afterwards the pointer is moved from, and the upload thread may
  // already have served and freed the request.
  VLOG(LL_VERB, "Adding request " + uploadRequestText(*request));
  std::unique_ptr<ulRequest> back = queuePush(appState.uploadQueue.get(), std::move(request));
  if (!back) return RC_OK;
  // Only a closed queue (shutdown) refuses: the request is not served in this
  // run, and the version's hand-over mark goes with the next start-up.
  VLOG(LL_WARN, "The upload queue refused request " + uploadRequestText(*back));
  (void)ulFree(std::move(back));
  return RC_INVALID;
}

// Takes the pointer by value, so the caller's is empty afterwards. Null is accepted because
// ulThread passes whatever it holds on quit, often nothing.
int64_t ulFree(std::unique_ptr<ulRequest> request) {
  if (!request) return 0;
  VLOG(LL_VERB, "Deleting request " + uploadRequestText(*request));
  request.reset();
  return 0;
}

void ulFreeQueued(QueueItem item) { (void)ulFree(item.take<ulRequest>()); }
