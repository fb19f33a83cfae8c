// Where the matching of one relationship pattern starts, and which WHERE
// conjuncts each of its node elements tests as it is read. The pattern
// road (query/executor/paths/pattern_plan.h) runs this choice; EXPLAIN and
// PROFILE print it (pattern_seed_plan below).
//
//   GraphPlannerStats stats(graph);
//   PatternSeedPlan seed = plan_pattern_seed(pattern, where, stats, nullptr);
//   seed.element;       // 0: the first node, else a later node element
//   seed.seed.kind;     // NodeId, KnownIds, Index or Scan
//
// Pushdown: a top-level AND conjunct of WHERE of the form v.p OP literal (or
// literal OP v.p; OP one of = <> < <= > >=) belongs to node element v.
// v must name exactly one node element of the pattern and no relationship:
// a rebound variable names the later node, so its conjuncts stay with WHERE
// alone.
//
// Seeding: every node element is ranked by what narrows it: an id equality
// (v.id = 'uuid' or v = 'uuid'), then ids known already (a join's shared
// variable) or an index equality (of the inline map or a pushed conjunct;
// the fewer ids first, as PlannerStats::equal_count counts them, a numeric
// twin's added), then any equality without an index, then a label, then
// nothing. An element without a label and with an equality on a property
// is narrowed to the labels whose nodes carry that property
// (PlannerStats::labels_carrying): each label with an index on the
// property is read through it, the others' nodes all; ranked with the
// index equalities by those ids, when they are at most half of all nodes.
// The first element keeps the seed unless another ranks strictly better.
// In one unquantified hop whose two ends both rank by index or carrying-
// label ids, the far end with fewer ids still leaves the seed at the first
// element when the first's work is estimated lower: each end's work is its
// ids plus the adjacency entries the hop reads from them (its side of the
// hop, both for an undirected one; PlannerStats::hop_edges), counted per
// id for at most 64 index-listed ids, else the average degree (edges per
// node) per id. A pattern with a quantified hop keeps its seed at the first
// element (its path counters count the search from every start that element
// admits); so does a pattern the traversal would refuse (not node,
// relationship, ..., node with bounded quantifiers of at least one hop).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/uuid.h"
#include "query/parser/ast.h"
#include "query/planner/plan.h"
#include "query/planner/plan_stats.h"

namespace zudizid::query::planner {

// The pattern as EXPLAIN writes it: variables, labels, types, arrows and
// quantifiers, no property map ("(a:P)-[:R]->{1,3}(b)").
std::string pattern_text(const ast::Pattern& pattern);

// Sizes of the node-id sets a join's earlier patterns bound, by variable.
using KnownSizes = std::unordered_map<std::string, uint64_t>;

// A node element's variable when WHERE's conditions on it speak of that
// element alone (see Pushdown above).
std::optional<std::string> pushable_variable(const ast::Pattern& pattern, size_t element);

PatternSeedPlan plan_pattern_seed(const ast::Pattern& pattern, const ast::Expr* where, const PlannerStats& stats,
                                  const KnownSizes* known);
// The number of plan_pattern_seed calls in this process so far (tests:
// none while a planned statement runs).
uint64_t pattern_seeds_planned_for_test();

// The plan of one pattern as it runs, FROM's pattern number `index`: the
// seed's source (IdSeek, IndexSeek or LabelScan) under EXPAND lines; one
// forward from the first node (estimated `forward_rows`), one for a hop
// read from its far end, or two (back to the first node, then the pattern
// forward from the starts reached) for a longer one seeded past its first
// node. The top expand carries `seed`. A node pattern is its source alone.
std::unique_ptr<PlanNode> pattern_seed_plan(const ast::Pattern& pattern, const PatternSeedPlan& seed,
                                            const PlannerStats& stats, double forward_rows, size_t index);

}  // namespace zudizid::query::planner
