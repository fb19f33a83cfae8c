/*
 * Maps the variable names of a condition to the two ends and the edge of one relationship binding.
 * eval_binding_condition builds such a scope for a single evaluation, and eval_condition asks it
 * for values. The scope keeps references and views, so the binding and both names must outlive it.
 */
#include "query/executor/operators/binding_scope.h"

#include "query/executor/where/scopes.h"

namespace zudizid::query::zql::executor {

std::optional<common::Uuid> BindingScope::node_id(std::string_view variable) const {
  // The source is tested first, here and in the other lookups, so if both ends share a name it
  // means the source.
  if (variable == source_var_) return binding_.source.id;
  if (variable == target_var_) return binding_.target.id;
  return std::nullopt;
}

std::optional<DbResult<MaybeValue>> BindingScope::call(const ast::Expr::FunctionCall& call) const {
  if (!graph_) return std::nullopt;
  const std::string* v = first_argument_variable(call);
  // An argument that names neither end, or is no variable, gives a null node, which
  // node_function_of receives as it is.
  const Node* node = !v ? nullptr : *v == source_var_ ? &binding_.source : *v == target_var_ ? &binding_.target : nullptr;
  return node_function_of(call, node, graph_);
}

MaybeValue BindingScope::property(std::string_view variable, std::string_view property) const {
  if (variable == source_var_) return node_field(binding_.source, property);
  if (variable == target_var_) return node_field(binding_.target, property);
  if (!binding_.edge) return std::nullopt;
  // Two levels of absence: a null rel_ lets any other name read the edge, while a set rel_ holding
  // no name gives every bare name no value. A reference with a property, such as x.p, reads the
  // edge in both cases.
  if (rel_ && property.empty() && (!*rel_ || variable != **rel_)) return std::nullopt;
  return edge_field(*binding_.edge, property);
}

DbResult<bool> eval_binding_condition(const operators::Binding& binding, const ast::Expr& condition,
                                      std::string_view source_var, std::string_view target_var,
                                      const graph::Graph* graph) {
  return eval_condition(condition, BindingScope(binding, source_var, target_var, graph));
}

}  // namespace zudizid::query::zql::executor
