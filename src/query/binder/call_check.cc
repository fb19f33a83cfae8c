/*
 * Looks up the function a call names, tests its argument count and binds the call to the
 * definition found. check_calls applies this over an expression tree, outer calls ahead of their
 * arguments, and stops at the first refusal; calls accepted by then stay bound.
 */
#include "query/binder/call_check.h"

#include <fmt/format.h>

#include "query/functions/function_registry.h"
#include "query/parser/expr_walk.h"

namespace zudizid::query::binder {

namespace {

using zql::ast::Expr;

std::string arity_range_text(const functions::FunctionDef& f) {
  if (f.min_args == f.max_args) return fmt::format("{}", f.min_args);
  return fmt::format("{} to {}", f.min_args, f.max_args);
}

}  // namespace

std::optional<DbError> check_call(const Expr::FunctionCall& call, std::string_view clause) {
  const functions::FunctionDef* f = functions::find_function(call.name);
  if (!f) return DbError::query_execution(fmt::format("Unknown function in {}: {}", clause, call.name));
  const size_t n = call.args.size();
  // A function marked checks_own_arguments is bound whatever its count. For the others both bounds
  // are inclusive, so with 2 to 3 a count of 4 is refused.
  if (!f->checks_own_arguments && (n < f->min_args || n > f->max_args))
    return DbError::query_execution(
        fmt::format("Wrong number of arguments in {}: {}() takes {}, got {}", clause, call.name, arity_range_text(*f), n));
  functions::bind_call(call, *f);
  return std::nullopt;
}

std::optional<DbError> check_calls(const Expr& expr, std::string_view clause) {
  std::optional<DbError> out;
  zql::ast::walk_expr(expr, [&](const Expr& e) {
    const auto* call = e.get_if<Expr::FunctionCall>();
    if (!call) return zql::ast::Walk::Descend;
    out = check_call(*call, clause);
    return out ? zql::ast::Walk::Stop : zql::ast::Walk::Descend;
  });
  return out;
}

}  // namespace zudizid::query::binder
