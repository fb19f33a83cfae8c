#include "query/executor/paths/pattern_plan.h"

#include <algorithm>

#include "common/cancel.h"
#include "query/executor/operators/filters.h"
#include "query/executor/paths/traversal.h"
#include "query/executor/where/condition.h"
#include "query/executor/where/scopes.h"
#include "storage/statement_cancelled.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::BinaryOperator;
using ast::Expr;
using ast::NodePattern;
using ast::RelationshipPattern;

// v.p OP literal or literal OP v.p, OP a comparison.
struct Comparison {
  const Expr::Property* property;
  const PropertyValue* literal;
  BinaryOperator op;
  bool literal_left;
};

std::optional<Comparison> comparison_of(const Expr& e) {
  const auto* b = e.get_if<Expr::BinaryOp>();
  if (b == nullptr) return std::nullopt;
  switch (b->op) {
    case BinaryOperator::Eq:
    case BinaryOperator::NotEq:
    case BinaryOperator::Lt:
    case BinaryOperator::LtEq:
    case BinaryOperator::Gt:
    case BinaryOperator::GtEq: break;
    default: return std::nullopt;
  }
  if (const auto* p = b->left->get_if<Expr::Property>())
    if (const auto* lit = b->right->get_if<Expr::Literal>()) return Comparison{p, &lit->value, b->op, false};
  if (const auto* p = b->right->get_if<Expr::Property>())
    if (const auto* lit = b->left->get_if<Expr::Literal>()) return Comparison{p, &lit->value, b->op, true};
  return std::nullopt;
}

bool is_id_property(const std::string& p) { return p.empty() || p == "id"; }

const NodePattern* node_at(const ast::Pattern& pattern, size_t i) {
  return i < pattern.elements.size() ? std::get_if<NodePattern>(&pattern.elements[i]) : nullptr;
}

enum Rank { kIdSeek = 0, kIdSet = 1, kEquality = 2, kLabel = 3, kNothing = 4 };

struct Seed {
  Rank rank = kNothing;
  PatternSeed kind = PatternSeed::Scan;
  std::optional<std::vector<Uuid>> ids;  // sorted, unique: for kIdSeek and kIdSet
};

