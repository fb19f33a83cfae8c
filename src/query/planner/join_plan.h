// The plan of a FIND over several patterns: each pattern's own plan, joined
// left to right by HASH JOIN steps on the variables they share, node
// patterns folded into the pattern that binds them (below).
//
//   FIND DISTINCT b.name FROM (a:Package {section: 'libs'})-[:DEPENDS]->(b), (b:Package {priority: 'required'})
//
//   HASH JOIN: on b, build right
//   │ EXPAND: (a:Package)-[:DEPENDS]->(b) (forward)
//   │ │ INDEX SEEK: Package_section
//   │ LABEL SCAN: Package
//
// Estimates: a pattern's seed (pattern_seed.h) gives its first rows (an id,
// index or known-id count; a label's count, a tenth per equality, when
// scanned); each hop multiplies them by the fan-out (edges per node, twice
// that both ways, the upper bound's power for a quantified hop; 1 when the
// edge count is not at hand). A pattern that shares a node variable with
// the earlier ones is seeded as the executor seeds it, from the ids they
// bind, their estimated rows standing for those ids. A step that shares
// a variable estimates the smaller side's rows, one without the product.
// The side estimated smaller is built (hashed); a tie builds the right.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "query/parser/ast.h"
#include "query/planner/plan.h"
#include "query/planner/pattern_seed.h"
#include "query/planner/plan_stats.h"

namespace zudizid::query::planner {

// Node patterns folded into the pattern that binds their variable
// (FoldedPatterns, plan.h).
FoldedPatterns fold_node_patterns(const ast::Query& query);

// The bindings one pattern is estimated to give from its seed (Estimates
// above).
double pattern_rows(const ast::Pattern& pattern, const PatternSeedPlan& seed, const PlannerStats& stats);

// The whole plan of the patterns of a FIND over several patterns: the top
// HASH JOIN (the last step), the earlier steps below it as its input. The
// executor takes each step's hashed side from it.
// The plan keeps the folded patterns its seeds borrow from (Plan::folded)
// and lists every pattern's seed (Plan::seeds).
Plan pattern_join_plan(const ast::Query& query, const PlannerStats& stats);

}  // namespace zudizid::query::planner
