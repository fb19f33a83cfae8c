/*
 * Reads values off one matched path, without evaluating operators. An expression is either a
 * literal, answered at once, or a property reference resolved by name against the path's bindings.
 * Node functions take the same route to their node, then leave the evaluation to the shared
 * helper.
 */
#include "query/executor/paths/path_values.h"

#include "query/executor/where/condition.h"
#include "query/executor/where/scopes.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::Expr;

}  // namespace

std::optional<PropertyValue> path_binding_value(const PathBinding& path, const Expr& expr) {
  if (const auto* lit = expr.get_if<Expr::Literal>()) return lit->value;
  const auto* prop = expr.get_if<Expr::Property>();
  if (prop == nullptr) return std::nullopt;
  return path_property_value(path, prop->variable, prop->property);
}

std::optional<PropertyValue> path_property_value(const PathBinding& path, std::string_view variable,
                                                 std::string_view property) {
  // Tested before the bindings, so a pattern variable called path cannot be reached here.
  if (variable == "path") {
    // Counts the edges of a joined binding too: two hops merged with one give 3.
    if (property == "depth") return PropertyValue::integer(static_cast<int64_t>(path.edges.size()));
    if (property == "nodes") {
      PropertyList list;
      list.reserve(path.nodes.size());
      // A node shared by joined patterns is listed once per pattern, since merge appends without
      // removing duplicates.
      for (const Node& n : path.nodes) list.push_back(node_ref_value(n));
      return PropertyValue::list(std::move(list));
    }
    if (property == "edges") {
      PropertyList list;
      list.reserve(path.edges.size());
      for (const Edge& e : path.edges) list.push_back(edge_ref_value(e));
      return PropertyValue::list(std::move(list));
    }
    return std::nullopt;
  }
  // A bound node settles the answer: when it lacks the property, no edge is tried.
  if (const Node* node = path.node_var(variable)) return node_field(*node, property);
  if (const Edge* edge = path.edge_var(variable)) return edge_field(*edge, property);
  return std::nullopt;
}

std::optional<DbResult<MaybeValue>> path_node_function(const PathBinding& path, const Expr::FunctionCall& call,
                                                       const graph::Graph& graph) {
  const std::string* v = first_argument_variable(call);
  return node_function_of(call, v ? path.node_var(*v) : nullptr, &graph);
}

}  // namespace zudizid::query::zql::executor
