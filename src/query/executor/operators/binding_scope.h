// The scope of the relationship road over one binding (source S as s,
// target T as t, optional edge E): s.* and t.* as the node road's scope
// (where/scopes.h); any other variable reads E: bare or id -> its id,
// type / edge_type -> its type, p -> its property; no edge, no value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "graph/graph.h"
#include "query/executor/operators/operator.h"
#include "query/executor/where/condition.h"

namespace zudizid::query::zql::executor {

// With a graph, the node functions (node_function_call) of either end are
// known too. With `rel` (the relationship variable, when the pattern names
// one), a bare name that is neither end nor *rel has no value instead of
// reading the edge's id.
class BindingScope final : public ConditionScope {
 public:
  BindingScope(const operators::Binding& binding, std::string_view source_var, std::string_view target_var,
               const graph::Graph* graph = nullptr, const std::optional<std::string>* rel = nullptr)
      : binding_(binding), source_var_(source_var), target_var_(target_var), graph_(graph), rel_(rel) {}
  MaybeValue property(std::string_view variable, std::string_view property) const override;
  std::optional<DbResult<MaybeValue>> call(const ast::Expr::FunctionCall& call) const override;
  std::optional<common::Uuid> node_id(std::string_view variable) const override;

 private:
  const operators::Binding& binding_;
  std::string_view source_var_;
  std::string_view target_var_;
  const graph::Graph* graph_;
  const std::optional<std::string>* rel_;
};

// WHERE over one relationship binding.
DbResult<bool> eval_binding_condition(const operators::Binding& binding, const ast::Expr& condition,
                                      std::string_view source_var, std::string_view target_var,
                                      const graph::Graph* graph = nullptr);

}  // namespace zudizid::query::zql::executor
