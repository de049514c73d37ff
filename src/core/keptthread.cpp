#include "core/keptthread.h"

#include <openssl/crypto.h>

#include "core/threadblock.h"

void endKeptJob() {
  resetThreadBlock();
  // The crypto library's own state of this thread (its error queue and the
  // like, filled by the transfers' TLS) goes as at a thread's end: a thread
  // kept until the program's end would still hold it after the library's
  // clean-up at exit, which frees only what ended threads left.
  OPENSSL_thread_stop();
}

uint64_t KeptThread::tryRun(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_ != given_) return 0;
  job_ = std::move(job);
  const uint64_t number = ++given_;
  if (!thread_.joinable()) {
    quit_ = false;
    thread_ = std::thread([this] { loop(); });
  }
  wake_.notify_one();
  return number;
}

void KeptThread::waitFor(uint64_t job) {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [&] { return finished_ >= job; });
}

void KeptThread::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    quit_ = true;
    wake_.notify_one();
  }
  // The thread runs a job still handed over before it sees the stop.
  thread_.join();
}

void KeptThread::loop() {
  setThreadName(name_);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return quit_ || finished_ != given_; });
    if (finished_ == given_) return;  // stopped, nothing left to run
    std::function<void()> job = std::move(job_);
    job_ = nullptr;
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes before the next one starts
    endKeptJob();
    lock.lock();
    finished_ = given_;
    ended_.notify_all();
  }
}
