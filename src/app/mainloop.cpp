// Without windows there is nothing to show: the loop keeps the program's
// shape (one consumer of application events on the thread "main") so that
// the workers and the shutdown behave as they will with the GUI.
#include "app/mainloop.h"

#include <cstdlib>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/log.h"
#include "core/wait.h"

namespace {

void handleAppEvent(std::unique_ptr<aevEvent> event) {
  VLOG(LL_INFO, "Event [" + aevTypeName(event->type) + "] on [" + event->file + "] stuff:" +
                    std::to_string(event->stuff));
  if (event->type == AEV_SHUTDOWN) appState.quitFlag = true;
  if (event->type == AEV_BROKEN_CREDENTIALS) {
    appState.quitFlag = true;
    VLOG(LL_CRIT, "Broken box credentials: ending at once");
    std::_Exit(0);
  }
  aevFree(std::move(event));
}

}  // namespace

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
