// The single-hop road of relationship patterns: FIND over (a)-[r]->(b)
// without quantifier or path features. Matches stream through operators:
//
//   start nodes (select_start_nodes: node id, index equality or label scan)
//   -> TraverseStream (type, edge map, far label and map; a self-loop twice
//      under <->) -> WHERE without algorithm conjuncts (WhereFilterStream)
//   -> aggregated (GROUP BY, or an aggregate in a projection): aggregate_hop_bindings
//      else: rows (BindingProjection) -> algorithm columns and conditions
//      -> DISTINCT -> ORDER BY (stable) -> OFFSET/LIMIT -> extras removed.
//
// Without ORDER BY, DISTINCT and algorithm conditions, pulling stops after
// offset + limit rows, so the rest of the graph is never read.
//
// Refusals (QueryExecution): "Pattern must start with node", "Expected
// relationship after node", "Expected node after relationship".
#pragma once

#include <optional>

#include "query/executor/operators/operator.h"
#include "query/executor/paths/binding_eval.h"
#include "query/executor/query_context.h"
#include "query/parser/ast.h"

namespace zudizid::query::zql::executor {

// The pattern with the end names as its node variables, so WHERE's
// conditions on a name the query gives an unnamed end reach that end too.
ast::Pattern named_hop_ends(const ast::Pattern& pattern, const EndNames& names);

// `query` holds one pattern of three elements.
DbResult<QueryResult> run_single_hop(QueryContext& context, const ast::Query& query);

// Whether a grouping over one hop may count the bindings per far node
// first: GROUP BY and every expression outside a count read only
// properties of the far end (names.target), every aggregate is count(*),
// count() or count of a bare name, and no algorithm function is named.
// The hop then binds its far end by id alone (far_grouping_match: the
// statement with nothing but FROM and WHERE), and aggregate_hop_bindings
// reads each far node once.
bool groups_by_far_end(const ast::Query& query, const EndNames& names);
ast::Query far_grouping_match(const ast::Query& query);
// The plan decides whether the hop road groups so (Plan::groups_by_far_end:
// not under the plain plan, nor with algorithm conjuncts in WHERE, which
// score the bindings before grouping), and then the hop's reads for
// far_grouping_match(query); the road runs it with that.

// Aggregation over the bindings of one hop. Bindings pass the algorithm
// conjuncts of WHERE (when any) before grouping. Groups by the GROUP BY
// values, or without GROUP BY by the projections that hold no group call
// (aggregations/group_expressions.h; an absent value as Null; Int 1 and
// Float 1.0 are different groups), in the order of their first binding;
// with no key at all one group of every binding, emitted also when nothing
// matched (count 0, sum 0.0, other aggregates and plain columns Null). A
// projection or ORDER BY item holding group calls is computed per group. Aggregates are accumulated as
// bindings arrive: memory grows with the groups, not the bindings. Then
// HAVING, one row per group, DISTINCT, ORDER BY (stable), OFFSET/LIMIT.
// Columns: the alias, else the call's name as written, "v.p" (or "v") for a
// property reference, "col_{i}" for another expression; "*" and all(v)
// fail with "Wildcard/all() projections are not supported with pattern
// aggregations" once a row is built. Every current node is read and the
// algorithms run only when the query names an algorithm function.
// `far_by_id` (groups_by_far_end held): the far element, whose nodes the
// bindings hold by id only; they are counted per far node in arrival order,
// each far node read once for what the statement reads of it (one that
// cannot be read drops its bindings, as a hop's far read does), then
// grouped as the bindings would be, in the same order.
DbResult<QueryResult> aggregate_hop_bindings(QueryContext& context, operators::BindingOperator& bindings,
                                             const ast::Query& query, const EndNames& names,
                                             const std::optional<ast::Expr>& algorithm_part,
                                             const ast::NodePattern* far_by_id = nullptr);

// True when every projection counts all bindings (count(*), count()) and
// there is no GROUP BY or HAVING: the number of bindings is then the whole
// answer, and hop_count_result gives the row aggregate_hop_bindings would.
bool counts_bindings_only(const ast::Query& query);
QueryResult hop_count_result(const ast::Query& query, int64_t bindings);

// The algorithm values `query` names, over every current node (nothing is
// read when it names no algorithm function).
DbResult<aggregations::AlgorithmCache> query_algorithm_cache(graph::Graph& graph, const ast::Query& query);

}  // namespace zudizid::query::zql::executor
