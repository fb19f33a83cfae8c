// The memory one commit takes grows with the commit, not with its square:
// the bytes allocated while it is logged, staged and stored, for n and for
// 2n edges on one node, and for the deletion of a node with n and 2n edges.
// Counted through operator new, so the figure is the same on every run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "graph_fixture.h"

namespace {
std::atomic<uint64_t> g_allocated{0};
}  // namespace

void* operator new(size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The operator new above allocates with malloc, which the compiler cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace zudizid::graph::testing {
namespace {

// Bytes allocated while `step` runs.
template <class Step>
uint64_t allocated_by(const Step& step) {
  const uint64_t before = g_allocated.load();
  step();
  return g_allocated.load() - before;
}

// The edges of node 1: `n` of them to node 2 and `n` to nodes of their own.
std::vector<Edge> hub_edges(int n) {
  std::vector<Edge> edges;
  for (int i = 0; i < n; ++i) {
    edges.push_back(edge(2 * i, 1, 2));
    edges.push_back(edge(2 * i + 1, 1, 3 + i));
  }
  return edges;
}

std::vector<Node> nodes(int n) {
  std::vector<Node> out;
  for (int i = 1; i <= n + 2; ++i) out.push_back(node(i));
  return out;
}

struct Cost {
  uint64_t add = 0;
  uint64_t remove = 0;
};

Cost hub_cost(bool applier, int n) {
  TempDir dir;
  Graph g = make_graph(dir.path(), applier);
  EXPECT_TRUE(commit(g, nodes(n)));
  Cost cost;
  cost.add = allocated_by([&] { EXPECT_TRUE(commit(g, {}, hub_edges(n))); });
  cost.remove = allocated_by([&] { EXPECT_TRUE(commit(g, {}, {}, {id(1)})); });
  EXPECT_EQ(*g.edge_count(), 0u);
  return cost;
}

class CommitMemory : public ::testing::TestWithParam<bool> {};

TEST_P(CommitMemory, GrowsWithTheCommitNotItsSquare) {
  // Quadratic costs would be four times as large for twice the edges.
  const Cost small = hub_cost(GetParam(), 1000);
  const Cost large = hub_cost(GetParam(), 2000);
  EXPECT_LT(large.add, 3 * small.add) << small.add << " -> " << large.add;
  EXPECT_LT(large.remove, 3 * small.remove) << small.remove << " -> " << large.remove;
}

INSTANTIATE_TEST_SUITE_P(ApplierOrOwn, CommitMemory, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Applier" : "Own"; });

}  // namespace
}  // namespace zudizid::graph::testing
