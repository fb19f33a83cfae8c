// The statement layer of FIND and of the match part of UPDATE and DELETE:
// each statement checked and bound (binder), planned whole (planner and
// the reads of what its clauses name), then run on its road (find_roads.h)
// with the plan, which the roads read and never remake.
#include "query/statement/find_statement.h"

#include <chrono>
#include <memory>
#include <span>

#include "common/log.h"
#include "query/binder/bind_query.h"
#include "query/binder/validate.h"
#include "query/executor/export/export_writer.h"
#include "query/executor/find/find_helpers.h"
#include "query/executor/find_roads.h"
#include "query/executor/operators/profiler.h"
#include "query/executor/paths/hop_query.h"
#include "query/executor/paths/record_needs.h"
#include "query/executor/row_expressions.h"
#include "query/executor/write/write.h"
#include "query/planner/explain.h"
#include "query/planner/planner.h"

namespace zudizid::query::zql::executor {

namespace {

constexpr std::string_view kLog = "zudizid::query::zql::executor";

DbError exec_error(std::string text) { return DbError::query_execution(std::move(text)); }

// What `reading` reads of each pattern the plan seeds (pattern number k of
// `patterns` stands for FROM's k), decided with the plan.
void decide_reads(planner::Plan& plan, const ast::Query& reading, std::span<const ast::Pattern> patterns) {
  plan.reads.assign(patterns.size(), {});
  for (size_t k = 0; k < patterns.size(); ++k)
    if (const planner::PatternSeedPlan* seed = plan.seed_of(k); seed != nullptr && seed->plannable)
      plan.reads[k] = pattern_reads(reading, patterns[k], k);
}

}  // namespace

planner::Plan plan_pattern_find(const QueryContext& context, const ast::Query& query, binder::Road road,
                                const planner::PlannerStats& stats, std::unique_ptr<ast::Pattern>& first) {
  const planner::PlanOptions options{context.force_naive_plan};
  const auto& patterns = query.from.patterns;
  // The plan borrows from the pattern it is made over (a seed's value points
  // into its property map), so it is made over the query's own pattern,
  // never a copy. A join is planned as the path pipeline over its first
  // pattern; FROM without a pattern has nothing to borrow.
  static const ast::Pattern kNoPattern;
  if (road != binder::Road::Hop) {
    planner::Plan plan = planner::plan_pattern_query(query, patterns.empty() ? kNoPattern : patterns[0],
                                                     planner::PatternRoad::Linear, stats, options);
    // A join runs the patterns it was planned over (node patterns folded in).
    decide_reads(plan, query, plan.folded ? std::span<const ast::Pattern>(plan.folded->patterns)
                                          : std::span<const ast::Pattern>(patterns));
    return plan;
  }
  // The hop road names the unnamed ends as WHERE may call them.
  const auto& elements = patterns[0].elements;
  const auto* from = std::get_if<ast::NodePattern>(&elements[0]);
  const auto* rel = std::get_if<ast::RelationshipPattern>(&elements[1]);
  const auto* to = std::get_if<ast::NodePattern>(&elements[2]);
  if (from == nullptr || rel == nullptr || to == nullptr)
    return planner::plan_pattern_query(query, patterns[0], planner::PatternRoad::Hop, stats, options);
  const EndNames names = resolve_end_names(from->variable, to->variable, rel->variable, query);
  first = std::make_unique<ast::Pattern>(named_hop_ends(patterns[0], names));
  planner::Plan plan = planner::plan_pattern_query(query, *first, planner::PatternRoad::Hop, stats, options);
  // The hop of a grouping per far node reads what its match alone reads.
  // Not under the plain plan, nor when WHERE's algorithm conjuncts score the
  // bindings before they are grouped.
  plan.groups_by_far_end = !options.naive && !plan.where.algorithms && groups_by_far_end(query, names);
  decide_reads(plan, plan.groups_by_far_end ? far_grouping_match(query) : query,
               std::span<const ast::Pattern>(first.get(), 1));
  return plan;
}

write::PlannedMatch plan_write_match(const QueryContext& context, const ast::Pattern& pattern,
                                     const std::optional<ast::WhereClause>& where) {
  write::PlannedMatch out;
  out.where = planner::split_where(where ? &where->condition : nullptr);
  if (!write::is_relationship_pattern(pattern)) return out;
  // A shape the write refuses is refused as it runs; an undirected hop keeps
  // a road of its own.
  auto shape = write::relationship_pattern_shape(pattern);
  if (!shape || shape->relationship->direction == ast::Direction::Bidirectional) return out;
  out.query = std::make_unique<ast::Query>(write::match_query(*shape, where));
  out.stats = std::make_unique<planner::SeedStats>(context.graph);
  out.plan = plan_pattern_find(context, *out.query, binder::Road::Hop, *out.stats, out.first);
  return out;
}

namespace {

// The whole plan of a FIND on the binder's road, before it runs (and what
// EXPLAIN prints).
DbResult<planner::Plan> plan_find(const QueryContext& context, const ast::Query& query, binder::Road road,
                                  const planner::SeedStats& stats, std::unique_ptr<ast::Pattern>& first) {
  if (road != binder::Road::Node) return plan_pattern_find(context, query, road, stats, first);
  return planner::plan_node_query(query, stats, {context.force_naive_plan});
}

// A FIND validated, bound and planned, ready to run. The plan borrows from
// the query and the statistics, so all three stay in place.
struct PreparedFind {
  std::unique_ptr<ast::Query> query;
  binder::BoundQuery bound;  // its road is the one planned and run
  std::unique_ptr<planner::SeedStats> stats;
  std::unique_ptr<ast::Pattern> first;
  planner::Plan plan;
};

// Every refusal of a FIND, made from the statement alone before it is
// planned, in the order a run has always given them: validation, the
// path.* rules, AT TIMESTAMP, the binder's (calls, variables, group keys,
// vector searches over patterns), then its road's (check_pattern_road).
// A run, EXPLAIN and PROFILE all pass here first, so each refuses what
// the others refuse, with the same message.
DbResult<binder::BoundQuery> check_and_bind(ast::Query& query) {
  if (auto checked = binder::validate(query); !checked) return std::unexpected(std::move(checked.error()));
  if (auto paths = check_path_metadata(query); !paths) return std::unexpected(std::move(paths.error()));
  if (query.time_travel)
    return std::unexpected(
        exec_error("AT TIMESTAMP is not supported: FIND reads the current data only"));
  auto bound = binder::bind_query(query);
  if (!bound) return std::unexpected(std::move(bound.error()));
  if (bound->road != binder::Road::Node)
    if (auto checked = check_pattern_road(query, bound->road); !checked)
      return std::unexpected(std::move(checked.error()));
  bind_row_expressions(query);
  return bound;
}

DbResult<PreparedFind> prepare_find(QueryContext& context, ast::Query query) {
  auto bound = check_and_bind(query);
  if (!bound) return std::unexpected(std::move(bound.error()));
  ZLOG(Info, kLog, "Executing ZQL query with {} patterns", query.from.patterns.size());
  // Planned whole before anything is read; the roads run the plan.
  PreparedFind find;
  find.query = std::make_unique<ast::Query>(std::move(query));
  find.bound = std::move(*bound);
  find.stats = std::make_unique<planner::SeedStats>(context.graph);
  auto plan = plan_find(context, *find.query, find.bound.road, *find.stats, find.first);
  if (!plan) return std::unexpected(std::move(plan.error()));
  find.plan = std::move(*plan);
  return find;
}

// Runs a prepared FIND, measured by `profiler` when one is given: the
// root operator's scope is open for the whole run, so time no operator
// claims is the root's and the operators' own times add up to the run.
DbResult<QueryResult> run_find(QueryContext& context, PreparedFind& find, operators::Profiler* profiler) {
  {
    std::lock_guard lock(context.path_profile_mu);
    context.path_profile.reset();
  }
  const PlanInUse running(context, find.plan, *find.stats, profiler);
  operators::Profiler::Scope whole(profiler, find.plan.root.get());
  return find.bound.road == binder::Road::Node ? run_node_query(context, *find.query)
                                               : execute_pattern_query(context, *find.query, find.bound.road);
}

}  // namespace

DbResult<QueryResult> execute_query(QueryContext& context, ast::Query query) {
  auto find = prepare_find(context, std::move(query));
  if (!find) return std::unexpected(std::move(find.error()));
  // Unmeasured, also when a profiled FIND runs this one inside its own.
  return run_find(context, *find, nullptr);
}

DbResult<ProfiledRun> profile_query(QueryContext& context, ast::Query query) {
  auto find = prepare_find(context, std::move(query));
  if (!find) return std::unexpected(std::move(find.error()));
  operators::Profiler profiler(*find->plan.root);
  const uint64_t edge_reads_before = context.graph.edge_records_read();
  const auto start = std::chrono::steady_clock::now();
  auto result = run_find(context, *find, &profiler);
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  if (!result) return std::unexpected(std::move(result.error()));
  const uint64_t edge_reads = context.graph.edge_records_read() - edge_reads_before;
  return ProfiledRun{std::move(*result),
                     planner::explain_text(*find->plan.root, *find->query) +
                         planner::profile_lines(profiler.lines(), edge_reads),
                     elapsed.count()};
}

DbResult<StatementResult> write_export(QueryResult result, const ast::ExportClause& clause) {
  auto written = render_export(result, clause);
  if (!written) return std::unexpected(std::move(written.error()));
  return StatementResult::export_done(ExportOutcome{std::move(written->format), std::move(written->content), written->rows});
}

DbResult<std::string> explain_plan(QueryContext& context, const ast::Statement& statement) {
  const planner::SeedStats stats(context.graph);
  std::unique_ptr<ast::Pattern> first;
  // The query checked and bound as a run does it (a refusal is the run's),
  // on a copy the plan may borrow from.
  std::unique_ptr<ast::Query> bound_query;
  return planner::explain_statement(statement, stats, [&](const ast::Query& query) -> DbResult<planner::Plan> {
    bound_query = std::make_unique<ast::Query>(query);
    auto bound = check_and_bind(*bound_query);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return plan_find(context, *bound_query, bound->road, stats, first);
  });
}


}  // namespace zudizid::query::zql::executor
