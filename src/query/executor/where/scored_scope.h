// Algorithm calls over a road's nodes, the same on every road: a call of an
// algorithm function f(v), v a bare variable the scope names a node by
// (ConditionScope::node_id), is that node's score in the query's cache (Null
// when it has none); with any other argument it has no value; shortestPath
// is the query's one precomputed value.
//
//   ScoredScope scope(NodeScope(node, "n", &graph, Road::Find), cache);
//   eval_value(expr, scope);   // degree(n) * 2 over `node`
#pragma once

#include "query/executor/where/algorithm_cache.h"
#include "query/executor/where/condition.h"
#include "query/functions/function_registry.h"

namespace zudizid::query::zql::executor {

// The value of an algorithm call of `f` over `scope`'s nodes.
MaybeValue algorithm_call_value(const functions::FunctionDef& f, const ast::Expr::FunctionCall& call,
                                const ConditionScope& scope, const aggregations::AlgorithmCache& cache);

// `inner` with the algorithm calls (functions::function_of) answered from
// `cache`; names, other calls and the truth of a value as `inner`. Both
// must outlive it.
class ScoredScope final : public ConditionScope {
 public:
  ScoredScope(const ConditionScope& inner, const aggregations::AlgorithmCache& cache) : inner_(inner), cache_(cache) {}
  MaybeValue property(std::string_view variable, std::string_view property) const override {
    return inner_.property(variable, property);
  }
  std::optional<DbResult<MaybeValue>> call(const ast::Expr::FunctionCall& call) const override;
  DbResult<bool> truth(const MaybeValue& value) const override { return inner_.truth(value); }
  std::optional<common::Uuid> node_id(std::string_view variable) const override { return inner_.node_id(variable); }

 private:
  const ConditionScope& inner_;
  const aggregations::AlgorithmCache& cache_;
};

}  // namespace zudizid::query::zql::executor
