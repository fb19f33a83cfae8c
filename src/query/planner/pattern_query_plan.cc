// The plans of FIND over relationship patterns and joins (planner.h,
// plan_pattern_query).
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "query/planner/join_plan.h"
#include "query/planner/pattern_seed.h"
#include "query/functions/function_registry.h"
#include "query/planner/planner.h"
#include "query/parser/expr_walk.h"

namespace zudizid::query::planner {

namespace {

using ast::Expr;

// The plan with the seeds of its expands listed (Plan::seeds).
Plan seeded(std::unique_ptr<PlanNode> root, std::shared_ptr<const FoldedPatterns> folded, const ast::Query& query) {
  Plan plan;
  plan.root = std::move(root);
  // Null for a single pattern, whose seeds point into the query itself; the seeds of a join point
  // into these folded copies.
  plan.folded = std::move(folded);
  plan.where = split_where(query.filter ? &query.filter->condition : nullptr);
  plan.collect_seeds();
  return plan;
}

// A query with INIT and WHERE gives "path program, WHERE, rows"; one with no path clause and no
// WHERE gives just "rows".
std::string pipeline_stages(const ast::Query& query) {
  std::vector<std::string> parts;
  if (!query.init.empty() || !query.gather.empty() || query.return_expr) parts.emplace_back("path program");
  if (query.filter) parts.emplace_back("WHERE");
  parts.emplace_back("rows");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

std::vector<std::string> projection_columns(const ast::Query& query) {
  std::vector<std::string> out;
  for (const auto& projection : query.find.projections) {
    if (std::holds_alternative<ast::WildcardProjection>(projection)) {
      out.emplace_back("*");
    } else if (const auto* all = std::get_if<ast::AllProjection>(&projection)) {
      out.push_back(all->variable + ".*");
    } else if (const auto* ep = std::get_if<ast::ExpressionProjection>(&projection)) {
      // An alias wins over the expression. Without one, a property access shows as b.name, or as b
      // when the property is empty, and everything else as expr.
      if (ep->alias) out.push_back(*ep->alias);
      else if (const auto* p = ep->expr.get_if<Expr::Property>())
        out.push_back(p->property.empty() ? p->variable : p->variable + "." + p->property);
      else out.emplace_back("expr");
    }
  }
  return out;
}

// Stacks the plan from the bottom up: the seeded pattern or joins, then filter and row work, then
// DISTINCT, then ordering and limit. Each step takes the plan so far as its input, so the last one
// made is the root.
Plan plan_pattern_query(const ast::Query& query, const ast::Pattern& first, PatternRoad road,
                        const PlannerStats& stats, const PlanOptions& options) {
  const Expr* where = query.filter ? &query.filter->condition : nullptr;
  std::unique_ptr<PlanNode> plan;
  std::shared_ptr<const FoldedPatterns> folded;
  if (query.from.patterns.size() > 1) {
    Plan joined = pattern_join_plan(query, stats);
    plan = std::move(joined.root);
    folded = std::move(joined.folded);
    // Several patterns take the pipeline branch below, whatever road the caller passed.
    road = PatternRoad::Linear;
  } else {
    const PatternSeedPlan seed = plan_pattern_seed(first, where, stats, nullptr);
    plan = pattern_seed_plan(first, seed, stats, pattern_rows(first, seed, stats), 0);
  }

  if (road == PatternRoad::Hop) {
    if (where) {
      const auto conjuncts = ast::and_conjuncts(*where);
      // Each conjunct is taken to keep half the rows: three give 0.125, so 800 rows become 100 at
      // an added cost of 80.
      const double selectivity = std::pow(0.5, static_cast<double>(conjuncts.size()));
      const auto rows = static_cast<uint64_t>(std::llround(static_cast<double>(plan->rows) * selectivity));
      const double cost = plan->cost + static_cast<double>(plan->rows) * 0.1;
      plan = make_plan_node(Filter{conjuncts, "WHERE", selectivity, false, false}, std::move(plan), rows, cost);
    }
    if (groups_rows(query)) {
      // Groups are estimated at one per two rows and never below one; without keys all rows fall
      // into a single group.
      const uint64_t rows = has_group_keys(query) ? std::max<uint64_t>(1, plan->rows / 2) : 1;
      const double cost = plan->cost + static_cast<double>(plan->rows) * 0.1;
      plan = make_plan_node(Aggregate{}, std::move(plan), rows, cost);
    } else {
      plan = make_plan_node(Project{projection_columns(query), false}, std::move(plan), plan->rows,
                            plan->cost + static_cast<double>(plan->rows) * 0.01);
    }
  } else {
    // Here the whole WHERE halves the rows once, however many conjuncts it has.
    const uint64_t rows = where ? plan->rows / 2 : plan->rows;
    const double cost = plan->cost + static_cast<double>(plan->rows) * 0.1;
    plan = make_plan_node(PathPipeline{pipeline_stages(query)}, std::move(plan), rows, cost);
  }

  if (query.find.distinct) plan = make_plan_node(Distinct{}, std::move(plan), plan->rows, plan->cost);
  const uint64_t offset = query.limit ? query.limit->offset.value_or(0) : 0;
  // May be called only when the query has a LIMIT. With LIMIT 10 after 95, 100 rows leave 5; an
  // offset at or past the input gives 0 instead of an unsigned wrap.
  auto limited = [&](uint64_t in) {
    return std::min<uint64_t>(query.limit->limit, in > offset ? in - offset : 0);
  };
  // Ordering and limit together become one TopK, and the return keeps Sort and Limit from being
  // added as well; naive planning uses those two instead.
  if (query.order_by && query.limit && !options.naive) {
    const double cost = plan->cost + static_cast<double>(plan->rows) * 0.01;
    plan = make_plan_node(TopK{query.limit->limit, offset, false}, std::move(plan), limited(plan->rows), cost);
    return seeded(std::move(plan), std::move(folded), query);
  }
  if (query.order_by) {
    // The logarithm is taken of at least 2, which keeps it finite at 0 rows. 1024 rows add 1024 *
    // 10 * 0.01 = 102.4, against 10.24 for a TopK.
    const double n = static_cast<double>(plan->rows);
    plan = make_plan_node(Sort{}, std::move(plan), plan->rows, plan->cost + n * std::log2(std::max(2.0, n)) * 0.01);
  }
  if (query.limit) plan = make_plan_node(Limit{query.limit->limit, offset}, std::move(plan), limited(plan->rows), plan->cost);
  return seeded(std::move(plan), std::move(folded), query);
}

}  // namespace zudizid::query::planner