void sort_unique(std::vector<Uuid>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// The ids an index on (label, property) lists for `value`, its numeric twin
// included ("=" takes Int 7 and Float 7.0 as equal, a hash index does not).
std::optional<std::vector<Uuid>> index_equal_ids(const graph::Graph& graph, const std::string& label,
                                                 const std::string& property, const PropertyValue& value) {
  if (graph.index_manager() == nullptr || is_id_property(property) || property == "label") return std::nullopt;
  auto ids = graph.index_manager()->equal_ids(label, property, value);
  if (!ids) return std::nullopt;
  if (auto twin = value.numeric_twin()) {
    auto more = graph.index_manager()->equal_ids(label, property, *twin);
    if (!more) return std::nullopt;
    ids->insert(ids->end(), more->begin(), more->end());
  }
  sort_unique(*ids);
  return ids;
}

Seed rank_element(const graph::Graph& graph, const NodePattern& node, const ElementFilter& filter,
                  const std::optional<std::string>& variable, const KnownIds* known) {
  Seed seed;
  std::vector<std::pair<const std::string*, const PropertyValue*>> equalities;
  for (const auto& [name, value] : node.properties) equalities.emplace_back(&name, &value);
  for (const Expr* c : filter.conjuncts) {
    auto cmp = comparison_of(*c);
    if (!cmp || cmp->op != BinaryOperator::Eq) continue;
    if (is_id_property(cmp->property->property)) {
      std::vector<Uuid> one;
      if (cmp->literal->kind() == PropertyValue::Kind::String)
        if (auto id = Uuid::parse(cmp->literal->as_string())) one.push_back(*id);
      return Seed{kIdSeek, PatternSeed::NodeId, std::move(one)};
    }
    equalities.emplace_back(&cmp->property->property, cmp->literal);
  }
  auto better = [&seed](std::vector<Uuid> ids, PatternSeed kind) {
    if (seed.rank == kIdSet && seed.ids->size() <= ids.size()) return;
    seed = Seed{kIdSet, kind, std::move(ids)};
  };
  if (known != nullptr && variable) {
    if (auto it = known->find(*variable); it != known->end()) {
      std::vector<Uuid> ids(it->second.begin(), it->second.end());
      sort_unique(ids);
      better(std::move(ids), PatternSeed::KnownIds);
    }
  }
  if (node.label)
    for (const auto& [property, value] : equalities)
      if (auto ids = index_equal_ids(graph, *node.label, *property, *value)) better(std::move(*ids), PatternSeed::Index);
  if (seed.rank == kIdSet) return seed;
  if (!equalities.empty()) return Seed{kEquality, PatternSeed::Scan, std::nullopt};
  return Seed{node.label ? kLabel : kNothing, PatternSeed::Scan, std::nullopt};
}

bool strictly_better(const Seed& a, const Seed& b) {
  if (a.rank != b.rank) return a.rank < b.rank;
  return a.rank == kIdSet && a.ids->size() < b.ids->size();
}

// The nodes of sorted `ids` that can be read, in that order.
graph::NodeCursor read_ids(const graph::Graph& graph, std::vector<Uuid> ids) {
  return graph::NodeCursor([graph = graph.clone(), ids = std::move(ids),
                            i = size_t{0}]() mutable -> std::optional<DbResult<Node>> {
    while (i < ids.size()) {
      auto node = graph.node(ids[i++]);
      if (node) return node;
      if (node.error().kind() != DbError::Kind::NodeNotFound) return node;
    }
    return std::nullopt;
  });
}

// `base` without the nodes that cannot be the element.
graph::NodeCursor filtered(graph::NodeCursor base, NodePattern node, PatternFilters filters, size_t element) {
  return graph::NodeCursor([base = std::move(base), node = std::move(node), filters = std::move(filters),
                            element]() mutable -> std::optional<DbResult<Node>> {
    while (auto next = base.next()) {
      if (!*next) return next;
      if (!node_matches_pattern(**next, node)) continue;
      if (filters && !(*filters)[element].passes(**next)) continue;
      return next;
    }
    return std::nullopt;
  });
}

ast::Direction reversed(ast::Direction d) {
  switch (d) {
    case ast::Direction::Outgoing: return ast::Direction::Incoming;
    case ast::Direction::Incoming: return ast::Direction::Outgoing;
    case ast::Direction::Bidirectional: return ast::Direction::Bidirectional;
  }
  return d;
}

// The nodes one edge of `rel` leads from into `to`, walked backwards; the
// edges taken go into `edges`.
DbResult<IdSet> step_back(const graph::Graph& graph, const RelationshipPattern& rel, const IdSet& to, IdSet& edges_taken) {
  IdSet out;
  const ast::Direction back = reversed(rel.direction);
  for (const Uuid& id : to) {
    if (common::cancel_requested()) return std::unexpected(statement_cancelled());
    auto edges = edges_in_direction(graph, back, id);
    if (!edges) return std::unexpected(std::move(edges.error()));
    for (const Edge& e : *edges) {
      if (rel.rel_type && *rel.rel_type != e.edge_type) continue;
      if (!operators::has_properties(e.properties, rel.properties)) continue;
      out.insert(e.source == id ? e.target : e.source);
      edges_taken.insert(e.id);
    }
  }
  return out;
}

// Alternating node, relationship, ..., node with bounded quantifiers of at
// least one hop: anything else the traversal refuses, unplanned.
bool plannable(const ast::Pattern& pattern) {
  const auto& elements = pattern.elements;
  if (elements.size() % 2 == 0) return false;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i % 2 == 0) {
      if (!std::holds_alternative<NodePattern>(elements[i])) return false;
      continue;
    }
    const auto* rel = std::get_if<RelationshipPattern>(&elements[i]);
    if (rel == nullptr) return false;
    if (rel->quantifier && (!rel->quantifier->max || rel->quantifier->min == 0 || rel->variable)) return false;
  }
  return true;
}

}  // namespace

bool ElementFilter::passes(const Node& node) const {
  if (!admits_id(node.id)) return false;
  for (const Expr* c : conjuncts) {
    auto cmp = comparison_of(*c);
    MaybeValue value = node_field(node, cmp->property->property);
    if (!value) return false;
    const bool holds = cmp->literal_left ? compare_with_operator(*cmp->literal, *value, cmp->op)
                                         : compare_with_operator(*value, *cmp->literal, cmp->op);
    if (!holds) return false;
  }
  return true;
}

