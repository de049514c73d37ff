#include "sync/pull/recordstep.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/appevents.h"
#include "core/log.h"
#include "core/threadblock.h"
#include "store/db.h"
#include "sync/pull/diskstep.h"
#include "sync/pull/pullresult.h"

namespace {

thread_local int stepDepth = 0;
thread_local std::function<bool()> stepPause;
// The pause is a write committed with the transaction (commitBeforeGoingOn).
thread_local bool stepPauseWrites = false;
thread_local bool stepAgain = false;
thread_local std::vector<void (*)(bool kept)> stepEnded;
// The connection's count of written rows when the step said its writes are
// kept from then on (-1: it did not).
thread_local int64_t keptFrom = -1;

int64_t totalChanges() {
  sqlite3* db = threadBlock().db;
  return db ? sqlite3_total_changes64(db) : 0;
}

// Commits the thread's open transaction for as long as it lives, and begins
// one again at its end.
class OutsideTransaction {
 public:
  OutsideTransaction() {
    sqlite3* db = threadBlock().db;
    reopen_ = db != nullptr && sqlite3_get_autocommit(db) == 0;
    if (reopen_) {
      (void)sqlExec("commit");
      diskStepsCommitted();
      aevReleaseHeld();  // committed: the windows may read it now
    }
  }
  ~OutsideTransaction() {
    if (reopen_) (void)sqlExec("begin immediate");
  }
  OutsideTransaction(const OutsideTransaction&) = delete;
  OutsideTransaction& operator=(const OutsideTransaction&) = delete;

 private:
  bool reopen_ = false;
};

}  // namespace

OwnTransaction::OwnTransaction() {
  sqlite3* db = threadBlock().db;
  own_ = db != nullptr && sqlite3_get_autocommit(db) != 0 && sqlExec("begin immediate") == 0;
}

OwnTransaction::~OwnTransaction() {
  if (!own_) return;
  (void)sqlExec("commit");
  diskStepsCommitted();
}

int64_t steadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

WriteSteps::WriteSteps(int64_t micros)
    : micros_(micros), transaction_(std::make_unique<OwnTransaction>()), started_(steadyMicros()), lastStep_(started_) {}

WriteSteps::~WriteSteps() = default;

void WriteSteps::afterStep() {
  const int64_t now = steadyMicros();
  longestStep_ = std::max(longestStep_, now - lastStep_);
  lastStep_ = now;
  if (now - started_ + longestStep_ + commitMicros_ < micros_ && !diskStepBatchFull()) return;
  transaction_.reset();
  // What the commit took (its checkpoint of the log, when it made one, runs
  // after the lock is let go, and counts here too: the next batch is shorter).
  commitMicros_ = steadyMicros() - now;
  aevReleaseHeld();  // committed: the windows may read it now
  transaction_ = std::make_unique<OwnTransaction>();
  started_ = lastStep_ = steadyMicros();
  longestStep_ = 0;
}

int64_t applyAsOneStep(const std::function<int64_t()>& apply) {
  for (int round = 0;; ++round) {
    // A step inside another one's: the outer one's savepoint comes first.
    if (stepDepth > 0) (void)dbOpenDeferredSavepoint();
    // Inside the pull's transaction the savepoint waits for the step's first
    // write: a step that writes nothing, or only what is kept whatever it
    // ends with (see stepKeepsWrites), needs none.
    const bool deferredStep = stepDepth == 0 && dbDeferSavepoint("heldStep");
    const bool step = deferredStep || sqlExec("savepoint heldStep") == 0;
    if (stepDepth == 0) keptFrom = -1;
    ++stepDepth;
    stepAgain = round > 0;
    const int64_t result = apply();
    --stepDepth;
    std::function<bool()> pause = std::move(stepPause);
    const bool pauseWrites = stepPauseWrites;
    stepPause = nullptr;
    stepPauseWrites = false;
    const bool undo = step && (result == PULL_ABORT || result == PULL_HELD || pause);
    const bool opened = deferredStep ? dbEndDeferredSavepoint() : step;
    if (undo && opened) (void)sqlExec("rollback to heldStep", {}, 1);
    if (opened) (void)sqlExec("release heldStep", {}, 1);
    if (stepDepth == 0 && undo && keptFrom >= 0 && totalChanges() != keptFrom)
      VLOG(LL_CRIT, "A record step was undone after it wrote what it had said was kept: those writes stay");
    if (stepDepth == 0) {
      for (const auto handler : stepEnded) handler(!undo);
      diskStepsCommitted();  // a step that was its own transaction
    }
    if (!pause || stepDepth > 0) {
      stepAgain = false;
      return result;
    }
    // The record needs another thread to finish first, or the steps before
    // it committed before its disk step: the pause is made outside the
    // transaction (the commit with it), then the step runs again.
    if (!(pauseWrites ? commitBeforeGoingOn(pause) : pauseOutsideTransaction(pause))) {
      stepAgain = false;
      return PULL_ABORT;
    }
  }
}

void stepKeepsWrites() {
  // Only the outermost step goes without its savepoint: one inside another
  // is undone alone.
  if (stepDepth == 1 && dbDropDeferredSavepoint()) keptFrom = totalChanges();
}

bool pauseOutsideTransaction(const std::function<bool()>& wait) {
  if (stepDepth > 0) {
    stepPause = wait;
    stepPauseWrites = false;
    return false;
  }
  OutsideTransaction outside;
  return wait();
}

bool commitBeforeGoingOn(const std::function<bool()>& write) {
  if (stepDepth > 0) {
    stepPause = write;
    stepPauseWrites = true;
    return false;
  }
  // Written in the open transaction, which commits it with what the steps
  // before wrote: one commit, not one for them and one for the write.
  const bool written = write();
  OutsideTransaction commit;
  return written;
}

bool stepRunsAgain() { return stepAgain; }

bool insideRecordStep() { return stepDepth > 0; }

void atStepEnd(void (*handler)(bool kept)) {
  if (std::find(stepEnded.begin(), stepEnded.end(), handler) == stepEnded.end()) stepEnded.push_back(handler);
}
