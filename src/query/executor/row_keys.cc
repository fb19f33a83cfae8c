/*
 * Builds row key strings: a variable with its property, or an ORDER BY expression's debug text
 * behind a prefix, so equal texts share one key.
 */
#include "query/executor/row_keys.h"

namespace zudizid::query::zql::executor {

std::string property_key(const ast::Expr::Property& p) {
  if (p.property.empty()) return p.variable;
  std::string key;
  key.reserve(p.variable.size() + 1 + p.property.size());
  key.append(p.variable).append(1, '.').append(p.property);
  return key;
}

std::string order_expression_key(const ast::Expr& expr) { return "#order " + expr.debug_string(); }

}  // namespace zudizid::query::zql::executor
