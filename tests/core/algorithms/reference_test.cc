// Every algorithm against its map-based transcription (reference.h) on 200
// random multigraphs with self-loops, parallel edges and edge ends that are
// no node.
#include "reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "algorithm_fixture.h"
#include "algorithms/betweenness/betweenness.h"
#include "algorithms/clustering/clustering.h"
#include "algorithms/community/community.h"
#include "algorithms/community/leiden.h"
#include "algorithms/degree/degree.h"
#include "algorithms/pagerank/pagerank.h"
#include "algorithms/shortest_path/shortest_path_search.h"
#include "query/executor/aggregations/label_propagation.h"

namespace zudizid::algorithms {
namespace {

struct Multigraph {
  std::vector<Uuid> nodes;  // random order
  std::vector<EdgeEnds> edges;
  std::vector<EdgeEnds> node_edges;  // the edges with both ends nodes
};

// Ids share all but two bytes half of the time, so hashing and byte order
// see near-equal ids as well as random ones.
Uuid random_id(std::mt19937_64& rng) {
  Uuid::Bytes b{};
  if (rng() % 2) {
    uint64_t x = rng();
    for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>((i < 8 ? rng() : x) >> (8 * (i % 8)));
  } else {
    b[3] = 0x42;
    b[14] = static_cast<uint8_t>(rng());
    b[15] = static_cast<uint8_t>(rng());
  }
  return Uuid(b);
}

Multigraph random_multigraph(uint64_t seed) {
  std::mt19937_64 rng(seed);
  Multigraph g;
  // Most graphs are small; some pass the size at which betweenness splits
  // its sources into blocks.
  const size_t n = seed % 10 == 0 ? 130 + rng() % 70 : rng() % 40;
  std::set<Uuid> taken;
  while (g.nodes.size() < n) {
    Uuid id = random_id(rng);
    if (taken.insert(id).second) g.nodes.push_back(id);
  }
  std::vector<Uuid> strays;
  for (int i = 0; i < 3; ++i) strays.push_back(random_id(rng));
  const size_t m = n == 0 ? rng() % 3 : rng() % (3 * n + 1);
  auto pick = [&]() -> Uuid {
    if (n == 0 || rng() % 25 == 0) return strays[rng() % strays.size()];
    return g.nodes[rng() % n];
  };
  for (size_t i = 0; i < m; ++i) {
    EdgeEnds e{pick(), pick()};
    if (rng() % 10 == 0) e.target = e.source;  // self-loop
    g.edges.push_back(e);
    if (rng() % 8 == 0) g.edges.push_back(e);  // parallel edge
    if (rng() % 8 == 0) g.edges.push_back({e.target, e.source});
  }
  for (const EdgeEnds& e : g.edges) {
    if (taken.count(e.source) && taken.count(e.target)) g.node_edges.push_back(e);
  }
  return g;
}

template <class T>
void expect_same(const NodeMap<T>& got, const reference::Map<T>& want, uint64_t seed, const char* what,
                 double tolerance = 0) {
  ASSERT_EQ(got.size(), want.size()) << what << " seed " << seed;
  for (const auto& [id, v] : want) {
    const T* g = got.find(id);
    ASSERT_NE(g, nullptr) << what << " seed " << seed;
    if (tolerance == 0) {
      ASSERT_EQ(*g, v) << what << " seed " << seed;
    } else {
      ASSERT_NEAR(*g, v, tolerance * std::max(1.0, std::abs(static_cast<double>(v)))) << what << " seed " << seed;
    }
  }
}

// Every community of more than one node has an edge between two of its
// members.
void expect_linked_communities(const Multigraph& g, const NodeMap<uint64_t>& community, uint64_t seed) {
  std::map<uint64_t, size_t> members;
  std::set<uint64_t> linked;
  for (const Uuid& v : g.nodes) ++members[*community.find(v)];
  for (const EdgeEnds& e : g.node_edges) {
    if (e.source != e.target && *community.find(e.source) == *community.find(e.target)) {
      linked.insert(*community.find(e.source));
    }
  }
  for (auto [c, count] : members) {
    if (count > 1) {
      EXPECT_TRUE(linked.count(c)) << "seed " << seed << " community " << c << " of " << count;
    }
  }
}

constexpr uint64_t kGraphs = 200;

TEST(Reference, PageRankDegreeClustering) {
  for (uint64_t seed = 1; seed <= kGraphs; ++seed) {
    Multigraph g = random_multigraph(seed);
    if (g.nodes.empty()) continue;  // never called without nodes
    for (uint64_t iterations : {uint64_t{100}, uint64_t{3}}) {
      expect_same(pagerank(g.nodes, g.edges, {0.85, iterations, 1e-6}),
                  reference::pagerank(g.nodes, g.edges, 0.85, iterations, 1e-6), seed, "pagerank");
    }
    for (int direction : {0, 1, 2}) {
      for (bool normalized : {false, true}) {
        expect_same(degree(g.nodes, g.edges, {normalized, static_cast<DegreeDirection>(direction)}),
                    reference::degree(g.nodes, g.edges, direction, normalized), seed, "degree");
      }
    }
    expect_same(clustering(g.nodes, g.edges), reference::clustering(g.nodes, g.edges), seed, "clustering");
  }
}

// Graphs past one block of sources where most nodes hang from others:
// leaves joined once, twice or in both directions, a leaf with a self-loop,
// leaves of leaves (paths), pairs joined to nothing else, isolated nodes
// and a hub holding many leaves.
TEST(Reference, BetweennessWithLeaves) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 rng(seed);
    Multigraph g;
    const size_t n = 130 + rng() % 120;
    std::set<Uuid> taken;
    while (g.nodes.size() < n) {
      Uuid id = random_id(rng);
      if (taken.insert(id).second) g.nodes.push_back(id);
    }
    const size_t core = 5 + rng() % 20;
    for (size_t v = 1; v < core; ++v) {
      g.edges.push_back({g.nodes[rng() % v], g.nodes[v]});
      if (rng() % 2) g.edges.push_back({g.nodes[rng() % v], g.nodes[v]});
    }
    for (size_t v = core; v < n; ++v) {
      const uint64_t kind = rng() % 10;
      const Uuid& to = kind < 3 ? g.nodes[0] : g.nodes[rng() % v];
      if (kind == 9) continue;                                    // isolated
      if (kind == 8 && v + 1 < n) {                               // a pair alone
        g.edges.push_back({g.nodes[v], g.nodes[v + 1]});
        ++v;
        continue;
      }
      g.edges.push_back({g.nodes[v], to});
      if (kind == 4) g.edges.push_back({g.nodes[v], to});         // parallel
      if (kind == 5) g.edges.push_back({to, g.nodes[v]});         // opposite
      if (kind == 6) g.edges.push_back({g.nodes[v], g.nodes[v]});  // self-loop
    }
    for (bool normalized : {false, true}) {
      expect_same(betweenness(g.nodes, g.edges, {normalized}), reference::betweenness(g.nodes, g.edges, normalized),
                  seed, "betweenness", 1e-12);
    }
  }
}

