/*
 * Counts edge ends into an array indexed by compact position, then pairs the array with ids to
 * form the result. The span overload numbers its lists and passes them to the CompactGraph one,
 * which does all the counting.
 */
#include "algorithms/degree/degree.h"

#include <algorithm>

namespace zudizid::algorithms {

NodeMap<double> degree(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges, const DegreeConfig& config) {
  return degree(CompactGraph::build(nodes, edges), config);
}

NodeMap<double> degree(const CompactGraph& g, const DegreeConfig& config) {
  const size_t n = g.node_count;
  std::vector<double> counts(g.index.size(), 0.0);
  std::vector<char> counted(g.index.size(), 0);
  for (const CompactEdge& e : g.edges) {
    if (config.direction != DegreeDirection::In) {
      counts[e.source] += 1.0;
      counted[e.source] = 1;
    }
    if (config.direction != DegreeDirection::Out) {
      counts[e.target] += 1.0;
      counted[e.target] = 1;
    }
  }
  NodeMap<double> result;
  // An edge end that is no node has an entry only when the direction counts it.
  if (std::find(counted.begin() + static_cast<ptrdiff_t>(n), counted.end(), 0) == counted.end()) {
    result.keys = g.index;
    result.values = std::move(counts);
  } else {
    result.keys = g.node_index();
    result.values.assign(counts.begin(), counts.begin() + static_cast<ptrdiff_t>(n));
    // Positions from n up are edge ends that are no node; each key inserted here gets its value
    // appended in the same step, so the two stay aligned.
    for (size_t v = n; v < counts.size(); ++v) {
      if (!counted[v]) continue;
      result.keys.insert(g.index.id(static_cast<uint32_t>(v)));
      result.values.push_back(counts[v]);
    }
  }
  if (config.normalized && n >= 2) {
    // With n = 3, a count of 4 becomes 4 / 2 = 2.0.
    const double divisor = static_cast<double>(static_cast<int64_t>(n) - 1);
    for (double& v : result.values) v /= divisor;
  }
  return result;
}

}  // namespace zudizid::algorithms
