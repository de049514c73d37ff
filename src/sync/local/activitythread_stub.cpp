// The activity thread until its subsystem exists: it keeps its place in start-up and shutdown.
#include "sync/workers.h"
#include "sync/workerstub.h"

void activityThread(AppState* state) { runIdleWorker(state, "tActivity"); }
