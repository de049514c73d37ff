// The window probe as a GTK module, for the client's program (the shipped one
// has no test code of its own): GTK loads it as it starts when GTK_MODULES
// names it (tests/support/e2eclient.cpp does for a client on a display). The
// processes the program starts inherit that; only the program itself
// (VANTORO_PROBE_PROGRAM) answers.
#include <gtk/gtk.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "e2e/probe/windowprobe.h"

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***);

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  const char* folder = std::getenv("VANTORO_PROBE_FOLDER");
  const char* program = std::getenv("VANTORO_PROBE_PROGRAM");
  char self[PATH_MAX], wanted[PATH_MAX];
  if (!folder || !program || !realpath("/proc/self/exe", self) || !realpath(program, wanted)) return;
  if (std::string(self) == wanted) vt::startWindowProbe(folder);
}
