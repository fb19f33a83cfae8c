// The roads of FIND, EXPLAIN, PROFILE and EXPORT, called by statement
// dispatch (execute_statement.h). Their builders define these functions;
// until they do, find_entry_pending.cc answers each with a QueryExecution
// error naming the missing road.
#pragma once

#include <string>

#include "query/executor/query_context.h"
#include "query/executor/statement_result.h"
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

}  // namespace zudizid::query::zql::executor
