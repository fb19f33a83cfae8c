/*
 * Computes ZQL's binary arithmetic and unary minus on PropertyValues. The binary entry point first
 * rejects non-arithmetic operators and non-numeric operands, then sends a pair of Ints to integer
 * code and any other pair, widened to double, to floating code. Faults come back as the error side
 * of the result, and no state is kept between calls.
 */
#include "query/executor/arithmetic.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace zudizid::query::zql::executor {

namespace {

using ast::BinaryOperator;
using Kind = PropertyValue::Kind;

bool is_number(const PropertyValue& v) { return v.kind() == Kind::Int || v.kind() == Kind::Float; }
// Needs a value that passed is_number, because anything but Int is read as a Float. Ints beyond
// 2^53 may round: 9007199254740993 becomes 9007199254740992.
double as_double(const PropertyValue& v) {
  return v.kind() == Kind::Int ? static_cast<double>(v.as_int()) : v.as_float();
}

// Two's-complement arithmetic through the unsigned type: defined for every input.
int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }

ArithmeticResult ints(BinaryOperator op, int64_t a, int64_t b) {
  const auto ua = static_cast<uint64_t>(a);
  const auto ub = static_cast<uint64_t>(b);
  switch (op) {
    case BinaryOperator::Add: return PropertyValue::integer(wrap(ua + ub));
    case BinaryOperator::Sub: return PropertyValue::integer(wrap(ua - ub));
    case BinaryOperator::Mul: return PropertyValue::integer(wrap(ua * ub));
    case BinaryOperator::Div:
      if (b == 0) return std::unexpected(ArithmeticFault::DivisionByZero);
      // Both sides become double before dividing, so INT64_MIN / -1 gives 9223372036854775808.0
      // instead of overflowing.
      return PropertyValue::float64(static_cast<double>(a) / static_cast<double>(b));
    case BinaryOperator::Mod:
      if (b == 0) return std::unexpected(ArithmeticFault::ModuloByZero);
      if (b == -1) return PropertyValue::integer(0);  // INT64_MIN % -1 overflows in C++
      return PropertyValue::integer(a % b);
    default: return std::unexpected(ArithmeticFault::NotNumeric);
  }
}

ArithmeticResult floats(BinaryOperator op, double a, double b) {
  switch (op) {
    case BinaryOperator::Add: return PropertyValue::float64(a + b);
    case BinaryOperator::Sub: return PropertyValue::float64(a - b);
    case BinaryOperator::Mul: return PropertyValue::float64(a * b);
    case BinaryOperator::Div:
      if (b == 0.0) return std::unexpected(ArithmeticFault::DivisionByZero);
      return PropertyValue::float64(a / b);
    case BinaryOperator::Mod:
      if (b == 0.0) return std::unexpected(ArithmeticFault::ModuloByZero);
      return PropertyValue::float64(std::fmod(a, b));
    default: return std::unexpected(ArithmeticFault::NotNumeric);
  }
}

}  // namespace

// Must list the same operators as the switches in ints and floats; one added only there would
// still end as NotNumeric.
bool is_arithmetic(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Add:
    case BinaryOperator::Sub:
    case BinaryOperator::Mul:
    case BinaryOperator::Div:
    case BinaryOperator::Mod: return true;
    default: return false;
  }
}

ArithmeticResult arithmetic(BinaryOperator op, const PropertyValue& left, const PropertyValue& right) {
  // This gate is what makes as_double valid below.
  if (!is_arithmetic(op) || !is_number(left) || !is_number(right)) return std::unexpected(ArithmeticFault::NotNumeric);
  if (left.kind() == Kind::Int && right.kind() == Kind::Int) return ints(op, left.as_int(), right.as_int());
  return floats(op, as_double(left), as_double(right));
}

ArithmeticResult negate(const PropertyValue& value) {
  // Unsigned subtraction from zero: 5 becomes 2^64 - 5, which reads back as -5.
  if (value.kind() == Kind::Int) return PropertyValue::integer(wrap(0 - static_cast<uint64_t>(value.as_int())));
  // Negation, not 0.0 - x, which would turn 0.0 into 0.0 instead of -0.0.
  if (value.kind() == Kind::Float) return PropertyValue::float64(-value.as_float());
  return std::unexpected(ArithmeticFault::NotNumeric);
}

}  // namespace zudizid::query::zql::executor
