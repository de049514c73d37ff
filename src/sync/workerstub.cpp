#include "sync/workerstub.h"

#include <string>

#include "core/appstate.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "core/wait.h"
#include "store/db.h"

void runIdleWorker(AppState* state, const char* threadName) {
  setThreadName(threadName);
  ThreadBlock& tb = threadBlock();
  int64_t rc = openDb(tb.db, "");
  if (rc != 0) VLOG(LL_WARN, "Cannot open the database: " + std::to_string(rc));
  // Nothing to do until the program quits: one wait without a period.
  WaitOn on;
  on.quit = &state->quitFlag;
  while (waitUntil(on, WAIT_FOREVER) != WAIT_QUIT) {
  }
  (void)closeDb(tb.db);
  VLOG(LL_VERB, std::string("Ending ") + threadName);
}
