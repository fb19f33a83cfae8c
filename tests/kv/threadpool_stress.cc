// Many submitters, many jobs, results through completion slots; run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kv/threadpool/threadpool.h"

namespace kelm {
namespace {

TEST(ThreadPoolStress, ConcurrentSubmittersGetEveryResult) {
  constexpr int kThreads = 8, kJobs = 400;
  std::atomic<long> total{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      std::vector<zudizid::common::OneShot<long>::Receiver> waits;
      for (int j = 0; j < kJobs; ++j) waits.push_back(threadpool::spawn([=] { return long(t) * kJobs + j; }));
      for (auto& w : waits) total += w.wait().value_or(-1'000'000);
      // Dropped waiters: the jobs still run.
      for (int j = 0; j < 50; ++j) (void)threadpool::spawn([] { return 0L; });
    });
  }
  for (auto& s : submitters) s.join();
  const long n = long(kThreads) * kJobs;
  EXPECT_EQ(total.load(), n * (n - 1) / 2);
}

// parallel_for runs every item exactly once and returns only when all are
// done: from several callers at once, and when every pool thread is busy
// (the caller then runs them all itself).
TEST(ThreadPoolStress, ParallelForRunsEveryItemOnceEvenWithNoFreeThread) {
  constexpr size_t kItems = 2000;
  auto run = [&](size_t threads) {
    std::vector<std::atomic<int>> hits(kItems);
    threadpool::parallel_for(kItems, threads, [&](size_t i) { hits[i].fetch_add(1); });
    for (size_t i = 0; i < kItems; ++i) {
      if (hits[i].load() != 1) return false;
    }
    return true;
  };
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (size_t t = 0; t < 6; ++t) callers.emplace_back([&, t] { good += run(1 + t % 4); });
  for (auto& c : callers) c.join();
  EXPECT_EQ(good.load(), 6);

  // Every pool thread (and the extra ones the queue would start) waits on a
  // gate that opens only after parallel_for has returned.
  threadpool::ensure_started();
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> blocked{0};
  std::vector<zudizid::common::OneShot<int>::Receiver> gates;
  for (int j = 0; j < 160; ++j) {
    gates.push_back(threadpool::spawn([&] {
      ++blocked;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      return 0;
    }));
  }
  while (blocked.load() < 7) std::this_thread::yield();
  EXPECT_TRUE(run(4));
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  for (auto& g : gates) EXPECT_EQ(g.wait().value_or(-1), 0);
}

}  // namespace
}  // namespace kelm
