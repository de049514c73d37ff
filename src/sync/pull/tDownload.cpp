// The download thread: resumes interrupted downloads, then takes download requests one at a time.
#include <cstdio>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/queue.h"
#include "core/threadblock.h"
#include "core/wait.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/dlprocessor.h"
#include "sync/pull/dlrequests.h"
#include "sync/pull/dlresume.h"
#include "sync/pull/placement.h"
#include "sync/workers.h"

// Each round gives dlResumer a turn before the queue is waited on, so interrupted downloads go on
// between requests. The first round starts with a wait of 0 and so only polls.
void dlThread(AppState* state) {
  setThreadName("tDownload");
  ThreadBlock& tb = threadBlock();
  if (openDb(tb.db, "") != 0) VLOG(LL_CRIT, "Cannot open the database");
  char handle[32];
  std::snprintf(handle, sizeof handle, "%p", static_cast<void*>(tb.db));
  VLOG(LL_VERB, std::string("Opened db with handle: ") + handle);
  // A placement cut short by the end of the last run left its temporary file.
  dlClearPlacingLeftover();

  int64_t wait = 0;
  bool busy = false;
  while (!state->quitFlag.load()) {
    bool requestFlag = false;
    bool resumeFlag = false;
    if (dlResumer() != 0) {
      VLOG(LL_VERB, "More download work");
      wait = 0;
      busy = true;
      resumeFlag = true;
    }
    // The one wait: a request, the quit flag or the end of the wait, whichever comes first.
    VLOG(LL_VERB, "Polling " + std::to_string(wait) + " ms for next request");
    std::unique_ptr<dlRequest> request = waitPopAs<dlRequest>(state->downloadQueue.get(), timerMs() + wait);
    // The wait may hand over a request just as the program ends, so the flag is looked at again
    // first: such a request is freed without being started.
    if (state->quitFlag.load()) {
      (void)dlFree(std::move(request));
      break;
    }
    std::snprintf(handle, sizeof handle, "%p", static_cast<void*>(request.get()));
    VLOG(LL_VERB, std::string("download req: ") + (request ? handle : "0"));
    if (request) {
      VLOG(LL_VERB, "ts:" + std::to_string(timerMs()) + " got request: " + dlRequestText(*request));
      // Paired with the -1 after dlProcessor, whose result is ignored, so a download that fails
      // lowers the count as well.
      aevPush(AEV_TRANSFERRING, lockedValueAdd(&state->transferCount, 1), "");
      (void)dlProcessor(*request);
      aevPush(AEV_TRANSFERRING, lockedValueAdd(&state->transferCount, -1), "");
      // Clears this one bit and leaves the others in state alone, however the download ended. It
      // reads versionId, so it has to run before dlFree takes the request.
      const std::string q = std::to_string(VERSION_DOWNLOAD_QUEUED);
      (void)sqlExec("update versions set state = state & ~ " + q + " where state & " + q +
                    " != 0 and id = " + std::to_string(request->versionId));
      (void)dlFree(std::move(request));
      (void)sqlExec("update versions set state = state & ~ 4 where state & 4 != 0");
      requestFlag = true;
      busy = true;
    }
    // After resumed work the wait stays 0, so the next round polls without sleeping. Only a round
    // that finds neither kind of work sets 10000 ms.
    if (!requestFlag && !resumeFlag) {
      if (busy) VLOG(LL_VERB, "Done downloading for now");
      wait = 10000;
      busy = false;
    }
  }
  (void)closeDb(tb.db);
  tb.db = nullptr;
  VLOG(LL_VERB, "Closed db handle");
}
