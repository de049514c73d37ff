// The program's way into its windows: set up GTK when there is a display.
#pragma once
#include <cstdint>

// The start-up's GUI hook: with DISPLAY set and GTK up on the X11 backend it
// installs the dialogs, the wake-up of application events and the GUI loop,
// and returns true; otherwise false (the program runs headless). Numbers
// keep the C locale: GTK does not set it, only LC_CTYPE and LC_MESSAGES
// come from the environment.
bool guiStart();
// The GUI loop on the thread "main": window events, then at most one
// application event (handled as without windows for now), then an idle wait
// of at most 50 ms that input and new application events cut short. 0 once
// the quit flag is set.
int64_t guiMainLoop();
// Hands guiStart to the start-up code.
void installGuiHooks();
