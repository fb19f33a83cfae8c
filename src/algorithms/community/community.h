// Community detection behind the ZQL function `community`: greedy local
// moving on a modularity gain with a resolution factor, then steps moving
// whole communities by the same gain.
//
// Nodes are visited in ascending id order (16 bytes, unsigned); node i of
// that order starts in community i. A pass moves each node, in turn, to the
// neighbouring community of highest gain
//   (k_in_c - k_in_cur) / 2m - ((sigma_c - sigma_cur + k_i) * resolution * k_i) / (2m)^2
// (candidates in ascending community number, the first of equal gains wins)
// when that gain is positive beyond rounding: above `tolerance` times the
// size of the two terms it is the difference of. Gains are of order 1/2m, so
// a fixed threshold would stop every move on a large graph; a relative one
// only keeps a difference of equal terms (a true gain of 0) from moving a
// node. A move is seen at once by later nodes.
// Passes repeat until one moves nothing, at most `max_iterations` times.
//
// Then, with `merge_communities`, aggregation steps until one merges nothing
// (at most `max_iterations`). A step: each community becomes one item whose
// degree is the sum of its nodes' degrees, linked to every other community
// by the number of joined pairs between them. The items are moved by the
// same gain and threshold (links inside a community go with it and count for
// neither side), visited and compared in ascending community number, passes
// again until one moves nothing; each node then takes the number of the
// community its own one joined. Every move of any level raises modularity
// (the node level counting a self-loop towards the node's own community only
// makes it stricter), so the result is a partition of at least the
// modularity local moving reached, at O(E) per pass. Steps only merge: nodes
// together after local moving stay together.
//
// Community numbers are then made dense from 0 in ascending order.
//
// Every pair of ids joined by at least one edge weighs 1.0 each way (a
// self-loop once); an edge end that is no node has a degree and adds to the
// total weight, but never gets a community. All sums are whole numbers, so
// the result depends only on the node id set and the set of joined pairs.
// One entry per distinct node id.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "algorithms/types.h"

namespace zudizid::algorithms::community {

struct CommunityConfig {
  double resolution = 1.0;
  uint64_t max_iterations = 100;
  // Relative to the terms of the gain, see above.
  double tolerance = 1e-12;
  // The aggregation steps after local moving; off, the result is local
  // moving's partition.
  bool merge_communities = true;
};

// Whether `gain`, the difference of two terms whose magnitudes add up to
// `scale`, is positive beyond the rounding of `tolerance` (relative).
inline bool gains_beyond_rounding(double gain, double scale, double tolerance) {
  return gain > 0.0 && gain > tolerance * scale;
}

NodeMap<uint64_t> detect_communities(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges,
                                     const CommunityConfig& config);
NodeMap<uint64_t> detect_communities(const CompactGraph& graph, const CommunityConfig& config);

// Raises the modularity of a given partition: `community[v]` (below the
// node count, community.size()) is the community of node v, the nodes are
// rows 0 .. n - 1 of `around`, their neighbour sets (sorted rows, no
// repeats, a self-loop once, no end that is no node). Local moving from that
// partition, the nodes visited in position order, then the aggregation
// steps, as above; then each community is split into its connected parts
// (no two parts share a link, so the split lowers modularity nowhere), each
// part numbered by the smallest position among its members. Every
// community of the result is connected, and its modularity is at least the
// given partition's.
void improve_partition(const Adjacency& around, std::vector<uint64_t>& community, const CommunityConfig& config);

// Numbers the distinct values of `community` densely from 0 in ascending
// order and returns the renumbered values (`bound` exceeds every value).
std::vector<uint64_t> dense_numbers(const std::vector<uint64_t>& community, uint64_t bound);

}  // namespace zudizid::algorithms::community
