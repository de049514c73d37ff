// The pull thread until its subsystem exists: it keeps its place in start-up and shutdown.
#include "sync/workers.h"
#include "sync/workerstub.h"

void pullThread(AppState* state) { runIdleWorker(state, "tPull"); }
