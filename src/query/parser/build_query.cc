/*
 * Turns the parse tree of a query into an ast::Query by walking child nodes and switching on their
 * grammar rule. build_query hands the clause nodes it recognises to builders, local ones or those
 * of build_clauses.h, and these descend to build_expression, build_pattern and
 * build_property_value for the inner parts. Children with an unexpected rule are skipped rather
 * than refused, so errors come from a failing builder or from a required part found absent. A
 * failure travels up as std::unexpected, and the partly built Query is dropped.
 */
#include "query/parser/build_query.h"

#include <optional>

#include "query/parser/build_clauses.h"
#include "query/parser/build_expression.h"
#include "query/parser/build_pattern.h"
#include "query/parser/text_scan.h"

namespace zudizid::query::zql::parser {

using grammar::GrammarRule;
using grammar::ParseNode;

namespace {

// An expression child decides the kind of projection, and the identifier is then its optional
// alias: expression a.x with identifier n gives {a.x, n}, while identifier a alone gives
// AllProjection{a}.
DbResult<ast::Projection> build_projection(const ParseNode& node) {
  std::optional<ast::Expr> expr;
  std::optional<std::string> alias;
  for (ParseNode c : node.children()) {
    if (c.rule() == GrammarRule::expression) {
      auto e = build_expression(c);
      if (!e) return std::unexpected(e.error());
      expr = std::move(*e);
    } else if (c.rule() == GrammarRule::identifier) {
      alias = std::string(c.text());
    }
  }
  // v.* leaves only the variable's identifier.
  if (!expr && alias) return ast::AllProjection{std::move(*alias)};
  if (!expr) return build_error("Invalid projection");
  return ast::ExpressionProjection{std::move(*expr), std::move(alias)};
}

DbResult<ast::FindClause> build_find(const ParseNode& node) {
  ast::FindClause find;
  for (ParseNode c : node.children()) {
    if (c.rule() == GrammarRule::distinct_kw) {
      find.distinct = true;
    } else if (c.rule() == GrammarRule::projection_list) {
      for (ParseNode p : c.children()) {
        if (p.rule() != GrammarRule::projection) continue;
        auto proj = build_projection(p);
        if (!proj) return std::unexpected(proj.error());
        find.projections.push_back(std::move(*proj));
      }
    }
  }
  // A projection list that yielded nothing becomes one wildcard, so a FindClause returned from
  // here holds at least one projection.
  if (find.projections.empty()) find.projections.emplace_back(ast::WildcardProjection{});
  return find;
}

// Patterns keep their text order, and the first one that fails ends the clause. Finding none is no
// error here: the result is then an empty list.
DbResult<ast::FromClause> build_from(const ParseNode& node) {
  ast::FromClause from;
  for (ParseNode c : node.children()) {
    if (c.rule() != GrammarRule::pattern_list) continue;
    for (ParseNode p : c.children()) {
      if (p.rule() != GrammarRule::pattern) continue;
      auto pattern = build_pattern(p);
      if (!pattern) return std::unexpected(pattern.error());
      from.patterns.push_back(std::move(*pattern));
    }
  }
  return from;
}

DbResult<ast::GroupByClause> build_group_by(const ParseNode& node) {
  ast::GroupByClause group;
  for (ParseNode c : node.children()) {
    if (c.rule() != GrammarRule::expression_list) continue;
    for (ParseNode e : c.children()) {
      if (e.rule() != GrammarRule::expression) continue;
      auto x = build_expression(e);
      if (!x) return std::unexpected(x.error());
      group.expressions.push_back(std::move(*x));
    }
  }
  return group;
}

DbResult<ast::HavingClause> build_having(const ParseNode& node) {
  for (ParseNode c : node.children()) {
    if (c.rule() != GrammarRule::expression) continue;
    auto e = build_expression(c);
    if (!e) return std::unexpected(e.error());
    return ast::HavingClause{std::move(*e)};
  }
  return build_error("Invalid HAVING clause");
}

DbResult<ast::OrderByClause> build_order_by(const ParseNode& node) {
  ast::OrderByClause order;
  for (ParseNode item : node.children()) {
    if (item.rule() != GrammarRule::order_item) continue;
    std::optional<ast::Expr> expr;
    // Set anew for each item, so a DESC on one item does not carry over to the next: x DESC, y
    // gives Desc, Asc.
    ast::OrderDirection dir = ast::OrderDirection::Asc;
    for (ParseNode c : item.children()) {
      if (c.rule() == GrammarRule::order_direction) {
        // The comparison below ignores case, so a copy is folded with plain ASCII arithmetic: 'D'
        // is 68, and 68 - 65 + 97 = 100 is 'd'.
        std::string lower(c.text());
        for (char& ch : lower) {
          if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        dir = lower == "desc" ? ast::OrderDirection::Desc : ast::OrderDirection::Asc;
      } else if (c.rule() == GrammarRule::expression) {
        auto e = build_expression(c);
        if (!e) return std::unexpected(e.error());
        expr = std::move(*e);
      }
    }
    if (!expr) return build_error("Missing expression in ORDER BY");
    order.items.push_back(ast::OrderByItem{std::move(*expr), dir});
  }
  return order;
}

// The first number child is the timestamp. Text that read_count refuses gives "Invalid timestamp",
// while a node without a number gives "Invalid TIME clause".
DbResult<ast::TimeTravelClause> build_time(const ParseNode& node) {
  for (ParseNode c : node.children()) {
    if (c.rule() != GrammarRule::number) continue;
    auto v = grammar::read_count(c.text());
    if (!v) return build_error("Invalid timestamp");
    return ast::TimeTravelClause{*v};
  }
  return build_error("Invalid TIME clause");
}

// Format and options are gathered independently, so their order in the node does not matter.
// Without a format child, out.format keeps the value it starts with.
DbResult<ast::ExportClause> build_export(const ParseNode& node) {
  ast::ExportClause out;
  for (ParseNode c : node.children()) {
    if (c.rule() == GrammarRule::export_format) {
      for (ParseNode f : c.children()) {
        switch (f.rule()) {
          case GrammarRule::export_arrow: out.format = {ast::ExportFormat::Kind::Arrow, {}}; break;
          case GrammarRule::export_csv: out.format = {ast::ExportFormat::Kind::Csv, {}}; break;
          case GrammarRule::export_json: out.format = {ast::ExportFormat::Kind::Json, {}}; break;
          case GrammarRule::export_parquet: {
            std::string target;
            for (ParseNode s : f.children()) {
              if (s.rule() == GrammarRule::string) {
                target = string_literal(s.text());
                break;
              }
            }
            out.format = {ast::ExportFormat::Kind::Parquet, std::move(target)};
            break;
          }
          default: break;
        }
      }
    } else if (c.rule() == GrammarRule::export_options) {
      for (ParseNode opt : c.children()) {
        if (opt.rule() != GrammarRule::export_option) continue;
        std::optional<std::string> key;
        std::optional<PropertyValue> value;
        for (ParseNode k : opt.children()) {
          if (k.rule() == GrammarRule::identifier && !key) key = std::string(k.text());
          if (k.rule() == GrammarRule::value) {
            auto v = build_property_value(k);
            if (!v) return std::unexpected(v.error());
            value = std::move(*v);
          }
        }
        // An option is stored when both parts were found. A repeated key keeps the later value: k
        // set to 1 and then to 2 leaves 2.
        if (key && value) out.options.insert_or_assign(std::move(*key), std::move(*value));
      }
    }
  }
  return out;
}

// On success the value moves into slot, replacing what was there; on failure slot stays untouched
// and the error moves into error. Slot is a separate type parameter so that a T can go into a
// std::optional<T>, as with find and from.
template <class T, class Slot>
bool assign(DbResult<T>&& r, Slot& slot, std::optional<DbError>& error) {
  if (!r) {
    error = std::move(r.error());
    return false;
  }
  slot = std::move(*r);
  return true;
}

}  // namespace

DbResult<ast::Query> build_query(const ParseNode& node) {
  std::optional<ast::FindClause> find;
  std::optional<ast::FromClause> from;
  ast::Query q;
  std::optional<DbError> err;
  for (ParseNode body : node.children()) {
    if (body.rule() != GrammarRule::query_body) continue;
    for (ParseNode c : body.children()) {
      bool ok = true;
      switch (c.rule()) {
        case GrammarRule::find_clause: ok = assign(build_find(c), find, err); break;
        case GrammarRule::from_clause: ok = assign(build_from(c), from, err); break;
        case GrammarRule::where_clause: ok = assign(build_where_clause(c), q.filter, err); break;
        case GrammarRule::init_clause: {
          auto t = build_clause_text(c, GrammarRule::init_clause, "INIT");
          // INIT texts are appended, so repeated clauses add up in text order, whereas assign lets
          // the last one win. The assignment inside the condition is intended: it records the
          // outcome in ok for the check after the switch.
          if ((ok = t.has_value())) q.init.push_back(std::move(*t)); else err = t.error();
          break;
        }
        case GrammarRule::gather_clause: {
          auto t = build_clause_text(c, GrammarRule::gather_clause, "GATHER");
          if ((ok = t.has_value())) q.gather.push_back(std::move(*t)); else err = t.error();
          break;
        }
        case GrammarRule::return_clause:
          ok = assign(build_clause_text(c, GrammarRule::return_clause, "RETURN"), q.return_expr, err);
          break;
        case GrammarRule::group_clause: ok = assign(build_group_by(c), q.group_by, err); break;
        case GrammarRule::having_clause: ok = assign(build_having(c), q.having, err); break;
        case GrammarRule::order_clause: ok = assign(build_order_by(c), q.order_by, err); break;
        case GrammarRule::limit_clause: ok = assign(build_limit_clause(c), q.limit, err); break;
        case GrammarRule::time_clause: ok = assign(build_time(c), q.time_travel, err); break;
        case GrammarRule::export_clause: ok = assign(build_export(c), q.export_clause, err); break;
        default: break;
      }
      // A false ok means err was filled, by assign or by the INIT and GATHER cases, which makes
      // the dereference valid. A new case must keep this pairing.
      if (!ok) return std::unexpected(std::move(*err));
    }
  }
  // Checked after the walk, so an error inside a clause wins: a query with a bad LIMIT and no FROM
  // reports the LIMIT error.
  if (!find) return build_error("Missing FIND clause");
  if (!from) return build_error("Missing FROM clause");
  q.find = std::move(*find);
  q.from = std::move(*from);
  return q;
}

}  // namespace zudizid::query::zql::parser
