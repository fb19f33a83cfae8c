// How one relationship pattern is read: which WHERE conjuncts are tested
// where a node is produced, and which node the matching starts from.
//
//   PatternPlan plan = *plan_pattern(context, pattern, query, nullptr);
//   LinearBindings::create(graph, pattern, std::move(plan.starts), &context, plan.filters);
//
// Pushdown: a top-level AND conjunct of WHERE of the form v.p OP literal (or
// literal OP v.p; OP one of = <> < <= > >=) is tested on node v as soon as
// the traversal reads it, by the same rule WHERE uses (node_field, then
// compare_with_operator; no value is false). v must name exactly one node
// element of the pattern and no relationship: a rebound variable names the
// later node, so its conjuncts stay with WHERE alone. WHERE itself still
// runs in full afterwards; pushdown only drops earlier what it would drop.
//
// Seeding: every node element is ranked by what narrows it: an id equality,
// then ids known already (a join's shared variable) or an index equality
// (the smaller set first), then any equality without an index, then a label,
// then nothing. The first element keeps the seed unless another ranks
// strictly better. A pattern with a quantified hop keeps its seed at the
// first element: its PathProfile counters count the search from every start
// that element admits. A seed at element k reads k's nodes first, walks the
// hops back to the first element (every edge the hop's type, map and
// direction allow: a superset of the nodes and edges a match can hold
// there), and
// the matching then runs forward from those candidates in ascending id
// order, each walked element and hop restricted to the ids the walk
// reached. The
// start stream thus yields the nodes a label scan would, in the same order,
// minus nodes that cannot match: every answer and its order stay as they
// were.
//
// With QueryContext::force_naive_plan: no pushdown, no restriction, the
// first element's label scanned (its inline map still tested on the starts).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graph/graph.h"
#include "query/executor/query_context.h"
#include "query/parser/ast.h"

namespace zudizid::query::zql::executor {

using IdSet = std::unordered_set<Uuid>;

// What a node element must satisfy beyond its label and inline map.
struct ElementFilter {
  std::vector<const ast::Expr*> conjuncts;  // point into the query's WHERE
  std::optional<IdSet> ids;                 // the node is one of these

  bool empty() const { return conjuncts.empty() && !ids; }
  bool admits_id(const Uuid& id) const { return !ids || ids->contains(id); }
  bool passes(const Node& node) const;
};

// One filter per element of the pattern. At a relationship position only
// `ids` is used: the edge ids the hop may take (the others are not read).
// Shared by the start stream and the traversal; immutable once planned.
using PatternFilters = std::shared_ptr<const std::vector<ElementFilter>>;

enum class PatternSeed { NodeId, KnownIds, Index, Scan };

struct PatternPlan {
  graph::NodeCursor starts;  // candidates for the first element, filtered by it
  PatternFilters filters;    // null: nothing pushed
  size_t seed_element = 0;
  PatternSeed seed = PatternSeed::Scan;
  // Seeded past the first element: that element's nodes, in id order.
  std::vector<Node> seed_nodes;
};

// Node ids already bound by an earlier pattern of a join, by variable.
using KnownIds = std::unordered_map<std::string, IdSet>;

DbResult<PatternPlan> plan_pattern(const QueryContext& context, const ast::Pattern& pattern, const ast::Query& query,
                                   const KnownIds* known);

// A node element's variable when WHERE's conditions on it speak of that
// element alone (see Pushdown above).
std::optional<std::string> pushable_variable(const ast::Pattern& pattern, size_t element);

}  // namespace zudizid::query::zql::executor
