#include "gui/toolkit/guimain.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdlib>

#include "app/startup.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "gui/mainwindow.h"
#include "gui/providercall.h"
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
  // The quit flag wakes the main context once, so the loop below can sleep
  // without a period: every other source (X input, application events,
  // posted window events) wakes GLib by itself.
  int quitFd = appState.quitFlag.waker().fd();
  if (quitFd >= 0)
    g_unix_fd_add(quitFd, G_IO_IN, [](gint, GIOCondition, gpointer) -> gboolean { return G_SOURCE_REMOVE; },
                  nullptr);
  // A provider call that a closed window left running is waited for before
  // the program goes on to its shutdown.
  setMainLoopHook([]() -> int64_t {
    int64_t rc = runMainWindow();
    (void)endProviderCalls();
    return rc;
  });
  return true;
}

void installGuiHooks() { setGuiInitHook(guiStart); }
