/*
 * Answers algorithm calls from a cache of precomputed results and leaves other calls to the
 * wrapped scope.
 */
#include "query/executor/where/scored_scope.h"

namespace zudizid::query::zql::executor {

MaybeValue algorithm_call_value(const functions::FunctionDef& f, const ast::Expr::FunctionCall& call,
                                const ConditionScope& scope, const aggregations::AlgorithmCache& cache) {
  // Decided before the arguments are read, since a pair distance has no single node to look up.
  if (f.pair_distance) return aggregations::shortest_path_value(call, cache);
  const auto* v = call.args.empty() ? nullptr : call.args[0].get_if<ast::Expr::Property>();
  // An empty property name marks a bare variable: f(n) goes on, while f(n.age) has no value.
  if (!v || !v->property.empty()) return std::nullopt;
  auto id = scope.node_id(v->variable);
  if (!id) return std::nullopt;
  return aggregations::algorithm_value_for_node(f, *id, cache);
}

std::optional<DbResult<MaybeValue>> ScoredScope::call(const ast::Expr::FunctionCall& call) const {
  const functions::FunctionDef* f = functions::function_of(call);
  if (!f || f->kind != functions::FunctionKind::Algorithm) return inner_.call(call);
  return DbResult<MaybeValue>(algorithm_call_value(*f, call, *this, cache_));
}

}  // namespace zudizid::query::zql::executor
