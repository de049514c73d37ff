// The push thread until its subsystem exists: it keeps its place in start-up and shutdown.
#include "sync/workers.h"
#include "sync/workerstub.h"

void pushThread(AppState* state) { runIdleWorker(state, "tPush"); }
