/*
 * Finds what an UPDATE or DELETE works on: nodes for a node pattern, bindings for a relationship
 * pattern. Both roads chain streams in the same order, from start nodes or a hop, through the
 * conjuncts without algorithm calls, then those with them, and last the LIMIT window. The window
 * has to come last, because offset and limit count targets that passed the whole WHERE. The
 * pattern checks and the query built for the planner live here too, so that names given to unnamed
 * ends agree throughout.
 */
#include "query/executor/write/write.h"

#include <limits>

#include "query/executor/where/algorithm_cache.h"
#include "query/executor/find/node_where.h"
#include "query/executor/operators/filters.h"
#include "query/executor/operators/start_nodes.h"
#include "query/executor/operators/traverse.h"
#include "query/executor/paths/hop_query.h"
#include "query/executor/paths/planned_hop.h"
#include "query/executor/where/analysis.h"
#include "query/executor/operators/binding_scope.h"
#include "query/executor/where/scopes.h"
#include "query/executor/where/scored_scope.h"
#include "query/functions/function_registry.h"
#include "query/parser/expr_walk.h"

namespace zudizid::query::zql::executor::write {

namespace {

using operators::Binding;

// Skips `offset` passing items, then keeps at most `limit`.
struct Window {
  // With offset 2 and limit 3, the first two calls of take() return false, the next three return
  // true, and full() then holds. Without a LIMIT clause nothing is skipped and `keep` is too large
  // to run out in practice.
  uint64_t skip = 0;
  uint64_t keep = std::numeric_limits<uint64_t>::max();
  explicit Window(const std::optional<ast::LimitClause>& limit) {
    if (limit) {
      skip = limit->offset.value_or(0);
      keep = limit->limit;
    }
  }
  // Ask this before each take(): `keep` is unsigned, so taking from a full window would wrap it
  // round to its maximum.
  bool full() const { return keep == 0; }
  // Whether an item that passed WHERE is kept.
  bool take() {
    if (skip > 0) {
      --skip;
      return false;
    }
    --keep;
    return true;
  }
};

// A statement's WHERE split as FIND splits it: the conjuncts without
// algorithm calls, tested as each target is read, and those with them,
// tested with every current node's scores.
struct SplitWhere {
  std::shared_ptr<const ast::Expr> plain;
  std::shared_ptr<const ast::Expr> algorithms;
  // What precompute_algorithms reads: the algorithms WHERE names.
  ast::Query scored;
};

// `parts` is read only when there is a WHERE. `scored` receives the whole WHERE, not just its
// algorithm half, and stays an empty query when no conjunct calls an algorithm, so callers test
// `algorithms` before using it.
SplitWhere split_where(const std::optional<ast::WhereClause>& where, const planner::WhereParts& parts) {
  SplitWhere out;
  if (!where) return out;
  out.plain = parts.plain;
  out.algorithms = parts.algorithms;
  if (out.algorithms) out.scored.filter = where;
  return out;
}


// Drains `stream` through the window.
template <class T>
DbResult<std::vector<T>> take_window(operators::Operator<T>& stream, const std::optional<ast::LimitClause>& limit) {
  Window window(limit);
  std::vector<T> out;
  // The window is checked before the stream is advanced, so LIMIT 0 reads nothing and no item is
  // pulled after the last one kept.
  while (!window.full()) {
    auto item = stream.next();
    // next() has two layers: an empty optional is the end of the stream, while a present item may
    // still carry an error, which discards what was collected.
    if (!item) break;
    if (!*item) return std::unexpected(std::move(item->error()));
    if (window.take()) out.push_back(std::move(**item));
  }
  return out;
}

}  // namespace

// Works on copies of the three pattern elements, so the statement keeps its unnamed ends while the
// planner's query calls them by the names in `shape`, such as "_source".
ast::Query match_query(const RelationshipPatternShape& shape, const std::optional<ast::WhereClause>& where) {
  ast::NodePattern source = *shape.source;
  ast::RelationshipPattern rel = *shape.relationship;
  ast::NodePattern target = *shape.target;
  source.variable = shape.source_var;
  target.variable = shape.target_var;
  ast::Query query;
  if (where) {
    query.filter = where;
    bool reads_edge = false;
    ast::walk_expr(where->condition, [&](const ast::Expr& e) {
      const auto* p = e.get_if<ast::Expr::Property>();
      // A name that is neither end counts as the edge. For ends a and b, `r.since > 3` sets the
      // flag, while `a.age > b.age` leaves the edge unprojected.
      if (p != nullptr && p->variable != shape.source_var && p->variable != shape.target_var) reads_edge = true;
      return reads_edge ? ast::Walk::Stop : ast::Walk::Descend;
    });
    if (reads_edge) {
      if (!rel.variable) rel.variable = "_edge";
      // The empty property name stands for the variable itself, so the projection asks for the
      // edge as a whole.
      query.find.projections.push_back(ast::ExpressionProjection{ast::Expr::property(*rel.variable, ""), {}});
    }
  }
  query.from.patterns.push_back(ast::Pattern{{std::move(source), std::move(rel), std::move(target)}});
  return query;
}

// The shape's three pointers point into `pattern`, which must stay alive and unchanged while the
// shape is used. The two end names and the edge name are copies.
DbResult<RelationshipPatternShape> relationship_pattern_shape(const ast::Pattern& pattern) {
  const auto& el = pattern.elements;
  auto fail = [](const char* text) { return std::unexpected(DbError::query_execution(text)); };
  if (el.size() < 3) return fail("Relationship pattern requires at least: node -> rel -> node");
  const auto* source = std::get_if<ast::NodePattern>(&el[0]);
  if (!source) return fail("Pattern must start with node");
  const auto* rel = std::get_if<ast::RelationshipPattern>(&el[1]);
  if (!rel) return fail("Expected relationship after node");
  const auto* target = std::get_if<ast::NodePattern>(&el[2]);
  if (!target) return fail("Expected node after relationship");
  // Checked after the first three elements, so a longer pattern that also starts wrongly is
  // reported for its start.
  if (el.size() > 3) return fail("UPDATE and DELETE take one relationship: node -> rel -> node");
  if (rel->quantifier) return fail("UPDATE and DELETE do not take quantified relationships");
  return RelationshipPatternShape{source, rel, target, source->variable.value_or("_source"),
                                  target->variable.value_or("_target"), rel->variable};
}

// `match` must have been planned from the same `where`: the start nodes are chosen with the clause
// itself, but the filters test the parts held in `match`.
DbResult<NodeTargets> fetch_target_nodes(QueryContext& context, const ast::NodePattern& pattern,
                                         std::string_view variable, const std::optional<ast::WhereClause>& where,
                                         const PlannedMatch& match, const std::optional<ast::LimitClause>& limit) {
  auto start = operators::select_start_nodes(context.graph, pattern, variable, where ? &where->condition : nullptr);
  if (!start) return std::unexpected(std::move(start.error()));
  operators::NodeStream nodes = std::move(start->nodes);
  SplitWhere split = split_where(where, match.where);
  // As FIND's node road: a search finds as many nodes as the window takes.
  const uint64_t k = limit ? limit->limit + limit->offset.value_or(0) : 10;
  // Both halves of WHERE are passed, since a vector search may stand in either one. This has to
  // come before the filters, which look up the resulting id sets instead of searching per node.
  auto sets = run_vector_searches(context.graph, {split.plain.get(), split.algorithms.get()}, k);
  if (!sets) return std::unexpected(std::move(sets.error()));
  // `plain` is copied, not moved, because the filter below needs it as well as the caller, who may
  // test a target again.
  NodeTargets out{{}, split.plain, std::move(*sets)};
  if (split.plain)
    nodes = std::make_unique<FindWhereFilter>(std::move(nodes), split.plain, std::string(variable),
                                              context.graph.clone(), out.sets);
  if (split.algorithms) {
    // Algorithm conjuncts see only nodes that passed the plain ones. The survivors come back as a
    // list, which is wrapped as a stream again so that the window below treats both cases alike.
    auto kept = filter_by_algorithms(context.graph, split.scored, *nodes, *split.algorithms, variable, *out.sets);
    if (!kept) return std::unexpected(std::move(kept.error()));
    nodes = std::make_unique<operators::NodeListOperator>(std::move(*kept));
  }
  auto taken = take_window(*nodes, limit);
  if (!taken) return std::unexpected(std::move(taken.error()));
  out.nodes = std::move(*taken);
  return out;
}

DbResult<std::vector<Binding>> fetch_target_bindings(QueryContext& context, const RelationshipPatternShape& shape,
                                                     const PlannedMatch& match,
                                                     const std::optional<ast::WhereClause>& where,
                                                     const std::optional<ast::LimitClause>& limit) {
  operators::BindingStream bindings;
  // The plan runs while the bindings are read; the stream reads the match's
  // query (its pushed conjuncts point into that WHERE) as long as it runs.
  std::optional<PlanInUse> running;
  if (match.query) {
    // `stats` is dereferenced here, so a match that carries a query must carry its statistics too,
    // and that query must have at least one pattern.
    running.emplace(context, match.plan, *match.stats, nullptr);
    auto hop = planned_hop(context, match.query->from.patterns[0], *match.query);
    if (!hop) return std::unexpected(std::move(hop.error()));
    bindings = std::move(*hop);
  } else {
    // Both ways a self-loop binds once here, as FIND's hop would list it
    // twice: this road keeps its own start and traversal.
    auto start = operators::select_start_nodes(context.graph, *shape.source, shape.source_var,
                                               where ? &where->condition : nullptr);
    if (!start) return std::unexpected(std::move(start.error()));
    bindings = std::make_unique<operators::TraverseStream>(
        context.graph, std::move(start->nodes), operators::direction_of(shape.relationship->direction),
        shape.relationship->rel_type, shape.target->label, shape.target->properties,
        shape.relationship->properties);
  }
  SplitWhere split = split_where(where, match.where);
  if (split.plain) {
    bindings = std::make_unique<operators::WhereFilterStream>(std::move(bindings), split.plain, shape.source_var,
                                                              shape.target_var, context.graph.clone());
  }
  // With no algorithm conjuncts, what the stream yields has already passed WHERE, and the window
  // can be applied directly.
  if (!split.algorithms) return take_window(*bindings, limit);
  // Computed once, before the first binding is read, so every binding is judged by the same
  // scores.
  auto cache = query_algorithm_cache(context.graph, split.scored);
  if (!cache) return std::unexpected(std::move(cache.error()));
  Window window(limit);
  std::vector<Binding> out;
  while (!window.full()) {
    auto item = bindings->next();
    if (!item) break;
    if (!*item) return std::unexpected(std::move(item->error()));
    const BindingScope scope(**item, shape.source_var, shape.target_var, &context.graph);
    // The scopes hold references to the binding and the cache, so the binding may be moved out
    // only after the condition is evaluated.
    auto keep = eval_condition(*split.algorithms, ScoredScope(scope, *cache));
    if (!keep) return std::unexpected(std::move(keep.error()));
    // The short circuit matters: a binding that fails the condition must not use up a place of the
    // offset or the limit.
    if (*keep && window.take()) out.push_back(std::move(**item));
  }
  return out;
}

}  // namespace zudizid::query::zql::executor::write
