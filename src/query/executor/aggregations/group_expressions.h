// Expressions over groups: a projection or ORDER BY item that holds an
// aggregate inside it (count(*) + 1, sum(n.a) * -1, -max(n.b)) is computed
// after grouping. Its aggregate calls are lifted out, each folded over the
// group like a call standing alone, and the expression is then evaluated by
// the one evaluator (where/condition.h) with each lifted call reading its
// group's value and every property reference the group's key value (or its
// first member's).
//
//   if (groups_rows(query)) {
//     for (const Expr* call : lifted_aggregates(expr)) ... fold per group ...
//     eval_value(expr, <the road's group scope>);
//     // ORDER BY items over groups that no column gives:
//     for (const auto& [key, expr] : group_order_columns(query)) row[key] = ...;
//   }
//
// Both group roads (the node road's aggregation.cc, the single hop's
// paths/hop_aggregation.cc) use these rules, so a statement gives one answer
// on either.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "query/parser/ast.h"

namespace zudizid::query::zql::executor::aggregations {

// Whether `expr` calls count, sum, avg, min or max anywhere (itself included).
bool contains_aggregate(const ast::Expr& expr);

// Rows are groups: GROUP BY, or an aggregate anywhere in a projection.
bool groups_rows(const ast::Query& query);

// A projection that is computed over its group: an expression holding an
// aggregate without being one call itself.
bool is_group_expression(const ast::Expr& expr);

// The aggregate calls of `expr`, outermost first, left to right; the
// arguments of a lifted call are not searched.
std::vector<const ast::Expr*> lifted_aggregates(const ast::Expr& expr);

// Without GROUP BY, the group keys of an aggregated query: the projections
// that hold no aggregate (and no call the road folds per group, `folded`),
// in FIND's order.
template <class Folded>
std::vector<ast::Expr> implicit_group_keys(const ast::Query& query, Folded&& folded) {
  std::vector<ast::Expr> keys;
  for (const auto& projection : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&projection);
    if (ep && !contains_aggregate(ep->expr) && !folded(ep->expr)) keys.push_back(ep->expr);
  }
  return keys;
}

// ORDER BY items of a grouped query that no column gives (neither a
// property reference nor a projection's name): (row key, expression), the
// key as row_expressions.h names it. Each is computed on every group row
// and removed after sorting.
std::vector<std::pair<std::string, const ast::Expr*>> group_order_columns(const ast::Query& query);

}  // namespace zudizid::query::zql::executor::aggregations