TEST(Reference, Betweenness) {
  for (uint64_t seed = 1; seed <= kGraphs; ++seed) {
    Multigraph g = random_multigraph(seed);
    for (bool normalized : {false, true}) {
      auto want = reference::betweenness(g.nodes, g.edges, normalized);
      // One block of sources below 128 nodes: the same sums in the same order;
      // above, block totals are added in another order (relative 1e-12).
      double tolerance = g.nodes.size() < 128 ? 0 : 1e-12;
      expect_same(betweenness(g.nodes, g.edges, {normalized}), want, seed, "betweenness", tolerance);
      // Edges with an end outside the node list change nothing.
      expect_same(betweenness(g.nodes, g.node_edges, {normalized}), want, seed, "betweenness", tolerance);
    }
  }
}

TEST(Reference, Communities) {
  for (uint64_t seed = 1; seed <= kGraphs; ++seed) {
    Multigraph g = random_multigraph(seed);
    // The reference is local moving alone; the merging step after it keeps
    // a partition of no lower modularity.
    community::CommunityConfig local;
    local.merge_communities = false;
    auto moved = community::detect_communities(g.nodes, g.edges, local);
    expect_same(moved, reference::community(g.nodes, g.edges, 1.0, 100, 1e-12), seed, "community");
    auto merged = community::detect_communities(g.nodes, g.edges, {});
    testing::expect_partition(g.nodes, merged, "community, seed " + std::to_string(seed));
    EXPECT_GE(testing::modularity(g.nodes, g.edges, [&](const Uuid& u) { return *merged.find(u); }),
              testing::modularity(g.nodes, g.edges, [&](const Uuid& u) { return *moved.find(u); }) - 1e-12)
        << "seed " << seed;
    // Propagation alone follows the reference; the refinement after it
    // keeps a partition of linked communities and of no lower modularity.
    using query::zql::executor::aggregations::label_propagation;
    using query::zql::executor::aggregations::Refine;
    auto propagated = label_propagation(g.nodes, g.edges, Refine::None);
    expect_same(propagated, reference::community_fast(g.nodes, g.edges), seed, "community_fast");
    expect_linked_communities(g, propagated, seed);
    auto fast = label_propagation(g.nodes, g.edges);
    testing::expect_partition(g.nodes, fast, "community_fast, seed " + std::to_string(seed));
    expect_linked_communities(g, fast, seed);
    EXPECT_GE(testing::modularity(g.nodes, g.node_edges, [&](const Uuid& u) { return *fast.find(u); }),
              testing::modularity(g.nodes, g.node_edges, [&](const Uuid& u) { return *propagated.find(u); }) - 1e-12)
        << "seed " << seed;
    for (double gamma : {0.1, 0.4}) {
      reference::Leiden ref;
      ref.gamma = gamma;
      expect_same(community::LeidenCommunity::with_gamma(gamma).detect(g.nodes, g.edges), ref.detect(g.nodes, g.edges),
                  seed, "leiden");
    }
  }
}

