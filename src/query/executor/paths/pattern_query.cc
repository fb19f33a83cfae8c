// The relationship-pattern roads of FIND (find_roads.h), as the binder
// chose them (binder::Road):
//   Hop     a single hop streamed through operators (hop_query.h),
//           aggregates included;
//   Linear  the lazy linear traversal (traversal.h) into the path pipeline,
//           with profiling on;
//   Join    several patterns joined (pattern_join.h) into the path pipeline.
#include <span>

#include "common/log.h"
#include "query/executor/operators/profiler.h"
#include "query/executor/aggregations/group_expressions.h"
#include "query/executor/paths/hop_query.h"
#include "query/executor/paths/path_functions.h"
#include "query/executor/paths/path_pipeline.h"
#include "query/executor/paths/path_values.h"
#include "query/executor/paths/pattern_join.h"
#include "query/executor/paths/pattern_plan.h"
#include "query/executor/paths/traversal.h"
#include "query/executor/find_roads.h"
#include "query/executor/where/analysis.h"

namespace zudizid::query::zql::executor {

namespace {

using ast::Expr;

constexpr std::string_view kLog = "zudizid::query::zql::executor";

DbError exec_error(const char* text) { return DbError::query_execution(text); }

// Stops at the first projection that passes the test. Projections of another kind than
// ExpressionProjection are skipped, so an empty list, or one without expressions, gives false.
template <class F>
bool any_projection(const ast::Query& query, F&& test) {
  for (const auto& p : query.find.projections) {
    const auto* e = std::get_if<ast::ExpressionProjection>(&p);
    if (e != nullptr && test(e->expr)) return true;
  }
  return false;
}

// A statement without WHERE gives false, so the refusals built on this never fire for it.
bool where_holds(const ast::Query& query, bool (*test)(const Expr&)) {
  return query.filter && test(query.filter->condition);
}

bool is_reducer_call(const Expr& e) {
  const auto* call = e.get_if<Expr::FunctionCall>();
  return call != nullptr && is_path_reducer(*call);
}

// GROUP BY, a special call as a projection, or an aggregate inside one
// (count(*) + 1).
bool has_special_projection_or_group_by(const ast::Query& query) {
  return aggregations::groups_rows(query) ||
         any_projection(query, [](const Expr& e) { return is_special_function_call(e); });
}

// The checks run in order and the first that matches decides the error, so a query that both
// groups rows and has a RETURN clause reports the aggregation. An empty result means that nothing
// was refused.
DbResult<void> check_multi_pattern(const ast::Query& query) {
  if (has_special_projection_or_group_by(query))
    return std::unexpected(exec_error("Pattern aggregations for multi-pattern queries are not supported yet"));
  if (any_projection(query, is_reducer_call) || where_holds(query, expr_uses_path_reducer))
    return std::unexpected(exec_error(
        "Path reducers (path_sum, path_min, path_max, path_avg) are not supported in multi-pattern queries in Path "
        "Queries F3"));
  if (where_holds(query, expr_uses_semantic_path_filter))
    return std::unexpected(
        exec_error("Semantic path filters are not supported in multi-pattern queries in Path Queries F4-D.1"));
  if (any_projection(query, expr_uses_path_embedding_function) ||
      where_holds(query, expr_uses_path_embedding_function))
    return std::unexpected(
        exec_error("Path embedding functions are not supported in multi-pattern queries in Path Queries F4-D"));
  if (query.return_expr)
    return std::unexpected(exec_error("RETURN clause is not supported in multi-pattern queries in Path Queries F4-C"));
  if (query_uses_path_eval(query))
    return std::unexpected(
        exec_error("INIT/GATHER/path_eval are not supported in multi-pattern queries in Path Queries F4-B"));
  return {};
}

// Path reducers and path_eval are refused here only inside ORDER BY; in projections and WHERE they
// get past this check, whereas check_multi_pattern tests for them there too. A query without ORDER
// BY can fail only on the grouping test.
DbResult<void> check_linear(const ast::Query& query) {
  if (has_special_projection_or_group_by(query))
    return std::unexpected(exec_error("Pattern aggregations for multi-hop queries are not supported yet"));
  if (query.order_by) {
    for (const auto& item : query.order_by->items) {
      if (expr_uses_path_reducer(item.expression))
        return std::unexpected(exec_error(
            "Path reducers (path_sum, path_min, path_max, path_avg) are not supported in ORDER BY in Path Queries F3"));
      if (expr_uses_path_eval(item.expression))
        return std::unexpected(exec_error("path_eval(\"...\") is not supported in ORDER BY in Path Queries F4-B"));
    }
  }
  return {};
}

DbResult<QueryResult> run_linear(QueryContext& context, const ast::Query& query) {
  const ast::Pattern& pattern = query.from.patterns[0];
  {
    // Starts each run with a fresh profile, which the update after the pipeline needs to find. The
    // inner block releases the lock before the matching begins, so it isn't held across the walk.
    std::lock_guard lock(context.path_profile_mu);
    context.path_profile = PathProfile{};
  }
  // The null argument stands for the known ids: with a single pattern, no earlier one has bound
  // any.
  auto bindings = match_pattern(context, pattern, query, nullptr);
  if (!bindings) return std::unexpected(std::move(bindings.error()));
  uint64_t examined = 0;
  // The lambda holds `bindings` and `examined` by reference, so the cursor must not be pulled once
  // this function has returned.
  PathCursor paths([&bindings, &examined]() {
    auto next = bindings->next();
    // The outer optional is empty at the end of the stream and the inner result may be an error;
    // neither is counted. Three bindings followed by an error leave `examined` at 3, and the error
    // still reaches the pipeline.
    if (next && *next) ++examined;
    return next;
  });
  // Opened after match_pattern, so the set-up of the traversal falls outside this scope while the
  // pulls made by the pipeline fall inside it. Without a plan the scope gets a null node.
  operators::Profiler::Scope in(context.profiler, context.plan ? context.plan->find<planner::PathPipeline>() : nullptr);
  auto result = run_path_pipeline(context, std::move(paths), query);
  // The count is final only once the pipeline has stopped pulling, so it is stored afterwards.
  // When the pipeline fails, the profile keeps whatever count it had.
  if (result) {
    std::lock_guard lock(context.path_profile_mu);
    if (context.path_profile) context.path_profile->bindings_examined = examined;
  }
  return result;
}

}  // namespace

// Refuses what the chosen road can't run, before any matching. The test for an empty FROM has to
// come first, because the other roads index patterns[0] right after it. A join skips the minimum
// length, since its patterns may be lone nodes.
DbResult<void> check_pattern_road(const ast::Query& query, binder::Road road) {
  if (query.from.patterns.empty()) return std::unexpected(exec_error("No patterns in FROM clause"));
  if (road == binder::Road::Join) {
    if (auto checked = check_multi_pattern(query); !checked) return checked;
  } else {
    // Elements alternate between nodes and relationships, so 3 elements make one hop and 5 make
    // two; a lone node has 1 and is refused here.
    if (query.from.patterns[0].elements.size() < 3)
      return std::unexpected(exec_error("Pattern must have at least: node -> rel -> node"));
    // A single hop leaves before the linear refusals and the shape check, which is how grouping
    // and aggregates remain allowed on that road.
    if (road == binder::Road::Hop) return {};
    if (auto checked = check_linear(query); !checked) return checked;
  }
  // Every pattern a walk follows: a join's node patterns are no walk.
  for (const auto& pattern : query.from.patterns)
    if (pattern.elements.size() > 1)
      if (auto refused = binder::check_pattern_shape(pattern)) return std::unexpected(std::move(*refused));
  return {};
}

// Expects a query that check_pattern_road accepts for the same road: the linear road reads
// patterns[0] without testing that it exists.
DbResult<QueryResult> execute_pattern_query(QueryContext& context, const ast::Query& query, binder::Road road) {
  ZLOG(Info, kLog, "Executing streaming pattern matching query");
  if (road == binder::Road::Join) {
    auto joined = join_patterns(context, query);
    if (!joined) return std::unexpected(std::move(joined.error()));
    // The scope begins after join_patterns has returned, so the work done inside that call is not
    // recorded under the path pipeline's node.
    operators::Profiler::Scope in(context.profiler,
                                  context.plan ? context.plan->find<planner::PathPipeline>() : nullptr);
    return run_path_pipeline(context, std::move(*joined), query);
  }
  ZLOG(Debug, kLog, "Pattern query road: {}", road == binder::Road::Hop ? "single hop" : "linear bindings");
  if (road == binder::Road::Hop) return run_single_hop(context, query);
  return run_linear(context, query);
}

}  // namespace zudizid::query::zql::executor
