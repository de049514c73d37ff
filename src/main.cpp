// The program's entry point: everything happens in the library's start-up;
// the windows come in through its GUI hook when there is a display, the
// setup windows through theirs.
#include "app/startup.h"
#include "gui/guimain.h"
#include "setup/setuphooks.h"

int main(int argc, char** argv) {
  installGuiHooks();
  installSetupHooks();
  return vantoroMain(argc, argv);
}
