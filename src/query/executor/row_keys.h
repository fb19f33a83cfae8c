// The keys result rows hold for what a statement reads: a property
// reference's "v.p" (v alone for the bare variable) and the key of an ORDER
// BY expression that no projection gives. FIND's node road, the single hop,
// ORDER BY and the groups all name columns by these.
#pragma once

#include <string>

#include "query/parser/ast_expr.h"

namespace zudizid::query::zql::executor {

// "x.p" (x alone when p is empty).
std::string property_key(const ast::Expr::Property& p);

// The row key of an ORDER BY expression that no projection gives; no column
// or property key has its form.
std::string order_expression_key(const ast::Expr& expr);

}  // namespace zudizid::query::zql::executor
