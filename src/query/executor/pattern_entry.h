// The relationship-pattern road of FIND, called by execute_query for a
// query whose FROM holds a relationship element. Its builder defines it;
// until then pattern_entry_pending.cc answers with a QueryExecution error.
#pragma once

#include "query/executor/query_context.h"
#include "query/executor/statement_result.h"
#include "query/parser/ast.h"
#include "query/planner/planner.h"

namespace zudizid::query::zql::executor {

// Runs the query on the pattern road, with `context.plan` when set (made
// by plan_pattern_find from the same query, which must outlive it).
DbResult<QueryResult> execute_pattern_query(QueryContext& context, const ast::Query& query);

// The plan the pattern road runs for `query`: which road (the streamed hop
// or the path pipeline), each pattern's seed, the join steps, the
// operators above. `first` receives the copy of FROM's pattern the plan is
// made over when the hop road names its unnamed ends; keep it, and the
// query, while the plan is used.
planner::Plan plan_pattern_find(const QueryContext& context, const ast::Query& query, const planner::PlannerStats& stats,
                                std::unique_ptr<ast::Pattern>& first);

}  // namespace zudizid::query::zql::executor
