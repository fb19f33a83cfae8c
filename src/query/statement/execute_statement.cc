#include "query/statement/execute_statement.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "common/visibility.h"
#include "graph/indexes.h"
#include "state/graph_state.h"
#include "query/binder/bind_query.h"
#include "query/binder/validate.h"
#include "query/executor/write/write.h"
#include "query/parser/statement_cache.h"
#include "query/statement/find_statement.h"
#include "transaction/transaction.h"

namespace zudizid::query::zql::executor {

namespace {

using Kind = ast::Statement::Kind;
using transaction::Transaction;

bool writes_nothing(const Transaction& tx) {
  return tx.buffered_nodes().empty() && tx.buffered_edges().empty() && tx.deleted_nodes().empty() &&
         tx.deleted_edges().empty();
}

// What the binder refuses of a write statement (ADD has nothing to bind).
std::optional<DbError> bind_write(const ast::AddStmt&) { return std::nullopt; }
std::optional<DbError> bind_write(const ast::UpdateStmt& update) { return binder::bind_update(update); }
std::optional<DbError> bind_write(const ast::DeleteStmt& del) { return binder::bind_delete(del); }

// UPDATE and DELETE: the match part planned over the read view the body
// runs in, then the body with it.
template <class Execute>
auto with_planned_match(Execute execute) {
  return [execute](QueryContext& context, const auto& stmt, Transaction& tx) {
    const write::PlannedMatch match = plan_write_match(context, stmt.pattern, stmt.filter);
    return execute(context, stmt, match, tx);
  };
}

// ADD, UPDATE, DELETE: validated and bound first, then one transaction each,
// committed when the body succeeds; on an error it is dropped (rolled back)
// with everything buffered. A statement that matched nothing has nothing to
// make durable: its transaction (never Serializable here, so no validation
// could fail it) ends without a log write, as its commit would have ended
// but for the Begin and Commit records.
template <class Stmt, class Body>
DbResult<StatementResult> in_transaction(QueryContext& context, const Stmt& stmt, Body body) {
  if (auto checked = binder::validate(stmt); !checked) return std::unexpected(std::move(checked.error()));
  if (auto refused = bind_write(stmt)) return std::unexpected(std::move(*refused));
  std::unique_ptr<Transaction> tx = context.graph.begin_transaction();
  // The match reads one view; the commit is made after it is let go.
  auto summary = [&] {
    common::ReadView view(context.graph.state().visibility);
    return body(context, stmt, *tx);
  }();
  if (!summary) return std::unexpected(std::move(summary.error()));
  if (writes_nothing(*tx) && tx->isolation() != transaction::IsolationLevel::Serializable) {
    if (auto stop = context.graph.write_stop()) return std::unexpected(std::move(*stop));
    tx->rollback();
    return StatementResult::write(std::move(*summary));
  }
  if (auto committed = Transaction::commit(std::move(tx)); !committed)
    return std::unexpected(std::move(committed.error()));
  return StatementResult::write(std::move(*summary));
}

DbResult<StatementResult> run_query(QueryContext& context, ast::Query query) {
  std::optional<ast::ExportClause> export_clause = query.export_clause;
  if (export_clause) context.rows_by_column = false;
  auto result = execute_query(context, std::move(query));
  if (!result) return std::unexpected(std::move(result.error()));
  if (export_clause) return write_export(std::move(*result), *export_clause);
  return StatementResult::query(std::move(*result));
}

DbResult<StatementResult> run_profile(QueryContext& context, const ast::ProfileStmt& profile) {
  const auto* query = std::get_if<ast::Query>(&profile.statement->node);
  if (!query) {
    return std::unexpected(DbError::query_execution(
        fmt::format("PROFILE only supports queries in F2, got {}", ast::debug_string(*profile.statement))));
  }
  // Checked, bound and planned once, as a run and EXPLAIN do it.
  context.rows_by_column = false;
  auto run = profile_query(context, *query);
  if (!run) return std::unexpected(std::move(run.error()));
  const QueryResult* result = &run->result;
  ProfileResult p;
  // The plan as it ran: the tree, then each operator's rows and own time.
  p.plan = std::move(run->text);
  p.columns = result->columns;
  p.path_metrics = PathProfile::metrics(context);
  p.path_query = p.path_metrics.has_value();
  p.execution_ms = run->execution_ms;
  p.rows_returned = result->rows.size();
  return StatementResult::profile(std::move(p));
}

}  // namespace

DbResult<StatementResult> execute_parsed(QueryContext& context, ast::Statement statement) {
  // A statement that reads holds one read view from its start to its end:
  // it sees every commit whole or not at all, and the same commits
  // throughout. A write statement holds one for its match (in_transaction).
  auto viewed = [&](auto run) {
    common::ReadView view(context.graph.state().visibility);
    return run();
  };
  switch (statement.kind()) {
    case Kind::Query:
      return viewed([&] { return run_query(context, std::move(std::get<ast::Query>(statement.node))); });
    case Kind::Add: return in_transaction(context, std::get<ast::AddStmt>(statement.node), write::execute_add);
    case Kind::Update: return in_transaction(context, std::get<ast::UpdateStmt>(statement.node),
                                             with_planned_match(write::execute_update));
    case Kind::Delete: return in_transaction(context, std::get<ast::DeleteStmt>(statement.node),
                                             with_planned_match(write::execute_delete));
    case Kind::CreateIndex: {
      const auto& s = std::get<ast::CreateIndexStmt>(statement.node);
      auto name = graph::create_index(context.graph, s.label, s.property, s.index_type);
      if (!name) return std::unexpected(std::move(name.error()));
      return StatementResult::index(fmt::format("Index created: {}", *name));
    }
    case Kind::DropIndex: {
      const auto& s = std::get<ast::DropIndexStmt>(statement.node);
      // Dropping an unknown name changes nothing; saying it dropped would
      // hide a misspelt name.
      const auto registered = graph::list_indexes(context.graph);
      if (graph::has_index_registry(context.graph) &&
          std::none_of(registered.begin(), registered.end(), [&](const auto& m) { return m.name == s.index_name; }))
        return std::unexpected(DbError::index(fmt::format("Index not found: {}", s.index_name)));
      if (auto dropped = graph::drop_index(context.graph, s.index_name); !dropped)
        return std::unexpected(std::move(dropped.error()));
      return StatementResult::index(fmt::format("Index dropped: {}", s.index_name));
    }
    case Kind::Explain: {
      auto plan = viewed([&] { return explain_plan(context, *std::get<ast::ExplainStmt>(statement.node).statement); });
      if (!plan) return std::unexpected(std::move(plan.error()));
      return StatementResult::explain(std::move(*plan));
    }
    case Kind::Profile: return viewed([&] { return run_profile(context, std::get<ast::ProfileStmt>(statement.node)); });
    case Kind::Sketch:
      return StatementResult::message("SKETCH: not yet available via execute_statement. Use SketchManager directly.");
    case Kind::Commit:
      return StatementResult::message("COMMIT: not yet available via execute_statement. Use SketchManager directly.");
  }
  return std::unexpected(DbError::query_parse("Invalid statement"));
}

namespace {

DbResult<StatementResult> parse_and_run(const graph::Graph& graph, std::string_view text, bool rows_by_column) {
  auto statement = parser::parse_statement_cached(text);
  if (!statement) return std::unexpected(std::move(statement.error()));
  QueryContext context(graph.clone());
  context.rows_by_column = rows_by_column;
  return execute_parsed(context, std::move(*statement));
}

}  // namespace

DbResult<StatementResult> execute_statement(const graph::Graph& graph, std::string_view text) {
  return parse_and_run(graph, text, false);
}

DbResult<StatementResult> execute_statement_by_column(const graph::Graph& graph, std::string_view text) {
  return parse_and_run(graph, text, true);
}

}  // namespace zudizid::query::zql::executor
