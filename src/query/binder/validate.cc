/*
 * Applies semantic rules to a parsed statement and yields either the first refusal or a list of
 * warnings. The Statement overload strips the wrapping statements and hands the inner one to the
 * overload for its kind. For a query, the expressions are gathered together with the clause they
 * stand in, and numbered rules go over them in turn, so the order of the rules decides which
 * message a query that breaks several of them gets. Calls are classified by the kind in their
 * registry entry, and whether the query has a single pattern with a relationship is worked out
 * once and shared by the path rules.
 */
#include "query/binder/validate.h"

#include <array>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "query/functions/function_registry.h"
#include "query/binder/bind_query.h"
#include "query/parser/expr_walk.h"

namespace zudizid::query::binder {

namespace {

namespace ast = zql::ast;
using ast::Expr;
using ast::find_expr;
using common::ascii_iequals;
using ast::walk_expr;
using ast::Walk;
using Refusal = std::optional<std::string>;

using functions::FunctionKind;
using functions::PathEmbeddingOp;

// The function a call spells in any case: these rules name the function
// even where the binder, later, refuses its spelling.
const functions::FunctionDef* spelled(const Expr::FunctionCall& c) { return functions::find_function_any_case(c.name); }

// A name the registry does not have is of no kind at all, so rules that refuse one kind let it
// through, while having_check, which accepts listed kinds, refuses it.
bool is_kind(const Expr::FunctionCall& c, FunctionKind kind) {
  const functions::FunctionDef* f = spelled(c);
  return f && f->kind == kind;
}

// Whether `e` calls a function of `kind` anywhere.
bool calls_kind(const Expr& e, FunctionKind kind) {
  return find_expr(e, [&](const Expr& x) {
           const auto* c = x.get_if<Expr::FunctionCall>();
           return c && is_kind(*c, kind);
         }) != nullptr;
}

// Where an expression stands in a query.
enum class Position { Find, Where, OrderBy, GroupBy, Having };

std::string_view clause_name(Position p) {
  switch (p) {
    case Position::Find: return "FIND";
    case Position::Where: return "WHERE";
    case Position::OrderBy: return "ORDER BY";
    case Position::GroupBy: return "GROUP BY";
    case Position::Having: return "HAVING";
  }
  // Reached only by a value outside the enumerators. With no default label in the switch, a
  // compiler can warn when a new Position has no name here.
  return "";
}

DbError refuse(std::string message) { return DbError::semantic_validation(std::move(message)); }

// A call of a path reducer reached through operators only.
bool expr_uses_path_reducer(const Expr& e) {
  // walk_expr gives true when the callback stopped it. Calls of other kinds are skipped along with
  // their arguments, so path_sum(x) + 1 counts, but a path_sum inside such a call does not.
  return walk_expr(e, [](const Expr& x) {
    if (const auto* c = x.get_if<Expr::FunctionCall>()) return is_kind(*c, FunctionKind::PathReducer) ? Walk::Stop : Walk::Skip;
    return Walk::Descend;
  });
}

// Both parts are compared exactly, case included, and the name given to the variable is all that
// marks it as the path.
bool references_path_property(const Expr& e, std::string_view name) {
  return find_expr(e, [&](const Expr& x) {
           const auto* p = x.get_if<Expr::Property>();
           return p && p->variable == "path" && p->property == name;
         }) != nullptr;
}

// Literals and graph-function calls only (the HAVING allowed without GROUP
// BY): operands of operators must be literals or such expressions; a call
// must name a graph function, and its arguments may also be properties.
bool is_algorithm_only(const Expr& e) {
  // Holds the addresses of nodes that are direct arguments of an accepted call. This works because
  // the tree stays in place during the walk.
  std::set<const Expr*> call_arguments;
  const bool refused = walk_expr(e, [&](const Expr& x) {
    switch (x.kind()) {
      case Expr::Kind::Literal:
        return Walk::Skip;
      case Expr::Kind::Property:
        // Only a property that is itself an argument passes. For a graph function g, g(n.x) is
        // accepted, but g(n.x + 1) is refused because n.x is then an operand, not an argument.
        return call_arguments.contains(&x) ? Walk::Skip : Walk::Stop;
      case Expr::Kind::Wildcard:
        return Walk::Stop;
      case Expr::Kind::FunctionCall: {
        const auto& c = *x.get_if<Expr::FunctionCall>();
        if (!is_kind(c, FunctionKind::Algorithm)) return Walk::Stop;
        // The arguments must be recorded before Descend, since the walk visits them next and the
        // Property case looks them up.
        for (const Expr& a : c.args) call_arguments.insert(&a);
        return Walk::Descend;
      }
      default:
        return Walk::Descend;
    }
  });
  // The walk stops only on a forbidden node, so running to the end means the whole expression is
  // allowed.
  return !refused;
}

// HAVING content: grouped properties, aggregation or algorithm calls.
Refusal having_check(const Expr& cond, const std::vector<Expr>& group_by) {
  Refusal out;
  walk_expr(cond, [&](const Expr& e) {
    if (const auto* p = e.get_if<Expr::Property>()) {
      // A reference without a property part has no column to look for in GROUP BY, so it passes.
      if (p->property.empty()) return Walk::Skip;
      // The whole property expression must equal a whole GROUP BY expression: grouping by n.x
      // admits n.x, but grouping by n.x + 1 does not.
      for (const Expr& g : group_by)
        if (g == e) return Walk::Skip;
      out = fmt::format("Column {}.{} must appear in GROUP BY to use in HAVING", p->variable, p->property);
      return Walk::Stop;
    }
    if (const auto* c = e.get_if<Expr::FunctionCall>()) {
      if (is_kind(*c, FunctionKind::Aggregate) || is_kind(*c, FunctionKind::GroupFunction)) return Walk::Descend;
      // The arguments of an algorithm call are not visited, so properties in them need not be
      // grouped.
      if (is_kind(*c, FunctionKind::Algorithm)) return Walk::Skip;
      out = fmt::format("HAVING can only use aggregation or algorithm functions, got: {}", c->name);
      return Walk::Stop;
    }
    return Walk::Descend;
  });
  return out;
}

bool is_string_literal(const Expr& e) {
  const auto* l = e.get_if<Expr::Literal>();
  return l && l->value.kind() == PropertyValue::Kind::String;
}

// The count is tested first, so the two index accesses are in range whatever the call was given.
bool two_string_literals(const Expr::FunctionCall& c) {
  return c.args.size() == 2 && is_string_literal(c.args[0]) && is_string_literal(c.args[1]);
}

bool is_find(Position p) { return p == Position::Find; }

// One embedding family's refusal for a call, or none (then the walk goes on
// into the call's arguments).
using CallRule = Refusal (*)(const Expr::FunctionCall&, Position, bool path_shaped);

// What an embedding function of one family (pattern_ or path_) computes;
// None for any other call.
PathEmbeddingOp embedding_op(const Expr::FunctionCall& c, bool over_pattern) {
  // A call of the other family yields None, which matches no branch of the caller's rule. That is
  // how each rule leaves the other family's functions alone.
  const functions::FunctionDef* f = spelled(c);
  if (!f || f->kind != FunctionKind::PathEmbedding || f->over_pattern != over_pattern) return PathEmbeddingOp::None;
  return f->embedding;
}

// Tests run in the order pattern shape, clause, arguments, and the first failure gives the
// message. A call with the wrong arguments over a lone node is therefore reported for its shape.
Refusal pattern_embedding_rule(const Expr::FunctionCall& c, Position pos, bool path_shaped) {
  const PathEmbeddingOp op = embedding_op(c, true);
  constexpr std::string_view kShape =
      "Pattern embedding functions are only supported for a single path pattern with at least one relationship in "
      "PatternEmbedding E-3";
  if (op == PathEmbeddingOp::Embedding) {
    if (!path_shaped) return std::string(kShape);
    if (pos == Position::Where)
      return std::string("pattern_embedding(node_model, edge_model) is only supported in FIND in PatternEmbedding E-3");
    // WHERE was answered above with its own wording, so this covers ORDER BY, GROUP BY and HAVING.
    if (!is_find(pos))
      return fmt::format("pattern_embedding(node_model, edge_model) is not supported in {} in PatternEmbedding E-3",
                         clause_name(pos));
    if (!two_string_literals(c))
      return std::string(
          "pattern_embedding(node_model, edge_model) requires exactly 2 string literal model names in "
          "PatternEmbedding E-3");
  } else if (op == PathEmbeddingOp::HasEmbeddings) {
    if (!path_shaped) return std::string(kShape);
    if (pos != Position::Find && pos != Position::Where)
      return fmt::format(
          "pattern_has_embeddings(node_model, edge_model) is not supported in {} in PatternEmbedding E-3",
          clause_name(pos));
    // Must come before the check for two literals, which would also catch a single argument but
    // would not tell the user that the form was replaced.
    if (c.args.size() == 1)
      return std::string(
          "pattern_has_embeddings(\"model\") was replaced in PatternEmbedding E-3; use "
          "pattern_has_embeddings(node_model, edge_model)");
    if (!two_string_literals(c))
      return std::string(
          "pattern_has_embeddings(node_model, edge_model) requires exactly 2 string literal model names in "
          "PatternEmbedding E-3");
  } else if (op == PathEmbeddingOp::Retired) {
    // Refused in every clause and with any arguments, so neither the shape nor the count is looked
    // at.
    return std::string(
        "pattern_embedding_similarity(...) is no longer the official PatternEmbedding surface in E-3; use "
        "pattern_embedding(node_model, edge_model)");
  }
  return std::nullopt;
}

// The first two operations test shape before arguments, as the pattern_ family does. The other
// three count their arguments first, so path_knn_references with 3 arguments over a lone node is
// reported for the count. For those three only the number of arguments is tested here, not whether
// they are string literals.
Refusal path_embedding_rule(const Expr::FunctionCall& c, Position pos, bool path_shaped) {
  const PathEmbeddingOp op = embedding_op(c, false);
  constexpr std::string_view kShape =
      "Path embedding functions are only supported for a single path pattern with at least one relationship in "
      "PathEmbedding E-7";
  const size_t argc = c.args.size();
  if (op == PathEmbeddingOp::Embedding) {
    if (!path_shaped) return std::string(kShape);
    if (pos == Position::Where)
      return std::string("path_embedding(node_model, edge_model) is only supported in FIND in PathEmbedding E-7");
    if (!is_find(pos))
      return fmt::format("path_embedding(node_model, edge_model) is not supported in {} in PathEmbedding E-7",
                         clause_name(pos));
    if (!two_string_literals(c))
      return std::string(
          "path_embedding(node_model, edge_model) requires exactly 2 string literal model names in PathEmbedding E-7");
  } else if (op == PathEmbeddingOp::HasEmbeddings) {
    if (!path_shaped) return std::string(kShape);
    if (pos != Position::Find && pos != Position::Where)
      return fmt::format("path_has_embeddings(node_model, edge_model) is not supported in {} in PathEmbedding E-7",
                         clause_name(pos));
    if (argc == 1)
      return std::string(
          "path_has_embeddings(\"model\") was replaced in PathEmbedding E-7; use path_has_embeddings(node_model, "
          "edge_model)");
    if (!two_string_literals(c))
      return std::string(
          "path_has_embeddings(node_model, edge_model) requires exactly 2 string literal model names in PathEmbedding "
          "E-7");
  } else if (op == PathEmbeddingOp::AnomalyScore) {
    if (argc != 2)
      return fmt::format(
          "path_anomaly_score requires exactly 2 arguments: path_anomaly_score(node_model, edge_model), got {} "
          "(PathAnomaly E-10)",
          argc);
    if (!path_shaped)
      return std::string(
          "path_anomaly_score requires a single linear path-aware pattern with at least one relationship (PathAnomaly "
          "E-10)");
    // Three clauses are refused one by one, which leaves FIND and WHERE open to
    // path_anomaly_score.
    if (pos == Position::OrderBy)
      return std::string(
          "path_anomaly_score cannot be used directly in ORDER BY in PathAnomaly E-10; project it with an alias in "
          "FIND");
    if (pos == Position::GroupBy) return std::string("path_anomaly_score cannot be used in GROUP BY in PathAnomaly E-10");
    if (pos == Position::Having) return std::string("path_anomaly_score cannot be used in HAVING in PathAnomaly E-10");
  } else if (op == PathEmbeddingOp::KnnReferences) {
    if (argc != 4)
      return fmt::format(
          "path_knn_references requires exactly 4 arguments: path_knn_references(node_model, edge_model, k, "
          "min_score), got {} (PathKNN E-9/E-10)",
          argc);
    if (!path_shaped)
      return std::string(
          "path_knn_references requires a single linear path-aware pattern with at least one relationship (PathKNN "
          "E-9/E-10)");
    // Here WHERE is refused as well, because the result is a list. With the three tests below,
    // FIND is the only clause left.
    if (pos == Position::Where)
      return std::string(
          "path_knn_references returns a List and cannot be used in WHERE; project it with an alias in FIND (PathKNN "
          "E-9)");
    if (pos == Position::OrderBy)
      return std::string(
          "path_knn_references cannot be used directly in ORDER BY; project it with an alias in FIND");
    if (pos == Position::GroupBy) return std::string("path_knn_references cannot be used in GROUP BY");
    if (pos == Position::Having) return std::string("path_knn_references cannot be used in HAVING");
  } else if (op == PathEmbeddingOp::Similarity) {
    if (argc != 3)
      return fmt::format(
          "path_embedding_similarity requires exactly 3 arguments: path_embedding_similarity(ref_name, node_model, "
          "edge_model), got {}. The old 1- or 2-argument form is no longer valid \u2014 see PathSimilarity E-8.",
          argc);
    if (!path_shaped)
      return std::string(
          "path_embedding_similarity requires a single linear path-aware pattern with at least one relationship "
          "(PathSimilarity E-8)");
    // As with the anomaly score, FIND and WHERE remain allowed; sorting has to go through an alias
    // projected in FIND.
    if (pos == Position::OrderBy)
      return std::string(
          "path_embedding_similarity cannot be used directly in ORDER BY in PathSimilarity E-8; project it with an "
          "alias in FIND and ORDER BY the alias");
    if (pos == Position::GroupBy)
      return std::string("path_embedding_similarity cannot be used in GROUP BY in PathSimilarity E-8");
    if (pos == Position::Having)
      return std::string("path_embedding_similarity cannot be used in HAVING in PathSimilarity E-8");
  }
  return std::nullopt;
}

Refusal embedding_check(const Expr& e, Position pos, bool path_shaped) {
  // Each rule gets a full walk of its own, so a refusal from the pattern_ family wins over one
  // from the path_ family even when the path_ call stands earlier in the expression.
  for (CallRule rule : {&pattern_embedding_rule, &path_embedding_rule}) {
    Refusal out;
    walk_expr(e, [&](const Expr& x) {
      const auto* c = x.get_if<Expr::FunctionCall>();
      if (!c) return Walk::Descend;
      out = rule(*c, pos, path_shaped);
      // An accepted call is still descended into, so embedding calls nested in its arguments are
      // checked too.
      return out ? Walk::Stop : Walk::Descend;
    });
    if (out) return out;
  }
  return std::nullopt;
}

// The query's expressions by position, in rule order.
struct Positioned {
  // Points into the query, which must outlive the list and stay unchanged while it is in use.
  const Expr* expr;
  Position pos;
};

std::vector<const Expr*> projection_exprs(const ast::Query& q) {
  std::vector<const Expr*> out;
  // Projections of other forms carry no ExpressionProjection and are left out, so the rules built
  // on this list do not see them.
  for (const auto& p : q.find.projections)
    if (const auto* e = std::get_if<ast::ExpressionProjection>(&p)) out.push_back(&e->expr);
  return out;
}

// The order of the pushes matters: within one rule, an offending FIND expression is reported
// before one in WHERE, then ORDER BY, GROUP BY and HAVING. The RETURN, INIT and GATHER parts are
// not in the list.
std::vector<Positioned> positioned_exprs(const ast::Query& q) {
  std::vector<Positioned> out;
  for (const Expr* e : projection_exprs(q)) out.push_back({e, Position::Find});
  if (q.filter) out.push_back({&q.filter->condition, Position::Where});
  if (q.order_by)
    for (const auto& item : q.order_by->items) out.push_back({&item.expression, Position::OrderBy});
  if (q.group_by)
    for (const Expr& g : q.group_by->expressions) out.push_back({&g, Position::GroupBy});
  if (q.having) out.push_back({&q.having->condition, Position::Having});
  return out;
}

// Returns at the first broken rule, and later rules lean on earlier ones having passed. Moving a
// rule changes the message some queries get and can undo what a later rule takes for granted.
DbResult<std::vector<ValidationWarning>> validate_query(const ast::Query& q) {
  const bool path_shaped = is_path_shaped(q);
  // A static empty list gives both arms of the conditional the same const lvalue type, so groups
  // refers to the query's own list without a copy and never to a temporary.
  static const std::vector<Expr> kNoGroups;
  const std::vector<Expr>& groups = q.group_by ? q.group_by->expressions : kNoGroups;

  // 1-2: HAVING.
  if (q.having) {
    // Without GROUP BY, only literals, operators and algorithm calls get past this line. Such a
    // condition also passes having_check with an empty group list, since algorithm calls are
    // skipped there.
    if (!q.group_by && !is_algorithm_only(q.having->condition)) return std::unexpected(refuse("HAVING clause requires GROUP BY"));
    if (auto r = having_check(q.having->condition, groups)) return std::unexpected(refuse(std::move(*r)));
  }
  // 3: no aggregation in WHERE.
  if (q.filter && find_expr(q.filter->condition, [](const Expr& e) { return is_aggregate_call(e); }))
    return std::unexpected(refuse("Aggregation functions not allowed in WHERE clause. Use HAVING instead."));
  // 4: INIT / GATHER.
  if ((!q.init.empty() || !q.gather.empty()) && !path_shaped)
    return std::unexpected(refuse(
        "INIT/GATHER are only supported for a single pattern with at least one relationship in Path Queries F4-B"));
  // 5: path_eval placement.
  const auto positioned = positioned_exprs(q);
  for (const auto& [e, pos] : positioned) {
    if (pos == Position::Find || pos == Position::Where) continue;
    // Unlike the reducer rule below, this finds a path_eval nested in another call's arguments as
    // well.
    if (calls_kind(*e, FunctionKind::PathEval))
      return std::unexpected(refuse(fmt::format("path_eval(\"...\") is not supported in {} in Path Queries F4-B", clause_name(pos))));
  }
  // 6: path reducers.
  for (const auto& [e, pos] : positioned) {
    // HAVING needs no test here: a reducer reached through operators was already refused by
    // having_check, which does not list that kind.
    if (pos != Position::OrderBy && pos != Position::GroupBy) continue;
    if (expr_uses_path_reducer(*e))
      return std::unexpected(refuse(fmt::format(
          "Path reducers (path_sum, path_min, path_max, path_avg) are not supported in {} in Path Queries F3",
          clause_name(pos))));
  }
  // 7: RETURN.
  if (q.return_expr) {
    // The shape is tested before the clauses, so RETURN over a lone node with ORDER BY is reported
    // for the missing relationship.
    if (!path_shaped)
      return std::unexpected(refuse("RETURN requires a path pattern with at least one relationship in Path Queries F4-C"));
    if (q.order_by) return std::unexpected(refuse("RETURN is not supported with ORDER BY in Path Queries F4-C"));
    if (q.group_by) return std::unexpected(refuse("RETURN is not supported with GROUP BY in Path Queries F4-C"));
    if (q.having) return std::unexpected(refuse("RETURN is not supported with HAVING in Path Queries F4-C"));
  }
  // 8: path.result needs RETURN.
  if (!q.return_expr) {
    for (const auto& [e, pos] : positioned) {
      // Only FIND and WHERE are looked at, so that path.result in ORDER BY or GROUP BY gets the
      // message of rule 10 instead.
      if (pos != Position::Find && pos != Position::Where) continue;
      if (references_path_property(*e, "result"))
        return std::unexpected(refuse("path.result requires a RETURN clause in Path Queries F4-C"));
    }
  }
  // 9: path metadata in WHERE.
  if (q.filter) {
    // The loop runs by name, so a condition using both path.end and path.start is refused for
    // start. The name result is absent from the list: with a RETURN clause it may stand in WHERE.
    for (std::string_view name : {"start", "end", "state"})
      if (references_path_property(q.filter->condition, name))
        return std::unexpected(
            refuse(fmt::format("path.{} is not allowed in WHERE in Path Queries F4-C; use it in FIND", name)));
  }
  // 10: path.result placement.
  for (const auto& [e, pos] : positioned) {
    // A query that gets here with ORDER BY or GROUP BY has no RETURN, since rule 7 refused that
    // pairing. The message therefore speaks of the clause and not of a missing RETURN.
    if (pos != Position::OrderBy && pos != Position::GroupBy) continue;
    if (references_path_property(*e, "result"))
      return std::unexpected(
          refuse(fmt::format("path.result is not supported in {} in Path Queries F4-C", clause_name(pos))));
  }
  // 11-12: semantic path filters.
  if (q.filter && !path_shaped && calls_kind(q.filter->condition, FunctionKind::PathFilter))
    return std::unexpected(refuse(
        "Semantic path filters are only supported for a single path pattern with at least one relationship in Path "
        "Queries F4-D.1"));
  for (const auto& [e, pos] : positioned) {
    // WHERE is the one clause that takes these filters, and the check above has already settled
    // its shape.
    if (pos == Position::Where || !calls_kind(*e, FunctionKind::PathFilter)) continue;
    if (pos == Position::Find)
      return std::unexpected(refuse("Semantic path filters are only supported in WHERE in Path Queries F4-D.1"));
    return std::unexpected(refuse(
        fmt::format("Semantic path filters are not supported in {} in Path Queries F4-D.1", clause_name(pos))));
  }
  // 13: embedding functions.
  for (const auto& [e, pos] : positioned)
    if (auto r = embedding_check(*e, pos, path_shaped)) return std::unexpected(refuse(std::move(*r)));
  // 14: advisory.
  std::vector<ValidationWarning> warnings;
  // Only FIND projections can silence this warning; an aggregate used in HAVING or ORDER BY alone
  // does not.
  if (q.group_by) {
    bool aggregates = false;
    for (const Expr* e : projection_exprs(q)) aggregates = aggregates || is_aggregate_call(*e);
    if (!aggregates)
      warnings.push_back({"GROUP BY without aggregations in SELECT - consider if this is intended", 0});
  }
  return warnings;
}

// Requires at least one assignment, and every assigned variable must be bound by the pattern. The
// first unbound one, in the order written, is reported.
DbResult<std::vector<ValidationWarning>> validate_update(const ast::UpdateStmt& u) {
  if (u.assignments.empty()) return std::unexpected(refuse("UPDATE requires at least one SET assignment"));
  std::set<std::string, std::less<>> bound;
  for (const auto& el : u.pattern.elements) {
    // The generic visitor takes nodes and relationships alike, so SET may assign to a
    // relationship's variable. Unnamed elements add nothing.
    std::visit([&](const auto& p) {
      if (p.variable) bound.insert(*p.variable);
    }, el);
  }
  // A node statement whose node is unnamed updates it as "n".
  if (!is_relationship_pattern(u.pattern)) bound.insert(node_statement_variable(u.pattern));
  for (const auto& a : u.assignments)
    if (!bound.contains(a.variable))
      return std::unexpected(refuse(fmt::format("Variable '{}' in SET not found in pattern", a.variable)));
  std::vector<ValidationWarning> warnings;
  // Either a WHERE or a LIMIT is enough to silence this, whereas a DELETE with only a LIMIT still
  // gets a warning.
  if (!u.filter && !u.limit) warnings.push_back({"UPDATE without WHERE will modify ALL matching nodes", 2});
  return warnings;
}

}  // namespace

// The count is tested first, so patterns[0] exists when it is read. A pattern (a)-[r]->(b)
// qualifies, a lone (a) does not, and neither do two patterns, even if both hold relationships.
bool is_path_shaped(const zql::ast::Query& query) {
  if (query.from.patterns.size() != 1) return false;
  for (const auto& el : query.from.patterns[0].elements)
    if (std::holds_alternative<zql::ast::RelationshipPattern>(el)) return true;
  return false;
}

DbResult<std::vector<ValidationWarning>> validate(const zql::ast::Statement& statement) {
  // Explain and Profile hold one statement each; their chain is walked
  // without recursion.
  const zql::ast::Statement* s = &statement;
  // Once set by any Explain or Profile in the chain, this stays set, whatever wrappers follow. A
  // Sketch wrapper does not set it, so warnings about its inner statement are kept.
  bool drop_warnings = false;
  for (;;) {
    if (const auto* e = std::get_if<zql::ast::ExplainStmt>(&s->node)) {
      s = &*e->statement;
      drop_warnings = true;
    } else if (const auto* p = std::get_if<zql::ast::ProfileStmt>(&s->node)) {
      s = &*p->statement;
      drop_warnings = true;
    } else if (const auto* k = std::get_if<zql::ast::SketchStmt>(&s->node)) {
      s = &*k->operation;
    } else {
      // The first statement that is none of the three wrappers ends the chain and is the one
      // validated.
      break;
    }
  }
  // Statement kinds without a branch below keep this value, so they are accepted with no warnings.
  DbResult<std::vector<ValidationWarning>> out = std::vector<ValidationWarning>{};
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        // The test is made at compile time so that validate(node) is instantiated only for the
        // four kinds that have an overload of their own.
        if constexpr (std::is_same_v<T, zql::ast::Query> || std::is_same_v<T, zql::ast::AddStmt> ||
                      std::is_same_v<T, zql::ast::UpdateStmt> || std::is_same_v<T, zql::ast::DeleteStmt>)
          out = validate(node);
      },
      s->node);
  // A refusal passes through untouched, so explaining an invalid statement still fails. The test
  // of out also guards the access, as a refused result has no list to clear.
  if (out && drop_warnings) out->clear();
  return out;
}

DbResult<std::vector<ValidationWarning>> validate(const zql::ast::Query& query) { return validate_query(query); }

DbResult<std::vector<ValidationWarning>> validate(const zql::ast::AddStmt& add) {
  // An empty pattern is the only thing refused here, and an accepted statement carries no
  // warnings.
  if (add.pattern.elements.empty()) return std::unexpected(refuse("CREATE requires at least one node or edge"));
  return std::vector<ValidationWarning>{};
}

DbResult<std::vector<ValidationWarning>> validate(const zql::ast::UpdateStmt& update) { return validate_update(update); }

// A missing WHERE is never refused, only warned about. A LIMIT changes the text and lowers the
// number from 2 to 1 but does not remove the warning, and with a WHERE the LIMIT plays no part.
DbResult<std::vector<ValidationWarning>> validate(const zql::ast::DeleteStmt& del) {
  if (del.filter) return std::vector<ValidationWarning>{};
  return std::vector<ValidationWarning>{
      del.limit ? ValidationWarning{"DELETE without WHERE but with LIMIT - still dangerous", 1}
                : ValidationWarning{"DELETE without WHERE will delete ALL matching nodes", 2}};
}

}  // namespace zudizid::query::binder
