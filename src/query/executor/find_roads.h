// The roads of FIND, each running the plan the statement layer made for it
// (statement/find_statement.h) on the road the binder chose (binder::Road):
// the node road, and the relationship-pattern roads Hop, Linear and Join.
#pragma once

#include "query/binder/bind_query.h"
#include "query/executor/query_context.h"
#include "query/executor/statement_result.h"
#include "query/parser/ast.h"

namespace zudizid::query::zql::executor {

// The refusals of `road` for `query`, made from the statement alone before
// it is planned (EXPLAIN and PROFILE give them as a run does): a join's
// clauses that no join answers, a Linear road's aggregates and ORDER BY
// items, a pattern of fewer than three elements, and the shape of every
// pattern a walk follows (binder::check_pattern_shape).
DbResult<void> check_pattern_road(const ast::Query& query, binder::Road road);

// Runs the query on `road` (Hop, Linear or Join), with `context.plan` when
// set (made by plan_pattern_find, statement/find_statement.h, from the same
// query and road; the query must outlive it), once check_pattern_road has
// accepted it.
DbResult<QueryResult> execute_pattern_query(QueryContext& context, const ast::Query& query, binder::Road road);

// Runs a FIND over one node pattern with `context.plan` (the query must
// outlive it).
DbResult<QueryResult> run_node_query(QueryContext& context, const ast::Query& query);

}  // namespace zudizid::query::zql::executor
