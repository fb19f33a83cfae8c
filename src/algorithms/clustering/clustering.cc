#include "algorithms/clustering/clustering.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "common/cancel.h"
#include "common/parallel.h"

namespace zudizid::algorithms {

NodeMap<double> clustering(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges) {
  return clustering(CompactGraph::build(nodes, edges), EdgeEndsTaken::All);
}

NodeMap<double> clustering(const CompactGraph& g, EdgeEndsTaken taken) {
  const uint32_t n = g.node_count;
  Adjacency adj = Adjacency::both_directions(g.index.size(), g.edges, [&](const CompactEdge& e) {
    return taken == EdgeEndsTaken::All || (g.is_node(e.source) && g.is_node(e.target));
  });
  adj.sort_unique();
  const uint32_t rows = static_cast<uint32_t>(adj.rows());

  // The linked pairs of a node's neighbours are the triangles through it,
  // plus, when it is its own neighbour (a self-loop), its pairs with each
  // other neighbour. Each triangle is found once, from its lowest-ranked
  // corner (rank: degree, then position) along the edges to higher ranks,
  // so a hub's neighbours are never paired at the hub.
  auto ranked_above = [&](uint32_t u, uint32_t v) {
    const size_t du = adj.degree(u), dv = adj.degree(v);
    return dv != du ? dv > du : v > u;
  };
  Adjacency higher;
  higher.offsets.assign(rows + 1, 0);
  for (uint32_t u = 0; u < rows; ++u) {
    size_t count = 0;
    for (uint32_t v : adj.row(u)) count += v != u && ranked_above(u, v);
    higher.offsets[u + 1] = higher.offsets[u] + count;
  }
  higher.targets.resize(higher.offsets[rows]);
  for (uint32_t u = 0; u < rows; ++u) {
    uint64_t at = higher.offsets[u];
    for (uint32_t v : adj.row(u)) {
      if (v != u && ranked_above(u, v)) higher.targets[at++] = v;  // stays sorted by position
    }
  }
  std::vector<uint64_t> triangles(rows, 0);
  const size_t blocks = common::blocks_for(rows, 1024);
  common::parallel_for(blocks, [&](size_t b) {
    auto [lo, hi] = common::block_range(rows, blocks, b);
    std::vector<uint32_t> third;
    for (size_t u = lo; u < hi && !common::cancel_requested(); ++u) {
      auto up = higher.row(static_cast<uint32_t>(u));
      for (uint32_t v : up) {
        third.clear();
        std::set_intersection(up.begin(), up.end(), higher.row(v).begin(), higher.row(v).end(),
                              std::back_inserter(third));
        if (third.empty()) continue;
        std::atomic_ref<uint64_t>(triangles[u]).fetch_add(third.size(), std::memory_order_relaxed);
        std::atomic_ref<uint64_t>(triangles[v]).fetch_add(third.size(), std::memory_order_relaxed);
        for (uint32_t w : third) std::atomic_ref<uint64_t>(triangles[w]).fetch_add(1, std::memory_order_relaxed);
      }
    }
  });

  std::vector<double> values(n, 0.0);
  for (uint32_t u = 0; u < n; ++u) {
    auto around = adj.row(u);
    const uint64_t k = around.size();
    if (k < 2) continue;
    const bool own_neighbour = std::binary_search(around.begin(), around.end(), u);
    const uint64_t links = triangles[u] + (own_neighbour ? k - 1 : 0);
    const uint64_t pairs = k * (k - 1) / 2;
    values[u] = static_cast<double>(links) / static_cast<double>(pairs);
  }

  NodeMap<double> result;
  result.keys = g.node_index();
  result.values = std::move(values);
  return result;
}

}  // namespace zudizid::algorithms
