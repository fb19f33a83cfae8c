// Expressions that FIND projects or orders by and that no road reads off a
// node, an edge or a group: arithmetic, unary minus, literals (with any
// calls inside them), and algorithm calls in ORDER BY. Each row road builds
// its rows as usual, then computes these columns by the one evaluator
// (where/condition.h): the node road and the single hop over the row's own
// keys, "v.p" for a property, "v" or else "v.id" for a bare name, an
// algorithm call f(v) v's score in the query's cache (where/analysis.h
// eval_row_value); the path pipeline over each path, where the path
// functions are known too (paths/path_functions.h eval_path_aware_expr).
//
//   bind_row_expressions(query);               // once, before any road
//   RowExpressions computed = row_expressions(query);
//   if (!computed.empty()) {
//     add_row_expression_inputs(computed, keys, scratch);   // keys to build
//     ... build rows with `keys` ...
//     fill_row_expressions(computed, rows, cache, scratch);
//   }
//
// Names (bind_row_expressions):
// - An unaliased expression projection (arithmetic, unary minus, a literal;
//   in an aggregated query too, count(*) + 1) gets the alias "expr_{}" (its
//   position in FIND, counted from 0): its column.
// - An ORDER BY expression that is also a projection's sorts by that
//   projection's column: its alias, or, in an aggregated query, the name of
//   an unaliased call as written (count(*) sorts by "count").
// - Any other ORDER BY expression is computed under
//   order_expression_key(expr), an extra column removed after sorting.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "query/executor/where/algorithm_cache.h"
#include "query/executor/row_keys.h"
#include "query/executor/statement_result.h"
#include "query/parser/ast.h"
#include "query/functions/function_registry.h"
#include "storage/db_error.h"

namespace zudizid::graph {
class Graph;
}

namespace zudizid::query::zql::executor {

// Arithmetic, unary minus, a literal or a node function's call
// (has_embedding, instanceof, subclassof): a value no row builder fills.
bool is_row_expression(const ast::Expr& expr);


void bind_row_expressions(ast::Query& query);

struct RowExpressions {
  // (row key, expression), projections first, then ORDER BY; the
  // expressions belong to the query.
  std::vector<std::pair<std::string, const ast::Expr*>> columns;
  // The row keys the expressions read.
  std::vector<std::string> inputs;
  bool uses_algorithms = false;
  bool empty() const { return columns.empty(); }
};

// The columns a row road computes for `query` (none for an aggregated one,
// whose rows are groups).
RowExpressions row_expressions(const ast::Query& query);

// Appends to `keys` each input it lacks (an input under a listed "*" or
// "v.*" is not lacking), listing those in `scratch`.
void add_row_expression_inputs(const RowExpressions& computed, std::vector<std::string>& keys,
                               std::vector<std::string>& scratch);

// Each column's value on each row (no value leaves the key absent), then the
// `scratch` keys removed. Fails with the evaluator's error (an unknown call).
// The node functions read their nodes from `graph` (eval_row_value).
DbResult<void> fill_row_expressions(const RowExpressions& computed, std::vector<Row>& rows,
                                    const aggregations::AlgorithmCache& cache, const std::vector<std::string>& scratch,
                                    graph::Graph* graph = nullptr);

}  // namespace zudizid::query::zql::executor
