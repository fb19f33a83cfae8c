/*
 * Gives each node a community number by letting it take over the most frequent label among its
 * neighbours until a pass changes nothing. The overload over ids builds a compact graph and hands
 * it to the numbered one, which runs the passes, the optional refinement and the renumbering. A
 * cancel request ends the passes early and a map still comes back, so callers check for
 * cancellation themselves.
 */
#include "query/executor/aggregations/label_propagation.h"

#include <limits>

#include "algorithms/community/community.h"
#include "common/cancel.h"

namespace zudizid::query::zql::executor::aggregations {

using algorithms::Adjacency;
using algorithms::CompactEdge;
using algorithms::CompactGraph;

algorithms::NodeMap<uint64_t> label_propagation(std::span<const algorithms::Uuid> nodes,
                                                std::span<const algorithms::EdgeEnds> edges, Refine refine) {
  return label_propagation(CompactGraph::build(nodes, edges), refine);
}

algorithms::NodeMap<uint64_t> label_propagation(const CompactGraph& g, Refine refine) {
  const uint32_t n = g.node_count;
  Adjacency around = Adjacency::both_directions(
      n, g.edges, [&](const CompactEdge& e) { return g.is_node(e.source) && g.is_node(e.target); });
  // Two edges between the same pair must count as one neighbour, or parallel edges would weigh in
  // the tally.
  around.sort_unique();

  std::vector<uint64_t> labels(n);
  for (uint32_t v = 0; v < n; ++v) labels[v] = v;
  std::vector<uint64_t> tally(n, 0);
  std::vector<uint64_t> seen;
  // Each change raises the number of linked pairs that share a label, or
  // keeps it and lowers the changed label: the passes end.
  for (bool changed = true; changed && !common::cancel_requested();) {
    changed = false;
    for (uint32_t u = 0; u < n; ++u) {
      auto row = around.row(u);
      if (row.empty()) continue;
      seen.clear();
      for (uint32_t v : row) {
        if (tally[labels[v]]++ == 0) seen.push_back(labels[v]);
      }
      uint64_t best = 0, best_count = 0;
      for (uint64_t label : seen) {
        const uint64_t count = tally[label];
        // With neighbour labels 4, 2, 4, 2 both counts are 2 and label 2 wins.
        if (count > best_count || (count == best_count && label < best)) {
          best = label;
          best_count = count;
        }
        // Clearing just the labels seen leaves the tally all zero for the next node without a
        // sweep over n entries.
        tally[label] = 0;
      }
      if (best != labels[u]) {
        labels[u] = best;
        changed = true;
      }
    }
  }

  if (refine == Refine::Modularity && !common::cancel_requested()) {
    algorithms::community::improve_partition(around, labels, {});
  }

  constexpr uint64_t kUnnumbered = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> number(n, kUnnumbered);
  uint64_t next_number = 0;
  algorithms::NodeMap<uint64_t> result;
  result.values.resize(n);
  for (uint32_t v = 0; v < n; ++v) {
    // Labels index this array, so refinement has to leave them below n. Labels 5, 5, 2 come out as
    // 0, 0, 1.
    uint64_t& slot = number[labels[v]];
    if (slot == kUnnumbered) slot = next_number++;
    result.values[v] = slot;
  }
  result.keys = g.node_index();
  return result;
}

}  // namespace zudizid::query::zql::executor::aggregations
