// The checks the binder makes of one call, and the binding it records:
// whether the call names a function (function_registry.h, under the name's
// case rule) and has a number of arguments that function takes.
#pragma once

#include <optional>
#include <string_view>

#include "query/parser/ast_expr.h"
#include "storage/db_error.h"

namespace zudizid::query::binder {

// A call's refusal in `clause` ("FIND", "WHERE", "ORDER BY", "GROUP BY",
// "HAVING", "SET"): QueryExecution "Unknown function in {clause}: {name}",
// or "Wrong number of arguments in {clause}: {name}() takes {n}, got {m}"
// ({n} "1", "2 to 3" ...) for a function that does not check its own
// arguments. None when the call is known with a fitting count; the call is
// then bound to its function.
std::optional<DbError> check_call(const zql::ast::Expr::FunctionCall& call, std::string_view clause);

// check_call for every call in `expr`, in walk order; the first refusal.
std::optional<DbError> check_calls(const zql::ast::Expr& expr, std::string_view clause);

}  // namespace zudizid::query::binder
