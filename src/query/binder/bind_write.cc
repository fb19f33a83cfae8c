#include "query/binder/bind_query.h"

#include <fmt/format.h>

#include "query/parser/expr_walk.h"

namespace zudizid::query::binder {

namespace {

namespace ast = zql::ast;

// A SET value is evaluated per target by the WHERE evaluator: literals,
// operators and the properties of the assigned variable itself. Anything
// else is refused before any target is read.
std::optional<DbError> check_assignment(const ast::Assignment& a) {
  if (auto refused = bind_expression(a.value, "SET")) return refused;
  std::optional<std::string> what;
  ast::walk_expr(a.value, [&](const ast::Expr& e) {
    if (const auto* call = e.get_if<ast::Expr::FunctionCall>()) {
      what = fmt::format("the call {}()", call->name);
    } else if (e.kind() == ast::Expr::Kind::Wildcard) {
      what = "*";
    } else if (const auto* p = e.get_if<ast::Expr::Property>(); p && p->variable != a.variable) {
      what = fmt::format("the variable {}", p->variable);
    } else {
      return ast::Walk::Descend;
    }
    return ast::Walk::Stop;
  });
  if (!what) return std::nullopt;
  return DbError::query_execution(
      fmt::format("UPDATE SET {}.{} cannot use {}: a value is made of literals, operators and properties of {}",
                  a.variable, a.property, *what, a.variable));
}

// WHERE bound as a query's is, then, over a relationship pattern, its
// vector searches refused.
std::optional<DbError> bind_where(const std::optional<ast::WhereClause>& where, const ast::Pattern& pattern) {
  if (!where) return std::nullopt;
  if (auto refused = bind_expression(where->condition, "WHERE")) return refused;
  if (is_relationship_pattern(pattern)) return check_pattern_where(where->condition);
  return std::nullopt;
}

}  // namespace

std::optional<DbError> bind_update(const ast::UpdateStmt& update) {
  for (const ast::Assignment& a : update.assignments)
    if (auto refused = check_assignment(a)) return refused;
  return bind_where(update.filter, update.pattern);
}

std::optional<DbError> bind_delete(const ast::DeleteStmt& del) { return bind_where(del.filter, del.pattern); }

}  // namespace zudizid::query::binder
