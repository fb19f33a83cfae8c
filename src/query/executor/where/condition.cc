/*
 * Evaluates expressions by two functions that call each other: condition_at gives a Bool for AND,
 * OR, NOT and comparisons, value_at gives a value or none for everything else. Names and calls are
 * resolved by the ConditionScope passed through. Three outcomes are kept apart all the way: an
 * error ends the evaluation, a missing value makes a comparison false, and Null is an ordinary
 * value. Both functions check the nesting depth on entry, and the public entry points start it at
 * 0.
 */
#include "query/executor/where/condition.h"

#include <fmt/format.h>

#include <compare>
#include <string>
#include <vector>

#include "query/executor/arithmetic.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::BinaryOperator;
using ast::Expr;
using ast::chain_operands;

bool is_logical(BinaryOperator op) { return op == BinaryOperator::And || op == BinaryOperator::Or; }

// No value, Null and values of other kinds such as Int 1 are all not true.
bool is_true(const MaybeValue& v) { return v && v->kind() == PropertyValue::Kind::Bool && v->as_bool(); }

// Above this nesting (of shapes the chain walks do not flatten) a condition
// is refused rather than risking the thread's stack.
constexpr int kMaxDepth = 2000;

DbError too_deep() { return DbError::query_execution("WHERE expression is nested too deeply"); }

DbResult<MaybeValue> value_at(const Expr& expr, const ConditionScope& scope, int depth);
DbResult<bool> condition_at(const Expr& expr, const ConditionScope& scope, int depth);

// A comparison operand: a literal is read where it stands (never copied,
// however large, and however many bindings are tested), anything else is
// evaluated into `held`.
DbResult<const PropertyValue*> operand(const Expr& e, const ConditionScope& scope, int depth, MaybeValue& held) {
  if (const auto* literal = e.get_if<Expr::Literal>()) return &literal->value;
  auto v = value_at(e, scope, depth + 1);
  if (!v) return std::unexpected(std::move(v.error()));
  held = std::move(*v);
  // The pointer leads into the expression or into `held`, so the caller must keep `held` alive
  // while using it; null means no value.
  return held ? &*held : nullptr;
}

DbResult<bool> comparison(const Expr::BinaryOp& b, const ConditionScope& scope, int depth) {
  // Each side needs a holder of its own, since both pointers are in use when the values are
  // compared.
  MaybeValue left_held, right_held;
  auto left = operand(*b.left, scope, depth, left_held);
  if (!left) return std::unexpected(std::move(left.error()));
  // The right side is evaluated even when the left has no value, so an unknown call there still
  // fails.
  auto right = operand(*b.right, scope, depth, right_held);
  if (!right) return std::unexpected(std::move(right.error()));
  // This also covers NotEq: with n.age absent, n.age <> 5 is false, and so is n.age = 5, while NOT
  // (n.age = 5) is true.
  if (!*left || !*right) return false;
  return compare_with_operator(**left, **right, b.op);
}

DbResult<bool> condition_at(const Expr& expr, const ConditionScope& scope, int depth) {
  if (depth > kMaxDepth) return std::unexpected(too_deep());
  const Expr* e = &expr;
  bool negated = false;
  // A run of NOTs is folded in a loop and costs no depth: NOT NOT NOT x ends with `negated` true.
  // A unary minus stops the loop and is evaluated as a value below.
  while (const auto* u = e->get_if<Expr::UnaryOp>()) {
    if (u->op != ast::UnaryOperator::Not) break;
    negated = !negated;
    e = u->expr.get();
  }
  bool result = false;
  if (const auto* b = e->get_if<Expr::BinaryOp>(); b && is_logical(b->op)) {
    const bool is_and = b->op == BinaryOperator::And;
    // The start value is the answer when no operand decides: true for AND, false for OR.
    result = is_and;
    for (const Expr* operand : chain_operands(*e, b->op)) {
      // Each operand of a chain gets the same depth + 1, so the length of the chain does not count
      // against the limit.
      auto r = condition_at(*operand, scope, depth + 1);
      // Only operands reached can fail: with an unknown f, (1 = 2) AND f(n) is false, but f(n) AND
      // (1 = 2) is an error.
      if (!r) return r;
      if (*r != is_and) {
        result = !is_and;
        break;
      }
    }
  } else if (b && !is_arithmetic(b->op)) {
    auto r = comparison(*b, scope, depth);
    if (!r) return r;
    result = *r;
  } else {
    // What arrives here is neither NOT, logical nor a comparison, and value_at does not hand such
    // a shape back to condition_at, so the two cannot bounce one expression between them forever.
    auto v = value_at(*e, scope, depth + 1);
    if (!v) return std::unexpected(std::move(v.error()));
    auto holds = scope.truth(*v);
    if (!holds) return holds;
    result = *holds;
  }
  // Acts as an exclusive or: the result is flipped exactly when the number of NOTs was odd.
  return result != negated;
}

