// The program's event loop on the thread "main" while it runs without windows.
#pragma once
#include <cstdint>

// Takes application events from appState.appEventQueue, one per pass, logs
// them, and returns 0 once the quit flag is set. The event "shutdown" sets
// the flag; the event for broken box credentials ends the process at once.
int64_t mainGui();

// One pass of the event handling above: takes at most one application event
// and handles it as the headless loop does. false when none was queued.
bool handleNextAppEvent();
