// The process-wide IO pool and the one-shot completion slot.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/oneshot.h"
#include "kv/threadpool/parallel_sort.h"
#include "kv/threadpool/threadpool.h"

namespace kelm {
namespace {

std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(f, n);
    names.insert(n);
  }
  closedir(d);
  return names;
}

template <class Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 500; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return p();
}

TEST(ThreadPool, PermanentThreadsAreNamedAndJobsReturnResults) {
  auto w = threadpool::spawn([] { return 7 * 6; });
  EXPECT_EQ(w.wait(), 42);
  for (int i = 0; i < 7; ++i)
    EXPECT_TRUE(eventually([&] { return thread_names().count("kelm-io-" + std::to_string(i)) == 1; })) << i;
  EXPECT_GE(threadpool::stats().next_thread_number, 7u);
}

TEST(ThreadPool, GrowsOnlyWhenEightJobsWaitOnABusyPool) {
  threadpool::ensure_started();
  std::atomic<bool> release{false};
  std::atomic<size_t> running{0};
  auto block = [&] {
    ++running;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  };
  std::vector<zudizid::common::OneShot<int>::Receiver> waits;
  // Occupy every thread the pool has.
  const size_t threads = threadpool::stats().total_threads;
  for (size_t i = 0; i < threads; ++i) waits.push_back(threadpool::spawn(block));
  ASSERT_TRUE(eventually([&] { return running.load() == threads; }));
  const size_t before = threadpool::stats().next_thread_number;

  for (int i = 0; i < 7; ++i) waits.push_back(threadpool::spawn([] { return 1; }));
  EXPECT_EQ(threadpool::stats().next_thread_number, before) << "7 queued jobs never start a thread";
  waits.push_back(threadpool::spawn([] { return 1; }));
  EXPECT_EQ(threadpool::stats().next_thread_number, before + 1);
  EXPECT_TRUE(eventually([&] { return thread_names().count("kelm-io-" + std::to_string(before)) == 1; }));

  release = true;
  for (auto& w : waits) EXPECT_TRUE(w.wait());
}

// Sorting in blocks on the pool gives std::stable_sort's order with stable
// block sorts (ties keep their input order) and std::sort's under a total
// order, for sizes below the threshold (one block on the caller), at it, and
// above it with block bounds that do not divide evenly. The keys are heap
// strings, so a copy where a move is due would still compare equal but a
// lost or duplicated element would not.
TEST(ParallelSort, BlocksGiveTheOrderOfOneSort) {
  constexpr size_t kFrom = 1000;
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  auto stable = [](auto first, auto last, auto less) { std::stable_sort(first, last, less); };
  auto plain = [](auto first, auto last, auto less) { std::sort(first, last, less); };
  for (size_t n : {0u, 1u, 999u, 1000u, 1001u, 4099u, 65537u}) {
    for (size_t distinct : {1u, 7u, 100000u}) {
      std::mt19937_64 rng(n * 31 + distinct);
      std::vector<std::pair<std::string, size_t>> v(n);
      for (size_t i = 0; i < n; ++i) v[i] = {"key-padded-past-inline-" + std::to_string(rng() % distinct), i};
      auto expect = v;
      std::stable_sort(expect.begin(), expect.end(), by_key);
      auto got = v;
      threadpool::sort_in_blocks(got, by_key, stable, kFrom);
      EXPECT_EQ(got, expect) << "stable, n " << n << ", distinct " << distinct;

      // Ties broken by position make the order total: any block sort then
      // gives the one sorted order.
      auto total = [](const auto& a, const auto& b) { return a < b; };
      got = v;
      threadpool::sort_in_blocks(got, total, plain, kFrom);
      std::sort(expect.begin(), expect.end(), total);
      EXPECT_EQ(got, expect) << "total, n " << n << ", distinct " << distinct;
    }
  }
}

}  // namespace
}  // namespace kelm
