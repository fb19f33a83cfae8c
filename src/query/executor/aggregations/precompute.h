// The algorithm runner: computes, once per query, every graph-algorithm
// function the query names, before any row is evaluated.
//
// Names are collected from the projections, the WHERE condition and the
// HAVING condition (ORDER BY, GROUP BY and path clauses are not looked at),
// through binary and unary operators and into every call's arguments, in any
// letter case. A query naming none gets the all-absent cache without any
// read of the graph. Each named function runs once, one at a time:
//
//   pagerank              whole graph                 blocking task
//   degree                whole graph: the adjacency  on the caller; else
//                         list sizes where they show  a blocking task on
//                         it (listed_degrees), reused the view
//                         from the graph's degree
//                         slot while nothing was
//                         written
//   clustering,           the subgraph induced by     blocking task
//   betweenness           the ids of `nodes`
//   community             whole graph; reused from    blocking task
//                         the graph's community slot
//                         while nothing was written
//   community_fast        `nodes` and their           on the caller
//                         neighbours (get_neighbors)
//   leiden                run_leiden                  its own entry point
//
// A blocking-task algorithm reads its view's nodes and, only when there are
// some, its edges; with no nodes its map is empty and no task starts. A
// failed task is DbError::Message with "<name> join error: {}" (community:
// "community detect join error: {}"). The first error ends the run; the maps
// computed so far are dropped.
//
// Settings are fixed: PageRank damping 0.85, 100 iterations, tolerance 1e-6;
// degree in both directions, not normalised; betweenness normalised;
// community resolution 1.0, 100 passes, a move taken when its gain is
// positive beyond rounding (relative tolerance 1e-12).
#pragma once

#include <vector>
#include <bitset>
#include <span>

#include "query/executor/where/algorithm_cache.h"
#include "query/parser/ast.h"

namespace zudizid::graph {
class Graph;
}

namespace zudizid::query::zql::executor::aggregations {

using AlgorithmSet = std::bitset<kAlgorithmCount>;

// The algorithm functions `query` names where it is evaluated: FIND,
// WHERE, HAVING and ORDER BY (not GROUP BY).
AlgorithmSet named_algorithms(const ast::Query& query);
// The shortestPath calls with two text arguments in WHERE, HAVING and ORDER
// BY: precomputed once per query (AlgorithmCache::shortest_paths), so each
// row reads the same value. FIND projections evaluate their own.
std::vector<const ast::Expr::FunctionCall*> shortest_path_calls(const ast::Query& query);
// Whether the query reads anything precompute_algorithms computes.
bool needs_algorithm_cache(const ast::Query& query);

DbResult<AlgorithmCache> precompute_algorithms(const graph::Graph& graph, const ast::Query& query,
                                               std::span<const Node> nodes);
// The same over the matched nodes' ids, for a caller that keeps no Node.
DbResult<AlgorithmCache> precompute_algorithms(const graph::Graph& graph, const ast::Query& query,
                                               std::span<const Uuid> ids);

// The same over every current node, as WHERE's algorithm conditions score
// them. Only the functions over a node set (clustering, betweenness,
// community_fast) read which nodes are current, as ids (the label map's
// when it is built); no node record is read for the others.
DbResult<AlgorithmCache> precompute_algorithms_over_graph(graph::Graph& graph, const ast::Query& query);

// `community_fast` over `nodes`: their neighbours through get_neighbors
// (both directions), then label propagation. No nodes: empty, nothing read.
// The first failed edge read is the error.
DbResult<algorithms::NodeMap<uint64_t>> compute_community_fast(const graph::Graph& graph, std::span<const Node> nodes);
DbResult<algorithms::NodeMap<uint64_t>> compute_community_fast(const graph::Graph& graph, std::span<const Uuid> ids);

}  // namespace zudizid::query::zql::executor::aggregations
