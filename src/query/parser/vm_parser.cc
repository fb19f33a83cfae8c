/*
 * Turns the parse tree of a VM expression or assignment into an ast::Expr. The two parse functions
 * run the grammar from their own start rule, then hand the expression node to build_vm_expression,
 * which picks a builder by the node's rule and recurses into the children. Precedence comes from
 * how the rules nest in the tree, so each helper only groups the operands of one level. The first
 * build error ends the work and is passed up.
 */
#include "query/parser/vm_parser.h"

#include <optional>
#include <vector>

#include "query/parser/build_expression.h"
#include "query/parser/grammar.h"

namespace zudizid::query::zql::parser {

using ast::BinaryOperator;
using ast::Expr;
using grammar::GrammarRule;
using grammar::ParseNode;

namespace {

// A chain joined by one operator (OR / AND) over operands of one rule.
DbResult<Expr> build_joined(const ParseNode& node, GrammarRule operand, BinaryOperator op,
                               const char* empty_message) {
  // Folds to the left: a OR b OR c becomes (a OR b) OR c. A single operand is returned as it is,
  // with no binary node around it; only a node without any matching child leaves this empty.
  std::optional<Expr> result;
  for (ParseNode c : node.children()) {
    if (c.rule() != operand) continue;
    auto e = build_vm_expression(c);
    if (!e) return e;
    result = result ? Expr::binary(std::move(*result), op, std::move(*e)) : std::move(*e);
  }
  if (!result) return build_error(empty_message);
  return std::move(*result);
}

// A run of operands separated by operator nodes, grouped to the left.
DbResult<Expr> build_run(const ParseNode& node, const char* what, const char* op_message,
                            std::optional<BinaryOperator> (*op_of)(GrammarRule)) {
  // Copied into a vector because the loop below needs access by index: operands stand at even
  // positions, operators at odd ones.
  std::vector<ParseNode> kids(node.children().begin(), node.children().end());
  if (kids.empty()) return build_error(std::string("Invalid VM ") + what + " expression");
  auto result = build_vm_expression(kids[0]);
  if (!result) return result;
  // For a - b + c, i = 1 makes (a - b) and i = 3 makes (a - b) + c. The left grouping matters for
  // subtraction, division and modulo, where a - (b - c) is another value.
  for (std::size_t i = 1; i < kids.size(); i += 2) {
    if (i + 1 >= kids.size()) return build_error(std::string("Missing RHS in VM ") + what + " expression");
    auto op = op_of(kids[i].rule());
    if (!op) return build_error(op_message);
    auto rhs = build_vm_expression(kids[i + 1]);
    if (!rhs) return rhs;
    result = Expr::binary(std::move(*result), *op, std::move(*rhs));
  }
  return result;
}

// An empty result makes build_run fail with its operator message, so a new operator rule must be
// added here as well.
std::optional<BinaryOperator> additive_op(GrammarRule r) {
  if (r == GrammarRule::add_op) return BinaryOperator::Add;
  if (r == GrammarRule::sub_op) return BinaryOperator::Sub;
  return std::nullopt;
}

std::optional<BinaryOperator> multiplicative_op(GrammarRule r) {
  if (r == GrammarRule::mul_op) return BinaryOperator::Mul;
  if (r == GrammarRule::div_op) return BinaryOperator::Div;
  if (r == GrammarRule::mod_op) return BinaryOperator::Mod;
  return std::nullopt;
}

}  // namespace

// Each level with a single operand returns that operand's expression directly, so the chain of
// rules between an expression and a plain value leaves no trace in the result.
DbResult<Expr> build_vm_expression(const ParseNode& node) {
  switch (node.rule()) {
    case GrammarRule::vm_expression: {
      auto kids = node.children();
      if (kids.empty()) return build_error("Invalid VM expression");
      return build_vm_expression(*kids.begin());
    }
    case GrammarRule::vm_or_expression:
      return build_joined(node, GrammarRule::vm_and_expression, BinaryOperator::Or, "Invalid VM OR expression");
    case GrammarRule::vm_and_expression:
      return build_joined(node, GrammarRule::vm_comparison_expression, BinaryOperator::And,
                          "Invalid VM AND expression");
    case GrammarRule::vm_comparison_expression:
      return build_comparison_of(node, GrammarRule::vm_additive_expression, build_vm_expression,
                                 "Invalid VM comparison expression");
    case GrammarRule::vm_additive_expression:
      return build_run(node, "additive", "Invalid additive operator in VM expression", additive_op);
    case GrammarRule::vm_multiplicative_expression:
      return build_run(node, "multiplicative", "Invalid multiplicative operator in VM expression",
                       multiplicative_op);
    case GrammarRule::vm_unary_expression: {
      // The operand is the last child. With one child, `first` and `last` are the same node; they
      // differ when something in front of the operand made a node of its own.
      std::optional<ParseNode> first, last;
      for (ParseNode c : node.children()) {
        if (!first) first = c;
        last = c;
      }
      if (!last) return build_error("Invalid VM unary expression");
      auto operand = build_vm_expression(*last);
      if (!operand) return operand;
      // The sign is read from the source text, while the keyword form of NOT is known by its node.
      // Leading blanks are skipped, and a blank text gives '\0', which matches neither sign. So "-
      // x" becomes Neg of x.
      std::string_view t = node.text();
      std::size_t b = t.find_first_not_of(" \t\n\r");
      char lead = b == std::string_view::npos ? '\0' : t[b];
      // `first` is set here, since the loop sets it no later than `last`.
      if (lead == '!' || first->rule() == GrammarRule::vm_not_kw) {
        return Expr::unary(ast::UnaryOperator::Not, std::move(*operand));
      }
      if (lead == '-') return Expr::unary(ast::UnaryOperator::Neg, std::move(*operand));
      return operand;
    }
    case GrammarRule::vm_primary_expression: {
      auto kids = node.children();
      if (!kids.empty()) {
        ParseNode c = *kids.begin();
        if (c.rule() == GrammarRule::property_access) return build_property_access(c);
        // A nested expression needs no wrapper node: its grouping is kept by its place in the
        // resulting tree.
        if (c.rule() == GrammarRule::vm_expression) return build_vm_expression(c);
        if (c.rule() == GrammarRule::value) return build_literal(c);
      }
      return build_error("Invalid VM primary expression");
    }
    default:
      return build_error("Invalid VM expression");
  }
}

DbResult<std::pair<std::string, Expr>> parse_vm_assignment(std::string_view text) {
  auto tree = grammar::parse(GrammarRule::vm_assignment, text);
  if (!tree) return build_error("VM assignment parse error: " + tree.error().display());
  auto top = tree->top_level();
  if (top.empty()) return build_error("Invalid VM assignment");
  std::optional<std::string> target;
  std::optional<Expr> expr;
  for (ParseNode c : (*top.begin()).children()) {
    // The first identifier directly below the assignment is the target, and later ones are
    // ignored. It is copied because text() is a view into the tree, which is gone once this
    // function returns.
    if (c.rule() == GrammarRule::identifier && !target) target = std::string(c.text());
    if (c.rule() == GrammarRule::vm_expression) {
      auto e = build_vm_expression(c);
      // The error is wrapped anew because the result type here holds a pair, not an Expr.
      if (!e) return std::unexpected(e.error());
      expr = std::move(*e);
    }
  }
  if (!target) return build_error("Missing target variable in VM assignment");
  if (!expr) return build_error("Missing expression in VM assignment");
  return std::pair<std::string, Expr>(std::move(*target), std::move(*expr));
}

DbResult<Expr> parse_vm_expression(std::string_view text) {
  auto tree = grammar::parse(GrammarRule::vm_expression, text);
  if (!tree) return build_error("VM expression parse error: " + tree.error().display());
  auto top = tree->top_level();
  if (top.empty()) return build_error("Invalid VM expression");
  // The node is a view into `tree`, so the build has to finish while that local is alive.
  return build_vm_expression(*top.begin());
}

}  // namespace zudizid::query::zql::parser
