// Hand-over latency of a worker queue with 8 producers and one consumer that
// waits in timed slices (queueWaitPop, 250 ms with steps of 10 ms) or in the
// one wait (waitPop), against a plain deque with a mutex and a condition
// variable. The figures are the ratios "queue_vs_deque" and
// "one_wait_vs_deque" of the mean latencies (1.0: as quick as the plain deque).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/queue.h"

namespace {

constexpr int kProducers = 8;
constexpr int kItemsPerProducer = 500;
constexpr auto kPace = std::chrono::microseconds(200);  // between two pushes of one producer

using Clock = std::chrono::steady_clock;

struct Stamp {
  Clock::time_point pushed;
};

// Mean nanoseconds from push to pop. oneWait: the consumer sleeps in the one
// wait (waitPop) instead of the timed slices.
double workQueueLatency(bool oneWait = false) {
  auto q = queueNew(0, nullptr);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < kItemsPerProducer; ++i) {
        auto s = std::make_unique<Stamp>();
        s->pushed = Clock::now();
        (void)queuePush(q.get(), std::move(s));
        std::this_thread::sleep_for(kPace);
      }
    });
  double total = 0;
  int received = 0;
  while (received < kProducers * kItemsPerProducer) {
    auto s = oneWait ? waitPopAs<Stamp>(q.get(), waitDeadlineIn(250)) : queueWaitPopAs<Stamp>(q.get(), 250, 10);
    if (!s) continue;
    total += std::chrono::duration<double, std::nano>(Clock::now() - s->pushed).count();
    ++received;
  }
  for (auto& t : producers) t.join();
  (void)queueFree(std::move(q));
  return total / received;
}

double plainDequeLatency() {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Stamp>> items;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < kItemsPerProducer; ++i) {
        auto s = std::make_unique<Stamp>();
        s->pushed = Clock::now();
        {
          std::lock_guard<std::mutex> lock(m);
          items.push_back(std::move(s));
        }
        cv.notify_one();
        std::this_thread::sleep_for(kPace);
      }
    });
  double total = 0;
  int received = 0;
  while (received < kProducers * kItemsPerProducer) {
    std::unique_ptr<Stamp> s;
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return !items.empty(); });
      if (items.empty()) continue;
      s = std::move(items.front());
      items.pop_front();
    }
    total += std::chrono::duration<double, std::nano>(Clock::now() - s->pushed).count();
    ++received;
  }
  for (auto& t : producers) t.join();
  return total / received;
}

// The sides take turns, in short rounds and in changing order, so that a
// noisy moment of the machine falls on all of them alike.
void BM_QueueHandOver(benchmark::State& state) {
  double queueNs = 0, waitNs = 0, dequeNs = 0;
  int round = 0;
  for (auto _ : state) {
    if (round++ % 2 == 0) {
      queueNs += workQueueLatency();
      waitNs += workQueueLatency(true);
      dequeNs += plainDequeLatency();
    } else {
      dequeNs += plainDequeLatency();
      waitNs += workQueueLatency(true);
      queueNs += workQueueLatency();
    }
  }
  double n = static_cast<double>(state.iterations());
  state.counters["queue_latency_us"] = queueNs / n / 1000;
  state.counters["one_wait_latency_us"] = waitNs / n / 1000;
  state.counters["deque_latency_us"] = dequeNs / n / 1000;
  state.counters["queue_vs_deque"] = queueNs / dequeNs;
  state.counters["one_wait_vs_deque"] = waitNs / dequeNs;
}

BENCHMARK(BM_QueueHandOver)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