DbResult<MaybeValue> value_at(const Expr& expr, const ConditionScope& scope, int depth) {
  if (depth > kMaxDepth) return std::unexpected(too_deep());
  switch (expr.kind()) {
    case Expr::Kind::Literal: return MaybeValue(expr.get_if<Expr::Literal>()->value);
    case Expr::Kind::Property: {
      const auto& p = *expr.get_if<Expr::Property>();
      return scope.property(p.variable, p.property);
    }
    case Expr::Kind::Wildcard: return MaybeValue();
    case Expr::Kind::FunctionCall: {
      const auto& call = *expr.get_if<Expr::FunctionCall>();
      auto known = scope.call(call);
      // Only the outer nullopt is an unknown function; a known call without a value passes through
      // the line below as such.
      if (!known) return std::unexpected(unknown_function(call.name));
      return std::move(*known);
    }
    case Expr::Kind::UnaryOp: {
      const auto& u = *expr.get_if<Expr::UnaryOp>();
      if (u.op == ast::UnaryOperator::Not) {
        // The whole expression goes over, NOT included, because condition_at strips and applies
        // it; passing only the operand would lose the negation.
        auto c = condition_at(expr, scope, depth);
        if (!c) return std::unexpected(std::move(c.error()));
        return MaybeValue(PropertyValue::boolean(*c));
      }
      auto v = value_at(*u.expr, scope, depth + 1);
      // An error and a missing value are both returned as they are; only a present value can be
      // negated.
      if (!v || !*v) return v;
      auto negated = negate(**v);
      return negated ? MaybeValue(std::move(*negated)) : MaybeValue();
    }
    case Expr::Kind::BinaryOp: break;
  }
  const auto& b = *expr.get_if<Expr::BinaryOp>();
  if (!is_arithmetic(b.op)) {
    auto c = condition_at(expr, scope, depth);
    if (!c) return std::unexpected(std::move(c.error()));
    return MaybeValue(PropertyValue::boolean(*c));
  }
  // A left-grouped arithmetic chain (a + b - c ...): walk down its left
  // spine, then fold back up.
  std::vector<const Expr::BinaryOp*> spine;
  const Expr* base = &expr;
  // For 7 - 2 + 1 the spine collects + and then -, and `base` ends at 7. The fold runs in reverse,
  // 7 - 2 = 5 and then 5 + 1 = 6, which keeps the left grouping.
  while (const auto* s = base->get_if<Expr::BinaryOp>()) {
    if (!is_arithmetic(s->op)) break;
    spine.push_back(s);
    base = s->left.get();
  }
  auto acc = value_at(*base, scope, depth + 1);
  if (!acc) return acc;
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    auto right = value_at(*(*it)->right, scope, depth + 1);
    if (!right) return right;
    if (!*acc || !*right) {
      *acc = std::nullopt;
      continue;  // still evaluate the rest: an unknown call fails wherever it stands
    }
    // A fault in one step leaves `acc` without a value, and the steps after it keep it that way.
    auto r = arithmetic((*it)->op, **acc, **right);
    *acc = r ? MaybeValue(std::move(*r)) : MaybeValue();
  }
  return acc;
}

}  // namespace

std::optional<DbResult<MaybeValue>> ConditionScope::call(const ast::Expr::FunctionCall&) const { return std::nullopt; }

DbResult<bool> ConditionScope::truth(const MaybeValue& value) const { return is_true(value); }

std::optional<common::Uuid> ConditionScope::node_id(std::string_view) const { return std::nullopt; }

DbError unknown_function(std::string_view name) {
  return DbError::query_execution(fmt::format("Unknown function in WHERE: {}", name));
}

namespace {

bool holds(std::weak_ordering order, BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Eq: return order == 0;
    case BinaryOperator::NotEq: return order != 0;
    case BinaryOperator::Lt: return order < 0;
    case BinaryOperator::Gt: return order > 0;
    case BinaryOperator::LtEq: return order <= 0;
    case BinaryOperator::GtEq: return order >= 0;
    // Logical and arithmetic operators do not test an order and give false.
    default: return false;
  }
}

}  // namespace

bool compare_with_operator(const PropertyValue& left, const PropertyValue& right, BinaryOperator op) {
  // Int against Int, the most frequent test, ordered as value_cmp orders it.
  if (left.kind() == PropertyValue::Kind::Int && right.kind() == PropertyValue::Kind::Int)
    return holds(left.as_int() <=> right.as_int(), op);
  return holds(PropertyValue::value_cmp(left, right), op);
}

bool compare_text_with_operator(std::string_view left, const PropertyValue& right, BinaryOperator op) {
  // Strings order by their bytes, unsigned, a prefix first (value_cmp);
  // char_traits<char> compares as unsigned char.
  if (right.kind() == PropertyValue::Kind::String) return holds(left.compare(right.as_string()) <=> 0, op);
  // The String is built only when the right side is of another kind, so that the order between
  // kinds stays the one of value_cmp.
  return compare_with_operator(PropertyValue::string(std::string(left)), right, op);
}

DbResult<MaybeValue> eval_value(const Expr& expr, const ConditionScope& scope) { return value_at(expr, scope, 0); }

DbResult<bool> eval_condition(const Expr& expr, const ConditionScope& scope) { return condition_at(expr, scope, 0); }

}  // namespace zudizid::query::zql::executor
