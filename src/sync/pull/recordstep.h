// A pulled record applied as one step of the pull's transaction: undone whole when it is held or the machine stops it, a pause it needs made outside the transaction, and the pull's own write transactions.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

// A write transaction of the thread's own while it lives, when none is open
// (committed at its end); inside an open one it adds nothing.
class OwnTransaction {
 public:
  OwnTransaction();
  ~OwnTransaction();
  OwnTransaction(const OwnTransaction&) = delete;
  OwnTransaction& operator=(const OwnTransaction&) = delete;

 private:
  bool own_ = false;
};

// Microseconds of the monotonic clock, from an arbitrary origin (never hooked
// by a test: what the steps take on this computer).
int64_t steadyMicros();

// A run of record steps in write transactions of its own, none holding the
// write lock long: the open one is committed (and another begun) after a
// step once the lock it has held, with the longest step it took and what its
// last commit took on top, reaches `micros` (the next step and the commit
// hold the lock too), or once it holds a batch's worth of disk steps
// (diskStepBatchFull); the last one at its end.
class WriteSteps {
 public:
  static constexpr int64_t kMicros = 50000;
  explicit WriteSteps(int64_t micros = kMicros);
  ~WriteSteps();
  WriteSteps(const WriteSteps&) = delete;
  WriteSteps& operator=(const WriteSteps&) = delete;
  // Told after each step.
  void afterStep();

 private:
  int64_t micros_;
  std::unique_ptr<OwnTransaction> transaction_;
  int64_t started_;
  int64_t lastStep_;
  int64_t longestStep_ = 0;
  int64_t commitMicros_ = 0;
};

// Runs `apply` (one record) as one step of the open transaction: what it
// wrote is undone when it gives PULL_ABORT or PULL_HELD, or asks for a
// pause, so that the record is kept whole where it waits. A pause the
// record needs (another thread finishing its part, the steps before it
// committed before a disk step that meets theirs) is made outside the transaction: the
// step is undone, the pause made, and the step run again. Inside an open
// transaction the step's savepoint is opened with its first write: a step
// that writes nothing needs none.
int64_t applyAsOneStep(const std::function<int64_t()>& apply);

// Told by the record being applied once nothing it does from here on is
// undone (it is being stored, or refused for good): what it writes from here
// on needs no savepoint of its step, which would copy every page a write
// touches first. A step undone after all once it wrote so keeps those writes
// (a fault of the record's operation, logged).
void stepKeepsWrites();

// For a record being applied: makes the pause `wait` (true when it may go on,
// false when the program is ending) with no transaction of this thread open,
// so that the thread waited for is not held up by this thread's rows. Inside
// a step it makes none and returns false: the step is then undone and run
// again after the pause (see applyAsOneStep).
bool pauseOutsideTransaction(const std::function<bool()>& wait);
// For a record being applied: writes `write` (true when it was written) and
// commits it, with what the steps before it wrote, before the record goes on
// (what those steps changed on disk, before a change that meets it). Inside a
// step it writes nothing and returns false: the step is then undone, the
// write made and committed, and the step run again (see applyAsOneStep).
bool commitBeforeGoingOn(const std::function<bool()>& write);
// Whether the step being applied runs again after a pause it asked for.
bool stepRunsAgain();
// Whether a record's step is running on this thread.
bool insideRecordStep();

// Told at the end of each record step on this thread: kept (true) or undone
// (false, after its writes were rolled back), so that what a module keeps in
// memory of the rows follows them. Each handler once per thread.
void atStepEnd(void (*handler)(bool kept));
