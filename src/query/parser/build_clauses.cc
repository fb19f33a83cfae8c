/*
 * Builds the ADD, UPDATE and DELETE statements and the WHERE, LIMIT and quoted-text clauses by
 * scanning the direct children of a parse node for the rules they need and skipping the others.
 * UPDATE and DELETE share build_match_parts, which gathers the optional pieces; the caller then
 * insists on a pattern. Expressions and patterns are left to their own builders, whose errors are
 * passed up unchanged.
 */
#include "query/parser/build_clauses.h"

#include <optional>

#include "query/parser/build_expression.h"
#include "query/parser/build_pattern.h"
#include "query/parser/text_scan.h"

namespace zudizid::query::zql::parser {

using grammar::GrammarRule;
using grammar::ParseNode;

namespace {

// The target comes from the first two identifier children and the value from an expression child,
// so identifiers inside the value are not counted as names. With the children n, age and the
// expression 3, the result holds "n", "age" and the literal 3. An error inside the value is
// reported before a missing name.
DbResult<ast::Assignment> build_assignment(const ParseNode& node) {
  std::vector<std::string_view> names;
  std::optional<ast::Expr> value;
  for (ParseNode c : node.children()) {
    if (c.rule() == GrammarRule::identifier) names.push_back(c.text());
    if (c.rule() == GrammarRule::expression) {
      auto e = build_expression(c);
      if (!e) return std::unexpected(e.error());
      value = std::move(*e);
    }
  }
  if (names.size() < 2) return build_error("Invalid assignment format");
  if (!value) return build_error("Missing value in assignment");
  return ast::Assignment{std::string(names[0]), std::string(names[1]), std::move(*value)};
}

// Pattern, WHERE and LIMIT children shared by UPDATE and DELETE; the last of
// each kind wins. Child errors come first, in child order.
struct MatchParts {
  std::optional<ast::Pattern> pattern;
  std::optional<ast::WhereClause> filter;
  std::optional<ast::LimitClause> limit;
  // Filled in source order, and appended to if there are several lists. Only
  // build_update_statement reads it.
  std::vector<ast::Assignment> assignments;
};

DbResult<MatchParts> build_match_parts(const ParseNode& node) {
  MatchParts parts;
  for (ParseNode c : node.children()) {
    switch (c.rule()) {
      case GrammarRule::pattern: {
        auto p = build_pattern(c);
        if (!p) return std::unexpected(p.error());
        parts.pattern = std::move(*p);
        break;
      }
      case GrammarRule::where_clause: {
        auto w = build_where_clause(c);
        if (!w) return std::unexpected(w.error());
        parts.filter = std::move(*w);
        break;
      }
      case GrammarRule::limit_clause: {
        auto l = build_limit_clause(c);
        if (!l) return std::unexpected(l.error());
        parts.limit = *l;
        break;
      }
      case GrammarRule::assignment_list:
        for (ParseNode a : c.children()) {
          if (a.rule() != GrammarRule::assignment) continue;
          auto asg = build_assignment(a);
          if (!asg) return std::unexpected(asg.error());
          parts.assignments.push_back(std::move(*asg));
        }
        break;
      default: break;
    }
  }
  return parts;
}

}  // namespace

// The first pattern child decides the result, unlike in build_match_parts, where a later pattern
// replaces an earlier one.
DbResult<ast::AddStmt> build_add_statement(const ParseNode& node) {
  for (ParseNode c : node.children()) {
    if (c.rule() != GrammarRule::pattern) continue;
    auto p = build_pattern(c);
    if (!p) return std::unexpected(p.error());
    return ast::AddStmt{std::move(*p)};
  }
  return build_error("Missing pattern in ADD");
}

DbResult<ast::DeleteStmt> build_delete_statement(const ParseNode& node) {
  auto parts = build_match_parts(node);
  if (!parts) return std::unexpected(parts.error());
  if (!parts->pattern) return build_error("Missing pattern in DELETE");
  // The pattern is checked just above and may be dereferenced here; filter and limit stay optional
  // and are handed on empty when the statement has neither.
  return ast::DeleteStmt{std::move(*parts->pattern), std::move(parts->filter), parts->limit};
}

DbResult<ast::UpdateStmt> build_update_statement(const ParseNode& node) {
  auto parts = build_match_parts(node);
  if (!parts) return std::unexpected(parts.error());
  if (!parts->pattern) return build_error("Missing pattern in UPDATE");
  return ast::UpdateStmt{std::move(*parts->pattern), std::move(parts->assignments), std::move(parts->filter),
                         parts->limit};
}

DbResult<ast::WhereClause> build_where_clause(const ParseNode& node) {
  for (ParseNode c : node.children()) {
    if (c.rule() != GrammarRule::expression) continue;
    auto e = build_expression(c);
    if (!e) return std::unexpected(e.error());
    return ast::WhereClause{std::move(*e)};
  }
  return build_error("Invalid WHERE clause");
}

// Numbers are told apart by position, not by keyword: for LIMIT 10 OFFSET 5 the first number sets
// limit to 10 and the next sets offset to 5. A node without a number yields a default LimitClause
// instead of an error.
DbResult<ast::LimitClause> build_limit_clause(const ParseNode& node) {
  ast::LimitClause out;
  bool have_limit = false;
  for (ParseNode c : node.children()) {
    if (c.rule() != GrammarRule::number) continue;
    auto v = grammar::read_count(c.text());
    if (!v) return build_error("Invalid number in LIMIT");
    if (!have_limit) {
      out.limit = *v;
      have_limit = true;
    } else {
      out.offset = *v;
    }
  }
  return out;
}

DbResult<std::string> build_clause_text(const ParseNode& node, GrammarRule expected,
                                           std::string_view clause_name) {
  // clause_name only shapes the messages; the check against expected is what stops a caller from
  // reading the string of a different clause.
  if (node.rule() != expected) return build_error("Invalid " + std::string(clause_name) + " clause");
  for (ParseNode c : node.children()) {
    if (c.rule() == GrammarRule::string) return string_literal(c.text());
  }
  return build_error("Missing string payload in " + std::string(clause_name) + " clause");
}

}  // namespace zudizid::query::zql::parser
