/*
 * Passes a save request to the currently installed handler and returns its result, or logs a
 * warning and returns 0 without one.
 */
#include "core/saveto.h"

#include <mutex>

#include "core/log.h"

namespace {
std::mutex saveToMutex;
SaveToHandler saveToHandler;
}  // namespace

void setSaveToHandler(SaveToHandler handler) {
  std::lock_guard<std::mutex> lock(saveToMutex);
  saveToHandler = std::move(handler);
}

int64_t saveTo(const std::string& source, const std::string& suggestedName) {
  SaveToHandler handler;
  {
    std::lock_guard<std::mutex> lock(saveToMutex);
    // Copied so the handler runs unlocked and may itself call setSaveToHandler.
    handler = saveToHandler;
  }
  if (!handler) {
    VLOG(LL_WARN, "no save requester for " + source + " (" + suggestedName + ")");
    return 0;
  }
  return handler(source, suggestedName);
}
