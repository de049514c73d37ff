// The pull thread: every 10 s, or as soon as a box identifier arrives, it pulls that box (again while the provider holds back more; a box asked for many times while it waits once, and no box more than once a second; a stopped pass, or records held back, bring the box back on their own), checks the data folder's free space every 180 s and lets the download side queue its work, also the moment a version held back for its age comes of age.
#include <algorithm>
#include <string>

#include "core/appevents.h"
#include "core/appstate.h"
#include "core/clock.h"
#include "core/datapaths.h"
#include "core/dates.h"
#include "core/log.h"
#include "core/programs.h"
#include "core/queue.h"
#include "core/threadblock.h"
#include "core/wait.h"
#include "store/db.h"
#include "store/dbconst.h"
#include "sync/pull/boxpasses.h"
#include "sync/pull/dlrequests.h"
#include "sync/pull/pullpass.h"
#include "sync/workers.h"

namespace {

constexpr int64_t PASS_MS = 10000;
constexpr int64_t SPACE_CHECK_SECONDS = 180;
constexpr int64_t MIN_FREE_BYTES = 10 * 1024 * 1024;

// The next box to pull: identifiers already queued are taken in first and
// merged (a box asked for many times while it waits is one pass), then the
// first box whose pause since its last pass is over. Waits for one until
// `end` (timerMs); the quit flag or a push ends the wait at once. false when
// none may go by then.
bool waitForBox(AppState* state, BoxPasses& passes, int64_t end, std::string& uid) {
  VLOG(LL_VERB, "Would wait " + std::to_string(end - timerMs()) + " ms for next run");
  WorkQueue* queue = state->pullQueue.get();
  for (;;) {
    while (std::unique_ptr<std::string> text = queueTryPopAs<std::string>(queue)) boxPassAsked(passes, *text);
    uid = boxPassTake(passes, timerMs());
    if (!uid.empty()) return true;
    if (state->quitFlag.load() || end - timerMs() <= 0) return false;
    const int64_t due = boxPassNextDue(passes);
    if (std::unique_ptr<std::string> text = waitPopAs<std::string>(queue, due != 0 && due < end ? due : end)) {
      boxPassAsked(passes, *text);
    } else if (!queue || queue->closed.load()) {
      return false;
    }
  }
}

// false when the data folder is short of room (the program is then asked to end).
bool enoughSpace(int64_t& nextCheck) {
  int64_t now = UTCToLocal(0);
  if (now <= nextCheck) return true;
  int64_t freeBytes = -10;
  std::string folder = localDataFolder();
  if (getDiskSpace(folder, &freeBytes, nullptr) == 0 && freeBytes != -10) {
    VLOG(LL_VERB, "space for " + folder + " is:" + std::to_string(freeBytes) + " bytes");
    if (freeBytes < MIN_FREE_BYTES) {
      aevPush(AEV_SHUTDOWN, 0, "");
      return false;
    }
  }
  nextCheck = now + SPACE_CHECK_SECONDS;
  return true;
}

// Boxes that hold records or renames waiting from an earlier run get a pass
// at once: what waits is tried again without waiting for a notification.
void askForWaitingBoxes(BoxPasses& passes) {
  if (sqlQuery("select b.uid from boxes b where b.serverId != 0 and 0 = b.state & " + std::to_string(BOX_DELETED) +
                   " and exists (select 1 from settings s where s.section in (?, ?) and s.key >= b.id || '|' and "
                   "s.key < b.id || '}')",
               {HELD_RECORDS, PULL_OVERLAY}, 0, 1) == 0)
    while (sqlNext()) boxPassAsked(passes, sqlText(0));
  (void)sqlFinish();
}

// Runs the passes over the box (again while the provider holds back more)
// and asks for the pass the box wants of its own: after a stop, on a growing
// pause; when held records may be tried again, then.
void pullBox(AppState* state, BoxPasses& passes, const std::string& uid) {
  PullOutcome outcome;
  int64_t more = pullProcessor(uid, &outcome);
  while (more != 0) {
    VLOG(LL_VERB, "Next run now because there were truncated records");
    if (state->quitFlag.load()) break;
    more = pullProcessor(uid, &outcome);
  }
  const int64_t now = timerMs();
  const int64_t heldDue =
      outcome.retryAt == 0 ? 0 : now + std::max<int64_t>(outcome.retryAt - unixSeconds(), 0) * 1000;
  boxPassEnded(passes, uid, outcome.stopped, heldDue, now);
  if (outcome.stopped) VLOG(LL_VERB, "The pass over " + uid + " stopped: it comes again after a pause");
}

}  // namespace

void pullThread(AppState* state) {
  setThreadName("tPull");
  ThreadBlock& tb = threadBlock();
  (void)openDb(tb.db, "");
  VLOG(LL_VERB, "Opened db with handle: " + std::to_string(reinterpret_cast<uintptr_t>(tb.db)));
  int64_t nextCheck = 0;
  // The selectors read every version row; with nothing changed they would
  // find nothing new, so an idle pass skips them.
  SelectorGate olderGate;
  SelectorGate contentGate;
  // When pullContent held a version back for its age: the moment it comes of
  // age. The idle wait ends there instead of at the pass's end.
  int64_t contentDue = 0;
  BoxPasses passes;
  askForWaitingBoxes(passes);
  while (!state->quitFlag.load()) {
    DeadlineTimer pass;
    deadlineStart(&pass, PASS_MS, 0);
    if (!enoughSpace(nextCheck)) break;
    if (selectorsDue(olderGate)) {
      pullOpenRequests();
      VLOG(LL_VERB, "Try to bring older files up to date");
      pullCheckVersions();
      pullPastVersion();
    }
    std::string uid;
    const int64_t waitEnd = contentDue != 0 && contentDue < pass.end ? contentDue : pass.end;
    if (waitForBox(state, passes, waitEnd, uid)) pullBox(state, passes, uid);
    if (selectorsDue(contentGate)) {
      VLOG(LL_VERB, "Triggering download of updated files");
      pullContent();
    }
    contentDue = contentDueAt(contentGate);
  }
  (void)closeDb(tb.db);
  tb.db = nullptr;
  VLOG(LL_VERB, "Closed db handle");
}
