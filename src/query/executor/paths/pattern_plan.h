// How one relationship pattern is read: which WHERE conjuncts are tested
// where a node is produced, and which node the matching starts from.
//
//   PatternPlan plan = *plan_pattern(context, pattern, query, nullptr);
//   LinearBindings::create(graph, pattern, std::move(plan.starts), &context, plan.filters);
//
// Which conjuncts each node element tests and where the matching starts is
// the planner's choice (query/planner/pattern_seed.h), made before the
// statement runs and carried by the plan's EXPAND (QueryContext::plan), the
// one EXPLAIN prints; what the statement reads of each element is decided
// with it (planner::Plan::reads). This runs both and plans nothing: a
// pattern the plan holds no seed for is read as the plain plan reads it,
// and a join's later pattern seeded by the ids an earlier one binds reads
// those ids as they come (`known`). A pushed conjunct is tested on its
// node as soon as the traversal reads it, by the same rule WHERE uses
// (node_field, then compare_with_operator; no value is false). WHERE
// itself still runs in full afterwards; pushdown only drops earlier what
// it would drop.
//
// A seed at element k reads k's nodes first (the ids of an id equality,
// known ids, an index equality or the labels carrying an unlabelled
// element's equality, else its label scanned), walks the hops
// back to the first element (every edge the hop's type, map and direction
// allow: a superset of the nodes and edges a match can hold there), and the
// matching then runs forward from those candidates in ascending id order,
// each walked element and hop restricted to the ids the walk reached. The
// start stream thus yields the nodes a label scan would, in the same order,
// minus nodes that cannot match: every answer and its order stay as they
// were.
//
// Reads: a node element the statement looks at only for its id (the
// plan's reads) is bound by id (ElementFilter::id_only): a node without a
// property map reached by a plain hop, the far end's starts of a hop read
// from there, or an index seed whose label and one property the seek
// satisfied.
//
// With QueryContext::force_naive_plan: no pushdown, no restriction, every
// record read, the first element's label scanned (its inline map still
// tested on the starts).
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
#include "query/planner/plan.h"
#include "query/planner/plan_stats.h"

namespace zudizid::query::zql::executor {

using IdSet = std::unordered_set<Uuid>;

// What a node element must satisfy beyond its label and inline map.
struct ElementFilter {
  std::vector<const ast::Expr*> conjuncts;  // point into the query's WHERE
  std::optional<IdSet> ids;                 // the node is one of these
  // The statement looks at nothing of the element but its id (the plan's
  // reads, record_needs.h): its nodes are bound by id only. A hop reaching it
  // checks node_present(`label`) instead of reading the record; at the
  // seed, the index seek that lists it stands for its label and map.
  bool id_only = false;
  std::optional<std::string> label;
  // The properties a read of the element's records keeps (the plan's
  // reads); none: every property.
  std::optional<std::vector<std::string>> properties;

  bool empty() const { return conjuncts.empty() && !ids; }
  bool admits_id(const Uuid& id) const { return !ids || ids->contains(id); }
  bool passes(const Node& node) const;
  // id_only: the node `id` reached by a hop, when present.
  std::optional<Node> present(const graph::Graph& graph, const Uuid& id) const;
};

// One filter per element of the pattern. At a relationship position only
// `ids` (the edge ids the hop may take; the others are not read) and
// `id_only` (no map to test and nothing names the edges: they come from the
// adjacency entries, operators::entry_edges) are used.
// Shared by the start stream and the traversal; immutable once planned.
using PatternFilters = std::shared_ptr<const std::vector<ElementFilter>>;

using PatternSeed = planner::SeedKind;

struct PatternPlan {
  graph::NodeCursor starts;  // candidates for the first element, filtered by it
  PatternFilters filters;    // null: nothing pushed
  size_t seed_element = 0;
  PatternSeed seed = PatternSeed::Scan;
  // Seeded past the first element: that element's nodes, in id order. A
  // pattern of one hop seeded at its far end has these alone (no `starts`):
  // its caller reads it with far_end_hop.
  std::vector<Node> seed_nodes;
};

// Node ids already bound by an earlier pattern of a join, by variable.
using KnownIds = std::unordered_map<std::string, IdSet>;

// `pattern` stands for FROM's pattern number `index` (it may be a copy: the
// single-hop road names its ends, a join folds node patterns into it), as
// the plan in `context` was made over it; `query` is the statement run.
DbResult<PatternPlan> plan_pattern(const QueryContext& context, const ast::Pattern& pattern, const ast::Query& query,
                                   const KnownIds* known, size_t index = 0);


}  // namespace zudizid::query::zql::executor
