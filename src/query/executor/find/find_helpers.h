// What the FIND road adds to the shared row helpers (ordering.h,
// where/analysis.h): aliases, ORDER BY extra columns, DISTINCT and the path
// metadata check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/executor/query_context.h"
#include "query/executor/row_keys.h"
#include "query/executor/statement_result.h"
#include "query/planner/plan.h"
#include "query/parser/ast.h"
#include "storage/db_error.h"

namespace zudizid::query::zql::executor {

// ---- projections (one row per node)

// (source key, alias) of each aliased property reference.
std::vector<std::pair<std::string, std::string>> aliased_property_refs(const std::vector<ast::Projection>& projections);

// ---- finishing

// Property keys that ORDER BY reads and the projections do not give (none
// when a projection is a Wildcard).
std::vector<std::string> order_by_extra_columns(const ast::Query& query);
// Removes later rows whose values under every column equal an earlier
// row's (a missing value as Null; a "*" column compares every key of the
// row, a "v.*" column every key under "v.").
void apply_distinct(QueryResult& result);
void strip_extra_columns(QueryResult& result, const std::vector<std::string>& extras);
// The query's DISTINCT, then its ORDER BY (a stable sort), then OFFSET and
// LIMIT, over rows already built.
void finish_rows(QueryResult& result, const ast::Query& query);

// One finishing operator of a plan over rows already built: DISTINCT, SORT,
// TOP-K (the first offset + limit rows of the stable order, then the offset
// dropped) or LIMIT; any other operator changes nothing.
void apply_finishing(const ast::Query& query, const planner::PlanNode& op, QueryResult& result);

// The finishing operators at the top of the running FIND's plan (above its
// PROJECT, AGGREGATE or PATH PIPELINE), bottom first, each measured under
// PROFILE; finish_rows when no plan runs.
void finish_planned(const QueryContext& context, QueryResult& result, const ast::Query& query);

// ---- path metadata

// The path.* rules for a query (messages "... in Path Queries F2").
DbResult<void> check_path_metadata(const ast::Query& query);

}  // namespace zudizid::query::zql::executor