std::optional<std::string> pushable_variable(const ast::Pattern& pattern, size_t element) {
  const NodePattern* node = node_at(pattern, element);
  if (node == nullptr || !node->variable || *node->variable == "path") return std::nullopt;
  size_t seen = 0;
  for (const auto& e : pattern.elements) {
    if (const auto* n = std::get_if<NodePattern>(&e)) seen += n->variable == node->variable;
    if (const auto* r = std::get_if<RelationshipPattern>(&e); r != nullptr && r->variable == node->variable)
      return std::nullopt;
  }
  if (seen != 1) return std::nullopt;
  return node->variable;
}

DbResult<PatternPlan> plan_pattern(const QueryContext& context, const ast::Pattern& pattern, const ast::Query& query,
                                   const KnownIds* known) {
  const graph::Graph& graph = context.graph;
  const auto& elements = pattern.elements;
  PatternPlan plan;
  const NodePattern* first = node_at(pattern, 0);
  if (first == nullptr) return plan;
  if (context.force_naive_plan || !plannable(pattern)) {
    plan.starts = filtered(label_scan(graph, first->label), *first, nullptr, 0);
    return plan;
  }

  auto filters = std::make_shared<std::vector<ElementFilter>>(elements.size());
  std::vector<std::optional<std::string>> vars(elements.size());
  for (size_t k = 0; k < elements.size(); k += 2) vars[k] = pushable_variable(pattern, k);
  if (query.filter) {
    for (const Expr* c : and_conjuncts(query.filter->condition)) {
      auto cmp = comparison_of(*c);
      if (!cmp) continue;
      for (size_t k = 0; k < elements.size(); k += 2)
        if (vars[k] == cmp->property->variable) (*filters)[k].conjuncts.push_back(c);
    }
  }

  // A quantified hop's counters (PathProfile) count the search from every
  // start the first element admits, so such a pattern keeps its seed there.
  bool quantified = false;
  for (size_t k = 1; k < elements.size(); k += 2)
    quantified = quantified || std::get<RelationshipPattern>(elements[k]).quantifier.has_value();
  std::vector<Seed> seeds(elements.size());
  size_t best = 0;
  for (size_t k = 0; k < (quantified ? 1 : elements.size()); k += 2) {
    seeds[k] = rank_element(graph, *node_at(pattern, k), (*filters)[k], vars[k], known);
    if (k > 0 && strictly_better(seeds[k], seeds[best])) best = k;
  }
  plan.seed_element = best;
  plan.seed = seeds[best].kind;

  if (best == 0) {
    graph::NodeCursor base = seeds[0].ids ? read_ids(graph, std::move(*seeds[0].ids)) : label_scan(graph, first->label);
    plan.starts = filtered(std::move(base), *first, filters, 0);
    plan.filters = std::move(filters);
    return plan;
  }

  // Seed at `best`: its nodes, then back along the hops to the first element.
  const NodePattern& seeded = *node_at(pattern, best);
  graph::NodeCursor base =
      seeds[best].ids ? read_ids(graph, std::move(*seeds[best].ids)) : label_scan(graph, seeded.label);
  IdSet reached;
  {
    auto nodes = filtered(std::move(base), seeded, filters, best);
    while (auto next = nodes.next()) {
      if (!*next) return std::unexpected(std::move(next->error()));
      reached.insert((*next)->id);
      plan.seed_nodes.push_back(std::move(**next));
    }
  }
  for (size_t k = best; k > 0; k -= 2) {
    ElementFilter& f = (*filters)[k];
    if (f.ids)
      std::erase_if(reached, [&f](const Uuid& id) { return !f.ids->contains(id); });
    f.ids = std::move(reached);
    IdSet& edges = (*filters)[k - 1].ids.emplace();
    auto back = step_back(graph, std::get<RelationshipPattern>(elements[k - 1]), *f.ids, edges);
    if (!back) return std::unexpected(std::move(back.error()));
    reached = std::move(*back);
  }
  std::vector<Uuid> starts(reached.begin(), reached.end());
  sort_unique(starts);
  plan.starts = filtered(read_ids(graph, std::move(starts)), *first, filters, 0);
  plan.filters = std::move(filters);
  return plan;
}

}  // namespace zudizid::query::zql::executor
