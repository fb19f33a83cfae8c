// The one WHERE evaluator of ZQL: FIND, relationship patterns and the write
// statements all test conditions here. What a name refers to, and which
// function calls are known, depends on the road; a ConditionScope says it.
//
// Rules (every road):
// - Values: a literal is itself; a property is what the scope says (maybe no
//   value, which is not Null); + - * / % and unary minus follow arithmetic.h,
//   a fault giving no value; a comparison or a logical operator inside a
//   value gives a Bool; a wildcard has no value.
// - Comparisons: no value on either side makes the comparison false; else
//   compare_with_operator: all six by PropertyValue::value_cmp, so "=" holds
//   exactly when "<=" and ">=" both do (Int 1 = Float 1.0, numbers compared
//   exactly, NaN = NaN and above every number, other kinds by kind).
// - AND, OR short-circuit; NOT negates the condition under it.
// - Any other condition (a literal, a property, arithmetic, a call standing
//   alone) passes only when its value is Bool true (a scope may refuse a
//   value that is no Bool instead: ConditionScope::truth).
// - A call the scope does not know fails with QueryExecution
//   "Unknown function in WHERE: {}" (the name as written).
//
// Long AND/OR chains and left-grouped arithmetic chains are walked without
// recursion; other nesting is bounded by the parser's depth limit.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "common/uuid.h"
#include "query/parser/ast_expr.h"
#include "query/parser/expr_walk.h"
#include "storage/db_error.h"
#include "storage/property_value.h"

namespace zudizid::query::zql::executor {

using MaybeValue = std::optional<PropertyValue>;

class ConditionScope {
 public:
  virtual ~ConditionScope() = default;
  // A property reference; an empty `property` names the bare variable.
  virtual MaybeValue property(std::string_view variable, std::string_view property) const = 0;
  // A call this road evaluates: its value (or no value), or an error;
  // nullopt when the road does not know the function.
  virtual std::optional<DbResult<MaybeValue>> call(const ast::Expr::FunctionCall& call) const;
  // Whether a condition that is no comparison and no AND, OR or NOT holds,
  // given its value: by default exactly when it is Bool true.
  virtual DbResult<bool> truth(const MaybeValue& value) const;
  // The node a bare variable names on this road, if any: the node an
  // algorithm call f(v) is scored for (where/scored_scope.h).
  virtual std::optional<common::Uuid> node_id(std::string_view variable) const;
};

// Eq NotEq Lt Gt LtEq GtEq by PropertyValue::value_cmp; And, Or and
// arithmetic operators give false.
bool compare_with_operator(const PropertyValue& left, const PropertyValue& right, ast::BinaryOperator op);
// compare_with_operator with a String holding `left` (UTF-8) on the left,
// without making that String.
bool compare_text_with_operator(std::string_view left, const PropertyValue& right, ast::BinaryOperator op);

DbResult<MaybeValue> eval_value(const ast::Expr& expr, const ConditionScope& scope);
DbResult<bool> eval_condition(const ast::Expr& expr, const ConditionScope& scope);

using ast::and_conjuncts;

// Error of an unknown call.
DbError unknown_function(std::string_view name);

}  // namespace zudizid::query::zql::executor
