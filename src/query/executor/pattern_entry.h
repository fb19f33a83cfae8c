// The relationship-pattern roads of FIND (Hop, Linear, Join), called by
// execute_query for the road the binder chose (binder::Road).
#pragma once

#include "query/binder/bind_query.h"
#include "query/executor/query_context.h"
#include "query/executor/statement_result.h"
#include "query/parser/ast.h"
#include "query/planner/planner.h"

namespace zudizid::query::zql::executor {

// The refusals of `road` for `query`, made from the statement alone before
// it is planned (EXPLAIN and PROFILE give them as a run does): a join's
// clauses that no join answers, a Linear road's aggregates and ORDER BY
// items, a pattern of fewer than three elements, and the shape of every
// pattern a walk follows (binder::check_pattern_shape).
DbResult<void> check_pattern_road(const ast::Query& query, binder::Road road);

// Runs the query on `road` (Hop, Linear or Join), with `context.plan` when
// set (made by plan_pattern_find from the same query and road; the query
// must outlive it), once check_pattern_road has accepted it.
DbResult<QueryResult> execute_pattern_query(QueryContext& context, const ast::Query& query, binder::Road road);

// The plan `road` runs for `query`: the streamed hop or the path pipeline,
// each pattern's seed, the join steps, the operators above. `first`
// receives the copy of FROM's pattern the plan is made over when the hop
// road names its unnamed ends; keep it, and the query, while the plan is
// used.
planner::Plan plan_pattern_find(const QueryContext& context, const ast::Query& query, binder::Road road,
                                const planner::PlannerStats& stats, std::unique_ptr<ast::Pattern>& first);

}  // namespace zudizid::query::zql::executor
