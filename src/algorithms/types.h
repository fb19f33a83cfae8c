// What the kernels take and give, under the kernels' own names: the dense
// graph the view builds (CompactGraph, its numbering IdIndex, its edges and
// adjacency rows) and the node id -> value map every kernel returns. They
// are defined with the view, which makes them, so that the view never
// reaches up into the kernels (graph/view/compact_graph.h).
#pragma once

#include "graph/view/compact_graph.h"

namespace zudizid::algorithms {

using common::Uuid;
using graph::Adjacency;
using graph::CompactEdge;
using graph::CompactGraph;
using graph::EdgeEnds;
using graph::IdIndex;
using graph::NodeMap;

}  // namespace zudizid::algorithms
