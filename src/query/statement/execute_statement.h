// execute_statement: one ZQL text in, one StatementResult or DbError out.
//
//   auto r = execute_statement(graph, "UPDATE (n:Person {name: 'Ann'}) SET n.age = 31");
//   if (!r) return std::unexpected(r.error());
//   r->summary();  // "0 nodes created, ..., 1 nodes updated, 0 edges updated"
//
// Parses (parser::parse_statement_cached: a text run before is not parsed
// again), then dispatches by kind:
//   FIND                   execute_query (and write_export with EXPORT)
//   ADD, UPDATE, DELETE    each in a transaction of its own, committed at the
//                          end; on any error it is dropped and nothing of the
//                          statement is applied
//   CREATE / DROP INDEX    the graph's index registry
//   EXPLAIN, PROFILE       explain_plan, profile_query: checked, bound and
//                          planned as FIND is, the same operators printed
//                          and, under PROFILE, run and measured
//   SKETCH, COMMIT         a fixed message; nothing is run
// Every call is independent; the caller's thread runs it to the end.
#pragma once

#include <string_view>

#include "graph/graph.h"
#include "query/executor/query_context.h"
#include "query/executor/statement_result.h"
#include "query/parser/ast.h"

namespace zudizid::query::zql::executor {

DbResult<StatementResult> execute_statement(const graph::Graph& graph, std::string_view text);
// The same, for a caller that reads QueryResult::by_column too (see
// QueryContext::rows_by_column).
DbResult<StatementResult> execute_statement_by_column(const graph::Graph& graph, std::string_view text);

// The dispatch of a parsed statement, with the caller's context (tests use
// its seams).
DbResult<StatementResult> execute_parsed(QueryContext& context, ast::Statement statement);

}  // namespace zudizid::query::zql::executor
