// The planner of FIND over one node pattern: builds the plan (plan.h) that
// EXPLAIN prints and the executor runs from a bound statement; what a call
// is comes from the function registry (query/functions/function_registry.h).
//
//   GraphPlannerStats stats(graph);
//   auto plan = plan_node_query(query, stats, {});
//   if (!plan) return std::unexpected(plan.error());
//
// Choices, in order:
//   source   count(*) alone over a label with nothing else (no WHERE, map,
//            GROUP BY, HAVING): LabelCount; a WHERE conjunct v.id = 'uuid':
//            IdSeek; else the cheapest of the label scan and the index seeks
//            that fit (an equality of the inline map or of a top-level AND
//            conjunct v.p = literal on a hash or B-tree index; a range of
//            conjuncts v.p <, <=, >, >= literal on a B-tree);
//   Filter   the WHERE conjuncts without algorithm calls, on the nodes as
//            they are read (the source's re-check of its own conjunct too);
//   AlgorithmCall + Filter   the conjuncts with algorithm calls (and an
//            algorithm-only HAVING of a row query);
//   Aggregate (GROUP BY or a special function projection) or Project;
//   Distinct; Sort, or TopK when LIMIT follows ORDER BY; Limit;
//   then the scan variants that fuse an aggregate or a top-k into the
//   scan's own pass (PlanNode::fused), which EXPLAIN draws on the scan's
//   line and a run, profiled or not, runs as one operator.
//
// Cost model (EXPLAIN's units): a label scan costs one per node of the label
// (every node when the label is unknown); an index seek 10.0 plus 0.1 per
// estimated row, rows = the ids the index lists under the value (entries /
// distinct keys when not known; a third of the label for a range); a seek
// is chosen only when strictly cheaper. An id seek or a label count costs
// 1. A LIMIT over a plan that streams costs the fraction of its input it
// reads.
//
// With `naive` the plan is the plain one: a label scan decoding every
// property, no index, id seek, label count, top-k or early stop; WHERE
// after the scan. It gives the same rows (tests compare both).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "query/planner/plan.h"
#include "query/planner/plan_stats.h"
#include "query/parser/ast.h"
#include "query/parser/expr_walk.h"
#include "storage/db_error.h"

namespace zudizid::query::planner {

struct PlanOptions {
  bool naive = false;
};

// Rows are groups on every road: GROUP BY, or an aggregate anywhere in a
// projection (count(*), count(*) + 1).
bool groups_rows(const ast::Query& query);

// Grouped rows have keys: GROUP BY, or a projection without an aggregate
// (FIND n.city, count(n) groups by n.city). Without keys an aggregate
// gives one row, and its estimate is one row.
bool has_group_keys(const ast::Query& query);

// Rows stay one per node while projections read algorithm results (FIND
// n.name, pagerank(n)): algorithm calls among the projections, no group
// function and no grouping.
bool projects_algorithms(const ast::Query& query);

using ast::and_conjuncts;

// The plan of a validated FIND whose FROM is one node pattern. Errors:
// "No patterns in FROM clause", "Empty pattern", "Pattern cannot start with
// relationship" (DbError::QueryExecution).
DbResult<Plan> plan_node_query(const ast::Query& query, const PlannerStats& stats, const PlanOptions& options);

// How the pattern road reads a FIND over relationship patterns or several
// patterns: one plain hop streamed through operators (Hop), or its
// bindings handed to the path pipeline (Linear, and every join).
enum class PatternRoad { Hop, Linear };

// The plan of a FIND over relationship patterns or several patterns, built
// before anything is read:
//   one pattern   its seed's source, the EXPAND lines (pattern_seed.h);
//                 `first` stands for FROM's first pattern (the hop road
//                 names its unnamed ends);
//   several       HASH JOIN steps over each pattern's plan (join_plan.h);
//   then Hop:     FILTER (WHERE over the bindings), AGGREGATE or PROJECT;
//        Linear:  PATH PIPELINE (path program, WHERE, rows);
//   then DISTINCT; TOP-K for ORDER BY ... LIMIT (SORT then LIMIT when
//   `naive`), else SORT; LIMIT.
Plan plan_pattern_query(const ast::Query& query, const ast::Pattern& first, PatternRoad road,
                        const PlannerStats& stats, const PlanOptions& options);

// The column names a projection list gives, as EXPLAIN's PROJECT line
// shows them: the alias, "v.p", "v", "*", "v.*", else "expr".
std::vector<std::string> projection_columns(const ast::Query& query);

// The whole plan of a FIND, built as the executor builds it before it runs.
using PlanQuery = std::function<DbResult<Plan>(const ast::Query&)>;

// EXPLAIN of `statement`: "EXPLAIN for {debug text} (not yet implemented)"
// for a statement that is not a query. Errors (DbError::Message): "No
// patterns in FROM", "Empty pattern", "Pattern must start with node".
// `plan_query` plans a query (the executor's, so that EXPLAIN prints what
// runs); without it a node pattern's plan.
DbResult<std::string> explain_statement(const ast::Statement& statement, const PlannerStats& stats,
                                        const PlanQuery& plan_query = {});

}  // namespace zudizid::query::planner
