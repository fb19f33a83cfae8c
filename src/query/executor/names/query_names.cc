/*
 * Settles the names of a FIND query before it runs, working on the syntax tree alone.
 * resolve_aliases rewrites HAVING in place, while check_query_names changes nothing and returns
 * the first refusal. Both rest on bound_variables, the set of names the FROM patterns give, and on
 * the rule that such a name wins over an alias when HAVING is rewritten. The check makes two
 * passes over the clauses, calls first and variables second.
 */
#include "query/executor/names/query_names.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "query/executor/aggregations/aggregation.h"
#include "query/executor/names/function_table.h"
#include "query/parser/expr_walk.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::Expr;

using NameSet = std::set<std::string, std::less<>>;

bool query_has_relationship(const ast::Query& query) {
  for (const auto& p : query.from.patterns)
    for (const auto& el : p.elements)
      if (std::holds_alternative<ast::RelationshipPattern>(el)) return true;
  return false;
}

// The names the FROM patterns bind; none when the query's ends are named
// by what it references (a relationship query with an unnamed node).
std::optional<NameSet> bound_variables(const ast::Query& query) {
  // Has to be known before the loop, because it decides what an unnamed node means: the name "n"
  // in a node query, no usable set at all in a relationship query.
  const bool relational = query_has_relationship(query);
  NameSet names;
  for (const auto& pattern : query.from.patterns) {
    for (const auto& el : pattern.elements) {
      if (const auto* node = std::get_if<ast::NodePattern>(&el)) {
        if (node->variable) {
          names.insert(*node->variable);
        } else if (relational) {
          // One unnamed node anywhere gives up the set for the whole query, even if the other
          // nodes are named.
          return std::nullopt;
        } else {
          names.insert("n");
        }
      } else if (const auto& v = std::get<ast::RelationshipPattern>(el).variable) {
        names.insert(*v);
      }
    }
  }
  if (relational) names.insert("path");
  return names;
}

NameSet projection_aliases(const ast::Query& query) {
  NameSet out;
  for (const auto& p : query.find.projections)
    if (const auto* ep = std::get_if<ast::ExpressionProjection>(&p); ep && ep->alias) out.insert(*ep->alias);
  return out;
}

// Replaces, without recursion, every bare reference to an alias in `root`.
void replace_aliases(Expr& root, const ast::Query& query, const NameSet& bound) {
  // An explicit stack of pointers into the tree, so a deeply nested condition cannot exhaust the
  // call stack. The pointers stay valid because a replacement overwrites a leaf in place and
  // resizes no argument list.
  std::vector<Expr*> stack{&root};
  while (!stack.empty()) {
    Expr* e = stack.back();
    stack.pop_back();
    auto& node = e->node();
    if (auto* p = std::get_if<Expr::Property>(&node)) {
      // A reference with a property, such as c.x, is no alias, and a bound name keeps meaning the
      // pattern's variable.
      if (!p->property.empty() || bound.contains(p->variable)) continue;
      for (const auto& proj : query.find.projections) {
        const auto* ep = std::get_if<ast::ExpressionProjection>(&proj);
        if (ep && ep->alias && *ep->alias == p->variable) {
          *e = ep->expr;
          // Leaving here is required: the assignment has overwritten the node that p points into.
          // The new expression is not pushed on the stack, so an alias whose expression mentions
          // its own name, as in count(c) AS c, is expanded once and not forever. With duplicate
          // aliases the first projection wins.
          break;
        }
      }
    } else if (auto* b = std::get_if<Expr::BinaryOp>(&node)) {
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
    } else if (auto* u = std::get_if<Expr::UnaryOp>(&node)) {
      stack.push_back(u->expr.get());
    } else if (auto* c = std::get_if<Expr::FunctionCall>(&node)) {
      for (Expr& a : c->args) stack.push_back(&a);
    }
  }
}

