#include "query/planner/join_plan.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "query/planner/pattern_seed.h"
#include "query/planner/planner.h"

namespace zudizid::query::planner {

namespace {

using ast::NodePattern;
using ast::RelationshipPattern;

struct Names {
  std::vector<std::string> nodes, edges;
};

void add_name(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

Names names_of(const ast::Pattern& pattern) {
  Names out;
  for (const auto& e : pattern.elements) {
    if (const auto* n = std::get_if<NodePattern>(&e); n != nullptr && n->variable) add_name(out.nodes, *n->variable);
    if (const auto* r = std::get_if<RelationshipPattern>(&e); r != nullptr && r->variable && !r->quantifier)
      add_name(out.edges, *r->variable);
  }
  return out;
}

double fan_out(const PlannerStats& stats) {
  const auto edges = stats.total_edges();
  const uint64_t nodes = stats.total_nodes();
  if (!edges || nodes == 0) return 1.0;
  return static_cast<double>(*edges) / static_cast<double>(nodes);
}

struct Estimated {
  std::unique_ptr<PlanNode> plan;
  double rows = 0;
};

// The pattern's plan and estimated bindings, `known` sizing the variables
// earlier patterns bind.
Estimated estimate_pattern(const ast::Pattern& pattern, const ast::Expr* where, const PlannerStats& stats,
                           const KnownSizes& known) {
  Estimated out;
  const PatternSeedPlan seed = plan_pattern_seed(pattern, where, stats, known.empty() ? nullptr : &known);
  const NodePattern* first = ast::node_at(pattern, 0);
  const size_t element = seed.plannable ? seed.element : 0;
  const NodePattern* seeded = ast::node_at(pattern, element);
  const SeedKind kind = seed.plannable ? seed.seed.kind : SeedKind::Scan;
  double rows = 0;
  if (kind == SeedKind::NodeId || kind == SeedKind::Index) {
    rows = static_cast<double>(seed.seed.rows);
  } else if (seeded != nullptr) {
    // Known ids or a scan, then the element's equalities tested on each.
    std::optional<uint64_t> count = seeded->label ? stats.label_count(*seeded->label) : stats.total_nodes();
    rows = static_cast<double>(kind == SeedKind::KnownIds ? seed.seed.rows : count.value_or(0));
    size_t equalities = seeded->properties.size();
    if (seed.plannable)
      for (const ast::Expr* c : seed.conjuncts[element])
        if (auto cmp = pattern_comparison(*c); cmp && cmp->op == ast::BinaryOperator::Eq) ++equalities;
    rows *= std::pow(0.1, static_cast<double>(equalities));
  }
  const double per_hop = fan_out(stats);
  bool hops = false;
  for (const auto& e : pattern.elements) {
    const auto* rel = std::get_if<RelationshipPattern>(&e);
    if (rel == nullptr) continue;
    hops = true;
    const double both = rel->direction == ast::Direction::Bidirectional ? 2.0 : 1.0;
    const uint64_t times = rel->quantifier && rel->quantifier->max ? *rel->quantifier->max : 1;
    rows *= std::pow(per_hop * both, static_cast<double>(times));
  }
  out.rows = rows;

  if (seed.plannable && seed.element != 0) {
    out.plan = pattern_seed_plan(pattern, seed, stats);
  } else if (first != nullptr) {
    if (kind == SeedKind::KnownIds)
      out.plan = make_plan_node(IdSeek{std::nullopt, first->label, seed.variables[0]}, nullptr, seed.seed.rows,
                                static_cast<double>(seed.seed.rows));
    else
      out.plan = plan_start_node(*first, where, stats);
    if (hops) {
      const double cost = out.plan->cost + rows;
      out.plan = make_plan_node(Expand{pattern_text(pattern), "forward"}, std::move(out.plan),
                                static_cast<uint64_t>(std::llround(rows)), cost);
    }
  } else {
    out.plan = make_plan_node(LabelScan{std::nullopt, std::nullopt, {}}, nullptr, stats.total_nodes(),
                              static_cast<double>(stats.total_nodes()));
  }
  return out;
}

struct Steps {
  std::unique_ptr<PlanNode> plan;
  std::vector<HashJoin> joins;
};

Steps plan_steps(const ast::Query& query, const PlannerStats& stats) {
  Steps out;
  const auto& patterns = query.from.patterns;
  if (patterns.empty()) return out;
  const ast::Expr* where = query.filter ? &query.filter->condition : nullptr;
  Estimated left = estimate_pattern(patterns[0], where, stats, {});
  Names bound = names_of(patterns[0]);
  for (size_t k = 1; k < patterns.size(); ++k) {
    KnownSizes known;
    const uint64_t left_rows = static_cast<uint64_t>(std::llround(left.rows));
    for (const auto& name : bound.nodes) known.emplace(name, left_rows);
    Estimated right = estimate_pattern(patterns[k], where, stats, known);
    const Names names = names_of(patterns[k]);
    HashJoin join;
    for (const auto& n : names.nodes)
      if (std::find(bound.nodes.begin(), bound.nodes.end(), n) != bound.nodes.end()) join.on.push_back(n);
    for (const auto& e : names.edges)
      if (std::find(bound.edges.begin(), bound.edges.end(), e) != bound.edges.end()) join.on.push_back(e);
    join.build_left = left.rows < right.rows;
    const double rows = join.on.empty() ? left.rows * right.rows : std::min(left.rows, right.rows);
    const double cost = left.plan->cost + right.plan->cost + left.rows + right.rows;
    join.right = std::shared_ptr<const PlanNode>(std::move(right.plan));
    out.joins.push_back(join);
    left.plan = make_plan_node(std::move(join), std::move(left.plan), static_cast<uint64_t>(std::llround(rows)), cost);
    left.rows = rows;
    for (const auto& n : names.nodes) add_name(bound.nodes, n);
    for (const auto& e : names.edges) add_name(bound.edges, e);
  }
  out.plan = std::move(left.plan);
  return out;
}

}  // namespace

std::vector<HashJoin> plan_join_steps(const ast::Query& query, const PlannerStats& stats) {
  return plan_steps(query, stats).joins;
}

std::unique_ptr<PlanNode> pattern_join_plan(const ast::Query& query, const PlannerStats& stats) {
  return plan_steps(query, stats).plan;
}

}  // namespace zudizid::query::planner
