// ADD, UPDATE and DELETE over a transaction the dispatcher began. They only
// buffer writes (and take node locks) in it; the dispatcher commits, or
// drops the transaction on any error, so a statement lands whole or not at
// all, logged, versioned and durable like any commit.
//
// Patterns:
// - ADD: node elements create nodes (a repeated variable reuses its node);
//   a relationship writes one edge between its neighbours, from left to
//   right for ->, right to left for <-. Undirected (-[]-) and quantified
//   relationships are refused.
// - UPDATE, DELETE: a node pattern (its label and inline map select) or
//   exactly node -> rel -> node with inline maps on all three, followed in
//   the arrow's direction; quantified and longer patterns are refused.
//   WHERE (whatever FIND's WHERE takes on the same pattern, algorithm and
//   vector search calls included), then LIMIT and offset. A
//   directed hop is matched as FIND matches it (paths/planned_hop.h): the
//   planner's seed at the narrowest end, WHERE's comparisons tested where
//   each node is read, the bindings in FIND's order, so a window takes the
//   bindings FIND's would. Under <-> the start nodes are selected and
//   traversed forward, a self-loop binding once.
// - UPDATE evaluates each SET value per target with the WHERE evaluator
//   (literals, operators, properties of the assigned variable; anything else
//   is refused before a target is read), over the target as it was before
//   the statement; a value that has none (an absent property, arithmetic
//   over a non-number) refuses the statement, so nothing lands. An
//   assignment applies to the nodes or edges bound to its own variable.
//   Every target is locked (Write) before it is read fresh and changed, so
//   concurrent UPDATEs of one node never lose each other's changes.
// - DELETE deletes nodes with their edges (edges_deleted counts distinct
//   edges) or, for a relationship pattern, the bound edges only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "query/binder/bind_query.h"
#include "query/executor/find/node_where.h"
#include "query/executor/operators/operator.h"
#include "query/executor/query_context.h"
#include "query/executor/statement_result.h"
#include "query/parser/ast.h"
#include "transaction/transaction.h"

namespace zudizid::query::zql::executor::write {

inline constexpr const char* kTarget = "zudizid::query::zql::executor::write";

struct PlannedMatch;

// UPDATE and DELETE run `match`, their match part as the statement layer
// planned it (plan_write_match) once the binder accepted the statement
// (binder::bind_update, binder::bind_delete).
DbResult<WriteSummary> execute_add(QueryContext& context, const ast::AddStmt& stmt, transaction::Transaction& tx);
DbResult<WriteSummary> execute_update(QueryContext& context, const ast::UpdateStmt& stmt, const PlannedMatch& match,
                                      transaction::Transaction& tx);
DbResult<WriteSummary> execute_delete(QueryContext& context, const ast::DeleteStmt& stmt, const PlannedMatch& match,
                                      transaction::Transaction& tx);

// ---- target selection, shared by UPDATE and DELETE

struct RelationshipPatternShape {
  const ast::NodePattern* source;
  const ast::RelationshipPattern* relationship;
  const ast::NodePattern* target;
  std::string source_var;  // "_source" when unnamed
  std::string target_var;  // "_target" when unnamed
  std::optional<std::string> edge_var;
};

using binder::is_relationship_pattern;
DbResult<RelationshipPatternShape> relationship_pattern_shape(const ast::Pattern& pattern);

// The node targets of a node pattern, and how WHERE tests one again.
struct NodeTargets {
  std::vector<Node> nodes;
  // WHERE's conjuncts without algorithm calls (null without any), and the
  // id sets of its vector searches: a target read again under its lock is
  // tested with these (eval_find_node_condition). The algorithm conjuncts
  // hold for the scores the match computed and are not tested again.
  std::shared_ptr<const ast::Expr> plain;
  std::shared_ptr<const IdSets> sets;
};

// The match part of UPDATE and DELETE, planned before the statement's
// transaction begins: WHERE's parts as FIND's roads test them
// (planner::split_where), and for a relationship pattern through a
// directed hop the FIND it stands for (its ends named as WHERE names them,
// its WHERE) planned as FIND's hop road plans it, with the statistics the
// plan was made from. The plan borrows from the query, the pattern copy and
// the statistics, kept here in place. No query for a node pattern or an
// undirected hop, which keeps a road of its own.
struct PlannedMatch {
  planner::WhereParts where;
  std::unique_ptr<ast::Query> query;
  std::unique_ptr<planner::SeedStats> stats;
  std::unique_ptr<ast::Pattern> first;
  planner::Plan plan;
};

// The FIND a relationship statement's match part stands for: its pattern
// with the ends named as WHERE names them, and its WHERE. WHERE reads an
// edge through any name but the two ends' (where/scopes.h); when it does,
// the edge is named and projected whole, so the hop reads its record.
ast::Query match_query(const RelationshipPatternShape& shape, const std::optional<ast::WhereClause>& where);

// The node targets of a node pattern, matched as FIND's node road matches
// (find/node_where.h): start-node selection, WHERE (`match.where`) with its
// vector searches and algorithm conjuncts, LIMIT.
DbResult<NodeTargets> fetch_target_nodes(QueryContext& context, const ast::NodePattern& pattern,
                                         std::string_view variable, const std::optional<ast::WhereClause>& where,
                                         const PlannedMatch& match, const std::optional<ast::LimitClause>& limit);

// The bindings of a relationship pattern: `match` run (start nodes,
// traversal), WHERE (its algorithm conjuncts as FIND's hop road tests
// them), LIMIT. `match` is planned for the same shape and WHERE.
DbResult<std::vector<operators::Binding>> fetch_target_bindings(QueryContext& context,
                                                                const RelationshipPatternShape& shape,
                                                                const PlannedMatch& match,
                                                                const std::optional<ast::WhereClause>& where,
                                                                const std::optional<ast::LimitClause>& limit);

using binder::node_statement_variable;

}  // namespace zudizid::query::zql::executor::write
