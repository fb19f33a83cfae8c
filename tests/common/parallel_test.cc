// The data-parallel pool: which threads run the items, under which cancel
// token, how many at once, and the sorts built on it.
#include "common/parallel.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zudizid::common {
namespace {

std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Every item runs once, under the caller's cancel token, on the caller or a
// thread named as the pool's; the caller keeps its own name.
TEST(ParallelFor, ItemsRunOnceUnderTheCallersTokenOnNamedWorkers) {
  constexpr size_t kItems = 400;
  const std::string caller_name = current_thread_name();
  const std::thread::id caller = std::this_thread::get_id();
  CancelToken token;
  std::vector<std::atomic<int>> hits(kItems);
  std::vector<char> saw_token(kItems, 0);
  std::mutex mu;
  std::set<std::string> worker_names;
  size_t on_workers = 0;
  {
    CancelScope scope(&token);
    parallel_for(kItems, [&](size_t i) {
      hits[i].fetch_add(1);
      saw_token[i] = current_cancel_token() == &token;
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // gives the workers time to join
      if (std::this_thread::get_id() != caller) {
        std::lock_guard lock(mu);
        worker_names.insert(current_thread_name());
        ++on_workers;
      }
    });
    EXPECT_EQ(current_cancel_token(), &token);
  }
  EXPECT_EQ(current_cancel_token(), nullptr);
  EXPECT_EQ(current_thread_name(), caller_name);
  for (size_t i = 0; i < kItems; ++i) {
    EXPECT_EQ(hits[i].load(), 1) << i;
    EXPECT_TRUE(saw_token[i]) << i;
  }
  if (parallel_detail::pool_threads() > 1) {
    EXPECT_GT(on_workers, 0u);
  }
  for (const auto& name : worker_names) EXPECT_EQ(name, "zudizid-par");
}

// A forked child has none of the pool's workers: its calls, nested ones too,
// still run every item once (on workers of its own), where a call that waited
// on the parent's workers would hang (the alarm ends such a child).
TEST(ParallelFor, ForkedChildRunsEveryItem) {
#if defined(__SANITIZE_ADDRESS__)
  // This libasan takes no lock of its allocator around fork: a child forked
  // while a parent thread allocates inherits that lock held and waits on it
  // forever, before any code of ours runs.
  GTEST_SKIP() << "the sanitizer's allocator does not survive fork from a threaded process";
#endif
  constexpr size_t kItems = 2000;
  std::atomic<size_t> warm{0};
  parallel_for(kItems, [&](size_t) { warm.fetch_add(1); });  // the parent's workers exist
  ASSERT_EQ(warm.load(), kItems);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);
    std::vector<std::atomic<int>> hits(kItems);
    parallel_for(kItems / 40, [&](size_t outer) {
      parallel_for(40, [&](size_t inner) { hits[outer * 40 + inner].fetch_add(1); });
    });
    const bool once = std::all_of(hits.begin(), hits.end(), [](const auto& h) { return h.load() == 1; });
    _exit(once ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::atomic<size_t> again{0};
  parallel_for(kItems, [&](size_t) { again.fetch_add(1); });
  EXPECT_EQ(again.load(), kItems) << "the parent keeps its pool";
}

// At most `threads` items run at once, each exactly once, for counts below,
// at and above the team size; a team of one runs them in order.
TEST(ParallelFor, TeamLimitsTheItemsRunningAtOnce) {
  for (size_t threads : {1u, 2u, 3u, 8u}) {
    for (size_t n : {0u, 1u, 2u, 5u, 300u}) {
      std::vector<std::atomic<int>> hits(n);
      std::atomic<size_t> running{0}, most{0};
      std::vector<size_t> order;
      std::mutex mu;
      parallel_for(n, threads, [&](size_t i) {
        const size_t now = running.fetch_add(1) + 1;
        for (size_t m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        {
          std::lock_guard lock(mu);
          order.push_back(i);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        hits[i].fetch_add(1);
        running.fetch_sub(1);
      });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << "threads " << threads << ", n " << n;
      EXPECT_LE(most.load(), threads) << "threads " << threads << ", n " << n;
      if (threads == 1) {
        for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
      }
    }
  }
}

// Sorting in blocks gives std::stable_sort's order with stable block sorts
// (ties keep their input order) and std::sort's under a total order, for
// sizes below the threshold (one block on the caller), at it, and above it
// with block bounds that do not divide evenly. The keys are heap strings, so
// a copy where a move is due would still compare equal but a lost or
// duplicated element would not.
TEST(ParallelSort, BlocksGiveTheOrderOfOneSort) {
  constexpr size_t kFrom = 1000;
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  auto stable = [](auto first, auto last, auto less) { std::stable_sort(first, last, less); };
  auto plain = [](auto first, auto last, auto less) { std::sort(first, last, less); };
  auto total = [](const auto& a, const auto& b) { return a < b; };
  for (size_t n : {0u, 1u, 999u, 1000u, 1001u, 4099u, 65537u}) {
    for (size_t distinct : {1u, 7u, 100000u}) {
      std::mt19937_64 rng(n * 31 + distinct);
      std::vector<std::pair<std::string, size_t>> v(n);
      for (size_t i = 0; i < n; ++i) v[i] = {"key-padded-past-inline-" + std::to_string(rng() % distinct), i};
      auto expect = v;
      std::stable_sort(expect.begin(), expect.end(), by_key);
      auto got = v;
      sort_in_blocks(got, by_key, stable, kFrom);
      EXPECT_EQ(got, expect) << "stable, n " << n << ", distinct " << distinct;
      for (size_t blocks : {2u, 5u, 16u}) {
        got = v;
        sort_blocks(got, blocks, by_key, stable);
        EXPECT_EQ(got, expect) << "stable, n " << n << ", distinct " << distinct << ", blocks " << blocks;
      }

      // Ties broken by position make the order total: any block sort then
      // gives the one sorted order.
      std::sort(expect.begin(), expect.end(), total);
      got = v;
      sort_in_blocks(got, total, plain, kFrom);
      EXPECT_EQ(got, expect) << "total, n " << n << ", distinct " << distinct;
      got = v;
      parallel_sort(got, total);
      EXPECT_EQ(got, expect) << "parallel_sort, n " << n << ", distinct " << distinct;

      // Ties left to the sort: ordered, nothing lost, and the same order on
      // every run for one input.
      got = v;
      parallel_sort(got, by_key);
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), by_key));
      auto again = v;
      parallel_sort(again, by_key);
      EXPECT_EQ(got, again) << "n " << n << ", distinct " << distinct;
      std::sort(got.begin(), got.end(), total);
      EXPECT_EQ(got, expect);
    }
  }
}

}  // namespace
}  // namespace zudizid::common
