/*
 * Answers what names and calls mean where a node, or a group of matches, is in hand. NodeScope
 * reads fields of its one node and passes calls to node_function_call, which the free functions
 * share so that the node functions behave alike for one node or several. Embedding and class tests
 * need the graph and give false without it. GroupScope looks among the group's keys first and then
 * asks the scope of its first member. The results keep an unknown function (outer nullopt) apart
 * from a known one without a value.
 */
#include "query/executor/where/scopes.h"

#include "index/index_manager.h"
#include "query/functions/function_registry.h"
#include "graph/embeddings.h"
#include "graph/indexes.h"
#include "index/taxonomy.h"

namespace zudizid::query::zql::executor {

namespace {

// The second argument of a two-argument call when it is a String literal.
const std::string* second_string_argument(const ast::Expr::FunctionCall& call) {
  // Null covers both a wrong argument count and a second argument that is no String literal; the
  // callers turn it into false. The pointer leads into the call and is valid only as long as the
  // call is.
  if (call.args.size() != 2) return nullptr;
  const auto* lit = call.args[1].get_if<ast::Expr::Literal>();
  if (!lit || lit->value.kind() != PropertyValue::Kind::String) return nullptr;
  return &lit->value.as_string();
}

MaybeValue boolean(bool b) { return PropertyValue::boolean(b); }

// The path filters' node test, on the graph's class hierarchy.
bool taxonomy_test(const graph::Graph* graph, const Node& node, const std::string& class_name,
                   functions::ClassTest test) {
  // A missing graph, a missing hierarchy and a class name the taxonomy does not know all give
  // false, not an error.
  if (!graph) return false;
  auto taxonomy = graph::class_hierarchy(*graph);
  if (!taxonomy) return false;
  auto class_id = taxonomy->class_id_by_name(class_name);
  if (!class_id) return false;
  return eval_semantic_predicate(node, test, *taxonomy, *class_id);
}

}  // namespace

MaybeValue node_field(const Node& node, std::string_view property) {
  // The fixed names are tested before the property map, so a stored property called "id" or
  // "label" cannot be read this way.
  if (property.empty() || property == "id") return PropertyValue::string(node.id.to_string());
  if (property == "label") return PropertyValue::string(node.label);
  auto it = node.properties.find(std::string(property));
  if (it == node.properties.end()) return std::nullopt;
  return it->second;
}

MaybeValue edge_field(const Edge& edge, std::string_view property) {
  if (property.empty() || property == "id") return PropertyValue::string(edge.id.to_string());
  // On an edge "label" has no special meaning and is looked up as a property; "type" and
  // "edge_type" take precedence over properties of those names.
  if (property == "type" || property == "edge_type") return PropertyValue::string(edge.edge_type);
  auto it = edge.properties.find(std::string(property));
  if (it == edge.properties.end()) return std::nullopt;
  return it->second;
}

MaybeValue NodeScope::property(std::string_view variable, std::string_view property) const {
  if (variable != variable_) return std::nullopt;
  return node_field(node_, property);
}

std::optional<DbResult<MaybeValue>> node_function_call(const ast::Expr::FunctionCall& call, const Node& node,
                                                       const graph::Graph* graph) {
  const functions::FunctionDef* f = functions::function_of(call);
  if (!f) return std::nullopt;
  if (f->reads_embedding) {
    const std::string* model = second_string_argument(call);
    // A malformed call is still a known one: has_embedding(n) without a model is false, and NOT
    // has_embedding(n) is therefore true.
    if (!model || !graph) return DbResult<MaybeValue>(boolean(false));
    auto has = graph::has_node_embedding(*graph, node.id, *model);
    // A failed lookup is passed on as an error, so it is not mistaken for an embedding that is
    // absent.
    if (!has) return DbResult<MaybeValue>(std::unexpected(std::move(has.error())));
    return DbResult<MaybeValue>(boolean(*has));
  }
  if (f->kind == functions::FunctionKind::NodeScalar && f->class_test != functions::ClassTest::None) {
    const std::string* class_name = second_string_argument(call);
    // The null test must stand first, as it guards the dereference of `class_name`.
    return DbResult<MaybeValue>(boolean(class_name && taxonomy_test(graph, node, *class_name, f->class_test)));
  }
  return std::nullopt;
}

const std::string* first_argument_variable(const ast::Expr::FunctionCall& call) {
  const auto* p = call.args.empty() ? nullptr : call.args[0].get_if<ast::Expr::Property>();
  // f(n, ...) gives "n"; f(n.age, ...) and f() give null, as neither names a node. The result
  // points into the call.
  return p && p->property.empty() ? &p->variable : nullptr;
}

std::optional<common::Uuid> NodeScope::node_id(std::string_view variable) const {
  if (variable != variable_) return std::nullopt;
  return node_.id;
}

std::optional<DbResult<MaybeValue>> NodeScope::call(const ast::Expr::FunctionCall& call) const {
  // The node road has one node: the argument is not looked at.
  if (auto v = node_function_call(call, node_, graph_)) return v;
  const functions::FunctionDef* f = functions::function_of(call);
  // True leaves the choice of nodes to the search's id filter. On the write road the call falls
  // through to nullopt, and evaluation then fails as for an unknown function.
  if (f && road_ == Road::Find && f->kind == functions::FunctionKind::VectorSearch)
    return DbResult<MaybeValue>(boolean(true));
  return std::nullopt;
}

std::optional<DbResult<MaybeValue>> node_function_of(const ast::Expr::FunctionCall& call, const Node* node,
                                                     const graph::Graph* graph) {
  if (node) return node_function_call(call, *node, graph);
  // Without a node the call has no value, which differs from false: instanceof(x, 'C') = false
  // does not hold here, but would hold for a node that fails the test.
  const functions::FunctionDef* f = functions::function_of(call);
  if (f && f->tests_node())
    return DbResult<MaybeValue>(MaybeValue());
  return std::nullopt;
}

MaybeValue GroupScope::property(std::string_view variable, std::string_view property) const {
  // Both sizes bound the loop, so a key expression without a value is skipped. The first match
  // wins, and variable and property must both agree: GROUP BY n.city answers n.city but not a bare
  // n.
  for (size_t i = 0; i < key_exprs_.size() && i < key_values_.size(); ++i) {
    const auto* p = key_exprs_[i].get_if<ast::Expr::Property>();
    if (p && p->variable == variable && p->property == property) return key_values_[i];
  }
  return first_ ? first_->property(variable, property) : std::nullopt;
}

bool eval_semantic_predicate(const Node& node, functions::ClassTest test, const taxonomy::TaxonomyIndex& taxonomy,
                             const taxonomy::ClassId& class_id) {
  // The test must fit the node's kind: InstanceOf on a Class node, or SubclassOf on an Individual,
  // is false before the taxonomy is asked.
  const bool applies = (test == functions::ClassTest::InstanceOf && node.kind == NodeKind::Individual) ||
                       (test == functions::ClassTest::SubclassOf && node.kind == NodeKind::Class);
  return applies && taxonomy.named_class_is_subclass_of(node.label, class_id);
}

}  // namespace zudizid::query::zql::executor
