// Without windows there is nothing to show: the loop keeps the program's
// shape (one consumer of application events on the thread "main") so that
// the workers and the shutdown behave as they will with the GUI.
#include "app/mainloop.h"

#include <string>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/log.h"
#include "core/pendingnotices.h"
#include "core/wait.h"

namespace {

// The text a window shows the user for this event ("" for events that show
// none): errors, notices, others' changes and a raised alert.
std::string noticeOf(const aevEvent& event) {
  switch (event.type) {
    case AEV_ERROR:
    case AEV_NOTIFICATION:
    case AEV_EVENT_INFO:
      return event.file;
    case AEV_ALERT:
      return event.stuff == 3 ? event.file : std::string();
    default:
      return "";
  }
}

void handleAppEvent(std::unique_ptr<aevEvent> event) {
  VLOG(LL_VERB, "Event " + aevLogText(*event));
  // Until a window shows them, the log at INFO is where the user reads them.
  if (std::string notice = noticeOf(*event); !notice.empty()) VLOG(LL_INFO, "Notice: " + notice);
  if (event->type == AEV_SHUTDOWN) appState.quitFlag = true;
  if (event->type == AEV_TRANSFERRING) appState.syncIndicator = event->stuff != 0;
  if (event->type == AEV_ALERT) (void)keepNotice(event->stuff, event->file);
  // The box whose access data broke is skipped from now on; the others
  // keep syncing, so the program runs on.
  if (event->type == AEV_BROKEN_CREDENTIALS) VLOG(LL_CRIT, "Broken box credentials for box [" + event->file + "]: it is no longer synchronised");
  aevFree(std::move(event));
}

}  // namespace

void handleHeadlessEvent(std::unique_ptr<aevEvent> event) {
  if (event) handleAppEvent(std::move(event));
}

bool handleNextAppEvent() {
  std::unique_ptr<aevEvent> event = queueTryPopAs<aevEvent>(appState.appEventQueue.get());
  if (!event) return false;
  handleAppEvent(std::move(event));
  return true;
}

int64_t mainGui() {
  while (!appState.quitFlag.load()) {
    // Sleeps until an event is posted or the program quits: no period.
    std::unique_ptr<aevEvent> event = waitPopAs<aevEvent>(appState.appEventQueue.get(), WAIT_FOREVER);
    if (!event) {
      // No queue (or it closed): still wait for the quit flag without spinning.
      if (!appState.appEventQueue || appState.appEventQueue->closed.load()) (void)waitDeadline(WAIT_FOREVER);
      continue;
    }
    handleAppEvent(std::move(event));
  }
  return 0;
}
