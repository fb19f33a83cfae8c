/*
 * Stresses one shared index with threads that insert and search at the same time, then inspects
 * the graph once they have all finished. The first test runs a bulk parallel insert beside two
 * searching threads; the second releases eight single inserts together into an empty index, thirty
 * times over. Both end in check_graph, which must run after the joins so that it walks a graph
 * nobody is changing.
 */
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "hnsw/hnsw/hnsw.h"
#include "tests/hnsw/graph_checker.h"
#include "tests/support/sanitized.h"

namespace vantor {
namespace {

constexpr size_t kPoints = zudizid::testing::kSanitized ? 6000 : 100000;

// Eight pool threads insert while two threads search the growing index; the
// finished graph must satisfy every structural invariant and reach all points.
TEST(HnswStressTest, ParallelInsertKeepsTheGraphSound) {
  const size_t dim = 16;
  std::mt19937 rng(99);
  std::normal_distribution<float> g(0, 1);
  std::vector<float> flat(kPoints * dim);
  for (auto& x : flat) x = g(rng);
  // Each item holds a span into flat, so flat must keep its size and outlive both the insert and
  // the readers.
  std::vector<Hnsw<float, dist::DistCosine>::InsertItem> items;
  for (size_t i = 0; i < kPoints; ++i) items.push_back({std::span<const float>(&flat[i * dim], dim), i});

  auto h = std::move(*Hnsw<float, dist::DistCosine>::create(16, kPoints, 16, 64));
  std::atomic<bool> done{false};
  std::atomic<size_t> searches{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      size_t i = t;
      // Searches may start before the first point is stored; an empty index answers with no hits
      // rather than an error, so has_value holds from the start.
      while (!done.load()) {
        auto r = h->search(items[i % kPoints].first, 10, 32);
        EXPECT_TRUE(r.has_value());
        if (r) {
          for (size_t k = 1; k < r->size(); ++k) EXPECT_LE((*r)[k - 1].distance, (*r)[k].distance);
        }
        i += 7919;
        searches.fetch_add(1);
      }
    });
  }
#if defined(__SANITIZE_THREAD__)
  ASSERT_TRUE(h->parallel_insert(items).has_value());  // plain threads there
#else
  tbb::task_arena arena(8);
  // A failed assertion here returns only from the lambda, so the readers are still stopped and
  // joined below.
  arena.execute([&] { ASSERT_TRUE(h->parallel_insert(items).has_value()); });
#endif
  // The readers loop until this is set, so it has to come before the joins.
  done.store(true);
  for (auto& t : readers) t.join();

  EXPECT_EQ(h->nb_point(), kPoints);
  EXPECT_GT(searches.load(), 0u);
  EXPECT_EQ(testing::check_graph(*h), "");
  // With kPoints records, ids below kPoints and no repeats, each input id is stored exactly once.
  std::vector<char> seen(kPoints, 0);
  for (uint32_t p = 0; p < kPoints; ++p) {
    uint64_t id = h->origin_id(p);
    ASSERT_LT(id, kPoints);
    ASSERT_FALSE(seen[id]) << "data id " << id << " stored twice";
    seen[id] = 1;
  }
}

// Many inserts racing into an empty index: exactly one becomes the entry
// point and every point is reachable from it (check_graph walks all lists).
TEST(HnswConcurrencyTest, RacingFirstInsertsLeaveNoPointUnlinked) {
  for (int round = 0; round < 30; ++round) {
    auto h = std::move(*Hnsw<float, dist::DistL2>::create(4, 16, 16, 16));
    const int threads = 8;
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < threads) std::this_thread::yield();
        std::vector<float> v{static_cast<float>(t), static_cast<float>(t * t)};
        EXPECT_TRUE(h->insert(v, t).has_value());
      });
    }
    for (auto& t : ts) t.join();
    ASSERT_EQ(testing::check_graph(*h), "") << "round " << round;
    ASSERT_EQ(h->nb_point(), static_cast<uint64_t>(threads));
  }
}

}  // namespace
}  // namespace vantor
