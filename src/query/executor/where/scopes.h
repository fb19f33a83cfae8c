// The scopes of the node and relationship roads, and the evaluators built
// on them.
//
// Node road (one node N bound to variable v):
//   v or v.id -> N's id text; v.label -> its label; v.p -> property p (no
//   value when absent); any other variable -> no value.
//   Known calls (names ASCII case-insensitive):
//     has_embedding(x, 'model')             Bool: an embedding is stored
//     instanceof(x, 'C') / subclassof(x, 'C')  Bool: N (an Individual / a
//                                           Class) has a label that is a strict
//                                           subclass of C in the taxonomy
//     similar_to(...), hybrid(...)          Bool true on FIND, whose vector
//                                           search applies them as id filters
//                                           (find/node_where.h); unknown on the
//                                           write road (a SET value)
// The relationship road's scope over one binding is operators/binding_scope.h.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "graph/graph.h"
#include "index/taxonomy.h"
#include "query/executor/statement_result.h"
#include "query/executor/where/condition.h"
#include "query/functions/function_registry.h"

namespace zudizid::query::zql::executor {

enum class Road { Find, Write };

class NodeScope final : public ConditionScope {
 public:
  // `graph` may be null: then has_embedding and the taxonomy calls are false.
  NodeScope(const Node& node, std::string_view variable, const graph::Graph* graph, Road road)
      : node_(node), variable_(variable), graph_(graph), road_(road) {}
  MaybeValue property(std::string_view variable, std::string_view property) const override;
  std::optional<DbResult<MaybeValue>> call(const ast::Expr::FunctionCall& call) const override;
  std::optional<common::Uuid> node_id(std::string_view variable) const override;

 private:
  const Node& node_;
  std::string_view variable_;
  const graph::Graph* graph_;
  Road road_;
};

// A group of matches, for HAVING and the expressions computed per group: a
// property reference that a GROUP BY expression states (structurally) is
// the group's key value, any other the group's first member's (`first`;
// null for an empty group: no value); a call is `call_value`'s (nullopt:
// the road does not know it). All borrowed.
class GroupScope final : public ConditionScope {
 public:
  using CallValue = std::function<std::optional<DbResult<MaybeValue>>(const ast::Expr::FunctionCall&)>;
  GroupScope(std::span<const ast::Expr> key_exprs, std::span<const PropertyValue> key_values,
             const ConditionScope* first, const CallValue& call_value)
      : key_exprs_(key_exprs), key_values_(key_values), first_(first), call_value_(call_value) {}
  MaybeValue property(std::string_view variable, std::string_view property) const override;
  std::optional<DbResult<MaybeValue>> call(const ast::Expr::FunctionCall& call) const override {
    return call_value_(call);
  }

 private:
  std::span<const ast::Expr> key_exprs_;
  std::span<const PropertyValue> key_values_;
  const ConditionScope* first_;
  const CallValue& call_value_;
};

// A call of a node function (FunctionKind::NodeScalar: has_embedding,
// instanceof, subclassof) over `node`, the node its first argument names,
// the same on every road; nullopt for any other call. `graph` may be null:
// then each is false.
std::optional<DbResult<MaybeValue>> node_function_call(const ast::Expr::FunctionCall& call, const Node& node,
                                                       const graph::Graph* graph);
// node_function_call over the node a call's first argument names on a road
// with several nodes: `node`, or null when it names none (then a node
// function has no value).
std::optional<DbResult<MaybeValue>> node_function_of(const ast::Expr::FunctionCall& call, const Node* node,
                                                     const graph::Graph* graph);
// The variable a call's first argument names bare (f(v, ...)), or null.
const std::string* first_argument_variable(const ast::Expr::FunctionCall& call);

// The single-node test; ClassTest::None is false.
bool eval_semantic_predicate(const Node& node, functions::ClassTest test, const taxonomy::TaxonomyIndex& taxonomy,
                             const taxonomy::ClassId& class_id);

// A node's field named by a property reference of its own variable: "" or
// "id" the id text, "label" the label, else the property.
MaybeValue node_field(const Node& node, std::string_view property);
MaybeValue edge_field(const Edge& edge, std::string_view property);


}  // namespace zudizid::query::zql::executor
