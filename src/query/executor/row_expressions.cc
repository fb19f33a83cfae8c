/*
 * Rewrites a query's FIND and ORDER BY expressions to named columns, lists the row keys those
 * columns read, and fills them into finished rows. Binding comes first, because collecting picks
 * up only projections that already have an alias. The collected inputs then widen the key list
 * before rows are built, and filling removes the keys added for that purpose. Queries whose rows
 * are groups get names from binding but no computed columns.
 */
#include "query/executor/row_expressions.h"

#include <algorithm>

#include <fmt/format.h>

#include "query/executor/aggregations/aggregation.h"
#include "query/executor/aggregations/group_expressions.h"
#include "query/executor/where/analysis.h"
#include "query/parser/expr_walk.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::Expr;

bool is_scored_call(const Expr& e) { return functions::is_algorithm_call(e); }

// A node function's call (has_embedding, instanceof, subclassof): a value
// of the node its first argument names, read by that node's id.
bool is_node_function_call(const Expr& e) {
  const functions::FunctionDef* f = functions::call_function(e);
  return f && f->tests_node();
}

bool rows_are_groups(const ast::Query& query) { return aggregations::groups_rows(query); }

void add_input_key(std::vector<std::string>& list, std::string name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
}

// The row keys `expr` reads: "v.p", "v.id" for a bare v or an algorithm
// call's first argument (its other arguments are never read).
void collect_row_inputs(const Expr& expr, std::vector<std::string>& out) {
  // For a.x + f(b), with f an algorithm call, this lists "a.x" and then "b.id". Skip keeps the
  // walk out of the call's arguments, which would otherwise add keys that nothing reads. A first
  // argument that is not a bare variable adds no key.
  ast::walk_expr(expr, [&](const Expr& e) {
    if (const auto* p = e.get_if<Expr::Property>()) {
      add_input_key(out, p->property.empty() ? p->variable + ".id" : fmt::format("{}.{}", p->variable, p->property));
    } else if (is_scored_call(e) || is_node_function_call(e)) {
      const auto& call = *e.get_if<Expr::FunctionCall>();
      const auto* v = call.args.empty() ? nullptr : call.args[0].get_if<Expr::Property>();
      if (v && v->property.empty()) add_input_key(out, v->variable + ".id");
      return ast::Walk::Skip;
    }
    return ast::Walk::Descend;
  });
}

}  // namespace

bool is_row_expression(const Expr& expr) {
  switch (expr.kind()) {
    case Expr::Kind::BinaryOp:
    case Expr::Kind::UnaryOp:
    case Expr::Kind::Literal: return true;
    // Calls other than node functions answer false here, so an algorithm call becomes a computed
    // column by itself only through the separate ORDER BY test in row_expressions.
    case Expr::Kind::FunctionCall: return is_node_function_call(expr);
    default: return false;
  }
}

void bind_row_expressions(ast::Query& query) {
  const bool groups = rows_are_groups(query);
  auto& projections = query.find.projections;
  for (size_t i = 0; i < projections.size(); ++i) {
      auto* ep = std::get_if<ast::ExpressionProjection>(&projections[i]);
    // The number is the place among all projections, not among the unnamed ones: in FIND a, a.x +
    // 1 the second becomes "expr_1". Aliases must be set before the ORDER BY loop below, which
    // reads them.
    if (ep && !ep->alias && is_row_expression(ep->expr)) ep->alias = fmt::format("expr_{}", i);
  }
  if (!query.order_by) return;
  for (auto& item : query.order_by->items) {
    if (item.expression.kind() == Expr::Kind::Property) continue;
    for (const auto& projection : projections) {
      const auto* ep = std::get_if<ast::ExpressionProjection>(&projection);
      if (!ep || !(ep->expr == item.expression)) continue;
      const auto* call = ep->expr.get_if<Expr::FunctionCall>();
      if (ep->alias) {
        // The sort item becomes a bare name, which row_expressions does not treat as an
        // expression, so the value is not computed a second time under an order key.
        item.expression = Expr::property(*ep->alias, "");
      } else if (groups && call) {
        item.expression = Expr::property(call->name, "");
      }
      // The first equal projection decides, even when it has neither an alias nor a group's call
      // name and the item stays as it was.
      break;
    }
  }
}

RowExpressions row_expressions(const ast::Query& query) {
  RowExpressions out;
  if (rows_are_groups(query)) return out;
  auto add = [&](std::string key, const Expr& expr) {
    collect_row_inputs(expr, out.inputs);
    out.uses_algorithms = out.uses_algorithms || expr_uses_algorithm_function(expr);
    // Stores a pointer into the query, so the query must outlive the result and its projections
    // and order items must not be moved or replaced meanwhile.
    out.columns.emplace_back(std::move(key), &expr);
  };
  for (const auto& projection : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&projection);
    if (ep && ep->alias && is_row_expression(ep->expr)) add(*ep->alias, ep->expr);
  }
  if (query.order_by)
    for (const auto& item : query.order_by->items)
      if (is_row_expression(item.expression) || is_scored_call(item.expression))
        add(order_expression_key(item.expression), item.expression);
  return out;
}

void add_row_expression_inputs(const RowExpressions& computed, std::vector<std::string>& keys,
                               std::vector<std::string>& scratch) {
  auto listed = [&](const std::string& key) {
    // "*" and "v.*" already bring every key of their variables.
    const std::string all = key.substr(0, key.find('.')) + ".*";
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return k == key || k == "*" || k == all; });
  };
  for (const std::string& key : computed.inputs)
    if (!listed(key)) {
      // Only keys added here go to scratch; a key the caller had already asked for must survive
      // the removal after filling.
      keys.push_back(key);
      scratch.push_back(key);
    }
}

DbResult<void> fill_row_expressions(const RowExpressions& computed, std::vector<Row>& rows,
                                    const aggregations::AlgorithmCache& cache,
                                    const std::vector<std::string>& scratch, graph::Graph* graph) {
  for (Row& row : rows) {
    for (const auto& [key, expr] : computed.columns) {
      auto value = eval_row_value(row, *expr, cache, graph);
      // An error stops at once and leaves the earlier rows already filled, so the rows are not to
      // be used after a failure.
      if (!value) return std::unexpected(std::move(value.error()));
      if (*value) row[key] = std::move(**value);
      else row.erase(key);
    }
    // Runs after all columns of the row are computed, since several of them may read the same
    // scratch key.
    for (const std::string& key : scratch) row.erase(key);
  }
  return {};
}

}  // namespace zudizid::query::zql::executor
