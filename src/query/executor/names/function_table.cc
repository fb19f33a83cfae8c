/*
 * Decides from one constant table whether a call names a known function and carries a fitting
 * number of arguments. check_call looks up a single call and words its refusal; check_calls walks
 * an expression and passes it the calls it meets until one is refused. Nothing is evaluated and no
 * state changes, so the functions can be used in any order.
 */
#include "query/executor/names/function_table.h"


#include <fmt/format.h>

#include "common/ascii.h"
#include "query/parser/expr_walk.h"

namespace zudizid::query::zql::executor {

namespace {

// The largest size_t, so a count above it cannot occur. The one row that uses it also checks its
// own arguments, so this value is not printed in a range either.
constexpr size_t kAnyCount = static_cast<size_t>(-1);

// name, min, max, any case, own arity message
constexpr FunctionInfo kFunctions[] = {
    {"count", 0, 1, false, false},
    {"sum", 0, 1, false, false},
    {"avg", 0, 1, false, false},
    {"min", 0, 1, false, false},
    {"max", 0, 1, false, false},
    {"degree", 1, 1, true, false},
    {"pagerank", 1, 1, true, false},
    {"clustering", 1, 1, true, false},
    {"betweenness", 1, 1, true, false},
    {"community", 1, 1, true, false},
    {"community_fast", 1, 1, true, false},
    {"leiden", 1, 1, true, false},
    {"shortestPath", 2, 2, true, true},
    {"knn_nodes", 3, 3, false, true},
    {"embedding_similarity", 3, 3, false, true},
    {"has_embedding", 2, 2, true, false},
    {"instanceof", 2, 2, true, false},
    {"subclassof", 2, 2, true, false},
    {"similar_to", 2, 3, true, false},
    {"hybrid", 4, 4, true, false},
    {"all", 1, 1, true, false},
    {"path_sum", 1, 1, true, true},
    {"path_min", 1, 1, true, true},
    {"path_max", 1, 1, true, true},
    {"path_avg", 1, 1, true, true},
    {"path_eval", 1, 1, true, true},
    {"path_start_instanceof", 1, 1, true, true},
    {"path_end_instanceof", 1, 1, true, true},
    {"path_any_instanceof", 1, 1, true, true},
    {"path_all_instanceof", 1, 1, true, true},
    {"path_start_subclassof", 1, 1, true, true},
    {"path_end_subclassof", 1, 1, true, true},
    {"path_any_subclassof", 1, 1, true, true},
    {"path_all_subclassof", 1, 1, true, true},
    {"path_embedding", 2, 2, true, true},
    {"pattern_embedding", 2, 2, true, true},
    {"path_has_embeddings", 2, 2, true, true},
    {"pattern_has_embeddings", 2, 2, true, true},
    {"path_anomaly_score", 2, 2, true, true},
    {"path_embedding_similarity", 3, 3, true, true},
    {"path_knn_references", 4, 4, true, true},
    {"pattern_embedding_similarity", 0, kAnyCount, true, true},
};

// similar_to gives "2 to 3", degree gives "1".
std::string arity_range_text(const FunctionInfo& f) {
  if (f.min_args == f.max_args) return fmt::format("{}", f.min_args);
  return fmt::format("{} to {}", f.min_args, f.max_args);
}

}  // namespace

// The pointer leads into the static table, so callers may keep it and must not free it. The case
// rule belongs to the row: "DEGREE" finds degree, while "SUM" finds nothing.
const FunctionInfo* find_function(std::string_view written) {
  for (const FunctionInfo& f : kFunctions)
    if (f.any_case ? common::ascii_iequals(written, f.name) : written == f.name) return &f;
  return nullptr;
}

std::optional<DbError> check_call(const ast::Expr::FunctionCall& call, std::string_view clause) {
  const FunctionInfo* f = find_function(call.name);
  if (!f) return DbError::query_execution(fmt::format("Unknown function in {}: {}", clause, call.name));
  const size_t n = call.args.size();
  // A function that checks its own arguments passes here with any count: shortestPath with one
  // argument is not refused, so its own message can be given later.
  if (!f->checks_own_arguments && (n < f->min_args || n > f->max_args))
    return DbError::query_execution(
        fmt::format("Wrong number of arguments in {}: {}() takes {}, got {}", clause, call.name, arity_range_text(*f), n));
  return std::nullopt;
}

std::optional<DbError> check_calls(const ast::Expr& expr, std::string_view clause) {
  std::optional<DbError> out;
  ast::walk_expr(expr, [&](const ast::Expr& e) {
    const auto* call = e.get_if<ast::Expr::FunctionCall>();
    if (!call) return ast::Walk::Descend;
    // Overwriting is harmless because the walk stops at the first refusal. After a good call it
    // descends, so an unknown function nested in the arguments is found too.
    out = check_call(*call, clause);
    return out ? ast::Walk::Stop : ast::Walk::Descend;
  });
  return out;
}

}  // namespace zudizid::query::zql::executor
