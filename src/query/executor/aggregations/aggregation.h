// The aggregation road of FIND over node patterns: a query whose projections
// hold a special function call (count, sum, avg, min, max, the algorithm
// functions, knn_nodes, shortestPath, embedding_similarity) or which has
// GROUP BY gets one row per group of its matched nodes instead of one row
// per node.
//
// Shapes:
//   GROUP BY e1, e2 ...         one row per group of the listed expressions
//   projections without a special call
//                               grouped by those (implicit)
//   otherwise                   one row for all nodes (also for none)
// A projection or ORDER BY item holding aggregates (count(*) + 1) is
// computed per group (group_expressions.h).
//
// Groups are keyed by the property values (an absent property counts as
// Null), so Int 3 and String "3", or String "null" and Null, are different
// groups. Rows come in the order ORDER BY would give the grouped values
// (Null first, then numbers by value, then by kind); a grouped column holds
// the group's value itself, of its own kind.
//
// HAVING is applied per group: an aggregate in it is computed over the
// group's nodes, a grouped property is the group's key value.
//
// Columns of a grouped result: "<var>.id" (the id of the group's first
// node), each grouped property (its projection alias, else "var.prop"; none
// for var.id), then each special function projection (alias, else the
// function's name as written).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "query/executor/where/algorithm_cache.h"
#include "query/executor/statement_result.h"
#include "query/parser/ast.h"
#include "storage/db_error.h"
#include "storage/node.h"

namespace zudizid::graph {
class Graph;
class HnswIndex;
}  // namespace zudizid::graph

namespace zudizid::query::zql::executor::aggregations {

// A call named sum, avg, min, max or count in any letter case (the top node
// only).
bool is_aggregation_call(const ast::Expr& e);

// The per-query state of the aggregation road.
struct AggregationContext {
  // model -> vector index, for knn_nodes, or the error that building it
  // gave, which each knn_nodes call of that model returns.
  std::unordered_map<std::string, std::shared_ptr<const graph::HnswIndex>> knn_indexes;
  std::unordered_map<std::string, DbError> knn_errors;
  AlgorithmCache scores;
  // shortestPath values by call (one evaluation per query and call).
  std::unordered_map<const ast::Expr::FunctionCall*, PropertyValue> shortest_paths;
};

// `scores`, when given, are the query's algorithm results already computed
// over `nodes` (the plan's ALGORITHM CALL); else they are computed here.
DbResult<QueryResult> execute_aggregation(std::vector<Node> nodes, const graph::Graph& graph,
                                          const ast::Query& query, std::string_view variable,
                                          AlgorithmCache* scores = nullptr);

// execute_aggregation over the label scan of `label` (every node without
// one), folded as the records are read, when the query's projections are
// only the variable's properties and count, sum, avg, min and max of its
// properties, without HAVING: no node is kept. A grouped query may also name
// the algorithm functions (lower case): then each node's id and the values
// it is grouped and folded by are kept (read on several threads), the
// scores computed over those ids, and the groups formed from them.
// `properties` are those the query reads (the scan decodes only them). The
// same result and errors as the scan drained into execute_aggregation; none
// when the query is not of that shape. With `by_column`, grouped rows with
// algorithm functions whose columns are distinct come as
// QueryResult::by_column.
std::optional<DbResult<QueryResult>> fold_node_scan(const graph::Graph& graph, const ast::Query& query,
                                                    std::string_view variable, const std::optional<std::string>& label,
                                                    const std::vector<std::string>& properties, bool by_column = false);

// The column name and value of one function projection over `nodes` (a
// group, or every matched node). A call is its bound function, else the
// one its name calls (functions::function_of); the column is the name as written.
DbResult<std::pair<std::string, PropertyValue>> evaluate_function(std::span<const Node> nodes,
                                                                  std::string_view variable,
                                                                  const graph::Graph& graph, const ast::Expr& expr,
                                                                  const std::optional<std::string>& alias,
                                                                  AggregationContext& context);

// evaluate_function of a call.
DbResult<std::pair<std::string, PropertyValue>> evaluate_call(std::span<const Node> nodes, std::string_view variable,
                                                              const graph::Graph& graph,
                                                              const ast::Expr::FunctionCall& call,
                                                              const std::optional<std::string>& alias,
                                                              AggregationContext& context);

// The key text of a value in a group column: "null" for Null (and absent),
// true/false, decimal integers, floats in shortest positional form, the
// text of a String, "<bytes>", "<object>", "<list>".
std::string group_key_text(const PropertyValue* value);

}  // namespace zudizid::query::zql::executor::aggregations
