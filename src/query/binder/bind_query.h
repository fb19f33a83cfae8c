// The binder: what the names of a statement refer to, settled once before
// any road plans or runs it. Its output is the bound statement: the query
// with HAVING's aliases replaced by their expressions and every call bound
// to its function (FunctionCall::bound, read by functions::function_of),
// plus what the roads ask of it (BoundQuery), first of all the road the
// statement runs on (Road): the planner plans that road and the executor
// runs it, and neither asks again.
//
//   auto bound = binder::bind_query(query);     // after validation
//   if (!bound) return std::unexpected(bound.error());
//   ... functions::function_of(call)->kind ...  // no name lookups past here
//
// Aliases: in HAVING, a bare name that is the alias of an expression
// projection (and no variable the pattern binds) stands for that
// projection's expression, so `count(n) AS c ... HAVING c > 2` tests
// count(n) > 2. ORDER BY needs no rewriting: it reads aliases as the
// result's own columns.
//
// The refusals are the statement's first, in this order:
// - a call of an unknown function, or with a wrong number of arguments, in
//   FIND, WHERE, ORDER BY, GROUP BY or HAVING (call_check.h). A call
//   standing as a projection of a relationship-pattern aggregation whose
//   name is no function in any case is left to that road, which names it in
//   its own message ("Unsupported aggregation for relationship patterns");
//   a function name in the wrong case (COUNT) or a wrong count of arguments
//   is refused there as everywhere;
// - a reference to a variable the FROM patterns do not bind, as
//   SemanticValidation "Variable '{}' in {} not found in pattern" with the
//   clause FIND, WHERE, ORDER BY, GROUP BY or HAVING. A node pattern without
//   a variable binds "n"; "path" is bound in a relationship query; ORDER BY
//   and HAVING may name an alias; the arguments of a function that checks
//   its own are not looked at. A relationship query with an unnamed node
//   takes its end names from the references themselves, so its variables
//   are not checked;
// - a GROUP BY key that is not a property or a variable (n.age % 3,
//   degree(n)) as QueryExecution "GROUP BY only supports property
//   expressions", on every road and whether or not anything matches;
// - a vector search call (similar_to, hybrid) in the WHERE of a statement
//   over a relationship pattern or several patterns (check_pattern_where):
//   its search runs over the nodes of one node pattern only;
// - a relationship pattern of the Linear or Join road that no walk can
//   follow (check_pattern_shape: {3,2}, {0,2}, an unbounded quantifier).
// Run, EXPLAIN and PROFILE all bind before they plan, so EXPLAIN refuses
// what a run refuses, with the same message.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "query/parser/ast.h"
#include "storage/db_error.h"

namespace zudizid::query::binder {

using NameSet = std::set<std::string, std::less<>>;

// The road a FIND runs on. The first rule that holds gives it:
//   Join    FROM has several patterns, node-only ones included: each
//           pattern matched, the matches joined, then the path pipeline.
//   Node    FROM has no relationship: start nodes, WHERE, rows or groups.
//   Hop     the one pattern is exactly node, relationship, node, the
//           relationship has no quantifier, and no clause needs the whole
//           path (below): the streamed single hop, aggregates included.
//   Linear  any other relationship pattern: the lazy linear traversal into
//           the path pipeline. A pattern of fewer than three elements is
//           planned here and refused when run.
// What needs the whole path, each test reading only the clauses it names:
//   - a path.* metadata reference (is_path_metadata_name) anywhere in a
//     projection, WHERE, ORDER BY, GROUP BY or HAVING;
//   - INIT, GATHER or RETURN, or a path_eval call anywhere in those clauses;
//   - a path reducer standing as a whole projection (path_sum(...) + 1 as a
//     projection does not count), or in WHERE outside any call's arguments;
//   - a semantic path filter anywhere in WHERE (in a projection it does
//     not count);
//   - a path embedding function anywhere in a projection or WHERE.
// A call counts by its name lowered as the path machine reads it
// (functions::find_function_lowered): every path function matches in any
// case, so this is the function the binder binds the call to, and a call it
// leaves unbound (inside the arguments of a function that checks its own)
// counts the same.
enum class Road : std::uint8_t { Node, Hop, Linear, Join };

struct BoundQuery {
  Road road = Road::Node;
  // FROM has a relationship pattern.
  bool relational = false;
  // A relationship query whose rows are groups (GROUP BY or an aggregate
  // projection).
  bool pattern_aggregation = false;
  // The names FROM binds; none when a relationship query's ends are named
  // by its references.
  std::optional<NameSet> variables;
};

// Binds a validated FIND in place (see above).
DbResult<BoundQuery> bind_query(zql::ast::Query& query);

// The road of `query` (see Road), as bind_query gives it, without binding
// or refusing anything.
Road road_of(const zql::ast::Query& query);

// Whether `e` is a call of an aggregate function, its name in any case.
bool is_aggregate_call(const zql::ast::Expr& e);

// Whether the pattern holds a relationship element.
bool is_relationship_pattern(const zql::ast::Pattern& pattern);

// The variable of a node statement: the first node element's that has one, else "n".
std::string node_statement_variable(const zql::ast::Pattern& pattern);

// Whether `path.{property}` is path metadata: depth, nodes, edges, start,
// end, state or result.
bool is_path_metadata_name(std::string_view property);

// QueryExecution "{name}() in WHERE is supported only over a single node
// pattern" for the first vector search call in `where`; none without one.
// FIND and the write statements over a relationship pattern ask it.
std::optional<DbError> check_pattern_where(const zql::ast::Expr& where);

// The shape of one relationship pattern a path walks, refused as
// QueryExecution before anything is read: elements alternating node and
// relationship from a node; a quantifier with an upper bound, a lower
// bound of at least 1 and not above the upper, and no relationship
// variable. FIND's binding asks it of every relationship pattern of a
// statement on the Linear or Join road; the path walk asks it again.
std::optional<DbError> check_pattern_shape(const zql::ast::Pattern& pattern);

// A write statement's expression in `clause` ("WHERE", "SET"): its calls
// checked and bound as a query's are.
std::optional<DbError> bind_expression(const zql::ast::Expr& expr, std::string_view clause);

// A write statement bound and checked before its transaction begins, the
// first refusal in this order: each SET value of UPDATE bound as "SET" and
// made only of literals, operators and properties of the assigned variable
// (QueryExecution "UPDATE SET {v}.{p} cannot use {the call f(), *, the
// variable w}: a value is made of literals, operators and properties of
// {v}"); WHERE bound as "WHERE"; over a relationship pattern,
// check_pattern_where. Nothing of the graph is read.
std::optional<DbError> bind_update(const zql::ast::UpdateStmt& update);
std::optional<DbError> bind_delete(const zql::ast::DeleteStmt& del);

}  // namespace zudizid::query::binder
