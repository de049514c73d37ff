// The program's event loop on the thread "main" while it runs without windows.
#pragma once
#include <cstdint>
#include <memory>

struct aevEvent;

// Takes application events from appState.appEventQueue, one per pass, logs
// them, and returns 0 once the quit flag is set. The event "shutdown" sets
// the flag; the event for broken box credentials ends the process at once.
int64_t mainGui();

// One pass of the event handling above: takes at most one application event
// and handles it as the headless loop does. false when none was queued.
bool handleNextAppEvent();

// Handles one application event that a loop of its own took from the queue
// (the end-to-end test program records each one first) as the headless loop
// does, and frees it.
void handleHeadlessEvent(std::unique_ptr<aevEvent> event);
