// Functions over WHERE conditions and projections as a query runs:
// aggregate detection, the vector-search calls, and the values of rows. The
// split of WHERE into its scan part and its algorithm-score part is the
// plan's (planner::split_where).
#pragma once

#include <optional>
#include <string>

#include "query/executor/where/algorithm_cache.h"
#include "query/executor/statement_result.h"
#include "query/parser/ast_expr.h"
#include "storage/db_error.h"

namespace zudizid::graph {
class Graph;
}

namespace zudizid::query::zql::executor {

struct HybridCall {
  std::string variable;
  std::string text;
  std::string reference_name;
  std::string model;
};

struct SimilarToCall {
  std::string variable;
  std::string reference_name;
  std::string model;
};

// A call of a function whose projection makes FIND aggregate
// (FunctionDef::aggregates_rows: the aggregates, the algorithm functions,
// knn_nodes and embedding_similarity), bound or matched under its case rule.
bool is_special_function_call(const ast::Expr& expr);

// hybrid(v, 'text', 'reference', 'model') found through AND / OR, left
// first; v a property reference's variable, else "n".
std::optional<HybridCall> extract_hybrid_call(const ast::Expr& condition);
// similar_to(v, 'reference'[, 'model']) likewise; model "default" when absent.
std::optional<SimilarToCall> extract_similar_to_call(const ast::Expr& condition);

// Whether an algorithm function is called anywhere in `expr`.
bool expr_uses_algorithm_function(const ast::Expr& expr);

// The value of `expr` over a result row by the one evaluator
// (where/condition.h): v.p is the row's "v.p"; bare v the row's "v" (a
// projected variable or an alias), else its "v.id"; an algorithm call f(v)
// the score of the node whose id the row holds for v (where/scored_scope.h);
// with `graph`, a node function (where/scopes.h node_function_call) over
// that node; a call of another function fails with
// "Unknown function in WHERE: {}".
DbResult<std::optional<PropertyValue>> eval_row_value(const Row& row, const ast::Expr& expr,
                                                      const aggregations::AlgorithmCache& cache,
                                                      graph::Graph* graph = nullptr);
// The algorithm part tested on a row by the same rules.
DbResult<bool> eval_algorithm_condition(const Row& row, const ast::Expr& condition,
                                        const aggregations::AlgorithmCache& cache, graph::Graph* graph = nullptr);

}  // namespace zudizid::query::zql::executor
