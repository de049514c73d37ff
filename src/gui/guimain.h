// The program's way into its windows: set up GTK when there is a display.
#pragma once
#include <cstdint>

// The start-up's GUI hook: with DISPLAY set and GTK up on the X11 backend it
// installs the dialogs, the wake-up of application events and the main
// window with its GUI loop (runMainWindow),
// and returns true; otherwise false (the program runs headless). Numbers
// keep the C locale: GTK does not set it, only LC_CTYPE and LC_MESSAGES
// come from the environment.
bool guiStart();
// Every window's icon (guiStart sets it): the theme's "org.vantoro.vantoro"
// when a theme has it, else the product picture the program carries.
void setDefaultWindowIcon();
// Hands guiStart to the start-up code.
void installGuiHooks();
