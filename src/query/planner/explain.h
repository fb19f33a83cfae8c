// EXPLAIN and PROFILE texts of a plan (plan.h): a boxed cost report, then
// the cost notes of expensive graph functions.
//
//   ┌─────────────────────────────────────────┐
//   │ Query Execution Plan                    │
//   ├─────────────────────────────────────────┤
//   → INDEX SEEK: Person_name | rows=~1 | cost=10.10
//   ├─────────────────────────────────────────┤
//   │ Total Cost: 10.10                        │   (fixed runs of spaces:
//   │ Estimated Rows: ~1                     │    the right border is
//   │ Estimated Time: 0.01ms                 │    ragged)
//   └─────────────────────────────────────────┘
//
// The tree shows the plan from its last operator down to its source, each
// input one level deeper ("│ " per level; a HASH JOIN's two sides, the
// earlier patterns first, both one level deeper). One line per operator as
// it runs, "→ {NAME}: {detail} | rows=~{n} | cost={c:.2f}": a node pattern's
// projection and the filters its source applies as it reads are part of
// the source's line, and a node the planner fused into the one below it
// (PlanNode::fused) is named in that line's detail after a comma
// ("LABEL SCAN: Person, TOP-K 3 after 0 by ORDER BY"). A line's rows and
// cost are those of the topmost node it runs: what it produces. Total cost
// and rows are the top line's; time = cost / 1000 ms. The cost model is
// planner.h's.
//
// PROFILE shows the same box, then one line per operator, in the tree's
// order (top first, a join's input side before its right side), the lines
// EXPLAIN draws: "Profile: {NAME} | rows={n} | time={ms:.3f}ms", the rows
// the operator produced and the time spent in it alone (its inputs' time
// not included; an operator that never ran, under LIMIT 0, shows 0 and
// 0.000).
// The lines' times add up to at most the statement's execution time.
// A last line, "Profile: edge records read={n}", counts the edge records
// read from the store while the statement ran (a hop whose ends and types
// memory holds reads none).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "query/planner/plan.h"
#include "query/parser/ast.h"
#include "storage/db_error.h"

namespace zudizid::graph {
class Graph;
}

namespace zudizid::query::planner {

// The label shown for a pattern without a label.
inline constexpr std::string_view kAllNodesLabel = "(all nodes)";

// The tree lines of `node` and its inputs at `depth` (no final line break).
std::string render_plan_node(const PlanNode& node, size_t depth);

// The box of a plan, then the cost notes of `query`'s projections.
std::string explain_text(const PlanNode& root, const ast::Query& query);

// The profile lines of the operators, each after a line break, in the given
// order: what PROFILE appends to the plan's text.
std::string profile_lines(const std::vector<OperatorProfile>& ops, uint64_t edge_records_read);

}  // namespace zudizid::query::planner