TEST(Reference, ShortestPath) {
  for (uint64_t seed = 1; seed <= kGraphs; ++seed) {
    Multigraph g = random_multigraph(seed);
    if (g.nodes.size() < 2) continue;
    std::mt19937_64 rng(seed);
    const CompactGraph numbered = CompactGraph::build(g.nodes, g.edges);
    auto all = [](const CompactEdge&) { return true; };
    const Adjacency forward =
        Adjacency::directed(numbered.index.size(), numbered.edges, Adjacency::Direction::Forward, all);
    const Adjacency backward =
        Adjacency::directed(numbered.index.size(), numbered.edges, Adjacency::Direction::Backward, all);
    for (int i = 0; i < 20; ++i) {
      const Uuid& s = g.nodes[rng() % g.nodes.size()];
      const Uuid& t = g.nodes[rng() % g.nodes.size()];
      auto want = reference::shortest_distance(g.edges, s, t);
      for (auto got : {shortest_path_search(g.edges, s, t),
                       shortest_path_both_ways(numbered.index, forward, backward, s, t)}) {
        ASSERT_EQ(got.has_value(), want.has_value()) << seed;
        if (!got) continue;
        ASSERT_EQ(got->distance, *want) << seed;
        // A path of that many edges, each one stored.
        ASSERT_EQ(got->path.size(), static_cast<size_t>(*want) + 1) << seed;
        ASSERT_EQ(got->path.front(), s);
        ASSERT_EQ(got->path.back(), t);
        for (size_t k = 0; k + 1 < got->path.size(); ++k) {
          EdgeEnds step{got->path[k], got->path[k + 1]};
          ASSERT_NE(std::find(g.edges.begin(), g.edges.end(), step), g.edges.end()) << seed;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zudizid::algorithms
