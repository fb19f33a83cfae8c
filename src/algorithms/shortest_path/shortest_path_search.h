// Shortest directed path by breadth-first search over an edge list.
//
// Edges are followed from source to target only; parallel edges and
// self-loops change nothing. Among several shortest paths, the one found is
// fixed by the edge order: the first discovery of a node fixes its
// predecessor, and the target is taken when it leaves the queue. Ids need not
// name nodes: an id without outgoing edges simply reaches nothing.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "algorithms/types.h"

namespace zudizid::algorithms {

struct PathResult {
  std::vector<Uuid> path;  // source first, target last
  double distance = 0;     // edges on the path
};

// Same ids: the one-id path at distance 0.0, whatever the edges.
std::optional<PathResult> shortest_path_search(std::span<const EdgeEnds> edges, const Uuid& source, const Uuid& target);

// The same distance by a breadth-first search from both ends over numbered
// ids: `forward` rows list each id's edge targets, `backward` rows its edge
// sources (both over every id of `index`). One whole level of the smaller
// side is searched at a time; after the first level on which the two sides
// meet, the shortest of the meetings found is the path. The path may be
// another of the shortest ones than shortest_path_search finds.
std::optional<PathResult> shortest_path_both_ways(const IdIndex& index, const Adjacency& forward,
                                                  const Adjacency& backward, const Uuid& source, const Uuid& target);

}  // namespace zudizid::algorithms
