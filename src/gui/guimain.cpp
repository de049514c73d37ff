#include "gui/guimain.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <clocale>
#include <cstdlib>

#include "app/startup.h"
#include "core/configkeys.h"
#include "core/appevents.h"
#include "core/appstate.h"
#include "core/datapaths.h"
#include "gui/guistate.h"
#include "gui/mainwindow.h"
#include "gui/messageboxes.h"
#include "gui/providercall.h"
#include "gui/toolkit/imageset.h"
#include "gui/toolkit/pixbuf.h"
#include "gui/toolkit/screen.h"
#include "gui/toolkit/toolkit.h"

namespace {

// The application id the desktop entry, the metainfo and the installed icon share.
constexpr const char* kAppIconName = "org.vantoro.vantoro";

}  // namespace

// The icon the package installs into the theme, or, where no theme has it
// (a program started from its build folder), the carried product picture.
void setDefaultWindowIcon() {
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), kAppIconName)) {
    gtk_window_set_default_icon_name(kAppIconName);
    return;
  }
  // Kept for the life of the process: the pixbuf cache is keyed by the image.
  static const int64_t logo = programImage("dialog_logo");
  if (GdkPixbuf* pixbuf = cachedPixbuf(logo)) gtk_window_set_default_icon(pixbuf);
}

bool guiStart() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
  // GTK brought up already (a window test's harness does it as this start
  // does) is taken as it is: the steps before its start are for its start.
  if (!gdk_display_get_default()) {
    gtk_disable_setlocale();
    gdk_set_allowed_backends("x11");
    // The windows' class is "vantoro", "Vantoro" whatever the program file
    // is called: the desktop entry's StartupWMClass matches it to its launcher.
    g_set_prgname(appName);
    if (!gtk_init_check(nullptr, nullptr)) return false;
  }
  // The main window's first place centres it on the screen there is.
  int64_t screenW = 0, screenH = 0;
  if (firstMonitorSize(&screenW, &screenH)) setScreenSizeForDefaults(screenW, screenH);
  setDefaultWindowIcon();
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

void installGuiHooks() {
  setGuiInitHook(guiStart);
  setWindowFontProc(takeWindowFont);
}
