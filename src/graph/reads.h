// The plain property lookup of the engine handle, the value always taken as
// a string: the first node of its property-index entry when the entry lists
// one; otherwise (nodes written by the bulk loader get no entries) the first
// current node, in id order, whose property has that value text. So a node
// is found however it was written.
#pragma once

#include <string_view>

#include "graph/graph.h"

namespace zudizid::graph {

// "Node not found: with property {}={}" when no node has the value.
DbResult<Node> find_node_by_property(Graph& graph, std::string_view property, std::string_view value);

}  // namespace zudizid::graph
