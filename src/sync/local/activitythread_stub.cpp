// The activity thread until its subsystem exists: it keeps its place in start-up and shutdown.
#include "core/workers.h"
#include "core/workerstub.h"

void activityThread(AppState* state) { runIdleWorker(state, "tActivity"); }
