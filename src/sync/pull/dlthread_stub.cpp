// The download thread until its subsystem exists: it keeps its place in start-up and shutdown.
#include "core/workers.h"
#include "core/workerstub.h"

void dlThread(AppState* state) { runIdleWorker(state, "tDownload"); }