// The first reference to an unbound variable, outside the arguments of
// functions that check their own.
std::optional<DbError> first_unbound_variable(const Expr& expr, std::string_view clause, const NameSet& bound, const NameSet* aliases) {
  // Points into expr, so the name can be read for the message once the walk has ended.
  const Expr::Property* found = nullptr;
  ast::walk_expr(expr, [&](const Expr& e) {
    if (const auto* call = e.get_if<Expr::FunctionCall>()) {
      const FunctionInfo* f = find_function(call->name);
      return f && f->checks_own_arguments ? ast::Walk::Skip : ast::Walk::Descend;
    }
    const auto* p = e.get_if<Expr::Property>();
    if (!p || bound.contains(p->variable)) return ast::Walk::Descend;
    // Just the bare name counts as an alias: with c as an alias, c passes and c.x is refused
    // unless the pattern binds c.
    if (aliases && p->property.empty() && aliases->contains(p->variable)) return ast::Walk::Descend;
    found = p;
    return ast::Walk::Stop;
  });
  if (!found) return std::nullopt;
  return DbError::semantic_validation(
      fmt::format("Variable '{}' in {} not found in pattern", found->variable, clause));
}

}  // namespace

void resolve_aliases(ast::Query& query) {
  if (!query.having) return;
  // When the pattern's names cannot be settled, the empty set makes every bare name that matches
  // an alias stand for it.
  const auto bound = bound_variables(query).value_or(NameSet{});
  // Aliases are looked up in the projections, which this never changes.
  replace_aliases(query.having->condition, query, bound);
}

// Since the calls of all clauses are checked before the variables, an unknown function in HAVING
// is reported ahead of an unbound variable in FIND.
std::optional<DbError> check_query_names(const ast::Query& query) {
  const bool relational = query_has_relationship(query);
  // Computed over all projections before the first is checked, because an aggregate may stand
  // after the call it exempts: in FIND foo(a), count(b) the second projection decides how the
  // first is treated.
  bool pattern_aggregation = relational && query.group_by.has_value();
  for (const auto& p : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&p);
    pattern_aggregation = pattern_aggregation || (relational && ep && aggregations::is_aggregation_call(ep->expr));
  }
  for (const auto& p : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&p);
    if (!ep) continue;
    // Just the outermost call is exempt; its arguments are still checked. A projection like foo(a)
    // + 1 is no call at its top, so it is checked in full.
    if (const auto* call = ep->expr.get_if<Expr::FunctionCall>(); call && pattern_aggregation) {
      for (const Expr& a : call->args)
        if (auto r = check_calls(a, "FIND")) return r;
      continue;
    }
    if (auto r = check_calls(ep->expr, "FIND")) return r;
  }
  if (query.filter)
    if (auto r = check_calls(query.filter->condition, "WHERE")) return r;
  if (query.order_by)
    for (const auto& item : query.order_by->items)
      if (auto r = check_calls(item.expression, "ORDER BY")) return r;
  if (query.group_by)
    for (const Expr& g : query.group_by->expressions)
      if (auto r = check_calls(g, "GROUP BY")) return r;
  if (query.having)
    if (auto r = check_calls(query.having->condition, "HAVING")) return r;

  const auto bound = bound_variables(query);
  // Without a settled set of names there is nothing to compare with, and the function checks above
  // have already been made.
  if (!bound) return std::nullopt;
  const NameSet aliases = projection_aliases(query);
  for (const auto& p : query.find.projections) {
    if (const auto* all = std::get_if<ast::AllProjection>(&p); all && !bound->contains(all->variable))
      return DbError::semantic_validation(fmt::format("Variable '{}' in FIND not found in pattern", all->variable));
    if (const auto* ep = std::get_if<ast::ExpressionProjection>(&p))
      if (auto r = first_unbound_variable(ep->expr, "FIND", *bound, nullptr)) return r;
  }
  if (query.filter)
    if (auto r = first_unbound_variable(query.filter->condition, "WHERE", *bound, nullptr)) return r;
  // Aliases are passed for ORDER BY and HAVING alone. In FIND, WHERE and GROUP BY a bare alias is
  // refused unless a pattern variable has the same name.
  if (query.order_by)
    for (const auto& item : query.order_by->items)
      if (auto r = first_unbound_variable(item.expression, "ORDER BY", *bound, &aliases)) return r;
  if (query.group_by)
    for (const Expr& g : query.group_by->expressions)
      if (auto r = first_unbound_variable(g, "GROUP BY", *bound, nullptr)) return r;
  if (query.having)
    if (auto r = first_unbound_variable(query.having->condition, "HAVING", *bound, &aliases)) return r;
  return std::nullopt;
}

}  // namespace zudizid::query::zql::executor
