// The program's entry point: everything happens in the library's start-up;
// the windows come in through its GUI hook when there is a display.
#include "app/startup.h"
#include "gui/toolkit/guimain.h"

int main(int argc, char** argv) {
  installGuiHooks();
  return vantoroMain(argc, argv);
}
