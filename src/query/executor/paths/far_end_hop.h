// One hop matched from its far end: the bindings of (a)-[r]-(b) when b's
// nodes are known first (a pattern seeded at its far end, pattern_plan.h).
//
//   auto hops = far_end_hop(graph, from, rel, plan.seed_nodes, (*plan.filters)[0], true);
//
// The bindings are those the forward hop (TraverseStream with self-loops
// listed twice) yields from every start `from` and `from_filter` admit, to
// the given far nodes: each far node's edges are read in the reverse
// direction, the edge tested by the relationship's type and map, the node
// at its other end read once and tested. With `ordered` they come in the
// forward hop's order: start id ascending, then the edge's place in the
// start's lists (outgoing before incoming under <->); without it in the
// order found (for a count).
#pragma once

#include <vector>

#include "graph/graph.h"
#include "query/executor/operators/operator.h"
#include "query/executor/paths/pattern_plan.h"
#include "query/parser/ast.h"

namespace zudizid::query::zql::executor {

DbResult<std::vector<operators::Binding>> far_end_hop(const graph::Graph& graph, const ast::NodePattern& from,
                                                      const ast::RelationshipPattern& rel,
                                                      const std::vector<Node>& far_nodes,
                                                      const ElementFilter& from_filter, bool ordered);

}  // namespace zudizid::query::zql::executor
