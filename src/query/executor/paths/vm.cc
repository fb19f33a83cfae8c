/*
 * Evaluates one expression tree against a path's record and the context its caller supplies,
 * returning either a value or the first error. The tree walker calls back into a small rules
 * object, which resolves leaves by name and hands operators to the unary and binary evaluators;
 * those can also be called directly. Names lead to the record's state, to the path itself, or to
 * the edge and nodes the context points at, and a null pointer there is how a name is reported as
 * unavailable in the current clause. Nothing is kept between evaluations, and the record and
 * context are only read.
 */
#include "query/executor/paths/vm.h"

#include <cmath>
#include <fmt/format.h>

#include "query/executor/arithmetic.h"
#include "query/executor/paths/expr_tree_eval.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::BinaryOperator;
using ast::Expr;
using ast::UnaryOperator;
using Kind = PropertyValue::Kind;

DbError vm_error(std::string text) { return DbError::query_execution(std::move(text)); }

bool is_number(const PropertyValue& v) { return v.kind() == Kind::Int || v.kind() == Kind::Float; }
// Callers check is_number first: any kind other than Int falls through to as_float.
double as_double(const PropertyValue& v) {
  return v.kind() == Kind::Int ? static_cast<double>(v.as_int()) : v.as_float();
}

// `op` must be one of the four ordering operators, since whatever is not Lt, Gt or LtEq is
// answered as >=. Each operator is written out instead of negating another, because with NaN !(a <
// b) would be true where a >= b is false.
template <class T>
bool ordered(BinaryOperator op, const T& a, const T& b) {
  switch (op) {
    case BinaryOperator::Lt: return a < b;
    case BinaryOperator::Gt: return b < a;
    case BinaryOperator::LtEq: return a <= b;
    default: return a >= b;
  }
}

// Handles the ordering operators only, trying same-kind pairs before the mixed numeric case. A
// pair that matches no case, such as a String with an Int, ends in the error below.
DbResult<PropertyValue> compare(BinaryOperator op, const PropertyValue& l, const PropertyValue& r) {
  if (l.kind() == Kind::Bool && r.kind() == Kind::Bool) return PropertyValue::boolean(ordered(op, l.as_bool(), r.as_bool()));
  // Two Ints are compared as integers, not through double, which cannot tell neighbours above 2^53
  // apart: 9007199254740992 < 9007199254740993 is true here, but both would convert to the same
  // double.
  if (l.kind() == Kind::Int && r.kind() == Kind::Int) return PropertyValue::boolean(ordered(op, l.as_int(), r.as_int()));
  // IEEE comparisons: every one involving NaN is false.
  if (is_number(l) && is_number(r)) return PropertyValue::boolean(ordered(op, as_double(l), as_double(r)));
  // Strings order byte by byte, without locale or numeric reading: "10" < "9" is true, and so is
  // "Z" < "a".
  if (l.kind() == Kind::String && r.kind() == Kind::String) {
    return PropertyValue::boolean(ordered(op, std::string_view(l.as_string()), std::string_view(r.as_string())));
  }
  return std::unexpected(vm_error(fmt::format("VM comparison '{}' is not supported for values {} and {}",
                                              ast::debug_name(op), l.debug_string(), r.debug_string())));
}

// The shared arithmetic, its faults in the machine's words.
DbResult<PropertyValue> vm_arithmetic(BinaryOperator op, const PropertyValue& l, const PropertyValue& r) {
  auto value = arithmetic(op, l, r);
  if (value) return std::move(*value);
  switch (value.error()) {
    case ArithmeticFault::DivisionByZero: return std::unexpected(vm_error("VM division by zero"));
    case ArithmeticFault::ModuloByZero: return std::unexpected(vm_error("VM modulo by zero"));
    // Every fault other than the two zero divisors is reported as an operand of the wrong kind, so
    // a new ArithmeticFault value needs its own case to get a fitting message.
    default:
      return std::unexpected(vm_error(fmt::format("VM arithmetic operator '{}' requires numeric operands, got {} and {}",
                                                  ast::debug_name(op), l.debug_string(), r.debug_string())));
  }
}

// The callbacks evaluate_expr_tree uses to give the tree its meaning. It holds references only, so
// the record and context must outlive the walk.
struct VmRules {
  const PathEvalRecord& record;
  const VmContext& context;

  // A property leaf with an empty property name is a bare variable; resolve_vm_property tells the
  // two apart. What is neither literal, property nor function call is reported as a wildcard.
  DbResult<PropertyValue> leaf(const Expr& expr) {
    if (const auto* lit = expr.get_if<Expr::Literal>()) return lit->value;
    if (const auto* prop = expr.get_if<Expr::Property>()) {
      return resolve_vm_property(prop->variable, prop->property, record, context);
    }
    if (expr.kind() == Expr::Kind::FunctionCall) {
      return std::unexpected(vm_error("Function calls are not supported inside quoted VM expressions in Path Queries F4-B"));
    }
    return std::unexpected(vm_error("Wildcard is not supported inside quoted VM expressions in Path Queries F4-B"));
  }
  // Checks one operand of And or Or and unwraps it to a plain bool; `op` only selects the wording
  // of the error.
  DbResult<bool> logic_operand(BinaryOperator op, PropertyValue&& v) {
    if (v.kind() != Kind::Bool) {
      return std::unexpected(vm_error(op == BinaryOperator::And ? "VM operator 'and' requires Bool operands"
                                                                : "VM operator 'or' requires Bool operands"));
    }
    return v.as_bool();
  }
  DbResult<PropertyValue> binary(BinaryOperator op, PropertyValue&& l, PropertyValue&& r) {
    return eval_vm_binary(op, l, r);
  }
  DbResult<PropertyValue> unary(UnaryOperator op, PropertyValue&& v) { return eval_vm_unary(op, v); }
  static PropertyValue from_bool(bool b) { return PropertyValue::boolean(b); }
};

