// The pull thread until its subsystem exists: it keeps its place in start-up and shutdown.
#include "core/workers.h"
#include "core/workerstub.h"

void pullThread(AppState* state) { runIdleWorker(state, "tPull"); }
