// Upload requests: the record of one version to publish, its text form in log lines, and making and freeing one.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/queue.h"

// One version to publish. The upload queue owns it from ulPush on; the upload
// thread owns it once taken and frees it with ulFree after serving it.
struct ulRequest {
  int64_t boxId = 0;
  std::string boxName;
  std::string file;  // the publish link id: sha1Hex(path in the box) + "/" + the file's name
  int64_t fileId = 0;
  std::string objectName;
  int64_t nodeId = 0;
  int64_t serverVersionId = 0;
};

// "boxId:1 boxName [..] file [..] fileId:2 objectName [..] nodeId:3 serverVersionId:4",
// the texts written as they are.
std::string uploadRequestText(const ulRequest& request);

// Makes a request and puts it on appState.uploadQueue. 0 when the queue took
// it; 77 when it was refused (no queue, or closed at shutdown): the request
// is then freed here and logged, so nothing is left without an owner.
[[nodiscard]] int64_t ulPush(int64_t boxId, const std::string& boxName, const std::string& file, int64_t fileId,
                             const std::string& objectName, int64_t nodeId, int64_t serverVersionId);

// Logs "Deleting request ..." and frees the request. Returns 0.
int64_t ulFree(std::unique_ptr<ulRequest> request);
// ulFree as the upload queue's free procedure.
void ulFreeQueued(QueueItem item);