// `which` is the name the query used, needed only for messages. The built-in names `id` and
// `label` are tested before the property map, so a stored property with either name cannot be
// reached through this path.
DbResult<PropertyValue> node_property(std::string_view which, const Node* node, std::string_view property) {
  if (node == nullptr) {
    return std::unexpected(
        vm_error(fmt::format("VM context '{}' is only available while executing GATHER clauses", which)));
  }
  if (property == "id") return PropertyValue::string(node->id.to_string());
  if (property == "label") return PropertyValue::string(node->label);
  auto it = node->properties.find(std::string(property));
  if (it == node->properties.end()) {
    return std::unexpected(
        vm_error(fmt::format("VM property '{}.{}' is missing on node {}", which, property, node->id.to_string())));
  }
  return it->second;
}

DbResult<PropertyValue> path_property(std::string_view property, const PathEvalRecord& record,
                                      const VmContext& context) {
  // Null `nodes` means the clause has no access to the path's nodes, while an empty vector is a
  // path without any; they fail with different messages, and the second check keeps front() and
  // back() from running on an empty vector.
  if (property == "start" || property == "end") {
    if (context.nodes == nullptr) {
      return std::unexpected(vm_error(fmt::format(
          "path.{} is not available inside INIT or GATHER expressions; use it in RETURN or FIND", property)));
    }
    if (context.nodes->empty()) return std::unexpected(vm_error(fmt::format("path.{}: path has no nodes", property)));
    return node_ref_value(property == "start" ? context.nodes->front() : context.nodes->back());
  }
  // The depth is the number the caller put in the context; it is not derived from `nodes`, so it
  // also works where that pointer is null.
  if (property == "depth") return PropertyValue::integer(context.depth);
  if (property == "state") return record.state.to_object();
  if (property == "result") {
    return std::unexpected(vm_error("path.result cannot be used inside a RETURN expression in Path Queries F4-C"));
  }
  return std::unexpected(
      vm_error(fmt::format("VM path property 'path.{}' is not supported in Path Queries F4-B", property)));
}

}  // namespace

DbResult<PropertyValue> eval_vm_expr(const Expr& expr, const PathEvalRecord& record, const VmContext& context) {
  VmRules rules{record, context};
  return evaluate_expr_tree<PropertyValue>(expr, rules);
}

// Any operator other than Neg is treated as `not`. An empty result from negate means the operand
// was not numeric.
DbResult<PropertyValue> eval_vm_unary(UnaryOperator op, const PropertyValue& v) {
  if (op == UnaryOperator::Neg) {
    if (auto negated = negate(v)) return std::move(*negated);
    return std::unexpected(
        vm_error(fmt::format("VM unary '-' requires numeric operand, got {}", v.debug_string())));
  }
  if (v.kind() == Kind::Bool) return PropertyValue::boolean(!v.as_bool());
  return std::unexpected(vm_error(fmt::format("VM operator 'not' requires Bool, got {}", v.debug_string())));
}

// Equality accepts operands of any kind and cannot fail, whereas ordering can refuse a pair. The
// two also differ on mixed numbers: 1 = 1.0 is false because the kinds differ, yet 1 <= 1.0 is
// true because both sides are compared as doubles.
DbResult<PropertyValue> eval_vm_binary(BinaryOperator op, const PropertyValue& l, const PropertyValue& r) {
  switch (op) {
    case BinaryOperator::Eq: return PropertyValue::boolean(l == r);
    case BinaryOperator::NotEq: return PropertyValue::boolean(!(l == r));
    case BinaryOperator::Lt:
    case BinaryOperator::Gt:
    case BinaryOperator::LtEq:
    case BinaryOperator::GtEq: return compare(op, l, r);
    // Both operands are already evaluated by the time this function is called, too late to skip
    // the right one, so a direct call with And or Or gets an error.
    case BinaryOperator::And:
    case BinaryOperator::Or:
      return std::unexpected(vm_error("VM logical operators are handled before binary evaluation"));
    default: return vm_arithmetic(op, l, r);
  }
}

DbResult<PropertyValue> resolve_vm_property(std::string_view variable, std::string_view property,
                                            const PathEvalRecord& record, const VmContext& context) {
  // Tested before the reserved names, so a state variable called `edge` or `path` can still be
  // read by its bare name, while `edge.x` refers to the context's edge and never to that variable.
  if (property.empty()) {
    if (const PropertyValue* v = record.state.find(variable)) return *v;
    return std::unexpected(vm_error(fmt::format(
        "VM variable '{}' is not defined; initialize it with INIT or assign it earlier in GATHER", variable)));
  }
  if (variable == "path") return path_property(property, record, context);
  if (variable == "edge") {
    const Edge* edge = context.edge;
    if (edge == nullptr) {
      return std::unexpected(vm_error("VM context 'edge' is only available while executing GATHER clauses"));
    }
    if (property == "id") return PropertyValue::string(edge->id.to_string());
    // Both spellings give the edge's type and, like `id`, hide a stored property of the same name.
    if (property == "type" || property == "edge_type") return PropertyValue::string(edge->edge_type);
    auto it = edge->properties.find(std::string(property));
    if (it == edge->properties.end()) {
      return std::unexpected(
          vm_error(fmt::format("VM property 'edge.{}' is missing on edge {}", property, edge->id.to_string())));
    }
    return it->second;
  }
  if (variable == "source") return node_property("source", context.source, property);
  if (variable == "target") return node_property("target", context.target, property);
  return std::unexpected(vm_error(fmt::format("VM object '{}' is not supported in Path Queries F4-B", variable)));
}

}  // namespace zudizid::query::zql::executor
