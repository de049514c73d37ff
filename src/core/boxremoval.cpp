/*
 * Passes box removals on to a replaceable procedure.
 */
#include "core/boxremoval.h"

#include <atomic>
#include <string>

#include "core/log.h"

namespace {
std::atomic<RemoveBoxProc> current{nullptr};
}

void setRemoveBoxProc(RemoveBoxProc proc) { current = proc; }

int64_t callRemoveBox(int64_t boxId, int64_t fromServer, int64_t keep) {
  // Read once, so a concurrent change cannot null the pointer between test and call.
  RemoveBoxProc proc = current.load();
  if (!proc) {
    VLOG(LL_WARN, "Box id " + std::to_string(boxId) + " stays: this build cannot remove boxes yet");
    return 99;
  }
  return proc(boxId, fromServer, keep);
}
