#include "sync/workerstub.h"

#include <chrono>
#include <string>
#include <thread>

#include "core/appstate.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "store/db.h"

void runIdleWorker(AppState* state, const char* threadName) {
  setThreadName(threadName);
  ThreadBlock& tb = threadBlock();
  int64_t rc = openDb(tb.db, "");
  if (rc != 0) VLOG(LL_WARN, "Cannot open the database: " + std::to_string(rc));
  while (!state->quitFlag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (void)closeDb(tb.db);
  VLOG(LL_VERB, std::string("Ending ") + threadName);
}
