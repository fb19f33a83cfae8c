// Every function ZQL knows, with its arity: the one table that decides
// whether a call names a function at all and whether it has a number of
// arguments that function takes. Which clause or road evaluates a function
// is that road's; this table only tells known calls from unknown ones.
//
//   count                      0-1   sum avg min max       0-1
//   degree pagerank clustering betweenness community community_fast
//   leiden                     1     shortestPath          2 (*)
//   knn_nodes                  3 (*) embedding_similarity  3 (*)
//   has_embedding instanceof subclassof                    2
//   similar_to                 2-3   hybrid                4
//   all                        1
//   path_sum path_min path_max path_avg path_eval          1 (*)
//   path_{start,end,any,all}_{instanceof,subclassof}       1 (*)
//   path_embedding pattern_embedding path_has_embeddings
//   pattern_has_embeddings path_anomaly_score             2 (*)
//   path_embedding_similarity 3 (*)  path_knn_references   4 (*)
//   pattern_embedding_similarity   refused wherever it stands (*)
//
// (*) the function checks its own arguments, count and kinds, and reports
// them in its own words (shortestPath() with one: "shortestPath() requires
// exactly two arguments (source_id, target_id)"); their arguments are
// names, literals or texts, not references to check. sum, avg, min and max
// report a missing argument themselves ("sum() requires an argument").
//
// Letter case: the aggregates count, sum, avg, min, max and knn_nodes and
// embedding_similarity match only as written here (SUM is no function);
// every other name matches in any ASCII case.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "query/parser/ast_expr.h"
#include "storage/db_error.h"

namespace zudizid::query::zql::executor {

struct FunctionInfo {
  std::string_view name;  // canonical spelling
  size_t min_args;
  size_t max_args;
  bool any_case;
  bool checks_own_arguments;
};

// The function a call names, or null for an unknown (or wrongly cased) name.
const FunctionInfo* find_function(std::string_view written);

// A call's refusal in `clause` ("FIND", "WHERE", "ORDER BY", "GROUP BY",
// "HAVING", "SET"): QueryExecution "Unknown function in {clause}: {name}",
// or "Wrong number of arguments in {clause}: {name}() takes {n}, got {m}"
// ({n} "1", "2 to 3" ...). None when the call is known with a fitting count.
std::optional<DbError> check_call(const ast::Expr::FunctionCall& call, std::string_view clause);

// check_call for every call in `expr`, in walk order; the first refusal.
std::optional<DbError> check_calls(const ast::Expr& expr, std::string_view clause);

}  // namespace zudizid::query::zql::executor
