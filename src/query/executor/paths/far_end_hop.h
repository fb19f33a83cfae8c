// One hop matched from its far end: the bindings of (a)-[r]-(b) when b's
// nodes are known first (a pattern seeded at its far end, pattern_plan.h).
//
//   auto hop = far_end_hop(graph, from, rel, plan.seed_nodes, (*plan.filters)[0], (*plan.filters)[1],
//                          FarEndRead::Bindings);
//
// The bindings are those the forward hop (TraverseStream with self-loops
// listed twice) yields from every start `from` and `from_filter` admit, to
// the given far nodes: each far node's edges are read in the reverse
// direction and tested by the relationship's type and map; the nodes at
// their other ends are then read once each, in one ascending pass, and
// tested. The bindings come in the forward hop's order: start id
// ascending, then the edge's place in the start's lists (outgoing before
// incoming under <->). With FarEndRead::Count only their number is made.
#pragma once

#include <vector>

#include "graph/graph.h"
#include "query/executor/operators/operator.h"
#include "query/executor/paths/pattern_plan.h"
#include "query/parser/ast.h"

namespace zudizid::query::zql::executor {

enum class FarEndRead { Count, Bindings };

struct FarEndHop {
  uint64_t count = 0;
  std::vector<operators::Binding> bindings;  // empty for FarEndRead::Count
};

// `rel_filter` id_only: the edges come from the adjacency entries.
DbResult<FarEndHop> far_end_hop(const graph::Graph& graph, const ast::NodePattern& from,
                                const ast::RelationshipPattern& rel, const std::vector<Node>& far_nodes,
                                const ElementFilter& from_filter, const ElementFilter& rel_filter, FarEndRead read);

}  // namespace zudizid::query::zql::executor
