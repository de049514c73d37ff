#include "gui/toolkit/guimain.h"

#include <gtk/gtk.h>

#include <clocale>
#include <cstdlib>

#include "app/mainloop.h"
#include "app/startup.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "gui/toolkit/dialogs.h"
#include "gui/toolkit/imageset.h"
#include "gui/toolkit/toolkit.h"

bool guiStart() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  gtk_disable_setlocale();
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  toolkitAdopt();
  installGuiDialogs();
  gridImages();  // decoded once, kept for the whole run
  setAevWakeHook(wakeUpToolkit);
  setMainLoopHook(guiMainLoop);
  return true;
}

int64_t guiMainLoop() {
  while (!appState.quitFlag.load()) {
    // No main window yet: window events of stray windows are only taken.
    bool busy = waitWindowEvent(0) != WE_NONE;
    if (handleNextAppEvent()) busy = true;
    if (!busy) idleWait(50);
  }
  return 0;
}

void installGuiHooks() { setGuiInitHook(guiStart); }
