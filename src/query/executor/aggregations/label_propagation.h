// Label propagation behind the ZQL function `community_fast`: integer
// counts only, labels updated in place.
//
// The neighbours of a node are the distinct other ends of the edges touching
// it that are nodes themselves (a self-loop makes a node its own neighbour);
// edges leading outside the node list are ignored. Node i of the list (a
// repeated id keeps its first place) starts with label i. A pass visits the
// nodes in list order and gives each node with neighbours the most frequent
// label among them as they stand at that moment, updates of earlier nodes
// in the pass included (the smallest of equally frequent labels). Passes
// repeat until one changes nothing, so every node ends with a label one of
// its neighbours holds.
//
// The labels found are then refined by modularity over the same neighbour
// sets (algorithms::community::improve_partition, the nodes visited in list
// order): propagation alone depends on the list's order, and an unlucky one
// lets a single label spread over a large part of the graph. The refinement
// keeps every community connected and lowers modularity nowhere.
//
// Communities are numbered from 0 in order of first appearance along the
// node list, so the result depends on the list's order.
#pragma once

#include <cstdint>
#include <span>

#include "algorithms/types.h"

namespace zudizid::query::zql::executor::aggregations {

// Whether the labels propagation reaches are refined (the `community_fast`
// partition) or returned as they are.
enum class Refine : uint8_t { Modularity, None };

algorithms::NodeMap<uint64_t> label_propagation(std::span<const algorithms::Uuid> nodes,
                                                std::span<const algorithms::EdgeEnds> edges,
                                                Refine refine = Refine::Modularity);
// The same over numbered nodes: node i of the list is position i.
algorithms::NodeMap<uint64_t> label_propagation(const algorithms::CompactGraph& graph,
                                                Refine refine = Refine::Modularity);

}  // namespace zudizid::query::zql::executor::aggregations
