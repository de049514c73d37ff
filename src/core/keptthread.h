// One thread kept to run jobs one after another, so that what a thread builds
// up as it works (its memory arena, the allocator's caches) is warm for the
// next job instead of paid again by a new thread.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// What a thread kept between jobs does after each job: its block is reset
// (resetThreadBlock) and the crypto library's state of the thread goes, as
// when a thread ends.
void endKeptJob();

// Handing over, waiting and stopping are for one owning thread.
class KeptThread {
 public:
  explicit KeptThread(std::string name) : name_(std::move(name)) {}
  ~KeptThread() { stop(); }
  KeptThread(const KeptThread&) = delete;
  KeptThread& operator=(const KeptThread&) = delete;

  // Hands `job` to the thread, started on first use, when no job runs on it.
  // Returns the job's number (1, 2, ...), or 0 when the thread is busy: the
  // caller then runs the job elsewhere. After each job the thread's block is
  // reset (resetThreadBlock): its connection is closed and no value of one
  // job reaches the next.
  uint64_t tryRun(std::function<void()> job);
  // Waits until the job with that number has ended and its block was reset.
  void waitFor(uint64_t job);
  // Waits for the job that runs, then ends the thread and joins it. The next
  // tryRun starts a new one.
  void stop();

 private:
  void loop();

  const std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;   // a job or the stop for the thread
  std::condition_variable ended_;  // a job has ended, for waitFor
  std::function<void()> job_;
  uint64_t given_ = 0;     // number of the last job handed over
  uint64_t finished_ = 0;  // number of the last job that has ended
  bool quit_ = false;
  std::thread thread_;
};
