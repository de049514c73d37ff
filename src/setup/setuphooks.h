// Where the setup code (account setup, settings window, update dialogs)
// hooks into the program: the one call the program's entry points make.
#pragma once

// Installs what the setup windows hand to the layers below them. The program
// and the end-to-end test program call it before vantoroMain.
void installSetupHooks();
