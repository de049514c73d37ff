// The upload thread until its subsystem exists: it keeps its place in start-up and shutdown.
#include "core/workers.h"
#include "core/workerstub.h"

void ulThread(AppState* state) { runIdleWorker(state, "tUpload"); }
