// The data-parallel pool under load: many callers at once, nested calls,
// and a call made while every worker is busy; run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/parallel.h"

namespace zudizid::common {
namespace {

// Every item of every call, nested ones included, runs exactly once, with
// six callers at once on both kinds of call.
TEST(ParallelStress, ConcurrentAndNestedCallsRunEveryItemOnce) {
  constexpr size_t kOuter = 32, kInner = 50;
  auto run = [&](size_t threads) {
    std::vector<std::atomic<int>> hits(kOuter * kInner);
    auto outer = [&](size_t o) {
      parallel_for(kInner, [&](size_t i) { hits[o * kInner + i].fetch_add(1); });
    };
    if (threads == 0)
      parallel_for(kOuter, outer);
    else
      parallel_for(kOuter, threads, outer);
    for (auto& h : hits) {
      if (h.load() != 1) return false;
    }
    return true;
  };
  std::vector<std::thread> callers;
  std::atomic<int> good{0};
  for (size_t t = 0; t < 6; ++t) callers.emplace_back([&, t] {
    for (int round = 0; round < 3; ++round) good += run(t % 4);
  });
  for (auto& c : callers) c.join();
  EXPECT_EQ(good.load(), 18);
}

// A call finishes even while every worker is held by another call's items,
// which wait on a gate that opens only after it has returned: the caller
// then runs all its items itself.
TEST(ParallelStress, ACallFinishesWhenNoWorkerIsFree) {
  const size_t threads = parallel_detail::pool_threads();
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<size_t> blocked{0};
  std::thread holder([&] {
    parallel_for(threads * 4, [&](size_t) {
      blocked.fetch_add(1);
      std::unique_lock held(mu);
      cv.wait(held, [&] { return open; });
    });
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (blocked.load() < threads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();

  constexpr size_t kItems = 2000;
  std::vector<std::atomic<int>> hits(kItems);
  parallel_for(kItems, [&](size_t i) { hits[i].fetch_add(1); });
  parallel_for(kItems, 4, [&](size_t i) { hits[i].fetch_add(1); });
  for (size_t i = 0; i < kItems; ++i) EXPECT_EQ(hits[i].load(), 2) << i;
  {
    std::lock_guard held(mu);
    open = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_EQ(blocked.load(), threads * 4);
}

}  // namespace
}  // namespace zudizid::common
