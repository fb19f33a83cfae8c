#include "graph/view/compact_graph.h"

#include <algorithm>

#include "common/parallel.h"

namespace zudizid::graph {

CompactGraph CompactGraph::build(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges) {
  CompactGraph g;
  g.index = IdIndex(nodes.size());
  for (const Uuid& id : nodes) g.index.insert(id);
  g.node_count = static_cast<uint32_t>(g.index.size());
  // The ends that are nodes are looked up in parallel (finds only); the
  // others are numbered afterwards in one ordered pass, source before
  // target, as inserting edge by edge would number them.
  g.edges.resize(edges.size());
  const size_t blocks = common::blocks_for(edges.size(), 1 << 15);
  std::vector<char> stray(blocks, 0);
  common::parallel_for(blocks, [&](size_t b) {
    auto [lo, hi] = common::block_range(edges.size(), blocks, b);
    for (size_t i = lo; i < hi; ++i) {
      g.edges[i] = {g.index.find(edges[i].source), g.index.find(edges[i].target)};
      stray[b] |= g.edges[i].source == IdIndex::kAbsent || g.edges[i].target == IdIndex::kAbsent;
    }
  });
  for (size_t b = 0; b < blocks; ++b) {
    if (!stray[b]) continue;
    auto [lo, hi] = common::block_range(edges.size(), blocks, b);
    for (size_t i = lo; i < hi; ++i) {
      CompactEdge& c = g.edges[i];
      if (c.source == IdIndex::kAbsent) c.source = g.index.insert(edges[i].source);
      if (c.target == IdIndex::kAbsent) c.target = g.index.insert(edges[i].target);
    }
  }
  return g;
}

std::vector<uint32_t> CompactGraph::nodes_by_id() const {
  std::vector<uint32_t> order(node_count);
  for (uint32_t v = 0; v < node_count; ++v) order[v] = v;
  // Uuid orders by its bytes, compared unsigned from the first.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return index.id(a) < index.id(b); });
  return order;
}

std::vector<uint64_t> Adjacency::start_rows(size_t rows) {
  for (size_t v = 0; v < rows; ++v) offsets[v + 1] += offsets[v];
  targets.resize(offsets[rows]);
  return std::vector<uint64_t>(offsets.begin(), offsets.end() - 1);
}

IdIndex CompactGraph::take_node_index() {
  if (index.size() > node_count) return IdIndex::of(std::span(index.ids()).first(node_count));
  return std::move(index);
}

IdIndex CompactGraph::node_index() const {
  if (index.size() > node_count) return IdIndex::of(std::span(index.ids()).first(node_count));
  return index;
}

void Adjacency::sort_unique() {
  const size_t n = rows();
  if (n == 0) return;
  // Each row is sorted and cut to its distinct entries in place, on
  // several blocks; the rows are then moved together, block after block.
  const size_t blocks = common::blocks_for(n, 1 << 12);
  std::vector<uint64_t> kept(n);
  common::parallel_for(blocks, [&](size_t b) {
    auto [lo, hi] = common::block_range(n, blocks, b);
    for (size_t v = lo; v < hi; ++v) {
      auto first = targets.begin() + static_cast<ptrdiff_t>(offsets[v]);
      auto last = targets.begin() + static_cast<ptrdiff_t>(offsets[v + 1]);
      std::sort(first, last);
      kept[v] = static_cast<uint64_t>(std::unique(first, last) - first);
    }
  });
  uint64_t write = 0;
  for (size_t v = 0; v < n; ++v) {
    const uint64_t begin = offsets[v];
    if (write != begin) std::copy_n(targets.begin() + static_cast<ptrdiff_t>(begin), kept[v],
                                    targets.begin() + static_cast<ptrdiff_t>(write));
    offsets[v] = write;
    write += kept[v];
  }
  offsets[n] = write;
  targets.resize(write);
  targets.shrink_to_fit();
}

}  // namespace zudizid::graph
