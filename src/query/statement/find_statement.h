// FIND, EXPLAIN, PROFILE and EXPORT, and the match part of UPDATE and
// DELETE, as statement dispatch (execute_statement.h) runs them: checked
// and bound (query/binder), planned whole before anything is read
// (query/planner, with what the statement's clauses read), then run on the
// binder's road (query/executor/find_roads.h) with that plan.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "query/binder/bind_query.h"
#include "query/executor/query_context.h"
#include "query/executor/statement_result.h"
#include "query/executor/write/write.h"
#include "query/parser/ast.h"

namespace zudizid::query::zql::executor {

// Validates and runs one FIND query (its EXPORT clause is the caller's).
DbResult<QueryResult> execute_query(QueryContext& context, ast::Query query);

// PROFILE's run of one FIND: validated, bound and planned first, then run
// with each operator of the plan measured. `text` is the plan as EXPLAIN
// prints it followed by one line per operator that ran (its rows and own
// time); `execution_ms` the run alone, planning excluded.
struct ProfiledRun {
  QueryResult result;
  std::string text;
  double execution_ms = 0;
};
DbResult<ProfiledRun> profile_query(QueryContext& context, ast::Query query);

// Writes `result` as the clause asks; the outcome is kind "export".
DbResult<StatementResult> write_export(QueryResult result, const ast::ExportClause& clause);

// The plan text of EXPLAIN (and of PROFILE, for its query).
DbResult<std::string> explain_plan(QueryContext& context, const ast::Statement& statement);

// The plan `road` runs for `query`: the streamed hop or the path pipeline,
// each pattern's seed, the join steps, the operators above, what the
// statement reads of each pattern's elements, WHERE's parts and the hop's
// grouping per far end. `first` receives the copy of FROM's pattern the plan
// is made over when the hop road names its unnamed ends; keep it, and the
// query, while the plan is used.
planner::Plan plan_pattern_find(const QueryContext& context, const ast::Query& query, binder::Road road,
                                const planner::PlannerStats& stats, std::unique_ptr<ast::Pattern>& first);

// The match part of an UPDATE or DELETE over `pattern` and `where`, planned
// once the binder accepted the statement (write::PlannedMatch).
write::PlannedMatch plan_write_match(const QueryContext& context, const ast::Pattern& pattern,
                                     const std::optional<ast::WhereClause>& where);

}  // namespace zudizid::query::zql::executor
