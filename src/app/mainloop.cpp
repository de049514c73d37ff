// Without windows there is nothing to show: the loop keeps the program's
// shape (one consumer of application events on the thread "main") so that
// the workers and the shutdown behave as they will with the GUI.
#include "app/mainloop.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/log.h"

bool handleNextAppEvent() {
  std::unique_ptr<aevEvent> event = queueTryPopAs<aevEvent>(appState.appEventQueue.get());
  if (!event) return false;
  {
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
  return true;
}

int64_t mainGui() {
  while (!appState.quitFlag.load()) {
    if (!handleNextAppEvent()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}
