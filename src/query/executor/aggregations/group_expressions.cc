/*
 * Works out from the parsed query whether its rows are folded into groups and which expressions
 * need a value per group. The returned pointers aim into the caller's query or expression, which
 * has to outlive them.
 */
#include "query/executor/aggregations/group_expressions.h"

#include "query/executor/aggregations/aggregation.h"
#include "query/executor/row_keys.h"
#include "query/parser/expr_walk.h"

namespace zudizid::query::zql::executor::aggregations {

using ast::Expr;

bool contains_aggregate(const Expr& expr) {
  // Stops at the first aggregate found, so a large tree is walked no further than needed.
  return ast::walk_expr(expr, [](const Expr& e) { return is_aggregation_call(e) ? ast::Walk::Stop : ast::Walk::Descend; });
}

bool groups_rows(const ast::Query& query) {
  if (query.group_by) return true;
  for (const auto& projection : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&projection);
    if (ep && contains_aggregate(ep->expr)) return true;
  }
  return false;
}

bool is_group_expression(const Expr& expr) { return !is_aggregation_call(expr) && contains_aggregate(expr); }

std::vector<const Expr*> lifted_aggregates(const Expr& expr) {
  std::vector<const Expr*> out;
  ast::walk_expr(expr, [&](const Expr& e) {
    if (!is_aggregation_call(e)) return ast::Walk::Descend;
    out.push_back(&e);
    // Skip keeps a call's arguments out: sum(n.a) * -1 gives just sum(n.a).
    return ast::Walk::Skip;
  });
  return out;
}

std::vector<std::pair<std::string, const Expr*>> group_order_columns(const ast::Query& query) {
  std::vector<std::pair<std::string, const Expr*>> out;
  if (!query.order_by) return out;
  // A bare aggregate such as count(*) gets an entry too; property references alone are passed
  // over.
  for (const auto& item : query.order_by->items)
    if (item.expression.kind() != Expr::Kind::Property)
      out.emplace_back(order_expression_key(item.expression), &item.expression);
  return out;
}

}  // namespace zudizid::query::zql::executor::aggregations
