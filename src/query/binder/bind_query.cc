/*
 * Settles what the names in a FIND mean, chooses the road it runs on, and refuses statements whose
 * names, calls or group keys do not fit. bind_query drives the work: it collects the names the
 * patterns bind, rewrites HAVING in place, picks the road, then runs its checks in a fixed order
 * and returns the first refusal. Calls are bound before variables are checked, because the later
 * walks ask function_of what each call was bound to. The road tests look functions up by name
 * instead, so they also work on a query that was never bound. No state is kept between calls; what
 * is learned goes into the query and the BoundQuery.
 */
#include "query/binder/bind_query.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "query/binder/call_check.h"
#include "query/functions/function_registry.h"
#include "query/parser/expr_walk.h"

namespace zudizid::query::binder {

namespace {

namespace ast = zql::ast;
using ast::Expr;

// Looks through all the patterns, so (a), (b)-[r]->(c) counts as relational although its first
// pattern holds just a node. Two plain node patterns do not.
bool query_has_relationship(const ast::Query& query) {
  for (const auto& p : query.from.patterns)
    for (const auto& el : p.elements)
      if (std::holds_alternative<ast::RelationshipPattern>(el)) return true;
  return false;
}

// The names the FROM patterns bind; none when the query's ends are named
// by what it references (a relationship query with an unnamed node).
std::optional<NameSet> bound_variables(const ast::Query& query, bool relational) {
  // A set, so a variable used twice, as in (a)-[r]->(b)-[s]->(a), is one name.
  NameSet names;
  for (const auto& pattern : query.from.patterns) {
    for (const auto& el : pattern.elements) {
      if (const auto* node = std::get_if<ast::NodePattern>(&el)) {
        if (node->variable) {
          names.insert(*node->variable);
        } else if (relational) {
          // One unnamed node discards the names gathered so far: the caller gets no set at all,
          // not a partial one, and then skips the variable check.
          return std::nullopt;
        } else {
          // The same fallback name as in node_statement_variable, so FIND n.age works over a node
          // pattern without a variable.
          names.insert("n");
        }
      } else if (const auto& v = std::get<ast::RelationshipPattern>(el).variable) {
        // std::get needs the element to be a relationship, which holds since the node case was
        // taken above. An unnamed relationship binds nothing and, unlike an unnamed node, does not
        // end the collecting.
        names.insert(*v);
      }
    }
  }
  // Lets clauses write path.depth and the like without a pattern element of that name.
  if (relational) names.insert("path");
  return names;
}

// Only the names, for the clauses that may mention them; projections without an alias add nothing.
NameSet projection_aliases(const ast::Query& query) {
  NameSet out;
  for (const auto& p : query.find.projections)
    if (const auto* ep = std::get_if<ast::ExpressionProjection>(&p); ep && ep->alias) out.insert(*ep->alias);
  return out;
}

// Replaces, without recursion, every bare reference to an alias in `root`.
void replace_aliases(Expr& root, const ast::Query& query, const NameSet& bound) {
  // Pointers into the tree stay valid while they wait here, because a replacement overwrites just
  // the leaf it was popped for, and no argument list changes size.
  std::vector<Expr*> stack{&root};
  while (!stack.empty()) {
    Expr* e = stack.back();
    stack.pop_back();
    auto& node = e->node();
    if (auto* p = std::get_if<Expr::Property>(&node)) {
      // Bare means an empty property: c may be an alias, c.x may not. A variable bound by the
      // pattern wins over an alias of the same name.
      if (!p->property.empty() || bound.contains(p->variable)) continue;
      for (const auto& proj : query.find.projections) {
        // Projections are tried in order, so when two share an alias the first one is used.
        const auto* ep = std::get_if<ast::ExpressionProjection>(&proj);
        if (ep && ep->alias && *ep->alias == p->variable) {
          *e = ep->expr;
          // The assignment has destroyed the node `p` pointed into, so the loop must end before
          // p->variable is read again. The copy is not pushed on the stack either: aliases inside
          // it are left alone, and a AS b, b AS a cannot expand forever.
          break;
        }
      }
    } else if (auto* b = std::get_if<Expr::BinaryOp>(&node)) {
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
    } else if (auto* u = std::get_if<Expr::UnaryOp>(&node)) {
      stack.push_back(u->expr.get());
    } else if (auto* c = std::get_if<Expr::FunctionCall>(&node)) {
      // Arguments are searched too, so an alias inside a call in HAVING is replaced like one
      // beside an operator.
      for (Expr& a : c->args) stack.push_back(&a);
    }
  }
}

// The first reference to an unbound variable, outside the arguments of
// functions that check their own.
std::optional<DbError> first_unbound_variable(const Expr& expr, std::string_view clause, const NameSet& bound,
                                              const NameSet* aliases) {
  // Points into `expr`, which outlives the walk; the name is copied when the message is made.
  const Expr::Property* found = nullptr;
  ast::walk_expr(expr, [&](const Expr& e) {
    if (const auto* call = e.get_if<Expr::FunctionCall>()) {
      const functions::FunctionDef* f = functions::function_of(*call);
      // Skip passes over the arguments but lets the walk go on with the rest of the expression. A
      // call bound to no function is descended into like any other.
      return f && f->checks_own_arguments ? ast::Walk::Skip : ast::Walk::Descend;
    }
    const auto* p = e.get_if<Expr::Property>();
    if (!p || bound.contains(p->variable)) return ast::Walk::Descend;
    // An alias excuses a bare name only: with alias c, ORDER BY c passes and ORDER BY c.x is
    // refused.
    if (aliases && p->property.empty() && aliases->contains(p->variable)) return ast::Walk::Descend;
    found = p;
    // Stopping here makes the message name the first offender in walk order, not the last.
    return ast::Walk::Stop;
  });
  if (!found) return std::nullopt;
  return DbError::semantic_validation(
      fmt::format("Variable '{}' in {} not found in pattern", found->variable, clause));
}

// The calls of every clause, each bound to its function.
std::optional<DbError> bind_calls(const ast::Query& query, bool pattern_aggregation) {
  // The clauses are taken in a fixed order, which decides the error reported when several are
  // wrong: a bad call in FIND hides one in WHERE.
  for (const auto& p : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&p);
    if (!ep) continue;
    const auto* call = ep->expr.get_if<Expr::FunctionCall>();
    // The pattern road names a projection that is no function in its own
    // words; anything the registry knows is checked here.
    if (call && pattern_aggregation && !functions::find_function_any_case(call->name)) {
      // Only the outer name is excused. In foo(bar(n)), with neither name known, foo is passed
      // over but bar is still refused, since the arguments go through check_calls.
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
  // By now the aliases here are replaced, so a call copied in from a projection is checked and
  // bound as part of HAVING.
  if (query.having)
    if (auto r = check_calls(query.having->condition, "HAVING")) return r;
  return std::nullopt;
}

// Expects a set from bound_variables, so it must not be called when that gave none. WHERE and
// GROUP BY get no aliases: with count(n) AS c, WHERE c > 2 is refused while ORDER BY c passes.
std::optional<DbError> check_variables(const ast::Query& query, const NameSet& bound) {
  const NameSet aliases = projection_aliases(query);
  for (const auto& p : query.find.projections) {
    if (const auto* all = std::get_if<ast::AllProjection>(&p); all && !bound.contains(all->variable))
      return DbError::semantic_validation(fmt::format("Variable '{}' in FIND not found in pattern", all->variable));
    if (const auto* ep = std::get_if<ast::ExpressionProjection>(&p))
      if (auto r = first_unbound_variable(ep->expr, "FIND", bound, nullptr)) return r;
  }
  if (query.filter)
    if (auto r = first_unbound_variable(query.filter->condition, "WHERE", bound, nullptr)) return r;
  if (query.order_by)
    for (const auto& item : query.order_by->items)
      if (auto r = first_unbound_variable(item.expression, "ORDER BY", bound, &aliases)) return r;
  if (query.group_by)
    for (const Expr& g : query.group_by->expressions)
      if (auto r = first_unbound_variable(g, "GROUP BY", bound, nullptr)) return r;
  if (query.having)
    if (auto r = first_unbound_variable(query.having->condition, "HAVING", bound, &aliases)) return r;
  return std::nullopt;
}

// A group key is a stored value: a property of a bound variable, or the
// variable itself. A computed key (arithmetic, a call) is refused here once,
// so that every road answers alike.
std::optional<DbError> check_group_keys(const ast::Query& query) {
  // Looks at the kind of the whole key, so n.age and n pass and n.age % 3 does not.
  if (!query.group_by) return std::nullopt;
  for (const Expr& g : query.group_by->expressions)
    if (g.kind() != Expr::Kind::Property)
      return DbError::query_execution("GROUP BY only supports property expressions");
  return std::nullopt;
}

// ---- the road

using functions::FunctionKind;

constexpr std::array<std::string_view, 7> kPathMetadataNames = {"depth", "nodes", "edges", "start",
                                                                "end",   "state", "result"};

// Tests the node itself and not its children; the helpers below decide how far to look. The lookup
// goes by name, so it does not matter whether the call has been bound yet.
bool lowered_is(const Expr& e, FunctionKind kind) {
  const auto* call = e.get_if<Expr::FunctionCall>();
  if (!call) return false;
  const functions::FunctionDef* f = functions::find_function_lowered(call->name);
  return f && f->kind == kind;
}

// A call of `kind` anywhere in `e`, arguments included.
bool calls_anywhere(const Expr& e, FunctionKind kind) {
  return ast::find_expr(e, [kind](const Expr& x) { return lowered_is(x, kind); }) != nullptr;
}

// A call of `kind` among the operators of `e`: no call's arguments are
// looked at.
bool calls_among_operators(const Expr& e, FunctionKind kind) {
  // Plain assignment in the walk is enough, since the first match stops it. With a reducer
  // path_sum, path_sum(x) > 3 is found, while the same call inside another call's arguments is
  // not.
  bool found = false;
  ast::walk_expr(e, [&](const Expr& x) {
    if (!x.get_if<Expr::FunctionCall>()) return ast::Walk::Descend;
    found = lowered_is(x, kind);
    return found ? ast::Walk::Stop : ast::Walk::Skip;
  });
  return found;
}

bool references_path_metadata(const Expr& e) {
  return ast::find_expr(e, [](const Expr& x) {
           const auto* p = x.get_if<Expr::Property>();
           // Both parts must match: path alone has an empty property and does not count, nor does
           // n.depth.
           return p && p->variable == "path" && is_path_metadata_name(p->property);
         }) != nullptr;
}

template <class Test>
bool any_projection(const ast::Query& query, Test&& test) {
  // Only expression projections are tested; one that takes a whole variable has no expression to
  // look into.
  for (const auto& p : query.find.projections)
    if (const auto* ep = std::get_if<ast::ExpressionProjection>(&p); ep && test(ep->expr)) return true;
  return false;
}

// Projections, WHERE, ORDER BY, GROUP BY, HAVING.
template <class Test>
bool any_clause(const ast::Query& query, Test&& test) {
  // `test` is passed on as an lvalue and called many times, so it should not depend on being
  // called once or in a given clause.
  if (any_projection(query, test)) return true;
  if (query.filter && test(query.filter->condition)) return true;
  if (query.order_by)
    for (const auto& item : query.order_by->items)
      if (test(item.expression)) return true;
  if (query.group_by)
    for (const Expr& g : query.group_by->expressions)
      if (test(g)) return true;
  return query.having && test(query.having->condition);
}

// Whether a clause of the query needs the whole path (see Road).
bool needs_whole_path(const ast::Query& query) {
  // Null without a WHERE, so each test below that reads WHERE alone checks it first.
  const Expr* where = query.filter ? &query.filter->condition : nullptr;
  if (any_clause(query, references_path_metadata)) return true;
  // These parts need no look inside: their mere presence calls for the whole path.
  if (!query.init.empty() || !query.gather.empty() || query.return_expr) return true;
  if (any_clause(query, [](const Expr& e) { return calls_anywhere(e, FunctionKind::PathEval); })) return true;
  // lowered_is sees just the top of each projection, where the other tests search the whole tree.
  // That is why a reducer with + 1 after it does not count here.
  if (any_projection(query, [](const Expr& e) { return lowered_is(e, FunctionKind::PathReducer); })) return true;
  if (where && calls_among_operators(*where, FunctionKind::PathReducer)) return true;
  if (where && calls_anywhere(*where, FunctionKind::PathFilter)) return true;
  auto embeds = [](const Expr& e) { return calls_anywhere(e, FunctionKind::PathEmbedding); };
  return any_projection(query, embeds) || (where && embeds(*where));
}

}  // namespace

// Judges the top node alone: count(n) is an aggregate call, count(n) + 1 is not.
bool is_aggregate_call(const Expr& e) {
  const auto* call = e.get_if<Expr::FunctionCall>();
  return call && functions::any_case_is(call->name, functions::FunctionKind::Aggregate);
}

bool is_relationship_pattern(const ast::Pattern& pattern) {
  for (const auto& e : pattern.elements) {
    if (std::holds_alternative<ast::RelationshipPattern>(e)) return true;
  }
  return false;
}

// Skips unnamed nodes, so ()-[r]->(m) gives "m" and not the fallback.
std::string node_statement_variable(const ast::Pattern& pattern) {
  for (const auto& e : pattern.elements) {
    if (const auto* n = std::get_if<ast::NodePattern>(&e); n && n->variable) return *n->variable;
  }
  return "n";
}

// An exact comparison, case included: depth matches, Depth does not.
bool is_path_metadata_name(std::string_view property) {
  return std::find(kPathMetadataNames.begin(), kPathMetadataNames.end(), property) != kPathMetadataNames.end();
}

Road road_of(const ast::Query& query) {
  const auto& patterns = query.from.patterns;
  // Comes first, so several patterns give Join whatever they contain, and the lines below may
  // assume at most one pattern.
  if (patterns.size() > 1) return Road::Join;
  if (!query_has_relationship(query)) return Road::Node;
  // A relationship was found, so there is a pattern at index 0.
  const auto& elements = patterns[0].elements;
  if (elements.size() != 3) return Road::Linear;
  const auto* rel = std::get_if<ast::RelationshipPattern>(&elements[1]);
  // Any quantifier leaves the single hop, even {1,1}, which walks just one step.
  if (rel && rel->quantifier) return Road::Linear;
  // The tests that walk the clauses come last, when the shape alone has not settled the road.
  return needs_whole_path(query) ? Road::Linear : Road::Hop;
}

std::optional<DbError> check_pattern_where(const Expr& where) {
  // Points to the first match, so the message can show the name as the statement wrote it.
  const Expr::FunctionCall* search = nullptr;
  ast::walk_expr(where, [&](const Expr& e) {
    const auto* call = e.get_if<Expr::FunctionCall>();
    // function_of reads the binding, so the calls in `where` should be bound before this is asked.
    const functions::FunctionDef* f = call ? functions::function_of(*call) : nullptr;
    if (f && f->kind == functions::FunctionKind::VectorSearch) search = call;
    // Arguments and operators are both searched, so a search nested inside another call is refused
    // as well.
    return search ? ast::Walk::Stop : ast::Walk::Descend;
  });
  if (!search) return std::nullopt;
  return DbError::query_execution(
      fmt::format("{}() in WHERE is supported only over a single node pattern", search->name));
}

DbResult<BoundQuery> bind_query(ast::Query& query) {
  BoundQuery out;
  out.relational = query_has_relationship(query);
  out.variables = bound_variables(query, out.relational);
  // Must run before the checks, which then see projections' expressions in place of aliases.
  // Without a set of variables nothing shadows an alias, so any bare name equal to one is
  // replaced.
  if (query.having) replace_aliases(query.having->condition, query, out.variables.value_or(NameSet{}));
  // HAVING's aliases stand for projections, which the road reads already.
  out.road = road_of(query);
  // GROUP BY alone is enough. The loop then adds the other case: with an aggregate projection FIND
  // a, count(b) groups without a GROUP BY, while over a node pattern the flag stays false.
  out.pattern_aggregation = out.relational && query.group_by.has_value();
  for (const auto& p : query.find.projections) {
    const auto* ep = std::get_if<ast::ExpressionProjection>(&p);
    out.pattern_aggregation = out.pattern_aggregation || (out.relational && ep && is_aggregate_call(ep->expr));
  }
  // Needs pattern_aggregation settled, since that decides whether an unknown projection call is
  // let through.
  if (auto r = bind_calls(query, out.pattern_aggregation)) return std::unexpected(std::move(*r));
  if (out.variables)
    if (auto r = check_variables(query, *out.variables)) return std::unexpected(std::move(*r));
  if (auto r = check_group_keys(query)) return std::unexpected(std::move(*r));
  // Only a statement over one node pattern is exempt. Two node patterns such as (a), (b) are not
  // relational, hence the second test.
  if (query.filter && (out.relational || query.from.patterns.size() > 1))
    if (auto r = check_pattern_where(query.filter->condition)) return std::unexpected(std::move(*r));
  return out;
}

std::optional<DbError> check_pattern_shape(const ast::Pattern& pattern) {
  const auto& elements = pattern.elements;
  auto refuse = [](std::string text) { return DbError::query_execution(std::move(text)); };
  // Zero elements is even too, so an empty pattern is refused here and elements[0] below exists.
  if (elements.size() % 2 == 0) return refuse("Linear pattern must alternate node and relationship elements");
  if (!std::holds_alternative<ast::NodePattern>(elements[0])) return refuse("Pattern must start with node");
  // Relationships sit at odd places, each with its node after it: five elements give i = 1 and 3.
  // A single node passes without entering the loop.
  for (size_t i = 1; i + 1 < elements.size(); i += 2) {
    const auto* rel = std::get_if<ast::RelationshipPattern>(&elements[i]);
    if (rel == nullptr) return refuse("Expected relationship in linear pattern");
    if (!std::holds_alternative<ast::NodePattern>(elements[i + 1])) return refuse("Expected node after relationship");
    const auto& q = rel->quantifier;
    // A hop without a quantifier is one step, has no bounds to check, and may name its
    // relationship.
    if (!q) continue;
    // Must come before the comparison of the bounds, which reads *q->max.
    if (!q->max) return refuse("Unbounded quantified traversals are not supported in Path Queries F1; provide an upper bound");
    if (q->min == 0)
      return refuse("Zero-hop quantifiers ({0} or {0,n}) are not supported in Path Queries F1; min must be >= 1");
    // {3,2} is refused here; {2,2} passes and means exactly two steps.
    if (*q->max < q->min)
      return refuse(fmt::format("Quantifier {{{},{}}} has its lower bound above its upper bound; min must be <= max",
                                q->min, *q->max));
    // Reached only by quantified hops, where one name would have to stand for several
    // relationships.
    if (rel->variable) return refuse("Relationship variables on quantified hops are not supported in Path Queries F1");
  }
  return std::nullopt;
}

// Covers calls only; variables in the expression are not checked here.
std::optional<DbError> bind_expression(const Expr& expr, std::string_view clause) { return check_calls(expr, clause); }

}  // namespace zudizid::query::binder
